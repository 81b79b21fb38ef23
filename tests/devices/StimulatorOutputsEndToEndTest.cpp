// Stimulator outputs through the C API against their emulated units: what a host sets is what
// the unit plays and what the read-back shows, and a record a unit cannot play is refused with
// a status instead of being cut or wrapped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "devices/DriverFixture.h"
#include "devices/EmulatedApiSupport.h"
#include "support/FileText.h"
#include "emulator/hsl610/EmulatedHsl610.h"
#include "emulator/morva/EmulatedMorvaAcq.h"
#include "emulator/qlt9xx/EmulatedQlt9xx.h"
#include "emulator/morva/EmulatedMorvaStim.h"
#include "emulator/olddialect/EmulatedQlt628.h"
#include "emulator/olddialect/EmulatedQlt724.h"
#include "emulator/qlt738/EmulatedQlt738.h"
#include "emulator/qlt610/EmulatedQlt610.h"
#include "qltBase/devices/qlt738/Qlt738Device.h"
#include "emulator/trelo/EmulatedTrelo.h"
#include "qltDAQ.h"
#include "util/Text.h"

namespace {

using qlt::emu::EmulatedHsl610;
using qlt::emu::EmulatedMorvaAcq;
using qlt::emu::EmulatedMorvaStim;
using qlt::emu::EmulatedTrelo;

class StimulatorOutputsEndToEnd : public api_read::EmulatedApiTest {
 protected:
  // A stimulator record file for SetAnalogOutputSequence, of its lines or of its fields.
  std::string RecordFile(const std::string& lines) { return m_dir.Write("output.txt", lines); }
  std::string Record(const std::string& fields) { return RecordFile("DAC_PARAMETERS:" + fields + "\n"); }
  // A settings member with the stimulator record of `lines` for output 1.
  static std::string WithRecord(const std::string& member, const std::string& lines) {
    const size_t end = member.find("END_ACQUISITION_SETTINGS");
    return member.substr(0, end) + "DAC_SETTINGS_BEGIN\t1\n" + lines + "DAC_SETTINGS_END\n" + member.substr(end);
  }
  // Opens the library with a trace log, so that the tests can read what it traced.
  void OpenTraced() {
    m_trace = m_dir.Write("trace.txt", "");
    ASSERT_TRUE(OpenQueltDevice(m_trace.c_str()));
  }
  std::string Traced() const { return qlt::test::ReadTextFile(m_trace); }
  // The Morva chain (the stimulator heads it, the acquisition unit follows), found with the
  // settings of `member`.
  void FindMorvaChain(const std::string& member) {
    m_acq = Add<EmulatedMorvaAcq>(EmulatedMorvaAcq::kProductId);
    m_stim = Add<EmulatedMorvaStim>(EmulatedMorvaStim::kProductId);
    FindWith(member, 43);
  }

  // A fresh library with a trace log and a QLT918 found with a settings archive whose output 1
  // holds the record of `fields`.
  std::shared_ptr<qlt::emu::EmulatedQlt9xx> FindQlt918WithArchiveRecord(const std::string& fields) {
    TearDown();
    SetUp();
    const auto unit = AddByName<qlt::emu::EmulatedQlt9xx>("QLT918");
    if (unit == nullptr) return unit;
    OpenTraced();
    FindWith(WithRecord(api_read::AnalogMember(1000, "1", {1}, "1"), "DAC_PARAMETERS:" + fields + "\n"), 12);
    return unit;
  }

