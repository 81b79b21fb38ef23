/*
 * Calibrates the word, maps y to 2000000 / (y - 200) and keeps that result.
 */
#include "qltBase/channels/QltHardwareCMBIOCh.h"

CQltHardwareCMBIOCh::~CQltHardwareCMBIOCh() = default;
float CQltHardwareCMBIOCh::Convert(const float* raw) {
  const float y = Calibrated(*raw);
  m_lastResult = y != 0.0f ? 2000000.0f / (y - 200.0f) : 0.0f;
  return m_lastResult;
}
