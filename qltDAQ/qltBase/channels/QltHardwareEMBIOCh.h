/*
 * Declares the converter that turns small calibrated values into zero, with no state kept between
 * calls.
 */
#pragma once
#include "qltBase/channels/UnitsConverter.h"

// Values below 0.5 read 0.
class CQltHardwareEMBIOCh : public CQltHardwareChUnitsConverter {
 public:
  using CQltHardwareChUnitsConverter::CQltHardwareChUnitsConverter;
  ~CQltHardwareEMBIOCh() override;
  float Convert(const float* raw) override;
};
