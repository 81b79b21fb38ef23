#pragma once
#include "qltBase/channels/UnitsConverter.h"

// 1000000 / y; 0 for a saturated word (raw above 65534) and for y <= 0.
class CQltHardwareGSR830Ch : public CQltHardwareChUnitsConverter {
 public:
  using CQltHardwareChUnitsConverter::CQltHardwareChUnitsConverter;
  ~CQltHardwareGSR830Ch() override;
  float Convert(const float* raw) override;
};
