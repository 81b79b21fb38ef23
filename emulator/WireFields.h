#pragma once
#include <cstddef>
#include <cstdint>

// Little-endian fields of the packets and blocks the emulated units decode.
namespace qlt::emu::wire {

inline uint16_t U16(const uint8_t* p, size_t at) { return static_cast<uint16_t>(p[at] | (p[at + 1] << 8)); }

// A 24-bit two's-complement field.
inline int32_t S24(const uint8_t* p, size_t at) {
  int32_t v = p[at] | (p[at + 1] << 8) | (p[at + 2] << 16);
  if (v & 0x800000) v -= 0x1000000;
  return v;
}

}  // namespace qlt::emu::wire
