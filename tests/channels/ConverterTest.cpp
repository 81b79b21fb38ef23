#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>

#include "qltBase/channels/QltHardware73xDoutCh.h"
#include "qltBase/channels/QltHardwareAudioBeep.h"
#include "qltBase/channels/QltHardwareBioTempCh.h"
#include "qltBase/channels/QltHardwareChVX2SKEV.h"
#include "qltBase/channels/QltHardwareClampDataCh.h"
#include "qltBase/channels/QltHardwareCMBIOCh.h"
#include "qltBase/channels/QltHardwareDerivativeCh.h"
#include "qltBase/channels/QltHardwareEMBIOCh.h"
#include "qltBase/channels/QltHardwareFIRFilterCh.h"
#include "qltBase/channels/QltHardwareGSR830Ch.h"
#include "qltBase/channels/QltHardwareGSRCh.h"
#include "qltBase/channels/QltHardwareLeadOffCh.h"
#include "qltBase/channels/QltHardwareMorvaLeadOffCh.h"
#include "qltBase/channels/QltHardwareMorvaLeadOffPosNegCh.h"
#include "qltBase/channels/QltHardwareNotchFilterCh.h"
#include "qltBase/channels/QltHardwareRespCh.h"
#include "qltBase/channels/QltHardwareSPO2Ch.h"
#include "qltBase/channels/QltHardwareTemperatureCh.h"
#include "qltBase/channels/QltHardwareTMBIO_OhmCh.h"
#include "qltBase/channels/QltHardwareTreloRespCh.h"
#include "qltBase/channels/QltHardwareVx2PulseCh.h"
#include "qltBase/channels/QltHardwareVX2SPO2Ch.h"

namespace {

float Feed(CQltHardwareChUnitsConverter& c, float raw) { return c.Convert(&raw); }

TEST(FormulaConverters, Table) {
  using Make = std::function<std::unique_ptr<CQltHardwareChUnitsConverter>()>;
  auto unit = [](auto* p) { return std::unique_ptr<CQltHardwareChUnitsConverter>(p); };
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    Make make;
    float raw;
    float expected;
  } cases[] = {
      {"plain", [&] { return unit(new CQltHardwareChUnitsConverter(2, 1)); }, 3, 7},
      {"GSR", [&] { return unit(new CQltHardwareGSRCh(1, 0)); }, 787, 985},
      {"GSR zero", [&] { return unit(new CQltHardwareGSRCh(1, 0)); }, 0, 0},
      {"CMBIO", [&] { return unit(new CQltHardwareCMBIOCh(1, 0)); }, 400, 10000},
      {"CMBIO zero", [&] { return unit(new CQltHardwareCMBIOCh(1, 0)); }, 0, 0},
      {"CMBIO pole", [&] { return unit(new CQltHardwareCMBIOCh(1, 0)); }, 200, inf},
      {"GSR830", [&] { return unit(new CQltHardwareGSR830Ch(1, 0)); }, 1000, 1000},
      {"GSR830 saturated", [&] { return unit(new CQltHardwareGSR830Ch(1, 0)); }, 65535, 0},
      {"GSR830 negative", [&] { return unit(new CQltHardwareGSR830Ch(1, -2000)); }, 1000, 0},
      {"TMBIO", [&] { return unit(new CQltHardwareTMBIO_OhmCh(1, -10)); }, 5, 0},
      {"TMBIO pass", [&] { return unit(new CQltHardwareTMBIO_OhmCh(1, -10)); }, 15, 5},
      {"EMBIO", [&] { return unit(new CQltHardwareEMBIOCh(1, 0)); }, 0.25f, 0},
      {"EMBIO pass", [&] { return unit(new CQltHardwareEMBIOCh(1, 0)); }, 0.5f, 0.5f},
      {"beep", [&] { return unit(new CQltHardwareAudioBeep(3, 3)); }, 32000, 32000},
      {"beep above", [&] { return unit(new CQltHardwareAudioBeep(3, 3)); }, 32001, 0},
      {"dout", [&] { return unit(new CQltHardware73xDoutCh(3, 3)); }, 0x5A, 0xA5},
      {"dout wide", [&] { return unit(new CQltHardware73xDoutCh(3, 3)); }, 0x1F3, 0x3F},
      {"dout huge", [&] { return unit(new CQltHardware73xDoutCh(1, 0)); }, 4294967296.0f, 0xFF},
      {"lead-off level", [&] { return unit(new CQltHardwareMorvaLeadOffCh(2, 0)); }, 1, 250},
      {"lead-off pos/neg", [&] { return unit(new CQltHardwareMorvaLeadOffPosNegCh(1, 1)); }, 1, 250},
      {"clamp high", [&] { return unit(new CQltHardwareClampDataCh(1, 0, 5, -5)); }, 9, 5},
      {"clamp low", [&] { return unit(new CQltHardwareClampDataCh(1, 0, 5, -5)); }, -9, -5},
      {"clamp inside", [&] { return unit(new CQltHardwareClampDataCh(1, 0, 5, -5)); }, 2, 2},
      {"trelo", [&] { return unit(new CQltHardwareTreloRespCh(2, 1)); }, 3, 7},
  };
  for (const Case& c : cases) {
    auto conv = c.make();
    EXPECT_EQ(Feed(*conv, c.raw), c.expected) << c.name;
  }
}

