#pragma once
#include <cstdint>

#include "qltBase/devices/amplifier/AmplifierDevice.h"

// Driver of the four-channel biopotential unit "Corpella" (model code 500): respiration on
// input 1, two biopotential inputs (ECG, EMG, EOG and voltage ranges), and a fourth input with
// voltage ranges on an inverted scale and the "EM-730" mode, which switches the front end's
// lead-off detection on for it. The front end takes its register image (by register number)
// before every start; samples are 24-bit offset-binary conversions in 32-bit words.
//
// The unit's bench self-test (shorted inputs and test signal, shared with the neonatal
// amplifier) works on this object's image (Image(), all 65 bytes saved and restored), the scan
// divider m_interSampleDelay and the family's requests (channels 0x01, start 0x04, stop 0x03).
class CqltCorpellaDevice : public CAmplifierDevice {
 public:
  static constexpr int kModel = 500;
  enum Request : uint8_t {
    kReqIdentity = 0x00,
    kReqChannels = 0x01,   // value = scan divider, index = channel mask
    kReqRegisters = 0x02,  // 64-byte block, read once at initialisation
    kReqStop = 0x03,
    kReqStart = 0x04,  // value = sync value
  };
  // Converter type of the mode that puts an input into lead-off detection ("EM-730").
  static constexpr int32_t kLeadOffConverter = 106;

  using CAmplifierDevice::CAmplifierDevice;

  qlt::CheckedStatus PreStartSetup(wxStatusBar* statusBar) override;
  qlt::CheckedStatus InitializeDevice() override;
  // The bench test shared by the neonatal and Corpella units (4 channels); always 0.
  qlt::CheckedStatus RunHardwareTest() override;

  // The register-image defaults and the channel table (InitializeDevice runs it after the
  // model check).
  void CommonInitialization(int model);
  // The image defaults in the by-register layout.
  static void SetImageDefaults(FrontEndRegisterImage image);

 private:
  FrontEndRegisterImage::ChannelRules m_rules;
};
