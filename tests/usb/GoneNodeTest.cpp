// A unit of a chain whose node is gone while the bus still lists it: libusb's list changes only
// when its event thread handles the removal, so the unit's own answer ("no device") says it is
// gone. QLT738- and QLT9xx-headed chains, each unit in turn, gone between recordings (its node
// answering "no device", or removed) or leaving as a restart's stop request reaches it. Every
// call that reaches it returns 7, no other unit is set up or fired, and the next search finds
// the units still there (one listed at a place whose node answers "no device" is passed over).
// The emulated bus, where the list and the unit always agree, gives the same rows, status for
// status and request for request.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "QltDaq.h"
#include "emulator/EmulatedBus.h"
#include "emulator/Registry.h"
#include "platform/Clock.h"
#include "platform/usb/UsbBackend.h"
#include "qltDAQ.h"
#include "usb/UsbTestbed.h"
#include "util/Status.h"

namespace gone_node {

using qlt::emu::EmulatedUnit;
using qlt::test::UsbTestbed;

enum class Leaves {
  kBetweenRecordings,  // after a recording's stop; the node answers "no device", still listed
  kNodeRemoved,        // after a recording's stop; the node is gone too, the unit still listed
  kAtRestartStop,      // as a start during a recording sends it its stop request
};

struct Case {
  std::vector<const char*> chain;  // in port order (bus 1, ports 1, 2, 3)
  size_t gone;                     // the unit that leaves
  Leaves leaves;
};

std::vector<Case> Cases() {
  std::vector<Case> cases;
  for (const std::vector<const char*>& chain : {std::vector<const char*>{"QLT738", "QLT918", "QLT926"},
                                                std::vector<const char*>{"QLT918", "QLT926", "QLT738"}})
    for (size_t gone = 0; gone < chain.size(); ++gone)
      for (Leaves leaves : {Leaves::kBetweenRecordings, Leaves::kNodeRemoved, Leaves::kAtRestartStop})
        cases.push_back({chain, gone, leaves});
  return cases;
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  std::string name;
  for (const char* model : info.param.chain) name += std::string(name.empty() ? "" : "_") + model;
  name += std::string("_") + info.param.chain[info.param.gone] + "_gone";
  const char* const leaves[] = {"_between_recordings", "_node_removed", "_at_restart_stop"};
  name += leaves[static_cast<int>(info.param.leaves)];
  return name;
}

// The requests that set a unit up, start or fire it (both families number them alike): a unit
// beside the gone one gets none of them once the call knows.
bool SetsUpOrFires(uint8_t request) {
  return request == 0x01 || request == 0x02 || request == 0x04 || request == 0x07 || request == 0x09;
}

constexpr uint8_t kStopRequest = 0x03;

// What reached one unit: its request numbers in order, and its bulk OUT transfers.
std::string Reached(const EmulatedUnit& unit) {
  std::string out;
  char text[8];
  for (const auto& r : unit.Requests()) {
    std::snprintf(text, sizeof text, "%02x ", unsigned(r.request));
    out += text;
  }
  return out + "| " + std::to_string(unit.BulkOut().size()) + " out";
}

// One call of a case: the call, its status, what reached each unit.
struct Row {
  std::string call;
  int status = 0;
  std::vector<std::string> reached;
};

// The units of a case on one bus, driven through the C API.
class GoneNodeRun {
 public:
  // Builds the chain's units and puts them on the testbed (libusb) or an emulated bus.
  GoneNodeRun(const Case& c, UsbTestbed* bed) : m_case(c), m_bed(bed) {
    for (size_t i = 0; i < c.chain.size(); ++i) {
      m_units.push_back(qlt::emu::MakeUnit(c.chain[i]));
      m_units.back()->SetPacing(qlt::emu::StreamPacing::kOnDemand);
      if (bed != nullptr) bed->Add(m_units.back(), 1, {int(i) + 1}, int(i) + 2);
    }
    if (bed != nullptr) {
      qlt::usb::SetBackend(nullptr);
      EXPECT_EQ(qlt::usb::BackendShared()->Name(), "libusb");
    } else {
      qlt::usb::SetBackend(std::make_shared<qlt::emu::EmulatedBus>(m_units));
    }
  }
  ~GoneNodeRun() {
    StopAcq();
    CloseQueltDevice();
    qlt::usb::SetBackend(nullptr);
  }
  GoneNodeRun(const GoneNodeRun&) = delete;
  GoneNodeRun& operator=(const GoneNodeRun&) = delete;

