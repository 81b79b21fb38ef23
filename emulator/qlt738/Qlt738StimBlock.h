#pragma once
#include <cstddef>
#include <cstdint>

namespace qlt::emu {

// The QLT738's current-stimulator block as the unit reads it (its LV DAC packet is the
// BioStimPacket; byte 0 tells them apart).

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
