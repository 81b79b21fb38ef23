#pragma once
#include "qltBase/channels/UnitsConverter.h"

// Impedance in ohms: negative values read 0.
class CQltHardwareTMBIO_OhmCh : public CQltHardwareChUnitsConverter {
 public:
  using CQltHardwareChUnitsConverter::CQltHardwareChUnitsConverter;
  ~CQltHardwareTMBIO_OhmCh() override;
  float Convert(const float* raw) override;
};