  std::string m_trace;
  std::shared_ptr<EmulatedMorvaAcq> m_acq;
  std::shared_ptr<EmulatedMorvaStim> m_stim;
};

// A stimulator record of a table case: what it is, and its fields.
struct RecordCase {
  const char* what;
  const char* fields;
};

// ---- Morva-Stimulation ----

// Two biphasic pulses of 5 V, 2 ms per phase, 4 ms apart, after 1 ms.
constexpr const char* kTwoPulses = "0.001:5:0:0:0:0:0.002:0.004:1:0:2:1:1:1:0.1:0.1:2:0:0:1";
// Eleven biphasic pulses with an interval: 33 program words, one more than an output holds.
constexpr const char* kElevenPulses = "0:5:0:0:0:0:0.001:0.002:1:0:11:1:1:1:0.1:0.1:2:0:0:1";

// The level an output channel reads in its volts mode for a 12-bit code (20 V at 4096, 0 V at
// 2048).
double MorvaOutputVolts(int code) {
  return (code - 2048) * 20.0 / 2048.0;
}

// Only a stimulator output enabled (no monitor) and an input of the acquisition unit: the start
// succeeds and every read delivers both units' scans, the output's channel carrying the level
// its output drives.
TEST_F(StimulatorOutputsEndToEnd, MorvaOutputRecordedWithoutItsMonitor) {
  // Global input 7 is the acquisition unit's input 1; output 1 is the stimulator's first.
  FindMorvaChain(api_read::AnalogMember(1000, "1000000", std::vector<int>(7, 1), "1", "0"));
  ASSERT_EQ(SetAnalogOutputSequence(0, Record(kTwoPulses).c_str()), 0);
  ASSERT_EQ(StartAcq(100), 0);
  EXPECT_EQ(m_stim->Config().mask, 0x1u);  // output 1's monitor streams for it
  const std::vector<std::shared_ptr<qlt::emu::EmulatedUnit>> units = {m_stim, m_acq};
  std::vector<float> v = api_read::PushAndRead(units, 100, 2);
  for (int s = 0; s < 100; ++s) {
    ASSERT_NEAR(v[size_t(2 * s)], 0.0, 1e-4) << s;  // at rest
    ASSERT_NEAR(v[size_t(2 * s + 1)], EmulatedMorvaAcq::SignalUv(0, s / 1000.0), 0.05) << s;
  }
  ASSERT_EQ(RefireAnalogOutput(0), 0);
  v = api_read::PushAndRead(units, 20, 2);
  // 20 ticks a scan: 1 scan of delay, 2 scans per phase, 4 scans of interval, twice.
  const int codes[] = {2048, 1538, 1538, 2558, 2558, 2048, 2048, 2048, 2048, 1538, 1538, 2558, 2558, 2048};
  for (int s = 0; s < 20; ++s) {
    ASSERT_NEAR(v[size_t(2 * s)], MorvaOutputVolts(s < 14 ? codes[s] : 2048), 1e-4) << s;
    ASSERT_NEAR(v[size_t(2 * s + 1)], EmulatedMorvaAcq::SignalUv(0, (100 + s) / 1000.0), 0.05) << s;
  }
}

// A pulse program longer than an output holds is refused when it is set (11, a trace line) and
// the output keeps its record; starts of the chain go on, the other outputs fire.
TEST_F(StimulatorOutputsEndToEnd, MorvaProgramTooLongIsRefusedWhereItIsSet) {
  OpenTraced();
  // Monitor 1 and the acquisition unit's input 1.
  FindMorvaChain(api_read::AnalogMember(1000, "1000001", std::vector<int>(7, 1)));
  ASSERT_EQ(SetAnalogOutputSequence(0, Record(kTwoPulses).c_str()), 0);
  EXPECT_EQ(SetAnalogOutputSequence(0, Record(kElevenPulses).c_str()), 11);
  EXPECT_NE(Traced().find("SetAnalogOutputSequence: the output cannot play the record"), std::string::npos);
  // Output 2 is refused as well; it is not enabled for recording.
  EXPECT_EQ(SetAnalogOutputSequence(1, Record(kElevenPulses).c_str()), 11);
  ASSERT_EQ(StartAcq(100), 0);
  EXPECT_EQ(m_stim->GetProgram(0).Words(),
            (std::vector<uint32_t>{0xC0000028, 0x80000028, 80, 0xC0000028, 0x80000028, 80}));
  const std::vector<std::shared_ptr<qlt::emu::EmulatedUnit>> units = {m_stim, m_acq};
  ASSERT_EQ(RefireAnalogOutput(0), 0);
  const std::vector<float> v = api_read::PushAndRead(units, 20, 2);
  const float codes[] = {2048, 1538, 1538, 2558, 2558, 2048};
  for (int s = 0; s < 6; ++s) ASSERT_EQ(v[size_t(2 * s)], codes[s]) << s;  // monitor 1 ("IM_ADC": codes)
  for (int s = 0; s < 20; ++s)
    ASSERT_NEAR(v[size_t(2 * s + 1)], EmulatedMorvaAcq::SignalUv(0, s / 1000.0), 0.05) << s;
}

// The member with stimulator records for the first outputs, as a settings archive carries them.
std::string WithRecords(std::string member, const std::vector<std::string>& records) {
  std::string section = "DAC_SETTINGS_BEGIN\t" + std::to_string(records.size()) + "\n";
  for (const std::string& r : records) section += "DAC_PARAMETERS:" + r + "\n";
  section += "DAC_SETTINGS_END\n";
  member.insert(member.find("END_ACQUISITION_SETTINGS"), section);
  return member;
}

// A program too long for its output that comes from a settings archive is refused on every fire,
// whatever the state: judged before the start and after the stop (nothing is sent then), and
// while recording the output it left switched off is not fired; the other output fires.
TEST_F(StimulatorOutputsEndToEnd, MorvaProgramTooLongFromAnArchiveIsRefusedOnEveryFire) {
  OpenTraced();
  FindMorvaChain(WithRecords(api_read::AnalogMember(1000, "1000001", std::vector<int>(7, 1)),
                             {kElevenPulses, kTwoPulses}));
  const auto refused = [&](const char* state) {
    SCOPED_TRACE(state);
    m_stim->ClearRequests();
    EXPECT_EQ(RefireAnalogOutput(0), 11);
    for (const auto& r : m_stim->RequestsFor('B')) EXPECT_NE(r.index, 0);
    for (const auto& r : m_stim->RequestsFor('?')) EXPECT_EQ(r.index & 1u, 0u);
  };
  refused("found");
  ASSERT_EQ(StartAcq(100), 0);
  refused("acquiring");
  m_stim->ClearRequests();
  EXPECT_EQ(RefireAnalogOutput(1), 0);
  ASSERT_EQ(m_stim->RequestsFor('?').size(), 1u);
  EXPECT_EQ(m_stim->RequestsFor('?')[0].index, 0x2);
  ASSERT_EQ(StopAcq(), 0);
  refused("stopped");
  const std::string trace = Traced();
  EXPECT_NE(trace.find("output 1: pulse program words 33 words outside 0 to 32 words; record refused"),
            std::string::npos);
  EXPECT_NE(trace.find("an output whose pulse program was refused is not fired"), std::string::npos);
}

// The outputs play pulse programs only: a constant level is refused with 6 and a trace line in
// every state, nothing reaches the unit and the output keeps its record.
TEST_F(StimulatorOutputsEndToEnd, MorvaRefusesAConstantLevel) {
  OpenTraced();
  FindMorvaChain(api_read::AnalogMember(1000, "1000001", std::vector<int>(7, 1)));
  ASSERT_EQ(SetAnalogOutputSequence(0, Record(kTwoPulses).c_str()), 0);
  EXPECT_EQ(SetAnalogOutputValue(0, 20.0f), 6);
  ASSERT_EQ(StartAcq(100), 0);
  m_stim->ClearRequests();
  EXPECT_EQ(SetAnalogOutputValue(0, 20.0f), 6);
  EXPECT_TRUE(m_stim->Requests().empty());
  // The two pulses still play on a fire (monitor 1 reads the codes).
  ASSERT_EQ(RefireAnalogOutput(0), 0);
  const std::vector<std::shared_ptr<qlt::emu::EmulatedUnit>> units = {m_stim, m_acq};
  const std::vector<float> v = api_read::PushAndRead(units, 6, 2);
  const float codes[] = {2048, 1538, 1538, 2558, 2558, 2048};
  for (int s = 0; s < 6; ++s) EXPECT_EQ(v[size_t(2 * s)], codes[s]) << s;
  ASSERT_EQ(StopAcq(), 0);
  EXPECT_EQ(SetAnalogOutputValue(0, 20.0f), 6);
  EXPECT_NE(Traced().find("output 1 has no constant-level mode; level refused"),
            std::string::npos);
}

// A train's level whose 12-bit code the output cannot carry (50 V: code 7148) is refused where
// it is set, not clamped to full scale; 20 V, the code's end, is taken.
TEST_F(StimulatorOutputsEndToEnd, MorvaTrainLevelBeyondItsCodeIsRefused) {
  OpenTraced();
  FindMorvaChain(api_read::AnalogMember(1000, "1000001", std::vector<int>(7, 1)));
  EXPECT_EQ(SetAnalogOutputSequence(0, Record("0:50:0:0:0:0:0.001:0.002:1:0:2:1:1:1:0.1:0.1:2:0:0:1").c_str()), 11);
  EXPECT_NE(Traced().find("output 1: pulse program level code 7148 code outside 0 to 4095 code; record refused"),
            std::string::npos)
      << Traced();
  EXPECT_EQ(SetAnalogOutputSequence(0, Record("0:20:0:0:0:0:0.001:0.002:1:0:2:1:1:1:0.1:0.1:2:0:0:1").c_str()), 0);
}

// The outputs play a train (its first phase negative) and the one-sided high-voltage train,
// each at its own gain. A record of any other kind, which the unit would play at gain 1 (a
// 10 V step at 0.049 V), is refused where it is set, with a trace line naming the kind, and the
// output keeps its record; so is a time unit other than seconds, which the programs' fixed tick
// would not play.
TEST_F(StimulatorOutputsEndToEnd, MorvaPlaysItsTrainsOnly) {
  OpenTraced();
  FindMorvaChain(api_read::AnalogMember(1000, "1000001", std::vector<int>(7, 1)));
  ASSERT_EQ(SetAnalogOutputSequence(0, Record(kTwoPulses).c_str()), 0);
  const RecordCase refused[] = {
      {"step", "0:10:10:0:0:0:0.001:0.002:1:0:2:1:1:1:0.1:0.1:4:0:0:0"},
      {"constant level", "0:10:0:0:0:0:0.001:0.002:1:0:1:1:1:1:0.1:0.1:3:0:0:0"},
      {"pulse", "0:10:0:0:0:0:0.001:0.002:1:0:1:1:1:1:0.1:0.1:1:0:0:0"},
      {"ramp", "0:0:10:0:0:0:0.001:0:1:0:1:1:0.01:1:0.1:0.1:5:0:0:0"},
      {"pulse program time unit 3", "0:5:0:0:0:0:2:4:1:0:2:1:1:1:0.1:0.1:2:0:3:1"},
  };
  for (const RecordCase& c : refused) {
    SCOPED_TRACE(c.what);
    const size_t traced = Traced().size();
    EXPECT_EQ(SetAnalogOutputSequence(0, Record(c.fields).c_str()), 11);
    EXPECT_NE(Traced().find(std::string("output 1: ") + c.what, traced), std::string::npos) << Traced().substr(traced);
  }
  // The two pulses still play on a fire (monitor 1 reads the codes: the negative phase first).
  ASSERT_EQ(StartAcq(100), 0);
  ASSERT_EQ(RefireAnalogOutput(0), 0);
  const std::vector<std::shared_ptr<qlt::emu::EmulatedUnit>> units = {m_stim, m_acq};
  const std::vector<float> v = api_read::PushAndRead(units, 6, 2);
  const float codes[] = {2048, 1538, 1538, 2558, 2558, 2048};
  for (int s = 0; s < 6; ++s) EXPECT_EQ(v[size_t(2 * s)], codes[s]) << s;
  ASSERT_EQ(StopAcq(), 0);
  // A one-sided high-voltage train is taken.
  EXPECT_EQ(SetAnalogOutputSequence(0, Record("0:50:0:0:0:0:0.001:0.002:1:0:2:1:1:1:0.1:0.1:8:0:0:0").c_str()), 0)
      << Traced();
}

// ---- TRELO ----

// Start delays and durations beyond the 65.535 s that the unit's timing command carries, and
// frequencies outside the whole hertz 0-65535 of its tone command, are refused when set (11, a
// trace line), never sent as the wrapped low 16 bits.
TEST_F(StimulatorOutputsEndToEnd, TreloTonesTheCommandsCannotCarryAreRefused) {
  auto unit = Add<EmulatedTrelo>(EmulatedTrelo::kProductId);
  OpenTraced();
  FindWith(api_read::AnalogMember(1000, "1", {9}, "1", "0"), 46);
  ASSERT_EQ(StartAcq(100), 0);
  // A 440 Hz tone at half volume for 50 ms after 1 s plays.
  ASSERT_EQ(SetAnalogOutputSequence(0, Record("1:50:0:0:0:0:0.001:0:440:0:1:1:0.05:1:0.1:0.1:16:1").c_str()), 0);
  ASSERT_EQ(RefireAnalogOutput(0), 0);
  EXPECT_EQ(unit->GetTone().delayMs, 1000);
  struct Case {
    const char* what;
    const char* fields;
    const char* traced;
  };
  const Case cases[] = {
      {"start delay 70 s", "70:50:0:0:0:0:0.001:0:440:0:1:1:0.05:1:0.1:0.1:16:1", "tone start delay 70000 ms"},
      {"start delay 500 s", "500:50:0:0:0:0:0.001:0:440:0:1:1:0.05:1:0.1:0.1:16:1", "tone start delay 500000 ms"},
      {"duration 70 s", "0:50:0:0:0:0:0.001:0:440:0:1:1:70:1:0.1:0.1:16:1", "tone duration 70000 ms"},
      {"70000 Hz", "0:50:0:0:0:0:0.001:0:70000:0:1:1:0.05:1:0.1:0.1:16:1", "tone frequency 70000 Hz"},
      {"-1 Hz", "0:50:0:0:0:0:0.001:0:-1:0:1:1:0.05:1:0.1:0.1:16:1", "tone frequency -1 Hz"},
      // 63.63 steps, which the command would carry cut to 63: no volume the unit has.
      {"volume 101 %", "0:101:0:0:0:0:0.001:0:440:0:1:1:0.05:1:0.1:0.1:16:1", "tone amplitude 101 outside 0 to 100"},
      // The output plays tones only: a pulse would sound nothing.
      {"a pulse", "0:50:0:0:0:0:0.001:0:440:0:1:1:0.05:1:0.1:0.1:1:1", "pulse is no record kind the output plays"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(SetAnalogOutputSequence(0, Record(c.fields).c_str()), 11);
    EXPECT_NE(Traced().find(std::string("TRELO output 1: ") + c.traced), std::string::npos);
    ASSERT_EQ(RefireAnalogOutput(0), 0);
    const auto tone = unit->GetTone();
    EXPECT_EQ(tone.delayMs, 1000);  // the record it had
    EXPECT_EQ(tone.durationMs, 50);
    EXPECT_EQ(tone.frequency, 440);
  }
  // Full volume is 63 steps.
  ASSERT_EQ(SetAnalogOutputSequence(0, Record("0:100:0:0:0:0:0.001:0:440:0:1:1:0.05:1:0.1:0.1:16:1").c_str()), 0);
  ASSERT_EQ(RefireAnalogOutput(0), 0);
  EXPECT_EQ(unit->GetTone().volume, 63);
}

// ---- PR-610 ----

// The read-back in volts of a 12-bit output code.
double Pr610Volts(int code) {
  return -5.0 + code * 10.0 / 4095.0;
}

// Pulse and Train records set while the unit streams play on the read-back: 2 ms at 2.5 V every
// 10 ms, five times, then the holding level (0 V). The unit paces its scans: the table goes out
// behind the link's reader, and the fire must wait for it.
TEST_F(StimulatorOutputsEndToEnd, Pr610PulseAndTrainShowOnTheReadBack) {
  const RecordCase cases[] = {
      {"Pulse", "0:2.5:0:0:0:0:0.002:0.008:0:0:5:1:1:1:0.1:0.1:1:0:0:0"},
      {"Train", "0:2.5:2.5:0:0:0:0.002:0.008:0:0.01:5:1:1:1:0.1:0.1:2:0:0:0"},
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    api_read::ApiVirtualClock clock;
    auto unit = Add<EmulatedHsl610>(EmulatedHsl610::kProductId);
    unit->SetPacing(qlt::emu::StreamPacing::kPaced);
    // Input 1 and the output's read-back.
    FindWith(api_read::AnalogMember(1000, "1", {1}, "1", "0"), 23);
    ASSERT_EQ(StartAcq(300), 0);
    const auto read = [](int scans) {
      std::vector<float> v(size_t(2 * scans), -99.0f);
      int got = scans, marker = 0;
      char mark[16] = {};
      EXPECT_EQ(ReadDataFromDevice(&got, &marker, mark, sizeof mark, v.data(), int(v.size())), 0);
      EXPECT_EQ(got, scans);
      return v;
    };
    std::vector<float> v = read(20);
    for (int s = 0; s < 20; ++s) ASSERT_NEAR(v[size_t(2 * s + 1)], Pr610Volts(2048), 1e-4) << s;  // at rest
    ASSERT_EQ(SetAnalogOutputSequence(0, Record(c.fields).c_str()), 0);
    ASSERT_EQ(RefireAnalogOutput(0), 0);
    EXPECT_EQ(unit->Fires(), 1u);
    v = read(300);
    int first = -1;
    for (int s = 0; s < 300 && first < 0; ++s)
      if (v[size_t(2 * s + 1)] > 1.0f) first = s;
    ASSERT_GE(first, 0) << "no pulse on the read-back";
    ASSERT_LT(first, 200);
    for (int s = first; s < first + 100; ++s) {
      const bool high = s - first < 50 && (s - first) % 10 < 2;
      ASSERT_NEAR(v[size_t(2 * s + 1)], high ? 2.5 : 0.0, 0.003) << s - first;
    }
    ASSERT_EQ(StopAcq(), 0);
  }
}

// A record written as the settings docs say (their worked example is the case of 0.2 with
// code 3): times in seconds whatever the time unit (field 19), which only picks the tick they
// are counted in. A pulse of 200 ms is 0.2 with code 0 or 3 and plays 200 ms; with code 3 the
// QLT918 counts in ticks of 40 ms (1000 of its 40 us), so 0.01 plays one tick. 10 with code 3 is
// a pulse of 10 s, which the QLT918 plays and the PR-610, whose entries end at 6.5535 s,
// switches off at the start (a fire then returns 11). The QLT918's pulses are read off the
// packet it fired, the PR-610's off its recorded read-back.
TEST_F(StimulatorOutputsEndToEnd, TimesAreSecondsWhateverTheTimeUnit) {
  struct Case {
    const char* model;
    const char* width;  // field 7, as written
    int timeUnit;       // field 19
    double playedSeconds;  // 0: the output is off and a fire returns 11
  };
  const Case cases[] = {
      {"QLT918", "0.2", 0, 0.2}, {"QLT918", "0.2", 3, 0.2},   {"QLT918", "0.01", 0, 0.01},
      {"QLT918", "0.01", 3, 0.04}, {"QLT918", "10", 3, 10.0}, {"PR-610", "0.2", 0, 0.2},
      {"PR-610", "0.2", 3, 0.2},  {"PR-610", "10", 3, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.model) + ": width " + c.width + " with time unit " + std::to_string(c.timeUnit));
    TearDown();
    SetUp();
    api_read::ApiVirtualClock clock;
    const auto unit = AddByName<qlt::emu::EmulatedUnit>(c.model);
    ASSERT_NE(unit, nullptr);
    unit->SetPacing(qlt::emu::StreamPacing::kPaced);
    OpenTraced();
    // Three pulses of 2.5 V, each followed by an interval as long as it.
    const std::string fields = std::string("0:2.5:0:0:0:0:") + c.width + ":" + c.width +
                               ":0:0:3:1:1:1:0.1:0.1:1:0:" + std::to_string(c.timeUnit) + ":0";
    FindWith(WithRecord(api_read::AnalogMember(1000, "1", {1}, "1"), "DAC_PARAMETERS:" + fields + "\n"),
             std::string(c.model) == "QLT918" ? 12 : 23);
    ASSERT_EQ(StartAcq(1300), 0) << Traced();
    if (c.playedSeconds == 0.0) {
      EXPECT_EQ(RefireAnalogOutput(0), 11) << Traced();
      continue;
    }
    if (const auto qlt918 = std::dynamic_pointer_cast<qlt::emu::EmulatedQlt9xx>(unit)) {
      ASSERT_EQ(StopAcq(), 0);
      const auto fired = qlt918->LastFired();
      ASSERT_TRUE(fired.has_value());
      const qlt::emu::Played played = fired->Play();
      ASSERT_FALSE(played.steps.empty());
      const auto pulse = std::find_if(played.steps.begin(), played.steps.end(),
                                      [](const qlt::emu::PlayedStep& p) { return p.level > 1.0; });
      ASSERT_NE(pulse, played.steps.end());
      EXPECT_NEAR(pulse->seconds, c.playedSeconds, 1e-6);
      continue;
    }
    // The PR-610's read-back at 1000 scans a second: the start fires the record with the stream,
    // so scan 0 is in the first pulse; each pulse's scans at 2.5 V, then as many at 0 V, three
    // times. Its edges fall on the scans within one scan (the unit's clock and the scans are not
    // in step), and the output reads 2.5 V or 0 V only.
    const int each = static_cast<int>(std::lround(c.playedSeconds * 1000));
    const int scans = 1300;
    std::vector<float> v(2 * scans, -99.0f);
    int got = scans, marker = 0;
    char mark[16] = {};
    ASSERT_EQ(ReadDataFromDevice(&got, &marker, mark, sizeof mark, v.data(), int(v.size())), 0);
    ASSERT_EQ(got, scans);
    std::vector<int> edges;
    for (int s = 0; s < scans; ++s) {
      const float level = v[size_t(2 * s + 1)];
      ASSERT_TRUE(std::abs(level - 2.5f) < 0.003f || std::abs(level) < 0.003f) << s << ": " << level;
      if (s > 0 && (level > 1.0f) != (v[size_t(2 * s - 1)] > 1.0f)) edges.push_back(s);
    }
    EXPECT_GT(v[1], 1.0f) << "scan 0 is not in the first pulse";
    ASSERT_EQ(edges.size(), 5u) << "three pulses";
    for (size_t k = 0; k < edges.size(); ++k) EXPECT_NEAR(edges[k], int(k + 1) * each, 1) << k;
    ASSERT_EQ(StopAcq(), 0);
  }
}

// The lines of a PR-610 Pulse record: `n` biphasic pulses of 2.5 V with intervals, 3 entries
// each, and the closing entry.
std::string Pr610Pulses(int n) {
  return "DAC_PARAMETERS:0:2.5:0:0:0:0:0.001:0.001:0:0:" + std::to_string(n) + ":1:1:1:0.1:0.1:1:0:0:1\n";
}

// The lines of a custom time-voltage record: `pairs` entries of 1 V for 1 ms, repeated `repeats`
// times.
std::string CustomPoints(size_t pairs, int repeats) {
  std::string lines = "DAC_CUSTOM_PARAMETERS";
  for (size_t j = 0; j < pairs; ++j) lines += ":0.001:1";
  return lines + "\nDAC_PARAMETERS:0:0:0:0:0:0:0.001:0:0:0:1:" + std::to_string(repeats) + ":1:1:0.1:0.1:9:0:0:0\n";
}

// A waveform that the table's trailer cannot give (its entry count and its repeat word have a
// byte each) is refused when it is set (11, a trace line), not accepted and then played as
// another waveform: a wrapped count of 0 plays only the holding level, a repeat word spilling
// into the count plays entries nobody set.
TEST_F(StimulatorOutputsEndToEnd, Pr610TablesTheTrailerCannotGiveAreRefusedWhereTheyAreSet) {
  api_read::ApiVirtualClock clock;
  auto unit = Add<EmulatedHsl610>(EmulatedHsl610::kProductId);
  unit->SetPacing(qlt::emu::StreamPacing::kPaced);
  OpenTraced();
  FindWith(api_read::AnalogMember(1000, "1", {1}, "1", "0"), 23);
  struct Case {
    const char* what;
    std::string lines;
    const char* traced;
  };
  const Case refused[] = {
      {"200 pulses: 601 entries", Pr610Pulses(200), "table entries 601 entries outside 0 to 255 entries"},
      {"85 pulses: 256 entries", Pr610Pulses(85), "table entries 256 entries outside 0 to 255 entries"},
      {"256 custom points", CustomPoints(256, 1),
       "custom time-level pairs entries 256 entries outside 0 to 255 entries"},
      {"custom points repeated 300 times", CustomPoints(2, 300), "custom time-level pairs repeat 300 times outside 0 to 255 times"},
      {"custom points repeated -1 times", CustomPoints(2, -1), "custom time-level pairs repeat -1 times outside 0 to 255 times"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(SetAnalogOutputSequence(0, RecordFile(c.lines).c_str()), 11);
    EXPECT_NE(Traced().find(std::string("PR-610 output 1: ") + c.traced + "; record refused\n"), std::string::npos)
        << Traced();
  }
  ASSERT_EQ(StartAcq(100), 0);
  EXPECT_EQ(unit->Uploads(), 0u);  // the output kept its off record
  // The longest table the trailer gives: 255 entries, repeated 255 times.
  ASSERT_EQ(SetAnalogOutputSequence(0, RecordFile(CustomPoints(255, 255)).c_str()), 0);
  ASSERT_EQ(RefireAnalogOutput(0), 0);
  EXPECT_EQ(unit->Uploads(), 1u);
  EXPECT_EQ(unit->EntryCount(), 255);
  EXPECT_EQ(unit->RepeatWord(), 255);
}

// ---- Records no unit judged when they were set ----

// A record that no unit could judge when it was set (it came with the settings archive, or was
// set before the search) and that its unit cannot play switches that output off at the start,
// with a trace line: nothing of it goes out cut, wrapped or saturated, and no fire plays it
// (RefireAnalogOutput returns 11). The start and the inputs go on.
TEST_F(StimulatorOutputsEndToEnd, UnplayableRecordsNoUnitJudgedSwitchTheirOutputOffAtTheStart) {
  struct Case {
    const char* what;
    int model;
    std::string lines;
    const char* traced;
  };
  const Case cases[] = {
      {"PR-610, 256 entries", 23, Pr610Pulses(85),
       "PR-610 output 1: table entries 256 entries outside 0 to 255 entries; output switched off"},
      {"PR-610, repeated 300 times", 23, CustomPoints(2, 300),
       "PR-610 output 1: custom time-level pairs repeat 300 times outside 0 to 255 times; output switched off"},
      {"PR-610, an entry of 8 s", 23,
       "DAC_CUSTOM_PARAMETERS:8:1:0.001:2\nDAC_PARAMETERS:0:0:0:0:0:0:0.001:0:0:0:1:1:1:1:0.1:0.1:9:0:0:0\n",
       "PR-610 output 1: custom time-level pairs entry duration 79999.9988 ticks outside 0 to 65535 ticks; output switched off"},
      {"PR-610, an entry of -0.1 s", 23,
       "DAC_CUSTOM_PARAMETERS:-0.1:1:0.001:2\nDAC_PARAMETERS:0:0:0:0:0:0:0.001:0:0:0:1:1:1:1:0.1:0.1:9:0:0:0\n",
       "PR-610 output 1: custom time-level pairs entry duration -999.999985 ticks outside 0 to 65535 ticks; output switched off"},
      {"TRELO, start delay 70 s", 46, "DAC_PARAMETERS:70:50:0:0:0:0:0.001:0:440:0:1:1:0.05:1:0.1:0.1:16:1\n",
       "TRELO output 1: tone start delay 70000 ms outside 0 to 65535 ms; output switched off"},
      {"TRELO, 70000 Hz", 46, "DAC_PARAMETERS:1:50:0:0:0:0:0.001:0:70000:0:1:1:0.05:1:0.1:0.1:16:1\n",
       "TRELO output 1: tone frequency 70000 Hz outside 0 to 65535 Hz; output switched off"},
      {"TRELO, volume 150 %", 46, "DAC_PARAMETERS:1:150:0:0:0:0:0.001:0:440:0:1:1:0.05:1:0.1:0.1:16:1\n",
       "TRELO output 1: tone amplitude 150 outside 0 to 100; output switched off"},
  };
  const std::string offRecord = "DAC_PARAMETERS:0:0:0:0:0:0:0.001:0:0:0:1:1:1:0.1:0.1:0.1:0:0:0\n";
  for (const Case& c : cases)
    for (const bool beforeSearch : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (beforeSearch ? ", set before the search" : ", from the settings archive"));
      TearDown();
      SetUp();
      api_read::ApiVirtualClock clock;
      std::shared_ptr<EmulatedHsl610> pr610;
      std::shared_ptr<EmulatedTrelo> trelo;
      if (c.model == 23)
        pr610 = Add<EmulatedHsl610>(EmulatedHsl610::kProductId);
      else
        trelo = Add<EmulatedTrelo>(EmulatedTrelo::kProductId);
      OpenTraced();
      const std::string member = api_read::AnalogMember(1000, "1", {c.model == 23 ? 1 : 9}, "1", "0");
      ASSERT_EQ(LoadConfiguration(Archive(WithRecord(member, beforeSearch ? offRecord : c.lines)).c_str()), 0);
      if (beforeSearch) {
        ASSERT_EQ(SetAnalogOutputSequence(0, RecordFile(c.lines).c_str()), 0);
        EXPECT_NE(Traced().find("SetAnalogOutputSequence: no unit found yet: the record is judged when its unit starts"),
                  std::string::npos);
      }
      int model = 0;
      char name[32] = {}, instance[32] = {};
      ASSERT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
      ASSERT_EQ(model, c.model);
      ASSERT_EQ(StartAcq(100), 0);
      EXPECT_NE(Traced().find(std::string(c.traced) + "\n"), std::string::npos) << Traced();
      EXPECT_EQ(RefireAnalogOutput(0), 11);
      if (pr610) {
        EXPECT_TRUE(pr610->Sampling());
        EXPECT_EQ(pr610->Uploads(), 0u);
        EXPECT_EQ(pr610->Fires(), 0u);
        ASSERT_FALSE(pr610->RequestsFor(0x06).empty());
        EXPECT_EQ(pr610->RequestsFor(0x06).back().value, 0x3800);  // the output off, at 0 V
      } else {
        EXPECT_TRUE(trelo->Sampling());
        EXPECT_TRUE(trelo->RequestsFor('<').empty());
        EXPECT_TRUE(trelo->RequestsFor(';').empty());
        EXPECT_TRUE(trelo->RequestsFor('>').empty());
        const auto off = trelo->RequestsFor('=');
        ASSERT_FALSE(off.empty());
        for (const auto& r : off) EXPECT_EQ(r.index, 1);  // the record is off
      }
    }
}

// ---- Levels and times past the output's own limits ----

// A train on the QLT918 (+-10 V, pre time at most 0.6 s, width at most 1.2 s), of its
// amplitude, pre time and width. Fields: pre time, amplitude, stop amplitude, aux, off, holding
// level, width, interval, frequency, repeat delay, pulses, trains, duration, three step sizes,
// type, options, time unit, biphasic.
std::string Qlt918Train(const char* preTime, const char* amplitude, const char* width) {
  return std::string(preTime) + ":" + amplitude + ":0:0:0:0:" + width + ":0.02:4:0.1:3:1:1:1:0.1:0.1:2:0:0:0";
}

// Each field below lies inside what its wire field carries, but past the output's own limits:
// it was brought to the limit and played there, returning 0. It is refused with 11 and a trace
// line naming the field, the value asked and the limits; the output keeps its record (a fire
// plays what it played before), and a level at the limit is taken.
TEST_F(StimulatorOutputsEndToEnd, LevelsAndTimesPastTheOutputsLimitsAreRefused) {
  const auto unit = AddByName<qlt::emu::EmulatedQlt9xx>("QLT918");
  ASSERT_NE(unit, nullptr);
  OpenTraced();
  FindWith(api_read::AnalogMember(1000, "1", {1}, "1"), 12);
  // A recording with a fire of the output: the packet the unit got last is what it plays.
  const auto played = [&]() -> std::optional<qlt::emu::Qlt9xxStimPacket> {
    unit->SetPacing(qlt::emu::StreamPacing::kPaced);
    EXPECT_EQ(StartAcq(100), 0);
    EXPECT_EQ(RefireAnalogOutput(0), 0);
    EXPECT_EQ(StopAcq(), 0);
    unit->SetPacing(qlt::emu::StreamPacing::kOnDemand);
    const auto packets = unit->Packets();
    if (packets.empty()) return std::nullopt;
    return packets.back();
  };
  ASSERT_EQ(SetAnalogOutputSequence(0, Record(Qlt918Train("0.1", "5", "0.01")).c_str()), 0);
  struct Case {
    const char* what;
    std::string fields;
    const char* traced;
  };
  const Case cases[] = {
      {"level above the range", Qlt918Train("0.1", "12", "0.01"), "amplitude 12 Volts outside -10 to 10 Volts"},
      {"level below the range", Qlt918Train("0.1", "-10.5", "0.01"), "amplitude -10.5 Volts outside -10 to 10 Volts"},
      {"pre time past its longest", Qlt918Train("1", "5", "0.01"), "pre time 1 s outside 0 to 0.6 s"},
      {"negative pre time", Qlt918Train("-0.1", "5", "0.01"), "pre time -0.1 s outside 0 to 0.6 s"},
      {"width past its longest", Qlt918Train("0.1", "5", "2"), "pulse width 2 s outside 0 to 1.2 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(SetAnalogOutputSequence(0, Record(c.fields).c_str()), 11);
    EXPECT_NE(Traced().find(std::string("QLT918 output 1: stimulus packet ") + c.traced + "; record refused\n"),
              std::string::npos)
        << Traced();
  }
  // The output kept its record: 5 V after 0.1 s (2500 ticks of 40 us), pulses of 10 ms.
  const auto kept = played();
  ASSERT_TRUE(kept.has_value());
  EXPECT_NEAR(qlt::emu::Qlt9xxStimPacket::LevelVolts(kept->firstLevel), 5.0, 0.001);
  EXPECT_EQ(kept->preTicks, 2500);
  EXPECT_EQ(kept->pulseWidthTicks, 250);
  // At the limits the record is taken and played as asked.
  ASSERT_EQ(SetAnalogOutputSequence(0, Record(Qlt918Train("0.6", "10", "1.2")).c_str()), 0);
  const auto limits = played();
  ASSERT_TRUE(limits.has_value());
  EXPECT_NEAR(qlt::emu::Qlt9xxStimPacket::LevelVolts(limits->firstLevel), 10.0, 0.001);
  EXPECT_EQ(limits->preTicks, 15000);
  EXPECT_EQ(limits->pulseWidthTicks, 30000);
}

// A record of the settings archive with a level or time past the output's limits was brought
// to the limit and played there; no unit judged it when the archive was loaded, so its unit
// switches the output off at the start (0 V, a trace line) and no fire plays it.
TEST_F(StimulatorOutputsEndToEnd, ArchiveRecordPastTheOutputsLimitsSwitchesItsOutputOffAtTheStart) {
  const RecordCase cases[] = {{"amplitude 12 Volts outside -10 to 10 Volts", "0.1:12:0:0:0:0:0.01:0.02:4:0.1:3:1:1:1:0.1:0.1:2:0:0:0"},
                              {"pulse width 2 s outside 0 to 1.2 s", "0.1:5:0:0:0:0:2:0.02:4:0.1:3:1:1:1:0.1:0.1:2:0:0:0"}};
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.what);
    const auto unit = FindQlt918WithArchiveRecord(c.fields);
    ASSERT_NE(unit, nullptr);
    ASSERT_EQ(StartAcq(100), 0);
    EXPECT_NE(Traced().find(std::string("QLT918 output 1: stimulus packet ") + c.what + "; output switched off\n"),
              std::string::npos)
        << Traced();
    EXPECT_EQ(RefireAnalogOutput(0), 11);
    EXPECT_EQ(unit->FireCount(), 0u);
    EXPECT_NEAR(unit->OutputVolts(), 0.0, 0.001);
    EXPECT_EQ(StopAcq(), 0);
  }
}

