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
#include "emulator/hsl610/EmulatedHsl610.h"
#include "emulator/olddialect/EmulatedQlt628.h"
#include "emulator/olddialect/EmulatedQlt724.h"
#include "emulator/qlt738/EmulatedQlt738.h"
#include "emulator/qlt610/EmulatedQlt610.h"
#include "emulator/qlt814/EmulatedQlt814.h"
#include "emulator/qlt9xx/EmulatedQlt9xx.h"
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

// The start fires the outputs the fire flag of START_MODE (its fifth value, 1 by default) names:
// on the QLT738 and QLT628 (as on the recorders and the QX-VX-SKEV family) a mask of the unit's
// own outputs, bit 0 output 1 and bit 1 output 2; on the QLT814, QLT724, QLT918, QLT610 and
// PR-610 families any flag but 0 fires every output; 0 fires none. Before, the QLT628 fired
// output 1 alone whatever the flag, and the QLT918, QLT610 and PR-610 families fired their output
// at every start, flag 0 included.
TEST_F(OutputStartLoadEndToEnd, TheStartFiresTheOutputsTheFireFlagSets) {
  // A pulse of 1 V (1 mA on the QLT738's current stimulator) for 10 ms.
  constexpr const char* kPulse = "DAC_PARAMETERS:0:1:0:0:0:0:0.01:0:0:0:1:1:1:1:0.1:0.1:1:0:0:0\n";
  struct Family {
    const char* model;
    int outputs;  // outputs given the pulse
    bool mask;    // the flag is a mask of the outputs; else any flag but 0 fires them all
  };
  for (const Family f : {Family{"QLT628", 2, true}, Family{"QLT738", 2, true}, Family{"QLT814", 2, false},
                         Family{"QLT724", 1, false}, Family{"QLT918", 1, false}, Family{"QLT610", 1, false},
                         Family{"PR-610", 1, false}}) {
    for (const int flag : {0, 1, 2, 3}) {
      SCOPED_TRACE(qlt::FormatC("%s flag %d", f.model, flag));
      std::string member = api_read::AnalogMember(1000, "1", {1});
      member.insert(member.find("END_ACQUISITION_SETTINGS"), "START_MODE\t1\t2\t0\t0\t" + std::to_string(flag) + "\n");
      const auto unit = Opened(f.model, member);
      ASSERT_NE(unit, nullptr);
      unit->SetPacing(qlt::emu::StreamPacing::kPaced);  // blocks go out behind the reader
      for (int k = 0; k < f.outputs; ++k)
        ASSERT_EQ(SetAnalogOutputSequence(unsigned(k), m_dir.Write("pulse.txt", kPulse).c_str()), 0) << Traced();
      ASSERT_EQ(StartAcq(100), 0) << Traced();
      ASSERT_EQ(StopAcq(), 0);
      int fired = 0;
      if (auto qlt628 = std::dynamic_pointer_cast<qlt::emu::EmulatedQlt628>(unit)) {
        // A block fires the outputs it gives a level (the zero code is 2048).
        for (const auto& block : qlt628->Blocks())
          for (int k = 0; k < 2; ++k)
            if ((block[size_t(21 * k + 14)] | block[size_t(21 * k + 15)] << 8) != 0x0800) fired |= 1 << k;
      } else if (auto qlt738 = std::dynamic_pointer_cast<qlt::emu::EmulatedQlt738>(unit)) {
        // A stimulator block with a current starts the stimulus; one loaded quiet carries none.
        fired = qlt738->FireCount() > 0 ? 1 : 0;
        for (const auto& block : qlt738->StimBlocks()) fired |= block.amplitudeCode > 0 ? 2 : 0;
      } else if (auto qlt814 = std::dynamic_pointer_cast<qlt::emu::EmulatedQlt814>(unit)) {
        for (int k = 0; k < 2; ++k) fired |= qlt814->FireCount(k) > 0 ? 1 << k : 0;
      } else if (auto qlt724 = std::dynamic_pointer_cast<qlt::emu::EmulatedQlt724>(unit)) {
        fired = qlt724->WaveformStarts() > 0 ? 1 : 0;
      } else if (auto qlt918 = std::dynamic_pointer_cast<qlt::emu::EmulatedQlt9xx>(unit)) {
        fired = qlt918->FireCount() > 0 ? 1 : 0;
      } else if (auto qlt610 = std::dynamic_pointer_cast<qlt::emu::EmulatedQlt610>(unit)) {
        fired = qlt610->FireCount() > 0 ? 1 : 0;
      } else if (auto pr610 = std::dynamic_pointer_cast<qlt::emu::EmulatedHsl610>(unit)) {
        fired = pr610->Fires() > 0 ? 1 : 0;
      }
      const int all = (1 << f.outputs) - 1;
      EXPECT_EQ(fired, f.mask ? flag & all : flag != 0 ? all : 0) << Traced();
    }
  }
}

}  // namespace output_start_load
