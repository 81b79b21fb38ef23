#pragma once
#include "qltBase/channels/BiquadFilter.h"
#include "qltBase/channels/UnitsConverter.h"

// Wireless biopotential input of the high-speed recorder: a glitch hold (0 words, and up to
// four 32768 words in a row, read as the last good word) followed by an optional high-pass.
// The hold starts from the first word that is not 0; the words before it go through as sent.
class CQltHardwareChVX2SKEV : public CQltHardwareChUnitsConverter {
 public:
  CQltHardwareChVX2SKEV(float gain, float offset, float rate, int highPass, int subtype);
  ~CQltHardwareChVX2SKEV() override;
  float Convert(const float* raw) override;

  float m_held = 0.0f;
  bool m_holding = false;  // m_held holds a word the unit sent
  int m_glitchCount = 0;
  BiquadFilter m_highPass;
  double m_highPassHz;
};