TEST(TemperatureConverter, TablesAreDecreasingWithTheirNominalValues) {
  const struct {
    int subtype;
    double at25;
  } tables[] = {{1, 10000}, {2, 5000}, {3, 3000}, {4, 2252}, {5, -38520.1883}, {7, 10000}};
  for (const auto& t : tables) {
    const double* q = ThermistorTable(t.subtype);
    EXPECT_EQ(q[25], t.at25);
    for (int i = 1; i < kThermistorTableSize; ++i) EXPECT_LT(q[i], q[i - 1]) << t.subtype << " " << i;
  }
}

TEST(TemperatureConverter, WalkAndInterpolation) {
  CQltHardwareTemperatureCh t(1, 0, ThermistorTable(1));
  EXPECT_FLOAT_EQ(Feed(t, 10000), 25.0f);
  EXPECT_EQ(t.m_position, 25);
  EXPECT_FLOAT_EQ(Feed(t, 10200), 24.55f);  // c = -55.5 cut to -55
  EXPECT_EQ(t.m_position, 24);              // the next walk starts here
  EXPECT_FLOAT_EQ(Feed(t, 8000), 30.17f);
  EXPECT_EQ(t.m_position, 31);
  EXPECT_FLOAT_EQ(Feed(t, 32650.5), 0.0f);
  EXPECT_EQ(t.m_position, 0);

  CQltHardwareBioTempCh bio(1, 0);
  EXPECT_FLOAT_EQ(Feed(bio, 10000), 25.0f);
  CQltHardwareTemperatureCh e(1, 0, ThermistorTable(5));
  EXPECT_NEAR(Feed(e, -38520.1883f), 25.0f, 0.011f);  // the float input is cut just below
}

TEST(TemperatureConverter, ValuesOutsideTheTableStayInBounds) {
  // Beyond either end the end bracket's line is extended; the walk never leaves the table.
  CQltHardwareTemperatureCh t(1, 0, ThermistorTable(1));
  const float hot = Feed(t, 3000);  // below entry 50
  EXPECT_EQ(t.m_position, 50);
  EXPECT_GT(hot, 50.0f);
  EXPECT_LT(hot, 60.0f);
  EXPECT_NEAR(Feed(t, 3603.1f), 50.0f, 0.011f);
  EXPECT_GT(Feed(t, 1.0f), hot);
  const float cold = Feed(t, 40000);  // above entry 0
  EXPECT_EQ(t.m_position, 0);
  EXPECT_LT(cold, 0.0f);
  EXPECT_GT(cold, -10.0f);
  EXPECT_LT(Feed(t, 1e9f), cold);
  EXPECT_FLOAT_EQ(Feed(t, 32650.5f), 0.0f);  // equal to entry 0 while standing on it
  EXPECT_TRUE(std::isnan(Feed(t, std::numeric_limits<float>::quiet_NaN())));
  EXPECT_EQ(t.m_position, 0);
  EXPECT_FLOAT_EQ(Feed(t, 10000), 25.0f);
}

