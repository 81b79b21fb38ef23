#pragma once
#include <cstdint>

#include "qltBase/devices/wireless/WirelessReceiverDevice.h"

// Driver of the wireless ECG transmitter behind its USB receiver, six variants (model codes
// 37-42): "QXR-ECG" and "QXR-ECGA" (respiration and ECG), "QXR-B1" and "QXR-B1A" (one
// biopotential channel, on the front end's second input), "QXR-B2" and "QXR-B2A" (two). The
// A variants always carry three accelerometer channels; the others only when Shift and Ctrl
// are held while the channels are built.
class CqltSkevECGDevice : public CWirelessReceiverDevice {
 public:
  using CWirelessReceiverDevice::CWirelessReceiverDevice;

  static bool IsFamilyModel(int model) { return model >= 37 && model <= 42; }

  qlt::CheckedStatus InitializeDevice() override;
  qlt::CheckedStatus PreStartSetup(wxStatusBar* statusBar) override;

  // Block defaults and channel tables of a model.
  int CommonInitialization(int model);

 protected:
  void BuildTables(int model) override { CommonInitialization(model); }
};
