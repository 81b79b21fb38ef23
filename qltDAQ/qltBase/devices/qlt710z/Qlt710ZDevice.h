#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "qltBase/devices/classic/ClassicDevice.h"

// Driver of the QX-610F (model code 31): one input recorded in microvolts on signed 16-bit
// words, with three modes chosen in the unit ("ZebraFish", "Impedance", "Grounded"), and
// eight digital output lines; no stimulator output and no digital input.
class CQlt710ZDevice : public CClassicDevice {
 public:
  enum Request : uint8_t {
    kReqIdentity = 0x00,
    kReqChannels = 0x02,
    kReqDelay = 0x03,
    kReqStop = 0x04,  // (0x8000, 0x8000) stop, (0x7FFF, 0) pause
    kReqStart = 0x05,
    kReqInputMode = 0x06,
    kReqDigitalOut = 0x08,
  };
  static constexpr int kModel = 31;

  using CClassicDevice::CClassicDevice;

  qlt::CheckedStatus SetDigitalOutputs(uint32_t bits) override;
  qlt::CheckedStatus Stop() override;
  qlt::CheckedStatus StopRecording() override;
  qlt::CheckedStatus ResumeSampling() override;
  qlt::CheckedStatus PauseSampling() override;
  qlt::CheckedStatus PreStartSetup(wxStatusBar* statusBar) override;
  qlt::CheckedStatus ReadData(float* out, int capacity, int* numScans, int* markerScan, int* keepWaiting,
               std::string* markText) override;
  qlt::CheckedStatus StartAcquisition(bool fire) override;
  qlt::CheckedStatus InitializeDevice() override;

  // Sends the current mode's code with its excitation value (request 0x06); always 0.
  [[nodiscard]] int SetInputMode();
  // The number that begins the text between the last 'B' and the last 'N' (0 without one).
  static int SerialNumberOf(std::string_view serial);

  uint16_t m_modeBits = 0;          // wValue of request 0x02
  uint16_t m_channelMaskWord = 10;  // wIndex of request 0x02

 protected:
  qlt::CheckedBool SendStopRequest() override;
  qlt::CheckedBool SendPauseRequest() override;
  qlt::CheckedBool SendChannelRequest() override;

 private:
  void BuildChannelTable(int model);
  // Drops what the unit still holds from before the start (reader thread not running).
  void FlushPipe();
  // Sync mode of the start request from the unit's place in the chain.
  uint16_t SyncMode() const;
};
