/*
 * Low-passes each calibrated sample at 50 Hz, tracks the minimum and maximum over a window of
 * samples, and refreshes the reported excursion only when the window closes.
 */
#include "qltBase/channels/QltHardwareLeadOffCh.h"

#include "qltBase/channels/FilterLimits.h"

CQltHardwareLeadOffCh::CQltHardwareLeadOffCh(float gain, float offset, float rate)
    : CQltHardwareChUnitsConverter(gain, offset) {
  const float scaled = rate * 10.0f;
  // rate * 10 / 31.2: at 1000 Hz the window is about 320 samples.
  m_window = qlt::channels::BoundedLength(scaled / 31.2);
  m_remaining = m_window;
  DesignLowHighPass(m_lowPass, 50.0 / rate, rate, 0, 0);
}

CQltHardwareLeadOffCh::~CQltHardwareLeadOffCh() = default;

float CQltHardwareLeadOffCh::Convert(const float* raw) {
  const float z = static_cast<float>(m_lowPass.Step(Calibrated(*raw)));
  if (z > m_maximum) m_maximum = z;
  if (z < m_minimum) m_minimum = z;
  const int e = m_remaining;
  m_remaining = e - 1;
  // Only the call that finds 1 left closes the window, so each window spans m_window samples,
  // including this one.
  if (e >= 2) return m_lastResult;
  m_lastResult = (m_maximum - m_minimum - 260.0f) / 5.0f;
  m_remaining = m_window;
  m_maximum = -10000000.0f;
  m_minimum = 10000000.0f;
  return m_lastResult;
}