// ---- Settings archive ----

// A record of the settings archive with a level, time or frequency that is not a number would
// pass every clamp and reach the unit as an arbitrary level or tick count, and a count that is
// no whole number has no value: the output is switched off instead (0 V), and the trace says so.
TEST_F(StimulatorOutputsEndToEnd, ArchiveRecordThatIsNoNumberSwitchesItsOutputOff) {
  const RecordCase cases[] = {{"pulse width", "0:5:0:0:0:0:0e999:0.02:4:0.1:3:1:1:1:0.1:0.1:1:0:0:0"},
                              {"level", "0:0e999:0:0:0:0:0.01:0.02:4:0.1:3:1:1:1:0.1:0.1:1:0:0:0"},
                              {"pulse count", "0:5:0:0:0:0:0.01:0.02:4:0.1:abc:1:1:1:0.1:0.1:1:0:0:0"},
                              {"a playable pulse", "0:5:0:0:0:0:0.01:0.02:4:0.1:3:1:1:1:0.1:0.1:1:0:0:0"}};
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.what);
    const auto unit = FindQlt918WithArchiveRecord(c.fields);
    ASSERT_NE(unit, nullptr);
    const bool playable = std::string(c.what) == "a playable pulse";
    EXPECT_EQ(Traced().find("output switched off") != std::string::npos, !playable) << Traced();
    ASSERT_EQ(StartAcq(100), 0);
    ASSERT_EQ(RefireAnalogOutput(0), 0);
    const auto packets = unit->Packets();
    ASSERT_FALSE(packets.empty());
    // 0 V is level code 0x7FFF; the playable pulse goes out at 5 V.
    EXPECT_EQ(packets.back().firstLevel == 0x7FFF, !playable) << packets.back().firstLevel;
  }
}

