#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

// The last stimulator packet a driver wrote to its unit (all zero = empty). A packet equal to
// it over the bytes the family compares is not written again; the driver refires instead.
class DacPacketCache {
 public:
  static constexpr size_t kMaxBytes = 1024;  // families that upload point lists through it

  explicit DacPacketCache(size_t size = 64);

  size_t Size() const { return m_size; }
  const uint8_t* Bytes() const { return m_bytes.data(); }
  // The first `compareBytes` bytes of `packet` equal the cache's.
  bool Matches(const uint8_t* packet, size_t compareBytes) const;
  // Keeps the first `count` bytes of `packet` (at most the cache's size).
  void Store(const uint8_t* packet, size_t count);
  // Zeroes the first `count` bytes (all by default), so the next packet is written again.
  void Clear(size_t count = kMaxBytes);

 private:
  size_t m_size;
  std::array<uint8_t, kMaxBytes> m_bytes{};
};
