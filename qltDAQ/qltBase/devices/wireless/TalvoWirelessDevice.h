#pragma once

#include "qltBase/devices/wireless/WirelessReceiverDevice.h"

// Driver of the Talvo wireless receiver (model code 56): one biopotential input on the
// transmitter's front end among six inputs, or nine with the three accelerometer axes as
// inputs 2-4 when Shift and Ctrl are held while the channels are built.
class CqltTalvoWirelessDevice : public CWirelessReceiverDevice {
 public:
  static constexpr int kModel = 56;
  static constexpr size_t kInputs = 6;
  static constexpr size_t kInputsWithAccelerometer = 9;

  using CWirelessReceiverDevice::CWirelessReceiverDevice;

  static bool IsFamilyModel(int model) { return model == kModel; }

  qlt::CheckedStatus InitializeDevice() override;
  qlt::CheckedStatus PreStartSetup(wxStatusBar* statusBar) override;

  // Block defaults and channel table.
  void CommonInitialization(int model);

 protected:
  void BuildTables(int model) override { CommonInitialization(model); }
};
