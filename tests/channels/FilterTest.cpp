#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <numeric>
#include <vector>

#include "qltBase/channels/AnalogInChannel.h"
#include "qltBase/channels/BiquadFilter.h"
#include "qltBase/channels/MovingAverageFilter.h"
#include "qltBase/channels/QltFilter.h"
#include "qltBase/channels/QltHardwareFilterCh.h"
#include "qltBase/config/CompChannelSettings.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Frequency response of both sections at the normalised frequency f.
std::complex<double> Response(const BiquadFilter& bq, double f) {
  const std::complex<double> z1 = std::polar(1.0, -2.0 * M_PI * f);
  std::complex<double> h = 1.0;
  for (const auto& c : bq.m_coef) {
    const auto num = c[0] + c[1] * z1 + c[2] * z1 * z1;
    const auto den = 1.0 - c[3] * z1 - c[4] * z1 * z1;
    h *= num / den;
  }
  return h;
}

bool IsIdentity(const BiquadFilter& bq) {
  for (const auto& c : bq.m_coef)
    if (c[0] != 1.0 || c[1] != 0.0 || c[2] != 0.0 || c[3] != 0.0 || c[4] != 0.0) return false;
  return true;
}

TEST(BiquadDesign, LowPassAndHighPassResponses) {
  for (double cutoff : {0.001, 0.01, 0.05, 0.1, 0.25}) {
    SCOPED_TRACE(cutoff);
    BiquadFilter lp, hp;
    DesignLowHighPass(lp, cutoff, 1000.0, 0, 0);
    DesignLowHighPass(hp, cutoff, 1000.0, 1, 0);
    EXPECT_NEAR(std::abs(Response(lp, 0.0)), 1.0, 1e-9);
    EXPECT_LT(std::abs(Response(lp, 0.5)), 1e-9);  // zeros at Nyquist
    EXPECT_NEAR(std::abs(Response(hp, 0.0)), 0.0, 1e-9);
    EXPECT_NEAR(std::abs(Response(hp, 0.5)), 1.0, 1e-6);
    // Poles of 1 - a1 z^-1 - a2 z^-2 lie inside the unit circle.
    for (const BiquadFilter* f : {&lp, &hp}) {
      for (const auto& c : f->m_coef) {
        const std::complex<double> disc = std::sqrt(std::complex<double>(c[3] * c[3] + 4.0 * c[4]));
        EXPECT_LT(std::abs((c[3] + disc) / 2.0), 1.0);
        EXPECT_LT(std::abs((c[3] - disc) / 2.0), 1.0);
      }
    }
  }
}

// A mode's filter settings are nominal: the -3 dB point of its low-pass lies at half the setting,
// that of its high-pass at about a ninth of it. The figures the README gives for the first mode of
// the QX-T4N's inputs 2 to 4, "0.5-30Hz 25mV", come first.
TEST(BiquadDesign, ModeSettingsAndTheirCorners) {
  const struct {
    int highPassMilliHz, lowPassHz;
    double highCorner, lowCorner;  // Hz, at 1000 Hz
  } cases[] = {{500, 30, 15.0, 0.056}, {100, 150, 74.0, 0.0112}, {500, 10, 5.0, 0.056}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.highPassMilliHz) + " mHz, " + std::to_string(c.lowPassHz) + " Hz");
    CAnalogInChannel ch;
    int zero = 0;
    ch.ClearModes(&zero, &zero);
    ch.m_hwRate = 1000;
    ch.m_outRate = 1000;
    ch.m_cutoff = 0.5f;
    ch.AddMode(ChannelModeSpec{25, -25, 25, 65535, -25, 0, 1, "mV", "Band", 0}, "mV", "Band", c.highPassMilliHz,
               c.lowPassHz, 0, 4);
    ch.SetMode();
    const auto* highPass = dynamic_cast<const CQltHardwareFilterCh*>(ch.m_converter.get());
    ASSERT_NE(highPass, nullptr);
    // The frequency in Hz where the gain of `f` crosses 1/sqrt(2), between lo and hi.
    const auto corner = [](const BiquadFilter& f, double lo, double hi) {
      const bool rising = std::abs(Response(f, lo / 1000.0)) < std::abs(Response(f, hi / 1000.0));
      for (int i = 0; i < 60; ++i) {
        const double mid = std::sqrt(lo * hi);
        const bool below = std::abs(Response(f, mid / 1000.0)) < std::sqrt(0.5);
        (below == rising ? lo : hi) = mid;
      }
      return lo;
    };
    EXPECT_NEAR(corner(ch.m_antiAlias, 0.5, 400), c.highCorner, 0.02 * c.highCorner);
    EXPECT_NEAR(corner(highPass->m_highPass, 1e-4, 5), c.lowCorner, 0.02 * c.lowCorner);
  }
}

