// Long convolutions: the FIR high-pass and the Savitzky-Golay stage sum in their own order
// (partial sums, folded symmetric taps, FFT overlap-save over a block). Every output must stay
// within one float rounding step — at the scale of the terms it combines — of the
// left-to-right sum the converters were written with, and of a long-double reference; the
// warm-up zeros and the first live sample stay where they were. Also: the SpO2 windows' O(1)
// extremes against a scan of the window.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "qltBase/channels/BiquadFilter.h"
#include "qltBase/channels/ConvolutionFilter.h"
#include "qltBase/channels/MovingAverageFilter.h"
#include "qltBase/channels/QltFilter.h"
#include "qltBase/channels/QltHardwareFIRFilterCh.h"
#include "qltBase/channels/QltHardwareSAVITSKYCh.h"

namespace {

// One output of each form, and the magnitude of what it combines.
struct Outputs {
  float written;      // left-to-right double sum, as first written
  long double exact;  // long-double reference
  double scale;       // |delayed sample| + sum of |c[k] x[n-k]|
};

// The FIR high-pass as written first: glitch hold, calibration, notch, then a delay line
// holding each sample twice and a left-to-right sum.
class WrittenFir {
 public:
  WrittenFir(const CQltHardwareFIRFilterCh& c, int subtype) : m_c(c.m_fir.m_coefficients), m_taps(c.m_fir.m_taps) {
    m_gain = c.m_gain;
    m_offset = c.m_offset;
    m_glitch = subtype == 4;
    m_notchOn = subtype == 3;
    m_notch = c.m_notch;
    m_line.assign(2 * static_cast<size_t>(m_taps), 0.0);
    m_index = m_taps - 1;
  }
  Outputs Convert(float r) {
    float y = m_gain * r + m_offset;
    if (m_glitch) {
      if (r == 0.0f) {
        y = m_gain * m_held + m_offset;
      } else if (r == 32768.0f && (m_held > 32868.0f || m_held < 32668.0f)) {
        if (++m_glitchCount < 5) {
          y = m_gain * m_held + m_offset;
        } else {
          m_glitchCount = 0;
          m_held = r;
        }
      } else {
        m_held = r;
      }
    }
    if (m_notchOn) y = static_cast<float>(m_notch.Step(y));
    if (m_count <= m_taps) ++m_count;
    m_line[static_cast<size_t>(m_index)] = y;
    m_line[static_cast<size_t>(m_index + m_taps)] = y;
    const double* w = m_line.data() + m_index;
    double s = 0.0;
    long double exact = 0.0L;
    double scale = std::fabs(w[m_taps / 2]);
    for (int k = 0; k < m_taps; ++k) {
      s += w[k] * m_c[static_cast<size_t>(k)];
      exact += static_cast<long double>(w[k]) * static_cast<long double>(m_c[static_cast<size_t>(k)]);
      scale += std::fabs(w[k] * m_c[static_cast<size_t>(k)]);
    }
    const bool live = m_count > m_taps;
    Outputs o{live ? static_cast<float>(w[m_taps / 2] - s) : 0.0f,
              live ? static_cast<long double>(w[m_taps / 2]) - exact : 0.0L, scale};
    if (--m_index < 0) m_index = m_taps - 1;
    return o;
  }

