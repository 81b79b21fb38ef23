#pragma once
#include <vector>

#include "qltBase/channels/UnitsConverter.h"

// First-derivative Savitzky-Golay estimate (order 2) over about 301 ms of calibrated samples.
// Coefficient 0 weighs the newest sample.
class CQltHardwareSAVITSKYCh : public CQltHardwareChUnitsConverter {
 public:
  CQltHardwareSAVITSKYCh(float gain, float offset, float rate);
  ~CQltHardwareSAVITSKYCh() override;
  float Convert(const float* raw) override;

  std::vector<double> m_coefficients;
  std::vector<double> m_ring;  // 2 * m_length samples, each stored twice
  int m_length;
  int m_position;
};
