#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "emulator/amplifier/EmulatedAmplifier.h"

namespace qlt::emu {

// An emulated QX-ECG12, QX-BIO8 or QX-BIO4: the older amplifiers whose register image is
// shifted one place (CONFIG1 first, no range bytes: each channel's word spans the front end's
// full scale, +-200 mV at gain 12). The QX-BIO4's front end has 4 channels, the others 8.
//
// Wire protocol (vendor IN, 0xC0; set requests carry wLength 0 and are answered with no byte):
//   0x00 value 0x0BF0: identity block (serial text "QX<code>-000001F1")
//   0x01 value = first stimulator bit (ignored), index = channel mask
//   0x02 index = scan divider (ticks of a 56 kHz timer)
//   0x03 stop sampling
//   0x04 value = sync value: start sampling (see EmulatedAmplifier)
//   0x0E value = sync setting (bit 0 output on, bit 1 enable), wLength 8
//   0x0D wLength 8: reply byte 0 = a sync signal is on the unit's sync input
//   bulk OUT (pipe 0x02): the 64-byte register image
// Scan: one word per channel of the mask (channels the front end has), ascending, at
// 56000 / divider per second: the drivers send divider 56, so the unit scans 1000 times a
// second. Its front end converts at the CONFIG1 rate (0x43: 2000 per second); each scan takes
// the conversion due at its time (SampleTime).
//
// Default signal (see EmulatedAmplifier): 20 mV sines (10 % of the +-200 mV of the first mode).
class EmulatedECG12 : public EmulatedAmplifier {
 public:
  explicit EmulatedECG12(uint16_t productId);
  static std::shared_ptr<EmulatedUnit> Make(uint16_t productId);
  static uint16_t ProductIdOf(const std::string& modelName);

 protected:
  double FirstModeDisplayMax(int input) const override;
  double ScanRateOf(uint16_t divider) const override { return divider > 0 ? 56000.0 / divider : 0.0; }
};

}  // namespace qlt::emu
