/*
 * Hands out zero-filled buffers from anonymous mappings: Allocate rounds up to whole pages and
 * seals the page after them, Release unmaps everything and resets all four fields, and the moves
 * pass those fields over so one object alone unmaps a mapping.
 */
#include "platform/ZeroedBuffer.h"

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

namespace qlt::platform {

namespace {
constexpr size_t kAlign = 64;

size_t PageBytes() {
  const long page = sysconf(_SC_PAGESIZE);
  // Falls back to 4096 when sysconf reports no page size.
  return page > 0 ? static_cast<size_t>(page) : 4096;
}
}  // namespace

ZeroedBuffer::ZeroedBuffer(ZeroedBuffer&& other) noexcept
    : m_map(std::exchange(other.m_map, nullptr)),
      m_mapBytes(std::exchange(other.m_mapBytes, 0)),
      m_data(std::exchange(other.m_data, nullptr)),
      m_size(std::exchange(other.m_size, 0)) {}

ZeroedBuffer& ZeroedBuffer::operator=(ZeroedBuffer&& other) noexcept {
  if (this != &other) {
    Release();
    m_map = std::exchange(other.m_map, nullptr);
    m_mapBytes = std::exchange(other.m_mapBytes, 0);
    m_data = std::exchange(other.m_data, nullptr);
    m_size = std::exchange(other.m_size, 0);
  }
  return *this;
}

bool ZeroedBuffer::Allocate(size_t bytes) {
  Release();
  if (bytes == 0) return true;
  const size_t page = PageBytes();
  // Refuses sizes whose rounding and guard page could overflow size_t.
  if (bytes > SIZE_MAX / 2 - 2 * page) return false;
  // With 4096-byte pages, 100 bytes gives usable 4096; the data then starts at (3996 & ~63) =
  // 3968, ending 28 bytes before the guard.
  const size_t usable = (bytes + page - 1) / page * page;
  const size_t total = usable + page;  // and the guard page
  void* map = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) return false;
  uint8_t* base = static_cast<uint8_t*>(map);
  if (mprotect(base + usable, page, PROT_NONE) != 0) {
    munmap(map, total);
    return false;
  }
  // The buffer ends as near the guard page as its alignment allows.
  m_data = base + ((usable - bytes) & ~(kAlign - 1));
  m_size = bytes;
  m_map = map;
  m_mapBytes = total;
  ASAN_POISON_MEMORY_REGION(m_data + m_size, static_cast<size_t>(base + usable - (m_data + m_size)));
  return true;
}

void ZeroedBuffer::Release() {
  if (m_map != nullptr) {
    // Unpoisons all but the guard page before unmapping.
    ASAN_UNPOISON_MEMORY_REGION(m_map, m_mapBytes - PageBytes());
    munmap(m_map, m_mapBytes);
  }
  m_map = nullptr;
  m_mapBytes = 0;
  m_data = nullptr;
  m_size = 0;
}

}  // namespace qlt::platform