TEST(LeadOffConverter, OneResultPerWindow) {
  CQltHardwareLeadOffCh c(1, 0, 1000);
  EXPECT_EQ(c.m_window, 320);
  for (int i = 1; i < 320; ++i) ASSERT_EQ(Feed(c, i % 2 ? 1000.0f : 0.0f), 0.0f) << i;
  const float first = Feed(c, 0.0f);
  EXPECT_NE(first, 0.0f);
  EXPECT_EQ(c.m_remaining, 320);
  EXPECT_EQ(Feed(c, 0.0f), first);  // held for the next window
  CQltHardwareLeadOffCh zero(1, 0, 0.0f);  // a rate of 0 still gives a window
  EXPECT_EQ(zero.m_window, 1);
  EXPECT_TRUE(std::isfinite(Feed(zero, 1.0f)));
}

TEST(FIRConverter, StartsAfterTheDelayLineIsFull) {
  CQltHardwareFIRFilterCh c(1, 0, 1000, 1000, 0);
  ASSERT_EQ(c.m_fir.m_taps, 1001);
  for (int i = 1; i <= 1001; ++i) ASSERT_EQ(Feed(c, 5.0f), 0.0f) << i;
  EXPECT_NEAR(Feed(c, 5.0f), 0.0f, 1e-4);  // a high-pass removes DC
  for (int i = 0; i < 3000; ++i) Feed(c, 5.0f);
  EXPECT_EQ(c.m_fir.m_sampleCount, 1002);  // stops counting once full

  CQltHardwareFIRFilterCh shortest(1, 0, 1000, 100000, 3);  // taps raised to 51, notch on
  EXPECT_EQ(shortest.m_fir.m_taps, 51);
  EXPECT_TRUE(shortest.m_notchOn);
  EXPECT_FALSE(shortest.m_glitchOn);
}

TEST(FIRConverter, GlitchHoldCountsAcrossAcceptedSamples) {
  CQltHardwareFIRFilterCh c(1, 0, 1000, 1000, 4);
  ASSERT_TRUE(c.m_glitchOn);
  Feed(c, 20000);
  for (int i = 1; i <= 4; ++i) {
    Feed(c, 32768);
    EXPECT_EQ(c.m_held, 20000.0f);
    EXPECT_EQ(c.m_glitchCount, i);
  }
  Feed(c, 32768);  // the fifth goes through
  EXPECT_EQ(c.m_held, 32768.0f);
  EXPECT_EQ(c.m_glitchCount, 0);
  Feed(c, 0);  // a 0 word reads the held value and changes nothing
  EXPECT_EQ(c.m_held, 32768.0f);
  Feed(c, 32768);  // held inside the band: an ordinary word
  EXPECT_EQ(c.m_glitchCount, 0);
}

TEST(SKEVConverter, GlitchHoldAndHighPass) {
  CQltHardwareChVX2SKEV c(1, 0, 1000, 0, 0);  // no high-pass: the held values are visible
  EXPECT_EQ(Feed(c, 20000), 20000.0f);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Feed(c, 32768), 20000.0f) << i;
  EXPECT_EQ(Feed(c, 32768), 32768.0f);
  EXPECT_EQ(Feed(c, 0), 32768.0f);
  EXPECT_EQ(Feed(c, 100), 100.0f);
  EXPECT_EQ(Feed(c, 32768), 100.0f);
  EXPECT_EQ(Feed(c, 101), 101.0f);  // an accepted word resets the count
  EXPECT_EQ(c.m_glitchCount, 0);

  CQltHardwareChVX2SKEV hp(1, 0, 1000, 500, 1);
  EXPECT_EQ(hp.m_highPass.m_warmupLength, 2000);  // int(2 / 0.00025) lowered to 2 x rate
}

