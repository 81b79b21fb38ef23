#pragma once
#include <algorithm>
#include <cstdint>

#include "util/Saturate.h"

// Little-endian fields of the classic units' bulk OUT packets.
namespace classic {

inline void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v & 0xFF);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// A count field: the low byte, then the value divided by 256; saturates to 16 bits.
inline void PutCount(uint8_t* p, int32_t value) { PutU16(p, qlt::ClampTo<uint16_t>(value)); }

// The low 24 bits of a signed step value (two's complement).
inline void PutStep(uint8_t* p, int64_t step) {
  p[0] = static_cast<uint8_t>(step & 0xFF);
  p[1] = static_cast<uint8_t>((step >> 8) & 0xFF);
  p[2] = static_cast<uint8_t>((step >> 16) & 0xFF);
}

// An unsigned 24-bit count, saturating to its field.
inline void PutU24(uint8_t* p, double count) {
  PutStep(p, std::min<uint32_t>(qlt::SaturateCast<uint32_t>(count), 0xFFFFFF));
}

}  // namespace classic
