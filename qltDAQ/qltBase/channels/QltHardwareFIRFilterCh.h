#pragma once
#include <vector>

#include "qltBase/channels/BiquadFilter.h"
#include "qltBase/channels/ConvolutionFilter.h"
#include "qltBase/channels/QltFilter.h"
#include "qltBase/channels/UnitsConverter.h"

// Linear-phase FIR high-pass: the input delayed by half the filter length minus its
// windowed-sinc low-pass. Subtype 3 adds a 50/60 Hz notch before it; subtype 4 a glitch hold
// that replaces lone 0 and 32768 words by the last good word (from the first word that is not 0
// on; the words before it go through as sent). The output is 0 until the
// filter's line is full (the first `taps` samples).
class CQltHardwareFIRFilterCh : public CQltHardwareChUnitsConverter {
 public:
  CQltHardwareFIRFilterCh(float gain, float offset, float rate, int highPass, int subtype);
  ~CQltHardwareFIRFilterCh() override;
  float Convert(const float* raw) override;
  void ConvertBlock(const float* raw, float* out, std::size_t n) override;

  CQltFilter m_fir;               // the design and the count of samples taken
  ConvolutionFilter m_lowPass;    // runs the design's coefficients
  BiquadFilter m_notch;
  bool m_notchOn = false;
  bool m_glitchOn = false;
  float m_held = 0.0f;
  bool m_holding = false;  // m_held holds a word the unit sent
  int m_glitchCount = 0;

 private:
  // Glitch hold, calibration and notch: the value that enters the FIR.
  float Prepare(float r);
  float Output(double delayed, double lowPassed);
  std::vector<double> m_in, m_sums, m_delayed;  // a block's values, at most kBlock (from the first block on)
};