// The glitch holds start from the first word the unit sent, never from a held 0 of their own: a
// stream that opens at mid-scale (32768, the word of a link not up yet) reads mid-scale from its
// first sample, and a lost sample (0) before any word goes through as sent.
TEST(GlitchHold, StartsFromTheFirstWordTheUnitSent) {
  CQltHardwareChVX2SKEV skev(1, 0, 1000, 0, 0);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(Feed(skev, 32768), 32768.0f) << i;
  CQltHardwareChVX2SKEV lost(1, 0, 1000, 0, 0);
  EXPECT_EQ(Feed(lost, 0), 0.0f);
  EXPECT_EQ(Feed(lost, 20000), 20000.0f);  // the hold starts here
  EXPECT_EQ(Feed(lost, 32768), 20000.0f);
  EXPECT_EQ(Feed(lost, 0), 20000.0f);

  // The FIR high-pass sees mid-scale from its first sample: a steady input reads 0 once its
  // line is full.
  CQltHardwareFIRFilterCh fir(1, 0, 1000, 100000, 4);
  ASSERT_EQ(fir.m_fir.m_taps, 51);
  for (int i = 0; i <= 51; ++i) Feed(fir, 32768);
  for (int i = 0; i < 10; ++i) EXPECT_NEAR(Feed(fir, 32768), 0.0f, 0.05f) << i;
  EXPECT_EQ(fir.m_held, 32768.0f);
  CQltHardwareFIRFilterCh firLost(1, 0, 1000, 100000, 4);
  Feed(firLost, 0);
  EXPECT_FALSE(firLost.m_holding);
  Feed(firLost, 30000);
  Feed(firLost, 32768);
  EXPECT_EQ(firLost.m_held, 30000.0f);
  EXPECT_EQ(firLost.m_glitchCount, 1);
}

TEST(NotchConverter, SuppressesItsFrequency) {
  CQltHardwareNotchFilterCh c(1, 0, 1000, 50, 1);
  double peak = 0;
  for (int i = 0; i < 4000; ++i) {
    const float y = Feed(c, static_cast<float>(1000.0 * std::sin(2 * M_PI * 50 * i / 1000.0)));
    if (i > 3000) peak = std::max(peak, std::fabs(static_cast<double>(y)));
  }
  EXPECT_LT(peak, 10.0);
  CQltHardwareNotchFilterCh zeroRate(1, 0, 0, 50, 1);
  EXPECT_EQ(Feed(zeroRate, 3), 3.0f);
}

TEST(DerivativeConverter, ConstantInput) {
  CQltHardwareDerivativeCh d(1, 0);
  CQltHardwareRespCh r(1, 0);
  const float expected[] = {1, 2, 3, 2, 1, 0, 0, 0};
  for (float e : expected) {
    EXPECT_EQ(Feed(d, 1), e);
    EXPECT_EQ(Feed(r, 1), e);
  }
}

// Two packed signals whose relative spreads are equal give R = 1, SpO2 85.
std::uint32_t PackedWord(int i) {
  const std::uint32_t v = i % 2 ? 200 : 100;
  return (v << 16) | v;
}

TEST(SpO2Converter, FollowsAfterFourEqualEstimates) {
  CQltHardwareSPO2Ch c(1, 0, 10);
  int n = 0;
  auto second = [&] {  // one update per 11 words at rate 10
    float out = 0;
    for (int i = 0; i < 11; ++i, ++n) {
      const std::uint32_t w = PackedWord(n);
      const float raw = static_cast<float>(w);
      out = c.ConvertWord(&raw, w);
    }
    return out;
  };
  EXPECT_EQ(second(), 80.0f);
  EXPECT_EQ(c.m_candidate, 85);
  EXPECT_EQ(second(), 80.0f);
  EXPECT_EQ(second(), 80.0f);
  EXPECT_EQ(second(), 85.0f);
}

