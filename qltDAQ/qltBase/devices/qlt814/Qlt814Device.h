#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "qltBase/devices/classic/ClassicDevice.h"

// Driver of the 24-bit acquisition units QLT814, QLT818, QLT826, Vantrel4_24T, Vantrel8_24T,
// Vantrel16_24T and MALORN 9610 (model codes 7, 8, 9, 202, 203, 204, 206): 4, 8 or 16 analog
// inputs of +-10 V, one stimulator output per input, each loaded with its own 64-byte output
// block, and eight digital outputs. A scan holds one 32-bit word per enabled input (the
// conversion result, bit 0 the unit's trigger mark: 0x20000000 is 0 V, 0x10000000 per 10 V),
// then one per enabled output (its 16-bit level: 32767 is 0 V, 65535 is +10 V).
class CQlt814Device : public CClassicDevice {
 public:
  static constexpr size_t kBlockBytes = 64;
  static constexpr size_t kBlockCompareBytes = 46;  // bytes 0-45 decide whether to write again
  static constexpr size_t kMaxOutputs = 16;
  using Block = std::array<uint8_t, kBlockBytes>;

  // Vendor requests of the family (all vendor IN, wLength 8 but for the identity block).
  enum Request : uint8_t {
    kReqIdentity = 0x00,
    kReqChannelsAvailable = 0x01,
    kReqStopOutputs = 0x03,
    kReqFireOutputs = 0x05,
    kReqDigitalOut = 0x07,
    kReqStart = 0x09,
    kReqStopSampling = 0x0A,
    kReqScanSetup = 0x0B,
    kReqSyncIn = 0x0C,  // also the probe at initialisation, with kProbeValue
    kReqSyncOut = 0x0D,
  };
  static constexpr uint16_t kProbeValue = 0x0BF0;

  // Rate code and oversampling factor for a hardware scan rate (scans per second).
  struct RateChoice {
    uint16_t filterCode;
    int oversampling;
  };
  static RateChoice ChooseRate(int scanRate);

  using CClassicDevice::CClassicDevice;
  // The sample period counts a 100 kHz clock.
  double ScanClock() const override { return 100000.0; }

  static bool IsFamilyModel(int model);
  // The channels-available word a model answers when all its channels work.
  static uint16_t ExpectedChannelsWord(int model);

  qlt::CheckedStatus SetDigitalOutputs(uint32_t bits) override;
  qlt::CheckedStatus Stop() override;
  qlt::CheckedStatus StopRecording() override;
  qlt::CheckedStatus StartDacs(uint32_t mask, int fire, bool loadOnly) override;
  // Each output's block carries its counts in 16 bits (StimulusPacket::CountKind).
  DacOutputDescription DescribeDacOutput(size_t output) const override;
  qlt::CheckedStatus StopDacs(uint32_t mask) override;
  void ForgetSentOutputs() override;
  qlt::CheckedStatus ResumeSampling() override;
  qlt::CheckedStatus PauseSampling() override;
  bool SetupSync(bool out, bool enable, bool queryOnly) override;
  qlt::CheckedStatus PreStartSetup(wxStatusBar* statusBar) override;
  qlt::CheckedStatus ReadData(float* out, int capacity, int* numScans, int* markerScan, int* keepWaiting,
               std::string* markText) override;
  qlt::CheckedStatus StartAcquisition(bool fire) override;
  qlt::CheckedStatus InitializeDevice() override;

  // Level code of a level in volts: 0 is -10 V, 65535 is +10 V (levels past the range give
  // the nearest end).
  static uint16_t LevelCode(float volts);
  // Output i's block from its normalised record (`neutral`: every level at 0 V, the counts at
  // their least). Sets the record's m_amplitudeStep to the per-step change first, as the unit
  // expects it. The layout bytes 43-45 come from the enabled channels.
  Block BuildOutputBlock(size_t output, CDacChannelSettings& settings, bool neutral) const;

  uint16_t m_samplePeriod = 1;   // 100000 / hardware scan rate: the scan period in 10 us units
  uint16_t m_dividerWord = 2;    // wValue of request 0x09
  uint16_t m_filterCode = 8;     // rate code of the hardware scan rate
  uint16_t m_disabledMask = 10;  // wIndex of request 0x09: channels recorded neither way
  uint8_t m_probeFlag = 1;       // 0 once the unit answered the probe; request 0x0B sends its inverse

 protected:
  void BuildChannelTable(int model);
  // Writes output i's block unless it equals the last block written to that output. 0; 31 when
  // the write fails (the cache keeps the old block); 41 when i is not an output of the unit.
  [[nodiscard]] int SendDacParameterBlock(int output, bool neutral);

  qlt::CheckedBool SendStopRequest() override;
  qlt::CheckedBool SendChannelRequest() override;

 private:
  std::array<DacPacketCache, kMaxOutputs> m_dacBlockCache;  // last block written, per output
};
