#pragma once
#include <cstdint>

#include "qltBase/channels/MovingAverageFilter.h"
#include "qltBase/channels/UnitsConverter.h"

// SpO2 from a word that packs two 16-bit signals (high and low half). Once per second of
// samples the ratio of the two signals' relative spreads gives an estimate 80..99; the output
// follows an estimate once it came four times in a row.
class CQltHardwareSPO2Ch : public CQltHardwareChUnitsConverter {
 public:
  CQltHardwareSPO2Ch(float gain, float offset, float rate);
  ~CQltHardwareSPO2Ch() override;
  float Convert(const float* raw) override;
  // Splits the exact word (a float cannot hold every 32-bit word).
  float ConvertWord(const float* raw, std::uint32_t word) override;

  MovingAverageFilter m_high;
  MovingAverageFilter m_low;
  float m_output = 80.0f;
  int m_candidate = 0;
  int m_repeatCount = 0;
  int m_updateCounter = 0;
  float m_rate;

 private:
  float ConvertPacked(std::uint32_t word);
};
