#pragma once
#include "qltBase/channels/BiquadFilter.h"
#include "qltBase/channels/UnitsConverter.h"

// Calibration followed by a fourth-order high-pass at the mode's high-pass setting (mHz);
// subtype 1 arms the filter's warm-up.
class CQltHardwareFilterCh : public CQltHardwareChUnitsConverter {
 public:
  CQltHardwareFilterCh(float gain, float offset, float rate, int highPass, int subtype);
  ~CQltHardwareFilterCh() override;
  float Convert(const float* raw) override;

  BiquadFilter m_highPass;
};
