/*
 * Converts pulse rate in two stages: Smooth limits large jumps, then the Savitsky stage produces
 * the output. Convert does this one sample at a time; ConvertBlock runs it through Run in pieces
 * of up to kBlock.
 */
#include "qltBase/channels/QltHardwareVx2PulseCh.h"

#include <algorithm>
#include <cmath>

#include "util/Saturate.h"

namespace {
// Samples converted together by ConvertBlock.
constexpr std::size_t kBlock = 4096;
}  // namespace

CQltHardwareVx2PulseCh::CQltHardwareVx2PulseCh(float gain, float offset, float rate)
    : CQltHardwareChUnitsConverter(gain, offset),
      m_savitsky(gain, offset, rate),
      m_values(kBlock),
      m_estimates(kBlock) {}

CQltHardwareVx2PulseCh::~CQltHardwareVx2PulseCh() = default;

float CQltHardwareVx2PulseCh::Convert(const float* raw) { return SmoothPulseRate(*raw); }

float CQltHardwareVx2PulseCh::SmoothPulseRate(float x) {
  const float value = Smooth(x);
  return m_savitsky.Convert(&value);
}

void CQltHardwareVx2PulseCh::ConvertBlock(const float* raw, float* out, std::size_t n) {
  while (n > 0) {
    // Pieces of at most kBlock keep both work vectors within their constructed size. The values
    // are calibrated here, before Run.
    const std::size_t piece = std::min(n, kBlock);
    for (std::size_t i = 0; i < piece; ++i) m_values[i] = m_savitsky.Calibrated(Smooth(raw[i]));
    m_savitsky.Run(m_values.data(), m_estimates.data(), piece);
    for (std::size_t i = 0; i < piece; ++i) out[i] = static_cast<float>(m_estimates[i]);
    raw += piece;
    out += piece;
    n -= piece;
  }
}

float CQltHardwareVx2PulseCh::Smooth(float x) {
  // The first call feeds its sample 1000 times through the Savitsky stage. Jump limiting starts
  // only once m_priming passes 1000, that is from the 1002nd call.
  if (m_priming == 0.0f)
    for (int i = 0; i < 1000; ++i) m_savitsky.Convert(&x);
  float value;
  if (m_priming > 1000.0f) {
    const float d = x - m_previous;
    // Example: previous value 60 and input 180 give 60.6 and a positive excursion. The 1/200 steps
    // continue until the input drops below the previous value.
    if (std::fabs(d) > 100.0f) {
      value = m_previous + d / 200.0f;
      m_excursion = qlt::SaturateCast<int>(d);
    } else if (m_excursion > 0) {
      value = m_previous + d / 200.0f;
      if (x < m_previous) m_excursion = 0;
    } else if (m_excursion < 0) {
      value = m_previous + d / 200.0f;
      if (x > m_previous) m_excursion = 0;
    } else {
      value = x;
    }
  } else {
    m_priming += 1.0f;
    value = x;
  }
  m_previous = value;
  return value;
}
