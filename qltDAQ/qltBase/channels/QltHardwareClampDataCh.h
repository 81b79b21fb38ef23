/*
 * Declares the clamping converter; the display bounds are plain public fields that Convert reads
 * on every call.
 */
#pragma once
#include "qltBase/channels/UnitsConverter.h"

// y clamped into the mode's display range.
class CQltHardwareClampDataCh : public CQltHardwareChUnitsConverter {
 public:
  CQltHardwareClampDataCh(float gain, float offset, float displayMaximum, float displayMinimum);
  ~CQltHardwareClampDataCh() override;
  float Convert(const float* raw) override;
  float m_displayMax;
  float m_displayMin;
};
