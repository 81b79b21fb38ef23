/*
 * Estimates SpO2 from one interleaved word stream. Each word updates the filtered value of one of
 * two signals. Both running averages take the latest value of each signal every sample, and the
 * ratio of their relative spreads maps to an estimate w = 110 - 25 * ratio. Two further filters
 * and a candidate with a repeat count decide when w reaches m_output, and m_updateCounter counts
 * the samples since the last update to drive the fallbacks.
 */
#include "qltBase/channels/QltHardwareVX2SPO2Ch.h"

#include <cstdint>
#include <cstdlib>
#include <limits>

#include "util/Saturate.h"

CQltHardwareVX2SPO2Ch::CQltHardwareVX2SPO2Ch(float gain, float offset, float rate)
    : CQltHardwareChUnitsConverter(gain, offset), m_rate(rate) {
  // Both averages span rate samples. The input filters get cutoff 10 / (2 * rate), which is 0.05
  // at rate 100, while the two estimate filters are designed at rate 1.0.
  const int length = qlt::SaturateCast<int>(rate);
  m_averageA.Allocate(length);
  m_averageB.Allocate(length);
  const float inputCutoff = static_cast<float>(10.0 / (2.0 * rate));
  DesignLowHighPass(m_inputA, inputCutoff, rate, 0, 0);
  DesignLowHighPass(m_inputB, inputCutoff, rate, 0, 0);
  DesignLowHighPass(m_fine, 0.0002, 1.0, 0, 0);
  DesignLowHighPass(m_coarse, 0.001, 1.0, 0, 0);
}

CQltHardwareVX2SPO2Ch::~CQltHardwareVX2SPO2Ch() = default;

CQltHardwareVX2SPO2Ch::Sections CQltHardwareVX2SPO2Ch::IdentitySections() const {
  Sections s;
  m_inputA.IdentitySections(s.inputA);
  m_inputB.IdentitySections(s.inputB);
  m_fine.IdentitySections(s.fine);
  m_coarse.IdentitySections(s.coarse);
  return s;
}

float CQltHardwareVX2SPO2Ch::Convert(const float* raw) { return Next(*raw, IdentitySections()); }

void CQltHardwareVX2SPO2Ch::ConvertBlock(const float* raw, float* out, std::size_t n) {
  // Asked once for the whole block, where Convert asks for every sample.
  const Sections sections = IdentitySections();
  for (std::size_t i = 0; i < n; ++i) out[i] = Next(raw[i], sections);
}

inline float CQltHardwareVX2SPO2Ch::Next(float raw, const Sections& sections) {
  const std::uint32_t word = qlt::SaturateCast<std::uint32_t>(raw);
  const double value = static_cast<double>(word & 0x7FFFu);
  // Truncation to unsigned saturates: a filter undershoot below 0 reads 0, not a wrapped value.
  if (word & 0x8000u)
    m_latestB = qlt::SaturateCast<unsigned>(m_inputB.StepKnown(value, sections.inputB));
  else
    m_latestA = qlt::SaturateCast<unsigned>(m_inputA.StepKnown(value, sections.inputA));

  // Both averages take a value every sample, so the signal this word does not carry repeats its
  // last filtered value.
  m_averageB.Push(m_latestB);
  m_averageA.Push(m_latestA);
  const double meanB = m_averageB.Mean();
  const double meanA = m_averageA.Mean();
  const double rangeB = m_averageB.Range();
  const double rangeA = m_averageA.Range();
  // Saturating: a long spell without a usable signal must not overflow the counter.
  if (m_updateCounter < std::numeric_limits<int>::max()) ++m_updateCounter;

  if (meanB > 10.0 && meanA > 10.0 && rangeB > 2.0 && rangeA > 2.0) {
    const double ratio = (rangeB / meanB) / (rangeA / meanA);
    if (ratio > 0.0 && ratio < 2.0) {
      // Example: ratio 0.5 gives w 97, which is accepted at once through the fine filter; ratio
      // 0.7 gives 92, and ratio 1.0 gives 85.
      const int w = qlt::SaturateCast<int>(110.0 - 25.0 * ratio);
      if (w >= 95 && w <= 99) {
        const int v = qlt::SaturateRound<int>(m_fine.StepKnown(w, sections.fine));
        m_output = static_cast<float>(v);
        m_candidate = v;
        m_updateCounter = 0;
      } else if (w >= 90 && w <= 94) {
        if (std::abs(m_candidate - w) >= 3) {
          m_repeatCount = 0;
          m_candidate = w;
        } else {
          const int v = qlt::SaturateRound<int>(m_coarse.StepKnown(w, sections.coarse));
          ++m_repeatCount;
          // At rate 100, 50 estimates in a row within 2 of the running candidate are needed before
          // the refined coarse output becomes the output.
          if (static_cast<float>(m_repeatCount) >= m_rate / 2.0f) {
            const int z = qlt::SaturateRound<int>(m_fine.StepKnown(v, sections.fine));
            m_output = static_cast<float>(z);
            m_candidate = z;
            m_updateCounter = 0;
          } else {
            m_candidate = v;
          }
        }
      } else if (w < 87 && static_cast<float>(m_updateCounter) > 5.0f * m_rate) {
        m_output = static_cast<float>(w < 80 ? 80 : w);
        m_updateCounter = 0;
        m_candidate = w;
      } else {
        m_candidate = w;
      }
    }
  } else if (static_cast<float>(m_updateCounter) > 10.0f * m_rate) {
    m_output = 80.0f;
    m_repeatCount = 0;
  }
  return m_output;
}
