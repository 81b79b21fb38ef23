#pragma once
#include "qltBase/channels/UnitsConverter.h"

// The raw value up to 32000, 0 above; no calibration.
class CQltHardwareAudioBeep : public CQltHardwareChUnitsConverter {
 public:
  using CQltHardwareChUnitsConverter::CQltHardwareChUnitsConverter;
  ~CQltHardwareAudioBeep() override;
  float Convert(const float* raw) override;
};