TEST(SpO2Converter, SplitsTheExactWordAndSaturatesTheEstimate) {
  CQltHardwareSPO2Ch c(1, 0, 4);
  const std::uint32_t w = 0x0100FFFFu;  // not representable as a float
  const float raw = static_cast<float>(w);
  c.ConvertWord(&raw, w);
  EXPECT_EQ(c.m_high.m_values[0], 0x0100);
  EXPECT_EQ(c.m_low.m_values[0], 0xFFFF);

  // A flat low signal makes the ratio infinite: the estimate saturates to 80.
  CQltHardwareSPO2Ch flat(1, 0, 4);
  for (int i = 0; i < 50; ++i) {
    const std::uint32_t v = ((i % 2 ? 300u : 100u) << 16) | 100u;
    const float f = static_cast<float>(v);
    EXPECT_EQ(flat.ConvertWord(&f, v), 80.0f);
  }
  EXPECT_EQ(flat.m_candidate, 80);

  // Zero means: the output falls back to 80.
  CQltHardwareSPO2Ch zero(1, 0, 2);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Feed(zero, 0.0f), 80.0f);
}

TEST(VX2SpO2Converter, UndershootTruncatesAtZero) {
  CQltHardwareVX2SPO2Ch c(1, 0, 100);
  for (int i = 0; i < 500; ++i) Feed(c, 32767.0f);  // signal A at full scale
  unsigned highest = 0;
  for (int i = 0; i < 500; ++i) {
    Feed(c, 0.0f);  // then a step to 0: the low-pass undershoots below 0
    highest = std::max(highest, c.m_latestA);
  }
  EXPECT_LE(highest, 32767u);
  EXPECT_EQ(c.m_latestA, 0u);
  EXPECT_EQ(c.m_output, 80.0f);
}

TEST(VX2SpO2Converter, LowEstimateOnlyAfterAQuietSpell) {
  // Equal relative spreads on A and B: R = 1, w = 85, below 87: taken only after 5 s.
  const float rate = 50;
  CQltHardwareVX2SPO2Ch c(1, 0, rate);
  auto word = [](int i) {
    const float v = (i / 2) % 20 < 10 ? 1000.0f : 2000.0f;
    return (i % 2) ? v + 32768.0f : v;
  };
  int i = 0;
  for (; i < 240; ++i) EXPECT_EQ(Feed(c, word(i)), 80.0f) << i;
  float out = 0;
  for (; i < 2000; ++i) out = Feed(c, word(i));
  EXPECT_NEAR(out, 85.0f, 1.0f);
}

TEST(PulseConverter, ApproachesLargeJumpsSlowly) {
  CQltHardwareVx2PulseCh c(1, 0, 1000);
  EXPECT_EQ(c.m_savitsky.m_length, 301);
  for (int i = 0; i < 1001; ++i) EXPECT_NEAR(Feed(c, 500.0f), 0.0f, 1e-3);  // derivative of a constant
  EXPECT_EQ(c.m_priming, 1001.0f);
  Feed(c, 700.0f);
  EXPECT_FLOAT_EQ(c.m_previous, 501.0f);
  EXPECT_EQ(c.m_excursion, 200);
  Feed(c, 700.0f);
  EXPECT_FLOAT_EQ(c.m_previous, 501.0f + 199.0f / 200.0f);
  Feed(c, 450.0f);  // crossed back below: the excursion ends
  EXPECT_EQ(c.m_excursion, 0);
  Feed(c, 450.0f);
  EXPECT_EQ(c.m_previous, 450.0f);

  CQltHardwareVx2PulseCh slow(1, 0, 1);  // too short for a derivative: zero weights
  EXPECT_EQ(Feed(slow, 5.0f), 0.0f);
}

}  // namespace
