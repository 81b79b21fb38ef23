#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The sensor hub's bootloader image (.msbl): a 76-byte header, then pages of 8192 bytes of
// program data and 16 bytes of check data that the unit relays to the hub's bootloader as
// they are. The library reads from the header the initialisation vector (bytes 40-50), the
// authentication bytes (52-67) and the page count (16 bits at 68).
//
// An image is taken only whole and consistent, before anything goes to the hub: at least the
// header, a page count of 1 to 255 (the relay's page-count step carries one byte), and that
// many whole pages after the header. Bytes after the last page (images commonly end with a
// checksum trailer) are kept out of the relay. Four of them are the CRC-32 trailer: it must
// equal the CRC-32 of the header and pages, or the image is refused as damaged. Any other
// count is taken unchecked; every page carries its own check data, which the hub verifies.
struct SensorHubFirmwareImage {
  static constexpr size_t kHeaderBytes = 76;
  static constexpr size_t kPageBytes = 8208;
  static constexpr size_t kNonceAt = 40, kNonceBytes = 11;
  static constexpr size_t kAuthAt = 52, kAuthBytes = 16;
  static constexpr size_t kPageCountAt = 68;
  static constexpr size_t kMaxPages = 255;
  static constexpr size_t kCrcBytes = 4;
  // What Load reads at the most: the largest image with a CRC-32 trailer, and one byte that
  // tells a longer trailer.
  static constexpr size_t kMaxReadBytes = kHeaderBytes + kMaxPages * kPageBytes + kCrcBytes + 1;

  std::array<uint8_t, kHeaderBytes> header{};
  std::vector<uint8_t> pages;  // page k at k x kPageBytes
  size_t trailerBytes = 0;     // bytes after the last page that were read (none are sent)
  bool crcTrailer = false;     // they are a CRC-32 (little-endian) of the header and pages, checked

  size_t PageCount() const { return pages.size() / kPageBytes; }
  const uint8_t* Page(size_t k) const { return pages.data() + k * kPageBytes; }

  // Takes an image from its leading bytes. False with a reason when it is not whole and
  // consistent.
  bool Parse(const std::vector<uint8_t>& bytes, std::string* why);
  // Reads the first kMaxReadBytes bytes of the regular file at `path` and parses them.
  bool Load(const std::string& path, std::string* why);
};
