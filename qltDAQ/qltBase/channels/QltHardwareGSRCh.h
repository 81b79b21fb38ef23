/*
 * Declares the skin-conductance converter; m_lastResult holds what the latest Convert returned, 0
 * before any call.
 */
#pragma once
#include "qltBase/channels/UnitsConverter.h"

// Skin conductance: 787000 / y - 15, 0 for y = 0.
class CQltHardwareGSRCh : public CQltHardwareChUnitsConverter {
 public:
  using CQltHardwareChUnitsConverter::CQltHardwareChUnitsConverter;
  ~CQltHardwareGSRCh() override;
  float Convert(const float* raw) override;
  float m_lastResult = 0.0f;
};
