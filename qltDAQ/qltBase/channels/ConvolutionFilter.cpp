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
// Largest transform an unsplit filter's blocks go by: FFTW's estimated plans for larger sizes
// cost more per output than chunks of this size (measured: 8192 points for a 1001-tap filter
// took 1.4 times as long per output as 4096).
constexpr std::size_t kLargestChunk = 4096;
// Filters from this length on are partitioned by frames; a frame (and a partition) is a
// sixteenth of the length, a power of two, at least kMinFrame.
constexpr std::size_t kSplitFrom = 2048;
constexpr std::size_t kMinFrame = 512;

// Two doubles as one value (the compiler's vector extension: SIMD on any x86-64).
typedef double Lanes __attribute__((vector_size(16)));

inline Lanes Load(const double* p) {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::size_t NextPowerOfTwo(std::size_t v) {
  std::size_t p = 1;
  while (p < v) p <<= 1;
  return p;
}

}  // namespace

namespace {

// A real transform of n points and its inverse, in place over `real` and `spectrum`.
struct RealPlans {
  double* real = nullptr;
  fftw_complex* spectrum = nullptr;
  fftw_plan forward = nullptr;
  fftw_plan inverse = nullptr;

  explicit RealPlans(std::size_t n) {
    std::lock_guard<std::mutex> lock(PlannerLock());
    real = fftw_alloc_real(n);
    spectrum = fftw_alloc_complex(n / 2 + 1);
    forward = fftw_plan_dft_r2c_1d(static_cast<int>(n), real, spectrum, FFTW_ESTIMATE);
    inverse = fftw_plan_dft_c2r_1d(static_cast<int>(n), spectrum, real, FFTW_ESTIMATE);
  }
  ~RealPlans() {
    std::lock_guard<std::mutex> lock(PlannerLock());
    fftw_destroy_plan(forward);
    fftw_destroy_plan(inverse);
    fftw_free(real);
    fftw_free(spectrum);
  }
  RealPlans(const RealPlans&) = delete;
  RealPlans& operator=(const RealPlans&) = delete;
};

}  // namespace

struct ConvolutionFilter::Transform : RealPlans {
  std::size_t points = 0;
  // The coefficients' spectrum scaled by 1 / points, per bin (re, re, -im, im): a product is
  // then two two-lane multiplies and an add.
  std::vector<double> taps;

  Transform(std::size_t n, const std::vector<double>& reversed) : RealPlans(n), points(n) {
    const std::size_t bins = n / 2 + 1;
    // Coefficient k at index k: the circular convolution's output m then sums c[k] x[m - k].
    std::fill(real, real + n, 0.0);
    const std::size_t len = reversed.size();
    for (std::size_t k = 0; k < len; ++k) real[k] = reversed[len - 1 - k];
    fftw_execute(forward);
    const double scale = 1.0 / static_cast<double>(n);
    taps.resize(4 * bins);
    for (std::size_t b = 0; b < bins; ++b) {
      const double re = spectrum[b][0] * scale, im = spectrum[b][1] * scale;
      taps[4 * b] = re;
      taps[4 * b + 1] = re;
      taps[4 * b + 2] = -im;
      taps[4 * b + 3] = im;
    }
  }
};

