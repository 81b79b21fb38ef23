#include "qltBase/channels/QltHardwareNotchFilterCh.h"

CQltHardwareNotchFilterCh::CQltHardwareNotchFilterCh(float gain, float offset, float rate, int highPass,
                                                     int lowPass)
    : CQltHardwareChUnitsConverter(gain, offset) {
  const double first = highPass / static_cast<double>(rate);
  DesignNotch(m_notch, first, lowPass != 0 ? 2.0 * highPass / static_cast<double>(rate) : 0.0);
}

CQltHardwareNotchFilterCh::~CQltHardwareNotchFilterCh() = default;

float CQltHardwareNotchFilterCh::Convert(const float* raw) {
  return static_cast<float>(m_notch.Step(Calibrated(*raw)));
}
