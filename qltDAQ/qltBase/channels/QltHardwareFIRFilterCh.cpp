#include "qltBase/channels/QltHardwareFIRFilterCh.h"

#include "qltBase/channels/FilterLimits.h"

CQltHardwareFIRFilterCh::CQltHardwareFIRFilterCh(float gain, float offset, float rate, int highPass,
                                                 int subtype)
    : CQltHardwareChUnitsConverter(gain, offset) {
  const double edge = highPass / 1000.0;
  int taps = qlt::channels::BoundedLength(rate / edge + 1.0);
  if (taps < 51) taps = 51;
  m_fir.DesignWindowedSinc(rate, static_cast<float>(edge), rate * 0.5f, taps);
  DesignNotch(m_notch, 50.0 / rate, 60.0 / rate);
  m_notchOn = subtype == 3;
  m_glitchOn = subtype == 4;
}

CQltHardwareFIRFilterCh::~CQltHardwareFIRFilterCh() = default;

float CQltHardwareFIRFilterCh::Convert(const float* raw) {
  const float r = *raw;
  float y = Calibrated(r);
  if (m_glitchOn) {
    if (r == 0.0f) {
      y = Calibrated(m_held);
    } else if (r == 32768.0f && (m_held > 32868.0f || m_held < 32668.0f)) {
      if (++m_glitchCount < 5) {
        y = Calibrated(m_held);
      } else {
        m_glitchCount = 0;
        m_held = r;
      }
    } else {
      m_held = r;
    }
  }
  if (m_notchOn) y = static_cast<float>(m_notch.Step(y));

  CQltFilter& f = m_fir;
  const int taps = f.m_taps;
  // The count only decides whether the line is full; it stops there instead of overflowing.
  if (f.m_sampleCount <= taps) ++f.m_sampleCount;
  double* d = f.m_delay.data();
  const double* c = f.m_coefficients.data();
  d[f.m_index] = y;
  d[f.m_index + taps] = y;
  const double* window = d + f.m_index;
  double s = 0.0;
  for (int k = 0; k < taps; ++k) s += window[k] * c[k];
  const double result = f.m_sampleCount > taps ? window[taps / 2] - s : 0.0;
  if (--f.m_index < 0) f.m_index = taps - 1;
  return static_cast<float>(result);
}
