#include "qltBase/channels/ConvolutionFilter.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

namespace {

// FFTW's planner is not thread-safe; executing a plan is.
std::mutex& PlannerLock() {
  static std::mutex m;
  return m;
}

// Relative cost of one point of an FFT pair (forward, product, inverse) per log2 of the size,
// against one multiply-add of the direct sum: measured with ChannelsBench's FIR rows.
constexpr double kTransformWeight = 2.5;
// Outputs per step of the direct form over a block; also the least room for a block.
constexpr std::size_t kMinPiece = 4096;
// Largest transform, whatever the filter's length.
constexpr std::size_t kMaxTransformPoints = std::size_t{1} << 22;

std::size_t NextPowerOfTwo(std::size_t v) {
  std::size_t p = 1;
  while (p < v) p <<= 1;
  return p;
}

}  // namespace

struct ConvolutionFilter::Transform {
  std::size_t points = 0;
  double* real = nullptr;
  fftw_complex* spectrum = nullptr;
  fftw_complex* taps = nullptr;  // coefficients' spectrum, scaled by 1 / points
  fftw_plan forward = nullptr;
  fftw_plan inverse = nullptr;

  Transform(std::size_t n, const std::vector<double>& reversed) : points(n) {
    const std::size_t bins = n / 2 + 1;
    std::lock_guard<std::mutex> lock(PlannerLock());
    real = fftw_alloc_real(n);
    spectrum = fftw_alloc_complex(bins);
    taps = fftw_alloc_complex(bins);
    forward = fftw_plan_dft_r2c_1d(static_cast<int>(n), real, spectrum, FFTW_ESTIMATE);
    inverse = fftw_plan_dft_c2r_1d(static_cast<int>(n), spectrum, real, FFTW_ESTIMATE);
    // Coefficient k at index k: the circular convolution's output m then sums c[k] x[m - k].
    std::fill(real, real + n, 0.0);
    const std::size_t len = reversed.size();
    for (std::size_t k = 0; k < len; ++k) real[k] = reversed[len - 1 - k];
    fftw_execute(forward);
    const double scale = 1.0 / static_cast<double>(n);
    for (std::size_t b = 0; b < bins; ++b) {
      taps[b][0] = spectrum[b][0] * scale;
      taps[b][1] = spectrum[b][1] * scale;
    }
  }
  ~Transform() {
    std::lock_guard<std::mutex> lock(PlannerLock());
    fftw_destroy_plan(forward);
    fftw_destroy_plan(inverse);
    fftw_free(real);
    fftw_free(spectrum);
    fftw_free(taps);
  }
  Transform(const Transform&) = delete;
  Transform& operator=(const Transform&) = delete;
};

ConvolutionFilter::ConvolutionFilter() = default;
ConvolutionFilter::~ConvolutionFilter() = default;

void ConvolutionFilter::Design(const std::vector<double>& coefficients) {
  m_length = static_cast<int>(coefficients.size());
  const std::size_t len = coefficients.size();
  m_reversed.assign(coefficients.rbegin(), coefficients.rend());
  m_transforms.clear();

  // Pairs that agree to a few units in the last place of the largest tap fold into one product
  // (a windowed design computes mirrored taps through different cosines).
  double largest = 0.0;
  for (double c : coefficients) largest = std::max(largest, std::fabs(c));
  const double slack = largest * 1e-13;
  bool even = len > 1, odd = len > 1;
  for (std::size_t k = 0; k < len / 2; ++k) {
    const double a = coefficients[k], b = coefficients[len - 1 - k];
    even = even && std::fabs(a - b) <= slack;
    odd = odd && std::fabs(a + b) <= slack;
  }
  if (len % 2 == 1 && std::fabs(coefficients[len / 2]) > slack) odd = false;
  m_symmetry = even ? Symmetry::kEven : (odd ? Symmetry::kOdd : Symmetry::kNone);
  if (m_symmetry != Symmetry::kNone) {
    const double sign = m_symmetry == Symmetry::kEven ? 1.0 : -1.0;
    for (std::size_t j = 0; j < len / 2; ++j) {
      const double mean = 0.5 * (m_reversed[j] + sign * m_reversed[len - 1 - j]);
      m_reversed[j] = mean;
      m_reversed[len - 1 - j] = sign * mean;
    }
    if (m_symmetry == Symmetry::kOdd && len % 2 == 1) m_reversed[len / 2] = 0.0;
  }

  // Transforms from the smallest that holds the filter and a few new samples to eight times
  // that, doubling: a block takes the smallest that holds it.
  std::size_t maxPiece = kMinPiece;
  if (len > 1) {
    const std::size_t smallest = NextPowerOfTwo(len + len / 8);
    for (std::size_t n = smallest; n <= 8 * smallest && n <= kMaxTransformPoints; n *= 2) {
      m_transforms.push_back(std::make_unique<Transform>(n, m_reversed));
      maxPiece = std::max(maxPiece, n - (len - 1));
    }
  }
  m_line.assign(len - (len > 0 ? 1 : 0) + maxPiece, 0.0);
  m_position = len > 0 ? len - 1 : 0;
}

