#include "qltBase/channels/QltHardwareSAVITSKYCh.h"

#include "qltBase/channels/QltFilter.h"
#include "qltBase/config/CompChannelSettings.h"

CQltHardwareSAVITSKYCh::CQltHardwareSAVITSKYCh(float gain, float offset, float rate)
    : CQltHardwareChUnitsConverter(gain, offset) {
  CCompChannelSettings params;
  params.m_params = {100.0, 2.0, 0.0, static_cast<double>(rate) * 301.0 / 1000.0, 2.0};
  params.m_function = 8;
  CQltFilter design;
  design.DesignFromSettings(params);
  m_coefficients = design.m_coefficients;
  m_length = design.m_taps;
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
