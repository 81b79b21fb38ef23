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

// Pulse rate: large jumps of the input are approached at 1/200 of the difference per sample
// until the input crosses back, then the Savitzky-Golay stage runs on the smoothed value.
class CQltHardwareVx2PulseCh : public CQltHardwareChUnitsConverter {
 public:
  CQltHardwareVx2PulseCh(float gain, float offset, float rate);
  ~CQltHardwareVx2PulseCh() override;
  float Convert(const float* raw) override;
  float SmoothPulseRate(float x);

  CQltHardwareSAVITSKYCh m_savitsky;
  float m_previous = 0.0f;
  float m_priming = 0.0f;
  int m_excursion = 0;
};
