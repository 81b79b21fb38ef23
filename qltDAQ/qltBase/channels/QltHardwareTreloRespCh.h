#pragma once
#include "qltBase/channels/UnitsConverter.h"

// Respiration of the six-channel unit: the plain calibration.
class CQltHardwareTreloRespCh : public CQltHardwareChUnitsConverter {
 public:
  using CQltHardwareChUnitsConverter::CQltHardwareChUnitsConverter;
  ~CQltHardwareTreloRespCh() override;
};
