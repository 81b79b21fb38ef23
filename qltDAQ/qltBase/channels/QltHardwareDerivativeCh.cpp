/*
 * Computes S_n - S_(n-3) per sample from the last three values and the last three sums.
 */
#include "qltBase/channels/QltHardwareDerivativeCh.h"

CQltHardwareDerivativeCh::~CQltHardwareDerivativeCh() = default;

float CQltHardwareDerivativeCh::Convert(const float* raw) {
  const float y = Calibrated(*raw);
  // Example: inputs 1,1,1,... from zero history give outputs 1,2,3,2,1,0, then 0 for as long as
  // the input stays constant.
  const float s = y + m_values[0] + m_values[1];
  const float result = s - m_sums[2];
  m_values[2] = m_values[1];
  m_values[1] = m_values[0];
  m_values[0] = y;
  m_sums[2] = m_sums[1];
  m_sums[1] = m_sums[0];
  m_sums[0] = s;
  return result;
}
