// Reads that end early, through the C API. A unit whose link fails during a recording, for
// every emulated family: a unit that falls silent ends the host's reads with 17 once its pipe
// has waited out its 5 s time-out, a unit pulled from the bus with 17 at once, alone and as a
// later member of a chain; no read before that returns 0 with no scan, and every later read
// gives the same status. The units are paced on the virtual clock, so the pipe's
// time-out costs a fraction of a second. A chain whose later unit delivers fewer scans than
// the first in one read: every scan of every unit reaches the host once and in step. A read on
// the Morva units cut short by another thread's call: the scans already there, or -3.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <chrono>
#include <functional>
#include <thread>

#include "devices/EmulatedApiSupport.h"
#include "emulator/Registry.h"
#include "emulator/morva/EmulatedMorvaAcq.h"
#include "emulator/qlt9xx/EmulatedQlt9xx.h"
#include "qltBase/core/ReadWait.h"
#include "qltDAQ.h"
#include "support/AcquisitionSupport.h"
#include "util/Status.h"

namespace link_failure {

// One catalogue name per emulated family (and per driver class within a family).
const char* const kFamilies[] = {
    "QLT918",     "QX-T4N",     "QX-ECG12",  "QX-EEG",      "NeoNatal Mouse",    "Corpella",
    "QX-NIBP",    "QLT610",     "QLT610Z",   "QLT738",      "QLT814",            "QLT628",
    "QLT724",     "PR-610",     "QX-610F",   "UWK910",      "PO2-610",           "QX-VX",
    "VU-RA-517",  "QX-VX-SKEV", "TRELO",     "QXR-ECG",     "Talvo Wireless",    "Quelt Talvo",
    "Morva-Acquisition",        "Morva-Stimulation",
};
// The chain's head when the family's unit is a later member.
constexpr const char* kHead = "QLT926";
constexpr int kSpeed = 100;
constexpr int kPerRead = 20;

enum class Fault { kSilent, kPulled };

// What a host's read loop saw from the fault on.
struct Outcome {
  std::vector<int> statuses;
  std::vector<int> scans;
  uint64_t endUs = 0;  // virtual time from the fault to the first read that did not return 0
};

class LinkFailure : public api_read::EmulatedApiTest, public ::testing::WithParamInterface<const char*> {
 protected:
  // A new bus holding `names` (bus order), paced on the virtual clock; every analog input of
  // every unit recorded in its first mode. Returns the model name the search reports first
  // (the chain's head), empty when the start failed.
  std::string Start(const std::vector<std::string>& names) {
    if (UsePacedBus(names).size() != names.size()) return {};
    int model = 0, analog = 0, dacs = 0, digIn = 0, digOut = 0;
    char name[32] = {}, instance[64] = {};
    EXPECT_TRUE(OpenQueltDevice(nullptr));
    EXPECT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
    EXPECT_EQ(GetNumChannels(&analog, &dacs, &digIn, &digOut), 0);
    CloseQueltDevice();
    EXPECT_TRUE(OpenQueltDevice(nullptr));
    const std::string used(size_t(std::max(analog, 0)), '1');
    EXPECT_EQ(LoadConfiguration(Archive(api_read::AnalogMember(kSpeed, used, std::vector<int>(used.size(), 1))).c_str()), 0);
    EXPECT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
    const int started = StartAcq(kPerRead);
    EXPECT_EQ(started, 0);
    float speed = 0;
    EXPECT_EQ(GetCurrentSamplingInfo(&speed, &m_perScan), 0);
    return started == 0 ? std::string(name) : std::string();
  }

  // One read of kPerRead scans after `advanceUs` of virtual time.
  int Read(int& scans, uint64_t advanceUs = 0) {
    m_clock.clock().Advance(advanceUs);
    std::vector<float> values(size_t(kPerRead) * size_t(std::max(m_perScan, 1)));
    int marker = -1;
    char mark[16] = {};
    scans = kPerRead;
    return ReadDataFromDevice(&scans, &marker, mark, sizeof mark, values.data(), int(values.size()));
  }

