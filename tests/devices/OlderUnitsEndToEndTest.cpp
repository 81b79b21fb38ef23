// Whole acquisitions through the C API against the emulated older units, one case per model
// by its catalogue name: settings archive, search, start, calibrated reads against each
// unit's documented signals, stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/SettingsTestSupport.h"
#include "devices/DriverFixture.h"
#include "devices/EmulatedApiSupport.h"
#include "emulator/EmulatedBus.h"
#include "emulator/Registry.h"
#include "emulator/UnitSignals.h"
#include "platform/Clock.h"
#include "platform/usb/UsbBackend.h"
#include "qltDAQ.h"

namespace {

using qlt::emu::DefaultSignal;
using qlt::emu::StreamPacing;

// What one channel of the read must carry at scan s (counted from the unit's first scan).
struct ChannelExpect {
  std::function<double(double t)> value;  // t: seconds since the unit's first scan
  double tolerance;
};

struct ModelCase {
  const char* name;
  int code;
  double speed;
  const char* analog;
  const char* dacs;
  const char* digIn;
  StreamPacing pacing;
  int droppedScans;  // scans the driver drops at the start
  std::vector<ChannelExpect> channels;
  int decimation = 1;  // hardware scans per output scan
};

ChannelExpect Sine(int k, double range, double tolerance) {
  return {[k, range](double t) { return DefaultSignal(k, t, range); }, tolerance};
}
ChannelExpect Constant(double v, double tolerance = 0.0) {
  return {[v](double) { return v; }, tolerance};
}

std::string Member(const ModelCase& c) {
  const size_t channels = c.channels.empty() ? 1 : c.channels.size();
  return "SPEED " + std::to_string(c.speed) + "\nANALOG_CH_USED " + c.analog + "\nDAC_CHANNELS_USED " + c.dacs +
         "\nDIN_CHANNELS_USED " + c.digIn + "\nNUM_CHANNELS " + std::to_string(channels) +
         "\nEND_HEADER\nEND_ACQUISITION_SETTINGS\n";
}

class OlderUnitsEndToEnd : public ::testing::Test {
 protected:
  void TearDown() override {
    StopAcq();
    CloseQueltDevice();
    qlt::usb::SetBackend(nullptr);
  }

  // Finds the unit, starts, reads `scans` scans and checks every value against the case's
  // expectations (none: the values are returned unchecked); stops unless asked to keep going.
  std::vector<float> Record(const ModelCase& c, int scans, bool stop = true) {
    SCOPED_TRACE(c.name);
    std::vector<float> v;
    RecordInto(c, scans, v, stop);
    return v;
  }
  void RecordInto(const ModelCase& c, int scans, std::vector<float>& v, bool stop) {
    auto bus = std::make_shared<qlt::emu::EmulatedBus>();
    auto unit = qlt::emu::MakeUnit(c.name);
    m_unit = unit;
    ASSERT_NE(unit, nullptr);
    unit->SetPacing(c.pacing);
    bus->Add(unit);
    qlt::usb::SetBackend(bus);
    ASSERT_TRUE(OpenQueltDevice(nullptr));
    const std::string archive = m_dir.Write("settings.zip", settings_test::MakeZip({{"unit acq_setting.txt", Member(c)}}));
    ASSERT_EQ(LoadConfiguration(archive.c_str()), 0);
    int model = 0;
    char name[32] = {}, instance[32] = {};
    ASSERT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
    EXPECT_EQ(model, c.code);
    EXPECT_STREQ(name, c.name);
    ASSERT_EQ(StartAcq(unsigned(scans)), 0);

    if (c.pacing == StreamPacing::kOnDemand) unit->PushScans(uint64_t(scans) * uint64_t(c.decimation));
    const size_t per = c.channels.empty() ? 1 : c.channels.size();
    v.assign(size_t(scans) * per, -999.0f);
    int got = scans, marker = 0;
    char mark[16] = {};
    ASSERT_EQ(ReadDataFromDevice(&got, &marker, mark, sizeof mark, v.data(), int(v.size())), 0);
    ASSERT_EQ(got, scans);
    for (int s = 0; s < scans; ++s) {
      const double t = (s + c.droppedScans) / c.speed;
      for (size_t ch = 0; ch < c.channels.size(); ++ch)
        ASSERT_NEAR(v[size_t(s) * per + ch], c.channels[ch].value(t), c.channels[ch].tolerance)
            << "scan " << s << " channel " << ch;
    }
    if (!stop) return;
    ASSERT_EQ(StopAcq(), 0);
    EXPECT_TRUE(CloseQueltDevice());
  }
  // The next `scans` scans of `per` values of a running acquisition, with the caller's marker.
  std::vector<float> ReadMore(int scans, size_t per, int* marker, std::string* mark) {
    m_unit->PushScans(uint64_t(scans));
    std::vector<float> v(size_t(scans) * per, -999.0f);
    int got = scans;
    char text[16] = {};
    EXPECT_EQ(ReadDataFromDevice(&got, marker, text, sizeof text, v.data(), int(v.size())), 0);
    EXPECT_EQ(got, scans);
    *mark = text;
    return v;
  }

