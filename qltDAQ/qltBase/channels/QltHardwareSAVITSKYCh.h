#pragma once
#include <vector>

#include "qltBase/channels/ConvolutionFilter.h"
#include "qltBase/channels/UnitsConverter.h"

// First-derivative Savitzky-Golay estimate (order 2) over about 301 ms of calibrated samples.
// Coefficient 0 weighs the newest sample.
class CQltHardwareSAVITSKYCh : public CQltHardwareChUnitsConverter {
 public:
  CQltHardwareSAVITSKYCh(float gain, float offset, float rate);
  ~CQltHardwareSAVITSKYCh() override;
  float Convert(const float* raw) override;
  // The estimates for values that are calibrated already (the pulse converter's stage).
  void Run(const double* calibrated, double* estimates, std::size_t n) { m_convolution.Run(calibrated, estimates, n); }

  std::vector<double> m_coefficients;
  int m_length;
  ConvolutionFilter m_convolution;
};