// ---- Output range ----

// GetAnalogOutputVoltageRange writes each level as the bit pattern of a 32-bit float into its
// int out-value: a +-10 V output reads 1092616192 (10.0f) and -1054867456 (-10.0f) as ints, and
// the same levels once copied into floats.
TEST_F(StimulatorOutputsEndToEnd, OutputRangeReadsAsTheBitPatternsOfItsFloatLevels) {
  ASSERT_NE(AddByName<qlt::emu::EmulatedQlt9xx>("QLT918"), nullptr);
  FindWith(api_read::AnalogMember(1000, "1", {1}, "1"), 12);
  int maxLevel = 0, minLevel = 0;
  char units[16] = {};
  ASSERT_EQ(GetAnalogOutputVoltageRange(0, &maxLevel, &minLevel, units, sizeof units), 0);
  EXPECT_EQ(maxLevel, 1092616192);
  EXPECT_EQ(minLevel, -1054867456);
  float top = 0.0f, bottom = 0.0f;
  std::memcpy(&top, &maxLevel, sizeof top);
  std::memcpy(&bottom, &minLevel, sizeof bottom);
  EXPECT_EQ(top, 10.0f);
  EXPECT_EQ(bottom, -10.0f);
}

// ---- What each family's wire carries ----

// The DAC_CUSTOM_PARAMETERS line of `pairs` (time, level) pairs of `seconds` each, levels
// cycling 0, 1, 2 V, and the record of `waveform` that plays them once.
std::string CustomPairs(size_t pairs, const char* seconds, int waveform = 9) {
  std::string lines = "DAC_CUSTOM_PARAMETERS";
  for (size_t j = 0; j < pairs; ++j) lines += std::string(":") + seconds + ":" + std::to_string(j % 3);
  return lines + "\nDAC_PARAMETERS:0:0:0:0:0:0:0.001:0:0:0:1:1:1:1:0.1:0.1:" + std::to_string(waveform) + ":0:0:0\n";
}
// `values` custom levels of 1 V (a custom-voltage record).
std::string CustomLevels(size_t values) {
  std::string lines = "DAC_CUSTOM_PARAMETERS";
  for (size_t j = 0; j < values; ++j) lines += ":1";
  return lines + "\nDAC_PARAMETERS:0:0:0:0:0:0:0.001:0:0:0:1:1:1:1:0.1:0.1:7:0:0:0\n";
}

