/*
 * Splits each packed word into two 16-bit signals kept in moving windows. Once per second of
 * samples it turns the ratio of their relative ranges into an integer estimate between 80 and 99.
 * The output changes only after the same estimate repeats, and it holds its value between updates.
 */
#include "qltBase/channels/QltHardwareSPO2Ch.h"

#include "util/Saturate.h"

CQltHardwareSPO2Ch::CQltHardwareSPO2Ch(float gain, float offset, float rate)
    : CQltHardwareChUnitsConverter(gain, offset), m_rate(rate) {
  const int length = qlt::SaturateCast<int>(rate);
  m_high.Allocate(length);
  m_low.Allocate(length);
}

CQltHardwareSPO2Ch::~CQltHardwareSPO2Ch() = default;

float CQltHardwareSPO2Ch::Convert(const float* raw) { return ConvertPacked(qlt::SaturateCast<std::uint32_t>(*raw)); }

float CQltHardwareSPO2Ch::ConvertWord(const float*, std::uint32_t word) { return ConvertPacked(word); }

float CQltHardwareSPO2Ch::ConvertPacked(std::uint32_t word) {
  m_high.Push(static_cast<double>(word >> 16));
  m_low.Push(static_cast<double>(word & 0xFFFFu));
  ++m_updateCounter;
  // An update runs only when the count exceeds the rate: at 100 Hz that is every 101st word.
  if (!(static_cast<float>(m_updateCounter) > m_rate)) return m_output;

  m_updateCounter = 0;
  const double meanHigh = m_high.Mean();
  const double meanLow = m_low.Mean();
  if (!(meanHigh > 0.0) || !(meanLow > 0.0)) {
    m_output = 80.0f;
    m_repeatCount = 0;
    return m_output;
  }
  // Example: relative ranges of 0.2 (high) and 0.4 (low) give a ratio of 0.5, so r is 110 - 12.5 =
  // 97.5 before the cast; a ratio of 1.2 clamps to 80.
  const double ratio = (m_high.Range() / meanHigh) / (m_low.Range() / meanLow);
  // A flat low signal makes the ratio infinite (or NaN): saturate instead of an undefined cast.
  int r = qlt::SaturateCast<int>(110.0 - 25.0 * ratio);
  if (r > 99) r = 99;
  if (r < 80) r = 80;
  if (r == m_candidate) {
    if (++m_repeatCount >= 3) m_output = static_cast<float>(r);
  } else {
    m_repeatCount = 0;
  }
  m_candidate = r;
  return m_output;
}
