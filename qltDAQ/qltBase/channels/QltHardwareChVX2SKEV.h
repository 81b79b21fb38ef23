#pragma once
#include "qltBase/channels/BiquadFilter.h"
#include "qltBase/channels/UnitsConverter.h"

// Wireless biopotential input of the high-speed recorder: a glitch hold (0 words, and up to
// four 32768 words in a row, read as the last good word) followed by an optional high-pass.
class CQltHardwareChVX2SKEV : public CQltHardwareChUnitsConverter {
 public:
  CQltHardwareChVX2SKEV(float gain, float offset, float rate, int highPass, int subtype);
  ~CQltHardwareChVX2SKEV() override;
  float Convert(const float* raw) override;

  float m_held = 0.0f;
  int m_glitchCount = 0;
  BiquadFilter m_highPass;
  double m_highPassHz;
};