// A record whose value its output's wire field cannot carry is refused where it is set (11, a
// trace line naming the field), on every family: before, each was taken (0) and then played
// cut, saturated or wrapped. The record at the field's end is taken.
TEST_F(StimulatorOutputsEndToEnd, FieldsTheWireCannotCarryAreRefusedWhereTheyAreSet) {
  struct Case {
    const char* family;
    unsigned dac;
    std::string lines;
    const char* traced;  // what the trace line says after "output <dac + 1>: "
  };
  const Case cases[] = {
      {"PR-610", 0, CustomPairs(2, "8"), "custom time-level pairs entry duration 79999"},
      {"PR-610", 0, CustomPairs(2, "-0.1"), "custom time-level pairs entry duration -999"},
      {"QX-VX", 0, CustomPairs(2300, "0.001"), "custom time-level pairs entries 2300 entries outside 0 to 2240"},
      {"QX-VX", 0, "DAC_PARAMETERS:0:1:0:0:0:0:0.01:0.01:0.00001:0:1:1:1:1:0.1:0.1:13:1:0:0\n", "sine tick multiplier"},
      {"QLT610", 0, CustomPairs(257, "0.001"), "custom time-level pairs pairs 257 pairs outside 0 to 256 pairs"},
      {"QLT610", 0, CustomLevels(600), "custom levels values 600 values outside 0 to 512 values"},
      {"QLT738", 0, CustomPairs(257, "0.001"), "custom time-level pairs pairs 257 pairs outside 0 to 256 pairs"},
      {"QLT724", 0, CustomPairs(33, "0.01"), "custom segments segments 33 segments outside 0 to 32 segments"},
      {"QLT724", 0, CustomPairs(2, "-0.01"), "custom segments segment duration -743"},
      {"QLT724", 0, CustomPairs(2, "0.7"), "custom segments segment duration 70257"},
      {"QLT918", 0, "DAC_PARAMETERS:0:0:5:0:0:0:0.001:0:0:0:1:1:10:1:0.1:0.1:5:0:0:0\n", "stimulus packet steps 250000 steps"},
      // Time units whose tick the wire would play at another (a 1 ms pulse at 12.5 ms, 0.8 s
      // at 0.655 s, 10 ms pulses at 100 ms).
      {"QLT918", 0, "DAC_PARAMETERS:0:1:0:0:0:0:0.001:0:0:0:1:1:1:1:0.1:0.1:1:0:-2:0\n",
       "stimulus packet time unit -2 code outside 0 to 8 code"},
      {"QLT918", 0, "DAC_PARAMETERS:0:1:0:0:0:0:0.001:0:0:0:1:1:1:1:0.1:0.1:1:0:9:0\n",
       "stimulus packet time unit 9 code outside 0 to 8 code"},
      {"QLT738", 0, "DAC_PARAMETERS:0:1:0:0:0:0:0.001:0:0:0:1:1:1:1:0.1:0.1:1:0:-1:0\n",
       "stimulus packet time unit -1 code outside 0 to 8 code"},
      {"QLT610", 0, "DAC_PARAMETERS:0:1:0:0:0:0:0.8:0:0:0:1:1:1:1:0.1:0.1:1:0:4:0\n",
       "stimulus packet time unit 4 code outside 0 to 3 code"},
      {"QLT814", 0, "DAC_PARAMETERS:0:1:0:0:0:0:0.001:0:0:0:1:1:1:1:0.1:0.1:1:0:-1:0\n",
       "stimulus packet time unit -1 code outside 0 to 8 code"},
      {"QX-VX", 0, "DAC_PARAMETERS:0:1:0:0:0:0:0.01:0.01:0:0:3:1:1:1:0.1:0.1:2:0:-1:0\n",
       "table time unit -1 code outside 0 to 8 code"},
      {"QX-VX-SKEV", 0, "DAC_PARAMETERS:0:1:0:0:0:0:0.01:0.01:0:0:3:1:1:1:0.1:0.1:2:0:-1:0\n",
       "table time unit -1 code outside 0 to 8 code"},
      {"PR-610", 0, "DAC_PARAMETERS:0:1:0:0:0:0:0.01:0.01:0:0:3:1:1:1:0.1:0.1:2:0:-1:0\n",
       "table time unit -1 code outside 0 to 8 code"},
      {"QLT724", 0, "DAC_PARAMETERS:0:1:0:0:0:0:0.01:0:0:0:1:1:1:1:0.1:0.1:1:0:3:0\n",
       "pulse time unit 3 code outside 0 to 0 code"},
      {"QLT628", 0, "DAC_PARAMETERS:0:1:0:0:0:0:0.01:0:0:0:1:1:1:1:0.1:0.1:1:0:3:0\n",
       "stimulator group time unit 3 code outside 0 to 0 code"},
      // Kinds the table is not built for.
      {"PR-610", 0, "DAC_PARAMETERS:0:0:1:0:0:0:0.001:0:0:0:1:1:0.01:1:0.1:0.1:5:0:0:0\n",
       "ramp is no record kind the output plays"},
      {"QLT724", 0, "DAC_PARAMETERS:0:0:1:0:0:0:0.001:0:0:0:1:1:0.01:1:0.1:0.1:6:0:0:0\n",
       "triangle is no record kind the output plays"},
      {"QX-VX", 3, "DAC_PARAMETERS:0:1:0:0:0:0:0.01:0:0:0:1:1:1:1:0.1:0.1:1:0:0:0\n",
       "pulse is no record kind the output plays"},
      {"QX-VX-SKEV", 4, "DAC_PARAMETERS:0:1:0:0:0:0:0.01:0:0:0:1:1:1:1:0.1:0.1:1:0:0:0\n",
       "pulse is no record kind the output plays"},
      {"QX-VX-SKEV", 5, "DAC_PARAMETERS:0:1:0:0:0:0:0.01:0:0:0:1:1:1:1:0.1:0.1:2:0:0:0\n",
       "train is no record kind the output plays"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.family) + ": " + c.traced);
    TearDown();
    SetUp();
    ASSERT_NE(AddByName<qlt::emu::EmulatedUnit>(c.family), nullptr);
    OpenTraced();
    ASSERT_EQ(LoadConfiguration(Archive(api_read::AnalogMember(1000, "1", {1}, "1")).c_str()), 0);
    int model = 0;
    char name[32] = {}, instance[32] = {};
    ASSERT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
    EXPECT_EQ(SetAnalogOutputSequence(c.dac, RecordFile(c.lines).c_str()), 11);
    const std::string line = qlt::FormatC("output %u: ", c.dac + 1) + c.traced;
    const size_t at = Traced().find(line);
    ASSERT_NE(at, std::string::npos) << Traced();
    EXPECT_NE(Traced().find("; record refused\n", at), std::string::npos);
  }
}

// With the unit's calibration, the top of the QX-VX's and QX-VX-SKEV's +-15 V range needs a
// level code past the 16-bit word (+15 V is code 65599): a level of the range reported goes out
// as the word's end, the level the calibrated DAC reaches nearest; a level past the range is
// refused with 11 and nothing goes out.
TEST_F(StimulatorOutputsEndToEnd, LevelsAtTheRangesEndsGoOutAtTheCalibratedWordsEnd) {
  for (const char* family : {"QX-VX", "QX-VX-SKEV"}) {
    SCOPED_TRACE(family);
    TearDown();
    SetUp();
    const auto unit = AddByName<qlt::emu::EmulatedUnit>(family);
    ASSERT_NE(unit, nullptr);
    OpenTraced();
    ASSERT_EQ(LoadConfiguration(Archive(api_read::AnalogMember(1000, "1", {1}, "1")).c_str()), 0);
    int model = 0;
    char name[32] = {}, instance[32] = {};
    ASSERT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
    EXPECT_EQ(SetAnalogOutputValue(0, 15.0f), 0) << Traced();
    EXPECT_EQ(SetAnalogOutputValue(0, -15.0f), 0) << Traced();
    EXPECT_EQ(SetAnalogOutputSequence(0, Record("0:15:0:0:0:0:0.01:0.01:0:0:3:1:1:1:0.1:0.1:2:0:0:0").c_str()), 0)
        << Traced();
    // Past the range: refused (a level past the range reported, a record past the limits), and
    // nothing goes out.
    unit->ClearRequests();
    EXPECT_EQ(SetAnalogOutputValue(0, 15.1f), 24);
    EXPECT_EQ(SetAnalogOutputSequence(0, Record("0:15.1:0:0:0:0:0.01:0.01:0:0:3:1:1:1:0.1:0.1:2:0:0:0").c_str()), 11);
    EXPECT_TRUE(unit->Requests().empty());
  }
}

struct Case2 {
  const char* family;
  std::string lines;
};

