#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

// The last stimulator packet a driver wrote to its unit, with the key of the requests that went
// with it (a list's count and time base, a table's header and trailer words). A packet equal to
// it over the bytes the family compares, under the same key, is not written again; the driver
// refires instead. An empty cache (after construction or any Clear) matches nothing, so the
// next packet is always written.
class DacPacketCache {
 public:
  static constexpr size_t kMaxBytes = 1024;  // families that upload point lists through it

  explicit DacPacketCache(size_t size = 64);

  size_t Size() const { return m_size; }
  const uint8_t* Bytes() const { return m_bytes.data(); }
  // The cache holds a packet whose first `compareBytes` bytes equal `packet`'s, stored with `key`.
  bool Matches(const uint8_t* packet, size_t compareBytes, uint64_t key = 0) const;
  // Keeps the first `count` bytes of `packet` (at most the cache's size) and its key.
  void Store(const uint8_t* packet, size_t count, uint64_t key = 0);
  // Zeroes the first `count` bytes (all by default) and empties the cache, so the next packet
  // is written again.
  void Clear(size_t count = kMaxBytes);

 private:
  size_t m_size;
  bool m_held = false;
  uint64_t m_key = 0;
  std::array<uint8_t, kMaxBytes> m_bytes{};
};
