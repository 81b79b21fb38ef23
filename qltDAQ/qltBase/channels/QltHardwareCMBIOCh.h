/*
 * Declares the converter and the field where each Convert leaves its latest result, 0 before any
 * call.
 */
#pragma once
#include "qltBase/channels/UnitsConverter.h"

// 2000000 / (y - 200), 0 for y = 0.
class CQltHardwareCMBIOCh : public CQltHardwareChUnitsConverter {
 public:
  using CQltHardwareChUnitsConverter::CQltHardwareChUnitsConverter;
  ~CQltHardwareCMBIOCh() override;
  float Convert(const float* raw) override;
  float m_lastResult = 0.0f;
};