// The fields at their ends are taken and played as asked: the PR-610's longest entry (65535
// ticks of 0.1 ms), the QLT610's 256 pairs, the QLT724's 32 segments.
TEST_F(StimulatorOutputsEndToEnd, FieldsAtTheirEndsAreTaken) {
  const Case2 cases[] = {{"PR-610", CustomPairs(2, "6.5535")},
                         {"QLT610", CustomPairs(256, "0.001")},
                         {"QLT724", CustomPairs(32, "0.01")},
                         {"QX-VX", CustomPairs(2240, "0.001")},
                         // The last time units each wire plays as the record means them.
                         {"QLT918", "DAC_PARAMETERS:0:1:0:0:0:0:0.01:0:0:0:1:1:1:1:0.1:0.1:1:0:8:0\n"},
                         {"QLT610", "DAC_PARAMETERS:0:1:0:0:0:0:0.8:0:0:0:1:1:1:1:0.1:0.1:1:0:3:0\n"},
                         {"PR-610", "DAC_PARAMETERS:0:1:0:0:0:0:0.01:0.01:0:0:3:1:1:1:0.1:0.1:2:0:8:0\n"},
                         {"QX-VX", "DAC_PARAMETERS:0:1:0:0:0:0:0.01:0.01:0:0:3:1:1:1:0.1:0.1:2:0:8:0\n"}};
  for (const Case2& c : cases) {
    SCOPED_TRACE(c.family);
    TearDown();
    SetUp();
    ASSERT_NE(AddByName<qlt::emu::EmulatedUnit>(c.family), nullptr);
    OpenTraced();
    ASSERT_EQ(LoadConfiguration(Archive(api_read::AnalogMember(1000, "1", {1}, "1")).c_str()), 0);
    int model = 0;
    char name[32] = {}, instance[32] = {};
    ASSERT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
    EXPECT_EQ(SetAnalogOutputSequence(0, RecordFile(c.lines).c_str()), 0) << Traced();
  }
}

// A fire of the QLT738's LV custom list during a recording replays the list, as the QLT610's
// does: the output ends at the list's last level (2 V), not at 0 V.
TEST_F(StimulatorOutputsEndToEnd, Qlt738CustomListReplaysOnAFire) {
  auto unit = AddByName<qlt::emu::EmulatedQlt738>("QLT738");
  ASSERT_NE(unit, nullptr);
  OpenTraced();
  ASSERT_EQ(LoadConfiguration(Archive(api_read::AnalogMember(1000, "1", {1}, "1")).c_str()), 0);
  int model = 0;
  char name[32] = {}, instance[32] = {};
  ASSERT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
  ASSERT_EQ(SetAnalogOutputSequence(0, RecordFile(CustomPairs(3, "1")).c_str()), 0);
  ASSERT_EQ(StartAcq(100), 0);
  ASSERT_EQ(RefireAnalogOutput(0), 0);
  EXPECT_EQ(unit->LevelCode(), CQlt738Device::LevelCode(2.0f));
  ASSERT_EQ(RefireAnalogOutput(0), 0);
  EXPECT_EQ(unit->LevelCode(), CQlt738Device::LevelCode(2.0f));
}

// Outputs with no constant level refuse one with 6 and a trace line; nothing reaches the unit.
TEST_F(StimulatorOutputsEndToEnd, TreloAudioRefusesAConstantLevel) {
  auto unit = Add<EmulatedTrelo>(EmulatedTrelo::kProductId);
  OpenTraced();
  FindWith(api_read::AnalogMember(1000, "1", {9}, "1", "0"), 46);
  ASSERT_EQ(StartAcq(100), 0);
  unit->ClearRequests();
  for (float level : {20.0f, 0.0f}) EXPECT_EQ(SetAnalogOutputValue(0, level), 6) << level;
  EXPECT_TRUE(unit->Requests().empty());
  EXPECT_NE(Traced().find("TRELO output 1 has no constant-level mode; level refused"), std::string::npos);
}

// An output index no unit has, and a fire outside a recording, send the TRELO and the QLT724
// nothing: no tone plays, no waveform starts; the PR-610 and the QLT628 fire nothing either (the
// PR-610 may load its table).
TEST_F(StimulatorOutputsEndToEnd, OutputsNoUnitHasAndFiresOutsideARecordingSendNothing) {
  for (const char* family : {"TRELO", "QLT724", "PR-610", "QLT628"}) {
    SCOPED_TRACE(family);
    TearDown();
    SetUp();
    api_read::ApiVirtualClock clock;
    const bool trelo = std::string(family) == "TRELO";
    std::function<size_t()> played;
    if (trelo) {
      auto unit = AddByName<EmulatedTrelo>(family);
      ASSERT_NE(unit, nullptr);
      played = [unit] { return unit->RequestsFor('>').size(); };
    } else if (std::string(family) == "PR-610") {
      auto unit = AddByName<qlt::emu::EmulatedHsl610>(family);
      ASSERT_NE(unit, nullptr);
      played = [unit] { return size_t{unit->Fires()}; };
    } else if (std::string(family) == "QLT628") {
      // A block that gives output 1 a level (its code for 0 V is 2048) starts its waveform.
      auto unit = AddByName<qlt::emu::EmulatedQlt628>(family);
      ASSERT_NE(unit, nullptr);
      unit->SetPacing(qlt::emu::StreamPacing::kPaced);  // its block goes out behind the reader
      played = [unit] {
        size_t fired = 0;
        for (const auto& block : unit->Blocks()) fired += (block[14] | block[15] << 8) != 0x0800;
        return fired;
      };
    } else {
      auto unit = AddByName<qlt::emu::EmulatedQlt724>(family);
      ASSERT_NE(unit, nullptr);
      unit->SetPacing(qlt::emu::StreamPacing::kPaced);  // its start waits for its first scans
      played = [unit] { return size_t{unit->WaveformStarts()}; };
    }
    OpenTraced();
    // A pulse of 1 V for 10 ms (TRELO: a 440 Hz tone of 50 ms).
    const std::string record = trelo
                                   ? "DAC_PARAMETERS:0:50:0:0:0:0:0.001:0:440:0:1:1:0.05:1:0.1:0.1:16:1\n"
                                   : "DAC_PARAMETERS:0:1:0:0:0:0:0.01:0:0:0:1:1:1:1:0.1:0.1:1:0:0:0\n";
    ASSERT_EQ(LoadConfiguration(Archive(WithRecord(api_read::AnalogMember(1000, "1", {1}, "1", "0"), record)).c_str()), 0);
    int model = 0;
    char name[32] = {}, instance[32] = {};
    ASSERT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
    ASSERT_EQ(StartAcq(100), 0);
    const size_t before = played();
    EXPECT_EQ(RefireAnalogOutput(7), 0);
    EXPECT_EQ(SetAnalogOutputValue(7, 0.5f), 0);
    EXPECT_EQ(played(), before);
    ASSERT_EQ(RefireAnalogOutput(0), 0);
    ASSERT_EQ(StopAcq(), 0);
    EXPECT_EQ(played(), before + 1);  // a fire while recording plays (a write queued behind the reader goes out by the stop)
    const size_t stopped = played();
    EXPECT_EQ(RefireAnalogOutput(0), 0);
    EXPECT_EQ(played(), stopped);
  }
}

// A record file's level, time or frequency that is not a number is refused with 24; the
// output keeps its record.
TEST_F(StimulatorOutputsEndToEnd, RecordFileTextThatIsNoNumberIsRefused) {
  auto unit = AddByName<qlt::emu::EmulatedQlt9xx>("QLT918");
  ASSERT_NE(unit, nullptr);
  OpenTraced();
  FindWith(api_read::AnalogMember(1000, "1", {1}, "1"), 12);
  for (const char* text : {"nan", "inf", "abc", "-inf"})
    for (int field : {2, 7, 9}) {  // level, pulse width, frequency
      SCOPED_TRACE(std::string(text) + " in field " + std::to_string(field));
      std::vector<std::string> v = {"0", "5", "0", "0", "0", "0", "0.01", "0.02", "4", "0.1", "3", "1", "1", "1", "0.1",
                                    "0.1", "1", "0", "0", "0"};
      v[size_t(field - 1)] = text;
      std::string fields;
      for (const std::string& f : v) fields += (fields.empty() ? "" : ":") + f;
      EXPECT_EQ(SetAnalogOutputSequence(0, Record(fields).c_str()), 24);
    }
  // A whole-number field whose text is no whole number is refused with 24 too (before, a pulse
  // count of "abc" read 0 and a repeat count of "1e5" read 1); one past what its wire field
  // carries is refused with 11, as its value.
  struct Case {
    int field;
    const char* text;
    int status;
    const char* traced;
  };
  const Case cases[] = {
      {11, "abc", 24, "SetAnalogOutputSequence: pulse count 'abc' of the record is not a whole number"},
      {11, "3.5", 24, "SetAnalogOutputSequence: pulse count '3.5' of the record is not a whole number"},
      {12, "2x", 24, "SetAnalogOutputSequence: train count '2x' of the record is not a whole number"},
      {17, "pulse", 24, "SetAnalogOutputSequence: waveform 'pulse' of the record is not a whole number"},
      {11, "99999999999", 11, "QLT918 output 1: stimulus packet steps 2.14748365e+09 steps outside 0 to 65535 steps"},
      {12, "1e5", 11, "QLT918 output 1: stimulus packet repeat 100000 times outside 0 to 65535 times"},
      {12, "100000", 11, "QLT918 output 1: stimulus packet repeat 100000 times outside 0 to 65535 times"},
      {12, "65535", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.field) + ": " + c.text);
    std::vector<std::string> v = {"0", "5", "0", "0", "0", "0", "0.01", "0.02", "4", "0.1", "3", "1", "1", "1", "0.1",
                                  "0.1", "2", "0", "0", "0"};
    v[size_t(c.field - 1)] = c.text;
    std::string fields;
    for (const std::string& f : v) fields += (fields.empty() ? "" : ":") + f;
    const size_t traced = Traced().size();
    EXPECT_EQ(SetAnalogOutputSequence(0, Record(fields).c_str()), c.status);
    EXPECT_NE(Traced().find(c.traced, traced), std::string::npos) << Traced().substr(traced);
  }
}

