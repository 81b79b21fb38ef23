#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "emulator/amplifier/EmulatedAmplifier.h"

namespace qlt::emu {

// An emulated NeoNatal Mouse: one respiration input and three ECG inputs on an ADS1298-class
// front end of 8 channels, loaded from the 64-byte register image laid out by register number
// (bytes 26-33 the unit's range bytes), streaming one unsigned 32-bit little-endian word per
// selected channel per scan: the 24-bit conversion in offset binary (8388608 at 0 mV, 0 and
// 16777215 at the ends of the channel's span). The unit reads the image as the other
// register-image amplifiers do (data rate, gain and input of each channel, test signal).
//
// Wire protocol (vendor IN, 0xC0; set requests are answered with up to wLength zero bytes):
//   0x00 value 0x0BF0: identity block (string descriptor; the host skips its first character,
//        the next 13 are the serial text "QX35-000001F1")
//   0x01 value = scan divider, index = channel mask (bit n = channel n + 1); the unit ends
//        what its IN pipe still holds with a zero-length packet
//   0x02 the 64-byte register block (the image with the lead-off status bits)
//   0x03 stop sampling
//   0x04 value = sync value: start sampling (unread IN packets are dropped; see EmulatedAmplifier)
//   bulk OUT (pipe 0x02): the 64-byte register image
// Scan: one word per channel of the mask, ascending, at 200000 / divider per second.
//
// Default signal: ECG input k (1-3, 0-based) carries a sine of k + 1 Hz of 20 mV (10 % of the
// 200 mV of its first mode "ECG"), centred on 0 mV; the "200mV" to "2400mV" modes show it as the
// unit sends it. The respiration input (input 1) is a derived channel: the front end sees a
// 1 Hz sine of 5.6 mV, whose rate of change the host's mode "Respiration " (one count per two
// codes) shows as about +-120, 10 % of its 1200.
class EmulatedNeonatalMouse : public EmulatedAmplifier {
 public:
  explicit EmulatedNeonatalMouse(uint16_t productId);
  static std::shared_ptr<EmulatedUnit> Make(uint16_t productId);
  static uint16_t ProductIdOf(const std::string& modelName);

 protected:
  double FirstModeDisplayMax(int input) const override;
  double InputAmplitude(int input) const override;
  uint32_t WordBytes() const override { return 4; }
  void PutChannelWord(int channel, double t, uint8_t* out) const override;
};

}  // namespace qlt::emu
