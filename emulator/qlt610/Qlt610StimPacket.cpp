/*
 * Decodes a stimulator packet. The input is copied into a zeroed kSize buffer, so null or short
 * input reads as zeros and bytes past kSize are ignored. Fields are read at fixed offsets, and
 * reservedZero is cleared when any byte outside the fields is non-zero.
 */
#include "emulator/qlt610/Qlt610StimPacket.h"

#include <cstring>
#include <initializer_list>

#include "emulator/ClassicWire.h"

namespace qlt::emu {

Qlt610StimPacket Qlt610StimPacket::Decode(const uint8_t* data, size_t length) {
  uint8_t p[kSize] = {};
  if (data != nullptr) std::memcpy(p, data, length < kSize ? length : kSize);
  using wire::S24;
  using wire::U16;
  Qlt610StimPacket s;
  s.pulseWidthTicks = U16(p, 1);
  s.intervalTicks = U16(p, 3);
  s.repeatDelayTicks = U16(p, 9);
  s.firstLevel = U16(p, 12);
  s.offLevel = U16(p, 15);
  s.risingStep = S24(p, 17);
  s.fallingStep = S24(p, 20);
  s.holdingLevel = U16(p, 23);
  s.holdingLevel2 = U16(p, 25);
  // The count and divider words are built inline, low byte first.
  s.count1 = static_cast<uint16_t>(p[27] + 256 * p[28]);
  s.count2 = static_cast<uint16_t>(p[29] + 256 * p[30]);
  s.preTicks = U16(p, 31);
  s.auxLevel = U16(p, 33);
  s.clockDivider = static_cast<uint16_t>(p[35] + 256 * p[36]);
  s.timingMode = p[37];
  s.fire = p[38];
  // These are the gaps between the decoded fields.
  for (size_t i : {0, 5, 6, 7, 8, 11, 14})
    if (p[i] != 0) s.reservedZero = false;
  for (size_t i = 39; i < kSize; ++i)
    if (p[i] != 0) s.reservedZero = false;
  return s;
}

}  // namespace qlt::emu
