/*
 * Fixed sensor formulas, one value at a time: most Convert methods first apply the base's
 * Calibrated to the raw float, then a formula, and return 0 for the inputs each one excludes. The
 * skin-conductance and CMBIO converters also keep their last result.
 */
#include "qltBase/channels/FormulaConverters.h"

#include <algorithm>

#include "util/Saturate.h"

CQltHardwareGSRCh::~CQltHardwareGSRCh() = default;
float CQltHardwareGSRCh::Convert(const float* raw) {
  const float y = Calibrated(*raw);
  // For example y = 787000 gives 1 - 15 = -14; y = 0 returns 0 instead of an infinity.
  m_lastResult = y != 0.0f ? 787000.0f / y - 15.0f : 0.0f;
  return m_lastResult;
}

CQltHardwareCMBIOCh::~CQltHardwareCMBIOCh() = default;
float CQltHardwareCMBIOCh::Convert(const float* raw) {
  const float y = Calibrated(*raw);
  m_lastResult = y != 0.0f ? 2000000.0f / (y - 200.0f) : 0.0f;
  return m_lastResult;
}

CQltHardwareGSR830Ch::~CQltHardwareGSR830Ch() = default;
float CQltHardwareGSR830Ch::Convert(const float* raw) {
  // The test is on the raw value before calibration, so a raw 65535 reads 0 whatever the gain.
  if (*raw > 65534.0f) return 0.0f;
  const float y = Calibrated(*raw);
  return y <= 0.0f ? 0.0f : 1000000.0f / y;
}

CQltHardwareTMBIO_OhmCh::~CQltHardwareTMBIO_OhmCh() = default;
float CQltHardwareTMBIO_OhmCh::Convert(const float* raw) {
  const float y = Calibrated(*raw);
  return y < 0.0f ? 0.0f : y;
}

CQltHardwareEMBIOCh::~CQltHardwareEMBIOCh() = default;
float CQltHardwareEMBIOCh::Convert(const float* raw) {
  const float y = Calibrated(*raw);
  return y < 0.5f ? 0.0f : y;
}

CQltHardwareAudioBeep::~CQltHardwareAudioBeep() = default;
float CQltHardwareAudioBeep::Convert(const float* raw) { return *raw > 32000.0f ? 0.0f : *raw; }

CQltHardware73xDoutCh::~CQltHardware73xDoutCh() = default;
float CQltHardware73xDoutCh::Convert(const float* raw) {
  // SaturateCast keeps an out-of-range float within int. Worked: raw 90 (0x5A) gives (90 × 16) &
  // 0xFF = 0xA0 and (90 / 16) & 0x0F = 0x05, so the result is 0xA5, 165.
  const int v = qlt::SaturateCast<int>(*raw);
  // Unsigned shift-left: a large word must not overflow the multiplication.
  return static_cast<float>(((static_cast<unsigned>(v) * 16u) & 0xFFu) | (static_cast<unsigned>(v / 16) & 0x0Fu));
}

CQltHardwareMorvaLeadOffCh::~CQltHardwareMorvaLeadOffCh() = default;
float CQltHardwareMorvaLeadOffCh::Convert(const float* raw) { return Calibrated(*raw) * 125.0f; }

CQltHardwareMorvaLeadOffPosNegCh::~CQltHardwareMorvaLeadOffPosNegCh() = default;

CQltHardwareClampDataCh::CQltHardwareClampDataCh(float gain, float offset, float displayMaximum,
                                                 float displayMinimum)
    : CQltHardwareChUnitsConverter(gain, offset), m_displayMax(displayMaximum), m_displayMin(displayMinimum) {}
CQltHardwareClampDataCh::~CQltHardwareClampDataCh() = default;
float CQltHardwareClampDataCh::Convert(const float* raw) {
  const float y = Calibrated(*raw);
  // Min first, then max: with a range of 5 to -5, y = 7 reads 5 and y = -9 reads -5; were the
  // minimum above the maximum, m_displayMin would win.
  const float upper = std::min(m_displayMax, y);
  return std::max(m_displayMin, upper);
}

CQltHardwareTreloRespCh::~CQltHardwareTreloRespCh() = default;
