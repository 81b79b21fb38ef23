#pragma once
#include <cstddef>
#include <cstdint>

namespace qlt::emu {

// The 64-byte output block of the 24-bit units as the unit reads it from its bulk OUT pipe:
// one block per output, which also tells the unit where that index's input and output words
// go in the scan (little-endian 16-bit fields, 24-bit signed level steps).
struct Qlt814OutputBlock {
  static constexpr size_t kSize = 64;
  static constexpr uint8_t kFirstIndexByte = 16;  // byte 0 is the output index + 16

  int output = -1;                 // byte 0 - 16
  bool framed = false;             // byte 1 is 0x2E and byte 41 is 0x29
  uint8_t mode = 0;                // byte 3
  uint8_t timeFactor = 0;          // byte 4 (byte 38 again)
  uint16_t widthTicks = 0;         // bytes 5-6
  uint16_t intervalTicks = 0;      // bytes 7-8
  uint16_t delayTicks = 0;         // bytes 13-14
  uint16_t offLevel = 0;           // bytes 15-16, level code
  uint16_t amplitude = 0;          // bytes 18-19
  int32_t risingStep = 0;          // bytes 20-22
  int32_t fallingStep = 0;         // bytes 23-25
  uint16_t auxLevel = 0;           // bytes 26-27
  uint16_t holdingLevel = 0;       // bytes 28-29
  uint16_t holdingLevel2 = 0;      // bytes 30-31
  uint16_t count1 = 0;             // bytes 32-33: byte 32 + 256 x byte 33
  uint16_t count2 = 0;             // bytes 34-35
  uint16_t preTicks = 0;           // bytes 36-37
  uint8_t timeFactor2 = 0;         // byte 38
  uint16_t samplePeriod = 0;       // bytes 39-40, scan period in 10 us units
  uint8_t filterCode = 0;          // byte 42
  uint8_t inputPlace = 0;          // byte 43: 255 - the input's word in the scan, 0 = not recorded
  uint8_t outputPlace = 0;         // byte 44: 255 - the output's word in the scan, 0 = not recorded
  uint8_t wordsPerScan = 0;        // byte 45 negated: words in every scan
  bool reservedZero = true;        // bytes 2, 9-12, 17 and 46-63 are all zero

  // Decodes `length` bytes; a transfer shorter than the block reads as zeros past its end.
  static Qlt814OutputBlock Decode(const uint8_t* data, size_t length);
  // Volts of a level code: code 0 is -10 V, 65535 is +10 V (0x7FFF is 0 V).
  static double LevelVolts(uint16_t code);
  // The scan word this block gives its input, or -1 when the input is not recorded.
  int InputWord() const { return inputPlace == 0 ? -1 : 255 - inputPlace; }
  int OutputWord() const { return outputPlace == 0 ? -1 : 255 - outputPlace; }
};

}  // namespace qlt::emu
