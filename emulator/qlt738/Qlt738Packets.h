#pragma once
#include <cstddef>
#include <cstdint>

namespace qlt::emu {

// The QLT738's two 64-byte bulk OUT packets as the unit reads them; byte 0 tells them apart.

// LV DAC waveform packet (byte 0 = 0; level codes: 0 is -10 V, 65535 is +10 V).
struct Qlt738LvPacket {
  uint16_t pulseWidthTicks = 0;   // bytes 1-2
  uint16_t intervalTicks = 0;     // bytes 3-4
  uint16_t s1s2Ticks = 0;         // bytes 5-6 (train on revision 3 and up)
  uint16_t s2s3Ticks = 0;         // bytes 7-8
  uint16_t repeatDelayTicks = 0;  // bytes 9-10
  uint16_t firstLevel = 0;        // bytes 12-13
  uint16_t offLevel = 0;          // bytes 15-16
  int32_t risingStep = 0;         // bytes 17-19
  int32_t fallingStep = 0;        // bytes 20-22
  uint16_t holdingLevel = 0;      // bytes 23-24
  uint16_t holdingLevel2 = 0;     // bytes 25-26
  uint16_t count1 = 0;            // bytes 27-28
  uint16_t count2 = 0;            // bytes 29-30
  uint16_t preTicks = 0;          // bytes 31-32
  uint16_t auxLevel = 0;          // bytes 33-34
  uint16_t clockDivider = 0;      // bytes 35-36
  uint8_t timingMode = 0;         // byte 37
  uint8_t fire = 0;               // byte 38
  bool reservedZero = true;       // bytes 11, 14 and 39-63 are zero

  static Qlt738LvPacket Decode(const uint8_t* data, size_t length);
  static double LevelVolts(uint16_t code) { return code * 20.0 / 65535.0 - 10.0; }
};

// Constant-current stimulator block (byte 0 = 1; times in the output's 20 us steps).
struct Qlt738StimBlock {
  uint16_t pulseCount = 0;     // bytes 1-2
  uint16_t trainCount = 0;     // bytes 3-4
  uint16_t amplitudeCode = 0;  // bytes 5-6: 4095 is 20 mA
  uint32_t preSteps = 0;       // bytes 7-9
  uint32_t periodSteps = 0;    // bytes 10-12: interval + repeat delay
  uint32_t widthSteps = 0;     // bytes 13-15
  uint32_t intervalSteps = 0;  // bytes 16-18
  bool reservedZero = true;    // bytes 19-63 are zero

  static Qlt738StimBlock Decode(const uint8_t* data, size_t length);
  double AmplitudeMilliamps() const { return amplitudeCode * 20.0 / 4095.0; }
};

}  // namespace qlt::emu
