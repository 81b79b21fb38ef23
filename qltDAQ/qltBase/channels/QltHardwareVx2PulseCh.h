#pragma once
#include <vector>

#include "qltBase/channels/QltHardwareSAVITSKYCh.h"

// Pulse rate: large jumps of the input are approached at 1/200 of the difference per sample
// until the input crosses back, then the Savitzky-Golay stage runs on the smoothed value.
class CQltHardwareVx2PulseCh : public CQltHardwareChUnitsConverter {
 public:
  CQltHardwareVx2PulseCh(float gain, float offset, float rate);
  ~CQltHardwareVx2PulseCh() override;
  float Convert(const float* raw) override;
  void ConvertBlock(const float* raw, float* out, std::size_t n) override;
  float SmoothPulseRate(float x);

  CQltHardwareSAVITSKYCh m_savitsky;
  float m_previous = 0.0f;
  float m_priming = 0.0f;
  int m_excursion = 0;

 private:
  // The jump smoothing alone: the value that enters the Savitzky-Golay stage.
  float Smooth(float x);
  std::vector<double> m_values, m_estimates;  // a block's, at most kBlock
};
