#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulator/BioStimPacket.h"
#include "emulator/BioUnit.h"

namespace qlt::emu {

// An emulated QLT610 (product id 0x0109) or QLT610Z (0x0114): one biopotential input, one
// stimulator output of +-5 V that is recorded too, a digital-input word and eight digital
// output lines, on 16-bit words. The requests all emulated biopotential units share are
// EmulatedBioUnit's; the serial text defaults to "2018B0123NF03" (year, serial number between
// "B" and "N", firmware revision after "F"). Besides those:
//   0x01 value: bit 0 the stimulator word, bit 1 the digital-input word; index bit 0 the input
//   0x03 (0x8000, 0x8000) stops, (0x7FFF, 0) pauses sampling
//   0x05 value = the digital output lines (looped back to the digital-input word)
//   0x06 value = stimulator level code (0 is -5 V, 0x7FFF is 0 V, 0xFFFF is +5 V)
//   0x07 (n, 0): fire the loaded packet
//   0x0B value = low-pass index, index = high-pass code (bits 5-7) | (gain code + 1) << 2
//   bulk OUT: the 64-byte stimulator packet (byte 38 set fires it at once)
// Scan: the input word (when selected), the stimulator word, the digital-input word.
//
// Default signal: the input carries a sine of 1 Hz from the start of sampling with an amplitude
// of 10 % of the first mode's display maximum, centred on 0: 2 mV on the QLT610 (mode "ECG1",
// +-20 mV), 20 uV on the QLT610Z ("ZebraFish", +-200 uV). The word follows the range of the
// gain code last selected: +-125, 50, 25, 12.5, 5, 2.5 mV for codes 1-6 (+-250 mV otherwise)
// from raw 0 to 65535; the QLT610Z's ranges are +-25000, 10000, 5000, 2500, 1000, 500 uV
// (+-50000 uV otherwise) and its amplifier inverts (+R at raw 0). The stimulator word is the
// output's level code: the code of request 0x06, the holding level of the last packet fired,
// or the final level of the last point list played.
//
// Stimulator wired to the input (SetStimulatorWired, the QLT610Z's bench wiring: +ve stim to
// +ve input, -ve stim to -ve input): the stimulator drives its terminals in opposite
// directions, so the input sees twice the output's voltage, through the input's filters of the
// last 0x0B request:
// - high-pass (index bits 5-7): two equal RC stages, each at 0.05 Hz (code 0 and unknown
//   codes), 0.3 Hz (code 1, the 0.5 Hz setting: the pair is 3 dB down near 0.47 Hz), 5 Hz
//   (code 3), 30 Hz (code 5) or 100 Hz (code 7);
// - low-pass (value: index into 5, 10, 20, ... 10000, 20000 Hz): two equal RC stages at the
//   corner.
// The filters start settled on the level at the start of sampling. A packet fired before
// sampling starts plays on the sampling clock (a tick is clockDivider x 5 us): the off level
// for the pre time (bytes 31-32), one pulse of the pulse width at the first level, then the
// holding level.
class EmulatedQlt610 : public EmulatedBioUnit {
 public:
  static constexpr uint16_t kProductId610 = 0x0109;
  static constexpr uint16_t kProductId610Z = 0x0114;

  explicit EmulatedQlt610(uint16_t productId);
  static std::shared_ptr<EmulatedUnit> Make(uint16_t productId);

  bool IsZ() const;
  // Shorting plugs on the input: it reads 0 whatever the default signal.
  void SetInputShorted(bool shorted);
  void SetStimulatorWired(bool wired);
  uint16_t LowPassIndex() const;  // request 0x0B
  uint16_t FilterWord() const;
  uint16_t OutputLevel() const;   // the stimulator output's level code now
  uint32_t FireCount() const;
  std::vector<BioStimPacket> Packets() const;

  // The default signal (mV on the QLT610, uV on the QLT610Z) at time t seconds, and the word
  // the unit sends for a value in the range of a gain code.
  double SignalValue(double t) const;
  uint16_t InputRaw(double value, int gainCode) const;
  // Volts of a stimulator level code.
  static double LevelVoltsOf(uint16_t code) { return code * 10.0 / 65535.0 - 5.0; }

 protected:
  void OnStart() override;
  void OnListLevel(uint16_t level) override;
  void OnPacket(const uint8_t* data, size_t length) override;
  void ProduceScans(uint64_t firstScan, size_t count, uint8_t* out) override;
  void OnUnplug() override;

 private:
  double RangeOf(int gainCode) const;
  // The stimulator's level code at time t after the start of sampling (wired input).
  uint16_t PulseLevelAt(double t) const;
  // The wired input's value (uV) at scan `scan`, advancing the filter state one scan.
  double WiredInputAt(uint64_t scan);

  struct Filters {
    double lp1 = 0, lp2 = 0, hp1 = 0, hp2 = 0;  // low-pass outputs, high-pass stage memories
  };
  bool m_stimWired = false;
  Filters m_filters;

  bool m_inputWord = false;
  bool m_stimWord = false;
  bool m_digWord = false;
  uint16_t m_lowPass = 0;
  bool m_shorted = false;
  uint16_t m_filterWord = 0;
  uint16_t m_level = 0x7FFF;
  std::optional<BioStimPacket> m_loaded;
  std::vector<BioStimPacket> m_packets;
  uint32_t m_fires = 0;
};

}  // namespace qlt::emu
