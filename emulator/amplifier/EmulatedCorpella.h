#pragma once
#include <cstdint>
#include <memory>

#include "emulator/amplifier/EmulatedAmplifier.h"

namespace qlt::emu {

// An emulated Corpella: a four-channel biopotential unit on an ADS1298-class front end (8
// channels; 5-8 carry no input) whose image is laid out by register number, streaming the
// 24-bit conversions as 32-bit little-endian words.
//
// Wire protocol (vendor IN, 0xC0; set requests are answered with up to wLength zero bytes):
//   0x00 value 0x0BF0: identity block (the host skips its first character, the next 13 are
//        the serial text "QX500-00001F1")
//   0x01 value = scan divider, index = channel mask (bit n = front-end channel n + 1); the
//        unit ends what its IN pipe still holds with a zero-length packet
//   0x02 the 64-byte register block (the image with the lead-off status bits)
//   0x03 stop sampling
//   0x04 value = sync value: start sampling (unread IN packets are dropped; see EmulatedAmplifier)
//   bulk OUT (pipe 0x02): the 64-byte register image
// Scan: one word per channel of the mask, ascending, at 200000 / divider per second. A word
// is the channel's code over its span of +-2400 mV / gain (0 the negative end, 16777215 the
// positive end).
//
// Default signal (see EmulatedAmplifier): input k (0-based) carries a sine of k + 1 Hz:
// - input 1 is the respiration demodulator's output (RESP register): a derived channel whose
//   sine moves the code by +-240 around mid-scale whatever the gain: +-120 counts of the
//   host's "Respiration " mode (one count per two codes), 10 % of its 1200, which the mode
//   shows as their derivative (about +-1.5 at 4000 scans per second);
// - inputs 2 and 3: 20 mV (10 % of the 200 mV of their first mode, "ECG");
// - input 4: 20 mV (10 % of its first mode, "200mV"); the unit wires this input the other way
//   round, so its code falls as the voltage rises (the host's scale for it is inverted).
class EmulatedCorpella : public EmulatedAmplifier {
 public:
  static constexpr uint16_t kProductId = 0x011B;
  static constexpr uint32_t kRespirationCodes = 240;

  explicit EmulatedCorpella(uint16_t productId = kProductId);
  static std::shared_ptr<EmulatedUnit> Make(uint16_t productId);

  double InputAmplitude(int input) const override;

 protected:
  static constexpr int kInvertedInput = 3;  // the input wired the other way round (0-based)

  double FirstModeDisplayMax(int input) const override;
  uint32_t WordBytes() const override { return 4; }
  void PutChannelWord(int channel, double t, uint8_t* out) const override;
};

}  // namespace qlt::emu
