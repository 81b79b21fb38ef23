#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "emulator/Playback.h"
#include "emulator/olddialect/EmulatedOldDialect.h"

namespace qlt::emu {

// An emulated QLT724 (product id 0x00D6) or QLT624 (0x0072): four analog inputs of +-5 V
// (inputs 3 and 4 are the digital-input bytes, sampled as analog inputs) and one stimulator
// output that plays a table of up to 32 segments.
//
// Beyond the dialect (EmulatedOldDialect):
//   word count + 256 (request 0x4D): each scan ends with the output's read-back word
//   OUT 0x4E 'N' index = input code of input 2 x 4 + input code of input 1
//   OUT 0x50 'P' value = repeat count x 256 + segment count, index = pre-time code: plays
//        the table last uploaded
//   bulk OUT (0x03): the 128-byte table: 32 segments of a 12-bit level code and a duration
//        code (0 = 0.65535 s, else 100000 x seconds + 257), little-endian
//
// Signals: every input carries the default signal with an amplitude of 0.5 V whatever its
// input code. The read-back word is the output's 12-bit level code (2048 = 0 V, 409.5 per
// volt); a table start sets the output to its first segment's level and flags the next
// read-back word with bit 15.
class EmulatedQlt724 : public EmulatedOldDialect {
 public:
  static constexpr uint16_t kProductId724 = 0x00D6;
  static constexpr uint16_t kProductId624 = 0x0072;
  static constexpr uint8_t kScanRow[4] = {0x97, 0xD7, 0xA7, 0xE7};

  struct Segment {
    uint16_t levelCode;
    uint16_t durationCode;
  };

  explicit EmulatedQlt724(uint16_t productId = kProductId724);
  static std::shared_ptr<EmulatedUnit> Make(uint16_t productId);

  uint16_t InputCodes() const;          // index of the last 0x4E
  std::vector<Segment> Table() const;   // the table last uploaded (32 segments)
  size_t TablesReceived() const;
  uint32_t WaveformStarts() const;      // 0x50 requests
  std::pair<uint16_t, uint16_t> LastStart() const;  // value and index of the last 0x50

  // The waveform of the last start as the unit plays it.
  struct Start {
    int segments = 0;         // value bits 0-7
    int repeats = 0;          // value bits 8-15
    uint16_t delayCode = 0;   // index: the pre time, coded as a duration
    Played played;            // the segments in order (levels in volts), once
  };
  std::optional<Start> LastWaveform() const;
  static double SegmentSeconds(uint16_t durationCode);  // code 0 is the longest, 0.65535 s
  static double LevelVolts(uint16_t levelCode);         // 2048 is 0 V, 409.5 codes per volt

 protected:
  size_t ExtraWordCount() const override;
  void WriteExtraWords(uint8_t* out) override;
  void OnBulkOut(uint8_t pipe, const uint8_t* data, size_t length) override;

 private:
  uint16_t m_inputCodes = 0;
  std::vector<Segment> m_table;
  size_t m_tables = 0;
  uint32_t m_starts = 0;
  std::pair<uint16_t, uint16_t> m_lastStart{0, 0};
};

}  // namespace qlt::emu