namespace {

// What a partitioned filter's products need: spectra by groups of four bins (see Frames).
struct Spectra {
  const double* line;
  const double* taps;
  fftw_complex* spectrum;  // the result (and with `withSpectrum`, the head's input)
  fftw_complex* older;     // with a pair of frames, the older frame's result
  std::size_t groups, partitions, slots, bins, first, newest;
  bool withSpectrum;
  const double* addTail = nullptr;  // older partitions' products to add, by groups
  double* tailOut = nullptr;        // where the result goes by groups instead of `spectrum`
};

// Four doubles as one value: one AVX register, or two SSE2 ones where AVX is missing.
typedef double Quad __attribute__((vector_size(32)));

inline void LoadGroup(Quad& re, Quad& im, const double* p) {
  std::memcpy(&re, p, sizeof re);
  std::memcpy(&im, p + 4, sizeof im);
}

inline void StoreGroup(fftw_complex* spectrum, std::size_t g, std::size_t bins, const Quad& re, const Quad& im) {
  for (std::size_t k = 4 * g; k < std::min(bins, 4 * g + 4); ++k) {
    spectrum[k][0] = re[k - 4 * g];
    spectrum[k][1] = im[k - 4 * g];
  }
}

// The products of Frames::Combine. Each bin's sums take the same steps in the same order
// whatever the register width, and for a frame alone or in a pair, so every form gives the
// same bits. A pair of frames reads each partition's spectrum once for both, and each past
// frame's spectrum once (it is one frame older for the newer frame's next partition): half
// the memory traffic, which bounds these loops.
inline __attribute__((always_inline)) void CombineGroups(const Spectra& s) {
  for (std::size_t g = 0; g < s.groups; ++g) {
    const double* x = s.line + g * s.slots * 8;
    const double* h = s.taps + g * s.partitions * 8;
    Quad re = {0, 0, 0, 0}, im = {0, 0, 0, 0}, xr, xi, hr, hi;
    if (s.withSpectrum) {
      double a[4] = {0, 0, 0, 0}, b[4] = {0, 0, 0, 0};
      for (std::size_t k = 4 * g; k < std::min(s.bins, 4 * g + 4); ++k)
        a[k - 4 * g] = s.spectrum[k][0], b[k - 4 * g] = s.spectrum[k][1];
      std::memcpy(&xr, a, sizeof xr);
      std::memcpy(&xi, b, sizeof xi);
      LoadGroup(hr, hi, h);
      re = xr * hr - xi * hi;
      im = xr * hi + xi * hr;
    }
    if (s.addTail) {
      LoadGroup(xr, xi, s.addTail + g * 8);
      re += xr;
      im += xi;
    }
    std::size_t slot = s.newest;
    h += s.first * 8;
    if (s.older) {
      Quad oldRe = {0, 0, 0, 0}, oldIm = {0, 0, 0, 0}, yr, yi;
      LoadGroup(xr, xi, x + slot * 8);
      for (std::size_t p = s.first; p < s.partitions; ++p, h += 8) {
        slot = slot == 0 ? s.slots - 1 : slot - 1;
        LoadGroup(hr, hi, h);
        LoadGroup(yr, yi, x + slot * 8);
        re += xr * hr - xi * hi;
        im += xr * hi + xi * hr;
        oldRe += yr * hr - yi * hi;
        oldIm += yr * hi + yi * hr;
        xr = yr;
        xi = yi;
      }
      StoreGroup(s.older, g, s.bins, oldRe, oldIm);
    } else {
      for (std::size_t p = s.first; p < s.partitions; ++p, h += 8) {
        LoadGroup(xr, xi, x + slot * 8);
        LoadGroup(hr, hi, h);
        re += xr * hr - xi * hi;
        im += xr * hi + xi * hr;
        slot = slot == 0 ? s.slots - 1 : slot - 1;
      }
    }
    if (s.tailOut) {
      std::memcpy(s.tailOut + g * 8, &re, sizeof re);
      std::memcpy(s.tailOut + g * 8 + 4, &im, sizeof im);
    } else {
      StoreGroup(s.spectrum, g, s.bins, re, im);
    }
  }
}

void CombinePlain(const Spectra& s) { CombineGroups(s); }
// The products are most of a long filter's time: twice the width where the processor has it.
__attribute__((target("avx"))) void CombineAvx(const Spectra& s) { CombineGroups(s); }

bool HasAvx() {
  static const bool avx = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx") != 0;
  }();
  return avx;
}

}  // namespace

