#pragma once
#include <cmath>
#include <cstddef>
#include <cstring>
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
  // Step for a caller that has asked IdentitySections once for many samples (a block's loop;
  // the coefficients stay as they were in between).
  [[gnu::always_inline]] double StepKnown(double x, const bool* identity);
  void IdentitySections(bool* identity) const;
  // Step over v[0..n) in place, with the same results.
  void StepBlock(double* v, std::size_t n);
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
  // The first sample after Reset primes every state with itself.
  void Prime(double x);
};

// Fourth-order Bessel low-pass (kind 0) or, by mirroring, high-pass (kind 1) at the normalised
// cutoff (fraction of `rate`); warmUp 1 arms the warm-up of a high-pass. A cutoff above 0.264,
// or one that is not a positive finite number, leaves the identity. Always returns true.
bool DesignLowHighPass(BiquadFilter& f, double cutoff, double rate, int kind, int warmUp);

// Notch at the normalised frequency `first` and, when 0 < second < 0.5, a second one at
// `second`. The sections are not normalised to unit gain. Always returns true.
bool DesignNotch(BiquadFilter& f, double first, double second);

// Inline: every raw sample of every channel passes through it.
//
// The sections run without the NaN guard, which would sit on the feedback path of every
// sample; only when the result is NaN are they run again from the unchanged state with the
// guard, which gives the same values as guarding every section. A section with identity
// coefficients passes a finite input through when its history is finite too (the products
// with zero coefficients vanish exactly); otherwise it takes the formula like any other.
namespace qlt::channels::biquad {

inline bool IsIdentity(const double* c) {
  return c[BiquadFilter::kB0] == 1.0 && c[BiquadFilter::kB1] == 0.0 && c[BiquadFilter::kB2] == 0.0 &&
         c[BiquadFilter::kA1] == 0.0 && c[BiquadFilter::kA2] == 0.0;
}

// True when every v[0..n) is finite: x - x is 0 for a finite x and NaN otherwise, and a sum
// of such terms is 0 exactly when every term is. Eight partial sums run side by side.
inline bool AllFinite(const double* v, std::size_t n) {
  double p[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (std::size_t k = 0; k < 8; ++k) p[k] += v[i + k] - v[i + k];
  for (; i < n; ++i) p[0] += v[i] - v[i];
  return ((p[0] + p[1]) + (p[2] + p[3])) + ((p[4] + p[5]) + (p[6] + p[7])) == 0.0;
}

// True when the inputs and outputs each section's next step reads are finite.
inline bool HistoryFinite(const double (*state)[6]) {
  double probe = 0.0;
  for (int s = 0; s < 2; ++s) {
    const double* st = state[s];
    probe += (st[BiquadFilter::kX0] - st[BiquadFilter::kX0]) + (st[BiquadFilter::kX1] - st[BiquadFilter::kX1]) +
             (st[BiquadFilter::kY0] - st[BiquadFilter::kY0]) + (st[BiquadFilter::kY1] - st[BiquadFilter::kY1]);
  }
  return probe == 0.0;
}

template <bool kGuard>
inline double Section(const double* c, const double* st, double in, bool identity) {
  const double x1 = st[BiquadFilter::kX0], x2 = st[BiquadFilter::kX1];
  const double y1 = st[BiquadFilter::kY0], y2 = st[BiquadFilter::kY1];
  if (identity) {
    // Each difference is 0 for a finite value and NaN otherwise.
    const double probe = (in - in) + (x1 - x1) + (x2 - x2) + (y1 - y1) + (y2 - y2);
    if (probe == 0.0) return in;
  }
  const double y = c[BiquadFilter::kB0] * in + c[BiquadFilter::kB1] * x1 + c[BiquadFilter::kB2] * x2 +
                   c[BiquadFilter::kA1] * y1 + c[BiquadFilter::kA2] * y2;
  return kGuard && std::isnan(y) ? y1 : y;
}

inline void Shift(double* st, double in, double out) {
  st[BiquadFilter::kX2] = st[BiquadFilter::kX1];
  st[BiquadFilter::kX1] = st[BiquadFilter::kX0];
  st[BiquadFilter::kX0] = in;
  st[BiquadFilter::kY2] = st[BiquadFilter::kY1];
  st[BiquadFilter::kY1] = st[BiquadFilter::kY0];
  st[BiquadFilter::kY0] = out;
}

// One sample through both sections of `coef` with the history `state`.
inline double TwoSections(const double (*coef)[5], double (*state)[6], double x, const bool* identity) {
  double a = Section<false>(coef[0], state[0], x, identity[0]);
  double b = Section<false>(coef[1], state[1], a, identity[1]);
  if (std::isnan(b)) [[unlikely]] {
    // Shift the histories only after this: the rerun starts from the state as it was.
    a = Section<true>(coef[0], state[0], x, identity[0]);
    b = Section<true>(coef[1], state[1], a, identity[1]);
  }
  Shift(state[0], x, a);
  Shift(state[1], a, b);
  return b;
}

}  // namespace qlt::channels::biquad

inline void BiquadFilter::Prime(double x) {
  m_samplesSeen = 1;
  for (int s = 0; s < 2; ++s)
    for (double& v : m_state[s]) v = x;
}

inline void BiquadFilter::IdentitySections(bool* identity) const {
  identity[0] = qlt::channels::biquad::IsIdentity(m_coef[0]);
  identity[1] = qlt::channels::biquad::IsIdentity(m_coef[1]);
}

inline double BiquadFilter::StepKnown(double x, const bool* identity) {
  if (m_samplesSeen == 0) Prime(x);
  return qlt::channels::biquad::TwoSections(m_coef, m_state, x, identity);
}

inline double BiquadFilter::Step(double x) {
  bool identity[2];
  IdentitySections(identity);
  return StepKnown(x, identity);
}

inline void BiquadFilter::StepBlock(double* v, std::size_t n) {
  namespace bq = qlt::channels::biquad;
  if (n == 0) return;
  if (m_samplesSeen == 0) Prime(v[0]);
  const bool identity[2] = {bq::IsIdentity(m_coef[0]), bq::IsIdentity(m_coef[1])};
  if (identity[0] && identity[1] && n >= 3) {
    // Finite samples over a finite history pass through unchanged; the history follows them.
    if (bq::AllFinite(v, n) && bq::HistoryFinite(m_state)) {
      for (double(&st)[6] : m_state) {
        st[kX2] = st[kY2] = v[n - 3];
        st[kX1] = st[kY1] = v[n - 2];
        st[kX0] = st[kY0] = v[n - 1];
      }
      return;
    }
  }
  // The history in locals, so that it stays in registers across the block.
  double coef[2][5], state[2][6];
  std::memcpy(coef, m_coef, sizeof coef);
  std::memcpy(state, m_state, sizeof state);
  for (std::size_t i = 0; i < n; ++i) v[i] = bq::TwoSections(coef, state, v[i], identity);
  std::memcpy(m_state, state, sizeof state);
}
