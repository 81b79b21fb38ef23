// A read over a chain waits on every unit at once, through the C API on the emulated bus. Chains
// of two and three units record at 1000 scans a second, paced on the virtual clock, with reads of
// up to 30 s of scans; 150 ms into the recording one unit (the head or a later one) is pulled,
// falls silent or halts its pipe as a read begins, or halts while the read waits. The read ends
// at once for a pulled or halted unit and after the pipe's 5 s time-out for a silent one,
// whatever the read size, with the scans there; every later read ends at once, until 17 with no
// scan. Every scan the faulted
// unit delivered reaches the host once, in step with the other units' scans.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "QltDaq.h"
#include "devices/EmulatedApiSupport.h"
#include "emulator/qlt9xx/EmulatedQlt9xx.h"
#include "qltDAQ.h"
#include "util/Status.h"

namespace chain_read_end {

constexpr int kRate = 1000;

enum class Fault {
  kNone,
  kPulled,      // pulled from the bus as the read begins
  kSilent,      // sends nothing from the read's start on
  kHalted,      // its pipe halts as the read begins
  kHaltsLater,  // its pipe halts after 20 more scans, while the read waits
};

const char* FaultName(Fault f) {
  switch (f) {
    case Fault::kNone: return "healthy";
    case Fault::kPulled: return "pulled";
    case Fault::kSilent: return "silent";
    case Fault::kHalted: return "halted";
    case Fault::kHaltsLater: return "halts while the read waits";
  }
  return "";
}

struct Row {
  std::vector<std::string> chain;  // bus order
  bool head;                       // the chain's head has the fault, else its last unit
  Fault fault;
  int perRead;                     // scans asked of every read (StartAcq's too)
};

std::vector<Row> Rows() {
  const std::vector<std::vector<std::string>> chains = {{"QLT918", "QLT926"}, {"QLT918", "QLT926", "QLT942"}};
  std::vector<Row> rows;
  for (const auto& chain : chains)
    for (const int perRead : {15000, 30000})
      for (const Fault fault : {Fault::kNone, Fault::kPulled, Fault::kSilent, Fault::kHalted, Fault::kHaltsLater})
        for (const bool head : {false, true})
          if (fault != Fault::kNone || !head) rows.push_back({chain, head, fault, perRead});
  return rows;
}

class ChainReadEnd : public api_read::EmulatedApiTest {
 protected:
  // The chain of `names` paced on the virtual clock, recording the first input of every unit
  // at kRate, reads of `perRead`. m_order gets the units in the chain's order.
  void Start(const std::vector<std::string>& names, unsigned perRead) {
    const auto units = UsePacedBus(names);
    ASSERT_EQ(units.size(), names.size());
    int model = 0, analog = 0, dacs = 0, digIn = 0, digOut = 0;
    char name[32] = {}, instance[64] = {};
    ASSERT_TRUE(OpenQueltDevice(nullptr));
    ASSERT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
    ASSERT_EQ(GetNumChannels(&analog, &dacs, &digIn, &digOut), 0);
    ASSERT_NE(DaqSingleton, nullptr);
    // Input 1 of each unit, by its place in the chain's numbering.
    std::string used(size_t(analog), '0');
    m_order.clear();
    for (const CDevice* unit : DaqSingleton->m_module.m_syncOrder) {
      const auto at = std::find(names.begin(), names.end(), unit->m_modelName);
      ASSERT_NE(at, names.end()) << unit->m_modelName;
      m_order.push_back(units[size_t(at - names.begin())]);
      used[size_t(analog - 1 - unit->m_firstAnalogIndex)] = '1';
    }
    ASSERT_EQ(m_order.size(), names.size());
    CloseQueltDevice();
    ASSERT_TRUE(OpenQueltDevice(nullptr));
    ASSERT_EQ(LoadConfiguration(Archive(api_read::AnalogMember(kRate, used, std::vector<int>(used.size(), 1))).c_str()),
              0);
    ASSERT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
    ASSERT_EQ(StartAcq(perRead), 0);
    m_frameBytes.clear();
    for (const CDevice* unit : DaqSingleton->m_module.m_syncOrder) m_frameBytes.push_back(unit->m_usb.m_bytesPerFrame);
    m_scans.clear();
  }
  // Waits until every unit's scans due by now are in its link's ring (at most 30 s of real
  // time): the host's reader has read them and come back for more.
  bool HandedOn() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (const auto& unit : m_order)
      while (!unit->HostCaughtUp() || unit->BytesHandedOn() < unit->BytesRead()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    return true;
  }
  // One read of up to `asked` scans, its scans joined to m_scans; the virtual time it took.
  int Read(int asked, int& scans, uint64_t& tookUs) {
    const size_t width = m_order.size();
    std::vector<float> values(size_t(asked) * width, -99.0f);
    int marker = -1;
    char mark[16] = {};
    scans = asked;
    const uint64_t before = m_clock.clock().NowUs();
    const int r = ReadDataFromDevice(&scans, &marker, mark, sizeof mark, values.data(), int(values.size()));
    tookUs = m_clock.clock().NowUs() - before;
    m_scans.insert(m_scans.end(), values.begin(), values.begin() + std::ptrdiff_t(width) * std::max(scans, 0));
    return r;
  }
  // Every scan the host got: scan i of every unit holds its first input's signal at i / kRate.
  void ExpectInStep() {
    const size_t width = m_order.size();
    for (size_t i = 0; i < m_scans.size() / width; ++i)
      for (size_t k = 0; k < width; ++k)
        ASSERT_NEAR(m_scans[i * width + k], qlt::emu::EmulatedQlt9xx::SignalVolts(0, double(i) / kRate), 0.001)
            << "unit " << k << " scan " << i;
  }

