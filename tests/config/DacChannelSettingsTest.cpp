#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "qltBase/config/DacChannelSettings.h"
#include "qltBase/config/MemoryByteStream.h"

namespace {

CDacChannelSettings WithDefaultLimits(int waveform) {
  CDacChannelSettings s;
  s.m_limits = DacChannelLimits::Defaults();
  s.m_waveform = waveform;
  return s;
}

bool Read(CDacChannelSettings& s, const std::string& text) {
  MemoryByteStream stream(text);
  return s.ReadDacSettings(stream);
}

}  // namespace

TEST(DacChannelSettings, DefaultsResetAndStepSizes) {
  CDacChannelSettings::s_amplitudeStep = 9.0f;
  CDacChannelSettings s;
  EXPECT_EQ(CDacChannelSettings::s_frequencyStep, 1.0f);
  EXPECT_EQ(CDacChannelSettings::s_amplitudeStep, 0.1f);
  EXPECT_EQ(CDacChannelSettings::s_timeStep, 0.1f);
  EXPECT_EQ(s.m_pulseCount, 1);
  EXPECT_EQ(s.m_pulseWidth, 1.0f);
  EXPECT_EQ(s.m_frequency, 1.0f);
  EXPECT_EQ(s.m_duration, 1.0f);
  EXPECT_EQ(s.m_limits.m_maxLevel, 0.0f);  // a new record has zero limits

  // The reset keeps the flag byte, option bits, time unit, limits, points and step sizes.
  s.m_auxFlag = true;
  s.m_optionBits = 5;
  s.m_timeUnit = 3;
  s.m_limits = DacChannelLimits::Defaults();
  s.m_customPoints = {1.0f};
  s.m_label = "x";
  s.m_amplitude = 2.0f;
  CDacChannelSettings::s_timeStep = 0.5f;
  s.ResetDacSettings();
  EXPECT_TRUE(s.m_auxFlag);
  EXPECT_EQ(s.m_optionBits, 5u);
  EXPECT_EQ(s.m_timeUnit, 3);
  EXPECT_EQ(s.m_limits.m_maxLevel, 5.0f);
  EXPECT_EQ(s.m_customPoints.size(), 1u);
  EXPECT_EQ(s.m_label, "");
  EXPECT_EQ(s.m_amplitude, 0.0f);
  EXPECT_EQ(CDacChannelSettings::s_timeStep, 0.5f);
  CDacChannelSettings::s_timeStep = 0.1f;
}

TEST(DacChannelSettings, CopyLeavesTheDerivedFields) {
  CDacChannelSettings src = WithDefaultLimits(kDacStep);
  src.m_amplitude = 1.5f;
  src.m_amplitudeStep = 0.25f;
  src.m_stepCount = 5;
  src.m_label = "L";
  src.m_customPoints = {1, 2};
  src.m_auxFlag = true;
  CDacChannelSettings::s_frequencyStep = 3.0f;

  const CDacChannelSettings copy(src);
  EXPECT_EQ(copy.m_amplitude, 1.5f);
  EXPECT_EQ(copy.m_label, "L");
  EXPECT_EQ(copy.m_customPoints, src.m_customPoints);
  EXPECT_TRUE(copy.m_auxFlag);
  EXPECT_EQ(copy.m_limits.m_maxPulses, 15);
  EXPECT_EQ(copy.m_amplitudeStep, 0.0f);
  EXPECT_EQ(copy.m_stepCount, 1);
  EXPECT_EQ(CDacChannelSettings::s_frequencyStep, 3.0f);  // copying leaves the step sizes

  CDacChannelSettings target;  // resets the step sizes
  target.m_amplitudeStep = 0.5f;
  target.m_stepCount = 9;
  target = src;
  EXPECT_EQ(target.m_amplitude, 1.5f);
  EXPECT_EQ(target.m_amplitudeStep, 0.5f);
  EXPECT_EQ(target.m_stepCount, 9);
  EXPECT_EQ(target.CompareDacSettings(src, nullptr), 0u);
}

