/*
 * Turns one 64-byte output block into named fields. Decode copies at most kSize bytes into a
 * zeroed buffer and reads each field at its fixed offset through the shared wire helpers. It then
 * checks the reserved bytes. LevelVolts maps a 16-bit level code linearly onto -10 to +10 V.
 */
#include "emulator/qlt814/Qlt814OutputBlock.h"

#include <cstring>
#include <initializer_list>

#include "emulator/WireFields.h"

namespace qlt::emu {

namespace {
using wire::S24;
using wire::U16;
// A count field: the low byte, then 256 times the next.
uint16_t Count(const uint8_t* p, size_t at) { return static_cast<uint16_t>(p[at] + 256 * p[at + 1]); }
}  // namespace

Qlt814OutputBlock Qlt814OutputBlock::Decode(const uint8_t* data, size_t length) {
  uint8_t p[kSize] = {};
  if (data != nullptr) std::memcpy(p, data, length < kSize ? length : kSize);
  Qlt814OutputBlock b;
  // Byte 0 of 18 gives output 2; a byte below 16 gives a negative index.
  b.output = int(p[0]) - kFirstIndexByte;
  b.framed = p[1] == 0x2E && p[41] == 0x29;
  b.mode = p[3];
  b.timeFactor = p[4];
  b.widthTicks = U16(p, 5);
  b.intervalTicks = U16(p, 7);
  b.delayTicks = U16(p, 13);
  b.offLevel = U16(p, 15);
  b.amplitude = U16(p, 18);
  b.risingStep = S24(p, 20);
  b.fallingStep = S24(p, 23);
  b.auxLevel = U16(p, 26);
  b.holdingLevel = U16(p, 28);
  b.holdingLevel2 = U16(p, 30);
  b.count1 = Count(p, 32);
  b.count2 = Count(p, 34);
  b.preTicks = U16(p, 36);
  b.timeFactor2 = p[38];
  b.samplePeriod = U16(p, 39);
  b.filterCode = p[42];
  b.inputPlace = p[43];
  b.outputPlace = p[44];
  // Byte 45 holds the negated count. 0xFD (253) gives 256 - 253 = 3 words, while 0 gives 256,
  // which wraps to 0 in uint8_t.
  b.wordsPerScan = static_cast<uint8_t>(256 - p[45]);
  bool zero = p[2] == 0 && p[17] == 0;
  for (size_t i : {9u, 10u, 11u, 12u}) zero = zero && p[i] == 0;
  for (size_t i = 46; i < kSize; ++i) zero = zero && p[i] == 0;
  b.reservedZero = zero;
  return b;
}

// Linear over the full code range: 0 gives -10.0, 65535 gives +10.0, and 0x7FFF lands just below 0
// V.
double Qlt814OutputBlock::LevelVolts(uint16_t code) { return code * 20.0 / 65535.0 - 10.0; }

}  // namespace qlt::emu
