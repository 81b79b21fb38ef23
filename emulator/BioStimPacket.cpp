/*
 * Decodes the stimulator packet's little-endian fields from a zero-padded copy of the bytes, and
 * plays a decoded packet through SteppedStimulus with each level code turned into volts on the
 * given range.
 */
#include "emulator/BioStimPacket.h"

#include <cstring>

#include "emulator/ClassicWire.h"

namespace qlt::emu {

BioStimPacket BioStimPacket::Decode(const uint8_t* data, size_t length) {
  // The fields are read from this local copy, never from the caller's buffer: a null or short
  // buffer leaves the missing bytes zero, and input longer than 64 bytes is cut to 64.
  uint8_t p[kSize] = {};
  if (data != nullptr) std::memcpy(p, data, length < kSize ? length : kSize);
  using wire::S24;
  using wire::U16;
  BioStimPacket s;
  s.pulseWidthTicks = U16(p, 1);
  s.intervalTicks = U16(p, 3);
  s.s1s2Ticks = U16(p, 5);
  s.s2s3Ticks = U16(p, 7);
  s.repeatDelayTicks = U16(p, 9);
  s.firstLevel = U16(p, 12);
  s.offLevel = U16(p, 15);
  s.risingStep = S24(p, 17);
  s.fallingStep = S24(p, 20);
  s.holdingLevel = U16(p, 23);
  s.holdingLevel2 = U16(p, 25);
  s.count1 = static_cast<uint16_t>(p[27] + 256 * p[28]);
  s.count2 = static_cast<uint16_t>(p[29] + 256 * p[30]);
  s.preTicks = U16(p, 31);
  s.auxLevel = U16(p, 33);
  s.clockDivider = static_cast<uint16_t>(p[35] + 256 * p[36]);
  s.timingMode = p[37];
  s.fire = p[38];
  // reservedZero starts from bytes 0, 11 and 14, and the loop below clears it when any byte from
  // 39 up to 63 is nonzero.
  s.reservedZero = p[0] == 0 && p[11] == 0 && p[14] == 0;
  for (size_t i = 39; i < kSize; ++i)
    if (p[i] != 0) s.reservedZero = false;
  return s;
}

Played BioStimPacket::Play(double halfRange, size_t maxSteps) const {
  return SteppedStimulus::Of(*this).Play([halfRange](uint16_t code) { return wire::PointListUpload::LevelVolts(code, halfRange); }, maxSteps);
}

}  // namespace qlt::emu
