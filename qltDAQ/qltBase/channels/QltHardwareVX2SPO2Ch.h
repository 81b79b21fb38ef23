#pragma once
#include "qltBase/channels/BiquadFilter.h"
#include "qltBase/channels/MovingAverageFilter.h"
#include "qltBase/channels/UnitsConverter.h"

// SpO2 of the high-speed recorder's wireless input: words alternate between two signals
// (bit 15 clear: A, set: B; value in bits 0..14). The ratio of their relative spreads gives an
// estimate that is smoothed and accepted by band (95..99 at once, 90..94 once stable, below 87
// only after a long quiet spell); without a usable signal the output falls back to 80.
class CQltHardwareVX2SPO2Ch : public CQltHardwareChUnitsConverter {
 public:
  CQltHardwareVX2SPO2Ch(float gain, float offset, float rate);
  ~CQltHardwareVX2SPO2Ch() override;
  float Convert(const float* raw) override;
  // A read's samples with the per-sample step inlined: the same values as Convert.
  void ConvertBlock(const float* raw, float* out, std::size_t n) override;

  MovingAverageFilter m_averageA;
  MovingAverageFilter m_averageB;
  BiquadFilter m_inputA;
  BiquadFilter m_inputB;
  BiquadFilter m_fine;
  BiquadFilter m_coarse;
  unsigned m_latestA = 0;
  unsigned m_latestB = 0;
  float m_output = 80.0f;
  int m_candidate = 80;
  int m_repeatCount = 0;
  int m_updateCounter = 0;
  float m_rate;

 private:
  // Which sections of the four filters are the identity, asked once per block.
  struct Sections {
    bool inputA[2], inputB[2], fine[2], coarse[2];
  };
  Sections IdentitySections() const;
  [[gnu::always_inline]] inline float Next(float raw, const Sections& sections);
};