  // The whole case: the search, a recording, the unit leaves, two rounds of every call that
  // can reach it, then a new search. The rows, in call order.
  std::vector<Row> Rows() {
    EXPECT_TRUE(OpenQueltDevice(nullptr));
    Note("FindHardware", Search());
    EXPECT_EQ(m_rows.back().status, 0);
    const CDevice* gone = nullptr;
    for (const CDevice* unit : DaqSingleton->m_module.m_syncOrder)
      if (unit != nullptr && unit->m_modelName == m_case.chain[m_case.gone]) gone = unit;
    EXPECT_NE(gone, nullptr);
    if (gone == nullptr) return m_rows;
    const int output = gone->m_firstDacIndex;
    const bool master = gone == DaqSingleton->m_module.m_master;

    Note("StartAcq", StartAcq(10));
    EXPECT_EQ(m_rows.back().status, 0);
    if (m_case.leaves != Leaves::kAtRestartStop) {
      Note("StopAcq", StopAcq());
      EXPECT_EQ(m_rows.back().status, 0);
      Clear();
      // No uevent: the unit stays listed. Its node answers "no device", or is gone.
      if (m_case.leaves == Leaves::kNodeRemoved && m_bed != nullptr)
        m_bed->RemoveNode(m_case.gone);
      else
        m_units[m_case.gone]->Unplug();
    } else {
      Clear();
      m_units[m_case.gone]->FaultRequest(kStopRequest, qlt::emu::ControlFault::kUnplug);
      Note("StartAcq (restart)", StartAcq(10));
      Check(qlt::kNoUnit, true);
    }
    for (int round = 0; round < 2; ++round) {
      Note("SetDigitalOutput", SetDigitalOutput(1));
      // The digital word goes to the chain's first unit only.
      if (master) {
        Check(qlt::kNoUnit, false);
      } else {
        EXPECT_EQ(m_rows.back().status, 0) << m_rows.back().call;
      }
      Note("RefireAnalogOutput", RefireAnalogOutput(unsigned(output)));
      Check(qlt::kNoUnit, false);
      Note("SetAnalogOutputValue", SetAnalogOutputValue(0, 0.0f));
      Check(qlt::kNoUnit, false);
      // After the failed restart the start stops the recording first.
      Note("StartAcq", StartAcq(10));
      Check(qlt::kNoUnit, round == 0 && m_case.leaves == Leaves::kAtRestartStop);
      // The failed start left the acquisition under way: the stop reaches every unit.
      Note("StopAcq", StopAcq());
      Check(qlt::kNoUnit, true);
    }
    // libusb lists the gone unit still (a removed node is dropped from the list once an open
    // met its absence): the search passes over it.
    if (m_bed != nullptr && m_case.leaves != Leaves::kNodeRemoved) {
      EXPECT_EQ(qlt::usb::BackendShared()->CountDevices(), m_units.size());
    }
    Note("FindHardware", Search());
    EXPECT_EQ(m_rows.back().status, 0);
    return m_rows;
  }

