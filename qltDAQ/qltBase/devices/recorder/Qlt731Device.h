#pragma once
#include "qltBase/devices/recorder/RecorderDevice.h"

// Driver of the four-port recorder VU-RA (model code 28) and Melvane 517 (code 205): ten
// inputs (four BNC, four DIN8, two EM), the outputs S1, S2, HVS and Dout, and four ports for
// plug-in sensor modules. No barometer and no module sleep.
class CQlt731Device : public CRecorderDevice {
 public:
  static const Model kModel;
  explicit CQlt731Device(const FoundUnit& unit);

 protected:
  bool AcceptsModel(int model) const override { return model == 28 || model == 205; }
  void LoadDefaultCalibration() override;
  void BuildChannels() override;
};
