#pragma once
#include <cstdint>

#include "util/Saturate.h"

// Field writers of the classic units' 64-byte stimulator packets and output blocks.
namespace qlt::packet {

// Little-endian 16 bits.
inline void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v & 0xFF);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// A count field: the low byte, then the value divided by 256 (the count kept in 16 bits).
inline void PutCount(uint8_t* p, int32_t value) {
  const uint16_t v = qlt::ClampTo<uint16_t>(value);
  p[0] = static_cast<uint8_t>(v & 0xFF);
  p[1] = static_cast<uint8_t>(v / 256);
}

// A level step: bits 0-23 of the value, little-endian.
inline void PutStep(uint8_t* p, int64_t step) {
  p[0] = static_cast<uint8_t>(step & 0xFF);
  p[1] = static_cast<uint8_t>((step >> 8) & 0xFF);
  p[2] = static_cast<uint8_t>((step >> 16) & 0xFF);
}

}  // namespace qlt::packet
