#pragma once
#include "qltBase/channels/UnitsConverter.h"

// The recorders' digital-output byte with the nibbles of its low byte swapped; no calibration.
class CQltHardware73xDoutCh : public CQltHardwareChUnitsConverter {
 public:
  using CQltHardwareChUnitsConverter::CQltHardwareChUnitsConverter;
  ~CQltHardware73xDoutCh() override;
  float Convert(const float* raw) override;
};
