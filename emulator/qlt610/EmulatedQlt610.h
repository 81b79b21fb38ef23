#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulator/ClassicWire.h"
#include "emulator/EmulatedUnit.h"
#include "emulator/qlt610/Qlt610StimPacket.h"

namespace qlt::emu {

// An emulated QLT610 (product id 0x0109) or QLT610Z (0x0114): one biopotential input, one
// stimulator output of +-5 V that is recorded too, a digital-input word and eight digital
// output lines, on 16-bit words. Bulk pipes: OUT 0x02, IN 0x81.
//
// Wire protocol (every request is vendor IN, 0xC0; set requests are answered with up to
// wLength zero bytes):
//   0x00 value 0x0BF0: identity block (string descriptor; a filler character the host skips,
//        then the 13-character serial text, default "2018B0123NF03": year, serial number
//        between "B" and "N", firmware revision after "F")
//   0x01 value = mode bits (bit 0 stimulator word, bit 1 digital-input word), index bit 0 =
//        the input is in the scan
//   0x02 index = timer: scan period = (words of inputs - timer as signed 16-bit) x 5 us
//   0x03 stop ((0x8000, 0x8000)) or pause ((0x7FFF, 0)) sampling; 0x04 value = sync mode: start
//   0x05 value = the digital output lines (looped back to the digital-input word)
//   0x06 value = stimulator level code (0 is -5 V, 0x7FFF is 0 V, 0xFFFF is +5 V)
//   0x07 (n, 0): fire the loaded packet; (1, 1): replay the uploaded point list
//   0x08 value = entries (bit 15: timed pairs), index = tick in 5 us: a point list follows
//   0x09 (1, level code): play the uploaded list; the output keeps that level afterwards
//   0x0B value = low-pass index, index = high-pass code (bits 5-7) | (gain code + 1) << 2
//   0x0D read the sync input (reply byte 0 = 1 when a sync signal is present); 0x0E sync out
//   bulk OUT: the 64-byte stimulator packet (byte 38 set fires it), or the 1024-byte point
//   list that request 0x08 announced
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
class EmulatedQlt610 : public EmulatedUnit {
 public:
  static constexpr uint16_t kProductId610 = 0x0109;
  static constexpr uint16_t kProductId610Z = 0x0114;
  static constexpr uint8_t kOutPipe = 0x02;
  static constexpr uint8_t kInPipe = 0x81;

  explicit EmulatedQlt610(uint16_t productId);
  static std::shared_ptr<EmulatedUnit> Make(uint16_t productId);

  bool IsZ() const;
  void SetSerialText(std::string text);
  std::string SerialText() const;
  void SetSyncInput(bool present);  // what request 0x0D reports

  // State as the unit holds it.
  uint16_t ModeBits() const;
  uint16_t ChannelMask() const;
  int16_t Timer() const;
  bool Sampling() const;
  double ScanRate() const;
  uint32_t WordsPerScan() const;
  uint16_t SyncMode() const;       // value of the last start request
  uint16_t SyncOut() const;        // value of the last request 0x0E
  uint8_t DigitalOutputs() const;
  uint16_t LowPassIndex() const;   // request 0x0B
  uint16_t FilterWord() const;
  uint16_t OutputLevel() const;    // the stimulator output's level code now
  uint32_t FireCount() const;
  std::vector<Qlt610StimPacket> Packets() const;
  std::vector<wire::PointListUpload> PointLists() const;

  // The default signal (mV on the QLT610, uV on the QLT610Z) at time t seconds, and the word
  // the unit sends for a value in the range of a gain code.
  double SignalValue(double t) const;
  // Volts of a stimulator level code.
  static double LevelVoltsOf(uint16_t code) { return Qlt610StimPacket::LevelVolts(code); }
  uint16_t InputRaw(double value, int gainCode) const;

 protected:
  void ProduceScans(uint64_t firstScan, size_t count, uint8_t* out) override;
  void OnBulkOut(uint8_t pipe, const uint8_t* data, size_t length) override;
  void OnUnplug() override;

 private:
  void StartSampling();
  double RangeOf(int gainCode) const;

  std::string m_serial = "2018B0123NF03";
  bool m_syncIn = false;
  uint16_t m_syncOut = 0;
  uint16_t m_syncMode = 0;
  uint16_t m_modeBits = 0;
  uint16_t m_mask = 0;
  uint16_t m_timer = 0;
  bool m_sampling = false;
  double m_rate = 0;
  bool m_inputWord = false;
  bool m_stimWord = false;
  bool m_digWord = false;
  uint8_t m_digitalOut = 0;
  uint16_t m_lowPass = 0;
  uint16_t m_filterWord = 0;
  uint16_t m_level = 0x7FFF;
  std::optional<Qlt610StimPacket> m_loaded;
  std::vector<Qlt610StimPacket> m_packets;
  wire::PointListReceiver m_lists;
  uint32_t m_fires = 0;
};

}  // namespace qlt::emu
