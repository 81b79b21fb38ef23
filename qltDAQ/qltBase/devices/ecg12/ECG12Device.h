#pragma once
#include <cstdint>

#include "qltBase/devices/amplifier/AmplifierDevice.h"

// Driver of the older biopotential amplifiers QX-ECG12, QX-BIO8 and QX-BIO4 (model codes 18,
// 19, 20): 8 or 4 analog inputs on 16-bit words. Their front end takes a fixed register image
// in the shifted layout that no mode changes (the modes set host-side filters and calibration
// only); the scan timer travels in a request of its own with a fixed divider, and the set
// requests carry wLength 0.
class CqltECG12Device : public CAmplifierDevice {
 public:
  enum Request : uint8_t {
    kReqIdentity = 0x00,
    kReqChannels = 0x01,  // value = first stimulator bit (0 on these units), index = channel mask
    kReqTimer = 0x02,     // index = scan divider
    kReqStop = 0x03,
    kReqStart = 0x04,      // value = sync value
    kReqSyncQuery = 0x0D,  // reply byte 0 = sync signal present
    kReqSyncSet = 0x0E,    // value = sync setting
  };
  static constexpr uint16_t kScanDivider = 56;
  static constexpr uint16_t kSyncLength = 8;
  static constexpr uint8_t kConfig1 = 0x43;

  using CAmplifierDevice::CAmplifierDevice;

  // Every start sends the same scan divider: the unit scans at its oversample rate whatever
  // the speed, and the speed is that rate over the decimation.
  double AchievableScanRate(double, int) const override { return m_oversampleRate; }

  static bool IsFamilyModel(int model);
  static int AnalogInputsOf(int model);
  // The start request's sync value from the chain position.
  static uint16_t SyncValue(bool allSameGroup, bool isFirst, int syncRole);

  bool SetupSync(bool out, bool enable, bool queryOnly) override;
  qlt::CheckedStatus PreStartSetup(wxStatusBar* statusBar) override;
  qlt::CheckedStatus InitializeDevice() override;
  // The bench test: internal short, then the internal test signal (selftest/).
  qlt::CheckedStatus RunHardwareTest() override;

  void CommonInitialization(int model);
  // The fixed image of a model in the shifted layout.
  static void SetImageDefaults(FrontEndRegisterImage image, int model);
};