  // Records a while, gives the unit at bus position `position` the fault and reads on until a
  // read does not return 0, then twice more. Every read before the status must bring scans, so
  // the bound on reads only keeps a broken stream from looping for ever: under load the reader
  // may have buffered many reads' worth of scans before the fault.
  Outcome FailAndRead(size_t position, Fault fault) {
    Outcome o;
    int scans = 0;
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(Read(scans, 1000000 * kPerRead / kSpeed), 0);
      EXPECT_EQ(scans, kPerRead);
    }
    const uint64_t at = m_clock.clock().NowUs();
    if (fault == Fault::kSilent)
      m_bus->Unit(position)->SetSilent(true);
    else
      m_bus->Unplug(position);
    for (int i = 0; i < 2000; ++i) {
      const int r = Read(scans);
      o.statuses.push_back(r);
      o.scans.push_back(scans);
      if (r != 0) break;
    }
    o.endUs = m_clock.clock().NowUs() - at;
    for (int i = 0; i < 2; ++i) {
      o.statuses.push_back(Read(scans, 100000));
      o.scans.push_back(scans);
    }
    return o;
  }

  static void Expect(const Outcome& o, Fault fault) {
    ASSERT_GE(o.statuses.size(), 3u);
    const int last = o.statuses[o.statuses.size() - 3];
    EXPECT_EQ(last, qlt::kPipeFailure);
    if (fault == Fault::kSilent) {
      // The pipe's 5 s time-out, counted from the start of the reader's bulk read under way
      // (the clock runs on while the units' threads sleep), well before a read's 30 s bound.
      EXPECT_GE(o.endUs, 4000000u);
      EXPECT_LE(o.endUs, 10000000u);
    } else {
      EXPECT_LE(o.endUs, 2000000u);  // no pipe time-out waited for
    }
    for (size_t i = 0; i + 3 < o.statuses.size(); ++i) {
      SCOPED_TRACE("read " + std::to_string(i));
      EXPECT_EQ(o.statuses[i], 0);
      EXPECT_GT(o.scans[i], 0) << "a read returned 0 with no scan";
    }
    // The stream stays down.
    for (size_t i = o.statuses.size() - 2; i < o.statuses.size(); ++i) {
      EXPECT_EQ(o.statuses[i], last);
      EXPECT_EQ(o.scans[i], 0);
    }
  }

  int m_perScan = 0;
};

