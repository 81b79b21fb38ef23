/*
 * Calibrates the word and zeroes any result below 0.5.
 */
#include "qltBase/channels/QltHardwareEMBIOCh.h"

CQltHardwareEMBIOCh::~CQltHardwareEMBIOCh() = default;
float CQltHardwareEMBIOCh::Convert(const float* raw) {
  const float y = Calibrated(*raw);
  return y < 0.5f ? 0.0f : y;
}
