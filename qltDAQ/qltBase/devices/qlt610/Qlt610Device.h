#pragma once
#include <array>
#include <cstdint>

#include "qltBase/devices/classic/ClassicDevice.h"
#include "qltBase/devices/classic/StimulusPacket.h"

// Driver of the QLT610 (model code 17): one biopotential input with five filter and gain
// modes, one stimulator output of +-5 V whose level is recorded too, one digital-input word
// and eight digital output lines, on 16-bit words. The microvolt variant QLT610Z derives from
// it (CQlt610ZDevice) and changes only the variation points below.
class CQlt610Device : public CClassicDevice {
 public:
  static constexpr int kModel = 17;
  static constexpr size_t kPacketBytes = 64;
  static constexpr size_t kPacketCompareBytes = 39;  // bytes 0-38 decide whether to resend
  using Packet = StimulusPacket::Bytes;

  // Vendor requests of the family (all vendor IN). 0x07-0x09 and 0x0D/0x0E are the skeleton's.
  enum Request : uint8_t {
    kReqIdentity = 0x00,
    kReqChannels = 0x01,    // value = mode bits, index = input mask
    kReqTimer = 0x02,       // index = scan timer
    kReqStop = 0x03,        // (0x8000, 0x8000) stop; (0x7FFF, 0) pause
    kReqStart = 0x04,       // value = sync mode
    kReqDigitalOut = 0x05,  // value = the eight output lines
    kReqDacZero = 0x06,     // (0x7FFF, 0): stimulator output to 0 V
    kReqFilters = 0x0B,     // value = low-pass index, index = high-pass code | (gain code + 1) << 2
  };
  static constexpr uint16_t kZeroVoltCode = 0x7FFF;
  static constexpr uint16_t kStopValue = 0x8000;
  static constexpr uint16_t kPauseValue = 0x7FFF;
  static constexpr uint16_t kNoLowPass = 0xFFFF;

  using CClassicDevice::CClassicDevice;

  qlt::CheckedStatus SetDigitalOutputs(uint32_t bits) override;
  qlt::CheckedStatus Stop() override;
  qlt::CheckedStatus StopRecording() override;
  qlt::CheckedStatus StartDacs(uint32_t mask, int second, bool loadOnly) override;
  // The output's custom lists (PointList::Kinds on +-5 V).
  DacOutputDescription DescribeDacOutput(size_t output) const override;
  qlt::CheckedStatus StopDacs(uint32_t mask) override;
  qlt::CheckedStatus ResumeSampling() override;
  qlt::CheckedStatus PauseSampling() override;
  bool SetupSync(bool out, bool enable, bool queryOnly) override;
  qlt::CheckedStatus PreStartSetup(wxStatusBar* statusBar) override;
  qlt::CheckedStatus ReadData(float* out, int capacity, int* numScans, int* markerScan, int* keepWaiting,
               std::string* markText) override;
  qlt::CheckedStatus StartAcquisition(bool fire) override;
  qlt::CheckedStatus InitializeDevice() override;
  // The bench test (selftest/): the QLT610's asks for the test cable only.
  qlt::CheckedStatus RunHardwareTest() override;

  // Sends the input's filters and gain for its current mode (its index clamped to the mode
  // table first) and calibrates the mode from the gain: 0, or 9 when the request fails.
  [[nodiscard]] int SetInputMode();
  // Sends the stimulator parameters of `output`: 0, 31 when a bulk write fails.
  [[nodiscard]] int SendDacParameters(int output, int second, bool loadOnly);
  // Uploads the point list of a custom record (types 7, 9 and 10): 0, or 31.
  [[nodiscard]] int UploadDacWaveform(CDacChannelSettings& settings);

  // The 64-byte stimulator packet of a normalised record. Sets the record's m_amplitudeStep
  // to the per-step change first. Level codes and tick counts saturate to their fields.
  static Packet BuildDacPacket(CDacChannelSettings& settings, int second);
  // Level code of a stimulator level: 0 is -5 V, 65535 is +5 V; saturates outside.
  static uint16_t LevelCode(float volts);
  // Index of the first low-pass corner at or above `hertz`; kNoLowPass above the last one.
  static uint16_t LowPassIndex(int hertz);

  // The wLength of the unit's set requests (0 on old firmware, 8 from revision 3 on).
  uint16_t ReplyLength() const { return m_requestLength; }

  uint8_t m_lowPassShift = 0;      // low-pass indices 5 and 13 go out as 6 and 14 (old firmware)
  uint16_t m_modeBits = 0;         // request 0x01 value: bit 0 stimulator word, bit 1 digital word
  uint16_t m_channelMaskWord = 0;  // request 0x01 index: bit 0 the input

 protected:
  // ---- Variation points of the microvolt variant ----
  virtual const char* ClassName() const { return "CQlt610Device"; }
  virtual int ModelCode() const { return kModel; }
  virtual void BuildChannelTable();
  // Numbers the variant takes out of the serial text after the identity block.
  virtual void ReadSerialNumbers();
  // High-pass code of a mode's high-pass setting (mHz).
  virtual uint16_t HighPassCode(int highPassMilliHz) const;
  // Full-scale range of a gain code, and whether the calibration runs from +R at raw 0.
  virtual double GainRange(int gainCode) const;
  virtual bool InvertedCalibration() const { return false; }
  // Requests the variant sends after the input mode at initialisation.
  virtual qlt::CheckedStatus AfterInitialInputMode();  // 0, or 9 when the unit misses its request

  // The channel table shared by both variants around the analog input's modes.
  void BuildCommonChannels();

  qlt::CheckedBool SendStopRequest() override;
  qlt::CheckedBool SendPauseRequest() override;
  qlt::CheckedBool SendChannelRequest() override;
  void StopCleanup() override;

  // The table's high-pass codes (500, 2000, 5000, 30000 and 100000 mHz); 0 for others.
  static uint16_t TableHighPassCode(int highPassMilliHz);
};
