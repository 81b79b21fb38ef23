#pragma once
#include <cstdint>

#include "qltBase/devices/amplifier/FrontEndRegisterImage.h"
#include "qltBase/devices/morva/MorvaDevice.h"

// Driver of the 24-bit acquisition unit Morva-Acquisition (model code 43): 16 analog inputs on
// ADS1299-class converters set up by a 24-register image, signed 32-bit words, chained with
// the six-output stimulator by its sync connections. Commands are ASCII vendor OUT requests
// with an 8-byte data stage unless they carry a block.
class CMorvaAcqDevice : public CMorvaDevice {
 public:
  static constexpr int kModel = 43;
  enum CommandCode : uint8_t {
    kCmdConfigure = '2',  // index 28, data = AcqStreamConfig
    kCmdRegisters = '3',  // index 24, data = register image
    kCmdSelfCheck = '4',
    kCmdStop = '5',       // value 0 at initialisation, 0x7FFF to stop
    kCmdStart = '6',      // value = sync word, data = bytes 0-7 of AcqStreamConfig
    kCmdSyncOut = '7',    // value 1
    kCmdActive = ';',     // value 1 on, 0 off
  };
  enum Request : uint8_t { kReqIdentity = 0x00, kReqSelfCheck = 0x02 };
  // ADS1299 register numbers (image byte = register number).
  enum Register : uint8_t {
    kConfig1 = 1, kConfig2 = 2, kConfig3 = 3, kLoff = 4, kCh1Set = 5, kBiasSensP = 13, kBiasSensN = 14,
    kLoffSensP = 15, kLoffSensN = 16, kLoffFlip = 17, kGpio = 20, kMisc1 = 21, kMisc2 = 22, kConfig4 = 23,
  };
  static constexpr uint16_t kRegisterCount = 24;

  explicit CMorvaAcqDevice(const FoundUnit& unit);

  bool SetupSync(bool out, bool enable, bool queryOnly) override;
  qlt::CheckedStatus PreStartSetup(wxStatusBar* statusBar) override;
  qlt::CheckedStatus ReadData(float* out, int capacity, int* numScans, int* markerScan, int* keepWaiting,
               std::string* markText) override;
  qlt::CheckedStatus InitializeDevice() override;

  void CommonInitialization();
  // Rebuilds the image from channel 1's mode and the scan rate, makes every channel follow
  // channel 1's mode with the reference calibration of that mode, writes the image ('3'); 0.
  [[nodiscard]] int WriteFrontEndRegisters();
  // CONFIG1 for a hardware scan rate: the slowest data rate not below it.
  static uint8_t Config1ForScanRate(int32_t scanRate);

  FrontEndRegisterImage Image() {
    return FrontEndRegisterImage(m_frontEndImage, FrontEndRegisterImage::Layout::kByRegister);
  }

  CAnalogInChannel m_referenceChannel;  // channel 1 as built, with its whole mode list

 protected:
  void StopCleanup() override;
  void SendVendorCommand(int32_t command, int32_t value, int32_t index, std::array<uint8_t, 64>& buffer) override;

 private:
  void SetImageDefaults();
};
