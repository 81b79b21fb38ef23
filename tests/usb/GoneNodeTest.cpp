// A unit of a chain whose node is gone while the bus still lists it: libusb's list changes only
// when its event thread handles the removal, so the unit's own answer ("no device") says it is
// gone. QLT738- and QLT9xx-headed chains, each unit in turn, gone between recordings (its node
// answering "no device", or removed) or leaving as a restart's stop request reaches it. Every
// call that reaches it returns 7, no other unit is set up or fired, and the next search finds
// the units still there (one listed at a place whose node answers "no device" is passed over).
// The emulated bus, where the list and the unit always agree, gives the same rows, status for
// status and request for request. Beside them, a unit still plugged that cannot be opened
// (another program holds it, no access) is not gone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "QltDaq.h"
#include "emulator/EmulatedBus.h"
#include "emulator/Registry.h"
#include "platform/Clock.h"
#include "platform/Trace.h"
#include "platform/usb/UsbBackend.h"
#include "qltDAQ.h"
#include "support/FileText.h"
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

// The units of a chain on one bus (port order: bus 1, ports 1, 2, 3), driven through the C API;
// every call noted as a row.
class ChainRun {
 public:
  // Builds the chain's units and puts them on the testbed (libusb) or an emulated bus.
  ChainRun(const std::vector<const char*>& chain, UsbTestbed* bed) : m_bed(bed) {
    for (size_t i = 0; i < chain.size(); ++i) {
      m_units.push_back(qlt::emu::MakeUnit(chain[i]));
      m_units.back()->SetPacing(qlt::emu::StreamPacing::kOnDemand);
      if (bed != nullptr) bed->Add(m_units.back(), 1, {int(i) + 1}, int(i) + 2);
    }
    if (bed != nullptr) {
      qlt::usb::SetBackend(nullptr);
      EXPECT_EQ(qlt::usb::BackendShared()->Name(), "libusb");
    } else {
      m_bus = std::make_shared<qlt::emu::EmulatedBus>(m_units);
      qlt::usb::SetBackend(m_bus);
    }
  }
  ~ChainRun() {
    StopAcq();
    CloseQueltDevice();
    qlt::usb::SetBackend(nullptr);
  }
  ChainRun(const ChainRun&) = delete;
  ChainRun& operator=(const ChainRun&) = delete;

 protected:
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

  UsbTestbed* const m_bed;                     // null on the emulated bus
  std::shared_ptr<qlt::emu::EmulatedBus> m_bus;  // null on libusb
  std::vector<std::shared_ptr<EmulatedUnit>> m_units;
  std::vector<Row> m_rows;
  std::string m_found;
};

// The units of a case on one bus.
class GoneNodeRun : public ChainRun {
 public:
  GoneNodeRun(const Case& c, UsbTestbed* bed) : ChainRun(c.chain, bed), m_case(c) {}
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
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << CaseName(::testing::TestParamInfo<Case>(c, 0));
}

using GoneNode = ::testing::TestWithParam<Case>;

// The same calls gave the same statuses and reached the units alike on both buses.
void ExpectSameRows(const std::vector<Row>& viaLibusb, const std::vector<Row>& onBus) {
  ASSERT_EQ(viaLibusb.size(), onBus.size());
  for (size_t i = 0; i < onBus.size(); ++i) {
    SCOPED_TRACE(std::to_string(i) + ": " + onBus[i].call);
    EXPECT_EQ(viaLibusb[i].call, onBus[i].call);
    EXPECT_EQ(viaLibusb[i].status, onBus[i].status);
    EXPECT_EQ(viaLibusb[i].reached, onBus[i].reached);
  }
}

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
  ExpectSameRows(viaLibusb, onBus);
  // The new search finds the two units still there.
  EXPECT_EQ(onBus.back().call.find("None"), std::string::npos) << onBus.back().call;
}

INSTANTIATE_TEST_SUITE_P(Chains, GoneNode, ::testing::ValuesIn(Cases()), CaseName);

// ---- A unit that cannot be opened between recordings is not gone ----

// The QLT738 or the QX-VX heading a chain of three, or last in it, whose link is closed
// between recordings and that another program holds, or that the user may not open, when the
// next start comes. The start returns 9 and sends no unit anything, that unit included; the
// output calls between recordings open no closed link and return 0; nothing is sticky and no
// trace line calls the unit gone; once it can be opened again the next start records. On the
// emulated bus the unit is held by another program.
enum class Refusal { kHeldElsewhere, kNoAccess };

struct HeldCase {
  std::vector<const char*> chain;  // in port order: the head first
  size_t held;                     // the unit that cannot be opened
  Refusal refusal;
};

std::vector<HeldCase> HeldCases() {
  std::vector<HeldCase> cases;
  // The QLT738 or QX-VX heading the chain, or last in it: its set-up would come first.
  const std::pair<std::vector<const char*>, size_t> chains[] = {{{"QLT738", "QLT918", "QLT926"}, 0},
                                                                {{"QX-VX", "QLT918", "QLT926"}, 0},
                                                                {{"QLT918", "QLT926", "QLT738"}, 2},
                                                                {{"QLT918", "QLT926", "QX-VX"}, 2}};
  for (const auto& [chain, held] : chains)
    for (Refusal refusal : {Refusal::kHeldElsewhere, Refusal::kNoAccess}) cases.push_back({chain, held, refusal});
  return cases;
}

