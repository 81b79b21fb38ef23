#pragma once
#include <cmath>
#include <vector>

// Two cascaded second-order IIR sections in direct form I. Each section computes
//   y0 = b0*x0 + b1*x1 + b2*x2 + a1*y1 + a2*y2
// (feedback coefficients stored with the sign with which they are added). Used as every
// channel's anti-alias low-pass and by converters as high-pass, notch or smoother.
class BiquadFilter {
 public:
  enum { kB0, kB1, kB2, kA1, kA2 };               // coefficient index within a section
  enum { kX2, kX1, kX0, kY2, kY1, kY0 };          // state index within a section (newest last)

  BiquadFilter() { Reset(); }

  // Identity coefficients, zero state, no warm-up (the warm-up buffer keeps its capacity).
  void Reset();
  // One sample through both sections. The first sample after Reset primes every state with
  // itself; a section result that is NaN is replaced by that section's previous output.
  double Step(double x);
  // Warm-up variant: collects m_warmupLength samples (returning 0.0), primes the states from
  // them on the last one, then runs plain steps (no priming, no NaN guard).
  double PrimedStep(double x);

  double m_rate = 0.0;          // sampling rate given to the last DesignLowHighPass
  int m_warmupLength = -1;      // -1: no warm-up
  double m_coef[2][5];          // per section b0, b1, b2, a1, a2
  double m_state[2][6];         // per section x2, x1, x0, y2, y1, y0
  int m_samplesSeen = 0;        // 0 until the first sample; then samples taken during warm-up
  std::vector<double> m_warmup; // warm-up samples, reserved at design time

 private:
  double PlainStep(double x);
};

// Fourth-order Bessel low-pass (kind 0) or, by mirroring, high-pass (kind 1) at the normalised
// cutoff (fraction of `rate`); warmUp 1 arms the warm-up of a high-pass. A cutoff above 0.264,
// or one that is not a positive finite number, leaves the identity. Always returns true.
bool DesignLowHighPass(BiquadFilter& f, double cutoff, double rate, int kind, int warmUp);

// Notch at the normalised frequency `first` and, when 0 < second < 0.5, a second one at
// `second`. The sections are not normalised to unit gain. Always returns true.
bool DesignNotch(BiquadFilter& f, double first, double second);

// Inline: every raw sample of every channel passes through it.
inline double BiquadFilter::Step(double x) {
  if (m_samplesSeen == 0) {
    m_samplesSeen = 1;
    for (int s = 0; s < 2; ++s)
      for (double& v : m_state[s]) v = x;
  }
  double in = x;
  for (int s = 0; s < 2; ++s) {
    const double* c = m_coef[s];
    double* st = m_state[s];
    // Shift the history through locals: one load per value instead of store/load chains.
    const double x2 = st[kX1], x1 = st[kX0], y2 = st[kY1], y1 = st[kY0];
    double y = c[kB0] * in + c[kB1] * x1 + c[kB2] * x2 + c[kA1] * y1 + c[kA2] * y2;
    if (std::isnan(y)) y = y1;
    st[kX2] = x2;
    st[kX1] = x1;
    st[kX0] = in;
    st[kY2] = y2;
    st[kY1] = y1;
    st[kY0] = y;
    in = y;
  }
  return in;
}
