#include "qltBase/channels/QltHardwareChVX2SKEV.h"

CQltHardwareChVX2SKEV::CQltHardwareChVX2SKEV(float gain, float offset, float rate, int highPass, int subtype)
    : CQltHardwareChUnitsConverter(gain, offset), m_highPassHz(highPass / 1000.0) {
  const float cutoff = static_cast<float>(highPass / 1000.0 / (2.0 * rate));
  DesignLowHighPass(m_highPass, cutoff, rate, 1, subtype == 1 ? 1 : 0);
}

CQltHardwareChVX2SKEV::~CQltHardwareChVX2SKEV() = default;

float CQltHardwareChVX2SKEV::Convert(const float* raw) {
  const float r = *raw;
  float y;
  if (!m_holding) {
    // Nothing to hold yet: the first words go through as sent, and the first that is no lost
    // sample (0) starts the hold.
    y = Calibrated(r);
    if (r != 0.0f) {
      m_held = r;
      m_holding = true;
    }
  } else if (r == 0.0f) {
    y = Calibrated(m_held);
  } else if (r == 32768.0f && (m_held > 32868.0f || m_held < 32668.0f) && m_glitchCount++ < 4) {
    y = Calibrated(m_held);
  } else {
    m_glitchCount = 0;
    m_held = r;
    y = Calibrated(r);
  }
  if (m_highPassHz > 0.0) return static_cast<float>(m_highPass.PrimedStep(y));
  return y;
}