// Output numbers in a chain of two QLT918s: SetAnalogOutputValue numbers outputs within each
// unit (output 0 sets both units' output 0; index 1 is "no unit has output 1"), while
// SetAnalogOutputSequence and RefireAnalogOutput number them across the chain (index 1 is the
// second unit's output).
TEST_F(StimulatorOutputsEndToEnd, LevelsNumberOutputsWithinEachUnitRecordsAcrossTheChain) {
  using qlt::emu::Qlt9xxStimPacket;
  const std::shared_ptr<qlt::emu::EmulatedQlt9xx> units[] = {AddByName<qlt::emu::EmulatedQlt9xx>("QLT918"),
                                                              AddByName<qlt::emu::EmulatedQlt9xx>("QLT918")};
  ASSERT_NE(units[0], nullptr);
  ASSERT_NE(units[1], nullptr);
  // The units stream in time, on a clock that gives the reader its turn: what the library
  // queues behind the reader goes out, at the latest by the stop.
  api_read::ApiVirtualClock clock;
  for (const auto& u : units) u->SetPacing(qlt::emu::StreamPacing::kPaced);
  OpenTraced();
  ASSERT_EQ(LoadConfiguration(Archive(api_read::AnalogMember(1000, "100000001", std::vector<int>(9, 1), "11")).c_str()), 0);
  int model = 0;
  char name[32] = {}, instance[32] = {};
  ASSERT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
  ASSERT_EQ(StartAcq(100), 0);
  const auto playing = [](const qlt::emu::EmulatedQlt9xx& u) {
    const auto fired = u.LastFired();
    return fired ? Qlt9xxStimPacket::LevelVolts(fired->firstLevel) : -99.0;
  };
  ASSERT_EQ(SetAnalogOutputValue(0, 2.0f), 0);
  const size_t traced = Traced().size();
  EXPECT_EQ(SetAnalogOutputValue(1, 1.0f), 0);
  EXPECT_NE(Traced().find("no unit has output 1", traced), std::string::npos);
  ASSERT_EQ(StopAcq(), 0);
  for (const auto& u : units) EXPECT_NEAR(playing(*u), 2.0, 0.001);
  // A pulse of 5 V for output 1 across the chain: the second unit on the bus plays it.
  ASSERT_EQ(StartAcq(100), 0);
  ASSERT_EQ(SetAnalogOutputValue(0, 2.0f), 0);
  ASSERT_EQ(SetAnalogOutputSequence(1, Record("0:5:0:0:0:0:0.01:0.02:4:0.1:3:1:1:1:0.1:0.1:1:0:0:0").c_str()), 0);
  ASSERT_EQ(RefireAnalogOutput(1), 0);
  ASSERT_EQ(StopAcq(), 0);
  EXPECT_NEAR(playing(*units[0]), 2.0, 0.001);
  EXPECT_NEAR(playing(*units[1]), 5.0, 0.001);
}

// In a chain, a unit that records no channel is not started: a record in the archive for one of
// its outputs makes the start return 14, naming the unit and the output, and no unit starts, and
// so does a fire of it before the start. With that output off the same chain starts; with that
// output's read-back recorded (the unit's only channel) the unit starts and its record plays.
TEST_F(StimulatorOutputsEndToEnd, ArchiveRecordForAnOutputOfAChainUnitThatRecordsNothingFailsTheStart) {
  const std::shared_ptr<qlt::emu::EmulatedQlt9xx> units[] = {AddByName<qlt::emu::EmulatedQlt9xx>("QLT918"),
                                                              AddByName<qlt::emu::EmulatedQlt9xx>("QLT918")};
  ASSERT_NE(units[0], nullptr);
  ASSERT_NE(units[1], nullptr);
  const std::string off = "DAC_PARAMETERS:0:0:0:0:0:0:0.001:0:0:0:1:1:1:1:0.1:0.1:0:0:0:0\n";
  const std::string pulse = "DAC_PARAMETERS:0:5:0:0:0:0:0.01:0.02:4:0.1:3:1:1:1:0.1:0.1:1:0:0:0\n";
  struct Case {
    const char* name;
    bool record;    // output 2 (the second unit's output 1) has a record
    bool readBack;  // output 2's read-back records
  };
  const Case cases[] = {{"a record for output 2", true, false},
                        {"output 2 off", false, false},
                        {"a record for output 2, its read-back recorded", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool idle = c.record && !c.readBack;  // the second unit is not started, and its record cannot play
    // Input 1 of the first unit; output 2 is the second unit's output 1.
    const std::string member = api_read::AnalogMember(1000, "1", {1}, c.readBack ? "10" : "0");
    const size_t end = member.find("END_ACQUISITION_SETTINGS");
    OpenTraced();
    ASSERT_EQ(LoadConfiguration(Archive(member.substr(0, end) + "DAC_SETTINGS_BEGIN\t2\n" + pulse +
                                        (c.record ? pulse : off) + "DAC_SETTINGS_END\n" + member.substr(end))
                                    .c_str()),
              0);
    int model = 0;
    char name[32] = {}, instance[32] = {};
    ASSERT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
    // Before the first start the settings say which units record: a fire of the recording
    // unit's output plays (0), one of the other unit's output is refused as the start refuses it.
    EXPECT_EQ(RefireAnalogOutput(0), 0);
    EXPECT_EQ(RefireAnalogOutput(1), idle ? 14 : 0);
    const size_t sentBefore = units[1]->Packets().size();
    const size_t traced = Traced().size();
    EXPECT_EQ(StartAcq(100), idle ? 14 : 0) << Traced().substr(traced);
    EXPECT_EQ(units[0]->Sampling(), !idle);
    EXPECT_EQ(units[1]->Sampling(), c.readBack);
    EXPECT_EQ(Traced().find("the QLT918 at bus 1 port 2 records no channel and is not started: its output 2 does not play", traced) !=
                  std::string::npos,
              idle)
        << Traced().substr(traced);
    if (c.readBack) {
      const auto packets = units[1]->Packets();
      ASSERT_GT(packets.size(), sentBefore);  // the start sent the record
      EXPECT_NE(packets.back().firstLevel, 0x7FFF);  // the pulse of 5 V, not 0 V
    }
    EXPECT_EQ(StopAcq(), 0);
    CloseQueltDevice();
  }
}

// Before a search, a record for an output the settings hold no record for is taken and plays
// at the start, as one with a settings record does.
TEST_F(StimulatorOutputsEndToEnd, RecordSetBeforeTheSearchWithoutSettingsRecordsIsTaken) {
  auto unit = AddByName<qlt::emu::EmulatedQlt9xx>("QLT918");
  ASSERT_NE(unit, nullptr);
  OpenTraced();
  ASSERT_EQ(LoadConfiguration(Archive(api_read::AnalogMember(1000, "1", {1}, "1")).c_str()), 0);
  ASSERT_EQ(SetAnalogOutputSequence(0, Record("0:5:0:0:0:0:0.01:0.02:4:0.1:3:1:1:1:0.1:0.1:1:0:0:0").c_str()), 0);
  EXPECT_EQ(Traced().find("has no stimulator record"), std::string::npos);
  int model = 0;
  char name[32] = {}, instance[32] = {};
  ASSERT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
  ASSERT_EQ(StartAcq(100), 0);
  ASSERT_EQ(RefireAnalogOutput(0), 0);
  const auto packets = unit->Packets();
  ASSERT_FALSE(packets.empty());
  EXPECT_NE(packets.back().firstLevel, 0x7FFF);  // the pulse of 5 V, not 0 V
}

// ---- Every family ----

// An output call that is refused says why in the trace, on every family with outputs and in
// every state from the open to after the close: levels that are no number, beyond any range,
// records no unit plays, fires of such records; a record file or an output index that leaves
// nothing read is traced too. A level that is no number is refused with 24 while the library
// is open, and every output call after the close with 7.
TEST_F(StimulatorOutputsEndToEnd, EveryOutputRefusalIsTraced) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Call {
    const char* what;
    std::function<int()> call;
    int refused;  // the status while the library is open, or -1: the family's own
    bool traced = false;  // traced even with 0: nothing was read
  };
  const std::vector<Call> calls = {
      {"NaN level", [nan] { return SetAnalogOutputValue(0, nan); }, 24},
      {"infinite level", [inf] { return SetAnalogOutputValue(0, inf); }, 24},
      {"level -infinity", [inf] { return SetAnalogOutputValue(0, -inf); }, 24},
      {"level 1e30", [] { return SetAnalogOutputValue(0, 1e30f); }, -1},
      {"sine of -4 Hz", [this] { return SetAnalogOutputSequence(0, Record("0:2:0:0:0:0:0.01:0.01:-4:0:1:1:1:1:0.1:0.1:13:1:0:0").c_str()); }, -1},
      {"tone of 70 kHz", [this] { return SetAnalogOutputSequence(0, Record("0:50:0:0:0:0:0.001:0:70000:0:1:1:0.05:1:0.1:0.1:16:1").c_str()); }, -1},
      {"a billion pulses", [this] { return SetAnalogOutputSequence(0, Record("0:1:0:0:0:0:0.001:0.002:4:0:1000000000:1000000000:1:1:0.1:0.1:2:1:0:0").c_str()); }, -1},
      {"pulse width not a number", [this] { return SetAnalogOutputSequence(0, Record("0:5:0:0:0:0:0e999:0.02:4:0.1:3:1:1:1:0.1:0.1:1:0:0:0").c_str()); }, 24},
      {"fire", [] { return RefireAnalogOutput(0); }, -1},
      {"missing file", [] { return SetAnalogOutputSequence(0, "/nonexistent/output.txt"); }, 16},
      {"file without a record", [this] { return SetAnalogOutputSequence(0, RecordFile("no record here\n").c_str()); }, 16},
      {"no file named", [] { return SetAnalogOutputSequence(0, nullptr); }, 16},
      {"output without a record", [this] { return SetAnalogOutputSequence(99, Record("0:1:0:0:0:0:0.001:0.002").c_str()); }, 0, true},
      {"level of an output no unit has", [] { return SetAnalogOutputValue(99, 1.0f); }, 0, true},
      {"fire of an output no unit has", [] { return RefireAnalogOutput(99); }, 0, true},
  };
  const char* const states[] = {"open", "found", "acquiring", "stopped", "closed"};
  for (const char* family : {"QLT918", "QLT814", "QLT738", "QX-VX", "VU-RA9", "PR-610", "TRELO", "Morva-Stimulation"}) {
    TearDown();
    SetUp();
    ASSERT_NE(AddByName<qlt::emu::EmulatedUnit>(family), nullptr);
    OpenTraced();
    // Output 1 has a record before the search: a pulse of 5 V.
    const std::string member =
        WithRecord(api_read::AnalogMember(1000, "1", {1}, "1"), "DAC_PARAMETERS:0:5:0:0:0:0:0.01:0.02:4:0.1:1:1:1\n");
    ASSERT_EQ(LoadConfiguration(Archive(member).c_str()), 0);
    for (const std::string state : states) {
      int model = 0;
      char name[32] = {}, instance[32] = {};
      if (state == "found") {
        ASSERT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
      }
      if (state == "acquiring") {
        ASSERT_EQ(StartAcq(100), 0) << family;
      }
      if (state == "stopped") {
        ASSERT_EQ(StopAcq(), 0);
      }
      if (state == "closed") {
        ASSERT_TRUE(CloseQueltDevice());
      }
      for (const Call& c : calls) {
        SCOPED_TRACE(std::string(family) + ", " + state + ": " + c.what);
        const size_t before = Traced().size();
        const int r = c.call();
        if (state == "closed") {
          EXPECT_EQ(r, 7);
        } else if (c.refused >= 0) {
          EXPECT_EQ(r, c.refused);
        }
        if (r != 0 || c.traced) {
          EXPECT_GT(Traced().size(), before) << "returned " << r << " and nothing traced";
        }
      }
    }
  }
}