TEST(DacChannelSettings, ReadsEveryParameterField) {
  CDacChannelSettings s;
  ASSERT_TRUE(Read(s,
                   "DAC_PARAMETERS:0.1:2.5:3.5:0.2:0.3:0.4:0.005:0.02:40:0.6:7:3:2:0.5:0.05:0.01:4:17:3.7:1"
                   ": a^b :0.5:0.7:0.8:2:5:6\n"));
  EXPECT_EQ(s.m_preTime, 0.1f);
  EXPECT_EQ(s.m_amplitude, 2.5f);
  EXPECT_EQ(s.m_stopAmplitude, 3.5f);
  EXPECT_EQ(s.m_auxLevel, 0.2f);
  EXPECT_EQ(s.m_offLevel, 0.3f);
  EXPECT_EQ(s.m_holdingLevel, 0.4f);
  EXPECT_EQ(s.m_pulseWidth, 0.005f);
  EXPECT_EQ(s.m_interval, 0.02f);
  EXPECT_EQ(s.m_frequency, 40.0f);
  EXPECT_EQ(s.m_repeatDelay, 0.6f);
  EXPECT_EQ(s.m_pulseCount, 7);
  EXPECT_EQ(s.m_trainCount, 3);
  EXPECT_EQ(s.m_duration, 2.0f);
  EXPECT_EQ(CDacChannelSettings::s_frequencyStep, 0.5f);
  EXPECT_EQ(CDacChannelSettings::s_amplitudeStep, 0.05f);
  EXPECT_EQ(CDacChannelSettings::s_timeStep, 0.01f);
  EXPECT_EQ(s.m_waveform, kDacStep);
  EXPECT_EQ(s.m_optionBits, 1u);   // 17: low four bits only
  EXPECT_EQ(s.m_timeUnit, 3);      // 3.7 truncated
  EXPECT_TRUE(s.m_biphasic);
  EXPECT_EQ(s.m_label, "a:b");
  EXPECT_EQ(s.m_followGain, 0.5f);  // as written: the output judges it
  EXPECT_EQ(s.m_s1s2Period, 0.7f);
  EXPECT_EQ(s.m_s2s3Period, 0.8f);
  EXPECT_EQ(s.m_followSource, 2);
  EXPECT_EQ(s.m_s2Count, 5);
  EXPECT_EQ(s.m_s3Count, 6);
  CDacChannelSettings reset;  // restores the shared step sizes
}

TEST(DacChannelSettings, ReadLineCases) {
  CDacChannelSettings s;
  s.m_timeUnit = 4;
  s.m_customPoints = {9.0f};
  s.m_amplitude = 3.0f;
  // The key alone gives a record in its reset state.
  ASSERT_TRUE(Read(s, "DAC_PARAMETERS\n"));
  EXPECT_EQ(s.m_timeUnit, 0);
  EXPECT_TRUE(s.m_customPoints.empty());
  EXPECT_EQ(s.m_amplitude, 0.0f);
  EXPECT_EQ(s.m_pulseCount, 1);

  ASSERT_TRUE(Read(s, "DAC_PARAMETERS:0:2.5\n"));
  EXPECT_EQ(s.m_amplitude, 2.5f);
  EXPECT_EQ(s.m_pulseWidth, 1.0f);

  // An empty integer piece reads 0; a huge time unit saturates.
  ASSERT_TRUE(Read(s, "DAC_PARAMETERS:::::::::::::::::::1e300\n"));
  EXPECT_EQ(s.m_pulseCount, 0);
  EXPECT_EQ(s.m_timeUnit, INT_MAX);

  // Only blanks are trimmed from the label.
  ASSERT_TRUE(Read(s, "DAC_PARAMETERS:::::::::::::::::::::\ta^b  \n"));
  EXPECT_EQ(s.m_label, "\ta:b");

  ASSERT_TRUE(Read(s, "DAC_CUSTOM_PARAMETERS:1:2:3\nDAC_PARAMETERS:0:1\n"));
  EXPECT_EQ(s.m_customPoints, (std::vector<float>{1, 2, 3}));

  // A record file that starts with a UTF-8 byte-order mark reads as one without it: the keys
  // are found anywhere in their line.
  ASSERT_TRUE(Read(s, "\xEF\xBB\xBF" "DAC_PARAMETERS:0:2.5\n"));
  EXPECT_EQ(s.m_amplitude, 2.5f);
  ASSERT_TRUE(Read(s, "\xEF\xBB\xBF" "DAC_CUSTOM_PARAMETERS:1:2:3\nDAC_PARAMETERS:0:1\n"));
  EXPECT_EQ(s.m_customPoints, (std::vector<float>{1, 2, 3}));

  struct Case {
    const char* text;
    const char* rest;  // what the next line read returns
  };
  // The section end, a stray line, and a points line followed by a stray line all yield false.
  const Case falseCases[] = {
      {"DAC_SETTINGS_END\nDAC_PARAMETERS\n", "DAC_PARAMETERS"},
      {"GENERAL:x\nDAC_PARAMETERS\n", "DAC_PARAMETERS"},
      {"DAC_CUSTOM_PARAMETERS:1\nfoo\nDAC_PARAMETERS\n", "DAC_PARAMETERS"},
      {"", ""},
  };
  for (const Case& c : falseCases) {
    SCOPED_TRACE(c.text);
    MemoryByteStream stream(c.text);
    CDacChannelSettings r;
    EXPECT_FALSE(r.ReadDacSettings(stream));
    EXPECT_EQ(r.ReadDacSettings(stream), std::string(c.rest) == "DAC_PARAMETERS");
  }
}

