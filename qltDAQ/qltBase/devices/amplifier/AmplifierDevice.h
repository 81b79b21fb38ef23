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
//   of the last start (m_configWords);
// - StartAcquisition checks the unit and starts the stream at m_bytesPerSecond.
// The scan divider the last start computed is CDevice::m_interSampleDelay (the self-tests call
// it the rate divider).
class CAmplifierDevice : public CClassicDevice {
 public:
  // Requests every amplifier family shares.
  static constexpr uint16_t kStopValue = 0x7FFF;

  explicit CAmplifierDevice(int usbIndex);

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
  static void GiveModes(CAnalogInChannel& channel, const std::vector<ModeDef>& modes);

  int SetDigitalOutputs(uint32_t bits) override;
  int StartDacs(uint32_t mask, int fire, bool loadOnly) override;
  int StopDacs(uint32_t mask) override;
  int ChangeOutputSetting(const OutputChangeRequest& request) override;

  int Stop() override;
  int StopRecording() override;
  int PauseSampling() override;
  int ResumeSampling() override;
  int ReadData(float* out, int capacity, int* numScans, int* markerScan, int* keepWaiting,
               std::string* markText) override;
  int StartAcquisition(bool fire) override;

  // The register image over this unit's bytes, in the family's layout.
  FrontEndRegisterImage Image() { return FrontEndRegisterImage(m_frontEndImage, m_imageLayout); }

  // wValue and wIndex of the last channel request of a start; resume sends them again.
  uint16_t m_configWords[2] = {0, 10};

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
  int SendImage();
  // Sends the channel request with wValue / wIndex and keeps them for resume: 0 or 9.
  int SendChannels(uint16_t value, uint16_t index);
  // Sends a start-sequence request (set request of the family's length): 0 or 9, traced on failure.
  int SendStartRequest(uint8_t request, uint16_t value, uint16_t index, const char* what);

  bool SendStopRequest() override;
  bool SendChannelRequest() override;

  Family m_family{"", 0x01, 0x03, WordKind::kU16};
  FrontEndRegisterImage::Layout m_imageLayout = FrontEndRegisterImage::Layout::kByRegister;
};
