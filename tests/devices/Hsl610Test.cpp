// The PR-610 driver against its emulated unit: set-up requests and the scan timer, the
// stimulator table as the unit receives and plays it, the refusals of tables that do not fit,
// and the read-back word.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "devices/DriverFixture.h"
#include "emulator/hsl610/EmulatedHsl610.h"
#include "qltBase/devices/hsl610/QltHSL610Device.h"
#include "util/Status.h"

namespace {

using qlt::emu::EmulatedHsl610;
using qlt::emu::StreamPacing;

class Hsl610Test : public qlt::test::DriverFixture {
 protected:
  // An initialised driver with its link open, its output set to `waveform`.
  CQltHSL610Device& Opened(int waveform) {
    auto& d = Init<CQltHSL610Device>();
    (void)d.CheckDevice();  // opens the link
    d.m_dacChannels[0].m_settings.m_waveform = waveform;
    return d;
  }
};

TEST_F(Hsl610Test, ScanTimerTable) {
  struct Case {
    int rate;
    uint16_t e, d;
  };
  for (const Case& c : {Case{1000, 200, 6}, Case{2000, 100, 6}, Case{5000, 40, 5}, Case{200000, 1, 1}}) {
    uint16_t e = 0, d = 0;
    CQltHSL610Device::TimerFor(c.rate, e, d);
    EXPECT_EQ(e, c.e) << c.rate;
    EXPECT_EQ(d, c.d) << c.rate;
  }
}

// The timer makes the rates of its table only: a rate asked goes to the nearest of them (of two
// as near, the slower), so the driver never hands the timer a rate it lacks.
TEST_F(Hsl610Test, ScanRateGoesToTheNearestRateOfTheTable) {
  const CQltHSL610Device d(-1);
  const std::pair<double, double> cases[] = {{900, 1000},     {1, 1000},      {1000, 1000},    {3000, 2000},
                                             {7000, 5000},    {12000, 10000}, {15000, 10000},  {16000, 20000},
                                             {150000, 100000}, {500000, 200000}};
  for (const auto& [asked, made] : cases) EXPECT_EQ(d.AchievableScanRate(asked, 1), made) << asked;
}

TEST_F(Hsl610Test, IdentityAndStartRequests) {
  auto unit = Add<EmulatedHsl610>();
  auto& d = Init<CQltHSL610Device>();
  EXPECT_EQ(d.m_model, 23);
  EXPECT_EQ(d.m_modelName, "PR-610");
  EXPECT_EQ(d.m_serial, "PR610-0001F1");
  EXPECT_EQ(d.m_analogChannels[3].GetModeUnits(), "L/s");
  EXPECT_FALSE(d.m_usb.IsOpen());
  ASSERT_EQ(Setup(d, 2000.0, 0x5, 1, 1), qlt::kOk);  // inputs 1 and 3, read-back, digital word
  unit->ClearRequests();
  ASSERT_EQ(d.PreStartSetup(nullptr), qlt::kOk);
  std::vector<uint8_t> order;
  for (const auto& r : unit->Requests()) {
    order.push_back(r.request);
    EXPECT_EQ(r.length, 8);
  }
  EXPECT_EQ(order, (std::vector<uint8_t>{0x06, 0x01, 0x02, 0x04}));  // the output is off
  EXPECT_EQ(unit->ChannelWord(), 0x35);
  EXPECT_EQ(unit->TimerValue(), 0x8864);
  EXPECT_EQ(unit->TimerIndex(), 6);
  EXPECT_EQ(d.m_bytesPerSecond, 2000 * 2 * 2);
  EXPECT_EQ(unit->ScanRate(), 2000.0);
}

TEST_F(Hsl610Test, ConstantUploadsOnceAndFiresEachTime) {
  auto unit = Add<EmulatedHsl610>();
  auto& d = Opened(kDacConstant);
  CDacChannelSettings& s = d.m_dacChannels[0].m_settings;
  s.m_amplitude = 2.5f;
  s.m_timeUnit = 4;
  ASSERT_EQ(d.StartDacs(1, 1, false), qlt::kOk);
  ASSERT_EQ(d.StartDacs(1, 1, false), qlt::kOk);
  EXPECT_EQ(unit->Uploads(), 1u);
  EXPECT_EQ(unit->Fires(), 2u);
  EXPECT_EQ(unit->ClockWord(), 0xF060);
  const auto table = unit->Table();
  EXPECT_EQ(table[0].word, 0x3BFF);
  EXPECT_EQ(table[0].ticks, 500);
  EXPECT_EQ(table[1].word, 0x37FF);  // unused entries: 0 V for a time value of 1
  EXPECT_EQ(table[1].ticks, 1000);
  EXPECT_EQ(unit->EntryCount(), 1);
  EXPECT_EQ(unit->RepeatWord(), 1);
  // A stop clears the cache: the next table goes up again.
  ASSERT_EQ(d.Stop(), qlt::kOk);
  (void)d.CheckDevice();  // opens the link
  ASSERT_EQ(d.StartDacs(1, 0, false), qlt::kOk);
  EXPECT_EQ(unit->Uploads(), 2u);
  EXPECT_EQ(unit->Fires(), 2u);  // not fired
  // Bit 0 clear: the trace line only.
  unit->ClearRequests();
  ASSERT_EQ(d.StartDacs(0, 1, false), qlt::kOk);
  EXPECT_EQ(unit->RequestCount(), 0u);
}

// A table the trailer cannot give (more than 255 entries, a repeat word outside 0-255) is
// never uploaded or fired: the output is switched off (0 V) and the refusal returned.
TEST_F(Hsl610Test, TablesTheTrailerCannotGiveSwitchTheOutputOff) {
  struct Case {
    const char* name;
    int waveform;
    int pulses;
    bool biphasic;
    size_t customPairs;
    int repeats;
  };
  const Case cases[] = {
      {"pulse of 3 entries each, 200 times", kDacPulse, 200, true, 0, 1},
      {"pulse of 3 entries each, 85 times, and the closing entry: 256", kDacPulse, 85, true, 0, 1},
      {"300 custom points", kDacCustomTimeVoltage, 1, false, 300, 1},
      {"256 custom points", kDacCustomTimeVoltage, 1, false, 256, 1},
      {"custom points repeated 300 times", kDacCustomTimeVoltage, 1, false, 2, 300},
      {"custom points repeated -1 times", kDacCustomTimeVoltage, 1, false, 2, -1},
      {"train of no pulse", kDacTrain, 0, false, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewBus();
    auto unit = Add<EmulatedHsl610>();
    auto& d = Opened(c.waveform);
    CDacChannelSettings& s = d.m_dacChannels[0].m_settings;
    s.m_pulseCount = c.pulses;
    s.m_trainCount = c.repeats;
    s.m_biphasic = c.biphasic;
    s.m_pulseWidth = 0.001f;
    s.m_interval = 0.001f;
    for (size_t j = 0; j < c.customPairs; ++j) s.m_customPoints.insert(s.m_customPoints.end(), {0.001f, 1.0f});
    EXPECT_EQ(d.AcceptDacRecord(0, s), qlt::kNotSupported);
    unit->ClearRequests();
    EXPECT_EQ(d.StartDacs(1, 1, false), qlt::kNotSupported);
    EXPECT_EQ(unit->Uploads(), 0u);
    EXPECT_EQ(unit->Fires(), 0u);
    const auto requests = unit->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].request, CQltHSL610Device::kReqStimOff);
    EXPECT_EQ(requests[0].value, CQltHSL610Device::kOffWord);
  }
  // Levels outside the output's range take the nearest end, never the other one.
  EXPECT_EQ(CQltHSL610Device::OutputWord(-6.0f), 0x3000);
  EXPECT_EQ(CQltHSL610Device::OutputWord(6.0f), 0x3FFF);
  EXPECT_EQ(CQltHSL610Device::ClockWord(CQltHSL610Device::TimeScale(0)), 0xFE70);
  EXPECT_EQ(CQltHSL610Device::ClockWord(CQltHSL610Device::TimeScale(5)), 0x63C0);
}

