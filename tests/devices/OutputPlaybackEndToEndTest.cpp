// What table, tone and program units play of a record set through the C API, where a single
// field's value does not show it: the whole of a full table, its last entry, a tone's times.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "devices/EmulatedApiSupport.h"
#include "support/FileText.h"
#include "emulator/hsl610/EmulatedHsl610.h"
#include "emulator/trelo/EmulatedTrelo.h"
#include "emulator/vx2/EmulatedVX2.h"
#include "qltDAQ.h"

namespace output_playback_checks {

using qlt::emu::EmulatedUnit;

// `pairs` custom time-level pairs of `seconds` each, at 1 V but the last at 3 V.
std::string CustomPairs(size_t pairs, const char* seconds) {
  std::string lines = "DAC_CUSTOM_PARAMETERS";
  for (size_t j = 0; j < pairs; ++j) lines += std::string(":") + seconds + (j + 1 < pairs ? ":1" : ":3");
  return lines + "\nDAC_PARAMETERS:0:0:0:0:0:0:0.001:0:0:0:1:1:1:1:0.1:0.1:9:0:0:0\n";
}

struct Case {
  const char* what;
  const char* model;  // the emulated unit
  int dac;
  std::string record;  // the record file's text
  std::function<void(EmulatedUnit&)> check;  // what the unit must have played
};

// The read-back code of a PR-610 output word for `volts`.
uint16_t Hsl610Word(double volts) { return static_cast<uint16_t>(static_cast<int>((volts + 5.0) * 4095.0 / 10.0) | 0x3000); }

std::vector<Case> Cases() {
  return {
      {"a PR-610 table of 255 entries plays them all, its last level last, each 1 ms as 10 ticks of 0.1 ms", "PR-610", 0,
       CustomPairs(255, "0.001"),
       [](EmulatedUnit& u) {
         const auto entries = dynamic_cast<qlt::emu::EmulatedHsl610&>(u).PlayedEntries();
         ASSERT_EQ(entries.size(), 255u);
         EXPECT_EQ(entries.back().word, Hsl610Word(3.0));
         EXPECT_EQ(entries[253].word, Hsl610Word(1.0));
         EXPECT_EQ(std::count_if(entries.begin(), entries.end(), [](const auto& e) { return e.ticks == 10; }), 255);
       }},
      {"a QX-VX-SKEV S1 train of 2048 pulses plays 2048", "QX-VX-SKEV", 0,
       "DAC_PARAMETERS:0:1:1:0:0:0:0.001:0:1:0:2048:1:1:1:0.1:0.1:2:0:0:0\n",
       [](EmulatedUnit& u) {
         const auto s = dynamic_cast<qlt::emu::EmulatedVX2&>(u).Outputs().Output(0);
         EXPECT_EQ(s.table.entries, 2048u);
         ASSERT_EQ(s.table.points.size(), 2048u);
         EXPECT_GT(s.table.points.front().second, 0);
         const auto pulse = s.table.points.front();
         EXPECT_EQ(std::count(s.table.points.begin(), s.table.points.end(), pulse), 2048);
       }},
      {"a QX-VX-SKEV tone plays its frequency, times and levels (9 ms as 9)", "QX-VX-SKEV", 5,
       "DAC_PARAMETERS:0.007:40:30:0:0.009:0:0.009:0:1500:0:3:2:1:1:0.1:0.1:16:1:0:0\n",
       [](EmulatedUnit& u) {
         const auto s = dynamic_cast<qlt::emu::EmulatedVX2&>(u).Outputs().Output(5);
         EXPECT_EQ(s.frequency, 1500);
         EXPECT_EQ(s.tone.startMs, 7);
         EXPECT_EQ(s.tone.widthMs, 9);
         EXPECT_EQ(s.tone.offMs, 9);
         EXPECT_EQ(s.tone.pulses, 3);
         EXPECT_EQ(s.tone.repeats, 2);
         EXPECT_EQ(s.tone.levelDb[0], 40);
         EXPECT_EQ(s.tone.levelDb[1], 30);
       }},
      {"a TRELO tone of 1 ms periods plays 1000 Hz for its duration after its start delay", "TRELO", 0,
       "DAC_PARAMETERS:0.009:50:0:0:0:0:0.001:0:1500:0:1:1:0.3:1:0.1:0.1:16:0:0:0\n",
       [](EmulatedUnit& u) {
         const auto tone = dynamic_cast<qlt::emu::EmulatedTrelo&>(u).PlayedTone();
         EXPECT_GE(tone.plays, 1u);
         EXPECT_EQ(tone.frequency, 1000);
         EXPECT_EQ(tone.volume, 31);
         EXPECT_EQ(tone.delayMs, 9);
         EXPECT_EQ(tone.durationMs, 300);
       }},
  };
}

class OutputPlaybackEndToEnd : public api_read::EmulatedApiTest {
 protected:
  std::string Traced() const { return qlt::test::ReadTextFile(m_trace); }
  std::string m_trace;
};

TEST_F(OutputPlaybackEndToEnd, UnitsPlayTheRecordWhole) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    const auto unit = AddByName<EmulatedUnit>(c.model);
    ASSERT_NE(unit, nullptr);
    m_trace = m_dir.Write("trace.txt", "");
    ASSERT_TRUE(OpenQueltDevice(m_trace.c_str()));
    ASSERT_EQ(LoadConfiguration(Archive(api_read::AnalogMember(1000, "1", {1}, "1")).c_str()), 0);
    int model = 0;
    char name[32] = {}, instance[32] = {};
    ASSERT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
    ASSERT_EQ(SetAnalogOutputSequence(c.dac, m_dir.Write("record.txt", c.record).c_str()), 0) << Traced();
    // The unit streams at its rate, so that what the library queues during the recording goes out.
    unit->SetPacing(qlt::emu::StreamPacing::kPaced);
    ASSERT_EQ(StartAcq(100), 0) << Traced();
    EXPECT_EQ(RefireAnalogOutput(c.dac), 0) << Traced();
    EXPECT_EQ(StopAcq(), 0);
    c.check(*unit);
  }
}

}  // namespace output_playback_checks
