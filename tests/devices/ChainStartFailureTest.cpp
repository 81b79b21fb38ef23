// A chain whose unit fails its start request, through the C API: StartAcq returns the failing
// unit's status with a trace line, no unit of the chain is left streaming, and the next StartAcq
// records true data with every unit in step. Both bus orders of a QLT9xx pair and a Morva pair;
// the unit that fails is the one started last (the chain's head: the units set up before it
// already stream) or the one started first.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "devices/EmulatedApiSupport.h"
#include "emulator/Registry.h"
#include "emulator/morva/EmulatedMorvaAcq.h"
#include "emulator/qlt9xx/EmulatedQlt9xx.h"
#include "qltDAQ.h"
#include "support/AcquisitionSupport.h"
#include "support/FileText.h"

namespace chain_start_failure {

// A unit of a chain as the test records it: its first input alone.
struct Kind {
  const char* name;
  int inputs;                            // analog inputs of the unit
  uint64_t bytesPerScan;                 // on the wire, its first input alone
  uint8_t startRequest;                  // the request that starts its stream
  std::function<double(double)> signal;  // what its first input reads at t seconds
  double tolerance;
};
const Kind kKinds[] = {
    {"QLT918", 8, 2, 0x04, [](double t) { return qlt::emu::EmulatedQlt9xx::SignalVolts(0, t); }, 0.001},
    {"QLT926", 16, 2, 0x04, [](double t) { return qlt::emu::EmulatedQlt9xx::SignalVolts(0, t); }, 0.001},
    {"Morva-Acquisition", 16, 4, '6', [](double t) { return qlt::emu::EmulatedMorvaAcq::SignalUv(0, t); }, 0.05},
    {"Morva-Stimulation", 6, 2, '6', [](double) { return 2048.0; }, 0.5},  // the idle monitor's word
};
const Kind& KindOf(const std::string& name) {
  for (const Kind& k : kKinds)
    if (name == k.name) return k;
  ADD_FAILURE() << name;
  return kKinds[0];
}

constexpr int kSpeed = 1000;
constexpr int kScans = 100;

class ChainStartFailure : public api_read::EmulatedApiTest {
 protected:
  // `names` on a new bus in that order, paced on demand, found with the first input of each
  // recorded at 1000 scans a second; m_order holds the units in the chain's order (head first).
  void FindChain(const std::vector<std::string>& names) {
    TearDown();
    m_bus = std::make_shared<qlt::emu::EmulatedBus>();
    for (const std::string& n : names) {
      auto unit = qlt::emu::MakeUnit(n);
      ASSERT_NE(unit, nullptr);
      unit->SetPacing(qlt::emu::StreamPacing::kOnDemand);
      m_bus->Add(unit);
    }
    qlt::usb::SetBackend(m_bus);
    int model = 0;
    char name[32] = {}, instance[64] = {};
    ASSERT_TRUE(OpenQueltDevice(nullptr));
    ASSERT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
    const size_t head = names[0] == name ? 0 : 1;
    m_order = {m_bus->Unit(head), m_bus->Unit(1 - head)};
    m_kinds = {&KindOf(names[head]), &KindOf(names[1 - head])};
    CloseQueltDevice();
    m_trace = m_dir.Path() + "/trace.log";
    ASSERT_TRUE(OpenQueltDevice(m_trace.c_str()));
    // Input 1 of each unit: global inputs 0 and the head's count.
    std::string used(size_t(m_kinds[0]->inputs + 1), '0');
    used.front() = used.back() = '1';
    ASSERT_EQ(LoadConfiguration(Archive(api_read::AnalogMember(kSpeed, used, std::vector<int>(used.size(), 1))).c_str()),
              0);
    ASSERT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
  }

  // kScans scans pushed on each unit and read in one call: every unit's first input holds its
  // signal from scan 0 on, scan i at i / 1000 s.
  void RecordsInStep() {
    for (size_t k = 0; k < m_order.size(); ++k)
      ASSERT_TRUE(qlt::test::PushToReader(*m_order[k], kScans, m_kinds[k]->bytesPerScan)) << m_kinds[k]->name;
    std::vector<float> values(size_t(kScans) * 2, -99.0f);
    int scans = kScans, marker = -1;
    char mark[16] = {};
    ASSERT_EQ(ReadDataFromDevice(&scans, &marker, mark, sizeof mark, values.data(), int(values.size())), 0);
    ASSERT_EQ(scans, kScans);
    for (size_t i = 0; i < size_t(kScans); ++i)
      for (size_t k = 0; k < 2; ++k)
        ASSERT_NEAR(values[2 * i + k], m_kinds[k]->signal(double(i) / kSpeed), m_kinds[k]->tolerance)
            << m_kinds[k]->name << " scan " << i;
  }

  std::vector<std::shared_ptr<qlt::emu::EmulatedUnit>> m_order;
  std::vector<const Kind*> m_kinds;
  std::string m_trace;
};

struct Case {
  std::vector<std::string> bus;  // the units in bus order
  bool headFails;                // the head (started last) fails, else the unit started first
};
const Case kCases[] = {
    {{"QLT918", "QLT926"}, true},
    {{"QLT926", "QLT918"}, true},
    {{"QLT918", "QLT926"}, false},
    {{"Morva-Stimulation", "Morva-Acquisition"}, true},
    {{"Morva-Acquisition", "Morva-Stimulation"}, true},
    {{"Morva-Acquisition", "Morva-Stimulation"}, false},
};

TEST_F(ChainStartFailure, StopsEveryUnitAndTheNextStartRecordsInStep) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.bus[0] + "," + c.bus[1] + (c.headFails ? ": the head (started last) fails" : ": the unit started first fails"));
    FindChain(c.bus);
    if (HasFatalFailure()) return;
    const size_t failing = c.headFails ? 0 : 1;
    const size_t traced = qlt::test::ReadTextFile(m_trace).size();
    m_order[failing]->FaultRequest(m_kinds[failing]->startRequest, qlt::emu::ControlFault::kFail);
    EXPECT_EQ(StartAcq(kScans), 9);
    const std::string trace = qlt::test::ReadTextFile(m_trace).substr(traced);
    EXPECT_NE(trace.find(std::string("StartAcq: the ") + m_kinds[failing]->name + " did not start (9)"),
              std::string::npos)
        << trace;
    for (size_t k = 0; k < m_order.size(); ++k) EXPECT_FALSE(m_order[k]->Streaming()) << m_kinds[k]->name;
    int scans = 1;
    std::vector<float> values(2, -99.0f);
    EXPECT_NE(ReadDataFromDevice(&scans, nullptr, nullptr, 0, values.data(), int(values.size())), 0);
    EXPECT_EQ(scans, 0);

    ASSERT_EQ(StartAcq(kScans), 0);
    for (size_t k = 0; k < m_order.size(); ++k) EXPECT_TRUE(m_order[k]->Streaming()) << m_kinds[k]->name;
    RecordsInStep();
    EXPECT_EQ(StopAcq(), 0);
  }
}

}  // namespace chain_start_failure