// A split filter's taps as partitions of `frame` taps, the newest (the head) first: uniformly
// partitioned overlap-save. Each frame of `frame` samples ends with one transform of the window
// of the last two frames, kept in a line of the past frames' spectra; the sum over the
// partitions of partition spectrum times the spectrum of the frame as old as the partition,
// transformed back, gives the frame's sums: one transform pair a frame. The older partitions'
// products only need frames already complete: where calls split a frame they are made once,
// when first needed, and kept; each part of the frame then takes the head's product of its
// window (padded with zeros) plus them, or for a few samples and single pushes, the head's
// direct sum plus their share transformed back.
struct ConvolutionFilter::Frames : RealPlans {
  std::size_t frame = 0;
  std::size_t partitions = 0;
  std::size_t slots = 0;   // past frames' spectra kept: one more than a frame needs, for pairs
  std::size_t bins = 0;
  std::size_t phase = 0;   // samples of the current frame taken
  std::size_t newest = 0;  // line slot of the newest complete frame's spectrum
  // Spectra by groups of four bins, four real parts then four imaginary ones, so that the
  // products vectorise and stream: the partitions' (group g, partition p at (g * partitions +
  // p) * 8, scaled by 1 / (2 * frame)) and the past frames' (group g, slot s at (g * slots +
  // s) * 8).
  std::size_t groups = 0;
  std::vector<double> taps, line;
  std::vector<double> tail;   // the older partitions' products for the current frame, by groups
  bool tailReady = false;
  std::vector<double> share;  // the same transformed back: their share of the frame's sums
  bool shareReady = false;
  fftw_complex* olderSpectrum = nullptr;  // the older frame's products of a pair

  Frames(std::size_t b, const std::vector<double>& coefficients) : RealPlans(2 * b), frame(b), bins(b + 1) {
    const std::size_t len = coefficients.size();
    partitions = (len + b - 1) / b;
    slots = partitions + 1;
    groups = (bins + 3) / 4;
    const std::size_t n = 2 * b;
    taps.assign(groups * partitions * 8, 0.0);
    line.assign(groups * slots * 8, 0.0);
    const double scale = 1.0 / static_cast<double>(n);
    for (std::size_t p = 0; p < partitions; ++p) {
      std::fill(real, real + n, 0.0);
      for (std::size_t k = 0; k < b && p * b + k < len; ++k) real[k] = coefficients[p * b + k];
      fftw_execute(forward);
      for (std::size_t i = 0; i < bins; ++i) {
        const std::size_t at = ((i / 4) * partitions + p) * 8 + i % 4;
        taps[at] = spectrum[i][0] * scale;
        taps[at + 4] = spectrum[i][1] * scale;
      }
    }
    tail.assign(groups * 8, 0.0);
    share.assign(b, 0.0);
    std::lock_guard<std::mutex> lock(PlannerLock());
    olderSpectrum = fftw_alloc_complex(bins);
  }
  ~Frames() {
    std::lock_guard<std::mutex> lock(PlannerLock());
    fftw_free(olderSpectrum);
  }
  Frames(const Frames&) = delete;
  Frames& operator=(const Frames&) = delete;

  // The window of the frame before and `count` samples of the current one (zeros after them)
  // into `spectrum`; `window` points at the frame before.
  void Forward(const double* window, std::size_t count) {
    std::memcpy(real, window, (frame + count) * sizeof(double));
    std::fill(real + frame + count, real + 2 * frame, 0.0);
    fftw_execute(forward);
  }

  // `spectrum` joins the line as the newest complete frame.
  void Keep() {
    newest = newest + 1 == slots ? 0 : newest + 1;
    for (std::size_t i = 0; i < bins; ++i) {
      const std::size_t at = ((i / 4) * slots + newest) * 8 + i % 4;
      line[at] = spectrum[i][0];
      line[at + 4] = spectrum[i][1];
    }
  }

  // Into `spectrum`: the sum over partitions `first`.. of partition times the line's spectrum
  // `p - first` frames older than the newest, plus (with `withSpectrum`) the head's partition
  // times what `spectrum` holds; with `older`, the same from partition 0 for the frame before
  // the newest into `older`.
  void Combine(std::size_t first, bool withSpectrum, fftw_complex* older = nullptr) {
    Products(Spectra{line.data(), taps.data(), spectrum, older, groups, partitions, slots, bins, first, newest, withSpectrum});
  }
  // Into `spectrum`: the head's partition times what it holds (unless `withSpectrum` is false)
  // plus the kept products of the older partitions.
  void HeadAndTail(bool withSpectrum) {
    Spectra s{line.data(), taps.data(), spectrum, nullptr, groups, partitions, slots, bins, partitions, newest, withSpectrum};
    s.addTail = tail.data();
    Products(s);
  }
  void Products(const Spectra& s) {
    if (HasAvx()) CombineAvx(s);
    else CombinePlain(s);
  }
  // The older partitions' products for the current frame, once a frame.
  void MakeTail() {
    if (tailReady) return;
    Spectra s{line.data(), taps.data(), spectrum, nullptr, groups, partitions, slots, bins, 1, newest, false};
    s.tailOut = tail.data();
    Products(s);
    tailReady = true;
  }