 private:
  std::vector<double> m_c;
  int m_taps;
  float m_gain, m_offset, m_held = 0.0f;
  int m_glitchCount = 0, m_count = 0, m_index;
  bool m_glitch, m_notchOn;
  BiquadFilter m_notch;
  std::vector<double> m_line;
};

// One float rounding step at the magnitude `scale`.
double FloatStep(double scale) {
  const float f = static_cast<float>(scale);
  return static_cast<double>(std::nextafter(f, std::numeric_limits<float>::infinity()) - f);
}

enum class Input { kRandom, kStep };

std::vector<float> Words(Input kind, size_t n, bool glitches) {
  std::vector<float> w(n);
  std::uint32_t lcg = 99;
  for (size_t i = 0; i < n; ++i) {
    lcg = lcg * 1664525u + 1013904223u;
    w[i] = kind == Input::kRandom ? static_cast<float>(lcg >> 16) : (i < n / 3 ? 30000.0f : 52000.0f);
    if (glitches && i % 211 == 5) w[i] = 0.0f;
    if (glitches && i % 307 == 9) w[i] = 32768.0f;
  }
  return w;
}

struct FirCase {
  float rate;
  int highPass;  // mHz
  int subtype;
  Input input;
};

// Feeds the words alternately one at a time and in blocks of varied sizes, so that both forms
// and their shared history are covered, and compares every output.
TEST(Convolution, FirHighPassStaysWithinAFloatStepOfTheWrittenSum) {
  const FirCase cases[] = {
      {1000, 10000, 0, Input::kRandom},  // 101 taps, direct
      {1000, 10000, 4, Input::kStep},    // glitch hold
      {1000, 1000, 0, Input::kRandom},   // 1001 taps, blocks by transform
      {1000, 1000, 3, Input::kStep},     // notch before the FIR
      {4000, 1000, 4, Input::kRandom},   // 4001 taps with glitches: a head and a partitioned tail
      {4000, 1000, 0, Input::kStep},
      {8000, 1000, 0, Input::kRandom},   // 8001 taps: frames crossed inside blocks and single calls
  };
  const size_t blocks[] = {1, 3000, 1, 17, 1250, 5000, 2, 700};
  for (const FirCase& fc : cases) {
    CQltHardwareFIRFilterCh fir(20.0f / 65535.0f, -10.0f, fc.rate, fc.highPass, fc.subtype);
    WrittenFir written(fir, fc.subtype);
    const int taps = fir.m_fir.m_taps;
    const size_t n = static_cast<size_t>(taps) * 3 + 2000;
    const std::vector<float> words = Words(fc.input, n, fc.subtype == 4);
    std::vector<float> out(n);
    for (size_t at = 0, b = 0; at < n; ++b) {
      const size_t len = std::min(blocks[b % 8], n - at);
      if (len == 1) out[at] = fir.Convert(&words[at]);
      else fir.ConvertBlock(&words[at], &out[at], len);
      at += len;
    }
    int firstLive = -1;
    for (size_t i = 0; i < n; ++i) {
      const Outputs o = written.Convert(words[i]);
      if (i < static_cast<size_t>(taps)) {
        ASSERT_EQ(out[i], 0.0f) << "warm-up, taps " << taps << " sample " << i;
        continue;
      }
      if (firstLive < 0) firstLive = static_cast<int>(i);
      const double step = FloatStep(o.scale);
      ASSERT_LE(std::fabs(static_cast<double>(out[i]) - static_cast<double>(o.written)), step)
          << "taps " << taps << " subtype " << fc.subtype << " sample " << i;
      ASSERT_LE(std::fabs(static_cast<long double>(out[i]) - o.exact), static_cast<long double>(step))
          << "taps " << taps << " subtype " << fc.subtype << " sample " << i;
    }
    EXPECT_EQ(firstLive, taps) << "the first live output is the one after the line fills";
  }
}

TEST(Convolution, SavitzkyGolayStaysWithinAFloatStepOfTheWrittenSum) {
  for (const float rate : {1000.0f, 10000.0f}) {  // 301 and 3011 taps
    CQltHardwareSAVITSKYCh sg(20.0f / 65535.0f, -10.0f, rate);
    const size_t taps = static_cast<size_t>(sg.m_length);
    const std::vector<double>& c = sg.m_coefficients;
    for (const Input input : {Input::kRandom, Input::kStep}) {
      CQltHardwareSAVITSKYCh fresh(20.0f / 65535.0f, -10.0f, rate);
      const size_t n = taps * 3 + 1000;
      const std::vector<float> words = Words(input, n, false);
      std::vector<double> x(n), sums(n);
      for (size_t i = 0; i < n; ++i) x[i] = fresh.Calibrated(words[i]);
      // First half one at a time, the rest as one block.
      for (size_t i = 0; i < n / 2; ++i) sums[i] = fresh.Convert(&words[i]);
      fresh.Run(&x[n / 2], &sums[n / 2], n - n / 2);
      for (size_t i = 0; i < n; ++i) {
        double s = 0.0, scale = 0.0;
        long double exact = 0.0L;
        for (size_t k = 0; k < taps && k <= i; ++k) {
          s += x[i - k] * c[k];
          exact += static_cast<long double>(x[i - k]) * c[k];
          scale += std::fabs(x[i - k] * c[k]);
        }
        // The per-sample form returns a float; the block form the double sum.
        const double got = i < n / 2 ? static_cast<double>(static_cast<float>(sums[i])) : sums[i];
        const double step = FloatStep(scale);
        ASSERT_LE(std::fabs(static_cast<double>(static_cast<float>(got)) - static_cast<float>(s)), step) << i;
        ASSERT_LE(std::fabs(static_cast<long double>(got) - exact), static_cast<long double>(step)) << i;
      }
    }
  }
}

// Long filters by blocks that start and end anywhere in a transform's frame, single pushes and
// runs of a few samples between them, against the direct sum: each checked sum within a float
// rounding step of a long-double reference at the scale of its terms, each delayed sample
// exact. Checked: every sample near a call's edges, every 37th elsewhere, from the first whose
// line is full (before it the FIR converter outputs zeros, and a transform's rounding, at the
// scale of the whole window, can exceed a step at the scale of the few terms present).
TEST(Convolution, LongFilterByMixedBlocksAndPushesMatchesTheDirectSum) {
  const size_t calls[] = {1000, 4096, 1, 1, 1, 5000, 8192, 17, 16384, 1, 700, 4096, 3, 2048, 16384};
  for (const int taps : {1001, 4001, 20001}) {
    CQltFilter design;
    design.DesignWindowedSinc(12500.0f, 12500.0f / static_cast<float>(taps - 1), 6250.0f, taps);
    const std::vector<double>& c = design.m_coefficients;
    ConvolutionFilter filter;
    filter.Design(c);
    const int age = taps / 2;
    size_t n = 0;
    for (const size_t k : calls) n += k;
    const std::vector<float> words = Words(Input::kRandom, n, false);
    std::vector<double> x(n), sums(n), delayed(n);
    for (size_t i = 0; i < n; ++i) x[i] = words[i] * (20.0 / 65535.0) - 10.0;
    std::vector<bool> edge(n, false);
    for (size_t at = 0, b = 0; at < n; at += calls[b++]) {
      if (calls[b] == 1) {
        sums[at] = filter.Push(x[at]);
        delayed[at] = filter.Delayed(age);
      } else {
        filter.Run(&x[at], &sums[at], calls[b], &delayed[at], age);
      }
      for (size_t e = 0; e < 3; ++e) {
        if (at + e < n) edge[at + e] = true;
        if (at + calls[b] >= e + 1) edge[at + calls[b] - e - 1] = true;
      }
    }
    for (size_t i = 0; i < n; ++i) {
      if (!edge[i] && i % 37 != 0) continue;
      ASSERT_EQ(delayed[i], i >= static_cast<size_t>(age) ? x[i - static_cast<size_t>(age)] : 0.0)
          << "taps " << taps << " sample " << i;
      if (i + 1 < c.size()) continue;
      long double exact = 0.0L;
      double scale = 0.0;
      for (size_t k = 0; k < c.size() && k <= i; ++k) {
        exact += static_cast<long double>(x[i - k]) * c[k];
        scale += std::fabs(x[i - k] * c[k]);
      }
      ASSERT_LE(std::fabs(static_cast<long double>(sums[i]) - exact), static_cast<long double>(FloatStep(scale)))
          << "taps " << taps << " sample " << i;
    }
  }
}

// The window's extremes by a scan, as the SpO2 converters computed them first.
double ScannedRange(const MovingAverageFilter& m) {
  double lo = std::numeric_limits<double>::max(), hi = std::numeric_limits<double>::lowest();
  for (int i = 0; i < m.m_length; ++i) {
    if (m.m_values[i] < lo) lo = m.m_values[i];
    if (m.m_values[i] > hi) hi = m.m_values[i];
  }
  return hi - lo;
}

TEST(Convolution, WindowExtremesEqualAScanOfTheWindow) {
  for (const int length : {1, 2, 7, 1000}) {
    MovingAverageFilter m;
    m.Allocate(length);
    std::uint32_t lcg = 7;
    for (int i = 0; i < 200000; ++i) {
      lcg = lcg * 1664525u + 1013904223u;
      // Runs of rising and falling values, repeats, plateaus and now and then a NaN.
      const std::uint32_t r = lcg >> 8;
      double v;
      if (r % 1000 == 0) v = std::numeric_limits<double>::quiet_NaN();
      else if ((i / 300) % 3 == 0) v = static_cast<double>(r % 8);
      else if ((i / 300) % 3 == 1) v = static_cast<double>(i % 500) - 100.0;
      else v = static_cast<double>(r % 32768);
      m.Push(v);
      ASSERT_EQ(m.Range(), ScannedRange(m)) << "length " << length << " push " << i;
    }
  }
}

}  // namespace
