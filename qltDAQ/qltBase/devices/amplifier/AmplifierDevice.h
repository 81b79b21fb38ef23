#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "qltBase/devices/amplifier/FrontEndRegisterImage.h"
#include "qltBase/devices/classic/ClassicDevice.h"

// The skeleton of the biopotential amplifiers: units whose analog front end the driver sets up
// by sending a register image (CDevice::m_frontEndImage, FrontEndRegisterImage) before every
// start, that have analog inputs only (no stimulator output, no digital line) and that
// stream one word per enabled input per scan. A family derives from it, builds its channel
// table, fills the image its own way and sends its start requests with these helpers.
//
// What the skeleton fixes for every amplifier:
// - the output operations do nothing and return 0 (SetDigitalOutputs, StartDacs, StopDacs,
//   ChangeOutputSetting);
// - ReadData takes whole scans of the family's word kind out of the ring (analog inputs only);
// - Stop, StopRecording, PauseSampling and ResumeSampling run the shared sequences with the
//   family's stop request (value 0x7FFF) and its channel request, which re-sends the two words
//   of the last start (m_configWords; before the first start it sends nothing);
// - StartAcquisition checks the unit and starts the stream at m_bytesPerSecond.
// The scan divider the last start computed is CDevice::m_interSampleDelay (the self-tests call
// it the rate divider).
class CAmplifierDevice : public CClassicDevice {
 public:
  // Requests every amplifier family shares.
  static constexpr uint16_t kStopValue = 0x7FFF;

  explicit CAmplifierDevice(const FoundUnit& unit);

  // One input mode as a family's table gives it: display range, calibration (units at raw,
  // twice), gain code, the setting code of the register image, high-pass (mHz), low-pass (Hz),
  // subtype and converter type. Label and units pass through the translation lookup (the
  // units only when translateUnits is set).
  struct ModeDef {
    const char* label;
    const char* units;
    float displayMax, displayMin;
    float upperUnits, upperRaw, lowerUnits, lowerRaw;
    int32_t gainCode;
    int32_t settingCode;
    int highPass, lowPass, subtype, converterType;
    bool translateUnits = true;
  };
  // Clears the channel's modes and gives it these, the first one selected.
  static void GiveModes(CHardwareChannel& channel, const std::vector<ModeDef>& modes);

  qlt::CheckedStatus SetDigitalOutputs(uint32_t bits) override;
  qlt::CheckedStatus StartDacs(uint32_t mask, int fire, bool loadOnly) override;
  qlt::CheckedStatus StopDacs(uint32_t mask) override;
  qlt::CheckedStatus ChangeOutputSetting(const OutputChangeRequest& request) override;

  qlt::CheckedStatus Stop() override;
  qlt::CheckedStatus StopRecording() override;
  qlt::CheckedStatus PauseSampling() override;
  qlt::CheckedStatus ResumeSampling() override;
  qlt::CheckedStatus ReadData(float* out, int capacity, int* numScans, int* markerScan, int* keepWaiting,
               std::string* markText) override;
  qlt::CheckedStatus StartAcquisition(bool fire) override;

  // The register image over this unit's bytes, in the family's layout.
  FrontEndRegisterImage Image() { return FrontEndRegisterImage(m_frontEndImage, m_imageLayout); }

  // wValue and wIndex of the last channel request of a start; resume sends them again.
  uint16_t m_configWords[2] = {0, 10};
  // A channel request went out since the channel table was built: before that, resume has
  // no words of the unit's to send again and sends nothing.
  bool m_configSent = false;

 protected:
  // The family's description, set by its channel-table build; every family states all of it.
  struct Family {
    const char* className;   // for the trace lines
    uint8_t channelRequest;  // request that selects the channels (resume re-sends it)
    uint8_t stopRequest;     // request that stops scanning (value 0x7FFF)
    WordKind wordKind;       // sample word of the stream
  };

  // What every amplifier sets when it builds its channel table: the image cleared, no
  // stimulator output or digital line, the scan timer and stream rate at their idle values.
  // Then the family sets its own fields and channels.
  void ResetAmplifier(const Family& family, FrontEndRegisterImage::Layout layout);
  // Model name and `inputs` analog inputs, each with these modes (the first one selected).
  void BuildInputs(const char* modelName, size_t inputs, const std::vector<ModeDef>& modes);
  // Speed limit and the hardware rate of the decimation, alone and in a chain.
  void SetSpeedLimits(float maxSpeed, bool aggregate, float oversampleRate);

  // Scan rate of the unit for a start: decimation times speed, truncated (at least 0).
  int32_t ScanRate() const;
  // The analog-input bits of m_enabledMask, inputs 1-32.
  uint32_t AnalogMask() const;
  // Bytes per second of a stream of the mask's inputs at a scan rate (saturated).
  int32_t StreamBytesPerSecond(uint32_t mask, int32_t scanRate) const;
  // Sends image bytes 0-63 by bulk OUT: 0, or 31 when the write failed.
  [[nodiscard]] int SendImage();
  // Sends the channel request with wValue / wIndex and keeps them for resume: 0 or 9.
  [[nodiscard]] int SendChannels(uint16_t value, uint16_t index);
  // Sends a start-sequence request (set request of the family's length): 0 or 9, traced on failure.
  [[nodiscard]] int SendStartRequest(uint8_t request, uint16_t value, uint16_t index, const char* what);
  // Drops what the unit may still hold from an earlier stream: one bulk IN read of 128 bytes.
  void FlushInPipe();
  // The start request's sync value: the unit's sync role when every unit found shares one
  // sync group, else 0.
  uint16_t SyncRoleValue() const { return m_allSameGroup ? static_cast<uint16_t>(m_syncRole) : 0; }

  // The initialisation steps of the register-image amplifiers after the channel table is
  // built: set requests of 8 bytes, the stop request with value 0, 100 ms, the identity block
  // in `layout` (13 when unreadable), inputs 1-8 enabled, the 64-byte block of request 0x02
  // read and dropped, the link closed; 0.
  [[nodiscard]] int FinishInitialization(DeviceIdBlock::Layout layout);
  // The start of the register-image amplifiers whose image follows the scan rate and the
  // inputs' modes, after the unit check: scan divider (16 when the rate gives none), CONFIG1
  // and the channel bytes by `rules`, the image, 1 ms, the channel request (value = divider,
  // index = channel mask), the flush read, the start request with the sync value. 0, or the
  // status of the first step that failed (31 image, 9 request).
  [[nodiscard]] int RegisterImageStart(const FrontEndRegisterImage::ChannelRules& rules);
  // The sync request of the register-image amplifiers: the unit check, then `request` with
  // the sync setting (1 output + 2 enable, 0 for a query) and a zeroed reply; true when reply
  // byte 0 is not zero. False when the link is not open.
  [[nodiscard]] bool SyncSettingRequest(uint8_t request, bool out, bool enable, bool queryOnly);

  qlt::CheckedBool SendStopRequest() override;
  qlt::CheckedBool SendChannelRequest() override;

  // Requests the register-image amplifiers share.
  static constexpr uint8_t kReqIdentity = 0x00;
  static constexpr uint8_t kReqRegisterBlock = 0x02;  // 64-byte block, read once at initialisation
  static constexpr uint8_t kReqStart = 0x04;          // value = sync value: start scanning
  static constexpr uint16_t kSetRequestLength = 8;

  Family m_family{"", 0x01, 0x03, WordKind::kU16};
  FrontEndRegisterImage::Layout m_imageLayout = FrontEndRegisterImage::Layout::kByRegister;
};
