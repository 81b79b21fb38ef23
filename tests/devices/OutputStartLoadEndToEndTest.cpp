// What the start does with the outputs it loads, through the C API: a request of an output's
// load that the unit misses fails the start with 9 and a trace line naming the request, and
// nothing streams; a PR-610 output plays its record on every start, not only the first.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "devices/EmulatedApiSupport.h"
#include "support/FileText.h"
#include "emulator/EmulatedUnit.h"
#include "qltDAQ.h"
#include "util/Text.h"

namespace output_start_load {

using qlt::emu::EmulatedUnit;

// A Constant of 2 V (holding 2 V), one second long.
constexpr const char* kConstant2V = "DAC_PARAMETERS:0:2:0:0:0:2:0.001:0:0:0:1:1:1:1:0.1:0.1:3:0:0:0\n";

class OutputStartLoadEndToEnd : public api_read::EmulatedApiTest {
 protected:
  std::string Traced() const { return qlt::test::ReadTextFile(m_trace); }
  std::shared_ptr<EmulatedUnit> Opened(const char* model, const std::string& member) {
    TearDown();
    SetUp();
    auto unit = AddByName<EmulatedUnit>(model);
    if (unit == nullptr) return unit;
    m_trace = m_dir.Write("trace.txt", "");
    EXPECT_TRUE(OpenQueltDevice(m_trace.c_str()));
    EXPECT_EQ(LoadConfiguration(Archive(member).c_str()), 0);
    int code = 0;
    char name[32] = {}, instance[32] = {};
    EXPECT_EQ(FindHardware(&code, name, sizeof name, instance, sizeof instance), 0);
    EXPECT_EQ(SetAnalogOutputSequence(0, m_dir.Write("record.txt", kConstant2V).c_str()), 0);
    return unit;
  }
  std::string m_trace;
};

TEST_F(OutputStartLoadEndToEnd, AnOutputLoadTheUnitMissesFailsTheStart) {
  struct Case {
    const char* model;
    uint8_t request;
    const char* line;  // the trace line's part that names the request
  };
  const Case cases[] = {
      {"QX-VX", 0x68, "request 0x68 (table header begin) failed"},
      {"QX-VX", 0x69, "request 0x69 (table header end) failed"},
      {"VU-RA-517", 0x68, "request 0x68 (table header begin) failed"},
      {"Melvane 517", 0x69, "request 0x69 (table header end) failed"},
      {"QX-VX-SKEV", 0x45, "request 0x45 (display line) failed"},
      {"QX-VX-SKEV", 0x39, "request 0x39"},
      {"VU-RA9", 0x45, "request 0x45 (display line) failed"},
      {"VU-RA9-S", 0x39, "request 0x39"},
      {"PR-610", 0x08, "request 0x08 (table header) failed"},
      {"PR-610", 0x09, "request 0x09 (table trailer) failed"},
      {"PR-610", 0x07, "request 0x07 (fire) failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(qlt::FormatC("%s request 0x%02X", c.model, c.request));
    const auto unit = Opened(c.model, api_read::AnalogMember(1000, "1", {1}));
    ASSERT_NE(unit, nullptr);
    unit->FaultRequest(c.request, qlt::emu::ControlFault::kFail, 1000);
    EXPECT_EQ(StartAcq(100), 9) << Traced();
    EXPECT_NE(Traced().find(c.line), std::string::npos) << Traced();
    EXPECT_FALSE(unit->Streaming());
    // The unit takes the requests again: the next start loads the output and records.
    unit->FaultRequest(c.request, qlt::emu::ControlFault::kFail, 0);
    EXPECT_EQ(StartAcq(100), 0) << Traced();
    EXPECT_EQ(StopAcq(), 0);
  }
}

// The PR-610 plays its table from the fire before the stream starts, on every start: the
// read-back word of the output reads 2 V on the first, second and third start.
TEST_F(OutputStartLoadEndToEnd, Pr610PlaysItsRecordOnEveryStart) {
  const auto unit = Opened("PR-610", api_read::AnalogMember(1000, "1", {1}, "1"));
  ASSERT_NE(unit, nullptr);
  for (int start = 1; start <= 3; ++start) {
    SCOPED_TRACE(qlt::FormatC("start %d", start));
    ASSERT_EQ(StartAcq(50), 0) << Traced();
    const std::vector<float> v = api_read::PushAndRead(std::vector{unit}, 50, 2);
    ASSERT_EQ(v.size(), 100u);
    for (size_t scan = 0; scan < 50; ++scan) EXPECT_NEAR(v[2 * scan + 1], 2.0f, 0.01f) << "scan " << scan;
    ASSERT_EQ(StopAcq(), 0);
  }
}

}  // namespace output_start_load
