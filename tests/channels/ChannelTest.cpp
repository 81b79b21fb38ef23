/*
 * Tests the channel classes a driver fills with raw sample words: analog input, digital input and
 * DAC channels. Most tests build a channel through PrepareChannel, which clears its modes, sets
 * its rates, designs the anti-alias filter and adds one identity mode whose converter AddMode
 * builds. Samples go in through AddSample as words of several widths and signs, and GetValue
 * returns what was gathered since the last read and then restarts the gathering. Other tests check
 * mode selection, calibration, the converter chosen for each code, the anti-alias cutoff, mode
 * export, and what copying, moving and vector growth keep.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "qltBase/channels/AnalogInChannel.h"
#include "qltBase/channels/DacChannel.h"
#include "qltBase/channels/DigInputChannel.h"
#include "qltBase/channels/QltHardware73xDoutCh.h"
#include "qltBase/channels/QltHardwareAudioBeep.h"
#include "qltBase/channels/QltHardwareBioTempCh.h"
#include "qltBase/channels/QltHardwareChVX2SKEV.h"
#include "qltBase/channels/QltHardwareClampDataCh.h"
#include "qltBase/channels/QltHardwareCMBIOCh.h"
#include "qltBase/channels/QltHardwareDerivativeCh.h"
#include "qltBase/channels/QltHardwareEMBIOCh.h"
#include "qltBase/channels/QltHardwareFilterCh.h"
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

// Vector growth moves channels (keeping their converters) only when the move cannot throw.
static_assert(std::is_nothrow_move_constructible_v<CAnalogInChannel>);
static_assert(std::is_nothrow_move_constructible_v<CDigInputChannel>);
static_assert(std::is_nothrow_move_constructible_v<CDacChannel>);

// A mode whose calibration is the identity (raw r reads r units).
ChannelModeSpec IdentitySpec(const char* label = "Id") {
  // Two calibration points, raw 0 at 0 units and raw 1 at 1 unit, give gain 1 and offset 0, so a
  // word r reads r.
  ChannelModeSpec s;
  s.m_displayMax = 10;
  s.m_displayMin = -10;
  s.m_upperUnits = 1;
  s.m_upperRaw = 1;
  s.m_lowerUnits = 0;
  s.m_lowerRaw = 0;
  s.m_modeUnits = "V";
  s.m_modeLabel = label;
  return s;
}

// A channel with one identity mode of the given converter type, rates as a driver's set-up
// leaves them (decimation 1 at 1000 Hz unless told otherwise).
void PrepareChannel(CHardwareChannel& ch, int converterType, int highPass = -1, int lowPass = -1, int subtype = 0,
           float hwRate = 1000, float cutoff = 0.5f) {
  int zero = 0;
  // Zero mode and aux counts empty the mode list before the one mode below is added.
  ch.ClearModes(&zero, &zero);
  ch.m_hwRate = hwRate;
  // m_outRate equal to m_hwRate gives the decimation of 1 the comment above names.
  ch.m_outRate = hwRate;
  ch.m_cutoff = cutoff;
  // The filter is designed before AddMode, which may lower the cutoff and redesign it, as
  // AntiAliasDecisions checks.
  DesignLowHighPass(ch.m_antiAlias, cutoff, hwRate, 0, 0);
  // AddMode also builds the converter for converterType, so every prepared channel has one.
  ch.AddMode(IdentitySpec(), "V", "Id", highPass, lowPass, subtype, converterType);
}

TEST(Channel, Construction) {
  CAnalogInChannel ch;
  EXPECT_EQ(ch.m_label, "-");
  ASSERT_EQ(ch.m_modes.size(), 1u);
  EXPECT_EQ(ch.m_originalModes.size(), 1u);
  const CChannelMode& m = ch.m_modes[0];
  EXPECT_EQ(m.m_modeUnits, "Volts");
  EXPECT_EQ(m.m_modeLabel, "Record");
  EXPECT_EQ(m.m_upperRaw, 65535.0f);
  EXPECT_EQ(m.m_highPass, -1);
  EXPECT_EQ(m.m_converterType, 0);
  EXPECT_EQ(ch.m_gain, 1.0f);
  EXPECT_EQ(ch.m_modeMarker, 0);
  EXPECT_EQ(ch.m_hwRate, 1000.0f);
  EXPECT_EQ(ch.m_cutoff, 1.0f);
  // No converter exists until a mode is set.
  EXPECT_EQ(ch.m_converter, nullptr);
  EXPECT_EQ(ch.GetModeUnits(), "Volts");
  CDigInputChannel din;
  EXPECT_EQ(din.m_bits, 0u);
  CDacChannel dac;
  EXPECT_EQ(dac.m_limits.m_maxPulses, 15);
  EXPECT_EQ(dac.m_limits.m_reserved, 31);
  EXPECT_FLOAT_EQ(dac.m_limits.m_minTimeStep, 0.00001f);
}

TEST(Channel, ClearModes) {
  CAnalogInChannel ch;
  PrepareChannel(ch, 102);
  ch.m_modeIndex = 3;
  const int modes = 4, aux = 2, negative = -1;
  ch.ClearModes(&modes, &aux);
  EXPECT_TRUE(ch.m_modes.empty());
  EXPECT_GE(ch.m_auxEntries.capacity(), 2u);
  EXPECT_EQ(ch.m_modeIndex, 0);
  EXPECT_EQ(ch.m_modeMarker, -1);
  EXPECT_EQ(ch.m_originalModes.size(), 1u);  // the driver-defined list and the converter stay
  EXPECT_NE(ch.m_converter, nullptr);
  // Negative counts must not throw.
  EXPECT_NO_THROW(ch.ClearModes(&negative, &negative));
  // With no mode left GetModeUnits reports "Error".
  EXPECT_EQ(ch.GetModeUnits(), "Error");
}

TEST(Channel, NoConverterUsesTheChannelCalibration) {
  CAnalogInChannel ch;  // before any SetMode
  ch.m_gain = 2;
  ch.m_offset = 1;
  const std::uint16_t w = 3;
  // No converter: gain * raw + offset = 2 * 3 + 1 = 7.
  ch.AddSample(&w);
  EXPECT_EQ(ch.GetValue(), 7.0);
}

TEST(Channel, AddSampleWordKindsAndMean) {
  CAnalogInChannel ch;
  PrepareChannel(ch, 0);
  const std::uint16_t u16 = 1;
  const std::int16_t i16 = 3;
  ch.AddSample(&u16);
  ch.AddSample(&i16);
  // Mean of 1 and 3; the read also restarts the count, so the next read has nothing and gives NaN.
  EXPECT_EQ(ch.GetValue(), 2.0);
  EXPECT_TRUE(std::isnan(ch.GetValue()));  // nothing added since
  EXPECT_EQ(ch.m_count, 0);

  const struct {
    std::uint32_t u32;
    double expected;
  } words[] = {{0xFFFFFFFFu, 4294967296.0}, {0x80000000u, 2147483648.0}, {16777217u, 16777216.0}};
  for (const auto& c : words) {
    CAnalogInChannel fresh;  // first Step primes: the output equals the input
    PrepareChannel(fresh, 0);
    fresh.AddSample(&c.u32);
    EXPECT_EQ(fresh.GetValue(), c.expected);
  }
  const std::int32_t i32 = -5;
  const std::int16_t neg = -32768;
  ch.AddSample(&i32);
  ch.AddSample(&neg);
  // Signed words keep their sign: (-5 - 32768) / 2 = -16386.5.
  EXPECT_EQ(ch.GetValue(), (-5.0 - 32768.0) / 2);
}

TEST(Channel, SinglePrecisionCalibrationDoubleSum) {
  // The default mode: 5 units at raw 65535, -5 at raw 0; gain and offset are f32 results.
  CAnalogInChannel ch;
  ch.SetMode();
  volatile float du = 10.0f, dr = 65535.0f;  // volatile: no constant folding in other precision
  // Gain is 10 units over 65535 raw steps, computed in float as the channel does.
  const float gain = du / dr;
  volatile float g = gain, upper = 65535.0f;
  const float offset = 5.0f - g * upper;
  EXPECT_EQ(ch.m_gain, gain);
  EXPECT_EQ(ch.m_offset, offset);

  // Each word kind: nearest float, then gain * raw + offset in single precision (the filter of
  // a new channel is the identity), summed in double.
  const std::uint16_t u16 = 12345;
  const std::int16_t i16 = -12345;
  const std::int32_t i32 = 16777217;  // rounds to 16777216 as a float
  const std::uint32_t u32 = 4000000001u;
  // Nearest floats of the four words: 4000000001 is not representable and rounds to 4000000000.
  const float raws[] = {12345.0f, -12345.0f, 16777216.0f, 4000000000.0f};
  for (int k = 0; k < 4; ++k) {
    CAnalogInChannel c;
    c.SetMode();
    switch (k) {
      case 0: c.AddSample(&u16); break;
      case 1: c.AddSample(&i16); break;
      case 2: c.AddSample(&i32); break;
      default: c.AddSample(&u32); break;
    }
    // volatile keeps the expected value in single precision, neither widened nor fused.
    volatile float raw = raws[k], vg = c.m_gain, vo = c.m_offset;
    const float product = vg * raw;
    const float y = product + vo;
    EXPECT_EQ(c.GetValue(), static_cast<double>(y)) << k;
  }

  // The running sum is a double: a small value after a large one is not lost.
  CAnalogInChannel sum;
  PrepareChannel(sum, 0);
  const std::int32_t big = 16777216, one = 1;
  sum.AddSample(&big);
  sum.AddSample(&one);
  // 16777216 + 1 is exact in a double sum, so the mean is 8388608.5; a float sum would round back
  // to 16777216.
  EXPECT_EQ(sum.GetValue(), 16777217.0 / 2);
}

TEST(Channel, DecimationMeanThroughTheAntiAliasFilter) {
  CAnalogInChannel ch;
  PrepareChannel(ch, 0, -1, -1, 0, 10000, 0.05f);  // decimation 10
  // A nonzero coefficient shows the filter is not the identity, so the samples below go through
  // it.
  ASSERT_NE(ch.m_antiAlias.m_coef[0][1], 0.0);
  const std::int16_t level = 1200;
  for (int out = 0; out < 5; ++out) {
    for (int d = 0; d < 10; ++d) ch.AddSample(&level);
    // A constant level passes the filter unchanged, so each mean of 10 words is 1200.
    EXPECT_NEAR(ch.GetValue(), 1200.0, 1e-9);
  }
  // Alternating words around a level average out over the decimation.
  const std::int16_t hi = 1300, lo = 1100;
  double v = 0;
  for (int out = 0; out < 50; ++out) {
    for (int d = 0; d < 10; ++d) ch.AddSample(d % 2 ? &hi : &lo);
    v = ch.GetValue();
  }
  // 1100 and 1300 alternate, so after 50 outputs the mean is within 1 of 1200.
  EXPECT_NEAR(v, 1200.0, 1.0);
}

TEST(Channel, DacKeepsTheLargestValue) {
  CDacChannel dac;
  // A new DAC channel reads 0; after a read its maximum restarts at the lowest double, which a
  // read with no samples returns.
  EXPECT_EQ(dac.GetValue(), 0.0);
  EXPECT_EQ(dac.GetValue(), std::numeric_limits<double>::lowest());
  PrepareChannel(dac, 0);
  const std::int16_t a = -4, b = 9, c = 2;
  for (const std::int16_t* w : {&a, &b, &c}) dac.AddSample(w);
  const std::uint32_t big = 100;
  dac.AddSample(&big);
  // The largest of -4, 9, 2 and 100 across word kinds; the next read sees only -4.
  EXPECT_EQ(dac.GetValue(), 100.0);
  dac.AddSample(&a);
  EXPECT_EQ(dac.GetValue(), -4.0);
  EXPECT_EQ(dac.m_count, 0);  // no sum is kept

  DacChannelLimits limits = DacChannelLimits::Defaults();
  limits.m_maxLevel = 10;
  // A negative buffer length is stored as given in both copies of the limits.
  limits.m_bufferLength = -256;
  dac.SetLimits(limits);
  EXPECT_EQ(dac.m_limits.m_maxLevel, 10.0f);
  EXPECT_EQ(dac.m_settings.m_limits.m_bufferLength, -256);
}

TEST(Channel, DigitalInputOrsUnsignedWords) {
  CDigInputChannel din;
  PrepareChannel(din, 0);
  const std::uint16_t a = 0x0101;
  const std::uint32_t b = 0x80010000u;
  din.AddSample(&a);
  din.AddSample(&b);
  // 0x0101 | 0x80010000 = 0x80010101; ORed words add nothing to the count.
  EXPECT_EQ(din.m_bits, 0x80010101u);
  EXPECT_EQ(din.m_count, 0);
  const std::int16_t s = 4;  // signed words take the plain path
  din.AddSample(&s);
  // A signed word goes through the identity calibration like an analog sample.
  EXPECT_EQ(din.GetValue(), 4.0);
}

TEST(SetMode, CalibrationEdgeCases) {
  CAnalogInChannel ch;
  ChannelModeSpec s = IdentitySpec();
  s.m_upperUnits = 10;
  s.m_lowerUnits = -10;
  s.m_upperRaw = 0;
  s.m_lowerRaw = 0;
  int zero = 0;
  ch.ClearModes(&zero, &zero);
  // Equal raw points carry no span, so AddBasicMode replaces them with the units, 10 and -10,
  // giving gain 1 and offset 0.
  ch.AddBasicMode(s);
  EXPECT_EQ(ch.m_modes[0].m_upperRaw, 10.0f);
  EXPECT_EQ(ch.m_modes[0].m_lowerRaw, -10.0f);
  EXPECT_EQ(ch.m_gain, 1.0f);
  EXPECT_EQ(ch.m_offset, 0.0f);

  s.m_upperUnits = s.m_lowerUnits = 3;
  // Now both raws become 3 as well: gain (3 - 3) / (3 - 3) is NaN, yet SetMode below still builds
  // a converter.
  ch.AddBasicMode(s);
  ch.m_modeIndex = 1;
  ch.SetMode();
  EXPECT_TRUE(std::isnan(ch.m_gain));
  ASSERT_NE(ch.m_converter, nullptr);

  // An index outside the list changes nothing and keeps the converter.
  auto* before = ch.m_converter.get();
  // -1, the list size 2, and 100 are all outside the two modes.
  for (int bad : {-1, 2, 100}) {
    ch.m_modeIndex = bad;
    ch.SetMode();
    EXPECT_EQ(ch.m_converter.get(), before);
    EXPECT_EQ(ch.GetModeUnits(), "Error");
  }
}

TEST(SetMode, AddModeLeavesTheFirstModeCurrent) {
  CAnalogInChannel ch;
  PrepareChannel(ch, 0);
  // Appending a second mode keeps index 0 current, so the converter stays the units one for code 0
  // until SetMode selects index 1.
  ch.AddMode(IdentitySpec(), "Ohm", "Second", -1, -1, 0, 102);
  EXPECT_EQ(ch.m_modeIndex, 0);
  EXPECT_EQ(typeid(*ch.m_converter), typeid(CQltHardwareChUnitsConverter));
  EXPECT_EQ(ch.m_originalModes.size(), 2u);
  EXPECT_EQ(ch.m_modes[1].m_modeUnits, "Ohm");
  EXPECT_EQ(ch.m_modes[1].m_converterType, 102);
  ch.m_modeIndex = 1;
  ch.SetMode();
  EXPECT_EQ(typeid(*ch.m_converter), typeid(CQltHardwareGSRCh));
  EXPECT_EQ(ch.GetModeUnits(), "Ohm");
}

// Rules the table shows: 101 and 4 filter only with a high-pass above 0, 114 uses a plain filter
// up to 500 and FIR above, 100 needs a nonzero subtype for a temperature converter, and unlisted
// codes get the units converter.
TEST(SetMode, ConverterCodeTable) {
  const struct {
    int code, highPass, lowPass, subtype;
    const std::type_info& type;
  } cases[] = {
      {0, -1, -1, 0, typeid(CQltHardwareChUnitsConverter)},
      {3, 100, 10, 0, typeid(CQltHardwareChUnitsConverter)},
      {7, -1, -1, 0, typeid(CQltHardwareChUnitsConverter)},
      {110, -1, -1, 0, typeid(CQltHardwareChUnitsConverter)},
      {101, 100, -1, 0, typeid(CQltHardwareFilterCh)},
      {101, 0, -1, 0, typeid(CQltHardwareChUnitsConverter)},
      {4, 0, -1, 0, typeid(CQltHardwareChUnitsConverter)},
      {4, 1, -1, 0, typeid(CQltHardwareFilterCh)},
      {114, 0, -1, 0, typeid(CQltHardwareChUnitsConverter)},
      {114, 500, -1, 0, typeid(CQltHardwareFilterCh)},
      {114, 501, -1, 0, typeid(CQltHardwareFIRFilterCh)},
      {100, -1, -1, 0, typeid(CQltHardwareChUnitsConverter)},
      {100, -1, -1, 3, typeid(CQltHardwareTemperatureCh)},
      {102, -1, -1, 0, typeid(CQltHardwareGSRCh)},
      {103, -1, -1, 0, typeid(CQltHardwareLeadOffCh)},
      {104, -1, -1, 0, typeid(CQltHardwareBioTempCh)},
      {105, -1, -1, 0, typeid(CQltHardwareTMBIO_OhmCh)},
      {106, -1, -1, 0, typeid(CQltHardwareEMBIOCh)},
      {107, -1, -1, 0, typeid(CQltHardwareRespCh)},
      {108, -1, -1, 0, typeid(CQltHardwareCMBIOCh)},
      {109, -1, -1, 0, typeid(CQltHardware73xDoutCh)},
      {111, -1, -1, 0, typeid(CQltHardwareDerivativeCh)},
      {115, -1, -1, 0, typeid(CQltHardwareMorvaLeadOffCh)},
      {116, -1, -1, 0, typeid(CQltHardwareMorvaLeadOffPosNegCh)},
      {117, -1, -1, 0, typeid(CQltHardwareSPO2Ch)},
      {118, -1, -1, 0, typeid(CQltHardwareClampDataCh)},
      {119, -1, -1, 0, typeid(CQltHardwareTreloRespCh)},
      {120, 50, 1, 0, typeid(CQltHardwareNotchFilterCh)},
      {122, -1, -1, 0, typeid(CQltHardwareVX2SPO2Ch)},
      {123, -1, -1, 0, typeid(CQltHardwareGSR830Ch)},
      {124, -1, -1, 0, typeid(CQltHardwareAudioBeep)},
      {125, -1, -1, 0, typeid(CQltHardwareVx2PulseCh)},
      {126, 500, -1, 1, typeid(CQltHardwareChVX2SKEV)},
      {999, -1, -1, 0, typeid(CQltHardwareChUnitsConverter)},
  };
  for (const auto& c : cases) {
    CAnalogInChannel ch;
    PrepareChannel(ch, c.code, c.highPass, c.lowPass, c.subtype);
    ASSERT_NE(ch.m_converter, nullptr) << c.code;
    EXPECT_EQ(typeid(*ch.m_converter), c.type) << c.code << " hp " << c.highPass;
  }
  CAnalogInChannel temp;
  PrepareChannel(temp, 100, -1, -1, 4);
  // The subtype picks the thermistor table.
  EXPECT_EQ(static_cast<CQltHardwareTemperatureCh&>(*temp.m_converter).m_table, ThermistorTable(4));
  CAnalogInChannel clamp;
  PrepareChannel(clamp, 118);
  // The clamp converter takes its display maximum, 10, from the mode.
  EXPECT_EQ(static_cast<CQltHardwareClampDataCh&>(*clamp.m_converter).m_displayMax, 10.0f);
}

// The cutoff only moves down: the filter is redesigned only when the ratio a code asks for is
// below the current cutoff, e.g. code 4 with low-pass 80 at 1000 Hz asks 0.04 below 0.05, while
// 100 asks 0.05 and nothing changes.
TEST(SetMode, AntiAliasDecisions) {
  const struct {
    int code, lowPass, subtype;
    float hwRate, cutoffBefore, cutoffAfter;
  } cases[] = {
      {4, 100, 0, 1000, 0.05f, 0.05f},   // v = 0.05 is not below 0.05
      {4, 80, 0, 1000, 0.05f, 0.04f},    // redesigned at 0.04
      {3, 40, 0, 2000, 1.0f, 0.05f},     // 5 x 40 / 4000
      {7, 40, 0, 2000, 0.05f, 0.05f},
      {101, -1, 0, 1000, 0.5f, 0.5f},    // no low-pass setting
      {100, 100, 0, 1000, 0.5f, 0.5f},   // subtype 0: no request
      {100, 100, 1, 1000, 0.5f, 0.005f}, // w = 10 Hz
      {102, 100, 0, 1000, 0.5f, 0.005f},
      {103, 100, 0, 1000, 0.5f, 0.5f},   // lead-off: no request
      {126, 10, 0, 1000, 0.5f, 0.25f},   // fixed quarter
      {126, 0, 0, 1000, 0.5f, 0.5f},     // but only with a low-pass setting
      {126, 10, 0, 1000, 0.2f, 0.2f},
      {999, 100, 0, 1000, 0.5f, 0.5f},
  };
  for (const auto& c : cases) {
    CAnalogInChannel ch;
    PrepareChannel(ch, c.code, -1, c.lowPass, c.subtype, c.hwRate, c.cutoffBefore);
    EXPECT_FLOAT_EQ(ch.m_cutoff, c.cutoffAfter) << c.code << " lp " << c.lowPass;
    BiquadFilter expected;
    DesignLowHighPass(expected, ch.m_cutoff, c.hwRate, 0, 0);
    // The filter must match one designed afresh from the final cutoff.
    EXPECT_EQ(ch.m_antiAlias.m_coef[0][0], expected.m_coef[0][0]) << c.code;
  }
}

TEST(SetMode, CalibrationSetterReachesTheConverter) {
  CAnalogInChannel ch;
  PrepareChannel(ch, 105);
  ch.SetCalibration(2.0f, -1.0f);
  EXPECT_EQ(ch.m_gain, 2.0f);
  EXPECT_EQ(ch.m_converter->m_gain, 2.0f);
  EXPECT_EQ(ch.m_converter->m_offset, -1.0f);
  const std::uint16_t w = 5;
  ch.AddSample(&w);
  // With gain 2 and offset -1 reaching the converter, word 5 reads 2 * 5 - 1 = 9.
  EXPECT_EQ(ch.GetValue(), 9.0);
  CAnalogInChannel bare;  // no converter yet
  // Without a converter only the channel's own calibration changes.
  bare.SetCalibration(3.0f, 0.0f);
  EXPECT_EQ(bare.m_gain, 3.0f);
}

TEST(SetMode, SpO2ThroughTheChannelGetsTheExactWord) {
  CAnalogInChannel ch;
  PrepareChannel(ch, 117);
  // 0x0100FFFF exceeds 2^24, so a float would lose its low bits; the converter gets the word
  // itself and splits it into 0xFFFF and 0x0100.
  const std::uint32_t w = 0x0100FFFFu;
  ch.AddSample(&w);
  auto& spo2 = static_cast<CQltHardwareSPO2Ch&>(*ch.m_converter);
  EXPECT_EQ(spo2.m_low.m_values[0], 0xFFFF);
  EXPECT_EQ(spo2.m_high.m_values[0], 0x0100);
}

TEST(ExportModes, OptionTypeDiffers) {
  CAnalogInChannel ch;
  PrepareChannel(ch, 0);
  ch.AddMode(IdentitySpec(), "V", "Second", -1, -1, 0, 0);
  std::vector<std::string> options{"x"};
  int optionType = 7;
  std::vector<CChannelMode> modes;
  // The incoming options are replaced by "Off" and each mode's label, and option type 7 comes back
  // as 0, the modes' converter type.
  EXPECT_EQ(ch.ExportModes(options, optionType, modes), 0);
  EXPECT_EQ(options, (std::vector<std::string>{"Off", "Id", "Second"}));
  EXPECT_EQ(optionType, 0);
  ASSERT_EQ(modes.size(), 2u);
  EXPECT_EQ(modes[1].m_modeLabel, "Second");
}

TEST(ExportModes, RecordModesStayForTypeFour) {
  CAnalogInChannel ch;
  int zero = 0;
  ch.ClearModes(&zero, &zero);
  // Three modes of converter type 4, matching the option type passed in.
  for (const char* label : {"A", "B", "C"}) ch.AddMode(IdentitySpec(), "V", label, 1000, -1, 0, 4);
  std::vector<std::string> options{"Off", "Record"};
  int optionType = 4;
  std::vector<CChannelMode> modes;
  ch.ExportModes(options, optionType, modes);
  EXPECT_EQ(options, (std::vector<std::string>{"Off", "A", "B", "C"}));
  EXPECT_EQ(optionType, 4);
  EXPECT_EQ(modes.size(), 3u);

  // A record with more modes than the channel keeps its extra modes, each named once.
  CChannelMode extra(IdentitySpec("D"));
  modes.push_back(extra);
  options = {"Off", "Record"};
  ch.ExportModes(options, optionType, modes);
  EXPECT_EQ(options, (std::vector<std::string>{"Off", "A", "B", "C", "D"}));
  // The record's extra mode D is added to the channel, which now has four modes.
  EXPECT_EQ(ch.m_modes.size(), 4u);
}

TEST(ExportModes, DefaultBncMode) {
  CChannelMode m(IdentitySpec());
  m.m_converterType = 5;
  // Resets the mode to a ±10 V BNC mode over raw 0 to 65535 with converter type 0 and no
  // high-pass.
  CHardwareChannel::DefaultBncMode(&m);
  EXPECT_EQ(m.m_displayMax, 10.0f);
  EXPECT_EQ(m.m_lowerUnits, -10.0f);
  EXPECT_EQ(m.m_upperRaw, 65535.0f);
  EXPECT_EQ(m.m_modeUnits, "Volts");
  EXPECT_EQ(m.m_modeLabel, "BNC");
  EXPECT_EQ(m.m_converterType, 0);
  EXPECT_EQ(m.m_highPass, -1);
}

TEST(ChannelCopy, CopyConstructionDropsOnlyTheConverter) {
  CAnalogInChannel a;
  PrepareChannel(a, 105, -1, -1, 0, 2000, 0.1f);
  a.SetLabel("Ch1");
  const std::int16_t w = 8;
  a.AddSample(&w);
  CAnalogInChannel b(a);
  EXPECT_EQ(b.m_converter, nullptr);
  // Count, sum, rates, label and filter come along; only the converter is left null.
  EXPECT_EQ(b.m_count, 1);
  EXPECT_EQ(b.m_hwRate, 2000.0f);
  EXPECT_EQ(b.m_label, "Ch1");
  EXPECT_EQ(b.m_antiAlias.m_coef[0][0], a.m_antiAlias.m_coef[0][0]);
  b.AddSample(&w);  // no converter: the channel's own calibration
  // The copied 8 plus a second 8 over two samples gives 8.
  EXPECT_NEAR(b.GetValue(), 8.0, 1e-9);
  // SetMode rebuilds the converter from the copied mode's type 105.
  b.SetMode();
  EXPECT_EQ(typeid(*b.m_converter), typeid(CQltHardwareTMBIO_OhmCh));
}

// Copy and move assignment follow one rule: the target keeps its rates and cutoff (and an
// output channel its maximum), the count and filter restart, the converter is dropped.
TEST(ChannelCopy, AssignmentRules) {
  for (const bool move : {false, true}) {
    SCOPED_TRACE(move ? "move" : "copy");
    CAnalogInChannel src;
    PrepareChannel(src, 105, -1, -1, 0, 2000, 0.1f);
    src.SetLabel("Src");
    const std::int16_t w = 8;
    src.AddSample(&w);
    const double sum = src.m_sum;
    CAnalogInChannel dst;
    PrepareChannel(dst, 0, -1, -1, 0, 500, 0.05f);
    const float outRate = dst.m_outRate;
    if (move)
      dst = std::move(src);
    else
      dst = src;
    EXPECT_EQ(dst.m_count, 0);
    // The sum is copied from the source while the count restarts at 0.
    EXPECT_EQ(dst.m_sum, sum);
    EXPECT_EQ(dst.m_hwRate, 500.0f);  // rates and cutoff stay the target's
    EXPECT_EQ(dst.m_cutoff, 0.05f);
    EXPECT_EQ(dst.m_outRate, outRate);
    EXPECT_EQ(dst.m_antiAlias.m_coef[0][1], 0.0);  // filter reset
    EXPECT_EQ(dst.m_converter, nullptr);
    EXPECT_EQ(dst.m_label, "Src");
    EXPECT_EQ(dst.m_modes[0].m_converterType, 105);

    CDacChannel d1, d2;
    d1.m_limits.m_maxLevel = 10;
    d1.m_settings.m_label = "wave";
    d1.m_maximum = 7;
    d2.m_maximum = 42;
    if (move)
      d2 = std::move(d1);
    else
      d2 = d1;
    EXPECT_EQ(d2.m_limits.m_maxLevel, 10.0f);
    EXPECT_EQ(d2.m_settings.m_label, "wave");
    // A DAC target keeps its own maximum, 42, while limits and settings come from the source.
    EXPECT_EQ(d2.m_maximum, 42.0);
  }
}

TEST(ChannelCopy, VectorGrowthKeepsConverters) {
  std::vector<CAnalogInChannel> channels;
  // 33 insertions reallocate the vector several times; the nothrow moves asserted above carry each
  // converter across.
  for (int i = 0; i < 33; ++i) {
    channels.emplace_back();
    PrepareChannel(channels.back(), 102);
  }
  for (auto& ch : channels) {
    ASSERT_NE(ch.m_converter, nullptr);
    EXPECT_EQ(typeid(*ch.m_converter), typeid(CQltHardwareGSRCh));
  }
  std::vector<CDacChannel> dacs(2);
  PrepareChannel(dacs[0], 124);
  dacs.resize(40);
  EXPECT_NE(dacs[0].m_converter, nullptr);
  std::vector<CDigInputChannel> dins(1);
  PrepareChannel(dins[0], 0);
  dins.resize(20);
  EXPECT_NE(dins[0].m_converter, nullptr);
}

}  // namespace
