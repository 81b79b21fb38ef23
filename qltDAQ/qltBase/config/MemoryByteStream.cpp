/*
 * Serves a caller-owned memory block through the byte stream's read hook, handing out bytes from a
 * running offset until the block is used up.
 */
#include "qltBase/config/MemoryByteStream.h"

#include <cstring>

// A null pointer counts as an empty block, so every read returns 0.
MemoryByteStream::MemoryByteStream(const void* data, size_t size)
    : m_data(static_cast<const uint8_t*>(data)), m_size(data != nullptr ? size : 0) {}

size_t MemoryByteStream::ReadSource(uint8_t* buffer, size_t size) {
  // Takes the smaller of the bytes asked and those left: with 10 bytes, offset 8 and 4 asked, n is
  // 2; at the end n is 0.
  const size_t n = m_size - m_offset < size ? m_size - m_offset : size;
  if (n != 0) std::memcpy(buffer, m_data + m_offset, n);
  m_offset += n;
  return n;
}
