#pragma once
#include <cstddef>
#include <cstdint>

#include "emulator/Playback.h"

namespace qlt::emu {

// The 64-byte stimulator packet of the QLT610, QLT610Z and the QLT738's LV DAC as the unit
// reads it from its bulk OUT pipe (little-endian fields; level codes run from the bottom of
// the output's range at 0 to its top at 65535).
struct BioStimPacket {
  static constexpr size_t kSize = 64;

  uint16_t pulseWidthTicks = 0;   // bytes 1-2
  uint16_t intervalTicks = 0;     // bytes 3-4
  uint16_t s1s2Ticks = 0;         // bytes 5-6 (a QLT738 train on revision 3 and up, else 0)
  uint16_t s2s3Ticks = 0;         // bytes 7-8
  uint16_t repeatDelayTicks = 0;  // bytes 9-10
  uint16_t firstLevel = 0;        // bytes 12-13
  uint16_t offLevel = 0;          // bytes 15-16
  int32_t risingStep = 0;         // bytes 17-19, level code x 256 per step
  int32_t fallingStep = 0;        // bytes 20-22
  uint16_t holdingLevel = 0;      // bytes 23-24
  uint16_t holdingLevel2 = 0;     // bytes 25-26
  uint16_t count1 = 0;            // bytes 27-28: repeats (pulse) or steps
  uint16_t count2 = 0;            // bytes 29-30: 1 (pulse) or repeats
  uint16_t preTicks = 0;          // bytes 31-32
  uint16_t auxLevel = 0;          // bytes 33-34
  uint16_t clockDivider = 0;      // bytes 35-36: 5 us units per tick
  uint8_t timingMode = 0;         // byte 37: 0, 3 (interval below one tick), 8 (triangle)
  uint8_t fire = 0;               // byte 38
  bool reservedZero = true;       // bytes 0, 11, 14 and 39-63 are all zero

  static BioStimPacket Decode(const uint8_t* data, size_t length);
  // What the output of +-halfRange volts plays when the packet fires (SteppedStimulus), on
  // its tick of clockDivider x 5 us; a triangle is timing mode 8.
  Played Play(double halfRange, size_t maxSteps = size_t(1) << 20) const;
};

}  // namespace qlt::emu
