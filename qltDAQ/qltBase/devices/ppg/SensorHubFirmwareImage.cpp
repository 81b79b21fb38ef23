/*
 * Turns a file's leading bytes into a checked bootloader image: Load reads at most kMaxReadBytes
 * of a regular file and hands them to Parse, which checks the header, page count and whole pages
 * before filling the fields. Either returns false with a reason in why.
 */
#include "qltBase/devices/ppg/SensorHubFirmwareImage.h"

#include <zlib.h>

#include <algorithm>

#include "platform/File.h"

bool SensorHubFirmwareImage::Parse(const std::vector<uint8_t>& bytes, std::string* why) {
  if (bytes.size() < kHeaderBytes) {
    *why = "image shorter than its header";
    return false;
  }
  // Little-endian: bytes 0x02, 0x00 give 2 pages; 0x00, 0x01 gives 256, which is refused.
  const size_t count = size_t(bytes[kPageCountAt]) | (size_t(bytes[kPageCountAt + 1]) << 8);
  if (count == 0 || count > kMaxPages) {
    *why = "page count " + std::to_string(count) + " outside 1-" + std::to_string(kMaxPages);
    return false;
  }
  // Two pages end at 76 + 2 x 8208 = 16492.
  const size_t end = kHeaderBytes + count * kPageBytes;
  if (bytes.size() < end) {
    *why = "image holds " + std::to_string((bytes.size() - kHeaderBytes) / kPageBytes) +
           " whole pages, its header " + std::to_string(count);
    return false;
  }
  std::copy_n(bytes.begin(), kHeaderBytes, header.begin());
  pages.assign(bytes.begin() + kHeaderBytes, bytes.begin() + std::ptrdiff_t(end));
  trailerBytes = bytes.size() - end;
  crcTrailer = false;
  // Trailers of any other length are kept unchecked.
  if (trailerBytes == kCrcBytes) {
    const uint8_t* t = bytes.data() + end;
    const uint32_t stored = uint32_t(t[0]) | (uint32_t(t[1]) << 8) | (uint32_t(t[2]) << 16) | (uint32_t(t[3]) << 24);
    // The seed is zlib's initial CRC; the sum covers the header and pages, not the trailer.
    crcTrailer = stored == uint32_t(::crc32_z(::crc32_z(0, nullptr, 0), bytes.data(), end));
    if (!crcTrailer) {
      *why = "its CRC-32 trailer does not match the header and pages (damaged image)";
      return false;
    }
  }
  return true;
}

bool SensorHubFirmwareImage::Load(const std::string& path, std::string* why) {
  std::string bytes;
  switch (qlt::platform::ReadRegularFileHead(path, kMaxReadBytes, bytes)) {
    case qlt::platform::FileOpen::kOk:
      return Parse(std::vector<uint8_t>(bytes.begin(), bytes.end()), why);
    case qlt::platform::FileOpen::kNotRegular:
      *why = path + " is not a regular file";
      return false;
    case qlt::platform::FileOpen::kReadError:
      *why = "cannot read " + path;
      return false;
    default:
      *why = "cannot open " + path;
      return false;
  }
}
