// The recorders' output tables (level codes, ticks, splitting, bounds), their upload and
// playing on an emulated unit, and the start request's result.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <tuple>
#include <vector>

#include "devices/DriverFixture.h"
#include "emulator/recorder/EmulatedRecorder.h"
#include "qltBase/devices/recorder/OutputTable.h"
#include "qltBase/devices/recorder/Qlt730Device.h"
#include "qltBase/devices/recorder/Qlt731Device.h"

namespace {

using Entries = std::vector<std::pair<uint16_t, uint16_t>>;
using qlt::emu::EmulatedRecorder;

// An S1 record: +-15 V, 50 us ticks, 2240 entries; every field at a plain value. (A copy of a
// record starts its step count afresh, so records are built in place.)
void S1Record(CDacChannelSettings& s, int waveform) {
  s.m_limits = {1000.0f, -15.0f, 15.0f, 0.001f, 330, 0.00005f, 3.275f, 3.275f, 30000, 3.275f, 2240, 60959, 0xFF7F};
  s.m_timeUnit = 0;
  s.m_waveform = waveform;
  s.m_amplitude = 2.5f;
  s.m_stopAmplitude = 0.0f;
  s.m_auxLevel = 0.0f;
  s.m_holdingLevel = 0.0f;
  s.m_offLevel = 0.0f;
  s.m_preTime = 0.01f;
  s.m_pulseWidth = 0.001f;
  s.m_interval = 0.002f;
  s.m_repeatCount = 1;
  s.m_repeatDelay = 0.0f;
  s.m_stepCount = 1;
  s.m_amplitudeStep = 0.0f;
}

struct Built {
  int status;
  OutputTableHeader header;
  Entries entries;
};

Built Build(CDacChannelSettings& s, int output = 0) {
  static recorder::OutputTableEntries table;
  recorder::OutputScale scale;
  scale.output = output;
  scale.zeroCode = 32800;
  recorder::BuiltTable built;
  Built b;
  b.status = recorder::BuildAnalogTable(s, scale, table, built);
  b.header = built.header;
  for (size_t i = 0; i < built.count; ++i) b.entries.emplace_back(table[i].code, table[i].ticks);
  return b;
}

// Codes on the +-15 V scale without DAC calibration: (v + 15) x 65535 / 30, truncated.
constexpr uint16_t kZero = 32767, kPlus25 = 38228, kMinus25 = 27306, kPlus3 = 39321, kPlus1 = 34952, kMinus1 = 30583;

TEST(RecorderOutputTable, GoldenTablesPerWaveform) {
  struct Case {
    const char* name;
    std::function<void(CDacChannelSettings&)> record;
    OutputTableHeader header;
    Entries entries;
  };
  std::vector<Case> cases;
  {
    cases.push_back({"pulse steps", [](CDacChannelSettings& s) {
      S1Record(s, kDacPulse);
      s.m_stepCount = 2;
      s.m_amplitudeStep = 0.5f;
      s.m_amplitude = 2.5f;
    }, {0, 200, kZero, 4, 1, kZero, 1, 0},
                     {{kPlus25, 20}, {kZero, 40}, {kPlus3, 20}, {kZero, 40}}});
  }
  {
    cases.push_back({"biphasic", [](CDacChannelSettings& s) {
      S1Record(s, kDacTrain);
      s.m_biphasic = true;
      s.m_interval = 0.0f;
    }, {0, 200, kZero, 2, 1, kZero, 1, 0}, {{kPlus25, 10}, {kMinus25, 10}}});
  }
  {
    cases.push_back({"square", [](CDacChannelSettings& s) {
      S1Record(s, kDacSquareWave);
      s.m_frequency = 10.0f;
    }, {0, 200, kZero, 2, 0, kZero, 1, 0}, {{kPlus25, 1000}, {kMinus25, 1000}}});
  }
  {
    cases.push_back({"custom", [](CDacChannelSettings& s) {
      S1Record(s, kDacCustomTimeVoltage);
      s.m_customPoints = {0.001f, 1.0f, 0.002f, -1.0f};
      s.m_repeatDelay = 0.001f;
    }, {0, 200, kZero, 3, 1, kZero, 1, 0}, {{kPlus1, 20}, {kMinus1, 40}, {kZero, 20}}});
  }
  {
    cases.push_back({"burst", [](CDacChannelSettings& s) {
      S1Record(s, kDacBurstPacing);
      s.m_trainCount = 2;
      s.m_duration = 0.0031f;
      s.m_interval = 0.001f;
      s.m_pulseWidth = 0.0005f;
      s.m_s2s3Period = 1.0f;
    }, {0, 200, kZero, 6, 1, kZero, 1, 0},
                     {{kPlus25, 10}, {kZero, 20}, {kPlus25, 10}, {kZero, 20}, {kPlus25, 10}, {kZero, 40}}});
  }
  {
    cases.push_back({"S1-S2-S3", [](CDacChannelSettings& s) {
      S1Record(s, kDacS1S2S3);
      s.m_s1s2Period = 5.0f;
      s.m_s2Count = 1;
      s.m_s2s3Period = 3.0f;
      s.m_s3Count = 1;
    }, {0, 200, kZero, 5, 1, kZero, 1, 0},
                     {{kPlus25, 20}, {kZero, 100}, {kPlus25, 20}, {kZero, 60}, {kPlus25, 20}}});
  }
  {
    cases.push_back({"off", [](CDacChannelSettings& s) {
      S1Record(s, kDacOff);
      s.m_amplitude = 0.0f;
      s.m_interval = 0.0f;
      s.m_preTime = -1.0f;  // set to 0 in the record: the table starts after 1 tick
    }, {0, 1, 32800, 1, 1, kZero, 1, 0}, {{kZero, 20}}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CDacChannelSettings record;
    c.record(record);
    const Built b = Build(record);
    ASSERT_EQ(b.status, 0);
    EXPECT_EQ(b.header, c.header);
    EXPECT_EQ(b.entries, c.entries);
  }
}

TEST(RecorderOutputTable, SineFoldsIntoTheTable) {
  CDacChannelSettings s;
  S1Record(s, kDacSineWave);
  s.m_frequency = 4.0f;  // 5000 points of 50 us: three ticks a point, 1666 points
  const Built b = Build(s);
  ASSERT_EQ(b.status, 0);
  EXPECT_EQ(b.header.tickMultiplier, 3);
  EXPECT_EQ(b.header.entries, 1666);
  EXPECT_EQ(b.header.repeatCount, 0);
  EXPECT_EQ(b.header.startLow, 66);  // 10 ms of 150 us ticks
  ASSERT_EQ(b.entries.size(), 1666u);
  EXPECT_EQ(b.entries[0], std::make_pair(kZero, uint16_t(1)));
  EXPECT_EQ(b.entries[1666 / 4].first, kPlus25);  // the crest
  for (float f : {0.0f, -4.0f}) {
    s.m_frequency = f;
    EXPECT_EQ(Build(s).status, 16) << f;  // no period to play
  }
}

TEST(RecorderOutputTable, LongDurationsSplitAndTablesStayInBounds) {
  CDacChannelSettings s;
  S1Record(s, kDacCustomTimeVoltage);
  s.m_customPoints = {10.0f, 1.0f};  // 200000 ticks
  EXPECT_EQ(Build(s).entries, (Entries{{kPlus1, 0xFFFF}, {kPlus1, 0xFFFF}, {kPlus1, 0xFFFF}, {kPlus1, 3395}}));

  S1Record(s, kDacPulse);
  s.m_pulseWidth = 5.0f;  // 100000 ticks
  s.m_interval = 0.0f;
  s.m_repeatDelay = 4.0f;  // 80000 ticks of the hold level
  EXPECT_EQ(Build(s).entries, (Entries{{kPlus25, 0xFFFF}, {kPlus25, 34465}, {kZero, 0xFFFF}, {kZero, 14465}}));

  // Custom points beyond the table: the table holds the first 2240; a shorter table less.
  S1Record(s, kDacCustomTimeVoltage);
  s.m_customPoints.clear();
  for (int i = 0; i < 3000; ++i) s.m_customPoints.insert(s.m_customPoints.end(), {0.001f, float(i % 3)});
  EXPECT_EQ(Build(s).entries.size(), 2240u);
  s.m_limits.m_bufferLength = 400;
  EXPECT_EQ(Build(s).header.entries, 400);

  // Levels beyond the range give the ends of the scale.
  S1Record(s, kDacConstant);
  s.m_amplitude = 100.0f;
  s.m_interval = 0.0f;
  s.m_holdingLevel = -100.0f;
  const Built b = Build(s);
  EXPECT_EQ(b.entries.front().first, 65535);
  EXPECT_EQ(b.header.holdCode, 0);

  EXPECT_EQ(recorder::EntryBlockBytes(15), 64u);
  EXPECT_EQ(recorder::EntryBlockBytes(16), 128u);
  EXPECT_EQ(recorder::EntryBlockBytes(2240), 8960u);
  EXPECT_EQ(recorder::PatternCode(18.0f, true), 0x21);
  EXPECT_EQ(recorder::PatternCode(18.0f, false), 0x12);
  EXPECT_EQ(recorder::PatternCode(300.0f, false), 0xFF);
}

class RecorderDriverTest : public qlt::test::DriverFixture {
 protected:
  // A two-port recorder on the bus, its driver initialised and its link open.
  CQlt730Device& OpenTwoPort() {
    m_unit = Add<EmulatedRecorder>(EmulatedRecorder::kQxVx);
    auto& d = Init<CQlt730Device>();
    EXPECT_EQ(d.m_usb.OpenDevice(0), 22);
    return d;
  }
  std::shared_ptr<EmulatedRecorder> m_unit;
};

// A pulse train uploaded to S1 and fired plays on the unit's read-back word.
TEST_F(RecorderDriverTest, UploadedTablePlaysOnTheReadBack) {
  auto& d = OpenTwoPort();
  EmulatedRecorder* unit = m_unit.get();
  CDacChannelSettings& s = d.m_dacChannels[0].m_settings;
  s.m_waveform = kDacPulse;
  s.m_amplitude = 2.5f;
  s.m_preTime = 0.001f;
  s.m_pulseWidth = 0.001f;
  s.m_interval = 0.002f;
  s.m_repeatCount = 2;
  ASSERT_EQ(d.StartDacs(0x1, 1, false), 0);
  const auto table = unit->LoadedTable(0);
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(unit->Fires(0), 1u);
  ASSERT_EQ(table->points.size(), 2u);
  const uint16_t high = table->points[0].first;
  const double volts = 7.5 * (double(high) - 32800.0) / (49200.0 - 32800.0);  // the unit's DAC0 scale
  EXPECT_NEAR(volts, 2.5, 0.002);
  EXPECT_EQ(unit->OutputWordAt(0, 0.0005), table->initialCode);  // start delay
  EXPECT_EQ(unit->OutputWordAt(0, 0.0015), high);                // the pulse
  EXPECT_EQ(unit->OutputWordAt(0, 0.003), table->points[1].first);
  ASSERT_GE(table->repeats, 1);
  EXPECT_EQ(unit->OutputWordAt(0, 0.0045), table->repeats > 1 ? high : table->holdCode);  // a repeat, or the hold
  EXPECT_EQ(unit->OutputWordAt(0, 0.02), table->holdCode);       // then the hold level

  // The digital pattern: a custom pattern goes out with its nibbles exchanged.
  CDacChannelSettings& p = d.m_dacChannels[3].m_settings;
  p.m_waveform = kDacCustomTimeVoltage;
  p.m_customPoints = {0.001f, 18.0f};
  p.m_repeatCount = 1;
  ASSERT_EQ(d.SendDOUTParameters(true, true), 0);
  ASSERT_TRUE(unit->LoadedTable(3).has_value());
  EXPECT_EQ(unit->LoadedTable(3)->points.front().first, 0x21);
  EXPECT_EQ(unit->Fires(3), 1u);
}

// Stopping the current stimulator while it holds a record no table can play still sets it to
// no current; nothing is fired.
TEST_F(RecorderDriverTest, StimulatorWithARefusedRecordStopsAtNoCurrent) {
  auto& d = OpenTwoPort();
  CDacChannelSettings& s = d.m_dacChannels[2].m_settings;
  // 5 mA of a sine of -4 Hz (option bit 0: the frequency is given).
  std::tie(s.m_waveform, s.m_amplitude, s.m_frequency, s.m_optionBits) = std::tuple(kDacSineWave, 5.0f, -4.0f, 1u);
  m_unit->ClearRequests();
  ASSERT_EQ(d.StopDacs(0x4), 0);
  const auto levels = m_unit->RequestsFor(0x0F);
  ASSERT_EQ(levels.size(), 1u);
  EXPECT_EQ(levels[0].value, 0);
  EXPECT_EQ(levels[0].index, 2);
  EXPECT_TRUE(m_unit->RequestsFor(0x10).empty());
  EXPECT_EQ(s.m_amplitude, 5.0f);
}

// The self-test's requests bring the unit's eight error codes.
TEST_F(RecorderDriverTest, SelfTestRequestsReadTheErrorCodes) {
  auto unit = Add<EmulatedRecorder>(EmulatedRecorder::kQxVx);
  auto& d = Init<CQlt730Device>();
  unit->SetSelfTestCodes({0, 0, 0x1F, 0, 0, 0, 0, 0x80});
  std::array<uint8_t, 64> reply{};
  ASSERT_TRUE(d.RunSelfTestRequests(reply));
  EXPECT_EQ(reply[2], 0x1F);
  EXPECT_EQ(reply[7], 0x80);
  unit->FaultRequest(0x0E, qlt::emu::ControlFault::kFail);
  EXPECT_FALSE(d.RunSelfTestRequests(reply));
  EXPECT_EQ(reply[2], 0);  // nothing left of the earlier reply
  ASSERT_EQ(unit->RequestsFor(0x0D).size(), 2u);
}

// A start request the unit refuses is reported by both recorders.
TEST_F(RecorderDriverTest, AFailedStartRequestIsReported) {
  for (const uint16_t pid : {EmulatedRecorder::kQxVx, EmulatedRecorder::kVuRa}) {
    SCOPED_TRACE(pid);
    NewBus();
    auto unit = Add<EmulatedRecorder>(pid);
    CDevice* d = nullptr;
    if (pid == EmulatedRecorder::kQxVx)
      d = &Init<CQlt730Device>();
    else
      d = &Init<CQlt731Device>();
    ASSERT_EQ(Setup(*d, 1000, 0x3, 0, 0), 0);
    unit->FaultRequest(0x05, qlt::emu::ControlFault::kFail);
    EXPECT_EQ(d->PreStartSetup(nullptr), 9);
    EXPECT_FALSE(unit->Streaming());
    EXPECT_EQ(d->PreStartSetup(nullptr), 0);
    EXPECT_TRUE(unit->Streaming());
    EXPECT_EQ(d->Stop(), 0);
  }
}

// The unit is told of 32 analog inputs at most: a start with more enabled is refused with 16
// before anything reaches the unit.
TEST_F(RecorderDriverTest, MoreThan32AnalogChannelsAreRefused) {
  auto unit = Add<EmulatedRecorder>(EmulatedRecorder::kQxVx);
  auto& d = Init<CQlt730Device>();
  ASSERT_EQ(Setup(d, 1000, 0x3, 0, 0), 0);
  d.m_enabledMask.set(32);  // analog input 33
  EXPECT_EQ(d.PreStartSetup(nullptr), 16);
  EXPECT_FALSE(unit->Streaming());
  d.m_enabledMask.reset(32);
  EXPECT_EQ(d.PreStartSetup(nullptr), 0);
  EXPECT_TRUE(unit->Streaming());
  EXPECT_EQ(d.Stop(), 0);
}

}  // namespace
