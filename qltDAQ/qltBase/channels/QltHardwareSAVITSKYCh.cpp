/*
 * Designs a Savitzky-Golay first-derivative filter from a parameter block and hands its
 * coefficients to a convolution filter, which Convert feeds with calibrated samples.
 */
#include "qltBase/channels/QltHardwareSAVITSKYCh.h"

#include "qltBase/channels/QltFilter.h"
#include "qltBase/config/CompChannelSettings.h"

CQltHardwareSAVITSKYCh::CQltHardwareSAVITSKYCh(float gain, float offset, float rate)
    : CQltHardwareChUnitsConverter(gain, offset) {
  CCompChannelSettings params;
  // Parameters 1 to 5: rate 100, order 2, low edge 0, length rate * 0.301 and window code 2, which
  // selects the first derivative.
  params.m_params = {100.0, 2.0, 0.0, static_cast<double>(rate) * 301.0 / 1000.0, 2.0};
  params.m_function = 8;
  CQltFilter design;
  design.DesignFromSettings(params);
  m_coefficients = design.m_coefficients;
  m_length = design.m_taps;
  m_convolution.Design(m_coefficients);
}

CQltHardwareSAVITSKYCh::~CQltHardwareSAVITSKYCh() = default;

float CQltHardwareSAVITSKYCh::Convert(const float* raw) {
  return static_cast<float>(m_convolution.Push(Calibrated(*raw)));
}
