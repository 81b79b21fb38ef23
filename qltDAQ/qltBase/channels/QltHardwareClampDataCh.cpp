/*
 * Calibrates each word and clamps it into the display range fixed at construction.
 */
#include "qltBase/channels/QltHardwareClampDataCh.h"

#include <algorithm>

CQltHardwareClampDataCh::CQltHardwareClampDataCh(float gain, float offset, float displayMaximum,
                                                 float displayMinimum)
    : CQltHardwareChUnitsConverter(gain, offset), m_displayMax(displayMaximum), m_displayMin(displayMinimum) {}
CQltHardwareClampDataCh::~CQltHardwareClampDataCh() = default;
float CQltHardwareClampDataCh::Convert(const float* raw) {
  const float y = Calibrated(*raw);
  // The upper bound applies first, then the lower, so with an inverted range (min above max) every
  // result is m_displayMin.
  const float upper = std::min(m_displayMax, y);
  return std::max(m_displayMin, upper);
}
