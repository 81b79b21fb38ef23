#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qltBase/config/ByteStream.h"

// A byte stream over memory the caller keeps alive for the stream's lifetime.
class MemoryByteStream : public ByteStream {
 public:
  MemoryByteStream(const void* data, size_t size);
  explicit MemoryByteStream(std::string_view text) : MemoryByteStream(text.data(), text.size()) {}

 protected:
  size_t ReadSource(uint8_t* buffer, size_t size) override;

 private:
  const uint8_t* m_data;
  size_t m_size;
  size_t m_offset = 0;
};
