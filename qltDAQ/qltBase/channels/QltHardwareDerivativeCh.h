#pragma once
#include "qltBase/channels/UnitsConverter.h"

// Difference of two successive 3-sample sums: S_n - S_(n-3), S_n = y_n + y_(n-1) + y_(n-2).
class CQltHardwareDerivativeCh : public CQltHardwareChUnitsConverter {
 public:
  using CQltHardwareChUnitsConverter::CQltHardwareChUnitsConverter;
  ~CQltHardwareDerivativeCh() override;
  float Convert(const float* raw) override;

  float m_values[3] = {0.0f, 0.0f, 0.0f};  // y_(n-1), y_(n-2), y_(n-3)
  float m_sums[3] = {0.0f, 0.0f, 0.0f};    // S_(n-1), S_(n-2), S_(n-3)
};
