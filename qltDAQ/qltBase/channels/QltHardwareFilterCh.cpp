/*
 * Designs the high-pass once and filters every calibrated sample through it.
 */
#include "qltBase/channels/QltHardwareFilterCh.h"

CQltHardwareFilterCh::CQltHardwareFilterCh(float gain, float offset, float rate, int highPass, int subtype)
    : CQltHardwareChUnitsConverter(gain, offset) {
  // mHz to Hz, then normalised by twice the rate: 500 mHz at 1000 Hz gives 0.5 / 2000 = 0.00025.
  const float cutoff = static_cast<float>(highPass / 1000.0 / (2.0 * rate));
  DesignLowHighPass(m_highPass, cutoff, rate, 1, subtype == 1 ? 1 : 0);
}

CQltHardwareFilterCh::~CQltHardwareFilterCh() = default;

float CQltHardwareFilterCh::Convert(const float* raw) {
  return static_cast<float>(m_highPass.PrimedStep(Calibrated(*raw)));
}
