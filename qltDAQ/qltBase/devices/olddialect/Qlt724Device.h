#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "qltBase/devices/olddialect/OldDialectDevice.h"

// Driver of the QLT724 (model code 3) and QLT624 (model code 5): two analog inputs with a
// plain mode and three biopotential filter modes chosen in the unit, two digital-input bytes
// sampled as analog inputs 3 and 4, and one 12-bit stimulator output that plays a table of up
// to 32 level-and-duration segments, in the older request dialect.
class CQlt724Device : public COldDialectDevice {
 public:
  static constexpr size_t kSegments = 32;
  static constexpr size_t kTableBytes = 4 * kSegments;
  static constexpr float kLongestSegment = 0.65535f;  // seconds
  // Scan-list control bytes of inputs 1-4.
  static constexpr uint8_t kScanRow[4] = {0x97, 0xD7, 0xA7, 0xE7};
  // Pulses a Train or Step may hold in the table (each may take a second, interval segment).
  static constexpr int kMaxTrainPulses = 15;
  static constexpr int kMaxBiphasicTrainPulses = 7;

  struct Segment {
    float level = 0.0f;
    float duration = kLongestSegment;
  };
  struct Table {
    std::array<Segment, kSegments> segments{};
    int count = 1;
  };

  using COldDialectDevice::COldDialectDevice;

  static bool IsFamilyModel(int model) { return model == 3 || model == 5; }

  qlt::CheckedStatus ChangeOutputSetting(const OutputChangeRequest& request) override;
  qlt::CheckedStatus SetDigitalOutputs(uint32_t bits) override;
  qlt::CheckedStatus Stop() override;
  qlt::CheckedStatus StopRecording() override;
  // Plays output 0's record when the mask holds it: its segment table and the wave start, or its
  // level. A load-only call sends nothing and judges the record. 0; 11 for a record its table
  // cannot carry (nothing is sent).
  qlt::CheckedStatus StartDacs(uint32_t mask, int fire, bool loadOnly) override;
  // The segment table: at most 32 custom segments of 0 to 0.65278 s (or the longest, 0.65535 s)
  // at levels of +-5 V, trains of at most 15 (biphasic 7) pulses, a repeat count of 0-255 and a
  // start delay of at most 0.65278 s.
  DacOutputDescription DescribeDacOutput(size_t output) const override;
  qlt::CheckedStatus StopDacs(uint32_t mask) override;
  qlt::CheckedStatus ResumeSampling() override;
  qlt::CheckedStatus PauseSampling() override;
  qlt::CheckedStatus ReadData(float* out, int capacity, int* numScans, int* markerScan, int* keepWaiting,
               std::string* markText) override;
  qlt::CheckedStatus StartAcquisition(bool fire) override;
  qlt::CheckedStatus InitializeDevice() override;

  // The segment table of a normalised record, for the waveforms that play one (not Off or
  // Constant). Returns false, with a trace line, when the waveform does not fit the table.
  static bool BuildTable(CDacChannelSettings& settings, Table& table);
  // The 128 bytes of a table: per segment the level code, then the duration code.
  static std::array<uint8_t, kTableBytes> EncodeTable(const Table& table);
  // 12-bit level code: (level + 5) x 409.5, at most 0xFFF and at least 0.
  static uint16_t LevelCode(double level);
  // Duration code: 0 for the longest segment, else duration x 100000 + 257.
  static uint16_t DurationCode(float duration);

 private:
  void BuildChannelTable(int model);
  [[nodiscard]] int StartScan(bool fire);
  qlt::CheckedBool SendStopRequest() override;
};
