#include "qltBase/channels/QltHardwareVx2PulseCh.h"

#include <cmath>

#include "util/Saturate.h"

CQltHardwareVx2PulseCh::CQltHardwareVx2PulseCh(float gain, float offset, float rate)
    : CQltHardwareChUnitsConverter(gain, offset), m_savitsky(gain, offset, rate) {}

CQltHardwareVx2PulseCh::~CQltHardwareVx2PulseCh() = default;

float CQltHardwareVx2PulseCh::Convert(const float* raw) { return SmoothPulseRate(*raw); }

float CQltHardwareVx2PulseCh::SmoothPulseRate(float x) {
  if (m_priming == 0.0f)
    for (int i = 0; i < 1000; ++i) m_savitsky.Convert(&x);
  float value;
  if (m_priming > 1000.0f) {
    const float d = x - m_previous;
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
  return m_savitsky.Convert(&value);
}
