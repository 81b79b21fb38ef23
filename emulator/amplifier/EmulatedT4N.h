#pragma once
#include <cstdint>
#include <memory>

#include "emulator/amplifier/EmulatedAmplifier.h"

namespace qlt::emu {

// An emulated QX-T4N, QX-ECG12v2, QX-BIO8v2, QX-BIO4v2, QX-GSR or QX-ECG6: the register-image
// amplifiers whose image is laid out by register number (bytes 26-33 the unit's range bytes).
// Their front end has 8 channels whatever the number of inputs.
//
// Wire protocol (vendor IN, 0xC0; set requests are answered with up to wLength zero bytes):
//   0x00 value 0x0BF0: identity block (string descriptor; the host skips its first character,
//        the next 13 are the serial text "QX<code>-000001F1", e.g. "QX24-000001F1")
//   0x01 value = scan divider, index = channel mask (bit n = front-end channel n + 1); the
//        unit ends what its IN pipe still holds with a zero-length packet
//   0x02 the 64-byte register block: the image with the lead-off status bits (LOFF_STATP,
//        LOFF_STATN) of the inputs taken off their electrodes
//   0x03 stop sampling
//   0x04 value = sync value: start sampling (unread IN packets are dropped; see EmulatedAmplifier)
//   0x05 value = sync setting (bit 0 output on, bit 1 enable); reply byte 0 = a sync signal is
//        on the unit's sync input
//   bulk OUT (pipe 0x02): the 64-byte register image
// Scan: one word per channel of the mask, ascending, at 200000 / divider per second.
//
// Default signal (see EmulatedAmplifier): 2.5 mV on the electrode inputs (10 % of the 25 mV
// of their first mode); 5 mV on the sensor input of the QX-T4N and QX-GSR (input 1, whose
// first mode "GSR" shows 50 uS). The sensor input is a derived channel: in the "GSR" mode the
// host shows the word as 787000 / raw - 15 uS, so the 5 mV sine reads about 9 uS, moving by
// a few hundredths.
//
// The sensor input of the QX-T4N (input 1) is held by the sensor's excitation: with its
// electrode switched off (inputs shorted or on the test signal) it reads +200 mV, the top of
// its span, and does not follow the test signal.
class EmulatedT4N : public EmulatedAmplifier {
 public:
  explicit EmulatedT4N(uint16_t productId);
  static std::shared_ptr<EmulatedUnit> Make(uint16_t productId);
  // Product id of a model name of the family; 0 for another name.
  static uint16_t ProductIdOf(const std::string& modelName);

 protected:
  double FirstModeDisplayMax(int input) const override;
  bool HeldInputMv(int channel, uint8_t inputSelect, double& mv) const override;
};

}  // namespace qlt::emu
