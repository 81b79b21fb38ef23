/*
 * Decodes the 64-byte stimulator packet into named fields and hands a decoded packet to the shared
 * stepped-stimulus player. Decode pads short transfers with zeros, so a null or short buffer still
 * yields a packet whose missing fields are 0.
 */
#include "emulator/qlt9xx/Qlt9xxStimPacket.h"

#include <cstring>
#include <initializer_list>

#include "emulator/WireFields.h"

namespace qlt::emu {

namespace {
using wire::S24;
using wire::U16;
}  // namespace

Qlt9xxStimPacket Qlt9xxStimPacket::Decode(const uint8_t* data, size_t length) {
  uint8_t p[kSize] = {};
  if (data != nullptr) std::memcpy(p, data, length < kSize ? length : kSize);
  Qlt9xxStimPacket s;
  s.pulseWidthTicks = U16(p, 0);
  s.intervalTicks = U16(p, 2);
  s.repeatDelayTicks = U16(p, 8);
  s.firstLevel = U16(p, 11);
  s.offLevel = U16(p, 14);
  s.risingStep = S24(p, 16);
  s.fallingStep = S24(p, 19);
  s.holdingLevel = U16(p, 22);
  s.holdingLevel2 = U16(p, 24);
  // Count fields are assembled directly: bytes 0x10, 0x01 give 16 + 256 = 272.
  s.count1 = static_cast<uint16_t>(p[26] + 256 * p[27]);
  s.count2 = static_cast<uint16_t>(p[28] + 256 * p[29]);
  s.preTicks = U16(p, 30);
  s.auxLevel = U16(p, 32);
  s.clockDivider = static_cast<uint16_t>(p[34] + 256 * p[35]);
  s.timingMode = p[36];
  s.fire = p[37];
  // reservedZero only reports. A nonzero byte in bytes 4-7, 10, 13 or 38-63 clears it, but every
  // field is decoded all the same.
  bool zero = true;
  for (size_t i : {4u, 5u, 6u, 7u, 10u, 13u}) zero = zero && p[i] == 0;
  for (size_t i = 38; i < kSize; ++i) zero = zero && p[i] == 0;
  s.reservedZero = zero;
  return s;
}

double Qlt9xxStimPacket::LevelVolts(uint16_t code) { return code * 20.0 / 65535.0 - 10.0; }

Played Qlt9xxStimPacket::Play(size_t maxSteps) const {
  // The packet is converted through SteppedStimulus::Of and played with LevelVolts as the
  // code-to-volts mapping. maxSteps is passed through unchanged.
  return SteppedStimulus::Of(*this).Play(LevelVolts, maxSteps);
}

}  // namespace qlt::emu
