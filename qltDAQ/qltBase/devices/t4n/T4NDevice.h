#pragma once
#include <cstdint>

#include "qltBase/devices/amplifier/AmplifierDevice.h"

// Driver of the register-image biopotential amplifiers QX-T4N, QX-ECG12v2, QX-BIO8v2,
// QX-BIO4v2, QX-GSR and QX-ECG6 (model codes 24, 25, 26, 27, 34, 36): 1 to 8 analog inputs on
// 16-bit words. Every start fills the front end's register image from the sampling rate and
// the inputs' modes (data rate, gains and ranges, lead-off, right-leg drive) and sends it
// before the channel and start requests.
class CqltT4NDevice : public CAmplifierDevice {
 public:
  enum Request : uint8_t {
    kReqIdentity = 0x00,
    kReqChannels = 0x01,   // value = scan divider, index = channel mask
    kReqRegisters = 0x02,  // 64-byte block, read once at initialisation
    kReqStop = 0x03,
    kReqStart = 0x04,  // value = sync value
    kReqSync = 0x05,   // value = sync setting; reply byte 0 = sync signal present
  };
  static constexpr uint16_t kRequestLength = 8;
  static constexpr int kFlushBytes = 128;

  using CAmplifierDevice::CAmplifierDevice;

  static bool IsFamilyModel(int model);
  // Number of analog inputs of a model of the family (0 for another code).
  static int AnalogInputsOf(int model);

  bool SetupSync(bool out, bool enable, bool queryOnly) override;
  qlt::CheckedStatus PreStartSetup(wxStatusBar* statusBar) override;
  qlt::CheckedStatus InitializeDevice() override;
  // The bench test: internal short, then the internal test signal (selftest/).
  qlt::CheckedStatus RunHardwareTest() override;

  // The channel table and image defaults of a model (InitializeDevice runs it after the model
  // check).
  void CommonInitialization(int model);
  // The image defaults of a model in the by-register layout.
  static void SetImageDefaults(FrontEndRegisterImage image, int model);

 private:
  FrontEndRegisterImage::ChannelRules m_rules;
};