// What the classic units play through time, as their emulations decode the wire: a ramp ends
// at its stop level when its duration is over, a segment table plays its segments in order for
// their durations, a list of the most pairs its output takes ends at its last level.
TEST_F(StimulatorOutputsEndToEnd, ClassicUnitsPlayTheirRecordsThroughTime) {
  using qlt::emu::Played;
  std::string pairs = "DAC_CUSTOM_PARAMETERS";
  for (int j = 0; j < 255; ++j) pairs += ":1:1";
  pairs += ":1:3\nDAC_PARAMETERS:0:0:0:0:0:0:0.001:0:0:0:1:1:1:1:0.1:0.1:9:0:0:0\n";
  struct Case {
    const char* family;
    std::string lines;
    double seconds;                             // how long the waveform plays
    std::vector<std::pair<double, double>> at;  // (seconds after its start, volts)
    double tolerance;                           // volts
    std::function<std::optional<Played>(const qlt::emu::EmulatedUnit&)> played;
    double last = NAN;  // the level its last step plays, to a level code of its output
    double code = 20.0 / 65535;
  };
  const Case cases[] = {
      // 0 to 5 V over 10 s on ticks of 0.4 ms (time unit 1): 25000 steps of one increment,
      // carried to 1/256 of a level code, ending at 5 V to a code (what the increment misses,
      // under 7 mV, lies at the start); then the holding level.
      {"QLT918", "DAC_PARAMETERS:0:0:5:0:0:0:0.001:0:0:0:1:1:10:1:0.1:0.1:5:0:1:0\n", 10.0,
       {{0.0, 0.0}, {5.0, 2.5}, {9.9999, 5.0}, {10.001, 0.0}}, 0.007,
       [](const qlt::emu::EmulatedUnit& u) -> std::optional<Played> {
         const auto fired = dynamic_cast<const qlt::emu::EmulatedQlt9xx&>(u).LastFired();
         return fired ? std::optional<Played>(fired->Play()) : std::nullopt;
       },
       5.0},
      // Two steps of 10 ms from -9 V to +9 V: an increment of more than half the range, which
      // the unit's 24-bit accumulator adds modulo its width; then the holding level.
      {"QLT918", "DAC_PARAMETERS:0:-9:9:0:0:0:0.01:0:0:0:2:1:1:1:0.1:0.1:4:0:0:0\n", 0.02,
       {{0.0, -9.0}, {0.0099, -9.0}, {0.0101, 9.0}, {0.0199, 9.0}, {0.0201, 0.0}}, 0.001,
       [](const qlt::emu::EmulatedUnit& u) -> std::optional<Played> {
         const auto fired = dynamic_cast<const qlt::emu::EmulatedQlt9xx&>(u).LastFired();
         return fired ? std::optional<Played>(fired->Play()) : std::nullopt;
       },
       9.0},
      // 10 ms at 1 V, 200 ms at -2 V, the longest segment at 3 V.
      {"QLT724", "DAC_CUSTOM_PARAMETERS:0.01:1:0.2:-2:0.65535:3\n"
                 "DAC_PARAMETERS:0:0:0:0:0:0:0.001:0:0:0:1:1:1:1:0.1:0.1:9:0:0:0\n",
       0.86535, {{0.0, 1.0}, {0.0099, 1.0}, {0.0101, -2.0}, {0.2099, -2.0}, {0.2101, 3.0}, {0.865, 3.0}}, 0.0025,
       [](const qlt::emu::EmulatedUnit& u) -> std::optional<Played> {
         const auto start = dynamic_cast<const qlt::emu::EmulatedQlt724&>(u).LastWaveform();
         return start ? std::optional<Played>(start->played) : std::nullopt;
       }},
      // Three pulses of 1 V for 0.2 s, 0.1 s apart at 0 V.
      {"QLT724", "DAC_PARAMETERS:0:1:0:0:0:0:0.2:0.1:0:0:3:1:1:1:0.1:0.1:2:0:0:0\n", 0.9,
       {{0.0, 1.0}, {0.1999, 1.0}, {0.2001, 0.0}, {0.3001, 1.0}, {0.8999, 0.0}}, 0.0025,
       [](const qlt::emu::EmulatedUnit& u) -> std::optional<Played> {
         const auto start = dynamic_cast<const qlt::emu::EmulatedQlt724&>(u).LastWaveform();
         return start ? std::optional<Played>(start->played) : std::nullopt;
       }},
      // Three pulses of 1 V for 10 ms, 20 ms apart at 0 V, then the holding level.
      {"QLT610", "DAC_PARAMETERS:0:1:0:0:0:0:0.01:0.02:0:0:3:1:1:1:0.1:0.1:2:0:0:0\n", 0.09,
       {{0.0, 1.0}, {0.0099, 1.0}, {0.0101, 0.0}, {0.0301, 1.0}, {0.0699, 1.0}, {0.0701, 0.0}, {0.1, 0.0}}, 0.0002,
       [](const qlt::emu::EmulatedUnit& u) -> std::optional<Played> {
         const auto packets = dynamic_cast<const qlt::emu::EmulatedQlt610&>(u).Packets();
         return packets.empty() ? std::nullopt : std::optional<Played>(packets.back().Play(5.0));
       }},
      // 0 to 4 V over 10 s: one increment for every step, ending at 4 V to a code of the
      // output's +-5 V (what the increment misses, under 7 mV, lies at the start).
      {"QLT610", "DAC_PARAMETERS:0:0:4:0:0:0:0.001:0:0:0:1:1:10:1:0.1:0.1:5:0:1:0\n", 10.0,
       {{0.0, 0.0}, {5.0, 2.0}, {9.9999, 4.0}, {10.001, 0.0}}, 0.0075,
       [](const qlt::emu::EmulatedUnit& u) -> std::optional<Played> {
         const auto packets = dynamic_cast<const qlt::emu::EmulatedQlt610&>(u).Packets();
         return packets.empty() ? std::nullopt : std::optional<Played>(packets.back().Play(5.0));
       },
       4.0, 10.0 / 65535},
      // A triangle from the top of the range (10 V) down, after a first phase of 1 ms: the
      // first step plays 10 V (the level one step above it goes out in the wrap-around form).
      {"QLT918", "DAC_PARAMETERS:0.001:10:0:0:0:0:0.001:0:0:0:1:1:0.01:1:0.1:0.1:6:0:0:0\n", 0.011,
       {{0.0005, 0.0}, {0.00102, 10.0}}, 0.001,
       [](const qlt::emu::EmulatedUnit& u) -> std::optional<Played> {
         const auto fired = dynamic_cast<const qlt::emu::EmulatedQlt9xx&>(u).LastFired();
         return fired ? std::optional<Played>(fired->Play()) : std::nullopt;
       }},
      {"QLT610", "DAC_PARAMETERS:0.001:5:0:0:0:0:0.001:0:0:0:1:1:0.01:1:0.1:0.1:6:0:0:0\n", 0.011,
       {{0.0005, 0.0}, {0.00102, 5.0}}, 0.001,
       [](const qlt::emu::EmulatedUnit& u) -> std::optional<Played> {
         const auto packets = dynamic_cast<const qlt::emu::EmulatedQlt610&>(u).Packets();
         return packets.empty() ? std::nullopt : std::optional<Played>(packets.back().Play(5.0));
       }},
      // Time unit 8 on ticks of 5 ms: two pulses of 20 ms at 1 V, 30 ms apart, play as asked.
      {"QLT918", "DAC_PARAMETERS:0:1:0:0:0:0:0.02:0.03:0:0:2:1:1:1:0.1:0.1:2:0:8:0\n", 0.1,
       {{0.0, 1.0}, {0.0199, 1.0}, {0.0201, 0.0}, {0.0499, 0.0}, {0.0501, 1.0}, {0.0699, 1.0}, {0.0701, 0.0}}, 0.001,
       [](const qlt::emu::EmulatedUnit& u) -> std::optional<Played> {
         const auto fired = dynamic_cast<const qlt::emu::EmulatedQlt9xx&>(u).LastFired();
         return fired ? std::optional<Played>(fired->Play()) : std::nullopt;
       }},
      // Time unit 3 on ticks of 40 ms: a pulse of 0.8 s (at time unit 4 the packet's tick would
      // make it 0.655 s).
      {"QLT610", "DAC_PARAMETERS:0:1:0:0:0:0:0.8:0:0:0:1:1:1:1:0.1:0.1:1:0:3:0\n", 0.84,
       {{0.0, 1.0}, {0.7999, 1.0}, {0.8001, 0.0}}, 0.0002,
       [](const qlt::emu::EmulatedUnit& u) -> std::optional<Played> {
         const auto packets = dynamic_cast<const qlt::emu::EmulatedQlt610&>(u).Packets();
         return packets.empty() ? std::nullopt : std::optional<Played>(packets.back().Play(5.0));
       }},
      // 255 pairs of 1 ms at 1 V, then 1 ms at 3 V, which the output keeps.
      {"QLT610", pairs, 0.256, {{0.0, 1.0}, {0.2549, 1.0}, {0.2551, 3.0}, {0.3, 3.0}}, 0.0002,
       [](const qlt::emu::EmulatedUnit& u) -> std::optional<Played> {
         const auto lists = dynamic_cast<const qlt::emu::EmulatedQlt610&>(u).PointLists();
         return lists.empty() ? std::nullopt : std::optional<Played>(lists.back().Play(5.0));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.family);
    TearDown();
    SetUp();
    auto unit = AddByName<qlt::emu::EmulatedUnit>(c.family);
    ASSERT_NE(unit, nullptr);
    // The QLT724's start waits for its first scans: it streams in time, on a clock that gives
    // the reader its turn.
    std::optional<api_read::ApiVirtualClock> clock;
    if (std::string(c.family) == "QLT724") {
      clock.emplace();
      unit->SetPacing(qlt::emu::StreamPacing::kPaced);
    }
    OpenTraced();
    ASSERT_EQ(LoadConfiguration(Archive(api_read::AnalogMember(1000, "1", {1}, "1")).c_str()), 0);
    int model = 0;
    char name[32] = {}, instance[32] = {};
    ASSERT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
    ASSERT_EQ(SetAnalogOutputSequence(0, RecordFile(c.lines).c_str()), 0) << Traced();
    ASSERT_EQ(StartAcq(100), 0);
    ASSERT_EQ(RefireAnalogOutput(0), 0);
    ASSERT_EQ(StopAcq(), 0);
    const std::optional<Played> played = c.played(*unit);
    ASSERT_TRUE(played.has_value());
    EXPECT_NEAR(played->Seconds(), c.seconds, 1e-5);  // a QLT724 segment's duration code counts 10 us
    for (const auto& [t, volts] : c.at) EXPECT_NEAR(played->LevelAt(t), volts, c.tolerance) << "at " << t << " s";
    if (!std::isnan(c.last)) {
      ASSERT_FALSE(played->steps.empty());
      EXPECT_NEAR(played->steps.back().level, c.last, c.code);
    }
  }
}

}  // namespace
