/*
 * Builds the FIR coefficients and delay line of a filter, either a Hamming-windowed sinc low-pass
 * scaled to unit gain at 0 Hz, or, from a settings record, a plain moving average or
 * Savitzky-Golay smoothing/derivative taps. Every design path first sizes the delay line through
 * PrepareDelayLine, which also restarts the index and sample count. Savitzky-Golay solves the
 * least-squares normal equations by LU decomposition and evaluates the fitted polynomial at each
 * tap offset.
 */
#include "qltBase/channels/QltFilter.h"

#include <cmath>
#include <algorithm>
#include <cstdio>

#include "qltBase/channels/FilterLimits.h"
#include "qltBase/config/CompChannelSettings.h"

using qlt::channels::BoundedLength;

CQltFilter::~CQltFilter() = default;

void CQltFilter::PrepareDelayLine(int taps) {
  // Odd tap count, bounded so that the delay line stays a sane size.
  taps = taps < 1 ? 1 : (taps > qlt::channels::kMaxFilterLength ? qlt::channels::kMaxFilterLength : taps);
  // An odd count gives a centre tap c = (n - 1) / 2, so 4 taps become 5.
  if (taps % 2 == 0) taps += 1;
  m_taps = taps;
  m_delay.assign(static_cast<size_t>(2 * m_taps), 0.0);
  m_index = m_taps - 1;
  m_sampleCount = 0;
}

void CQltFilter::DesignWindowedSinc(float rate, float lowEdge, float highEdge, int taps) {
  m_window = 0;
  PrepareDelayLine(taps);
  // Edges are kept as fractions of half the rate: rate 1000 and edge 100 give 0.2.
  m_lowEdge = 2.0f * lowEdge / rate;
  m_highEdge = 2.0f * highEdge / rate;

  constexpr double kPi = 3.141592653589793;
  const int n = m_taps;
  const int c = (n - 1) / 2;
  std::vector<double> h(static_cast<size_t>(n), 0.0);
  // A low edge of 0 or less leaves every tap at zero, so the sum is 0 and normalisation skips it.
  if (m_lowEdge > 0.0f) {
    const double edge = m_lowEdge;
    // Ideal low-pass: the centre tap is the normalised edge and the offsets j on either side get
    // sin(edge·π·j)/(π·j).
    h[c] = edge;
    for (int j = 1; j <= c; ++j) {
      const double v = std::sin(edge * kPi * j) / (kPi * j);
      h[c + j] = v;
      h[c - j] = v;
    }
  }
  double sum = 0.0;
  for (int k = 0; k < n; ++k) {
    // A single tap has no window shape (the formula would divide by zero).
    const double w = n > 1 ? 0.54 - 0.46 * std::cos(k * 6.283185307179586 / (n - 1)) : 1.0;
    h[k] = h[k] * w;
    sum += h[k];
  }
  // Unit gain at 0 Hz; a prototype whose taps sum to 0 (no pass band) is left as it is.
  const double norm = std::fabs(sum);
  // Taps summing to 0.8 are each divided by 0.8, so they then sum to 1; a negative sum keeps its
  // sign.
  if (norm != 0.0 && std::isfinite(norm))
    for (double& v : h) v /= norm;
  m_coefficients = std::move(h);
}

void CQltFilter::DesignFromSettings(CCompChannelSettings& params) {
  // Only function code 8 designs a filter; any other code leaves this one unchanged.
  if (params.m_function != 8) return;
  const double* p = params.m_params.data();
  m_window = qlt::SaturateCast<int>(p[4]);
  // p[0] is the rate and p[2] and p[1] the edges.
  m_lowEdge = static_cast<float>(2.0 * p[2] / p[0]);
  m_highEdge = static_cast<float>(2.0 * p[1] / p[0]);
  PrepareDelayLine(BoundedLength(p[3]));
  if (m_window == 0) {
    // Window 0 gives equal taps of 1/p[3], a plain moving average.
    m_coefficients.assign(static_cast<size_t>(m_taps), 1.0 / p[3]);
  } else {
    // Otherwise the derivative is the window code minus one and the polynomial order comes from
    // p[1].
    SavitzkyGolay(m_taps, m_window - 1, qlt::SaturateCast<int>(p[1]));
  }
}