// Whole-number fields parse strictly: the text of one whole number (blanks around it, any
// notation) is its value, saturated to 32 bits so that the output's description refuses a count
// past its field; an empty piece is 0; any other text keeps the field's reset value and is
// noted, so that the record is refused instead of playing a count of 0 or of the leading digits.
TEST(DacChannelSettings, WholeNumberFieldsParseStrictly) {
  struct Case {
    const char* text;
    int32_t value;   // the pulse count read
    bool whole;      // whether the text is a whole number
  };
  const Case cases[] = {
      {"7", 7, true},          {" -3 ", -3, true},       {"", 0, true},           {"1e5", 100000, true},
      {"4.0", 4, true},        {"99999999999", INT32_MAX, true}, {"-99999999999", INT32_MIN, true},
      {"abc", 1, false},       {"12abc", 1, false},      {"2.5", 1, false},       {"nan", 1, false},
      {"inf", 1, false},       {"0x10", 1, false},       {"1e999", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("'") + c.text + "'");
    CDacChannelSettings s;
    ASSERT_TRUE(Read(s, std::string("DAC_PARAMETERS:0:1:0:0:0:0:0.01:0:0:0:") + c.text + ":1\n"));
    EXPECT_EQ(s.m_pulseCount, c.value);
    EXPECT_EQ(s.UnreadWholeNumber().empty(), c.whole);
    if (!c.whole) {
      EXPECT_EQ(s.UnreadWholeNumber(), std::string("pulse count '") + c.text + "'");
    }
  }
  // Every whole-number field is read so; the first one that is no whole number is named.
  CDacChannelSettings s;
  ASSERT_TRUE(Read(s, "DAC_PARAMETERS:0:1:0:0:0:0:0.01:0:0:0:2:1e5:1:1:0.1:0.1:x2:0:0:0::1:0:0:0:1:1\n"));
  EXPECT_EQ(s.m_trainCount, 100000);
  EXPECT_EQ(s.UnreadWholeNumber(), "waveform 'x2'");
  for (const int field : {12, 17, 18, 20, 25, 26, 27}) {
    std::vector<std::string> v(27, "0");
    v[size_t(field - 1)] = "3z";
    std::string line = "DAC_PARAMETERS";
    for (const std::string& f : v) line += ":" + f;
    ASSERT_TRUE(Read(s, line + "\n"));
    EXPECT_FALSE(s.UnreadWholeNumber().empty()) << field;
  }
  // The time unit is a number truncated to a code, read as the other numbers are ("3z" is 3);
  // a text that holds none is noted.
  ASSERT_TRUE(Read(s, "DAC_PARAMETERS:::::::::::::::::::3.7\n"));
  EXPECT_EQ(s.m_timeUnit, 3);
  EXPECT_TRUE(s.UnreadWholeNumber().empty());
  ASSERT_TRUE(Read(s, "DAC_PARAMETERS:::::::::::::::::::ms\n"));
  EXPECT_EQ(s.UnreadWholeNumber(), "time unit 'ms'");
  // A copy keeps the note; the next read clears it.
  const CDacChannelSettings copy = s;
  EXPECT_EQ(copy.UnreadWholeNumber(), "time unit 'ms'");
  ASSERT_TRUE(Read(s, "DAC_PARAMETERS:0:1\n"));
  EXPECT_TRUE(s.UnreadWholeNumber().empty());
}

TEST(DacChannelSettings, TimeUnitFactors) {
  struct Case {
    int unit;
    float minTimeStep;
    float factor;
  };
  const Case cases[] = {{0, 0.00001f, 1.0f},  {1, 0, 10.0f},           {3, 0, 1000.0f},
                        {4, 0.00001f, 100.0f}, {5, 0.00001f, 1000.0f}, {6, 0.00001f, 10000.0f},
                        {7, 0.00001f, 200.0f}, {8, 0.00001f, 500.0f},  {9, 0.00001f, 1.0f},
                        {-1, 0, 0.1f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unit);
    CDacChannelSettings s;
    s.m_timeUnit = c.unit;
    s.m_limits.m_minTimeStep = c.minTimeStep;
    EXPECT_FLOAT_EQ(s.GetTimeUnitFactor(), c.factor);
  }
  CDacChannelSettings zero;
  zero.m_timeUnit = 4;
  EXPECT_TRUE(std::isinf(zero.GetTimeUnitFactor()));
}