  // The sums of a whole frame: `window` holds the frame before and this one, which joins the
  // line. real[frame + i] is then the sum of the frame's sample i.
  void WholeFrame(const double* window) {
    Forward(window, frame);
    Keep();
    if (tailReady) HeadAndTail(true);
    else Combine(0, false);
    fftw_execute(inverse);
    phase = 0;
    tailReady = shareReady = false;
  }
  // Two whole frames from phase 0 (`window` as for the first): the first's sums into
  // `sums[0..frame)`, the second's into real[frame..2 * frame).
  void TwoFrames(const double* window, double* sums) {
    Forward(window, frame);
    Keep();
    Forward(window + frame, frame);
    Keep();
    Combine(0, false, olderSpectrum);
    fftw_execute_dft_c2r(inverse, olderSpectrum, real);
    std::memcpy(sums, real + frame, frame * sizeof(double));
    fftw_execute(inverse);
    tailReady = shareReady = false;
  }
  // The sums of the current frame's first `count` samples, into real[frame..frame + count).
  void PartFrame(const double* window, std::size_t count) {
    MakeTail();
    Forward(window, count);
    HeadAndTail(true);
    fftw_execute(inverse);
  }
  // The older partitions' share of the current frame.
  void Share() {
    MakeTail();
    HeadAndTail(false);
    fftw_execute(inverse);
    std::memcpy(share.data(), real + frame, frame * sizeof(double));
    shareReady = true;
  }
  // A frame completed by single pushes: only its spectrum is needed (the next frame's share is
  // made when first asked for).
  void EndFrame(const double* window) {
    Forward(window, frame);
    Keep();
    phase = 0;
    tailReady = shareReady = false;
  }
};

ConvolutionFilter::ConvolutionFilter() = default;
ConvolutionFilter::~ConvolutionFilter() = default;

void ConvolutionFilter::Design(const std::vector<double>& coefficients) {
  m_length = static_cast<int>(coefficients.size());
  const std::size_t len = coefficients.size();
  m_transforms.clear();
  m_frames.reset();
  m_head = len;
  if (len >= kSplitFrom) {
    m_head = std::max(kMinFrame, NextPowerOfTwo(len / 16));
    m_frames = std::make_unique<Frames>(m_head, coefficients);
  }
  m_reversed.assign(coefficients.rend() - static_cast<std::ptrdiff_t>(m_head), coefficients.rend());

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
  if (m_frames) even = odd = false;  // the head alone has no mirror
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

  // An unsplit filter's transforms: from the smallest that holds the filter and a few new
  // samples, doubling up to eight times that but not beyond kLargestChunk (unless the smallest
  // is larger); a block takes the smallest that holds it, or goes by chunks of the largest.
  if (!m_frames && m_head > 1) {
    const std::size_t smallest = NextPowerOfTwo(m_head + m_head / 8);
    const std::size_t largest = std::max(smallest, std::min(8 * smallest, kLargestChunk));
    for (std::size_t n = smallest; n <= largest; n *= 2) m_transforms.push_back(std::make_unique<Transform>(n, m_reversed));
  }
  m_line.assign(len - (len > 0 ? 1 : 0) + std::max(kMinPiece, 2 * len), 0.0);
  m_position = len > 0 ? len - 1 : 0;
}