TEST_P(LinkFailure, SilentOrPulledUnitEndsTheReadsWithItsStatus) {
  const std::string family = GetParam();
  for (const Fault fault : {Fault::kSilent, Fault::kPulled}) {
    SCOPED_TRACE(fault == Fault::kSilent ? "silent" : "pulled");
    {
      SCOPED_TRACE("alone");
      ASSERT_FALSE(Start({family}).empty());
      Expect(FailAndRead(0, fault), fault);
    }
    {
      SCOPED_TRACE("later member of a chain");
      // The head is the unit the search reports first, whichever place the bus gives it.
      size_t position = 1;
      std::string head = Start({kHead, family});
      if (head != kHead) {
        position = 0;
        head = Start({family, kHead});
      }
      ASSERT_EQ(head, kHead);
      Expect(FailAndRead(position, fault), fault);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryFamily, LinkFailure, ::testing::ValuesIn(kFamilies),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name;
                           for (const char* c = info.param; *c != 0; ++c)
                             name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           return name;
                         });

// ---- Chains whose units deliver unequal counts ----

// A unit of a chain as the tests record it: its first input alone.
struct ChainUnit {
  const char* name;
  int inputs;                            // analog inputs of the unit
  uint64_t bytesPerScan;                 // on the wire, its first input alone
  std::function<double(double)> signal;  // what its first input reads at t seconds
  double tolerance;
};
const ChainUnit kChainUnits[] = {
    {"QLT918", 8, 2, [](double t) { return qlt::emu::EmulatedQlt9xx::SignalVolts(0, t); }, 0.001},
    {"QLT926", 16, 2, [](double t) { return qlt::emu::EmulatedQlt9xx::SignalVolts(0, t); }, 0.001},
    {"Morva-Acquisition", 16, 4, [](double t) { return qlt::emu::EmulatedMorvaAcq::SignalUv(0, t); }, 0.05},
    {"Morva-Stimulation", 6, 2, [](double) { return 2048.0; }, 0.5},  // the idle monitor's word
};
const ChainUnit& Kind(const std::string& name) {
  for (const ChainUnit& u : kChainUnits)
    if (name == u.name) return u;
  ADD_FAILURE() << name;
  return kChainUnits[0];
}
constexpr int kChainSpeed = 1000;

class UnequalChainReads : public api_read::EmulatedApiTest {
 protected:
  // The units of `names` on a new bus in that order, paced on demand, recording the first
  // input of each at 1000 scans a second; `order` gets them in the chain's order.
  void StartChain(const std::vector<std::string>& names, unsigned perRead) {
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
    m_kinds = {&Kind(names[head]), &Kind(names[1 - head])};
    // Input 1 of each unit: global inputs 0 and the head's count.
    std::string used(size_t(m_kinds[0]->inputs + 1), '0');
    used.front() = used.back() = '1';
    CloseQueltDevice();
    ASSERT_TRUE(OpenQueltDevice(nullptr));
    ASSERT_EQ(LoadConfiguration(
                  Archive(api_read::AnalogMember(kChainSpeed, used, std::vector<int>(used.size(), 1))).c_str()),
              0);
    ASSERT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
    ASSERT_EQ(StartAcq(perRead), 0);
  }
  // Pushes `scans[k]` scans on the chain's unit k and waits until its link has taken them.
  void Push(const std::vector<uint64_t>& scans) {
    for (size_t k = 0; k < m_order.size(); ++k)
      ASSERT_TRUE(qlt::test::PushToReader(*m_order[k], scans[k], m_kinds[k]->bytesPerScan));
  }
  // One read of up to `asked` scans; its scans join m_scans.
  int Read(int asked, int& scans) {
    std::vector<float> values(size_t(asked) * 2, -99.0f);
    int marker = -1;
    char mark[16] = {};
    scans = asked;
    const int r = ReadDataFromDevice(&scans, &marker, mark, sizeof mark, values.data(), int(values.size()));
    m_scans.insert(m_scans.end(), values.begin(), values.begin() + 2 * std::max(scans, 0));
    return r;
  }
  // Every scan the host got: scan i of each unit holds the unit's signal at i / 1000 s.
  void ExpectInStep(size_t expected) {
    ASSERT_EQ(m_scans.size(), 2 * expected);
    for (size_t i = 0; i < expected; ++i)
      for (size_t k = 0; k < 2; ++k)
        ASSERT_NEAR(m_scans[2 * i + k], m_kinds[k]->signal(double(i) / kChainSpeed), m_kinds[k]->tolerance)
            << m_kinds[k]->name << " scan " << i;
  }

  std::vector<std::shared_ptr<qlt::emu::EmulatedUnit>> m_order;
  std::vector<const ChainUnit*> m_kinds;
  std::vector<float> m_scans;
};

const std::vector<std::string> kChains[] = {
    {"QLT918", "QLT926"},
    {"QLT926", "QLT918"},
    {"Morva-Stimulation", "Morva-Acquisition"},
    {"Morva-Acquisition", "Morva-Stimulation"},
};

// The later unit has 30 of the 100 scans the first one delivered when the read must give way
// (another thread's call is pending): the read hands over 30 scans, and the first unit's other
// 70 lead the next read, in step with the later unit's.
TEST_F(UnequalChainReads, LaterUnitCutShortKeepsTheFirstUnitsScans) {
  for (const auto& names : kChains) {
    SCOPED_TRACE(names[0] + "," + names[1]);
    m_scans.clear();
    StartChain(names, 200);
    if (HasFatalFailure()) return;
    int scans = 0;
    Push({50, 50});
    ASSERT_EQ(Read(50, scans), 0);
    ASSERT_EQ(scans, 50);
    Push({100, 30});
    {
      qlt::core::ScopedWaitInterrupt pending;
      EXPECT_EQ(Read(100, scans), 0);
      EXPECT_EQ(scans, 30);
    }
    Push({20, 90});
    EXPECT_EQ(Read(90, scans), 0);
    EXPECT_EQ(scans, 90);
    ExpectInStep(170);
    EXPECT_EQ(StopAcq(), 0);
  }
}

// The later unit's pipe fails after 30 of the 100 scans the first one delivered: the host gets
// those 30 in step, then 17.
TEST_F(UnequalChainReads, LaterUnitsPipeFailsAfterItsLastScansAreHandedOver) {
  for (const auto& names : kChains) {
    SCOPED_TRACE(names[0] + "," + names[1]);
    m_scans.clear();
    StartChain(names, 200);
    if (HasFatalFailure()) return;
    int scans = 0;
    m_order[1]->PipeErrorAfter(30 * m_kinds[1]->bytesPerScan);
    m_order[1]->PushScans(30);
    Push({200, 0});  // the first unit has its next scans: no read waits for its pipe's time-out
    EXPECT_EQ(Read(100, scans), 0);
    EXPECT_EQ(scans, 30);
    EXPECT_EQ(Read(100, scans), qlt::kPipeFailure);
    EXPECT_EQ(scans, 0);
    ExpectInStep(30);
    EXPECT_EQ(StopAcq(), 0);
  }
}

// The chain's first unit falls silent or is pulled while the later one streams: 17 once its
// pipe has timed out or at once, never a read of 0 with no scan.
TEST_F(UnequalChainReads, FirstUnitSilentOrPulledEndsTheReadsWithItsStatus) {
  for (const auto& names : kChains) {
    for (const Fault fault : {Fault::kSilent, Fault::kPulled}) {
      SCOPED_TRACE(names[0] + "," + names[1] + (fault == Fault::kSilent ? " silent" : " pulled"));
      m_scans.clear();
      StartChain(names, 200);
      if (HasFatalFailure()) return;
      int scans = 0;
      Push({50, 50});
      ASSERT_EQ(Read(50, scans), 0);
      if (fault == Fault::kSilent) {
        m_order[0]->SetSilent(true);
      } else {
        for (size_t i = 0; i < m_bus->Size(); ++i)
          if (m_bus->Unit(i) == m_order[0]) m_bus->Unplug(i);
      }
      Push({0, 100});
      const uint64_t at = m_clock.clock().NowUs();
      int r = 0;
      for (int i = 0; i < 5 && r == 0; ++i) {
        r = Read(100, scans);
        if (r == 0) {
          EXPECT_GT(scans, 0) << "a read returned 0 with no scan";
        }
      }
      EXPECT_EQ(r, qlt::kPipeFailure);
      EXPECT_LE(m_clock.clock().NowUs() - at, fault == Fault::kSilent ? 10000000u : 2000000u);
      EXPECT_EQ(Read(100, scans), r);
      EXPECT_EQ(scans, 0);
      ExpectInStep(50);
      // A pulled unit is gone from the bus: the stop says so (7).
      const int stopped = StopAcq();
      EXPECT_TRUE(stopped == 0 || (fault == Fault::kPulled && stopped == qlt::kNoUnit)) << stopped;
    }
  }
}

// ---- A read on the Morva units cut short from another thread ----

// A read waiting for 100 scans when the Morva units have sent 40 (or none) and another thread
// stops, starts, searches or closes: it returns at once with the 40 scans (or -3), both units'
// scans in step.
TEST_F(UnequalChainReads, MorvaReadCutShortByAnotherThreadReturnsTheScansThere) {
  const std::pair<const char*, std::function<void()>> calls[] = {
      {"StopAcq", [] { StopAcq(); }},
      {"StartAcq", [] { StartAcq(200); }},
      {"FindHardware", [] {
         int model = 0;
         char name[32] = {}, instance[64] = {};
         FindHardware(&model, name, sizeof name, instance, sizeof instance);
       }},
      {"CloseQueltDevice", [] { CloseQueltDevice(); }},
  };
  for (const auto& [callName, call] : calls) {
    for (const uint64_t there : {40u, 0u}) {
      SCOPED_TRACE(std::string(callName) + " with " + std::to_string(there) + " scans there");
      m_scans.clear();
      StartChain({"Morva-Stimulation", "Morva-Acquisition"}, 200);
      if (HasFatalFailure()) return;
      Push({there, there});
      int scans = -1, status = 99;
      const uint64_t before = m_clock.clock().NowUs();
      std::thread reader([&] { status = Read(100, scans); });
      // The other call comes once the read has waited 0.2 s (its wait moves the virtual
      // clock), well before the units' 5 s pipe time-out.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (m_clock.clock().NowUs() - before < 200000 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      call();
      reader.join();
      EXPECT_EQ(status, there > 0 ? 0 : qlt::kNoData);
      EXPECT_EQ(scans, int(there));
      ExpectInStep(there);
      StopAcq();
    }
  }
}

}  // namespace link_failure
