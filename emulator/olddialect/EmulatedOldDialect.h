#pragma once
#include <array>
#include <cstdint>
#include <vector>

#include "emulator/EmulatedUnit.h"

namespace qlt::emu {

// The device side of the older request dialect that the QLT628 and QLT724/624 speak.
//
// Wire protocol as the unit sees it:
//   IN  0x48 value 0x0BF0: the 8-byte information block: bytes 0-3 zero, byte 4 the firmware
//        revision, bytes 5-7 the date (year - 2000, month, day)
//   IN  0x4B / 0x4C: scan list positions 0-3 / 4-7 (value = positions 0 and 1, low byte
//        first; index = positions 2 and 3); each position holds an input's converter control byte
//   IN  0x4D value = scan timer T, index = word count (low byte: analog words n; +256: the
//        family's extra words). Stops the stream. Scan period = (T + n - 1) x 10 us.
//   OUT 0x4A 'J' (21, 1): start streaming
//   OUT 0x4F 'O' value = 12-bit level code of stimulator output 1 (2048 = 0 V)
// Every IN request is answered with wLength (8) bytes; every OUT request has no data stage.
// Bulk pipes: OUT 0x03, IN 0x81.
//
// Scan: the words of the inputs at scan-list positions 0 to n-1, then the family's extra words.
// Default signal: analog input k (0-based) carries a sine of k + 1 Hz with an amplitude of 10 %
// of the input range, centred on 0: raw = round((v + range) x 65535 / (2 x range)), sampled
// at the scan rate from the start of streaming.
class EmulatedOldDialect : public EmulatedUnit {
 public:
  static constexpr uint8_t kOutPipe = 0x03;
  static constexpr uint8_t kInPipe = 0x81;
  static constexpr uint16_t kZeroLevel = 2048;

  EmulatedOldDialect(uint16_t productId, std::vector<uint8_t> scanRow, double inputRange);

  // Information block contents.
  void SetInformation(uint8_t revision, uint8_t yearSince2000, uint8_t month, uint8_t day);

  std::array<uint8_t, 8> ScanListBytes() const;
  std::vector<int> ScanInputs() const;  // inputs (0-based) streamed, in scan order
  uint16_t ScanTimer() const;
  uint16_t WordCount() const;
  bool Sampling() const;  // streaming since 0x4A, until 0x4D
  double ScanRate() const;
  uint16_t OutputLevel(int output) const;  // 12-bit level code the output holds

  double InputRange() const { return m_range; }

 protected:
  // The words the family appends to each scan after the analog words, and writes them.
  virtual size_t ExtraWordCount() const = 0;
  virtual void WriteExtraWords(uint8_t* out) = 0;
  // A waveform starts on an output: it plays `level` and flags its next read-back word.
  void StartWaveform(int output, uint16_t level);
  // The read-back word of an output: its level code, bit 15 on the first word after a start.
  uint16_t TakeReadBack(int output);

  void ProduceScans(uint64_t firstScan, size_t count, uint8_t* out) override;
  void OnUnplug() override;

  std::array<uint16_t, 2> m_level{kZeroLevel, kZeroLevel};
  std::array<bool, 2> m_flag{false, false};

 private:
  void StartStreaming();

  std::vector<uint8_t> m_row;
  double m_range;
  std::array<uint8_t, 8> m_info{};
  std::array<uint8_t, 8> m_list{};
  uint16_t m_timer = 0;
  uint16_t m_count = 0;
  bool m_streaming = false;
  double m_rate = 0;
  std::vector<int> m_layout;
};

}  // namespace qlt::emu
