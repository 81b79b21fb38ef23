#pragma once
#include "qltBase/channels/BiquadFilter.h"
#include "qltBase/channels/UnitsConverter.h"

// Calibration followed by a notch at the high-pass setting (Hz) and, when the low-pass setting
// is non-zero, a second notch at twice that frequency.
class CQltHardwareNotchFilterCh : public CQltHardwareChUnitsConverter {
 public:
  CQltHardwareNotchFilterCh(float gain, float offset, float rate, int highPass, int lowPass);
  ~CQltHardwareNotchFilterCh() override;
  float Convert(const float* raw) override;
  void ConvertBlock(const float* raw, float* out, std::size_t n) override;

  BiquadFilter m_notch;
};
