// Every export in every API state, and the exports that wait on or change the state.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <functional>
#include <new>
#include <sstream>
#include <string>

#include "api/ApiTestSupport.h"
#include "platform/Trace.h"
#include "support/FileText.h"
#include "util/Text.h"

namespace qlt::test {
namespace {

// The states each export is called in, in the order Reach builds them from a closed library;
// kStageCount sizes every per-stage array below.
enum Stage { kBeforeOpen, kOpened, kFound, kAcquiring, kAfterClose, kStageCount };
const char* const kStageNames[kStageCount] = {"before open", "open", "found", "acquiring", "after close"};

// Formats what an export returned and wrote; "-" marks an out-value left untouched.
std::string F(float v) { return v == -7.0f ? "-" : FormatC("%g", double(v)); }
// Each case fills its out-values with -7 before the call, so "-" shows a value the export did not
// write; a written -7 would print the same way.
std::string I(int v) { return v == -7 ? "-" : std::to_string(v); }

// One export and what it must give in each stage: call returns the status first, then the
// out-values, and the test appends " state N" with the state the call leaves.
struct ExportCase {
  const char* name;
  std::function<std::string()> call;
  const char* expected[kStageCount];
};

// Read a row across stages: OpenQueltDevice gives state 1 from nothing, leaves a found (2) or
// acquiring (3) library as it is, and after a close starts again at 1.
const ExportCase kExportCases[] = {
    {"OpenQueltDevice", [] { return std::string(OpenQueltDevice(nullptr) ? "true" : "false"); },
     {"true state 1", "true state 1", "true state 2", "true state 3", "true state 1"}},
    {"CloseQueltDevice", [] { return std::string(CloseQueltDevice() ? "true" : "false"); },
     {"true state 0", "true state 0", "true state 0", "true state 0", "true state 0"}},
    {"FindHardware",
     [] {
       // model is printed with %d, so an untouched value would show -7; every stage expects 12
       // because the search runs even before an open.
       int model = -7;
       char name[16] = "-", instance[16] = "-";
       // The search ends in state 2 in every stage, so a search during acquisition leaves state 3
       // behind.
       const int r = FindHardware(&model, name, sizeof name, instance, sizeof instance);
       return FormatC("%d %d %s %s", r, model, name, instance);
     },
     {"0 12 QLT918 T0001 state 2", "0 12 QLT918 T0001 state 2", "0 12 QLT918 T0001 state 2",
      "0 12 QLT918 T0001 state 2", "0 12 QLT918 T0001 state 2"}},
    {"GetCurrentSamplingInfo",
     [] {
       float speed = -7;
       int n = -7;
       // Before a search the status is 0 but both out-values stay untouched; only states 2 and 3
       // write 100 and 4.
       const int r = GetCurrentSamplingInfo(&speed, &n);
       return std::to_string(r) + " " + F(speed) + " " + I(n);
     },
     {"0 - - state 0", "0 - - state 1", "0 100 4 state 2", "0 100 4 state 3", "0 - - state 0"}},
    {"GetSamplingSpeed",
     [] {
       float maxSpeed = -7, unit = -7;
       // flag starts at 7 and is printed raw, so the expected 0 in every stage shows it is always
       // written; maxSpeed stays -1 until a search has answered.
       char flag = 7;
       const int r = GetSamplingSpeed(&maxSpeed, &unit, &flag);
       return std::to_string(r) + " " + F(maxSpeed) + " " + F(unit) + " " + std::to_string(flag);
     },
     {"0 -1 1 0 state 0", "0 -1 1 0 state 1", "0 10000 1 0 state 2", "0 10000 1 0 state 3",
      "0 -1 1 0 state 0"}},
    {"GetNumChannels",
     [] {
       int a = -7, d = -7, di = -7, dout = -7;
       const int r = GetNumChannels(&a, &d, &di, &dout);
       // After a search the counts 4 2 1 3 are the attached unit's analogInputs,
       // stimulatorOutputs, digitalInputs and digitalOutputs; before it the export writes 4 1 0 0.
       return FormatC("%d %s %s %s %s", r, I(a).c_str(), I(d).c_str(), I(di).c_str(), I(dout).c_str());
     },
     {"0 4 1 0 0 state 0", "0 4 1 0 0 state 1", "0 4 2 1 3 state 2", "0 4 2 1 3 state 3",
      "0 4 1 0 0 state 0"}},
    {"GetNumAnalogInputModes",
     [] {
       int n = -7;
       // Channel 0 reports 0 modes before a search and 1 after.
       const int r = GetNumAnalogInputModes(0, &n);
       return std::to_string(r) + " " + I(n);
     },
     {"0 0 state 0", "0 0 state 1", "0 1 state 2", "0 1 state 3", "0 0 state 0"}},
    {"GetAnalogInputInfo",
     [] {
       float hi = -7, lo = -7, hp = -7, lp = -7;
       char units[16] = "-", name[16] = "-";
       // Before a search every value is written as 0 and both strings as empty, hence the two
       // spaces in the expected text.
       const int r = GetAnalogInputInfo(0, 0, &hi, &lo, &hp, &lp, units, sizeof units, name, sizeof name);
       return FormatC("%d %s %s %s %s %s %s", r, F(hi).c_str(), F(lo).c_str(), F(hp).c_str(), F(lp).c_str(),
                      units, name);
     },
     {"0 0 0 0 0   state 0", "0 0 0 0 0   state 1", "0 5 -5 0 0 Volts Record state 2",
      "0 5 -5 0 0 Volts Record state 3", "0 0 0 0 0   state 0"}},
    {"GetAnalogOutputVoltageRange",
     [] {
       int maxLevel = -7, minLevel = -7;
       char units[16] = "-";
       const int r = GetAnalogOutputVoltageRange(1, &maxLevel, &minLevel, units, sizeof units);
       float hi = -7, lo = -7;
       // The levels come back as float bit patterns in int out-values; memcpy reads their 4 bytes
       // as a float, skipped while the -7 sentinel shows a value untouched.
       if (maxLevel != -7) std::memcpy(&hi, &maxLevel, 4);
       if (minLevel != -7) std::memcpy(&lo, &minLevel, 4);
       return FormatC("%d %s %s %s", r, F(hi).c_str(), F(lo).c_str(), units);
     },
     {"0 0 0  state 0", "0 0 0  state 1", "0 5 -5 Volts state 2", "0 5 -5 Volts state 3", "0 0 0  state 0"}},
    {"LoadConfiguration",
     [] { return std::to_string(LoadConfiguration("/nonexistent/settings.zip")); },
     {"16 state 0", "16 state 1", "16 state 2", "16 state 3", "16 state 0"}},
    {"StartAcq", [] { return std::to_string(StartAcq(10)); },
     {"7 state 0", "7 state 3", "0 state 3", "0 state 3", "7 state 0"}},
    {"StopAcq", [] { return std::to_string(StopAcq()); },
     {"0 state 0", "0 state 1", "0 state 2", "0 state 2", "0 state 0"}},
    {"ReadDataFromDevice",
     [] {
       // Five scans are asked for; a refused read sets scans to 0 and leaves marker and mark
       // untouched, while an acquiring library returns 5 scans, marker -1 and an empty mark.
       int scans = 5, marker = -7;
       char mark[8] = "-";
       float values[64];
       const int r = ReadDataFromDevice(&scans, &marker, mark, sizeof mark, values, 64);
       return FormatC("%d %d %s %s", r, scans, I(marker).c_str(), mark);
     },
     {"7 0 - - state 0", "7 0 - - state 1", "7 0 - - state 2", "0 5 -1  state 3", "7 0 - - state 0"}},
    {"ReadChannelData",
     [] {
       float values[8];
       unsigned count = 5;
       // count keeps its 5 in every stage; the status is 7 with no library and 20 in every open
       // state.
       const int r = ReadChannelData(0, values, &count);
       return FormatC("%d %u", r, count);
     },
     {"7 5 state 0", "20 5 state 1", "20 5 state 2", "20 5 state 3", "7 5 state 0"}},
    {"SetAnalogOutputValue", [] { return std::to_string(SetAnalogOutputValue(0, 1.5f)); },
     {"7 state 0", "0 state 1", "0 state 2", "0 state 3", "7 state 0"}},
    // Before the search output 0's record is created from the file; a missing file is refused
    // in every open state.
    {"SetAnalogOutputSequence", [] { return std::to_string(SetAnalogOutputSequence(0, "/nonexistent.txt")); },
     {"7 state 0", "16 state 1", "16 state 2", "16 state 3", "7 state 0"}},
    {"RefireAnalogOutput", [] { return std::to_string(RefireAnalogOutput(0)); },
     {"7 state 0", "0 state 1", "0 state 2", "0 state 3", "7 state 0"}},
    {"SetDigitalOutput", [] { return std::to_string(SetDigitalOutput(1)); },
     {"0 state 0", "0 state 1", "0 state 2", "0 state 3", "0 state 0"}},
};

class ExportStateTest : public ApiTest {
 protected:
  // Drives a closed library to the given stage; the caller closes first. A failing ASSERT here
  // returns only from Reach, which is why the loop checks HasFatalFailure.
  void Reach(Stage stage) {
    if (stage == kBeforeOpen) return;
    if (stage == kOpened) {
      ASSERT_TRUE(OpenQueltDevice(nullptr));
      return;
    }
    if (stage == kFound) return OpenAndFind();
    // kAcquiring and kAfterClose both start acquiring with the StartAcq case's argument;
    // kAfterClose then closes, which must also destroy the singleton.
    StartAcquiring(10);
    if (stage == kAfterClose) {
      ASSERT_TRUE(CloseQueltDevice());
      ASSERT_EQ(DaqSingleton, nullptr);
    }
  }
};

TEST_F(ExportStateTest, EveryExportInEveryState) {
  // These counts are what GetNumChannels reports after a search (4 2 1 3).
  TestUnitConfig unit;
  unit.analogInputs = 4;
  unit.stimulatorOutputs = 2;
  unit.digitalInputs = 1;
  unit.digitalOutputs = 3;
  Attach({unit});
  // Every refusal (a status other than 0 and -3, no data yet) says why in the trace.
  const std::string trace = qlt::test::ProcessTempPath("export_states_trace.txt");
  std::remove(trace.c_str());
  platform::SetTraceLogPath(trace);
  // The log's size in bytes; growth across a call means the call wrote at least one trace line.
  const auto traced = [&trace] { return ReadTextFile(trace).size(); };
  for (const ExportCase& c : kExportCases) {
    for (int stage = 0; stage < kStageCount; ++stage) {
      SCOPED_TRACE(std::string(c.name) + " " + kStageNames[stage]);
      // Every stage starts from a closed library; closing with nothing open still gives true, as
      // the CloseQueltDevice row shows.
      CloseQueltDevice();
      Reach(Stage(stage));
      // Stops this export's remaining stages once setting up a stage failed.
      if (HasFatalFailure()) break;
      const size_t before = traced();
      std::string got = c.call();
      // atoi reads the leading status; "true" and "false" give 0, so the open and close rows never
      // need a trace line.
      const int status = std::atoi(got.c_str());
      if (status != 0 && status != -3) {
        EXPECT_GT(traced(), before) << got << ": refused without a trace line";
      }
      // The state is read after the call, so the expectation checks what the call left: StartAcq
      // in the open stage gives "7 state 3".
      got += " state " + std::to_string(DaqState.load());
      EXPECT_EQ(got, c.expected[stage]);
    }
  }
  platform::SetTraceLogPath("");
  std::remove(trace.c_str());
}

// The search creates a missing singleton without the open call's state 1, then moves to 2.
TEST_F(ExportStateTest, SearchAndLoadCreateTheSingletonSilently) {
  // A missing file gives 16 as in the table, yet the call leaves a singleton behind while the
  // state stays 0.
  EXPECT_EQ(LoadConfiguration("/nonexistent.zip"), 16);
  EXPECT_NE(DaqSingleton, nullptr);
  EXPECT_EQ(DaqState.load(), 0);
  EXPECT_TRUE(OpenQueltDevice(nullptr));  // an existing singleton stays and the state is not touched
  EXPECT_EQ(DaqState.load(), 0);
}

// Before the process's first search GetSamplingSpeed waits up to 1 s for one from another thread.
TEST_F(ExportStateTest, SamplingSpeedWaitsOneSecondForTheSearch) {
  Attach({TestUnitConfig{}});
  ASSERT_TRUE(OpenQueltDevice(nullptr));
  float maxSpeed = 0, unit = 0;
  char flag = 1;
  // The fixture clock sums what the library slept, so the expected wait is exactly the 1 s bound:
  // no other thread searches here.
  const uint64_t before = m_clock.clock().TotalSleptUs();
  EXPECT_EQ(GetSamplingSpeed(&maxSpeed, &unit, &flag), 0);
  EXPECT_EQ(m_clock.clock().TotalSleptUs() - before, 1000u * 1000u);
  // With no search answering, the values are the table's pre-search ones: -1, 1 and 0.
  EXPECT_EQ(maxSpeed, -1.0f);
  EXPECT_EQ(unit, 1.0f);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(GetSamplingSpeed(nullptr, nullptr, nullptr), 0);  // null out-pointers are skipped

  int model;
  char name[16], instance[16];
  // The process's first search; from here GetSamplingSpeed answers without sleeping.
  ASSERT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
  const uint64_t found = m_clock.clock().TotalSleptUs();
  EXPECT_EQ(GetSamplingSpeed(&maxSpeed, &unit, &flag), 0);
  EXPECT_EQ(m_clock.clock().TotalSleptUs(), found);
  EXPECT_EQ(maxSpeed, 10000.0f);

  // After the process's first search only a search under way can answer it: after a close, and
  // after the open that follows, it gives -1 at once.
  for (const bool reopened : {false, true}) {
    SCOPED_TRACE(reopened ? "reopened" : "closed");
    CloseQueltDevice();
    if (reopened) {
      ASSERT_TRUE(OpenQueltDevice(nullptr));
    }
    const uint64_t closed = m_clock.clock().TotalSleptUs();
    // Reset so that the -1 checked next can only come from this call.
    maxSpeed = 0;
    EXPECT_EQ(GetSamplingSpeed(&maxSpeed, &unit, &flag), 0);
    EXPECT_EQ(m_clock.clock().TotalSleptUs(), closed);
    EXPECT_EQ(maxSpeed, -1.0f);
  }
}

struct FindCase {
  const char* name;
  int units;            // test units on the bus (0 or 1)
  const char* serial;   // serial text of the unit
  // Lengths passed to FindHardware as the buffers' sizes; the buffers hold 16 bytes, so a smaller
  // length tests the cut.
  int nameLen, instanceLen;
  // Expected status and model: no unit still gives status 0 with model -1, and an empty serial
  // gives 10.
  int result, model;
  const char* nameText;
  const char* instanceText;
};

// Worked cuts: a 3-byte name buffer holds "QL" plus its terminator, a 1-byte one only the
// terminator; with length 3, "T" plus a two-byte letter would need 4 bytes, so only "T" fits.
const FindCase kFindCases[] = {
    {"no unit", 0, "", 16, 16, 0, -1, "None", "---"},
    {"one unit", 1, "T0001", 16, 16, 0, 12, "QLT918", "T0001"},
    {"three-byte name buffer", 1, "T0001", 3, 16, 0, 12, "QL", "T0001"},
    {"one-byte buffers", 1, "T0001", 1, 1, 0, 12, "", ""},
    {"empty serial", 1, "", 16, 16, 10, 12, "QLT918", ""},
    // A cut never splits a multi-byte character: "T", then a two-byte letter.
    {"cut at a character boundary", 1, "T\xC3\xA4" "01", 16, 3, 0, 12, "QLT918", "T"},
};

TEST_F(ExportStateTest, FindHardwareReportsTheFirstUnit) {
  for (const FindCase& c : kFindCases) {
    SCOPED_TRACE(c.name);
    CloseQueltDevice();
    // A new bus and no units, so a unit attached by an earlier case cannot answer this search.
    m_bus.reset();
    m_bus = std::make_unique<ScopedBus>();
    m_units.clear();
    if (c.units > 0) {
      TestUnitConfig unit;
      unit.serial = c.serial;
      Attach({unit});
    }
    ASSERT_TRUE(OpenQueltDevice(nullptr));
    int model = 0;
    char name[16], instance[16];
    // Fills both buffers with 'x' so any byte the search did not write differs from the expected
    // text.
    std::memset(name, 'x', sizeof name);
    std::memset(instance, 'x', sizeof instance);
    EXPECT_EQ(FindHardware(&model, name, c.nameLen, instance, c.instanceLen), c.result);
    EXPECT_EQ(model, c.model);
    EXPECT_STREQ(name, c.nameText);
    EXPECT_STREQ(instance, c.instanceText);
    // The search leaves state 2 whatever it found, including no unit and status 10.
    EXPECT_EQ(DaqState.load(), 2);
    // Repeating the search with null buffers and zero lengths gives the same status.
    EXPECT_EQ(FindHardware(nullptr, nullptr, 0, nullptr, 0), c.result);  // null buffers: nothing copied
  }
}

// A search that runs out of memory building a driver reports 23, not "no unit attached".
TEST_F(ExportStateTest, SearchOutOfMemoryGives23) {
  Attach({TestUnitConfig{}, TestUnitConfig{}});
  m_factory.reset();
  int built = 0;
  m_factory = std::make_unique<ScopedTestFactory>([&](int, const FoundUnit& unit) -> std::unique_ptr<CDevice> {
    // The first driver builds and the second throws, so the whole search fails: the outputs are
    // the no-unit ones but the status is 23.
    if (++built == 2) throw std::bad_alloc();
    return std::make_unique<ScriptedReadDevice>(unit, 100.0f);
  });
  ASSERT_TRUE(OpenQueltDevice(nullptr));
  int model = 0;
  char name[16], instance[16];
  EXPECT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 23);
  EXPECT_EQ(model, -1);
  EXPECT_STREQ(name, "None");
  EXPECT_STREQ(instance, "---");
  EXPECT_EQ(DaqState.load(), 2);
  EXPECT_EQ(StartAcq(10), 7);  // no master to set up
}

// A factory installed while the library is open makes the drivers of its next search; once it
// ends, the factory it replaced makes them again.
TEST_F(ExportStateTest, AFactoryInstalledWhileOpenMakesTheNextSearchsDrivers) {
  Attach({TestUnitConfig{}});
  OpenAndFind();
  ASSERT_EQ(m_drivers.size(), 1u);
  int built = 0;
  const auto search = [] { return FindHardware(nullptr, nullptr, 0, nullptr, 0); };
  {
    const ScopedTestFactory counting([&](int, const FoundUnit& unit) -> std::unique_ptr<CDevice> {
      ++built;
      return std::make_unique<CTestDevice>(unit);
    });
    ASSERT_EQ(search(), 0);
    EXPECT_EQ(built, 1);
    // m_drivers stays at 1, so the counting factory, not the fixture's, made this search's driver.
    EXPECT_EQ(m_drivers.size(), 1u);
  }
  // With the counting factory destroyed, the factory it replaced builds again: built stays 1 and
  // m_drivers grows to 2.
  ASSERT_EQ(search(), 0);
  EXPECT_EQ(built, 1);
  EXPECT_EQ(m_drivers.size(), 2u);
}

TEST_F(ExportStateTest, OpenEmptiesTheTraceLogAndTheSearchAppends) {
  char path[] = "/tmp/qltdaq-trace-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Old content, so that the open emptying the file can be seen.
  ASSERT_EQ(write(fd, "old lines\n", 10), 10);
  close(fd);
  auto contents = [&] {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };

  ASSERT_TRUE(OpenQueltDevice(path));
  EXPECT_EQ(contents(), "");
  int model;
  char name[16], instance[16];
  FindHardware(&model, name, sizeof name, instance, sizeof instance);
  const std::string log = contents();
  // rfind with position 0 matches only when the log starts with this line.
  EXPECT_EQ(log.rfind("CAcquisitionModule::FindDevices() entered\n", 0), 0u) << log;
  EXPECT_GT(log.size(), std::strlen("CAcquisitionModule::FindDevices() entered\n"));

  // A later open without a path keeps tracing into the same file.
  CloseQueltDevice();
  // No path this time; the search must still append to the same file.
  ASSERT_TRUE(OpenQueltDevice(nullptr));
  FindHardware(&model, name, sizeof name, instance, sizeof instance);
  EXPECT_GT(contents().size(), log.size());
  std::remove(path);
}

// A start before any search has no unit to set up: 7, and the trace log says why.
TEST_F(ExportStateTest, AStartBeforeAnySearchSaysWhy) {
  char path[] = "/tmp/qltdaq-trace-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_TRUE(OpenQueltDevice(path));
  EXPECT_EQ(StartAcq(10), 7);
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_NE(s.str().find("no unit to set up: no search has found one (7)"), std::string::npos) << s.str();
  std::remove(path);
}

}  // namespace
}  // namespace qlt::test