inline double ConvolutionFilter::DotAt(std::size_t newest) const {
  const std::size_t len = m_head;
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
  if (!m_frames) return DotAt(m_position++);
  Frames& f = *m_frames;
  if (!f.shareReady) f.Share();
  const double s = DotAt(m_position++) + f.share[f.phase];
  if (++f.phase == f.frame) f.EndFrame(m_line.data() + m_position - 2 * f.frame);
  return s;
}

void ConvolutionFilter::RunFrames(std::size_t from, std::size_t n, double* sums) {
  Frames& f = *m_frames;
  const std::size_t b = f.frame;
  // A transform pair against the head's direct sum (no mirror in a head) over a frame's part.
  const double pair = kTransformWeight * static_cast<double>(2 * b) * std::log2(static_cast<double>(2 * b));
  for (std::size_t i = 0; i < n;) {
    const std::size_t k = std::min(n - i, b - f.phase);
    const std::size_t start = from + i - f.phase;  // the current frame's first sample in m_line
    const double* window = m_line.data() + start - b;
    if (f.phase == 0 && n - i >= 2 * b) {
      f.TwoFrames(window, sums + i);
      std::memcpy(sums + i + b, f.real + b, b * sizeof(double));
      i += 2 * b;
      continue;
    }
    if (f.phase + k == b) {
      f.WholeFrame(window);
      std::memcpy(sums + i, f.real + b + (b - k), k * sizeof(double));
    } else if (static_cast<double>(k * b) + (f.shareReady ? 0.0 : 0.5 * pair) < pair) {
      if (!f.shareReady) f.Share();
      for (std::size_t j = 0; j < k; ++j) sums[i + j] = DotAt(from + i + j) + f.share[f.phase + j];
      f.phase += k;
    } else {
      f.PartFrame(window, f.phase + k);
      std::memcpy(sums + i, f.real + b + f.phase, k * sizeof(double));
      f.phase += k;
    }
    i += k;
  }
}

ConvolutionFilter::Transform* ConvolutionFilter::TransformFor(std::size_t n, std::size_t& chunk) {
  const std::size_t len = m_head;
  chunk = n;
  if (m_transforms.empty()) return nullptr;
  Transform* t = m_transforms.back().get();
  for (auto& candidate : m_transforms) {
    if (candidate->points >= len - 1 + n) {
      t = candidate.get();
      break;
    }
  }
  chunk = std::min(n, t->points - (len - 1));
  const double direct = static_cast<double>(chunk) * static_cast<double>(m_symmetry == Symmetry::kNone ? len : len / 2 + 1);
  const double transform = kTransformWeight * static_cast<double>(t->points) * std::log2(static_cast<double>(t->points));
  return transform < direct ? t : nullptr;
}

void ConvolutionFilter::SumsByTransform(Transform& t, std::size_t from, std::size_t n, double* sums) {
  const std::size_t keep = m_head - 1;
  const std::size_t used = keep + n;
  std::memcpy(t.real, m_line.data() + from - keep, used * sizeof(double));
  std::fill(t.real + used, t.real + t.points, 0.0);
  fftw_execute(t.forward);
  const std::size_t bins = t.points / 2 + 1;
  // (xr, xi) (hr, hr) + (xi, xr) (-hi, hi): xr hr - xi hi and xi hr + xr hi to the bit.
  for (std::size_t b = 0; b < bins; ++b) {
    const Lanes x = Load(t.spectrum[b]), swapped = {x[1], x[0]};
    const Lanes y = x * Load(&t.taps[4 * b]) + swapped * Load(&t.taps[4 * b + 2]);
    std::memcpy(t.spectrum[b], &y, sizeof y);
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
    if (m_frames) {
      RunFrames(from, piece, sums);
    } else {
      for (std::size_t done = 0; done < piece;) {
        std::size_t chunk = 0;
        if (Transform* t = TransformFor(piece - done, chunk)) {
          SumsByTransform(*t, from + done, chunk, sums + done);
        } else {
          for (std::size_t i = 0; i < chunk; ++i) sums[done + i] = DotAt(from + done + i);
        }
        done += chunk;
      }
    }
    m_position = from + piece;
    x += piece;
    sums += piece;
    if (delayed) delayed += piece;
    n -= piece;
  }
}
