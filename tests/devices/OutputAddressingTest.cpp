// What an output call asks of the units, through the C API on units paced on the virtual clock.
// A fire or a level reaches only the units whose outputs it addresses: on chains of two and
// three mixed units the other units, whose every request and bulk write would fail, get nothing
// and the call's status is the addressed unit's. A start that switches off an output its unit
// cannot play fails when the unit misses the switch-off: 9, or 7 when the unit left the bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "QltDaq.h"
#include "devices/EmulatedApiSupport.h"
#include "emulator/Registry.h"
#include "qltDAQ.h"
#include "support/FileText.h"
#include "util/Status.h"
#include "util/Text.h"

namespace output_addressing {

using qlt::emu::ControlFault;
using qlt::emu::EmulatedUnit;

constexpr int kSpeed = 100;
constexpr int kPerRead = 20;

class OutputAddressing : public api_read::EmulatedApiTest {
 protected:
  // `names` on a new bus in slot order, the library opened with a trace log and every analog
  // input recorded; `record` (when given) set for output `output` before the search, so that
  // the start judges it.
  void Open(const std::vector<std::string>& names, int output = -1, const std::string& record = {}) {
    m_units = UsePacedBus(names);
    ASSERT_EQ(m_units.size(), names.size());
    m_trace = m_dir.Path() + "/trace.log";
    ASSERT_TRUE(OpenQueltDevice(m_trace.c_str()));
    int model = 0, analog = 0, dacs = 0, digIn = 0, digOut = 0;
    char name[32] = {}, instance[64] = {};
    ASSERT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
    ASSERT_EQ(GetNumChannels(&analog, &dacs, &digIn, &digOut), 0);
    const std::string used(size_t(std::max(analog, 0)), '1');
    ASSERT_EQ(LoadConfiguration(Archive(api_read::AnalogMember(kSpeed, used, std::vector<int>(used.size(), 1))).c_str()), 0);
    if (output >= 0) {
      // A new search of the library as a host starts it: the record is taken before any unit
      // can judge it.
      CloseQueltDevice();
      ASSERT_TRUE(OpenQueltDevice(m_trace.c_str()));
      ASSERT_EQ(LoadConfiguration(Archive(api_read::AnalogMember(kSpeed, used, std::vector<int>(used.size(), 1))).c_str()), 0);
      ASSERT_EQ(SetAnalogOutputSequence(unsigned(output), m_dir.Write("record.txt", record).c_str()), 0);
      ASSERT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
    }
    ASSERT_EQ(DaqSingleton->m_module.m_syncOrder.size(), names.size());
  }

  // The emulated unit of the driver `unit`, by the slot the search found it in.
  EmulatedUnit& EmulatedOf(const CDevice& unit) const {
    const std::string place = unit.m_usb.Place()->PortPath();
    for (size_t k = 0; k < m_units.size(); ++k)
      if (place == "1-" + std::to_string(k + 1)) return *m_units[k];
    ADD_FAILURE() << place;
    return *m_units.front();
  }

  size_t TraceSize() const { return qlt::test::ReadTextFile(m_trace).size(); }
  std::string TraceSince(size_t from) const {
    const std::string text = qlt::test::ReadTextFile(m_trace);
    return from < text.size() ? text.substr(from) : std::string();
  }

