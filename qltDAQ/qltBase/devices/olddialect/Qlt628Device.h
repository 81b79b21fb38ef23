#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "qltBase/devices/olddialect/OldDialectDevice.h"

// Driver of the QLT628 (model codes 4 and 200): eight analog inputs of +-10 V, two 12-bit
// stimulator outputs driven by one 64-byte parameter block and recordable as read-back words,
// one digital-input word and eight digital output lines, in the older request dialect.
class CQlt628Device : public COldDialectDevice {
 public:
  static constexpr size_t kBlockBytes = 64;
  using Block = std::array<uint8_t, kBlockBytes>;
  // Scan-list control bytes of inputs 1-8.
  static constexpr uint8_t kScanRow[8] = {0x87, 0xC7, 0x97, 0xD7, 0xA7, 0xE7, 0xB7, 0xF7};
  // Bit 15 of a stimulator read-back word flags the trigger of the output's waveform.
  static constexpr uint16_t kMarkBit = 0x8000;

  using COldDialectDevice::COldDialectDevice;

  static bool IsFamilyModel(int model) { return model == 4 || model == 200; }

  qlt::CheckedStatus SetDigitalOutputs(uint32_t bits) override;
  qlt::CheckedStatus Stop() override;
  qlt::CheckedStatus StopRecording() override;
  qlt::CheckedStatus StartDacs(uint32_t mask, int fire, bool loadOnly) override;
  // Each output's group of the block carries its step and repeat counts in a byte each.
  DacOutputDescription DescribeDacOutput(size_t output) const override;
  qlt::CheckedStatus StopDacs(uint32_t mask) override;
  qlt::CheckedStatus ResumeSampling() override;
  qlt::CheckedStatus PauseSampling() override;
  qlt::CheckedStatus ReadData(float* out, int capacity, int* numScans, int* markerScan, int* keepWaiting,
               std::string* markText) override;
  qlt::CheckedStatus StartAcquisition(bool fire) override;
  qlt::CheckedStatus InitializeDevice() override;

  // The stimulator block of two normalised records; an output whose bit is clear in `mask`
  // is loaded with amplitude 0 (its record keeps its own).
  static Block BuildStimulatorBlock(const CDacChannelSettings& out1, const CDacChannelSettings& out2, uint32_t mask);
  // 12-bit level code of a level in volts, the nearest: 0 is -10 V, 2048 is 0 V, 4096 is +10 V.
  static uint16_t LevelCode(float volts);
  // The value of a group's step byte: the step count, one or two more for a Step record.
  static int64_t StepByte(const CDacChannelSettings& s);

  uint8_t m_outputSelect = 0;  // wIndex of the digital-output request (sent as 0 or 1)

 protected:
  qlt::CheckedBool SendStopRequest() override;
  qlt::CheckedBool SendPauseRequest() override;
  qlt::CheckedBool SendChannelRequest() override;

 private:
  void BuildChannelTable(int model);
};
