/*
 * Implements the two-section filter's reset, warm-up stepping and its low/high-pass and notch
 * designs. Each design starts with Reset, so it drops all state and any armed warm-up before
 * writing both sections. PrimedStep buffers samples until the armed length, settles the states
 * once, then hands every later sample to PlainStep, which cascades section 0 into section 1.
 */
#include "qltBase/channels/BiquadFilter.h"

#include <cmath>

#include "qltBase/channels/FilterLimits.h"

void BiquadFilter::Reset() {
  for (int s = 0; s < 2; ++s) {
    m_coef[s][kB0] = 1.0;
    m_coef[s][kB1] = m_coef[s][kB2] = m_coef[s][kA1] = m_coef[s][kA2] = 0.0;
    for (double& v : m_state[s]) v = 0.0;
  }
  m_warmup.clear();
  // -1 disarms warm-up; a zero count makes the next Step prime its states.
  m_warmupLength = -1;
  m_samplesSeen = 0;
}

double BiquadFilter::PlainStep(double x) {
  double in = x;
  for (int s = 0; s < 2; ++s) {
    const double* c = m_coef[s];
    double* st = m_state[s];
    // Oldest first, so each value moves before it is overwritten.
    st[kX2] = st[kX1];
    st[kX1] = st[kX0];
    st[kX0] = in;
    st[kY2] = st[kY1];
    st[kY1] = st[kY0];
    st[kY0] = c[kB0] * st[kX0] + c[kB1] * st[kX1] + c[kB2] * st[kX2] + c[kA1] * st[kY1] +
              c[kA2] * st[kY2];
    in = st[kY0];
  }
  return in;
}

double BiquadFilter::PrimedStep(double x) {
  // A warm-up length below 1 is no warm-up (a length of 0 would prime from an empty buffer).
  if (m_warmupLength > 0 && m_samplesSeen <= m_warmupLength) {
    if (m_samplesSeen < m_warmupLength) {
      ++m_samplesSeen;
      m_warmup.push_back(x);
    }
    // With a length of 3, the first two samples return 0.0 and the third triggers priming.
    if (m_samplesSeen != m_warmupLength) return 0.0;

    // Last warm-up sample: prime every state with the mean of the samples after the first
    // tenth, then run the filter backward and forward over them to settle it.
    ++m_samplesSeen;
    const int last = static_cast<int>(m_warmup.size()) - 1;
    // For length 25, s = 2: the mean covers indices 2..24.
    const int s = m_warmupLength / 10;
    double sum = 0.0;
    for (int i = s; i <= last; ++i) sum += m_warmup[i];
    const double mean = sum / static_cast<double>(last - s + 1);
    for (int k = 0; k < 2; ++k)
      for (double& v : m_state[k]) v = mean;
    double y = 0.0;
    // Step, not PlainStep: the count is already past zero, so no re-priming, but the NaN guard
    // applies.
    for (int i = last; i > s; --i) y = Step(m_warmup[i]);
    for (int i = s; i <= last; ++i) y = Step(m_warmup[i]);
    return y;
  }
  return PlainStep(x);
}

bool DesignLowHighPass(BiquadFilter& f, double cutoff, double rate, int kind, int warmUp) {
  f.Reset();
  f.m_rate = rate;
  // m_rate is kept even when the identity is left.
  if (cutoff > 0.264) return true;
  // Zero, negative or NaN cut-offs would give NaN coefficients and a negative warm-up.
  if (!(cutoff > 0.0)) return true;

  double e = cutoff * 0.4730553;
  if (kind == 1) {
    // A high-pass mirrors the frequency about 0.5.
    e = 0.5 - e;
    if (warmUp == 1) {
      // For cutoff 0.01 at rate 1000: 200 samples, under the 2 * rate cap of 2000.
      int length = qlt::SaturateCast<int>(2.0 / cutoff);
      if (length > 2.0 * rate) length = qlt::SaturateCast<int>(2.0 * rate);
      if (length > qlt::channels::kMaxWarmupLength) length = qlt::channels::kMaxWarmupLength;
      if (length >= 1) {
        f.m_warmupLength = length;
        f.m_warmup.clear();
        f.m_warmup.reserve(static_cast<size_t>(length));
      }
    }
  }
  if (kind != 0 && kind != 1) return true;

  const double t = std::tan(e * 3.14159);
  const double linear[2] = {4.2075788, 5.79242};
  const double quadratic[2] = {11.4878, 9.14013};
  for (int s = 0; s < 2; ++s) {
    const double k = quadratic[s] * t * t;
    const double g = k / (1.0 + linear[s] * t + k);
    const double b1 = 2.0 * g;
    const double a1 = (1.0 - k) * b1 / k;
    // This makes the five coefficients sum to 1, giving the low-pass a DC gain of exactly 1.
    const double a2 = 1.0 - (b1 + g + g + a1);
    double* c = f.m_coef[s];
    c[BiquadFilter::kB0] = g;
    c[BiquadFilter::kB1] = kind == 1 ? -b1 : b1;
    c[BiquadFilter::kB2] = g;
    c[BiquadFilter::kA1] = kind == 1 ? -a1 : a1;
    c[BiquadFilter::kA2] = a2;
  }
  return true;
}

bool DesignNotch(BiquadFilter& f, double first, double second) {
  f.Reset();
  // A non-finite frequency (a rate of 0) would give NaN coefficients: keep the identity.
  if (!std::isfinite(first)) return true;
  double r = 0.9995;
  // Lower frequencies get a pole radius nearer 1, so the notch stays narrow; e.g. 0.05 gives 0.99.
  if (first >= 0.25) r = 0.95;
  else if (first >= 0.1) r = 0.98;
  else if (first >= 0.04) r = 0.99;
  else if (first >= 0.025) r = 0.995;
  else if (first >= 0.01) r = 0.998;
  else if (first >= 0.005) r = 0.999;

  auto notch = [r](double* c, double freq) {
    const double w = freq * 6.28318;
    c[BiquadFilter::kB0] = 1.0;
    c[BiquadFilter::kB1] = -2.0 * std::cos(w);
    c[BiquadFilter::kB2] = 1.0;
    // Poles at radius r share the zeros' angle, which lie on the unit circle.
    c[BiquadFilter::kA1] = 2.0 * r * std::cos(w);
    c[BiquadFilter::kA2] = -(r * r);
  };
  notch(f.m_coef[0], first);
  // Otherwise section 1 keeps Reset's identity.
  if (second > 0.0 && second < 0.5) notch(f.m_coef[1], second);
  return true;
}