// The modes that compute a sensor's quantity filter at a tenth of the low-pass setting they
// report (GetAnalogInputInfo's lowPassHz); the other modes at the setting itself. A temperature
// converter without a thermistor table (subtype 0) filters not at all.
TEST(BiquadDesign, SensorModesFilterAtATenthOfTheirLowPass) {
  const struct {
    int converterType, subtype;
    double filteredAtHz;  // for a reported low-pass of 10 Hz; 0: no filter of the mode's
  } cases[] = {{100, 1, 1}, {100, 4, 1}, {100, 5, 1}, {102, 0, 1}, {102, 1, 1}, {104, 2, 1}, {105, 2, 1},
               {106, 2, 1}, {107, 0, 1}, {108, 0, 1}, {119, 1, 1}, {123, 0, 1}, {100, 0, 0}, {4, 0, 10},
               {101, 0, 10}, {114, 0, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE("converter " + std::to_string(c.converterType) + " subtype " + std::to_string(c.subtype));
    CAnalogInChannel ch;
    int zero = 0;
    ch.ClearModes(&zero, &zero);
    ch.m_hwRate = 1000;
    ch.m_outRate = 1000;
    ch.m_cutoff = 0.5f;
    ch.AddMode(ChannelModeSpec{25, -25, 25, 65535, -25, 0, 1, "#", "Sensor", 0}, "#", "Sensor", 0, 10, c.subtype,
               c.converterType);
    ch.SetMode();
    EXPECT_EQ(ch.m_modes[0].m_lowPass, 10);  // what GetAnalogInputInfo reports
    const float expected = c.filteredAtHz > 0 ? static_cast<float>(c.filteredAtHz / 2000.0) : 0.5f;
    EXPECT_EQ(ch.m_cutoff, expected);
  }
}

TEST(BiquadDesign, IdentityCases) {
  struct Case {
    double cutoff;
    int kind;
  } cases[] = {{0.3, 0}, {0.3, 1}, {0.264 + 1e-9, 0}, {0.05, 2}, {0.0, 0}, {-0.1, 1}, {kNaN, 0}, {kInf, 1}, {-kInf, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cutoff);
    BiquadFilter f;
    f.m_coef[0][1] = 5.0;  // design must start from a reset
    EXPECT_TRUE(DesignLowHighPass(f, c.cutoff, 1000.0, c.kind, 1));
    EXPECT_TRUE(IsIdentity(f));
    EXPECT_EQ(f.m_warmupLength, -1);
    EXPECT_EQ(f.m_rate, 1000.0);
    for (double x : {3.5, -2.0, 7.25}) EXPECT_EQ(f.Step(x), x);
  }
}

TEST(BiquadDesign, SelfTestCoefficientsMatchTheClosedForm) {
  // The same closed form a caller may compute itself for a low-pass at cutoff 0.1.
  BiquadFilter f;
  DesignLowHighPass(f, 0.1, 10000.0, 0, 0);
  const double k = std::tan(0.1 * 0.4730553 * 3.14159);
  const double p[2] = {4.2075788, 5.79242}, q[2] = {11.4878, 9.14013};
  for (int s = 0; s < 2; ++s) {
    const double m = q[s] * k * k;
    const double b0 = m / (k * p[s] + 1 + m);
    const double b1 = 2 * b0;
    const double a1 = (1 - m) * b1 / m;
    EXPECT_EQ(f.m_coef[s][0], b0);
    EXPECT_EQ(f.m_coef[s][1], b1);
    EXPECT_EQ(f.m_coef[s][2], b0);
    EXPECT_EQ(f.m_coef[s][3], a1);
    EXPECT_EQ(f.m_coef[s][4], 1 - (b1 + b0 + b0 + a1));
  }
}

TEST(BiquadStep, PrimingAndNaNGuard) {
  BiquadFilter f;
  DesignLowHighPass(f, 0.05, 1000.0, 0, 0);
  EXPECT_DOUBLE_EQ(f.Step(4.0), 4.0);  // primed with the first sample: unit DC gain
  EXPECT_NEAR(f.Step(4.0), 4.0, 1e-12);
  // A NaN section result is replaced by that section's previous output.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(std::isfinite(f.Step(i == 0 ? kNaN : 5.0)));
  BiquadFilter identity;
  EXPECT_EQ(identity.Step(3.0), 3.0);
  EXPECT_EQ(identity.Step(kNaN), 3.0);
  // A step settles at its new level.
  double y = 0;
  for (int i = 0; i < 2000; ++i) y = f.Step(5.0);
  EXPECT_NEAR(y, 5.0, 1e-9);
}

// StepBlock gives Step's values bit for bit, on identity and designed sections, for blocks of
// every length around the pass-through's unrolling with a non-finite sample anywhere in them
// (or none), and a history that carries the value into the next block.
TEST(BiquadStep, BlockStepsMatchSingleSteps) {
  const double bad[] = {kNaN, kInf, -kInf};
  for (const bool designed : {false, true}) {
    for (std::size_t n = 1; n <= 19; ++n) {
      for (std::size_t at = 0; at <= n; ++at) {  // at == n: every sample finite
        BiquadFilter single, block;
        if (designed) {
          DesignNotch(single, 0.05, 0.1);
          DesignNotch(block, 0.05, 0.1);
        }
        std::vector<double> first(n), second(n);
        for (std::size_t i = 0; i < n; ++i) {
          first[i] = 1.5 + static_cast<double>(i);
          second[i] = -0.25 * static_cast<double>(i);
        }
        if (at < n) first[at] = bad[(n + at) % 3];
        for (std::vector<double>* v : {&first, &second}) {
          std::vector<double> expected(v->size());
          for (std::size_t i = 0; i < v->size(); ++i) expected[i] = single.Step((*v)[i]);
          block.StepBlock(v->data(), v->size());
          EXPECT_EQ(0, std::memcmp(v->data(), expected.data(), n * sizeof(double)))
              << "designed " << designed << " n " << n << " bad at " << at;
        }
        EXPECT_EQ(0, std::memcmp(block.m_state, single.m_state, sizeof block.m_state));
      }
    }
  }
}

TEST(BiquadStep, PrimedStepWithoutWarmupStartsFromZeroState) {
  BiquadFilter f;
  DesignLowHighPass(f, 0.05, 1000.0, 0, 0);
  EXPECT_EQ(f.m_warmupLength, -1);
  EXPECT_DOUBLE_EQ(f.PrimedStep(2.0), 2.0 * f.m_coef[0][0] * f.m_coef[1][0]);
}

TEST(BiquadStep, WarmupLengthsAndBehaviour) {
  BiquadFilter f;
  DesignLowHighPass(f, 0.01, 1000.0, 1, 1);
  EXPECT_EQ(f.m_warmupLength, 200);
  DesignLowHighPass(f, 0.01, 50.0, 1, 1);
  EXPECT_EQ(f.m_warmupLength, 100);
  DesignLowHighPass(f, 0.01, 1000.0, 0, 1);  // low-pass: no warm-up
  EXPECT_EQ(f.m_warmupLength, -1);
  DesignLowHighPass(f, 1e-300, 1e300, 1, 1);  // absurd ratio: bounded, not overflowed
  EXPECT_GT(f.m_warmupLength, 0);
  EXPECT_LE(f.m_warmupLength, 1'000'000);
  DesignLowHighPass(f, 0.01, 0.25, 1, 1);  // lowered to int(0.5) = 0: no warm-up
  EXPECT_EQ(f.m_warmupLength, -1);
  EXPECT_FALSE(std::isnan(f.PrimedStep(1.0)));

  DesignLowHighPass(f, 0.1, 1000.0, 1, 1);
  ASSERT_EQ(f.m_warmupLength, 20);
  for (int i = 1; i < 20; ++i) EXPECT_EQ(f.PrimedStep(100.0 + i), 0.0) << i;
  EXPECT_NE(f.PrimedStep(120.0), 0.0);  // primes on the last warm-up sample
  EXPECT_EQ(f.m_samplesSeen, 21);
  EXPECT_EQ(f.m_warmup.size(), 20u);
  // Afterwards a high-pass of a constant decays towards 0.
  double y = 0;
  for (int i = 0; i < 500; ++i) y = f.PrimedStep(120.0);
  EXPECT_NEAR(y, 0.0, 1e-6);
}

TEST(BiquadStep, WarmupPrimesFromTheMeanBackwardThenForward) {
  BiquadFilter f;
  DesignLowHighPass(f, 0.1, 1000.0, 1, 1);
  ASSERT_EQ(f.m_warmupLength, 20);
  std::vector<double> x(20);
  for (int i = 0; i < 20; ++i) x[i] = 100.0 + 7.0 * std::sin(0.7 * i) + (i < 2 ? 50.0 : 0.0);

  // Reference: states := mean of x[2..19] (the first tenth is skipped), Step backward over
  // x[19]..x[3], then forward over x[2]..x[19].
  BiquadFilter ref = f;
  const double mean = std::accumulate(x.begin() + 2, x.end(), 0.0) / 18.0;
  for (auto& section : ref.m_state)
    for (double& v : section) v = mean;
  ref.m_samplesSeen = 1;  // no priming by the first Step
  double expected = 0;
  for (int i = 19; i > 2; --i) expected = ref.Step(x[i]);
  for (int i = 2; i < 20; ++i) expected = ref.Step(x[i]);

  double y = 0;
  for (double v : x) y = f.PrimedStep(v);
  EXPECT_EQ(y, expected);
  // Afterwards plain steps continue from the settled states.
  EXPECT_EQ(f.PrimedStep(101.0), ref.Step(101.0));
}

TEST(BiquadStep, ZeroLengthWarmupIsNoWarmup) {
  BiquadFilter f;
  f.m_warmupLength = 0;
  EXPECT_EQ(f.PrimedStep(3.0), 3.0);  // identity coefficients, plain step
}

TEST(BiquadNotch, RadiusAndZero) {
  BiquadFilter f;
  DesignNotch(f, 0.05, 0);
  EXPECT_DOUBLE_EQ(f.m_coef[0][4], -0.99 * 0.99);
  EXPECT_TRUE(f.m_coef[1][0] == 1.0 && f.m_coef[1][1] == 0.0 && f.m_coef[1][4] == 0.0);
  EXPECT_LT(std::abs(Response(f, 0.05)), 1e-4);
  EXPECT_NEAR(std::abs(Response(f, 0.3)), 1.0, 0.05);

  DesignNotch(f, 0.003, 0.006);
  EXPECT_DOUBLE_EQ(f.m_coef[0][4], -0.9995 * 0.9995);
  EXPECT_DOUBLE_EQ(f.m_coef[1][4], -0.9995 * 0.9995);
  EXPECT_LT(std::abs(Response(f, 0.003)), 1e-4);
  EXPECT_LT(std::abs(Response(f, 0.006)), 1e-4);

  struct {
    double first;
    double radius;
  } radii[] = {{0.3, 0.95}, {0.25, 0.95}, {0.1, 0.98}, {0.04, 0.99}, {0.025, 0.995}, {0.01, 0.998}, {0.005, 0.999}, {0.001, 0.9995}};
  for (const auto& r : radii) {
    DesignNotch(f, r.first, 0.5);  // 0.5 is not below 0.5: one notch
    EXPECT_DOUBLE_EQ(f.m_coef[0][4], -r.radius * r.radius) << r.first;
    EXPECT_EQ(f.m_coef[1][1], 0.0);
  }

  DesignNotch(f, kInf, 0.0);  // a rate of 0 upstream: identity, not NaN coefficients
  EXPECT_TRUE(IsIdentity(f));
}

TEST(QltFilterDesign, WindowedSinc) {
  CQltFilter f;
  f.DesignWindowedSinc(1000.0f, 1.0f, 500.0f, 51);
  ASSERT_EQ(f.m_taps, 51);
  EXPECT_EQ(f.m_window, 0);
  EXPECT_FLOAT_EQ(f.m_lowEdge, 0.002f);
  EXPECT_FLOAT_EQ(f.m_highEdge, 1.0f);
  EXPECT_EQ(f.m_delay.size(), 102u);
  EXPECT_EQ(f.m_index, 50);
  EXPECT_EQ(f.m_sampleCount, 0);
  ASSERT_EQ(f.m_coefficients.size(), 51u);
  EXPECT_NEAR(std::accumulate(f.m_coefficients.begin(), f.m_coefficients.end(), 0.0), 1.0, 1e-12);
  for (int k = 0; k < 25; ++k) EXPECT_NEAR(f.m_coefficients[k], f.m_coefficients[50 - k], 1e-15);

  f.DesignWindowedSinc(1000.0f, 10.0f, 500.0f, 52);
  EXPECT_EQ(f.m_taps, 53);
  EXPECT_EQ(f.m_coefficients.size(), 53u);

  // No pass band: the prototype stays zero instead of being divided by a zero sum.
  for (float edge : {0.0f, -5.0f}) {
    f.DesignWindowedSinc(1000.0f, edge, 500.0f, 11);
    for (double c : f.m_coefficients) EXPECT_EQ(c, 0.0);
  }
  // Degenerate tap counts stay finite and bounded.
  for (int taps : {1, 0, -7}) {
    f.DesignWindowedSinc(1000.0f, 10.0f, 500.0f, taps);
    EXPECT_EQ(f.m_taps, 1);
    EXPECT_DOUBLE_EQ(f.m_coefficients[0], 1.0);
  }
}

TEST(QltFilterDesign, SavitzkyGolayTables) {
  struct Case {
    int taps, derivative, order;
    std::vector<double> expected;
  } cases[] = {
      {5, 0, 2, {-3 / 35.0, 12 / 35.0, 17 / 35.0, 12 / 35.0, -3 / 35.0}},
      {11, 0, 2, {-36 / 429.0, 9 / 429.0, 44 / 429.0, 69 / 429.0, 84 / 429.0, 89 / 429.0, 84 / 429.0, 69 / 429.0,
                  44 / 429.0, 9 / 429.0, -36 / 429.0}},
      {5, 1, 2, {-0.2, -0.1, 0.0, 0.1, 0.2}},  // coefficient j + n belongs to offset j
  };
  for (const Case& c : cases) {
    CQltFilter f;
    f.SavitzkyGolay(c.taps, c.derivative, c.order);
    ASSERT_EQ(f.m_coefficients.size(), c.expected.size());
    for (size_t i = 0; i < c.expected.size(); ++i) EXPECT_NEAR(f.m_coefficients[i], c.expected[i], 1e-6) << i;
  }
}

TEST(QltFilterDesign, SavitzkyGolayBadArguments) {
  struct {
    int taps, derivative, order;
  } bad[] = {{11, 0, 7}, {11, 3, 2}, {11, -1, 2}, {3, 0, 4}, {0, 0, 0}, {-5, 0, 2}};
  for (const auto& b : bad) {
    CQltFilter f;
    testing::internal::CaptureStdout();
    f.SavitzkyGolay(b.taps, b.derivative, b.order);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n Bad args in savgol.\n");
    for (double c : f.m_coefficients) EXPECT_EQ(c, 0.0);
  }
}

TEST(QltFilterDesign, FromSettings) {
  CCompChannelSettings p;
  p.m_function = 8;
  p.m_params = {100.0, 2.0, 0.0, 301.0, 2.0};  // first derivative, order 2, 301 taps
  CQltFilter f;
  f.DesignFromSettings(p);
  EXPECT_EQ(f.m_taps, 301);
  EXPECT_EQ(f.m_window, 2);
  EXPECT_FLOAT_EQ(f.m_highEdge, 0.04f);
  EXPECT_NEAR(std::accumulate(f.m_coefficients.begin(), f.m_coefficients.end(), 0.0), 0.0, 1e-9);
  EXPECT_LT(f.m_coefficients.front(), 0.0);

  p.m_params = {100.0, 2.0, 0.0, 4.0, 0.0};  // moving average over 4, made odd
  f.DesignFromSettings(p);
  EXPECT_EQ(f.m_taps, 5);
  ASSERT_EQ(f.m_coefficients.size(), 5u);
  for (double c : f.m_coefficients) EXPECT_EQ(c, 0.25);

  for (double length : {-3.0, kNaN, 1e30}) {
    p.m_params = {100.0, 2.0, 0.0, length, 2.0};
    testing::internal::CaptureStdout();
    f.DesignFromSettings(p);
    testing::internal::GetCapturedStdout();
    EXPECT_GE(f.m_taps, 1);
    EXPECT_LE(f.m_taps, 1'000'001);
    EXPECT_EQ(f.m_delay.size(), 2u * f.m_taps);
  }
}

TEST(MovingAverage, PushMeanRange) {
  MovingAverageFilter m;
  m.Allocate(3);
  EXPECT_EQ(m.Range(), 0.0);
  for (double v : {1.0, 5.0, 3.0, 2.0}) m.Push(v);  // 1 is overwritten
  EXPECT_EQ(m.m_position, 1);
  EXPECT_DOUBLE_EQ(m.Mean(), 10.0 / 3.0);
  EXPECT_EQ(m.Range(), 3.0);
  m.Allocate(0);  // bounded to one slot
  EXPECT_EQ(m.m_length, 1);
  m.Push(4.0);
  EXPECT_EQ(m.Mean(), 4.0);
  MovingAverageFilter empty;
  EXPECT_EQ(empty.Range(), -kInf);
}

}  // namespace