void CQltFilter::SavitzkyGolay(int taps, int derivative, int order) {
  const int size = taps < 0 ? 0 : (taps > qlt::channels::kMaxFilterLength ? qlt::channels::kMaxFilterLength : taps);
  // Zeroed first, so every early return leaves an all-zero filter.
  m_coefficients.assign(static_cast<size_t>(size), 0.0);
  const int n = (taps - 1) / 2;
  // The order is capped at 6 because the matrices are 7 by 7.
  if (taps < 2 * n + 1 || n < 0 || order < derivative || derivative < 0 || order > 6 ||
      2 * n < order || taps > qlt::channels::kMaxFilterLength) {
    std::fputs("\n Bad args in savgol.\n", stdout);
    return;
  }
  const int m = order + 1;
  double a[7][7] = {};
  // Moments s_i = sum of j^i over the window, j = -n..n.
  for (int i = 0; i <= 2 * order; ++i) {
    // The j = 0 term adds 1 only for the zeroth moment.
    double s = i == 0 ? 1.0 : 0.0;
    for (int j = 1; j <= n; ++j) s += std::pow(static_cast<double>(j), i);
    for (int j = 1; j <= n; ++j) s += std::pow(static_cast<double>(-j), i);
    const int lim = std::min(i, 2 * order - i);
    // Each entry a[r][c] with r + c = i gets s_i, e.g. for order 2, a[0][2], a[1][1] and a[2][0]
    // all get s_2.
    for (int k = -lim; k <= lim; k += 2) a[(i + k) / 2][(i - k) / 2] = s;
  }

  // LU decomposition with implicit row scaling and partial pivoting.
  int perm[7];
  double scale[7];
  for (int i = 0; i < m; ++i) {
    double big = 0.0;
    for (int j = 0; j < m; ++j) big = std::max(big, std::fabs(a[i][j]));
    if (big < 1e-12) return;  // singular
    scale[i] = 1.0 / big;
  }
  for (int j = 0; j < m; ++j) {
    for (int i = 0; i < j; ++i) {
      double sum = a[i][j];
      for (int k = 0; k < i; ++k) sum -= a[i][k] * a[k][j];
      a[i][j] = sum;
    }
    double big = 0.0;
    int imax = j;
    for (int i = j; i < m; ++i) {
      double sum = a[i][j];
      for (int k = 0; k < j; ++k) sum -= a[i][k] * a[k][j];
      a[i][j] = sum;
      const double dum = scale[i] * std::fabs(sum);
      if (dum >= big) {
        big = dum;
        imax = i;
      }
    }
    if (j != imax) {
      for (int k = 0; k < m; ++k) std::swap(a[imax][k], a[j][k]);
      scale[imax] = scale[j];
    }
    perm[j] = imax;
    if (a[j][j] == 0.0) return;  // singular
    if (j != m - 1) {
      const double dum = 1.0 / a[j][j];
      for (int i = j + 1; i < m; ++i) a[i][j] *= dum;
    }
  }

  // Solve A x = e_derivative by forward and back substitution.
  double x[7] = {};
  // A unit vector at the derivative picks the row of the inverse that weights each power for that
  // derivative.
  x[derivative] = 1.0;
  for (int i = 0; i < m; ++i) {
    const int ip = perm[i];
    double sum = x[ip];
    x[ip] = x[i];
    for (int j = 0; j < i; ++j) sum -= a[i][j] * x[j];
    x[i] = sum;
  }
  for (int i = m - 1; i >= 0; --i) {
    double sum = x[i];
    for (int j = i + 1; j < m; ++j) sum -= a[i][j] * x[j];
    x[i] = sum / a[i][i];
  }

  // The tap at offset j is the sum of x[k]·j^k; for order 0, x[0] = 1/(2n+1), so every tap is
  // 1/(2n+1).
  for (int j = -n; j <= n; ++j) {
    double sum = 0.0;
    double power = 1.0;
    for (int k = 0; k < m; ++k) {
      sum += x[k] * power;
      power *= j;
    }
    m_coefficients[static_cast<size_t>(j + n)] = sum;
  }
}