  std::vector<std::shared_ptr<EmulatedUnit>> m_units;
  std::string m_trace;
};

// What reached a unit: control requests (taken or failed) and bulk writes (taken or failed).
struct Reached {
  size_t requests;
  uint64_t writes;
  bool operator==(const Reached&) const = default;
};
Reached ReachedOf(const EmulatedUnit& unit) { return {unit.RequestCount(), unit.BulkOutAttempts()}; }

// Each output of each unit fired, and each output index set to a level, during a recording. The
// units the call does not address fail every request and bulk write: none reaches them, the
// call returns 0, and each addressed unit takes a request or a write.
TEST_F(OutputAddressing, AFireOrALevelReachesOnlyTheUnitsItAddresses) {
  const std::vector<std::vector<std::string>> chains = {
      {"QLT738", "QLT628"}, {"QX-VX", "QLT628"}, {"QLT628", "QLT918"},
      {"QLT918", "QLT628", "QLT738"}, {"QLT610Z", "QLT738", "QLT628"}, {"QLT628", "QX-VX", "QLT610"},
  };
  size_t rows = 0;
  for (const auto& names : chains) {
    std::string title;
    for (const std::string& n : names) title += n + ",";
    SCOPED_TRACE(title);
    Open(names);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(StartAcq(kPerRead), 0);
    m_clock.clock().Advance(1000000);
    const std::vector<CDevice*> order = DaqSingleton->m_module.m_syncOrder;

    // Runs `call` with `addressed` the units it addresses.
    const auto check = [&](const std::string& what, const std::vector<const CDevice*>& addressed,
                           const std::function<int()>& call) {
      SCOPED_TRACE(what);
      ++rows;
      std::vector<Reached> before;
      for (const CDevice* unit : order) {
        EmulatedUnit& emulated = EmulatedOf(*unit);
        emulated.ClearRequests();
        if (std::find(addressed.begin(), addressed.end(), unit) == addressed.end()) {
          emulated.FaultControlAfter(1, ControlFault::kFail);
          emulated.FailBulkOutFrom(1);
        }
        before.push_back(ReachedOf(emulated));
      }
      const size_t traced = TraceSize();
      EXPECT_EQ(call(), 0) << TraceSince(traced);
      for (size_t k = 0; k < order.size(); ++k) {
        EmulatedUnit& emulated = EmulatedOf(*order[k]);
        const bool asked = std::find(addressed.begin(), addressed.end(), order[k]) != addressed.end();
        if (asked)
          EXPECT_NE(ReachedOf(emulated), before[k]) << "the " << order[k]->m_modelName << " took nothing";
        else
          EXPECT_EQ(ReachedOf(emulated), before[k]) << "the " << order[k]->m_modelName << " was asked";
        emulated.ClearControlFaults();
        emulated.FailBulkOutFrom(0);
      }
    };

    size_t most = 0;
    for (const CDevice* unit : order) {
      most = std::max(most, unit->m_dacChannels.size());
      for (size_t own = 0; own < unit->m_dacChannels.size(); ++own) {
        const int output = unit->m_firstDacIndex + static_cast<int>(own);
        check(qlt::FormatC("fire of output %d (the %s's output %d)", output, unit->m_modelName.c_str(), int(own) + 1),
              {unit}, [output] { return RefireAnalogOutput(output); });
      }
    }
    // A level's index counts in each unit's own numbering: it addresses every unit with that
    // output. A level inside every such output's range.
    for (size_t own = 0; own < most; ++own) {
      std::vector<const CDevice*> addressed;
      float low = -1e30f, high = 1e30f;
      bool levels = true;
      for (const CDevice* unit : order) {
        if (own >= unit->m_dacChannels.size()) continue;
        addressed.push_back(unit);
        levels = levels && unit->DescribeDacOutput(own).constantLevel;
        low = std::max(low, unit->m_dacChannels[own].m_settings.m_limits.m_minLevel);
        high = std::min(high, unit->m_dacChannels[own].m_settings.m_limits.m_maxLevel);
      }
      if (!levels || low > high) continue;
      const float level = low + 0.3f * (high - low);
      check(qlt::FormatC("level %g of output index %d", double(level), int(own)), addressed,
            [own, level] { return SetAnalogOutputValue(static_cast<int>(own), level); });
    }
    EXPECT_EQ(StopAcq(), 0);
  }
  EXPECT_GT(rows, 0u);
}

// A train whose time unit (code 9) no output's wire plays: refused at the start, which switches
// the output off. The QX-VX's digital pattern output (index 3) plays no train at all.
constexpr const char* kUnplayable = "DAC_PARAMETERS:0.001:5:0:0:0:0:0.002:0.004:1:0:2:1:1:1:0.1:0.1:2:0:9:1\n";

struct SwitchOff {
  const char* family;
  int output;
  uint8_t request;  // the request that switches the output off
};
const SwitchOff kSwitchOffs[] = {
    {"QX-VX", 3, 0x09},  {"QX-VX", 0, 0x0F},  {"QLT738", 0, 0x06},     {"QLT738", 1, 0x06},
    {"QLT918", 0, 0x06}, {"QLT610", 0, 0x06}, {"PR-610", 0, 0x06},     {"QLT814", 0, 0x03},
    {"QX-VX-SKEV", 0, '<'}, {"Morva-Stimulation", 0, ':'},
};

// The trace holds a driver's failure line of `request` right after a line that switched an
// output off (the transport's own lines of the request between them).
bool SwitchOffFailed(const std::string& trace, uint8_t request) {
  std::istringstream lines(trace);
  std::string line;
  int sinceSwitchOff = 99;
  const std::string failed = qlt::FormatC("request 0x%02x (", unsigned(request));
  while (std::getline(lines, line)) {
    ++sinceSwitchOff;
    if (line.find("output switched off") != std::string::npos) sinceSwitchOff = 0;
    if (line.find(failed) != std::string::npos && line.find(") failed") != std::string::npos && sinceSwitchOff <= 6)
      return true;
  }
  return false;
}

// The start's status is the switch-off request's failure: each request of the start with the
// switch-off's number fails in turn, and where the one that failed switched the output off, the
// start returns 9 (and 7 when the unit leaves the bus with it). Without a fault the start goes
// on (0): the refusal alone keeps only that output from playing. A fire of the output during the
// recording that misses the switch-off returns 9 too.
TEST_F(OutputAddressing, AStartWhoseSwitchOffTheUnitMissesFails) {
  for (const SwitchOff& c : kSwitchOffs) {
    SCOPED_TRACE(qlt::FormatC("%s output %d, request 0x%02x", c.family, c.output + 1, unsigned(c.request)));
    Open({c.family}, c.output, kUnplayable);
    ASSERT_FALSE(HasFatalFailure());
    EmulatedUnit& unit = *m_units.front();
    // A start and stop first: every later start makes the same requests.
    ASSERT_EQ(StartAcq(kPerRead), 0);
    ASSERT_EQ(StopAcq(), 0);
    unit.ClearRequests();
    size_t traced = TraceSize();
    ASSERT_EQ(StartAcq(kPerRead), 0) << TraceSince(traced);
    EXPECT_NE(TraceSince(traced).find("output switched off"), std::string::npos) << TraceSince(traced);
    std::vector<uint32_t> candidates;
    const std::vector<qlt::emu::ControlRecord> sent = unit.Requests();
    for (size_t k = 0; k < sent.size(); ++k)
      if (sent[k].request == c.request) candidates.push_back(uint32_t(k + 1));
    // A fire of the output during the recording switches it off again: a switch-off the unit
    // misses is the fire's status.
    traced = TraceSize();
    unit.FaultRequest(c.request, ControlFault::kFail);
    EXPECT_EQ(RefireAnalogOutput(c.output), qlt::kRequestFailed) << TraceSince(traced);
    EXPECT_TRUE(SwitchOffFailed(TraceSince(traced), c.request)) << TraceSince(traced);
    unit.ClearControlFaults();
    ASSERT_EQ(StopAcq(), 0);
    uint32_t switchOff = 0;
    for (uint32_t nth : candidates) {
      traced = TraceSize();
      unit.FaultControlAfter(nth, ControlFault::kFail);
      const int r = StartAcq(kPerRead);
      unit.ClearControlFaults();
      if (SwitchOffFailed(TraceSince(traced), c.request)) {
        EXPECT_EQ(r, qlt::kRequestFailed) << TraceSince(traced);
        if (switchOff == 0) switchOff = nth;
      }
      StopAcq();
    }
    ASSERT_NE(switchOff, 0u) << "no start request switched the output off";
    traced = TraceSize();
    unit.FaultControlAfter(switchOff, ControlFault::kUnplug);
    EXPECT_EQ(StartAcq(kPerRead), qlt::kNoUnit) << TraceSince(traced);
    EXPECT_FALSE(unit.Plugged());
  }
}

}  // namespace output_addressing
