#pragma once
#include <cstddef>
#include <cstdint>

#include "qltBase/devices/amplifier/AmplifierDevice.h"

// Driver of the four-channel neonatal biopotential unit "NeoNatal Mouse" (model code 35): one
// respiration input and three ECG inputs on an ADS1298-class front end, 24-bit conversions in
// unsigned 32-bit words (offset binary, 8388608 at zero). Every start fills the register image
// from the scan rate and the inputs' modes as the register-image amplifiers do, without their
// lead-off and right-leg-drive steps; the unit is not in the sync-cable group.
class CqltNeonatalMouseDevice : public CAmplifierDevice {
 public:
  static constexpr int kModel = 35;
  static constexpr size_t kInputs = 4;

  enum Request : uint8_t {
    kReqChannels = 0x01,  // value = scan divider, index = channel mask
    kReqStop = 0x03,
  };

  using CAmplifierDevice::CAmplifierDevice;

  qlt::CheckedStatus PreStartSetup(wxStatusBar* statusBar) override;
  qlt::CheckedStatus InitializeDevice() override;
  // The bench test shared by the neonatal and Corpella units (4 channels); always 0.
  qlt::CheckedStatus RunHardwareTest() override;

  // The channel table and image defaults (InitializeDevice runs it after the model check).
  void CommonInitialization();
  // The image defaults of the unit.
  static void SetImageDefaults(FrontEndRegisterImage image);

  // ---- Shared with the bench self-test ----
  // Request 0x01 with the scan divider m_interSampleDelay and `channelMask` (kept for
  // resume): 0 or 9.
  int SelectChannels(uint16_t channelMask) { return SendChannels(m_interSampleDelay, channelMask); }

 private:
  FrontEndRegisterImage::ChannelRules m_rules;
};