  qlt::platform::ScopedVirtualClock m_clock;
  std::shared_ptr<qlt::emu::EmulatedUnit> m_unit;
  settings_test::TempDir m_dir;
};

TEST_F(OlderUnitsEndToEnd, Qlt628) {
  // Inputs 1 and 2 (+-10 V), both read-backs at 0 V, the digital word.
  Record({"QLT628", 4, 10000, "11", "11", "1", StreamPacing::kOnDemand, 0,
          {Sine(0, 10, 0.001), Sine(1, 10, 0.001), Constant(0.0), Constant(0.0), Constant(0.0)}},
         500);
}

// The QLT628's outputs through the C API: a level set by the host starts output 1, whose first
// read-back word after the start carries the trigger flag: the host sees one mark and the
// level itself, never the flag as a value; the digital word reads back the output byte.
TEST_F(OlderUnitsEndToEnd, Qlt628OutputsMarkTheTrigger) {
  // The level's wait for its block and the scans paced meanwhile run on the virtual clock.
  api_read::ApiVirtualClock clock;
  Record({"QLT628", 4, 10000, "1", "1", "1", StreamPacing::kOnDemand, 0, {Sine(0, 10, 0.001), Constant(0.0), Constant(0.0)}},
         100, false);
  // The call returns once its packet went out between the reader's reads: the unit streams
  // meanwhile (an on-demand unit brings no scan, so no read would end).
  m_unit->SetPacing(StreamPacing::kPaced);
  ASSERT_EQ(SetAnalogOutputValue(0, 2.5f), 0);
  m_unit->SetPacing(StreamPacing::kOnDemand);
  ASSERT_EQ(SetDigitalOutput(0x5), 0);
  // The scans the unit made while the call waited come first (how many depends on how long the
  // reader took to pass); the batch with the mark, and the one after it, follow.
  int marks = 0;
  for (int batch = 0, after = -1; batch < 400 && after < 1; ++batch) {
    int marker = -1;
    std::string mark;
    const std::vector<float> v = ReadMore(50, 3, &marker, &mark);
    if (marker >= 0) {
      ++marks;
      EXPECT_EQ(mark, "Trigger ");
      EXPECT_NEAR(v[size_t(3 * marker + 1)], 2.5, 0.005);
    }
    for (size_t s = 0; s < 50; ++s) ASSERT_LE(v[3 * s + 1], 2.505f) << batch << " " << s;
    if (marks > 0) ++after;
    if (after == 1) {
      EXPECT_NEAR(v[3 * 49 + 1], 2.5, 0.005);
      EXPECT_EQ(v[3 * 49 + 2], 5.0f);
    }
  }
  EXPECT_EQ(marks, 1);
  ASSERT_EQ(StopAcq(), 0);
}

TEST_F(OlderUnitsEndToEnd, Qlt724AndQlt624) {
  // Inputs 1 and 2 (+-5 V) and the read-back at 0 V; the unit paces its scans, and the first
  // two scans never reach the host.
  api_read::ApiVirtualClock clock;
  for (const char* name : {"QLT724", "QLT624"}) {
    Record({name, name[3] == '7' ? 3 : 5, 1000, "1111", "1", "0", StreamPacing::kPaced, 2,
            {Sine(0, 5, 0.001), Sine(1, 5, 0.001), Sine(2, 5, 0.001), Sine(3, 5, 0.001), Constant(0.0, 0.003)}},
           300);
    TearDown();
  }
}

TEST_F(OlderUnitsEndToEnd, Pr610) {
  // Inputs 1-4 (the fourth the flow input, +-5 L/s), the read-back of the output at rest
  // (mid-scale, 2048 of 4095) and the digital word.
  Record({"PR-610", 23, 1000, "1111", "1", "1", StreamPacing::kOnDemand, 0,
          {Sine(0, 5, 0.001), Sine(1, 5, 0.001), Sine(2, 5, 0.001), Sine(3, 5, 0.001),
           Constant(-5.0 + 2048 * 10.0 / 4095, 0.0001), Constant(0.0)}},
         300);
}

TEST_F(OlderUnitsEndToEnd, Uwk910And914) {
  // Four +-10 V inputs whose per-input zero offsets the search's calibration removes, and
  // the digital word.
  for (auto [name, code] : {std::pair{"UWK910", 10}, std::pair{"914", 11}}) {
    Record({name, code, 1000, "1111", "0", "1", StreamPacing::kOnDemand, 0,
            {Sine(0, 10, 0.001), Sine(1, 10, 0.001), Sine(2, 10, 0.001), Sine(3, 10, 0.001), Constant(0.0)}},
           300);
    TearDown();
  }
}

TEST_F(OlderUnitsEndToEnd, Po2610) {
  // The pulse waveform and the saturation (the emulated unit's 97 %).
  Record({"PO2-610", 6, 1000, "11", "0", "0", StreamPacing::kOnDemand, 0, {Sine(0, 10, 0.001), Constant(97.0)}}, 300);
}

TEST_F(OlderUnitsEndToEnd, Qx610F) {
  // The microvolt input in its first mode ("ZebraFish", with its 0.5 Hz high-pass): two
  // seconds of the 1 Hz, 20 uV sine pass at nearly full height and never beyond it.
  const std::vector<float> v = Record({"QX-610F", 31, 1000, "1", "0", "0", StreamPacing::kOnDemand, 0, {}, 10}, 2000);
  ASSERT_EQ(v.size(), 2000u);
  float low = 0, high = 0;
  for (float x : v) {
    ASSERT_TRUE(std::isfinite(x));
    low = std::min(low, x);
    high = std::max(high, x);
  }
  EXPECT_GT(high, 14.0f);
  EXPECT_LT(high, 20.5f);
  EXPECT_LT(low, -14.0f);
  EXPECT_GT(low, -20.5f);
}

}  // namespace