 private:
  // The search; its row's call carries what it found (the first unit, the inputs).
  int Search() {
    int model = 0;
    char name[32] = {}, instance[64] = {};
    const int r = FindHardware(&model, name, sizeof name, instance, sizeof instance);
    int analog = 0, dacs = 0, digIn = 0, digOut = 0;
    (void)GetNumChannels(&analog, &dacs, &digIn, &digOut);
    m_found = std::string(name) + ", " + std::to_string(analog) + " inputs";
    return r;
  }

  void Note(const std::string& call, int status) {
    Row row{call == "FindHardware" ? call + " (" + m_found + ")" : call, status, {}};
    for (const auto& unit : m_units) row.reached.push_back(Reached(*unit));
    m_rows.push_back(std::move(row));
    Clear();
  }
  void Clear() {
    for (const auto& unit : m_units) {
      unit->ClearRequests();
      unit->ClearBulkOut();
    }
  }

  // The last call returned `status`. The units beside the gone one were sent nothing, or with
  // `stops` (a call that stops a recording first), what their stops send: no set-up, start or
  // fire.
  void Check(int status, bool stops) {
    const Row& row = m_rows.back();
    SCOPED_TRACE(row.call);
    EXPECT_EQ(row.status, status);
    for (size_t k = 0; k < m_units.size(); ++k) {
      if (k == m_case.gone) continue;
      SCOPED_TRACE(m_case.chain[k] + std::string(": ") + row.reached[k]);
      if (!stops) {
        EXPECT_EQ(row.reached[k], "| 0 out");
        continue;
      }
      const std::vector<uint8_t> numbers = RequestNumbers(row.reached[k]);
      EXPECT_TRUE(std::none_of(numbers.begin(), numbers.end(), SetsUpOrFires));
      EXPECT_NE(row.reached[k].find("| 0 out"), std::string::npos);
    }
  }
  static std::vector<uint8_t> RequestNumbers(const std::string& reached) {
    std::vector<uint8_t> out;
    unsigned n = 0;
    for (size_t at = 0; at + 2 < reached.size() && reached[at] != '|'; at += 3)
      if (std::sscanf(reached.c_str() + at, "%02x", &n) == 1) out.push_back(uint8_t(n));
    return out;
  }

  const Case m_case;
  UsbTestbed* const m_bed;  // null on the emulated bus
  std::vector<std::shared_ptr<EmulatedUnit>> m_units;
  std::vector<Row> m_rows;
  std::string m_found;
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << CaseName(::testing::TestParamInfo<Case>(c, 0));
}

using GoneNode = ::testing::TestWithParam<Case>;

TEST_P(GoneNode, EveryCallThatReachesItReturns7OnBothBusesAlike) {
  qlt::platform::ScopedVirtualClock clock;
  std::vector<Row> viaLibusb, onBus;
  {
    SCOPED_TRACE("libusb");
    UsbTestbed bed;
    // ctest runs these under umockdev-wrapper; without it they would test the real bus.
    ASSERT_TRUE(UsbTestbed::InMockEnvironment()) << "run under umockdev-wrapper";
    GoneNodeRun run(GetParam(), &bed);
    viaLibusb = run.Rows();
  }
  {
    SCOPED_TRACE("emulated bus");
    GoneNodeRun run(GetParam(), nullptr);
    onBus = run.Rows();
  }
  ASSERT_EQ(viaLibusb.size(), onBus.size());
  for (size_t i = 0; i < onBus.size(); ++i) {
    SCOPED_TRACE(std::to_string(i) + ": " + onBus[i].call);
    EXPECT_EQ(viaLibusb[i].call, onBus[i].call);
    EXPECT_EQ(viaLibusb[i].status, onBus[i].status);
    EXPECT_EQ(viaLibusb[i].reached, onBus[i].reached);
  }
  // The new search finds the two units still there.
  EXPECT_EQ(onBus.back().call.find("None"), std::string::npos) << onBus.back().call;
}

INSTANTIATE_TEST_SUITE_P(Chains, GoneNode, ::testing::ValuesIn(Cases()), CaseName);

}  // namespace gone_node
