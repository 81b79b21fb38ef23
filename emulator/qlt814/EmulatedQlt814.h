#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "emulator/EmulatedUnit.h"
#include "emulator/qlt814/Qlt814OutputBlock.h"

namespace qlt::emu {

// An emulated 24-bit unit: QLT814, QLT818, QLT826, Vantrel4_24T, Vantrel8_24T or
// Vantrel16_24T, with 4, 8 or 16 analog inputs of +-10 V, one stimulator output per input and
// eight digital outputs.
//
// Wire protocol (every request is vendor IN, 0xC0; set requests are answered with up to
// wLength zero bytes, at most 8):
//   0x00 value 0x0BF0: identity block (string descriptor; its first character is skipped by
//        the host, the next 13 are the serial text "SN<product id, 4 hex digits>-0001F1")
//   0x01 value 0x0BF0: channels available, inverted: reply bytes 0-1 = not the word
//        (bit k = channel k works)
//   0x03 value = wIndex = outputs to stop, inverted (bit clear = stop; 0 stops all): a
//        stopped output goes back to 0 V
//   0x05 value 1, index = outputs to fire, inverted: each fired output runs its last block,
//        its level that block's holding level (bytes 28-29); a block that arrives for a
//        running output takes over at once
//   0x07 value = digital output byte
//   0x09 value = timer divider, index = channels recorded neither way: starts sampling at
//        200000 / (divider + 1) scans per second
//   0x0A stop sampling
//   0x0B value and index kept (scan set-up: index = words per scan)
//   0x0C value 0x0BF0: probe, reply byte 0 = the probe answer (1 unless set);
//        other values: reply byte 0 = 1 when a sync signal is present on the sync input
//   0x0D value = sync output setting
//   bulk OUT (pipe 0x02): one 64-byte output block per output (Qlt814OutputBlock). Bytes 43-45
//        of the blocks give the scan layout, which the unit takes when sampling starts.
//   bulk IN (pipe 0x81): the scans.
// Scan: 32-bit little-endian words placed as the blocks said (the inputs in ascending order,
// then the outputs). Input word: 0x20000000 + (24-bit signed conversion result x 32), bit 0
// set on every input word of a scan a test marked with SetTrigger (0x10000000 is 10 V). Output
// word: the output's 16-bit level code (0 = -10 V, 0x7FFF = 0 V, 0xFFFF = +10 V).
//
// Default signal: analog input k (0-based) carries a sine of k + 1 Hz with an amplitude of 1 V
// (10 % of the +-10 V range) centred on 0 V, sampled at the scan rate from the start of
// sampling: result = round(v x 2^23 / 10). Each output word reads back the output's level.
class EmulatedQlt814 : public EmulatedUnit {
 public:
  static constexpr uint8_t kOutPipe = 0x02;
  static constexpr uint8_t kInPipe = 0x81;
  static constexpr int kMaxChannels = 16;

  explicit EmulatedQlt814(uint16_t productId);

  // Product ids of the six models; 0 for another name.
  static uint16_t ProductIdOf(const std::string& modelName);
  static std::shared_ptr<EmulatedUnit> Make(uint16_t productId);

  std::string ModelName() const;
  int AnalogInputs() const;

  // Identity and answers.
  void SetSerialText(std::string text);
  std::string SerialText() const;
  void SetChannelsAvailable(uint16_t word);  // default: every channel of the model
  void SetProbeAnswer(uint8_t answer);
  void SetSyncInput(bool present);
  // Marks hardware scan `scan` (0 = the first scan since sampling started): its input words
  // carry the trigger bit.
  void SetTrigger(uint64_t scan);

  // State as the unit holds it.
  bool Sampling() const;
  double ScanRate() const;
  uint16_t Divider() const;
  uint16_t DisabledChannels() const;
  uint16_t ScanSetupValue() const;
  uint16_t ScanSetupWords() const;
  uint32_t WordsPerScan() const;
  // Scan word of input k, or -1 when it is not recorded in the running scan.
  int InputWord(int k) const;
  uint8_t DigitalOutputs() const;
  uint16_t SyncOutput() const;
  double OutputVolts(int output) const;
  uint32_t FireCount(int output) const;
  std::vector<Qlt814OutputBlock> Blocks() const;  // every block received, decoded, in order
  std::optional<Qlt814OutputBlock> LastBlock(int output) const;

  // The default signal of analog input k (0-based) at time t seconds, and its scan word.
  static double SignalVolts(int k, double t);
  static uint32_t InputWordFor(double volts, bool trigger);

 protected:
  void ProduceScans(uint64_t firstScan, size_t count, uint8_t* out) override;
  void OnBulkOut(uint8_t pipe, const uint8_t* data, size_t length) override;
  void OnUnplug() override;

 private:
  int32_t Ack(const usb::UsbSetupPacket& setup, uint8_t* data);
  int32_t Reply(const usb::UsbSetupPacket& setup, uint8_t* data, const uint8_t* bytes, size_t count);
  void StartSampling();

  int m_inputs = 4;
  std::string m_serial;
  uint16_t m_channelsAvailable = 0x000F;
  uint8_t m_probeAnswer = 1;
  bool m_syncInput = false;
  uint16_t m_syncOutput = 0;
  std::set<uint64_t> m_triggers;
  uint8_t m_digitalOut = 0;
  bool m_sampling = false;
  uint16_t m_divider = 0;
  uint16_t m_disabled = 0;
  uint16_t m_scanSetupValue = 0;
  uint16_t m_scanSetupWords = 0;
  double m_rate = 0;
  uint32_t m_words = 0;
  std::array<int, kMaxChannels> m_inputWord{};   // scan word of each input, -1 none
  std::array<int, kMaxChannels> m_outputWord{};  // scan word of each output, -1 none
  std::array<std::optional<Qlt814OutputBlock>, kMaxChannels> m_loaded;
  std::array<uint16_t, kMaxChannels> m_level{};
  std::array<bool, kMaxChannels> m_running{};
  std::array<uint32_t, kMaxChannels> m_fires{};
  std::vector<Qlt814OutputBlock> m_blocks;
};

}  // namespace qlt::emu
