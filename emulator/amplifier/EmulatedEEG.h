#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "emulator/amplifier/EmulatedAmplifier.h"

namespace qlt::emu {

// An emulated QX-EEG: 24 inputs on three ADS1299-class front ends of 8 channels each (A, B, C)
// that the firmware loads from one 64-byte register image (register n at byte n), streaming
// one signed 32-bit little-endian word per selected input per scan: the 24-bit conversion in
// bits 8-31.
//
// Wire protocol (vendor IN, 0xC0; set requests are answered with up to wLength zero bytes):
//   0x00 value 0x0BF0: identity block (string descriptor whose first 14 characters are the
//        serial text "QX29-0000001F1")
//   0x01 value = channel mask bits 16-31, index = bits 0-15 (bit k = input k + 1); the unit
//        ends what its IN pipe still holds with a zero-length packet
//   0x02 the 64-byte register block (the image with the lead-off status bits)
//   0x03 stop sampling
//   0x04 value = sync value: start sampling (unread IN packets are dropped; see EmulatedAmplifier)
//   0x05 value = sync setting (bit 0 output on, bit 1 enable); reply byte 0 = a sync signal is
//        on the unit's sync input
//   0x07 value = scan divider (5 us ticks): the unit scans at 200000 / divider per second
//   bulk OUT (pipe 0x02): the 64-byte register image
//
// Inputs and front-end channels: input k (1-24) is wired to the channel of the front ends given
// by FrontEndChannelOf (inputs 1-8: C1, C2, B3, C3, A3, C4, B4, B5; 9-16: C5, A2, C6, B6, B7,
// C7, A4, C8; 17-24: B8, B1, B2, A5, A6, A7, A8, A1), so CHnSET of the image sets the three
// channels n at once. From the image the unit takes: CONFIG1, the data rate (16000 >> DR);
// CONFIG2 bit 4, the internal test signal (a square of +-1.875 mV, +-3.75 mV with bit 2, at
// about 1 Hz); CHnSET bit 7 (powered down: 0), bits 4-6 the gain (1, 2, 4, 6, 8, 12, 24) and
// bits 0-2 the input (0 the electrode, 1 shorted, 5 the test signal, else 0); a channel at
// gain g spans +-4500 / g mV; LOFF_SENSP, the channels whose electrode current is on.
//
// Lead-off current: an electrode input (1-22) whose channel has its LOFF_SENSP bit set and its
// electrode input selected gets the current LOFF selects (bits 2-3: 6 nA, 24 nA, 6 uA, 24 uA)
// through its electrode's impedance Z (SetImpedance, kohm, 5 by default):
// - LOFF bits 0-1 = 10 (the lead-off form of the driver, LOFF 0x0A): impedance measurement.
//   The input carries the unit's impedance reading of its electrode instead of its signal: a
//   5 Hz sine of (5 x Z + 260) x 10^6 counts peak to peak, which the host's "Lead OFF" modes
//   (1 kohm per 10^6 counts, a peak-to-peak detector reporting (p-p - 260) / 5) show as Z
//   less what their 50 Hz low-pass takes off the 5 Hz peak to peak (a third of a percent,
//   which the 260 offset magnifies): 4.81 at 5 kohm;
// - bits 0-1 = 01: the signal plus a square of +-I x Z at 7.8125 Hz; 00: plus I x Z.
//
// Bench load (SetBenchLoad): every input, the skin-conductance and EM inputs too, is wired to
// the reference through its own resistor (SetImpedance, 5 kohm by default) instead of its
// signal source: an electrode input reads 0 mV plus what its lead-off current drives through
// that resistor (a square of +-30 uV at 6 nA and 5 kohm).
//
// Default signal: electrode input k (0-based) carries a sine of k + 1 Hz of 18 mV (10 % of the
// 180 of its first mode "DC-250Hz"), centred on 0 mV; at gain 24 (CHnSET 0x60) the host reads
// it to within a microvolt. Input 23 (skin conductance) is a derived channel of its own scale,
// 833.333 kohm at full scale: a slow 0.5 Hz sine of 18 kohm (10 % of its first mode "GSR"),
// which passes that mode's 10 Hz low-pass with a lag of about 20 ms. Input 24
// ("EM") is a derived channel of 2 V at full scale: a 24 Hz sine of 0.2 V (10 % of that scale;
// its mode's display range of 180 would not fit the word). Both keep their signal whatever the
// image sets for their channels' gain.
class EmulatedEEG : public EmulatedAmplifier {
 public:
  static constexpr int kInputs = 24;
  static constexpr int kElectrodes = 22;
  static constexpr double kDefaultImpedanceKohm = 5.0;
  static constexpr double kImpedanceHz = 5.0;

  explicit EmulatedEEG(uint16_t productId);
  static std::shared_ptr<EmulatedUnit> Make(uint16_t productId);
  static uint16_t ProductIdOf(const std::string& modelName);

  // Front-end channel (0-7) of input k (0-based).
  static int FrontEndChannelOf(int input);
  // Impedance of electrode input k (0-based; on the bench load any input) in kohm.
  void SetImpedance(int input, double kohm);
  void SetBenchLoad(bool on);
  // A faulty amplifier stage behind input k (0-based), whatever the input selects (see
  // EmulatedAmplifier::ChannelFault: dead reads 0, else an offset and a 97 Hz ripple).
  void SetInputFault(int input, ChannelFault fault);
  double Impedance(int input) const;
  // Input k's words carry its impedance reading now (as the last image set it).
  bool MeasuringImpedance(int input) const;
  // What the host reads of input k at time t in its first mode (mV, kohm, V), while the
  // image has its normal form.
  double InputValue(int input, double t) const;
  // The word of a 24-bit conversion of `value` with `fullScale` at the top (saturated).
  static int32_t ConversionWord(double value, double fullScale);

 protected:
  double FirstModeDisplayMax(int input) const override;
  uint32_t WordBytes() const override { return 4; }
  void PutChannelWord(int channel, double t, uint8_t* out) const override;
  double DataRateOf(uint8_t config1) const override;

 private:
  // Electrode input k has its channel's lead-off current on (LOFF_SENSP bit, electrode input).
  bool ExcitationOn(int input) const;
  // The voltage the lead-off current drives through electrode k's impedance, in mV.
  double ExcitationMv(int input, double t) const;

  std::array<double, kInputs> m_impedance;
  std::array<ChannelFault, kInputs> m_inputFaults{};
  bool m_benchLoad = false;
};

}  // namespace qlt::emu
