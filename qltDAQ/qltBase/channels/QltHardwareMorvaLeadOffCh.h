#pragma once
#include "qltBase/channels/UnitsConverter.h"

// Lead-off level of the 24-bit unit: y * 125.
class CQltHardwareMorvaLeadOffCh : public CQltHardwareChUnitsConverter {
 public:
  using CQltHardwareChUnitsConverter::CQltHardwareChUnitsConverter;
  ~CQltHardwareMorvaLeadOffCh() override;
  float Convert(const float* raw) override;
};