  std::vector<std::shared_ptr<qlt::emu::EmulatedUnit>> m_order;
  std::vector<int> m_frameBytes;
  std::vector<float> m_scans;
};

TEST_F(ChainReadEnd, EachReadEndsWithinItsBoundAndTheScansContinue) {
  for (const Row& row : Rows()) {
    std::string label;
    for (const std::string& n : row.chain) label += n + ",";
    label += std::to_string(row.perRead) + " a read, " + (row.head ? "head " : "later unit ") + FaultName(row.fault);
    SCOPED_TRACE(label);
    Start(row.chain, unsigned(row.perRead));
    if (HasFatalFailure()) return;
    int scans = 0;
    uint64_t took = 0;
    ASSERT_EQ(Read(20, scans, took), 0);
    ASSERT_EQ(scans, 20);

    // The units deliver 150 ms of scans before the fault.
    m_clock.clock().Advance(150000);
    ASSERT_TRUE(HandedOn());
    const size_t faulted = row.head ? 0 : m_order.size() - 1;
    qlt::emu::EmulatedUnit& unit = *m_order[faulted];
    switch (row.fault) {
      case Fault::kNone: break;
      case Fault::kPulled:
        for (size_t i = 0; i < m_bus->Size(); ++i)
          if (m_bus->Unit(i) == m_order[faulted]) m_bus->Unplug(i);
        break;
      case Fault::kSilent: unit.SetSilent(true); break;
      case Fault::kHalted: unit.PipeErrorAfter(0); break;
      case Fault::kHaltsLater: unit.PipeErrorAfter(20 * uint64_t(m_frameBytes[faulted])); break;
    }
    const int r = Read(row.perRead, scans, took);
    if (row.fault == Fault::kNone) {
      // All the scans asked, once the slowest unit has them: no unit is waited for in turn.
      EXPECT_EQ(r, 0);
      EXPECT_EQ(scans, row.perRead);
      EXPECT_LE(took, uint64_t(row.perRead) * 1000000 / kRate + 1000000);
      ExpectInStep();
      continue;
    }
    // The scans already there.
    EXPECT_EQ(r, 0);
    EXPECT_GT(scans, 0);
    EXPECT_LT(scans, row.perRead);
    if (row.fault == Fault::kSilent) {
      // The pipe's 5 s time-out, counted from the start of the reader's bulk read under way.
      EXPECT_GE(took, 4000000u);
      EXPECT_LE(took, 10000000u);
    } else {
      EXPECT_LE(took, 1000000u);
    }
    // The reads that follow end as soon, until 17 with no scan; none returns 0 with no scan.
    int last = r;
    for (int i = 0; i < 100 && last == 0; ++i) {
      last = Read(row.perRead, scans, took);
      EXPECT_LE(took, 1000000u);
      if (last == 0) {
        EXPECT_GT(scans, 0) << "a read returned 0 with no scan";
      }
    }
    EXPECT_EQ(last, qlt::kPipeFailure);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(Read(row.perRead, scans, took), qlt::kPipeFailure);
      EXPECT_EQ(scans, 0);
    }
    // Every whole scan the faulted unit delivered, in step with the others'.
    const size_t handed = m_scans.size() / m_order.size();
    EXPECT_EQ(handed, unit.BytesRead() / uint64_t(m_frameBytes[faulted]));
    ExpectInStep();
    const int stopped = StopAcq();
    EXPECT_TRUE(stopped == 0 || (row.fault == Fault::kPulled && stopped == qlt::kNoUnit)) << stopped;
  }
}

}  // namespace chain_read_end
