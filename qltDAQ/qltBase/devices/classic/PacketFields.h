#pragma once
#include <algorithm>
#include <cmath>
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

// The increment (level code x 256 a step) and the first level code of `steps` steps that go
// from level code `from` to level code `to` (unrounded codes on the unit's 16-bit scale), when
// the unit adds `before` increments ahead of the first step. The increment goes to the nearest
// 1/256 code and the first level is taken back from the last, so the last step plays `to`
// within a code (a truncated increment fell short by a code every 256 steps). One increment
// cannot carry both ends of a longer run to a code: what it misses, a code every 512 steps at
// most, lies at the start. The unit's 24-bit accumulator adds the increment modulo its width,
// so an increment of more than half the range plays as asked; the first level goes in the
// 16-bit wrap-around form when it lies below the range, and is rounded so that no step wraps
// past either end.
struct SteppedLevels {
  int64_t increment;
  uint16_t first;
};
inline SteppedLevels StepsTo(double from, double to, int64_t steps, int before) {
  const int64_t n = steps - 1;
  const int64_t increment = std::llround((to - from) * 256.0 / static_cast<double>(n));
  const int64_t added = n + before;  // increments ahead of the last step
  const double start = (to * 256.0 - static_cast<double>(added) * static_cast<double>(increment)) / 256.0;
  // To the nearest, a half down (0 V, half a code above its code, keeps its code).
  int64_t code = static_cast<int64_t>(std::ceil(start - 0.5));
  const int64_t firstPlayed = code * 256 + before * increment;
  const int64_t lastPlayed = code * 256 + added * increment;
  if (std::min(firstPlayed, lastPlayed) < 0) code = static_cast<int64_t>(std::ceil(start));
  if (std::max(firstPlayed, lastPlayed) > 0xFFFFFF) code = static_cast<int64_t>(std::floor(start));
  return {increment, static_cast<uint16_t>(code & 0xFFFF)};
}

// An unsigned 24-bit count, saturating to its field.
inline void PutU24(uint8_t* p, double count) {
  PutStep(p, std::min<uint32_t>(qlt::SaturateCast<uint32_t>(count), 0xFFFFFF));
}

}  // namespace classic
