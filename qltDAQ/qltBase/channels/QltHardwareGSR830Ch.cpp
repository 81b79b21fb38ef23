/*
 * Rejects saturated words, then reports 1000000 over the calibrated value when that value is
 * positive.
 */
#include "qltBase/channels/QltHardwareGSR830Ch.h"

CQltHardwareGSR830Ch::~CQltHardwareGSR830Ch() = default;
float CQltHardwareGSR830Ch::Convert(const float* raw) {
  if (*raw > 65534.0f) return 0.0f;
  const float y = Calibrated(*raw);
  return y <= 0.0f ? 0.0f : 1000000.0f / y;
}
