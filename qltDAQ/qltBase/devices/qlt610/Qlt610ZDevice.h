#pragma once
#include "qltBase/devices/qlt610/Qlt610Device.h"

// Driver of the QLT610Z (model code 30): the QLT610 built for recordings in microvolts, with
// a single "ZebraFish" input mode, an inverted calibration and its own ranges. Requests and
// packets are those of the QLT610.
class CQlt610ZDevice : public CQlt610Device {
 public:
  static constexpr int kModel = 30;

  using CQlt610Device::CQlt610Device;

  // The bench test (selftest/): input noise with shorting plugs, then the high-pass filters
  // and gain ranges with the stimulator output wired to the input.
  qlt::CheckedStatus RunHardwareTest() override;

 protected:
  const char* ClassName() const override { return "CQlt610ZDevice"; }
  int ModelCode() const override { return kModel; }
  void BuildChannelTable() override;
  void ReadSerialNumbers() override;
  uint16_t HighPassCode(int highPassMilliHz) const override;
  double GainRange(int gainCode) const override;
  bool InvertedCalibration() const override { return true; }
  qlt::CheckedStatus AfterInitialInputMode() override { return 0; }
};