TEST_F(Hsl610Test, TrainPlaysThePulsesAsked) {
  // Each pulse and its interval take an entry each, the closing hold one more.
  for (const auto& [pulses, entries] : {std::pair{1, 3}, std::pair{2, 5}, std::pair{100, 201}}) {
    SCOPED_TRACE(pulses);
    NewBus();
    auto unit = Add<EmulatedHsl610>();
    auto& d = Opened(kDacTrain);
    CDacChannelSettings& s = d.m_dacChannels[0].m_settings;
    s.m_pulseCount = pulses;
    s.m_amplitude = 1.0f;
    s.m_pulseWidth = 0.001f;
    s.m_interval = 0.001f;
    s.m_repeatDelay = 0.001f;
    ASSERT_EQ(d.AcceptDacRecord(0, s), qlt::kOk);
    ASSERT_EQ(d.StartDacs(1, 1, false), qlt::kOk);
    EXPECT_EQ(unit->EntryCount(), entries);
  }
}

TEST_F(Hsl610Test, PulseWithoutCountIsSentOnce) {
  auto unit = Add<EmulatedHsl610>();
  auto& d = Opened(kDacPulse);
  CDacChannelSettings& s = d.m_dacChannels[0].m_settings;
  s.m_pulseCount = 0;
  s.m_amplitude = 1.0f;
  s.m_pulseWidth = 0.01f;  // the output's longest is 0.6 s
  ASSERT_EQ(d.StartDacs(1, 1, false), qlt::kOk);
  EXPECT_EQ(s.m_pulseCount, 1);
  EXPECT_EQ(s.m_repeatCount, 0);
  EXPECT_EQ(unit->EntryCount(), 1);
  EXPECT_EQ(unit->RepeatWord(), 0);
}

TEST_F(Hsl610Test, ReadBackPlaysTheTable) {
  auto unit = Add<EmulatedHsl610>();
  unit->SetPacing(StreamPacing::kOnDemand);
  auto& d = Init<CQltHSL610Device>();
  ASSERT_EQ(Setup(d, 1000.0, 0x1, 1, 1), qlt::kOk);
  CDacChannelSettings& s = d.m_dacChannels[0].m_settings;
  s.m_waveform = kDacConstant;  // 2.5 V for 0.5 s, then the holding level (the same)
  s.m_amplitude = 2.5f;
  s.m_timeUnit = 4;
  ASSERT_EQ(d.PreStartSetup(nullptr), qlt::kOk);
  ASSERT_EQ(d.StartAcquisition(false), qlt::kOk);
  ASSERT_EQ(d.SetDigitalOutputs(0x1C3), qlt::kOk);
  unit->PushScans(50);
  const auto v = Read(d, 50, 3);
  for (int i = 0; i < 50; ++i) {
    ASSERT_NEAR(v[size_t(3 * i + 1)], 2.5, 0.003) << i;  // 3071 of 4095, flag bits dropped
    ASSERT_EQ(v[size_t(3 * i + 2)], float(0xC3)) << i;
  }
  EXPECT_EQ(d.Stop(), qlt::kOk);
  EXPECT_FALSE(unit->Sampling());
}

}  // namespace
