#pragma once
#include "qltBase/channels/BiquadFilter.h"
#include "qltBase/channels/UnitsConverter.h"

// Lead-off detector: the low-passed signal's peak-to-peak excursion over a window of W samples
// (about 31 ms), reported once per window as (max - min - 260) / 5 and held in between.
class CQltHardwareLeadOffCh : public CQltHardwareChUnitsConverter {
 public:
  CQltHardwareLeadOffCh(float gain, float offset, float rate);
  ~CQltHardwareLeadOffCh() override;
  float Convert(const float* raw) override;

  BiquadFilter m_lowPass;
  int m_window;
  int m_remaining;
  float m_lastResult = 0.0f;
  float m_maximum = -10000000.0f;
  float m_minimum = 10000000.0f;
};
