#pragma once
#include <cstddef>
#include <cstdint>

#include "emulator/Playback.h"

namespace qlt::emu {

// The 64-byte stimulator parameter packet of the QLT9xx units as the unit reads it from its
// bulk OUT pipe (little-endian 16-bit fields, 24-bit signed level steps).
struct Qlt9xxStimPacket {
  static constexpr size_t kSize = 64;

  uint16_t pulseWidthTicks = 0;   // bytes 0-1
  uint16_t intervalTicks = 0;     // bytes 2-3
  uint16_t repeatDelayTicks = 0;  // bytes 8-9
  uint16_t firstLevel = 0;        // bytes 11-12, level code
  uint16_t offLevel = 0;          // bytes 14-15
  int32_t risingStep = 0;         // bytes 16-18, level code x 256 per step
  int32_t fallingStep = 0;        // bytes 19-21
  uint16_t holdingLevel = 0;      // bytes 22-23
  uint16_t holdingLevel2 = 0;     // bytes 24-25
  uint16_t count1 = 0;            // bytes 26-27: pulses (pulse) or steps (other kinds)
  uint16_t count2 = 0;            // bytes 28-29: 1 (pulse) or repeats
  uint16_t preTicks = 0;          // bytes 30-31
  uint16_t auxLevel = 0;          // bytes 32-33
  uint16_t clockDivider = 0;      // bytes 34-35
  uint8_t timingMode = 0;         // byte 36: 0, 3 (interval below one tick), 8 (triangle)
  uint8_t fire = 0;               // byte 37
  bool reservedZero = true;       // bytes 4-7, 10, 13 and 38-63 are all zero

  // Decodes `length` bytes; a transfer shorter than the packet reads as zeros past its end.
  static Qlt9xxStimPacket Decode(const uint8_t* data, size_t length);
  // Volts of a level code: code 0 is -10 V, 65535 is +10 V (0x7FFF is 0 V).
  static double LevelVolts(uint16_t code);

  // What the unit plays when the packet fires (SteppedStimulus), on its tick of
  // clockDivider x 5 us; a triangle is timing mode 8.
  Played Play(size_t maxSteps = size_t(1) << 20) const;
};

}  // namespace qlt::emu