std::string HeldCaseName(const ::testing::TestParamInfo<HeldCase>& info) {
  std::string name;
  for (const char* model : info.param.chain) name += std::string(name.empty() ? "" : "_") + model;
  name += info.param.held == 0 ? "_head" : "_last";
  name += info.param.refusal == Refusal::kHeldElsewhere ? "_held_elsewhere" : "_without_access";
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

void PrintTo(const HeldCase& c, std::ostream* out) {
  *out << HeldCaseName(::testing::TestParamInfo<HeldCase>(c, 0));
}

class HeldUnitRun : public ChainRun {
 public:
  HeldUnitRun(const HeldCase& c, UsbTestbed* bed) : ChainRun(c.chain, bed), m_case(c) {}

  // The search, a recording, the unit refused for two rounds of the output calls and a start
  // (with the stop a host sends after a failed start), then let go: a recording again. The
  // rows, in call order.
  std::vector<Row> Rows(const std::string& trace) {
    EXPECT_TRUE(OpenQueltDevice(trace.c_str()));
    Note("FindHardware", Search());
    EXPECT_EQ(m_rows.back().status, 0);
    EXPECT_EQ(DaqSingleton->m_module.m_syncOrder.size(), m_units.size());
    Record();
    Refuse(true);
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      // The output calls between recordings do not open a closed link: the unit's refusal is
      // no part of them.
      Note("SetDigitalOutput", SetDigitalOutput(1));
      Note("RefireAnalogOutput", RefireAnalogOutput(0));
      Note("SetAnalogOutputValue", SetAnalogOutputValue(0, 0.0f));
      for (size_t r = m_rows.size() - 3; r < m_rows.size(); ++r) {
        EXPECT_EQ(m_rows[r].status, 0) << m_rows[r].call;
        EXPECT_EQ(m_rows[r].reached[m_case.held], "| 0 out") << m_rows[r].call;
      }
      Note("StartAcq", StartAcq(kPerRead));
      EXPECT_EQ(m_rows.back().status, qlt::kRequestFailed);
      for (size_t k = 0; k < m_units.size(); ++k) EXPECT_EQ(m_rows.back().reached[k], "| 0 out") << m_case.chain[k];
      Note("StopAcq", StopAcq());
      EXPECT_EQ(m_rows.back().status, 0);
    }
    Refuse(false);
    Record();
    return m_rows;
  }

 private:
  static constexpr unsigned kPerRead = 10;

  // A start, a read of its scans of every unit, a stop.
  void Record() {
    Note("StartAcq", StartAcq(kPerRead));
    EXPECT_EQ(m_rows.back().status, 0);
    for (const auto& unit : m_units) unit->PushScans(4000);  // decimated: several unit scans a scan
    std::vector<float> values(size_t(kPerRead) * 512);
    int scans = int(kPerRead), marker = -1;
    char mark[16] = {};
    Note("ReadDataFromDevice", ReadDataFromDevice(&scans, &marker, mark, sizeof mark, values.data(), int(values.size())));
    EXPECT_EQ(m_rows.back().status, 0);
    EXPECT_EQ(scans, int(kPerRead));
    Note("StopAcq", StopAcq());
    EXPECT_EQ(m_rows.back().status, 0);
  }

  // The unit cannot be opened (`on`), or can again.
  void Refuse(bool on) {
    if (m_bed == nullptr) {
      EXPECT_TRUE(m_bus->HoldElsewhere(m_case.held, on));
      return;
    }
    const std::string node = m_bed->Node(m_case.held);
    if (m_case.refusal == Refusal::kHeldElsewhere) {
      m_bed->HoldElsewhere(node, on);
      return;
    }
    struct stat st{};
    const std::string file = m_bed->NodeFile(node);
    if (on) {
      ASSERT_EQ(stat(file.c_str(), &st), 0);
      m_mode = st.st_mode & 07777;
      ASSERT_EQ(chmod(file.c_str(), 0), 0);
      // The rest of the process runs without the override: it serves this case alone.
      ASSERT_TRUE(qlt::test::DropFileAccessOverride());
    } else {
      ASSERT_EQ(chmod(file.c_str(), m_mode), 0);
    }
  }

  const HeldCase m_case;
  mode_t m_mode = 0;
};

using HeldUnit = ::testing::TestWithParam<HeldCase>;

TEST_P(HeldUnit, StartReturns9SendsNoUnitAnythingAndRecordsOnceItCanBeOpened) {
  qlt::platform::ScopedVirtualClock clock;
  const std::string tracePath = qlt::test::ProcessTempPath("held_unit.log");
  std::vector<Row> viaLibusb, onBus;
  std::string traces[2];
  for (const bool libusb : {true, false}) {
    SCOPED_TRACE(libusb ? "libusb" : "emulated bus");
    std::remove(tracePath.c_str());
    {
      std::unique_ptr<UsbTestbed> bed = libusb ? std::make_unique<UsbTestbed>() : nullptr;
      // ctest runs these under umockdev-wrapper; without it they would test the real bus.
      if (libusb) {
        ASSERT_TRUE(UsbTestbed::InMockEnvironment()) << "run under umockdev-wrapper";
      }
      HeldUnitRun run(GetParam(), bed.get());
      (libusb ? viaLibusb : onBus) = run.Rows(tracePath);
    }
    qlt::platform::SetTraceLogPath("");
    traces[libusb ? 0 : 1] = qlt::test::ReadTextFile(tracePath);
    std::remove(tracePath.c_str());
  }
  ExpectSameRows(viaLibusb, onBus);
  for (const std::string& trace : traces) {
    EXPECT_NE(trace.find(std::string("StartAcq: the ") + GetParam().chain[GetParam().held] + " cannot be opened"),
              std::string::npos)
        << trace;
    for (const char* gone : {"gone", "has left", "no longer there"}) EXPECT_EQ(trace.find(gone), std::string::npos) << gone;
  }
}

INSTANTIATE_TEST_SUITE_P(Chains, HeldUnit, ::testing::ValuesIn(HeldCases()), HeldCaseName);

}  // namespace gone_node