inline double ConvolutionFilter::DotAt(std::size_t newest) const {
  const std::size_t len = static_cast<std::size_t>(m_length);
  const double* a = m_line.data() + newest + 1 - len;  // oldest first
  const double* r = m_reversed.data();
  double p[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::size_t j = 0;
  if (m_symmetry == Symmetry::kNone) {
    for (; j + 8 <= len; j += 8)
      for (int u = 0; u < 8; ++u) p[u] += r[j + u] * a[j + u];
    for (; j < len; ++j) p[0] += r[j] * a[j];
  } else {
    // r[len-1-j] = +-r[j]: one product per mirrored pair.
    const std::size_t half = len / 2;
    const double* b = a + len - 1;  // walks backwards
    if (m_symmetry == Symmetry::kEven) {
      for (; j + 8 <= half; j += 8)
        for (int u = 0; u < 8; ++u) p[u] += r[j + u] * (a[j + u] + b[-static_cast<std::ptrdiff_t>(j + u)]);
      for (; j < half; ++j) p[0] += r[j] * (a[j] + b[-static_cast<std::ptrdiff_t>(j)]);
    } else {
      for (; j + 8 <= half; j += 8)
        for (int u = 0; u < 8; ++u) p[u] += r[j + u] * (a[j + u] - b[-static_cast<std::ptrdiff_t>(j + u)]);
      for (; j < half; ++j) p[0] += r[j] * (a[j] - b[-static_cast<std::ptrdiff_t>(j)]);
    }
    if (len % 2 == 1) p[0] += r[half] * a[half];
  }
  return ((p[0] + p[1]) + (p[2] + p[3])) + ((p[4] + p[5]) + (p[6] + p[7]));
}

void ConvolutionFilter::MakeRoom(std::size_t n) {
  if (m_position + n <= m_line.size()) return;
  const std::size_t keep = static_cast<std::size_t>(m_length) - 1;
  std::memmove(m_line.data(), m_line.data() + m_position - keep, keep * sizeof(double));
  m_position = keep;
}

double ConvolutionFilter::Push(double x) {
  if (m_length == 0) return 0.0;
  MakeRoom(1);
  m_line[m_position] = x;
  return DotAt(m_position++);
}

ConvolutionFilter::Transform* ConvolutionFilter::TransformFor(std::size_t n) {
  const std::size_t len = static_cast<std::size_t>(m_length);
  for (auto& t : m_transforms) {
    if (t->points < len - 1 + n) continue;
    const double direct = static_cast<double>(n) * static_cast<double>(m_symmetry == Symmetry::kNone ? len : len / 2 + 1);
    const double transform = kTransformWeight * static_cast<double>(t->points) * std::log2(static_cast<double>(t->points));
    return transform < direct ? t.get() : nullptr;
  }
  return nullptr;
}

void ConvolutionFilter::SumsByTransform(Transform& t, std::size_t from, std::size_t n, double* sums) {
  const std::size_t keep = static_cast<std::size_t>(m_length) - 1;
  const std::size_t used = keep + n;
  std::memcpy(t.real, m_line.data() + from - keep, used * sizeof(double));
  std::fill(t.real + used, t.real + t.points, 0.0);
  fftw_execute(t.forward);
  const std::size_t bins = t.points / 2 + 1;
  for (std::size_t b = 0; b < bins; ++b) {
    const double re = t.spectrum[b][0] * t.taps[b][0] - t.spectrum[b][1] * t.taps[b][1];
    const double im = t.spectrum[b][0] * t.taps[b][1] + t.spectrum[b][1] * t.taps[b][0];
    t.spectrum[b][0] = re;
    t.spectrum[b][1] = im;
  }
  fftw_execute(t.inverse);
  std::memcpy(sums, t.real + keep, n * sizeof(double));
}

void ConvolutionFilter::Run(const double* x, double* sums, std::size_t n, double* delayed, int age) {
  if (m_length == 0) {
    std::fill(sums, sums + n, 0.0);
    if (delayed) std::fill(delayed, delayed + n, 0.0);
    return;
  }
  const std::size_t room = m_line.size() - (static_cast<std::size_t>(m_length) - 1);
  while (n > 0) {
    const std::size_t piece = std::min(n, room);
    MakeRoom(piece);
    const std::size_t from = m_position;
    std::memcpy(m_line.data() + from, x, piece * sizeof(double));
    if (delayed)
      for (std::size_t i = 0; i < piece; ++i) delayed[i] = m_line[from + i - static_cast<std::size_t>(age)];
    if (Transform* t = TransformFor(piece)) {
      SumsByTransform(*t, from, piece, sums);
    } else {
      for (std::size_t i = 0; i < piece; ++i) sums[i] = DotAt(from + i);
    }
    m_position = from + piece;
    x += piece;
    sums += piece;
    if (delayed) delayed += piece;
    n -= piece;
  }
}
