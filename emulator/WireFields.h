#pragma once
#include <cstddef>
#include <cstdint>

// Little-endian fields of the packets and blocks the emulated units decode.
namespace qlt::emu::wire {

inline uint16_t U16(const uint8_t* p, size_t at) { return static_cast<uint16_t>(p[at] | (p[at + 1] << 8)); }
inline uint32_t U24(const uint8_t* p, size_t at) { return p[at] | (p[at + 1] << 8) | (uint32_t(p[at + 2]) << 16); }

// A 24-bit two's-complement field.
inline int32_t S24(const uint8_t* p, size_t at) {
  const int32_t v = static_cast<int32_t>(U24(p, at));
  return (v & 0x800000) ? v - 0x1000000 : v;
}

}  // namespace qlt::emu::wire
