// A unit pulled after the search, for one unit of every family: alone, on the lower slot before
// a unit of the same model (whose index it then takes), and before a unit of another model;
// pulled idle and while recording. Every later call that reaches the pulled unit returns 7
// (reads 17 while the recording runs), the first and every later one, and no request of the
// pulled unit's driver reaches the other unit: its link holds no unit after any call, and the
// other unit's own request log stays empty through every call that reaches only the pulled
// unit. Then a unit still plugged beside a gone one: its calls return 0 and reach it, and a close
// during the recording stops it; a close waits for none of a gone unit's stop. The units are
// paced on the virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "QltDaq.h"
#include "devices/EmulatedApiSupport.h"
#include "emulator/Registry.h"
#include "qltDAQ.h"
#include "util/Status.h"

namespace gone_unit {

// One catalogue name per family.
const char* const kGoneFamilies[] = {
    "QLT918", "QX-T4N", "QLT610", "QLT738", "QLT814", "QLT628", "QLT724", "PR-610",
    "UWK910", "QX-VX",  "QX-VX-SKEV", "TRELO", "Quelt Talvo", "Morva-Acquisition", "Morva-Stimulation",
};
// The unit of another model behind the pulled one.
constexpr const char* kOther = "QLT926";
constexpr int kSpeed = 100;
constexpr int kPerRead = 20;

enum class Arrangement { kAlone, kBeforeSameModel, kBeforeOtherModel };
enum class Moment { kIdle, kRecording };

struct Case {
  const char* family;
  Arrangement arrangement;
  Moment moment;
  size_t firstCall;  // the call made first after the pull (the calls take turns across the table)
};

std::vector<Case> GoneCases() {
  std::vector<Case> cases;
  size_t turn = 0;
  for (const char* family : kGoneFamilies)
    for (Arrangement a : {Arrangement::kAlone, Arrangement::kBeforeSameModel, Arrangement::kBeforeOtherModel})
      for (Moment m : {Moment::kIdle, Moment::kRecording}) cases.push_back({family, a, m, turn++});
  return cases;
}

// A family's name as a test name takes it.
std::string FamilyName(const char* family) {
  std::string name;
  for (const char* c = family; *c != 0; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return name;
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  std::string name = FamilyName(info.param.family);
  const char* arrangements[] = {"_alone", "_before_same", "_before_other"};
  name += arrangements[static_cast<int>(info.param.arrangement)];
  name += info.param.moment == Moment::kIdle ? "_idle" : "_recording";
  return name;
}

// The units of a case on a bus paced on the virtual clock.
class GoneUnitBus : public api_read::EmulatedApiTest {
 protected:
  // The units on a new bus in slot order, paced on the virtual clock; the search, with every
  // analog input recorded; true when it found them all.
  bool Search(const std::vector<std::string>& names) {
    m_units = UsePacedBus(names);
    if (m_units.size() != names.size()) return false;
    int model = 0, analog = 0, dacs = 0, digIn = 0, digOut = 0;
    char name[32] = {}, instance[64] = {};
    EXPECT_TRUE(OpenQueltDevice(nullptr));
    EXPECT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
    EXPECT_EQ(GetNumChannels(&analog, &dacs, &digIn, &digOut), 0);
    const std::string used(size_t(std::max(analog, 0)), '1');
    EXPECT_EQ(LoadConfiguration(Archive(api_read::AnalogMember(kSpeed, used, std::vector<int>(used.size(), 1))).c_str()), 0);
    return DaqSingleton != nullptr && DaqSingleton->m_module.m_syncOrder.size() == names.size();
  }

  // The driver of the unit in slot `slot`.
  static CDevice* SlotDriver(size_t slot) {
    const std::string place = "1-" + std::to_string(slot + 1);
    for (CDevice* d : DaqSingleton->m_module.m_syncOrder)
      if (d != nullptr && d->m_usb.Place() != nullptr && d->m_usb.Place()->PortPath() == place) return d;
    return nullptr;
  }
  static CDevice* FirstSlotDriver() { return SlotDriver(0); }

  std::vector<std::shared_ptr<qlt::emu::EmulatedUnit>> m_units;
};

class GoneUnit : public GoneUnitBus, public ::testing::WithParamInterface<Case> {
 protected:
  // A call that reaches the pulled unit, with what it must return; `onlyPulled`: the call
  // reaches no other unit (StopAcq and a start during a recording stop every unit).
  struct Call {
    std::string name;
    std::function<int()> run;
    bool onlyPulled;
  };

  // The calls that reach `pulled`, in the order of a later round.
  std::vector<Call> Calls(CDevice& pulled, bool recording) {
    std::vector<Call> calls;
    if (!pulled.m_dacChannels.empty()) {
      const int output = pulled.m_firstDacIndex;
      // A fire goes to every unit, each with its own outputs of the mask (none for the others).
      calls.push_back({"RefireAnalogOutput", [output] { return RefireAnalogOutput(output); }, false});
      // Output 0 of each unit: a level inside the pulled unit's range.
      const DacChannelLimits& limits = pulled.m_dacChannels[0].m_settings.m_limits;
      const float level = std::clamp(0.0f, limits.m_minLevel, limits.m_maxLevel);
      calls.push_back({"SetAnalogOutputValue", [level] { return SetAnalogOutputValue(0, level); }, true});
    }
    if (&pulled == DaqSingleton->m_module.m_master)
      calls.push_back({"SetDigitalOutput", [] { return static_cast<int>(SetDigitalOutput(1)); }, true});
    calls.push_back({"StartAcq", [] { return StartAcq(kPerRead); }, !recording});
    // After a start that failed the acquisition is under way on the library's side: the stop
    // reaches every unit.
    calls.push_back({"StopAcq", [] { return StopAcq(); }, false});
    return calls;
  }
};

TEST_P(GoneUnit, EveryCallThatReachesItReturns7AndNoOtherUnitTakesItsRequests) {
  const Case c = GetParam();
  std::vector<std::string> names = {c.family};
  if (c.arrangement == Arrangement::kBeforeSameModel) names.push_back(c.family);
  if (c.arrangement == Arrangement::kBeforeOtherModel) names.push_back(kOther);
  ASSERT_TRUE(Search(names));
  CDevice* pulled = FirstSlotDriver();
  ASSERT_NE(pulled, nullptr);
  const bool recording = c.moment == Moment::kRecording;
  if (recording) {
    ASSERT_EQ(StartAcq(kPerRead), 0);
    m_clock.clock().Advance(1000000);
  }
  const std::vector<Call> calls = Calls(*pulled, recording);

  m_bus->Unplug(0);
  for (size_t k = 1; k < m_units.size(); ++k) {
    m_units[k]->ClearRequests();
    m_units[k]->ClearBulkOut();
  }
  // The per-unit request log: what reached each remaining unit in each call.
  const auto reachedOthers = [&] {
    size_t n = 0;
    for (size_t k = 1; k < m_units.size(); ++k) n += m_units[k]->RequestCount() + m_units[k]->BulkOut().size();
    return n;
  };
  const auto check = [&](const Call& call, int expected, const std::string& when) {
    SCOPED_TRACE(call.name + " " + when);
    const size_t before = reachedOthers();
    EXPECT_EQ(call.run(), expected);
    EXPECT_EQ(pulled->m_usb.m_fileHandle, nullptr) << "the pulled unit's link holds a unit";
    if (call.onlyPulled) {
      EXPECT_EQ(reachedOthers(), before) << "a request reached another unit";
    }
  };

  if (recording) {
    // The reads deliver what came before the pull, then 17, and stay there.
    int r = 0;
    for (int i = 0; i < 200 && r == 0; ++i) {
      std::vector<float> values(size_t(kPerRead) * 64);
      int scans = kPerRead, marker = -1;
      r = ReadDataFromDevice(&scans, &marker, nullptr, 0, values.data(), int(values.size()));
    }
    EXPECT_EQ(r, qlt::kPipeFailure);
  }
  // The first call after the pull takes turns over the calls across the table, then two rounds
  // of every call.
  // An idle StopAcq reaches no unit (0): the first call is one of the others then.
  check(calls[c.firstCall % (recording ? calls.size() : calls.size() - 1)], qlt::kNoUnit, "first");
  for (int round = 0; round < 2; ++round)
    for (const Call& call : calls) check(call, qlt::kNoUnit, "later");
  EXPECT_TRUE(pulled->m_usb.Gone());
}

INSTANTIATE_TEST_SUITE_P(EveryFamily, GoneUnit, ::testing::ValuesIn(GoneCases()), CaseName);

// A unit of every family in a chain with a QX-VX (four outputs, digital lines), either unit
// pulled, idle and while recording. The calls of the unit still plugged return 0 before and
// after a call met the gone unit, and reach it as they did before the pull: the fire of its
// first output, a level of an output index the gone unit lacks, and the digital word where it
// heads the chain.
// Those of the gone unit return 7 and reach no unit: the fire of its first output, a level of
// its output 0 (which every unit with an output 0 shares: none takes it), and the digital word
// where it heads the chain. A digital word whose unit leaves during its request returns 7.
constexpr const char* kBeside = "QX-VX";

struct BesideCase {
  const char* family;
  bool familyPulled;  // the family's unit is pulled (else the QX-VX)
  Moment moment;
};

std::vector<BesideCase> BesideCases() {
  std::vector<BesideCase> cases;
  for (const char* family : kGoneFamilies)
    for (bool pulled : {true, false})
      for (Moment m : {Moment::kIdle, Moment::kRecording}) cases.push_back({family, pulled, m});
  return cases;
}

std::string BesideCaseName(const ::testing::TestParamInfo<BesideCase>& info) {
  std::string name = FamilyName(info.param.family);
  name += info.param.familyPulled ? "_pulled" : "_plugged";
  name += info.param.moment == Moment::kIdle ? "_idle" : "_recording";
  return name;
}

class GoneUnitBeside : public GoneUnitBus, public ::testing::WithParamInterface<BesideCase> {
 protected:
  struct Call {
    std::string name;
    std::function<int()> run;
  };
  // A level inside the range of output `own` of every unit that has it.
  static float LevelFor(size_t own) {
    float low = -1e30f, high = 1e30f;
    for (const CDevice* d : DaqSingleton->m_module.m_syncOrder)
      if (d != nullptr && own < d->m_dacChannels.size()) {
        low = std::max(low, d->m_dacChannels[own].m_settings.m_limits.m_minLevel);
        high = std::min(high, d->m_dacChannels[own].m_settings.m_limits.m_maxLevel);
      }
    return std::clamp(0.0f, low, high);
  }
  // The calls that address `unit` alone; `exclusive`: a level of an index the other unit lacks.
  static std::vector<Call> CallsOf(CDevice& unit, const CDevice& other, bool exclusive) {
    std::vector<Call> calls;
    if (!unit.m_dacChannels.empty()) {
      const int output = unit.m_firstDacIndex;
      calls.push_back({"RefireAnalogOutput", [output] { return RefireAnalogOutput(output); }});
    }
    for (size_t own = exclusive ? other.m_dacChannels.size() : 0; own < unit.m_dacChannels.size(); ++own) {
      if (!unit.DescribeDacOutput(own).constantLevel) continue;
      const float level = LevelFor(own);
      calls.push_back({"SetAnalogOutputValue", [own, level] { return SetAnalogOutputValue(static_cast<int>(own), level); }});
      break;
    }
    if (&unit == DaqSingleton->m_module.m_master)
      calls.push_back({"SetDigitalOutput", [] { return static_cast<int>(SetDigitalOutput(0x5)); }});
    return calls;
  }
};

TEST_P(GoneUnitBeside, TheUnitStillPluggedTakesItsCallsAndTheGoneOneGives7) {
  const BesideCase c = GetParam();
  ASSERT_TRUE(Search({c.family, kBeside}));
  const size_t pulledSlot = c.familyPulled ? 0 : 1;
  CDevice* pulled = SlotDriver(pulledSlot);
  CDevice* plugged = SlotDriver(1 - pulledSlot);
  ASSERT_NE(pulled, nullptr);
  ASSERT_NE(plugged, nullptr);
  qlt::emu::EmulatedUnit& kept = *m_units[1 - pulledSlot];
  const bool recording = c.moment == Moment::kRecording;
  if (recording) {
    ASSERT_EQ(StartAcq(kPerRead), 0);
    m_clock.clock().Advance(1000000);
  }
  const std::vector<Call> pluggedCalls = CallsOf(*plugged, *pulled, true);
  const std::vector<Call> goneCalls = CallsOf(*pulled, *plugged, false);
  const auto reached = [&kept] { return kept.RequestCount() + kept.BulkOut().size(); };
  // Before the pull: which of its calls reach the unit (a unit without digital lines, an output
  // whose record is off, or a unit whose link is closed between recordings is sent nothing).
  std::vector<bool> takes;
  for (const Call& call : pluggedCalls) {
    SCOPED_TRACE(call.name + " of the unit before the pull");
    kept.ClearRequests();
    kept.ClearBulkOut();
    EXPECT_EQ(call.run(), 0);
    takes.push_back(reached() > 0);
  }
  m_bus->Unplug(pulledSlot);

  const auto pluggedTakes = [&](const char* when) {
    for (size_t k = 0; k < pluggedCalls.size(); ++k) {
      SCOPED_TRACE(pluggedCalls[k].name + " of the unit still plugged, " + when);
      kept.ClearRequests();
      kept.ClearBulkOut();
      EXPECT_EQ(pluggedCalls[k].run(), 0);
      EXPECT_EQ(reached() > 0, takes[k]) << "the unit still plugged takes the call otherwise than before the pull";
    }
  };
  pluggedTakes("before a call met the gone unit");
  for (int round = 0; round < 2; ++round)
    for (const Call& call : goneCalls) {
      SCOPED_TRACE(call.name + " of the gone unit");
      kept.ClearRequests();
      kept.ClearBulkOut();
      EXPECT_EQ(call.run(), qlt::kNoUnit);
      EXPECT_EQ(reached(), 0u) << "a call of the gone unit reached the unit still plugged";
    }
  pluggedTakes("after calls met the gone unit");
  EXPECT_TRUE(pulled->m_usb.Gone());

  // The head's digital word whose unit leaves as its request goes out: 7, then 7 on.
  if (!recording || plugged != DaqSingleton->m_module.m_master) return;
  kept.ClearRequests();
  ASSERT_EQ(SetDigitalOutput(0x3), 0);
  const std::vector<qlt::emu::ControlRecord> sent = kept.Requests();
  if (sent.empty()) return;  // a unit without digital lines sends nothing
  kept.FaultRequest(sent.back().request, qlt::emu::ControlFault::kUnplug);
  EXPECT_EQ(SetDigitalOutput(0x6), qlt::kNoUnit);
  EXPECT_FALSE(kept.Plugged());
  EXPECT_EQ(SetDigitalOutput(0x6), qlt::kNoUnit);
}

INSTANTIATE_TEST_SUITE_P(EveryFamily, GoneUnitBeside, ::testing::ValuesIn(BesideCases()), BesideCaseName);

// A close during a recording of two units, one of them pulled: the unit still plugged is sent its
// stop and streams no more; the gone one is sent nothing.
class CloseBesideGoneUnit : public GoneUnitBus, public ::testing::WithParamInterface<BesideCase> {};

std::vector<BesideCase> CloseBesideCases() {
  std::vector<BesideCase> cases;
  for (const char* family : kGoneFamilies)
    for (bool pulled : {true, false}) cases.push_back({family, pulled, Moment::kRecording});
  return cases;
}

TEST_P(CloseBesideGoneUnit, TheUnitStillPluggedIsStopped) {
  const BesideCase c = GetParam();
  ASSERT_TRUE(Search({c.family, kBeside}));
  const size_t pulledSlot = c.familyPulled ? 0 : 1;
  qlt::emu::EmulatedUnit& kept = *m_units[1 - pulledSlot];
  qlt::emu::EmulatedUnit& gone = *m_units[pulledSlot];
  ASSERT_EQ(StartAcq(kPerRead), 0);
  m_clock.clock().Advance(1000000);
  const auto running = [](const qlt::emu::EmulatedUnit& unit) { return unit.Streaming() || unit.WaitingForSync(); };
  // A unit of the chain that records nothing is not started, and is sent nothing by a stop.
  const bool keptRuns = running(kept);
  m_bus->Unplug(pulledSlot);
  kept.ClearRequests();
  gone.ClearRequests();
  EXPECT_TRUE(CloseQueltDevice());
  EXPECT_FALSE(running(kept)) << "the unit still plugged streams on";
  if (keptRuns) {
    EXPECT_GT(kept.RequestCount() + kept.BulkOut().size(), 0u) << "the unit still plugged was sent nothing";
  }
  EXPECT_EQ(gone.RequestCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(EveryFamily, CloseBesideGoneUnit, ::testing::ValuesIn(CloseBesideCases()), BesideCaseName);

// A close during a recording whose one unit is gone waits for none of that unit's stop: it takes
// less time on the clock than a close that stops the unit still plugged (whose stop pauses
// around its request).
class CloseOfGoneUnit : public GoneUnitBus, public ::testing::WithParamInterface<const char*> {
 protected:
  // The virtual time a close during a recording of the family's unit takes, the unit pulled first
  // or not.
  uint64_t CloseTime(bool pulled) {
    EXPECT_TRUE(Search({GetParam()}));
    EXPECT_EQ(StartAcq(kPerRead), 0);
    m_clock.clock().Advance(1000000);
    if (pulled) m_bus->Unplug(0);
    const uint64_t before = m_clock.clock().NowUs();
    EXPECT_TRUE(CloseQueltDevice());
    return m_clock.clock().NowUs() - before;
  }
};

TEST_P(CloseOfGoneUnit, WaitsForNoneOfItsStop) { EXPECT_LT(CloseTime(true), CloseTime(false)); }

INSTANTIATE_TEST_SUITE_P(EveryFamily, CloseOfGoneUnit, ::testing::ValuesIn(kGoneFamilies),
                         [](const ::testing::TestParamInfo<const char*>& info) { return FamilyName(info.param); });

}  // namespace gone_unit