TEST(DacChannelSettings, NormalizeAndValidateCases) {
  {  // A level past the range is kept as asked and reported, never brought to the range; the
     // HV tissue type uses +-100.
    CDacChannelSettings s = WithDefaultLimits(kDacTrain);
    s.m_amplitude = 7.0f;
    EXPECT_EQ(s.NormalizeDacSettings(), 1);
    EXPECT_EQ(s.m_amplitude, 7.0f);
    const auto breach = s.LimitBreach();
    ASSERT_TRUE(breach.has_value());
    EXPECT_EQ(breach->field, "amplitude");
    EXPECT_TRUE(breach->level);
    EXPECT_EQ(breach->value, 7.0);
    EXPECT_EQ(breach->min, -5.0);
    EXPECT_EQ(breach->max, 5.0);
    CDacChannelSettings t = WithDefaultLimits(kDacHvTissue);
    t.m_amplitude = 7.0f;
    t.m_pulseWidth = 0.001f;
    EXPECT_EQ(t.NormalizeDacSettings(), 0);
    EXPECT_EQ(t.m_amplitude, 7.0f);
    EXPECT_FALSE(t.LimitBreach().has_value());
    t.m_amplitude = -101.0f;
    EXPECT_EQ(t.NormalizeDacSettings(), 1);
    EXPECT_EQ(t.LimitBreach()->min, -100.0);
  }
  {  // Pulse: the stop amplitude follows the amplitude.
    CDacChannelSettings s = WithDefaultLimits(kDacPulse);
    s.m_amplitude = 2.0f;
    s.ValidateDacSettings();
    EXPECT_EQ(s.m_stopAmplitude, 2.0f);
  }
  {  // A given frequency derives the interval.
    CDacChannelSettings s = WithDefaultLimits(kDacTrain);
    s.m_optionBits = 1;
    s.m_pulseWidth = 0.001f;
    s.m_frequency = 100.0f;
    s.ValidateDacSettings();
    EXPECT_FLOAT_EQ(s.m_interval, 0.009f);
  }
  {  // Widths below the time step.
    CDacChannelSettings s = WithDefaultLimits(kDacTrain);
    s.m_pulseWidth = 0.0f;
    s.m_interval = 0.000005f;
    s.ValidateDacSettings();
    EXPECT_EQ(s.m_pulseWidth, 0.00001f);
    EXPECT_EQ(s.m_interval, 0.0f);
  }
  {  // Step: the increment between five steps.
    CDacChannelSettings s = WithDefaultLimits(kDacStep);
    s.m_pulseCount = 5;
    s.m_stopAmplitude = 1.0f;
    s.m_optionBits = 1;
    s.NormalizeDacSettings();
    EXPECT_EQ(s.m_stepCount, 5);
    EXPECT_EQ(s.m_amplitudeStep, 0.25f);
    EXPECT_EQ(s.m_optionBits, 4u);  // option bit 0 moves to bit 2
  }
  {  // Step with a single step has no increment instead of dividing by zero.
    CDacChannelSettings s = WithDefaultLimits(kDacStep);
    s.m_pulseCount = 1;
    s.m_stopAmplitude = 1.0f;
    s.NormalizeDacSettings();
    EXPECT_EQ(s.m_amplitudeStep, 0.0f);
  }
  {  // Step counts other than one keep the plain increment, the lowest one without overflow.
    struct StepCase {
      int32_t pulses;
      float increment;
    };
    const StepCase steps[] = {{0, -1.0f}, {INT_MIN, 1.0f / (static_cast<float>(INT_MIN) - 1.0f)}};
    for (const StepCase& c : steps) {
      SCOPED_TRACE(c.pulses);
      CDacChannelSettings s = WithDefaultLimits(kDacStep);
      s.m_pulseCount = c.pulses;
      s.m_stopAmplitude = 1.0f;
      s.NormalizeDacSettings();
      EXPECT_EQ(s.m_stepCount, c.pulses);
      EXPECT_FLOAT_EQ(s.m_amplitudeStep, c.increment);
    }
  }
  {  // HV train: width at most 0.01 (a longer one is reported), interval at least the width.
    CDacChannelSettings s = WithDefaultLimits(kDacHvTrain);
    s.m_pulseWidth = 0.005f;
    s.m_interval = 0.001f;
    EXPECT_EQ(s.NormalizeDacSettings(), 0);
    EXPECT_EQ(s.m_pulseWidth, 0.005f);
    EXPECT_EQ(s.m_interval, 0.005f);
    s.m_pulseWidth = 0.02f;
    EXPECT_EQ(s.NormalizeDacSettings(), 1);
    EXPECT_EQ(s.m_pulseWidth, 0.02f);
    EXPECT_EQ(s.LimitBreach()->field, "pulse width");
    EXPECT_FLOAT_EQ(static_cast<float>(s.LimitBreach()->max), 0.01f);
  }
  {  // Sine: half a period each, no repeats.
    CDacChannelSettings s = WithDefaultLimits(kDacSineWave);
    s.m_frequency = 50.0f;
    s.NormalizeDacSettings();
    EXPECT_FLOAT_EQ(s.m_pulseWidth, 0.01f);
    EXPECT_FLOAT_EQ(s.m_interval, 0.01f);
    EXPECT_EQ(s.m_repeatCount, 0);
  }
  {  // Off: levels zeroed, counts one.
    CDacChannelSettings s = WithDefaultLimits(kDacOff);
    s.m_amplitude = 1.0f;
    s.m_pulseCount = 4;
    s.m_trainCount = 3;
    s.NormalizeDacSettings();
    EXPECT_EQ(s.m_amplitude, 0.0f);
    EXPECT_EQ(s.m_pulseCount, 1);
    EXPECT_EQ(s.m_repeatCount, 1);
  }
  {  // Ramp: steps of the smallest time, the increment quantised to 1/256 of the resolution.
    CDacChannelSettings s = WithDefaultLimits(kDacRamp);
    s.m_duration = 0.01f;
    s.m_stopAmplitude = 1.0f;
    s.NormalizeDacSettings();
    EXPECT_NEAR(s.m_stepCount, 1000, 1);
    EXPECT_EQ(s.m_pulseWidth, 0.00001f);
    const float q = (1.0f / static_cast<float>(s.m_stepCount - 1)) / 0.001f;
    EXPECT_FLOAT_EQ(s.m_amplitudeStep, 0.001f * (std::trunc(q) + std::trunc((q - std::trunc(q)) * 256.0f) / 256.0f));
  }
  {  // Ramp with a zero time step: the step count saturates instead of overflowing.
    CDacChannelSettings s;
    s.m_waveform = kDacRamp;
    s.NormalizeDacSettings();
    EXPECT_EQ(s.m_stepCount, INT_MAX);
    s.m_timeUnit = 4;  // factor 0.001 / 0: the smallest time is undefined
    s.NormalizeDacSettings();
    EXPECT_EQ(s.m_stepCount, 0);
  }
  {  // More pulses than the buffer holds leave no room for a repeat delay (never a negative
     // bound): a delay asked past the room is kept and reported.
    CDacChannelSettings s = WithDefaultLimits(kDacTrain);
    s.m_pulseWidth = 0.01f;
    s.m_limits.m_bufferLength = 5;
    s.m_pulseCount = 10;
    s.m_repeatDelay = 0.3f;
    EXPECT_EQ(s.ValidateDacSettings(), 1);
    EXPECT_EQ(s.m_repeatDelay, 0.3f);
    EXPECT_EQ(s.LimitBreach()->field, "repeat delay");
    EXPECT_EQ(s.LimitBreach()->max, 0.0);
    // Biphasic pulses take two entries each: 13 - 14 entries. The pulse count past the limit
    // stays as asked (the output's judge refuses it).
    s.m_limits.m_bufferLength = 13;
    s.m_biphasic = true;
    s.m_pulseCount = 7;
    EXPECT_EQ(s.ValidateDacSettings(), 1);
    EXPECT_EQ(s.m_pulseCount, 7);
    EXPECT_EQ(s.m_repeatDelay, 0.3f);
    s.m_biphasic = false;
    EXPECT_EQ(s.ValidateDacSettings(), 0);
    EXPECT_EQ(s.m_repeatDelay, 0.3f);
    // The shortest delay (one time step, where the delay cannot be 0) goes to the room left.
    s.m_biphasic = true;
    s.m_repeatDelay = 0.0f;
    EXPECT_EQ(s.ValidateDacSettings(), 0);
    EXPECT_EQ(s.m_repeatDelay, 0.0f);
  }
}

