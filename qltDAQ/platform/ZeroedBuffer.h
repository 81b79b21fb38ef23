#pragma once
// Large byte buffers that read as zeros until written, without paying for writing the zeros.
#include <cstddef>
#include <cstdint>

namespace qlt::platform {

// A byte buffer whose pages come from an anonymous private mapping: the kernel hands each page
// out zeroed the first time it is touched, so making, keeping and freeing one costs in
// proportion to the pages used, not to its size (a 16 MB ring that a short recording fills
// a few kilobytes of costs those few pages). The page after the buffer is mapped
// inaccessible and the buffer ends within 64 bytes of it (bytes between are poisoned under
// AddressSanitizer), so a run past the end faults at once. Move-only; empty when not allocated.
class ZeroedBuffer {
 public:
  ZeroedBuffer() = default;
  ~ZeroedBuffer() { Release(); }
  ZeroedBuffer(const ZeroedBuffer&) = delete;
  ZeroedBuffer& operator=(const ZeroedBuffer&) = delete;
  ZeroedBuffer(ZeroedBuffer&& other) noexcept;
  ZeroedBuffer& operator=(ZeroedBuffer&& other) noexcept;

  // Replaces the buffer (freeing the old one) with `bytes` zero bytes, 64-byte aligned.
  // False, and empty, when the memory cannot be had; 0 bytes makes an empty buffer.
  bool Allocate(size_t bytes);
  // Frees the buffer; it is empty afterwards.
  void Release();

  uint8_t* data() { return m_data; }
  const uint8_t* data() const { return m_data; }
  uint8_t* get() { return m_data; }  // as a pointer owner reads: null when empty
  const uint8_t* get() const { return m_data; }
  size_t size() const { return m_size; }
  bool empty() const { return m_data == nullptr; }
  explicit operator bool() const { return m_data != nullptr; }
  uint8_t& operator[](size_t i) { return m_data[i]; }
  const uint8_t& operator[](size_t i) const { return m_data[i]; }
  uint8_t* begin() { return m_data; }
  uint8_t* end() { return m_data + m_size; }
  const uint8_t* begin() const { return m_data; }
  const uint8_t* end() const { return m_data + m_size; }

  friend bool operator==(const ZeroedBuffer& b, std::nullptr_t) { return b.m_data == nullptr; }

 private:
  void* m_map = nullptr;     // the whole mapping, guard page included
  size_t m_mapBytes = 0;
  uint8_t* m_data = nullptr;  // the buffer, inside the mapping
  size_t m_size = 0;
};

}  // namespace qlt::platform
