/*
 * Builds a first-derivative Savitzky-Golay filter over about 301 ms from a parameter block and
 * runs it on a ring that stores every sample twice. The pulse converter puts a slew limiter in
 * front of that filter. The limiter works on raw words; calibration happens only inside the inner
 * filter's Convert.
 */
#include "qltBase/channels/QltHardwarePulseCh.h"

#include <cmath>

#include "qltBase/channels/QltFilter.h"
#include "qltBase/config/CompChannelSettings.h"
#include "util/Saturate.h"

CQltHardwareSAVITSKYCh::CQltHardwareSAVITSKYCh(float gain, float offset, float rate)
    : CQltHardwareChUnitsConverter(gain, offset) {
  CCompChannelSettings params;
  // Read as parameters 1 to 5: rate 100, polynomial order 2, low edge 0, length rate * 0.301 (301
  // samples at 1000 Hz) and window code 2 for a first derivative.
  params.m_params = {100.0, 2.0, 0.0, static_cast<double>(rate) * 301.0 / 1000.0, 2.0};
  params.m_function = 8;
  CQltFilter design;
  design.DesignFromSettings(params);
  m_coefficients = design.m_coefficients;
  m_length = design.m_taps;
  // Each sample is written at m_position and at m_position + m_length, so the window starting at
  // m_position is contiguous and newest-first; the position moves down and wraps to m_length - 1.
  m_position = m_length - 1;
  m_ring.assign(static_cast<size_t>(2 * m_length), 0.0);
}

CQltHardwareSAVITSKYCh::~CQltHardwareSAVITSKYCh() = default;

float CQltHardwareSAVITSKYCh::Convert(const float* raw) {
  const float y = Calibrated(*raw);
  double* ring = m_ring.data();
  ring[m_position] = y;
  ring[m_position + m_length] = y;
  const double* window = ring + m_position;
  const double* c = m_coefficients.data();
  double s = 0.0;
  for (int k = 0; k < m_length; ++k) s += window[k] * c[k];
  if (--m_position < 0) m_position = m_length - 1;
  return static_cast<float>(s);
}

CQltHardwareVx2PulseCh::CQltHardwareVx2PulseCh(float gain, float offset, float rate)
    : CQltHardwareChUnitsConverter(gain, offset), m_savitsky(gain, offset, rate) {}

CQltHardwareVx2PulseCh::~CQltHardwareVx2PulseCh() = default;

float CQltHardwareVx2PulseCh::Convert(const float* raw) { return SmoothPulseRate(*raw); }

float CQltHardwareVx2PulseCh::SmoothPulseRate(float x) {
  // Only the very first call sees m_priming at 0: it pushes that input 1000 times, so the filter
  // starts from a full window instead of zeros.
  if (m_priming == 0.0f)
    for (int i = 0; i < 1000; ++i) m_savitsky.Convert(&x);
  float value;
  // After 1001 pass-through samples the limiter is on: from 60, an input of 260 gives 61, and the
  // approach continues until the input crosses back past the previous output.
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