// A time the waveform plays past the output's limits is kept as asked and reported (field, value
// and limits in seconds), never brought to the limit; a time below one time step is rounded at
// the output's resolution; a time the waveform does not play is brought within the limits as
// before. Default limits: pre time 0.6 s, width 0.5 s (a Pulse's 5 s), repeat delay 0.5 s, 15
// pulses, time step 10 us.
TEST(DacChannelSettings, TimesPastTheLimitsAreReportedNotBounded) {
  struct Case {
    const char* what;
    int waveform;
    float CDacChannelSettings::*field;
    float value;
    const char* reported;  // null: no breach
    double min, max;
    float kept;  // the value after normalising
  };
  using S = CDacChannelSettings;
  const Case cases[] = {
      {"pre time past its longest", kDacTrain, &S::m_preTime, 0.7f, "pre time", 0.0, 0.6, 0.7f},
      {"negative pre time", kDacTrain, &S::m_preTime, -0.1f, "pre time", 0.0, 0.6, -0.1f},
      {"pre time below a step", kDacTrain, &S::m_preTime, 0.000005f, nullptr, 0, 0, 0.0f},
      {"train width past its longest", kDacTrain, &S::m_pulseWidth, 0.6f, "pulse width", 0.0, 0.5, 0.6f},
      {"pulse width within a Pulse's longest", kDacPulse, &S::m_pulseWidth, 4.0f, nullptr, 0, 0, 4.0f},
      {"pulse width past a Pulse's longest", kDacPulse, &S::m_pulseWidth, 6.0f, "pulse width", 0.0, 5.0, 6.0f},
      {"negative width", kDacStep, &S::m_pulseWidth, -0.01f, "pulse width", 0.0, 0.5, -0.01f},
      {"negative interval", kDacTrain, &S::m_interval, -0.01f, "interval", 0.0, 0.5, -0.01f},
      {"repeat delay past its longest", kDacTrain, &S::m_repeatDelay, 0.6f, "repeat delay", 0.0, 0.5, 0.6f},
      {"negative repeat delay", kDacTrain, &S::m_repeatDelay, -0.1f, "repeat delay", 0.0, 0.5, -0.1f},
      {"zero repeat delay: one step", kDacTrain, &S::m_repeatDelay, 0.0f, nullptr, 0, 0, 0.00001f},
      {"ramp past pulses x width", kDacRamp, &S::m_duration, 8.0f, "duration", 0.0, 7.5, 8.0f},
      {"negative ramp", kDacRamp, &S::m_duration, -1.0f, "duration", 0.0, 7.5, -1.0f},
      {"a constant level's width is not played", kDacConstant, &S::m_pulseWidth, 3.0f, nullptr, 0, 0, 0.5f},
      {"a train's duration is not played", kDacTrain, &S::m_duration, 9.0f, nullptr, 0, 0, 7.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CDacChannelSettings s = WithDefaultLimits(c.waveform);
    s.m_pulseWidth = 0.01f;
    s.m_interval = 0.01f;
    s.*c.field = c.value;
    // A constant level's width is set by normalising; the field is set again for it.
    if (c.waveform == kDacConstant) {
      s.NormalizeDacSettings();
      s.*c.field = c.value;
    }
    const int r = c.waveform == kDacConstant ? s.ValidateDacSettings() : s.NormalizeDacSettings();
    EXPECT_FLOAT_EQ(s.*c.field, c.kept);
    const auto breach = s.LimitBreach();
    EXPECT_EQ(r, c.reported != nullptr ? 1 : 0);
    ASSERT_EQ(breach.has_value(), c.reported != nullptr);
    if (!breach) continue;
    EXPECT_EQ(breach->field, c.reported);
    EXPECT_FALSE(breach->level);
    EXPECT_FLOAT_EQ(static_cast<float>(breach->value), c.value);
    EXPECT_FLOAT_EQ(static_cast<float>(breach->min), static_cast<float>(c.min));
    EXPECT_FLOAT_EQ(static_cast<float>(breach->max), static_cast<float>(c.max));
  }
  // Times in milliseconds (time unit 3) are reported in seconds.
  CDacChannelSettings ms = WithDefaultLimits(kDacTrain);
  ms.m_timeUnit = 3;
  ms.m_pulseWidth = 10.0f;
  ms.m_interval = 10.0f;
  ms.m_preTime = 700.0f;
  ASSERT_EQ(ms.NormalizeDacSettings(), 1);
  EXPECT_FLOAT_EQ(static_cast<float>(ms.LimitBreach()->value), 0.7f);
  EXPECT_FLOAT_EQ(static_cast<float>(ms.LimitBreach()->max), 0.6f);
}

// Counts and a tone's fields are what the record asks, past the limits and below 0: the
// output's description judges them (a unit refuses what its wire cannot carry), so nothing here
// plays a count or a tone other than the one asked.
TEST(DacChannelSettings, NormalizingKeepsCountsAndTonesAsAsked) {
  struct Case {
    const char* what;
    int32_t waveform;
    int32_t pulses, trains;
    int32_t repeatCount, pulseCount;  // after normalising
    bool biphasic = false;
  };
  // The default limits: 15 pulses, 250 repeats.
  const Case cases[] = {{"train repeat past the limit", kDacTrain, 3, 70000, 70000, 3},
                        {"negative train repeat", kDacTrain, 3, -1, -1, 3},
                        {"train pulses past the limit", kDacTrain, 16, 1, 1, 16},
                        {"negative train pulses", kDacTrain, -2, 1, 1, -2},
                        {"pulse count past the repeat limit", kDacPulse, 251, 1, 251, 251},
                        {"negative pulse count", kDacPulse, -1, 1, -1, -1},
                        {"biphasic pulses past half the limit", kDacTrain, 8, 1, 1, 8, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CDacChannelSettings s = WithDefaultLimits(c.waveform);
    s.m_biphasic = c.biphasic;
    s.m_pulseCount = c.pulses;
    s.m_trainCount = c.trains;
    s.NormalizeDacSettings();
    EXPECT_EQ(s.m_repeatCount, c.repeatCount);
    EXPECT_EQ(s.m_pulseCount, c.pulseCount);
    s.ValidateDacSettings();
    EXPECT_EQ(s.m_repeatCount, c.repeatCount);
    EXPECT_EQ(s.m_pulseCount, c.pulseCount);
  }
  // A tone that gives its frequency keeps it as its pitch; its times and level are its fields'
  // own. One that does not takes its pitch from its period, as every record takes its rate.
  CDacChannelSettings period = WithDefaultLimits(kDacAudio);
  period.m_pulseWidth = 0.0005f;
  period.m_interval = 0.0005f;
  period.NormalizeDacSettings();
  EXPECT_FLOAT_EQ(period.m_frequency, 1000.0f);
  CDacChannelSettings tone = WithDefaultLimits(kDacAudio);
  tone.m_optionBits = CDacChannelSettings::kOptionFrequencyGiven;
  tone.m_frequency = 70000.0f;
  tone.m_pulseWidth = 70.0f;
  tone.m_preTime = -1.0f;
  tone.m_duration = -0.5f;
  tone.m_amplitude = 65.0f;
  tone.m_offLevel = 2.0f;
  tone.NormalizeDacSettings();
  EXPECT_EQ(tone.m_frequency, 70000.0f);
  EXPECT_EQ(tone.m_pulseWidth, 70.0f);
  EXPECT_EQ(tone.m_preTime, -1.0f);
  EXPECT_EQ(tone.m_duration, -0.5f);
  EXPECT_EQ(tone.m_amplitude, 65.0f);
  // Other waveforms keep a level or time past the limits as asked too, and report it.
  CDacChannelSettings train = WithDefaultLimits(kDacTrain);
  train.m_amplitude = 6.0f;
  train.m_pulseWidth = 70.0f;
  EXPECT_EQ(train.NormalizeDacSettings(), 1);
  EXPECT_EQ(train.m_amplitude, 6.0f);
  EXPECT_EQ(train.m_pulseWidth, 70.0f);
}

TEST(DacChannelSettings, CustomTimeVoltagePoints) {
  CDacChannelSettings s = WithDefaultLimits(kDacCustomTimeVoltage);
  s.m_customPoints = {1e12f, 7.0f, 0.5f, -9.0f};
  EXPECT_EQ(s.ValidateDacSettings(), 0);  // buffer length 0: no point checked
  EXPECT_EQ(s.m_customPoints[1], 7.0f);

  s.m_limits.m_bufferLength = 1;  // only the first pair; its level past the range is reported
  EXPECT_EQ(s.ValidateDacSettings(), 1);
  EXPECT_EQ(s.m_customPoints[0], 1e12f);  // a time as asked: the output judges its tick count
  EXPECT_EQ(s.m_customPoints[1], 7.0f);
  EXPECT_EQ(s.m_customPoints[3], -9.0f);
  EXPECT_EQ(s.LimitBreach()->field, "level");
  EXPECT_EQ(s.LimitBreach()->value, 7.0);

  s.m_customPoints[1] = 1.0f;
  s.m_limits.m_bufferLength = INT_MIN;  // its magnitude bounds the pairs, without overflow
  EXPECT_EQ(s.ValidateDacSettings(), 1);
  EXPECT_EQ(s.m_customPoints[3], -9.0f);
  EXPECT_EQ(s.LimitBreach()->value, -9.0);
  s.m_customPoints[3] = -5.0f;
  EXPECT_EQ(s.ValidateDacSettings(), 0);

  // A NaN point lies past no limit here (every taker refuses it as no number).
  s.m_customPoints = {std::nanf(""), 1.0f, 2.0f, std::nanf("")};
  EXPECT_EQ(s.ValidateDacSettings(), 0);
  EXPECT_TRUE(std::isnan(s.m_customPoints[0]));
  EXPECT_EQ(s.m_customPoints[1], 1.0f);

  CDacChannelSettings custom = WithDefaultLimits(kDacCustomVoltage);
  custom.m_amplitude = 99.0f;
  EXPECT_EQ(custom.ValidateDacSettings(), 0);
  EXPECT_EQ(custom.m_amplitude, 99.0f);  // nothing validated
}

TEST(DacChannelSettings, StepSettings) {
  CDacChannelSettings off = WithDefaultLimits(kDacOff);
  off.m_amplitude = 1.0f;
  EXPECT_EQ(off.StepDacSettings(0x5), 0);
  EXPECT_EQ(off.m_amplitude, 1.0f);

  CDacChannelSettings pulse = WithDefaultLimits(kDacPulse);
  pulse.m_amplitude = 1.0f;
  EXPECT_EQ(pulse.StepDacSettings(0x6), -1);  // stop: nothing changes
  EXPECT_EQ(pulse.m_amplitude, 1.0f);
  EXPECT_EQ(pulse.StepDacSettings(0x5), 1);
  EXPECT_FLOAT_EQ(pulse.m_amplitude, 1.1f);
  EXPECT_EQ(pulse.StepDacSettings(0x4 | 0x10), 0);  // both amplitude pairs
  EXPECT_FLOAT_EQ(pulse.m_amplitude, 1.3f);
  EXPECT_EQ(pulse.StepDacSettings(0x1000 | 0x4000), 0);  // both pulse-count pairs
  EXPECT_EQ(pulse.m_pulseCount, 3);
  EXPECT_EQ(pulse.m_repeatCount, 3);

  CDacChannelSettings train = WithDefaultLimits(kDacTrain);
  train.m_optionBits = 1;
  train.m_frequency = 10.0f;
  train.m_pulseWidth = 0.01f;
  train.StepDacSettings(0x100000);  // the lower bit of the frequency pair raises it
  EXPECT_EQ(train.m_frequency, 11.0f);
  train.StepDacSettings(0x200000);
  EXPECT_EQ(train.m_frequency, 10.0f);
  // Both frequency bits: the raise comes first, which shows in single precision.
  train.m_frequency = 0.3f;
  train.StepDacSettings(0x300000);
  EXPECT_EQ(train.m_frequency, (0.3f + 1.0f) - 1.0f);
  EXPECT_NE(train.m_frequency, 0.3f);

  // A count at the end of its range stays there.
  CDacChannelSettings big = WithDefaultLimits(kDacTrain);
  big.m_limits.m_maxPulses = INT_MAX;
  big.m_pulseCount = INT_MAX;
  big.StepDacSettings(0x4000);
  EXPECT_EQ(big.m_pulseCount, INT_MAX);
}

TEST(DacChannelSettings, ApplyParameterChange) {
  CDacChannelSettings s = WithDefaultLimits(kDacTrain);
  s.m_pulseCount = 5;
  EXPECT_EQ(s.ApplyDacParameterChange({0, StimulatorChange::kChangePulseCount, StimulatorChange::kAdd, 2.7}), 0);
  EXPECT_EQ(s.m_pulseCount, 7);
  EXPECT_EQ(s.ApplyDacParameterChange({0, StimulatorChange::kChangePulseCount, StimulatorChange::kSubtract, 1.0}), 0);
  EXPECT_EQ(s.m_pulseCount, 6);
  EXPECT_EQ(s.ApplyDacParameterChange({0, StimulatorChange::kChangePulseAmplitude, StimulatorChange::kSet, 2.25}), 0);
  EXPECT_EQ(s.m_amplitude, 2.25f);
  EXPECT_EQ(s.ApplyDacParameterChange({0, StimulatorChange::kChangeStopAmplitude, StimulatorChange::kSet, 1.0}), 0);
  EXPECT_EQ(s.m_stopAmplitude, 2.25f);  // validation: a train's stop amplitude is its amplitude

  const CDacChannelSettings before = s;
  EXPECT_EQ(s.ApplyDacParameterChange({0, StimulatorChange::kChangeLoadFromFile, StimulatorChange::kSet, 9}), 0);
  EXPECT_EQ(s.ApplyDacParameterChange({0, StimulatorChange::kChangePulseCount, 3, 9}), 0);  // unknown operation
  EXPECT_EQ(s.ApplyDacParameterChange({0, 99, StimulatorChange::kSet, 9}), 0);
  EXPECT_EQ(s.CompareDacSettings(before, nullptr), 0u);
  EXPECT_EQ(s.ApplyDacParameterChange({0, StimulatorChange::kChangeFire, 0, 0}), 1);
  EXPECT_EQ(s.ApplyDacParameterChange({0, StimulatorChange::kChangeStop, 0, 0}), -1);

  // Values that are no integer saturate.
  s.m_limits.m_maxPulses = INT_MAX;
  s.ApplyDacParameterChange({0, StimulatorChange::kChangePulseCount, StimulatorChange::kSet, 1e300});
  EXPECT_EQ(s.m_pulseCount, INT_MAX);
  s.ApplyDacParameterChange({0, StimulatorChange::kChangePulseCount, StimulatorChange::kSet, std::nan("")});
  EXPECT_EQ(s.m_pulseCount, 0);
}

TEST(DacChannelSettings, DescribeTexts) {
  struct Case {
    int waveform;
    const char* text;
  };
  const Case cases[] = {
      {kDacOff, "Off"},
      {kDacPulse, "Pulse: A= 1.5 N= 10 W= 0.001"},
      {kDacTrain, "Train: A= 1.5 N= 10 W= 0.001 T= 3"},
      {kDacConstant, "Constant: A= 1.5"},
      {kDacStep, "Step: A= 1.5,-2 W= 0.001 N= 4"},
      {kDacRamp, "Ramp"},
      {kDacTriangle, "Triangle"},
      {kDacCustomVoltage, ""},
      {kDacHvTrain, "HVC: A= 1.5 N= 10 W= 0.001"},
      {kDacS1S2S3, "S1-S2-S3:"},
      {kDacSineWave, "Sinewave"},
      {kDacSquareWave, "Squarewave"},
      {kDacBurstPacing, "Burst Pacing:"},
      {kDacAudio, ""},
      {kDacHvTissue, "HVC: A= 1.5 N= 10 W= 0.001"},
      {42, ""},
  };
  for (const Case& c : cases) {
    CDacChannelSettings s;
    s.m_waveform = c.waveform;
    s.m_amplitude = 1.5f;
    s.m_stopAmplitude = -2.0f;
    s.m_pulseCount = 10;
    s.m_pulseWidth = 0.001f;
    s.m_trainCount = 3;
    s.m_stepCount = 4;
    EXPECT_EQ(s.DescribeDacSettings(), c.text) << c.waveform;
  }
}

TEST(DacChannelSettings, CompareFields) {
  CDacChannelSettings a;
  CDacChannelSettings b;
  bool flag = false;
  EXPECT_EQ(a.CompareDacSettings(b, &flag), 0u);
  EXPECT_FALSE(flag);

  b.m_amplitude = 1.0f;
  EXPECT_EQ(a.CompareDacSettings(b, &flag), 0x1000000u);
  EXPECT_TRUE(flag);
  b.m_amplitude = 0.0f;

  // The time unit makes the same numbers other times: a record under another one differs.
  b.m_timeUnit = 2;
  EXPECT_EQ(a.CompareDacSettings(b, nullptr), CDacChannelSettings::kDiffTimeUnit);
  b.m_timeUnit = 0;

  // Fields that are not compared.
  b.m_optionBits = 3;
  b.m_amplitudeStep = 1.0f;
  b.m_stepCount = 7;
  b.m_limits = DacChannelLimits::Defaults();
  EXPECT_EQ(a.CompareDacSettings(b, nullptr), 0u);

  b.m_label = "x";
  b.m_customPoints = {1.0f};
  b.m_auxFlag = true;
  b.m_s3Count = 1;
  EXPECT_EQ(a.CompareDacSettings(b, nullptr), 0x10000u | 0x20000u | 0x200000u | 0x200u);
  a.m_customPoints = {2.0f};
  a.m_label = "x";
  a.m_auxFlag = true;
  a.m_s3Count = 1;
  EXPECT_EQ(a.CompareDacSettings(b, nullptr), 0x20000u);

  a.m_customPoints = b.m_customPoints;
  a.m_preTime = b.m_preTime = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(a.CompareDacSettings(b, nullptr), 0x2u);  // NaN always differs
}

TEST(DacChannelSettings, LimitBlockLayout) {
  const DacChannelLimits d = DacChannelLimits::Defaults();
  EXPECT_EQ(d.m_maxPreTime, 0.6f);
  EXPECT_EQ(d.m_maxPulses, 15);
  EXPECT_EQ(d.m_minTimeStep, 0.00001f);
  EXPECT_EQ(d.m_maxRepeat, 250);
  EXPECT_EQ(d.m_reserved, 31);
  EXPECT_EQ(d.m_limitFlags, 0u);
}
