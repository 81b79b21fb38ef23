/*
 * Maps the calibrated value y to 787000 / y - 15 and keeps the result.
 */
#include "qltBase/channels/QltHardwareGSRCh.h"

CQltHardwareGSRCh::~CQltHardwareGSRCh() = default;
float CQltHardwareGSRCh::Convert(const float* raw) {
  const float y = Calibrated(*raw);
  m_lastResult = y != 0.0f ? 787000.0f / y - 15.0f : 0.0f;
  return m_lastResult;
}
