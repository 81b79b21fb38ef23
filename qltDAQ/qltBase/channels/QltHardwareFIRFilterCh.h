#pragma once
#include "qltBase/channels/BiquadFilter.h"
#include "qltBase/channels/QltFilter.h"
#include "qltBase/channels/UnitsConverter.h"

// Linear-phase FIR high-pass: the input delayed by half the filter length minus its
// windowed-sinc low-pass. Subtype 3 adds a 50/60 Hz notch before it; subtype 4 a glitch hold
// that replaces lone 0 and 32768 words by the last good word.
class CQltHardwareFIRFilterCh : public CQltHardwareChUnitsConverter {
 public:
  CQltHardwareFIRFilterCh(float gain, float offset, float rate, int highPass, int subtype);
  ~CQltHardwareFIRFilterCh() override;
  float Convert(const float* raw) override;

  CQltFilter m_fir;
  BiquadFilter m_notch;
  bool m_notchOn = false;
  bool m_glitchOn = false;
  float m_held = 0.0f;
  int m_glitchCount = 0;
};
