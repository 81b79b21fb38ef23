// Units chained by their sync connections: every slave starts scanning on the sync its master
// sends when that starts, not at its own start request (which comes first), so that scan i of
// every unit of a chain is the same instant, in either bus order, and the chain reads on.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "QltDaq.h"
#include "devices/EmulatedApiSupport.h"
#include "emulator/BioUnit.h"
#include "emulator/Registry.h"
#include "emulator/amplifier/EmulatedAmplifier.h"
#include "emulator/morva/EmulatedMorvaAcq.h"
#include "emulator/recorder/EmulatedRecorder.h"
#include "emulator/vx2/EmulatedVX2.h"
#include "platform/Clock.h"
#include "qltBase/core/USB.h"
#include "qltDAQ.h"
#include "support/ChainOutputs.h"
#include "util/Status.h"
#include "util/Text.h"

namespace {

using qlt::emu::EmulatedUnit;

// Wires a signal to the unit's sync input, as the cable from the unit ahead of it does. The
// Morva units need none: the acquisition unit always answers the sync query.
void WireSyncInput(const std::shared_ptr<EmulatedUnit>& unit) {
  if (auto u = std::dynamic_pointer_cast<qlt::emu::EmulatedAmplifier>(unit)) u->SetSyncInput(true);
  if (auto u = std::dynamic_pointer_cast<qlt::emu::EmulatedBioUnit>(unit)) u->SetSyncInput(true);
  if (auto u = std::dynamic_pointer_cast<qlt::emu::EmulatedVX2>(unit)) u->SetSyncInput(true);
  if (auto u = std::dynamic_pointer_cast<qlt::emu::EmulatedRecorder>(unit)) u->SetSyncInput(true);
}

// One catalogue name per emulated family.
const char* const kOneModelPerFamily[] = {
    "QLT918",  "QX-T4N", "QX-ECG12", "QLT610",         "QLT610Z",           "QLT738",            "Corpella",
    "QX-NIBP", "QLT814", "QLT628",   "QLT724",         "PR-610",            "QX-610F",           "UWK910",
    "PO2-610", "QX-EEG", "NeoNatal Mouse", "QX-VX",    "TRELO",             "QX-VX-SKEV",        "Morva-Acquisition",
    "Morva-Stimulation", "QXR-B2", "Quelt Talvo", "Quelt TalvoPro", "VU-RA-517", "Talvo Wireless"};

class SyncChainEndToEnd : public api_read::EmulatedApiTest {
 protected:
  struct Member {
    const char* name;
    int inputs;    // analog inputs of the unit
    bool record;   // its first input records
  };

  // Puts `onBus` on a new paced bus in that order (the units of `wired` get a sync input
  // signal), loads a member recording the first input of each unit of `chain` (the sync order)
  // whose record flag is set, and finds the units; the name reported is the head's.
  void FindChain(const std::vector<Member>& chain, const std::vector<int>& onBus, const std::vector<int>& wired) {
    TearDown();
    SetUp();
    m_units.assign(chain.size(), nullptr);
    for (int k : onBus) {
      auto unit = qlt::emu::MakeUnit(chain[size_t(k)].name);
      ASSERT_NE(unit, nullptr) << chain[size_t(k)].name;
      unit->SetPacing(qlt::emu::StreamPacing::kPaced);
      m_bus->Add(unit);
      m_units[size_t(k)] = unit;
    }
    for (int k : wired) WireSyncInput(m_units[size_t(k)]);
    std::string used;
    std::vector<int> modes;
    for (const Member& m : chain) {
      used.insert(0, std::string(size_t(m.inputs - 1), '0') + (m.record ? "1" : "0"));
      modes.insert(modes.end(), size_t(m.inputs), 1);
    }
    m_trace = m_dir.Write("trace.txt", "");
    ASSERT_TRUE(OpenQueltDevice(m_trace.c_str()));
    ASSERT_EQ(LoadConfiguration(Archive(api_read::AnalogMember(1000, used, modes)).c_str()), 0);
    int model = 0;
    char name[32] = {}, instance[32] = {};
    ASSERT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
    ASSERT_EQ(std::string(name).rfind(chain.front().name, 0), 0u) << name;  // the head's name
  }

  // The trace log's lines that hold `text`.
  std::vector<std::string> TraceLines(const std::string& text) const {
    std::ifstream in(m_trace, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
      if (line.find(text) != std::string::npos) lines.push_back(line);
    return lines;
  }

  // Half a second of the chain's scans: every scan of every recording unit is there.
  void ReadsOn(int perScan) {
    m_clock.clock().Advance(500000);
    std::vector<float> values(size_t(500 * perScan), -99.0f);
    int got = 500, marker = 0;
    char mark[16] = {};
    EXPECT_EQ(ReadDataFromDevice(&got, &marker, mark, sizeof mark, values.data(), int(values.size())), 0);
    EXPECT_EQ(got, 500);
  }

  // `scans` scans of a started recording at the speed reported: every one is there.
  void ReadsAtItsSpeed(int scans) {
    float speed = 0;
    int channels = 0;
    ASSERT_EQ(GetCurrentSamplingInfo(&speed, &channels), 0);
    ASSERT_GT(speed, 0.0f);
    m_clock.clock().Advance(uint64_t(1e6 * scans / speed) + 1000);
    std::vector<float> values(size_t(scans * channels), -99.0f);
    int got = scans, marker = 0;
    char mark[16] = {};
    EXPECT_EQ(ReadDataFromDevice(&got, &marker, mark, sizeof mark, values.data(), int(values.size())), 0);
    EXPECT_EQ(got, scans);
  }

  // Puts `names` on a new paced bus in that order and finds them with every analog input of
  // the chain recording at 1000 scans a second.
  void FindRecordingEveryInput(const std::vector<const char*>& names) {
    TearDown();
    SetUp();
    m_units.clear();
    for (const char* n : names) {
      auto unit = qlt::emu::MakeUnit(n);
      ASSERT_NE(unit, nullptr) << n;
      unit->SetPacing(qlt::emu::StreamPacing::kPaced);
      m_bus->Add(unit);
      m_units.push_back(unit);
    }
    ASSERT_TRUE(OpenQueltDevice(nullptr));
    int model = 0;
    char name[32] = {}, instance[32] = {};
    ASSERT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
    int analog = 0, dacs = 0, digIn = 0, digOut = 0;
    ASSERT_EQ(GetNumChannels(&analog, &dacs, &digIn, &digOut), 0);
    ASSERT_GT(analog, 0);
    const std::string member =
        api_read::AnalogMember(1000, std::string(size_t(analog), '1'), std::vector<int>(size_t(analog), 1));
    ASSERT_EQ(LoadConfiguration(Archive(member).c_str()), 0);
    ASSERT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
  }

  // Every unit streams, and their scans 0 lie within 20 ms.
  void ExpectStartedTogether() {
    uint64_t first = UINT64_MAX, last = 0;
    for (const auto& unit : m_units) {
      ASSERT_TRUE(unit->Streaming()) << unit->Descriptor().ProductId();
      first = std::min(first, unit->StreamStartUs());
      last = std::max(last, unit->StreamStartUs());
    }
    EXPECT_LE(last - first, 20000u);
  }

  // The analog inputs and outputs of the unit of a catalogue name, found alone.
  std::pair<int, int> InputsAndOutputs(const char* name) {
    TearDown();
    SetUp();
    m_bus->Add(qlt::emu::MakeUnit(name));
    EXPECT_TRUE(OpenQueltDevice(nullptr));
    int model = 0, analog = 0, dacs = 0, digIn = 0, digOut = 0;
    char found[32] = {}, instance[32] = {};
    EXPECT_EQ(FindHardware(&model, found, sizeof found, instance, sizeof instance), 0);
    EXPECT_EQ(GetNumChannels(&analog, &dacs, &digIn, &digOut), 0);
    return {analog, dacs};
  }

  // Puts `names` on a new paced bus in that order (the units of `wired` get a sync input
  // signal) and finds them recording every analog input and the read-back of output 1 of every
  // unit that has outputs, at 1000 scans a second. Gives, per unit, the channel of a scan that
  // carries its read-back (-1: none).
  std::vector<int> FindRecordingReadBacks(const std::vector<const char*>& names, const std::vector<int>& wired = {}) {
    std::vector<std::pair<int, int>> counts;
    for (const char* n : names) counts.push_back(InputsAndOutputs(n));
    TearDown();
    SetUp();
    m_units.clear();
    for (const char* n : names) {
      auto unit = qlt::emu::MakeUnit(n);
      EXPECT_NE(unit, nullptr) << n;
      if (unit == nullptr) return {};
      unit->SetPacing(qlt::emu::StreamPacing::kPaced);
      m_bus->Add(unit);
      m_units.push_back(unit);
    }
    for (int k : wired) WireSyncInput(m_units[size_t(k)]);
    std::string analogUsed, dacUsed;
    std::vector<int> readBacks, modes;
    int channel = 0;
    for (const auto& [analog, dacs] : counts) {
      analogUsed.insert(0, std::string(size_t(analog), '1'));
      modes.insert(modes.end(), size_t(analog), 1);
      channel += analog;
      if (dacs > 0) dacUsed.insert(0, std::string(size_t(dacs - 1), '0') + "1");
      readBacks.push_back(dacs > 0 ? channel++ : -1);
    }
    EXPECT_TRUE(OpenQueltDevice(nullptr));
    EXPECT_EQ(
        LoadConfiguration(
            Archive(api_read::AnalogMember(1000, analogUsed, modes, dacUsed.empty() ? "0" : dacUsed.c_str())).c_str()),
        0);
    int model = 0;
    char name[32] = {}, instance[32] = {};
    EXPECT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
    m_readBackChannels = channel;
    return readBacks;
  }

  // Waits (at most 10 s of real time, which a loaded machine meets) until the readers have read
  // every scan due by now.
  bool ReadersCaughtUp() const {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::all_of(m_units.begin(), m_units.end(), [](const auto& u) { return u->HostCaughtUp(); })) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
  }

  // Starts the chain found by FindRecordingReadBacks, sets output 1 of every unit to `level`
  // (one call) a while into the recording, while the readers wait for the units' next scans,
  // and reads on. Gives, per read-back, the first scan that reads nearer `level` than 0, and
  // sets m_setAtScan to the scan the first unit to start sampled at the call.
  std::vector<int> ScansWhereTheLevelLands(const std::vector<int>& readBacks, float level) {
    EXPECT_EQ(StartAcq(500), 0);
    float speed = 0;
    int channels = 0;
    EXPECT_EQ(GetCurrentSamplingInfo(&speed, &channels), 0);
    EXPECT_EQ(channels, m_readBackChannels);
    if (speed <= 0 || channels != m_readBackChannels) return {};
    m_speed = speed;
    const int scans = 500;
    const uint64_t span = uint64_t(1e6 * scans / speed);
    // A while into the recording, once the readers have read what the units sampled by then.
    m_clock.clock().Advance(span / 4 + 1357);
    EXPECT_TRUE(ReadersCaughtUp());
    uint64_t firstStart = UINT64_MAX;
    for (const auto& unit : m_units)
      if (unit->Streaming()) firstStart = std::min(firstStart, unit->StreamStartUs());
    m_setAtScan = int(double(m_clock.clock().NowUs() - firstStart) * speed / 1e6);
    // The host sleeps on the virtual clock: it moves on in steps of a millisecond, each once the
    // readers have read what the units sampled by then, as readers do beside a host that sleeps.
    EXPECT_EQ(SetAnalogOutputValue(0, level), 0);
    m_clock.clock().SleepUs(30000 + span);
    std::vector<float> values(size_t(scans * channels), -99.0f);
    int got = scans, marker = 0;
    char mark[16] = {};
    EXPECT_EQ(ReadDataFromDevice(&got, &marker, mark, sizeof mark, values.data(), int(values.size())), 0);
    EXPECT_EQ(got, scans);
    EXPECT_EQ(StopAcq(), 0);
    std::vector<int> landed;
    for (int c : readBacks) {
      if (c < 0) continue;
      int at = -1;
      for (int s = 0; s < got && at < 0; ++s)
        if (std::abs(values[size_t(s * channels + c)] - level) < std::abs(level) / 2) at = s;
      landed.push_back(at);
    }
    return landed;
  }

  // The time SetAnalogOutputValue(0, 2) takes on the virtual clock, a while into a recording of
  // `names` found as FindRecordingReadBacks finds them.
  uint64_t LevelCallUs(const std::vector<const char*>& names) {
    FindRecordingReadBacks(names);
    EXPECT_EQ(StartAcq(500), 0);
    m_clock.clock().Advance(200000);
    EXPECT_TRUE(ReadersCaughtUp());
    const uint64_t before = m_clock.clock().NowUs();
    EXPECT_EQ(SetAnalogOutputValue(0, 2.0f), 0);
    const uint64_t took = m_clock.clock().NowUs() - before;
    EXPECT_EQ(StopAcq(), 0);
    return took;
  }

  std::vector<std::shared_ptr<EmulatedUnit>> m_units;  // in sync order
  std::string m_trace;                                 // the trace log of FindChain
  int m_readBackChannels = 0;
  float m_speed = 0;
  int m_setAtScan = 0;
};

// Every kind of sync chain on the emulated bus, in both bus orders: the slaves' start requests
// come before their master's (and the master's set-up pauses between), yet every recording
// unit's scan 0, and so its scan i, falls at the master's start, after a restart too.
TEST_F(SyncChainEndToEnd, ScanIOfEveryUnitIsTheSameInstant) {
  struct Chain {
    std::vector<Member> units;  // sync order, head first
    std::vector<int> wired;     // units with a signal on their sync input
  };
  const Chain chains[] = {
      {{{"Morva-Stimulation", 6, true}, {"Morva-Acquisition", 16, true}}, {}},
      {{{"QLT738", 10, true}, {"QLT610", 1, true}}, {1}},
      {{{"QX-EEG", 24, true}, {"QX-EEG", 24, true}}, {1}},
      {{{"VU-RA9", 7, true}, {"VU-RA9", 7, true}}, {1}},
      {{{"QX-VX", 10, true}, {"QX-VX", 10, true}}, {1}},
  };
  for (const Chain& chain : chains) {
    std::vector<int> order;
    for (size_t k = 0; k < chain.units.size(); ++k) order.push_back(int(k));
    for (bool reversed : {false, true}) {
      if (reversed) std::reverse(order.begin(), order.end());
      SCOPED_TRACE(std::string(chain.units.front().name) + (reversed ? ", head last on the bus" : ", head first"));
      FindChain(chain.units, order, chain.wired);
      if (HasFatalFailure()) return;
      for (int start = 0; start < (reversed ? 1 : 2); ++start) {
        ASSERT_EQ(StartAcq(500), 0);
        const uint64_t head = m_units.front()->StreamStartUs();
        for (size_t k = 0; k < m_units.size(); ++k) {
          EXPECT_TRUE(m_units[k]->Streaming()) << "unit " << k;
          EXPECT_EQ(m_units[k]->StreamStartUs(), head) << "unit " << k;
        }
        ReadsOn(int(chain.units.size()));
        EXPECT_EQ(StopAcq(), 0);
      }
    }
  }
}

// The Morva acquisition unit is the stimulator's slave; a start with no stimulator monitor
// recording leaves the stimulator idle, so the acquisition unit, the only unit running, starts
// alone and scans at once: no slave waits for a sync no unit sends. With the stimulator
// recording it is the slave again.
TEST_F(SyncChainEndToEnd, AChainWhoseHeadRecordsNothingStillScans) {
  FindChain({{"Morva-Stimulation", 6, false}, {"Morva-Acquisition", 16, true}}, {0, 1}, {});
  if (HasFatalFailure()) return;
  auto acq = std::dynamic_pointer_cast<qlt::emu::EmulatedMorvaAcq>(m_units[1]);
  ASSERT_NE(acq, nullptr);
  ASSERT_EQ(StartAcq(500), 0);
  EXPECT_EQ(acq->SyncWord(), 0);
  EXPECT_TRUE(acq->Streaming());
  EXPECT_FALSE(m_units[0]->Streaming());
  ReadsOn(1);
  EXPECT_EQ(StopAcq(), 0);

  FindChain({{"Morva-Stimulation", 6, true}, {"Morva-Acquisition", 16, true}}, {0, 1}, {});
  if (HasFatalFailure()) return;
  acq = std::dynamic_pointer_cast<qlt::emu::EmulatedMorvaAcq>(m_units[1]);
  ASSERT_EQ(StartAcq(500), 0);
  EXPECT_EQ(acq->SyncWord(), 3);
  EXPECT_EQ(acq->StreamStartUs(), m_units[0]->StreamStartUs());
  ReadsOn(2);
  EXPECT_EQ(StopAcq(), 0);
}

// A unit of a chain that records nothing is not started, but it is a unit of the recording: when
// it has left the bus the start gives 7 and traces it as gone, as the stop does, and no unit of
// the chain starts. Head or last, sync chain or not.
TEST_F(SyncChainEndToEnd, AnIdleUnitOfTheChainThatIsGoneFailsTheStart) {
  struct Chain {
    std::vector<Member> units;  // sync order; the one that records nothing is pulled
    std::vector<int> wired;
    const char* pulled;  // its model name in the trace
  };
  const Chain chains[] = {
      {{{"QLT738", 10, true}, {"QLT610", 1, false}}, {1}, "QLT610"},
      {{{"Morva-Stimulation", 6, false}, {"Morva-Acquisition", 16, true}}, {}, "Morva-Stimulation"},
      {{{"QLT738", 10, false}, {"QLT610", 1, true}}, {1}, "QLT738"},
      {{{"QLT610", 1, true}, {"QLT918", 8, false}}, {}, "QLT918"},
  };
  for (const Chain& chain : chains) {
    SCOPED_TRACE(std::string(chain.units[0].name) + "," + chain.units[1].name);
    FindChain(chain.units, {0, 1}, chain.wired);
    if (HasFatalFailure()) return;
    ASSERT_EQ(StartAcq(500), 0);  // the chain starts while every unit is there
    ReadsOn(1);
    const size_t idle = chain.units[0].record ? 1 : 0;
    m_units[idle]->Unplug();  // during the recording
    EXPECT_EQ(StopAcq(), qlt::kNoUnit);
    EXPECT_EQ(StartAcq(500), qlt::kNoUnit);
    EXPECT_EQ(TraceLines(std::string("StartAcq: the ") + chain.pulled + " is gone from the bus (7)").size(), 1u);
    EXPECT_FALSE(m_units[1 - idle]->Streaming());
  }
}

// Every family as the unit of a chain that records nothing, pulled during the recording: its
// presence check asks the bus, so the stop and the next start give 7, and no unit starts.
TEST_F(SyncChainEndToEnd, AnIdleUnitOfEveryFamilyThatIsGoneFailsStopAndStart) {
  for (const char* idle : kOneModelPerFamily) {
    const char* partner = std::string(idle) == "QLT918" ? "QLT610" : "QLT918";
    SCOPED_TRACE(std::string(partner) + " records, the " + idle + " is pulled");
    const int idleInputs = InputsAndOutputs(idle).first;
    const int partnerInputs = InputsAndOutputs(partner).first;
    TearDown();
    SetUp();
    m_units = {qlt::emu::MakeUnit(partner), qlt::emu::MakeUnit(idle)};
    for (const auto& unit : m_units) {
      ASSERT_NE(unit, nullptr);
      unit->SetPacing(qlt::emu::StreamPacing::kPaced);
      m_bus->Add(unit);
    }
    m_trace = m_dir.Write("trace.txt", "");
    ASSERT_TRUE(OpenQueltDevice(m_trace.c_str()));
    int model = 0;
    char name[32] = {}, instance[32] = {};
    ASSERT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
    // Channel 0 is the head's first input; the record string holds the last channel first.
    const bool partnerHeads = std::string(name).rfind(partner, 0) == 0;
    const std::string recorded(size_t(partnerInputs), '1'), idleBits(size_t(idleInputs), '0');
    const std::string used = partnerHeads ? idleBits + recorded : recorded + idleBits;
    ASSERT_EQ(LoadConfiguration(
                  Archive(api_read::AnalogMember(1000, used, std::vector<int>(size_t(idleInputs + partnerInputs), 1)))
                      .c_str()),
              0);
    ASSERT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
    ASSERT_EQ(StartAcq(500), 0);
    EXPECT_FALSE(m_units[1]->Streaming());
    ReadsAtItsSpeed(50);
    if (HasFatalFailure()) return;
    m_units[1]->Unplug();
    EXPECT_EQ(StopAcq(), qlt::kNoUnit);
    EXPECT_EQ(StartAcq(500), qlt::kNoUnit);
    EXPECT_FALSE(m_units[0]->Streaming());
    const std::vector<std::string> gone = TraceLines("StartAcq: the ");
    EXPECT_EQ(std::count_if(gone.begin(), gone.end(),
                            [](const std::string& line) { return line.find("is gone from the bus (7)") != std::string::npos; }),
              1);
  }
}

// A chain none of whose units records a channel starts nothing, as a single unit without one:
// StartAcq gives 14 with a trace line, no unit is sent anything, and reads give 7. With one
// channel of one unit recorded the same chain starts and records. Before, such a start
// returned 0 and every read 0 with 0 scans at once.
TEST_F(SyncChainEndToEnd, AChainThatRecordsNoChannelIsRefused) {
  const std::string playback =
      "FILE:" + m_dir.Write("run.qltply", settings_test::MakeZip({{"playback.txt",
                                                                    "SPEED 1000\nNUM_CHANNELS 1\nEND_HEADER\n0.5\n0.25\n"}}));
  // Catalogue names on the bus and their analog inputs.
  const std::vector<std::vector<std::pair<std::string, int>>> chains = {
      {{"QLT918", 8}, {"QLT918", 8}},
      {{"QLT918", 8}, {"QLT610", 1}},
      {{playback, 1}, {"QLT918", 8}},
      {{"QLT610", 1}, {"QLT918", 8}, {"QLT918", 8}},
      {{"QLT918", 8}, {playback, 1}, {"QLT610", 1}},
  };
  for (const auto& chain : chains) {
    for (const bool oneRecords : {false, true}) {
      std::string names;
      int inputs = 0;
      for (const auto& [name, count] : chain) {
        names += (names.empty() ? "" : ",") + name;
        inputs += count;
      }
      SCOPED_TRACE(names + (oneRecords ? ": one input records" : ": no channel records"));
      TearDown();
      SetUp();
      m_bus = qlt::emu::MakeBusFromNames(names);
      ASSERT_EQ(m_bus->Size(), chain.size());
      for (size_t k = 0; k < m_bus->Size(); ++k) m_bus->Unit(k)->SetPacing(qlt::emu::StreamPacing::kPaced);
      qlt::usb::SetBackend(m_bus);
      m_trace = m_dir.Write("trace.txt", "");
      ASSERT_TRUE(OpenQueltDevice(m_trace.c_str()));
      // The channel recorded: the first input of the last unit of the bus.
      std::string used(size_t(inputs), '0');
      if (oneRecords) used[size_t(chain.back().second - 1)] = '1';
      ASSERT_EQ(LoadConfiguration(Archive(api_read::AnalogMember(1000, used, std::vector<int>(size_t(inputs), 1))).c_str()),
                0);
      int model = 0;
      char name[32] = {}, instance[256] = {};
      ASSERT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
      for (size_t k = 0; k < m_bus->Size(); ++k) m_bus->Unit(k)->ClearRequests();
      if (oneRecords) {
        ASSERT_EQ(StartAcq(500), 0);
        ReadsOn(1);
        EXPECT_EQ(StopAcq(), 0);
        continue;
      }
      EXPECT_EQ(StartAcq(500), qlt::kNoChannelEnabled);
      for (size_t k = 0; k < m_bus->Size(); ++k) {
        EXPECT_EQ(m_bus->Unit(k)->RequestCount(), 0u) << k;
        EXPECT_FALSE(m_bus->Unit(k)->Streaming()) << k;
      }
      EXPECT_EQ(TraceLines("no unit of the chain records a channel: nothing is started").size(), 1u);
      std::vector<float> values(size_t(10 * inputs), -99.0f);
      int got = 10, marker = 0;
      char mark[16] = {};
      EXPECT_EQ(ReadDataFromDevice(&got, &marker, mark, sizeof mark, values.data(), int(values.size())), qlt::kNoUnit);
      EXPECT_EQ(got, 0);
    }
  }
}

// Two units that both see a sync while only the head sends one (wired as no cable run could be):
// the chain walk ends at the last of them, and the search, which still succeeds, traces the one
// it leaves out of the recording.
TEST_F(SyncChainEndToEnd, AUnitTheChainWalkDoesNotReachIsTraced) {
  for (const char* name : {"QX-VX", "QLT738"}) {
    SCOPED_TRACE(name);
    TearDown();
    SetUp();
    std::vector<std::shared_ptr<EmulatedUnit>> units;
    for (int k = 0; k < 3; ++k) {
      units.push_back(qlt::emu::MakeUnit(name));
      m_bus->Add(units.back());
    }
    WireSyncInput(units[1]);
    WireSyncInput(units[2]);
    m_trace = m_dir.Write("trace.txt", "");
    ASSERT_TRUE(OpenQueltDevice(m_trace.c_str()));
    int model = 0;
    char found[32] = {}, instance[32] = {};
    EXPECT_EQ(FindHardware(&model, found, sizeof found, instance, sizeof instance), 0);
    const std::vector<std::string> left = TraceLines("has no place in the sync chain");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_NE(left[0].find(std::string("the ") + name + " at bus 1 port 2 has no place in the sync chain from the " +
                           name + ": it is left out of the recording"),
              std::string::npos)
        << left[0];
  }
}

// Units that cannot share a sync (their chain mixes sync groups, or a unit has no sync input)
// each scan from their own start request. Every unit is set up first and the start requests go
// out back to back, so scan 0 of every unit falls within a few milliseconds, whatever set-up
// pauses the units have (a Morva-Acquisition's is a second), at every start.
TEST_F(SyncChainEndToEnd, UnitsThatCannotShareASyncStartTogether) {
  const std::vector<std::vector<const char*>> chains = {
      {"QXR-B2", "Morva-Acquisition", "TRELO"}, {"QX-VX", "Morva-Acquisition", "QLT918"},
      {"QX-ECG12", "QX-T4N"},                  {"QXR-B2", "QX-T4N"},
      {"QLT610", "QLT738"},                    {"QX-VX-SKEV", "QLT918"},
      {"QLT610", "QLT918"},                    {"UWK910", "QLT610", "TRELO"},
      {"QLT724", "QLT918"},                    {"QLT628", "QX-VX-SKEV"},
      {"QLT814", "Morva-Acquisition"},         {"PR-610", "QX-NIBP", "Quelt Talvo"},
      {"QX-EEG", "NeoNatal Mouse", "Corpella"}, {"Talvo Wireless", "QX-610F", "PO2-610"},
      {"QLT918", "QLT724"},                    {"QX-VX-SKEV", "QLT628"},
  };
  for (const auto& names : chains) {
    std::string title;
    for (const char* n : names) title += std::string(n) + ",";
    SCOPED_TRACE(title);
    FindRecordingEveryInput(names);
    if (HasFatalFailure()) return;
    for (int start = 0; start < 2; ++start) {
      ASSERT_EQ(StartAcq(500), 0);
      ExpectStartedTogether();
      float speed = 0;
      int channels = 0;
      ASSERT_EQ(GetCurrentSamplingInfo(&speed, &channels), 0);
      ReadsOn(channels);
      EXPECT_EQ(StopAcq(), 0);
    }
  }
}

// Every ordered pair of families (one model each) with every input recorded: a start that
// returns 0 is followed by the scans of every unit, whichever unit the bus puts first. A unit
// that drives no sync line (the gas analyzers among them) never heads a sync chain whose slave
// would wait for a sync that never comes.
TEST_F(SyncChainEndToEnd, EveryPairOfFamiliesThatStartsRecords) {
  constexpr int kScans = 50;
  for (const char* first : kOneModelPerFamily)
    for (const char* second : kOneModelPerFamily) {
      if (first == second) continue;
      SCOPED_TRACE(std::string(first) + "," + second);
      FindRecordingEveryInput({first, second});
      if (HasFatalFailure()) return;
      if (StartAcq(kScans) != 0) continue;  // a status is the whole truth: nothing to read
      for (const auto& unit : m_units) EXPECT_TRUE(unit->Streaming()) << unit->Descriptor().ProductId();
      ReadsAtItsSpeed(kScans);
      if (HasFatalFailure()) return;
      EXPECT_EQ(StopAcq(), 0);
    }
}

// One level set on output 1 of every unit of a chain (one call) shows in every unit's read-back
// within 20 ms of the scan sampled at the call (and of each other), on chains whose units each scan from their own
// start request and on sync chains; at one scan on a sync chain of like units. Each unit takes
// the level when it arrives, so a unit's pause after its level must not hold back the next
// unit's, and a unit's scan i must be the others' scan i.
TEST_F(SyncChainEndToEnd, OneLevelLandsAtOneInstantInEveryReadBack) {
  struct Chain {
    std::vector<const char*> names;
    std::vector<int> wired;  // units with a signal on their sync input: a sync chain
    bool sameScan;           // like units: the level lands at one scan
  };
  const Chain chains[] = {
      {{"QLT610", "QLT918"}, {}, false},     {{"QLT610", "QLT738"}, {}, false},
      {{"QX-VX-SKEV", "QLT918"}, {}, false}, {{"QX-VX", "Morva-Acquisition", "QLT918"}, {}, false},
      {{"QLT724", "QLT918"}, {}, false},     {{"QLT918", "QLT724"}, {}, false},
      {{"QLT628", "QX-VX-SKEV"}, {}, false}, {{"QX-VX-SKEV", "QLT628"}, {}, false},
      {{"QLT738", "QLT610"}, {1}, false},    {{"QX-VX", "QX-VX"}, {1}, true},
      {{"QX-VX-SKEV", "QX-VX-SKEV", "QX-VX-SKEV"}, {}, false},
      {{"QLT918", "QLT918", "QLT918"}, {}, false},
      {{"QLT628", "QLT628", "QLT628"}, {}, false},
      {{"QLT610", "QLT918", "QX-VX-SKEV"}, {}, false},
      {{"QLT628", "QLT738", "QX-VX-SKEV"}, {}, false},
  };
  for (const Chain& chain : chains) {
    std::string title;
    for (const char* n : chain.names) title += std::string(n) + ",";
    SCOPED_TRACE(title);
    const std::vector<int> readBacks = FindRecordingReadBacks(chain.names, chain.wired);
    ASSERT_EQ(readBacks.size(), chain.names.size());
    for (int start = 0; start < 2; ++start) {
      const std::vector<int> landed = ScansWhereTheLevelLands(readBacks, start == 0 ? 2.0f : -1.5f);
      ASSERT_GE(landed.size(), 2u);
      const int bound = int(0.020 * m_speed);
      for (int at : landed)
        EXPECT_LE(std::abs(at - m_setAtScan), bound)
            << at << ", set at scan " << m_setAtScan << " of " << m_speed << " a second";
      const auto [first, last] = std::minmax_element(landed.begin(), landed.end());
      EXPECT_LE(*last - *first, bound);
      if (chain.sameScan) {
        EXPECT_EQ(*last, *first);
      }
    }
  }
}

// A level set on a chain waits once for the units' writes and pauses, not once per unit: on the
// virtual clock the call takes one pass of its slowest unit (as long as on that unit alone),
// whatever the chain's length. The clock's waits move on in steps (VirtualClock::kWaitStepUs),
// of which a reader that the scheduler holds back may add one or two; a wait per unit would take
// a step more for every unit of these chains.
TEST_F(SyncChainEndToEnd, ALevelOnAChainTakesOnePassOfItsSlowestUnit) {
  constexpr uint64_t kStep = qlt::platform::VirtualClock::kWaitStepUs;
  const std::vector<std::vector<const char*>> chains = {
      {"QX-VX-SKEV", "QX-VX-SKEV", "QX-VX-SKEV", "QX-VX-SKEV"},
      {"QLT918", "QLT918", "QLT918", "QLT918", "QLT918"},
      {"QLT628", "QLT628", "QLT628", "QLT628"},
      {"QLT628", "QLT918", "QX-VX-SKEV", "QLT610", "QLT738"}};
  for (const auto& chain : chains) {
    std::string title;
    for (const char* n : chain) title += std::string(n) + ",";
    SCOPED_TRACE(title);
    uint64_t slowest = kStep;
    for (const char* name : chain) slowest = std::max(slowest, LevelCallUs({name}));
    const uint64_t whole = LevelCallUs(chain);
    EXPECT_LE(whole, slowest + 2 * kStep) << "alone at most " << slowest << " us";
  }
}

// A QX-VX-SKEV table send during a recording, alone and behind a QLT918: the unit gets its pause
// after every chunk (it takes each chunk a pause or more after the one before), and the link's
// reader reads on through the pauses: no stretch of the send goes without a read longer than one
// pause (the whole table's pauses, under a reader that slept through them).
TEST_F(SyncChainEndToEnd, ATableSendPausesTheUnitNotItsReader) {
  constexpr uint64_t kChunkPauseUs = 10000;
  // A 4 Hz sine on S1: a table of 1250 entries, ten chunks.
  const char* const sine = "DAC_PARAMETERS:0:2.5:0:0:0:0:1:0:4:0:1:1:1:1:0.1:0.1:13:0:0:0\n";
  for (const bool chained : {false, true}) {
    SCOPED_TRACE(chained ? "behind a QLT918" : "alone");
    std::vector<const char*> names = {"QX-VX-SKEV"};
    if (chained) names.insert(names.begin(), "QLT918");
    const unsigned output = chained ? unsigned(InputsAndOutputs("QLT918").second) : 0u;
    FindRecordingReadBacks(names);
    ASSERT_EQ(StartAcq(500), 0);
    ASSERT_EQ(SetAnalogOutputSequence(output, m_dir.Write("sine.txt", sine).c_str()), 0);
    m_clock.clock().Advance(200000);
    ASSERT_TRUE(ReadersCaughtUp());
    EmulatedUnit& unit = *m_units.back();
    const size_t chunksBefore = unit.BulkOut().size();
    ASSERT_EQ(RefireAnalogOutput(output), 0);
    const std::vector<qlt::emu::BulkOutRecord> out = unit.BulkOut();
    ASSERT_GE(out.size(), chunksBefore + 10);
    const uint64_t first = out[chunksBefore].atUs, last = out.back().atUs;
    for (size_t k = chunksBefore + 1; k < out.size(); ++k)
      EXPECT_GE(out[k].atUs - out[k - 1].atUs, kChunkPauseUs) << "chunk " << k - chunksBefore;
    // The reader is out of a read only to play a step.
    const std::vector<std::pair<uint64_t, uint64_t>> spans = unit.ReadSpans();
    size_t during = 0;
    for (size_t k = 1; k < spans.size(); ++k) {
      if (spans[k].first < first || spans[k - 1].second > last) continue;
      ++during;
      EXPECT_LT(spans[k].first - spans[k - 1].second, kChunkPauseUs) << "a stretch without a read";
    }
    EXPECT_GE(during, out.size() - chunksBefore) << "reads between the chunks";
    EXPECT_EQ(StopAcq(), 0);
  }
}

// A level on a chain whose units' writes do not all go out: each unit's outcome is its own. A
// write the unit fails is 31 while the other units take the level; writes that the readers do
// not take in time (two silent units) are withdrawn under one bound, not one bound each, and never
// go out; the next level sends those units the level whole again.
TEST_F(SyncChainEndToEnd, AChainLevelWhoseWriteDoesNotGoOutIsThatUnitsFailureAlone) {
  const std::vector<const char*> chain = {"QLT918", "QLT918", "QLT918"};
  const auto taken = [&] {
    std::vector<size_t> n;
    for (const auto& unit : m_units) n.push_back(unit->BulkOut().size());
    return n;
  };
  // The middle unit fails its write.
  FindRecordingReadBacks(chain);
  ASSERT_EQ(StartAcq(500), 0);
  m_clock.clock().Advance(200000);
  ASSERT_TRUE(ReadersCaughtUp());
  std::vector<size_t> before = taken();
  m_units[1]->FailBulkOutFrom(1);
  EXPECT_EQ(SetAnalogOutputValue(0, 2.0f), 31);
  std::vector<size_t> after = taken();
  EXPECT_EQ(after[0], before[0] + 1);
  EXPECT_EQ(after[1], before[1]) << "the unit took none of it";
  EXPECT_EQ(after[2], before[2] + 1);
  (void)StopAcq();

  // The first and last units stay silent past the bound.
  FindRecordingReadBacks(chain);
  ASSERT_EQ(StartAcq(500), 0);
  m_clock.clock().Advance(200000);
  ASSERT_TRUE(ReadersCaughtUp());
  before = taken();
  m_units[0]->SetSilent(true);
  m_units[2]->SetSilent(true);
  const uint64_t start = m_clock.clock().NowUs();
  EXPECT_EQ(SetAnalogOutputValue(0, 2.0f), 31);
  const uint64_t took = m_clock.clock().NowUs() - start;
  EXPECT_GE(took, CUSB::kQueuedWriteWaitMs * 1000);
  EXPECT_LT(took, 2 * CUSB::kQueuedWriteWaitMs * 1000) << "one bound for the chain";
  m_units[0]->SetSilent(false);
  m_units[2]->SetSilent(false);
  m_clock.clock().Advance(100000);
  ASSERT_TRUE(ReadersCaughtUp());
  after = taken();
  EXPECT_EQ(after[0], before[0]) << "a withdrawn write never goes out";
  EXPECT_EQ(after[1], before[1] + 1);
  EXPECT_EQ(after[2], before[2]);
  EXPECT_EQ(SetAnalogOutputValue(0, 2.0f), 0);
  after = taken();
  for (size_t k : {0u, 2u}) EXPECT_EQ(after[k], before[k] + 1) << "unit " << k << " gets the level whole";
  EXPECT_EQ(StopAcq(), 0);
}

// Every family that writes outputs, alone and behind a QLT918: a level (a fire where the output
// has no constant level) while the unit's reads stall 3 s or 15 s returns within the one bound on
// the virtual clock (a second past its last step's due time). Every step of the call, requests
// included, is the unit's reader's, alone as in a chain: so the call gives 31 (the reader takes
// none of its steps by the bound, and none goes out later); the QLT918 beside it takes the level
// at once. A call whose first bulk
// write the unit takes only after the bound (it takes 1.3 s) gives the status of what the unit
// took, fixed by the family's steps: 0 when that write is the call's last step, else 31 with
// nothing after the write sent. After each, a stop and a start: the next recording takes the
// digital word and the level or fire again.
TEST_F(SyncChainEndToEnd, AStalledOrSlowUnitGivesWhatItTookWithinTheBoundOnEveryFamily) {
  // What the unit takes of a call whose first write is slowed past the bound.
  enum class SlowWrite {
    kNoWrite,    // the call is requests only
    kLastStep,   // the write is the call's last step: 0, every step went out
    kStepsAfter  // steps follow the write: 31, the write alone went out
  };
  struct Family {
    const char* name;
    const char* record;  // fired (a table, tone or pulse program) in place of a level
    int output;          // the unit's output the level or fire is for
    SlowWrite slowWrite;
  };
  const char* const train = "DAC_PARAMETERS:0:2:0:0:0:0:0.001:0.01:1:0:4:1:1:1:0.1:0.1:2:0:0:0\n";
  const char* const tone = "DAC_PARAMETERS:1:50:0:0:0:0:0.001:0:440:0:1:1:0.05:1:0.1:0.1:16:1\n";
  using enum SlowWrite;
  const Family families[] = {
      {"QX-VX", nullptr, 0, kNoWrite},        {"VU-RA-517", nullptr, 0, kNoWrite},
      {"QX-VX-SKEV", nullptr, 0, kNoWrite},   {"VU-RA9-S", nullptr, 0, kNoWrite},
      {"QX-VX", train, 0, kStepsAfter},       {"VU-RA-517", train, 0, kStepsAfter},
      {"QX-VX-SKEV", train, 0, kStepsAfter},  {"VU-RA9-S", train, 0, kStepsAfter},
      {"PR-610", nullptr, 0, kStepsAfter},    {"QLT610", nullptr, 0, kLastStep},
      {"QLT610Z", nullptr, 0, kLastStep},     {"QLT738", nullptr, 0, kNoWrite},
      {"QLT738", nullptr, 1, kLastStep},      {"QLT628", nullptr, 0, kLastStep},
      {"QLT918", nullptr, 0, kLastStep},      {"QLT814", nullptr, 0, kStepsAfter},
      {"TRELO", tone, 0, kNoWrite},           {"Morva-Stimulation", train, 0, kNoWrite},
  };
  enum class Fault { kNone, kStall3s, kStall15s, kSlowWrite };
  // The bound: a second past the last step's due time, which the pauses between a send's steps
  // (100 ms at most in these sends) put off. A unit's pause after its last step (the QLT610's
  // 100 ms after its packet) is the next call's.
  const uint64_t bound = (CUSB::kQueuedWriteWaitMs + 100) * 1000 + 2 * qlt::platform::VirtualClock::kWaitStepUs;
  const int partnerOutputs = InputsAndOutputs("QLT918").second;
  for (const Family& family : families) {
    for (const bool chained : {false, true}) {
      std::vector<const char*> names = {family.name};
      if (chained) names.insert(names.begin(), "QLT918");
      const size_t k = chained ? 1 : 0;
      uint64_t writes = 0, requests = 0;
      for (const Fault fault : {Fault::kNone, Fault::kStall3s, Fault::kStall15s, Fault::kSlowWrite}) {
        if (fault == Fault::kSlowWrite && family.slowWrite == kNoWrite) continue;
        SCOPED_TRACE(std::string(family.name) + (chained ? " behind a QLT918" : " alone") +
                     qlt::FormatC(", %s of output %d, fault %d", family.record ? "a fire" : "a level",
                                  family.output, int(fault)));
        FindRecordingReadBacks(names);
        ASSERT_EQ(m_units.size(), names.size());
        const int output = (chained ? partnerOutputs : 0) + family.output;
        ASSERT_EQ(StartAcq(500), 0);
        // A record set during the recording: the fire sends it.
        if (family.record != nullptr) {
          const std::string path = m_dir.Write("record.txt", family.record);
          ASSERT_EQ(SetAnalogOutputSequence(unsigned(output), path.c_str()), 0);
        }
        m_clock.clock().Advance(200000);
        ASSERT_TRUE(ReadersCaughtUp());
        EmulatedUnit& unit = *m_units[k];
        const uint64_t attempts = unit.BulkOutAttempts();
        const size_t requestsBefore = unit.RequestCount();
        const size_t partnerTook = chained ? m_units[0]->BulkOut().size() : 0;
        // The requests the call makes after its first write reached the unit.
        const auto requestsAfterFirstWrite = [&] {
          uint64_t n = 0;
          for (const qlt::emu::ControlRecord& r : unit.Requests()) n += r.bulkOutBefore > attempts ? 1 : 0;
          return n;
        };
        if (fault == Fault::kStall3s || fault == Fault::kStall15s) {
          unit.SetSilent(true);
          ASSERT_TRUE(qlt::test::ReaderWaitsInARead(unit));
        }
        if (fault == Fault::kSlowWrite) unit.SlowBulkOut(1, 1300000);
        const uint64_t before = m_clock.clock().NowUs();
        const int status =
            family.record != nullptr ? RefireAnalogOutput(output) : SetAnalogOutputValue(family.output, 2.0f);
        const uint64_t took = m_clock.clock().NowUs() - before;
        if (fault == Fault::kNone) {
          ASSERT_EQ(status, 0);
          writes = unit.BulkOutAttempts() - attempts;
          requests = requestsAfterFirstWrite();
          EXPECT_EQ(writes > 0, family.slowWrite != kNoWrite) << writes << " writes";
          EXPECT_EQ(writes > 1 || requests > 0, family.slowWrite == kStepsAfter)
              << writes << " writes, " << requests << " requests after the first";
        } else if (fault == Fault::kSlowWrite) {
          const bool whole = family.slowWrite == kLastStep;
          EXPECT_EQ(status, whole ? 0 : qlt::kBulkWriteFailed) << "the status is what the unit took";
          EXPECT_EQ(unit.BulkOutAttempts() - attempts, whole ? writes : 1u);
          EXPECT_EQ(requestsAfterFirstWrite(), whole ? requests : 0u);
        } else {
          EXPECT_LE(took, bound) << "one bound, whatever the family";
          EXPECT_EQ(status, qlt::kBulkWriteFailed);
          if (chained && family.record == nullptr && family.output == 0) {
            EXPECT_GT(m_units[0]->BulkOut().size(), partnerTook) << "the healthy unit took the level";
          }
          // The stall ends (the longer one after the reader's read has failed on it).
          m_clock.clock().Advance((fault == Fault::kStall3s ? 3000000 : 15000000) - std::min<uint64_t>(took, 3000000));
          unit.SetSilent(false);
          m_clock.clock().Advance(100000);
          if (fault == Fault::kStall3s) {
            EXPECT_TRUE(ReadersCaughtUp());
          }
          EXPECT_EQ(unit.BulkOutAttempts(), attempts) << "a withdrawn write never goes out";
          EXPECT_EQ(unit.RequestCount(), requestsBefore) << "nor a withdrawn request";
        }
        // A stop and a start after the fault: the next recording takes the digital word and the
        // level or fire again, whole.
        (void)StopAcq();
        ASSERT_EQ(StartAcq(500), 0);
        m_clock.clock().Advance(200000);
        ASSERT_TRUE(ReadersCaughtUp());
        EXPECT_EQ(SetDigitalOutput(1), 0);
        EXPECT_EQ(family.record != nullptr ? RefireAnalogOutput(output) : SetAnalogOutputValue(family.output, 3.0f), 0);
        EXPECT_EQ(StopAcq(), 0);
      }
    }
  }
}

// Two QLT918s, one whose level write it takes only after 3 s and one whose reads stall until
// 1.5 s, in both roles: the call's one deadline is set on both links before it waits for either.
// The stalled unit's write, not taken by then, is withdrawn and never goes out, though the call
// still waits for the slow write under way on the other unit; the slow write went out. The same
// status in both orders.
TEST_F(SyncChainEndToEnd, OneDeadlineForTheCallWhicheverUnitIsWaitedForFirst) {
  for (const size_t slow : {size_t{0}, size_t{1}}) {
    const size_t stalled = 1 - slow;
    SCOPED_TRACE(qlt::FormatC("unit %d slow, unit %d stalled", int(slow), int(stalled)));
    FindRecordingReadBacks({"QLT918", "QLT918"});
    ASSERT_EQ(m_units.size(), 2u);
    ASSERT_EQ(StartAcq(500), 0);
    m_clock.clock().Advance(200000);
    ASSERT_TRUE(ReadersCaughtUp());
    const uint64_t slowTook = m_units[slow]->BulkOut().size();
    const uint64_t stalledTried = m_units[stalled]->BulkOutAttempts();
    m_units[slow]->SlowBulkOut(1, 3000000);
    const uint64_t before = m_clock.clock().NowUs();
    m_units[stalled]->SilentUntil(before + 1500000);
    ASSERT_TRUE(qlt::test::ReaderWaitsInARead(*m_units[stalled]));
    EXPECT_EQ(SetAnalogOutputValue(0, 2.0f), qlt::kBulkWriteFailed);
    const uint64_t took = m_clock.clock().NowUs() - before;
    EXPECT_GE(took, 3000000u) << "the write under way is waited for to its end";
    EXPECT_EQ(m_units[slow]->BulkOut().size(), slowTook + 1) << "the slow write went out";
    m_clock.clock().Advance(100000);
    EXPECT_TRUE(ReadersCaughtUp());
    EXPECT_EQ(m_units[stalled]->BulkOutAttempts(), stalledTried) << "nothing goes out after the deadline";
    EXPECT_EQ(StopAcq(), 0);
  }
}

// A transfer of a level that would take 7 s ends at its time-out (5 s), failed: a QLT918's write
// gives 31, the request of the first QX-VX of a chain of two 9. The call returns within its second
// and one time-out, and the unit never takes the transfer, not even once the 7 s are over.
TEST_F(SyncChainEndToEnd, ATransferThatOutlastsItsTimeOutFailsAtIt) {
  const struct {
    std::vector<const char*> chain;
    bool write;
    int status;
  } cases[] = {{{"QLT918"}, true, qlt::kBulkWriteFailed}, {{"QX-VX", "QX-VX"}, false, qlt::kRequestFailed}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chain.size() == 1 ? "a write" : "a request");
    FindRecordingReadBacks(c.chain);
    ASSERT_EQ(m_units.size(), c.chain.size());
    ASSERT_EQ(StartAcq(500), 0);
    m_clock.clock().Advance(200000);
    ASSERT_TRUE(ReadersCaughtUp());
    EmulatedUnit& unit = *m_units[0];
    const size_t took = c.write ? unit.BulkOut().size() : unit.RequestCount();
    if (c.write)
      unit.SlowBulkOut(1, 7000000);
    else
      unit.SlowControl(7000000);
    const uint64_t before = m_clock.clock().NowUs();
    EXPECT_EQ(SetAnalogOutputValue(0, 2.0f), c.status);
    const uint64_t waited = m_clock.clock().NowUs() - before;
    EXPECT_GE(waited, uint64_t{CUSB::kPipeTimeoutMs} * 1000) << "the transfer under way is waited for to its end";
    EXPECT_LE(waited, (CUSB::kQueuedWriteWaitMs + CUSB::kPipeTimeoutMs) * 1000) << "the call's second and one time-out";
    m_clock.clock().Advance(3000000);
    unit.SlowControl(0);
    EXPECT_EQ(c.write ? unit.BulkOut().size() : unit.RequestCount(), took) << "the unit never took the transfer";
    (void)StopAcq();
  }
}

// A QLT738 and a QX-VX whose host's bus holds the first request of a call 8 s, past its time-out: a
// level and the digital word during a recording (the unit's reader plays them), a start (no reader:
// the caller plays its requests). The bus cancels the request a grace past its time-out, so the
// call gives 9 within its bound, the unit never takes the held request nor a later step of that
// call, and the next call's status is its own: 0.
TEST_F(SyncChainEndToEnd, ARequestTheBusHoldsPastItsTimeOutEndsWithinItsCallsBound) {
  const uint64_t bound = (CUSB::kQueuedWriteWaitMs + CUSB::kPipeTimeoutMs + qlt::usb::kCancelGraceMs + 100) * 1000;
  const struct {
    bool recording;
    bool word;
  } cases[] = {{false, false}, {true, true}, {true, false}};
  for (const char* name : {"QLT738", "QX-VX"}) {
    for (const auto& [recording, word] : cases) {
      SCOPED_TRACE(std::string(name) + (!recording ? ", a start" : word ? ", the word" : ", a level"));
      const auto call = [recording = recording, word = word](int value) {
        if (!recording) return StartAcq(500);
        return word ? SetDigitalOutput(unsigned(value)) : SetAnalogOutputValue(0, float(value));
      };
      FindRecordingReadBacks({name});
      ASSERT_EQ(m_units.size(), 1u);
      EmulatedUnit& unit = *m_units[0];
      if (recording) {
        ASSERT_EQ(StartAcq(500), 0);
        m_clock.clock().Advance(200000);
        ASSERT_TRUE(ReadersCaughtUp());
      }
      const auto held = std::make_shared<std::atomic<bool>>(true);
      unit.HoldControl([held](const qlt::emu::TransferLimit& limit) {
        if (!held->exchange(false)) return true;
        qlt::platform::ClockRef clock;
        const uint64_t until = clock.NowUs() + 8000000;
        while (clock.NowUs() < until && !limit.Cancelled()) clock.SleepUs(1000);
        return !limit.Cancelled();
      });
      const size_t before = unit.RequestCount();
      const uint64_t start = m_clock.clock().NowUs();
      EXPECT_EQ(call(2), qlt::kRequestFailed);
      EXPECT_LE(m_clock.clock().NowUs() - start, bound) << "the call under way gives its status within its bound";
      const size_t returned = unit.RequestCount();
      m_clock.clock().Advance(8000000);
      EXPECT_EQ(unit.RequestCount(), returned) << "no step of the call reaches the unit after it returned";
      unit.HoldControl(nullptr);
      EXPECT_EQ(call(3), 0) << "the next call's status is its own";
      EXPECT_GT(unit.RequestCount(), before);
      EXPECT_EQ(StopAcq(), 0);
    }
  }
}

// A level made only of requests, on chains of one to four units: the units' readers send the
// call's requests side by side, so each unit's request is under way while every other unit's is,
// whatever the chain's length, not one after the other (each unit holds its requests until the
// others' come, RequestsGoOutSideBySide).
TEST_F(SyncChainEndToEnd, ARequestsOnlyLevelGoesOutOnEveryUnitSideBySide) {
  for (const char* name : {"QX-VX", "QX-VX-SKEV", "QLT738"}) {
    for (size_t length = 1; length <= 4; ++length) {
      SCOPED_TRACE(qlt::FormatC("%s x%d", name, int(length)));
      FindRecordingReadBacks(std::vector<const char*>(length, name));
      ASSERT_EQ(m_units.size(), length);
      ASSERT_EQ(StartAcq(500), 0);
      m_clock.clock().Advance(200000);
      ASSERT_TRUE(ReadersCaughtUp());
      const uint64_t writes = m_units[0]->BulkOutAttempts();
      int status = -1;
      EXPECT_TRUE(qlt::test::RequestsGoOutSideBySide(m_units, [] { return SetAnalogOutputValue(0, 2.0f); }, status))
          << "the units took the level one after the other";
      EXPECT_EQ(status, 0);
      EXPECT_EQ(m_units[0]->BulkOutAttempts(), writes) << "requests only";
      EXPECT_EQ(StopAcq(), 0);
    }
  }
}

// A chain of three like units whose level is several steps (the PR-610's table, trailer and fire;
// the QLT814's block and fire) with one unit's reads stalled: the stalled unit's level is 31, and
// the healthy units take theirs at once, their last step within a few scans of the call, not
// behind the stalled unit.
TEST_F(SyncChainEndToEnd, AStalledUnitOfAChainOfMultiStepUnitsHoldsNoOtherUnitBack) {
  for (const char* name : {"PR-610", "QLT814"}) {
    for (const size_t stalled : {size_t{0}, size_t{2}}) {
      SCOPED_TRACE(std::string(name) + qlt::FormatC(" x3, unit %d stalled", int(stalled)));
      FindRecordingReadBacks({name, name, name});
      ASSERT_EQ(m_units.size(), 3u);
      ASSERT_EQ(StartAcq(500), 0);
      m_clock.clock().Advance(200000);
      ASSERT_TRUE(ReadersCaughtUp());
      EmulatedUnit& stall = *m_units[stalled];
      stall.SetSilent(true);
      ASSERT_TRUE(qlt::test::ReaderWaitsInARead(stall));
      std::vector<uint64_t> requestsBefore, scanAtCall;
      for (const auto& unit : m_units) {
        requestsBefore.push_back(unit->RequestCount());
        scanAtCall.push_back(unit->StreamNow());
      }
      const uint64_t stalledWrites = stall.BulkOutAttempts();
      EXPECT_EQ(SetAnalogOutputValue(0, 2.0f), qlt::kBulkWriteFailed);
      for (size_t k = 0; k < m_units.size(); ++k) {
        if (k == stalled) continue;
        const std::vector<qlt::emu::ControlRecord> requests = m_units[k]->Requests();
        ASSERT_GT(requests.size(), requestsBefore[k]) << "unit " << k << " took its steps";
        EXPECT_LE(requests.back().atScan, scanAtCall[k] + 20) << "unit " << k << " took its level at once";
      }
      stall.SetSilent(false);
      m_clock.clock().Advance(100000);
      EXPECT_EQ(stall.BulkOutAttempts(), stalledWrites) << "the stalled unit's withdrawn write never goes out";
      (void)StopAcq();
    }
  }
}

// A start in which one unit misses its last set-up request, or its start request, fails with 9
// and leaves no unit of the chain streaming; the next start starts them all together.
TEST_F(SyncChainEndToEnd, AFailedSetUpOrStartLeavesNoUnitStreaming) {
  const std::vector<std::vector<const char*>> chains = {
      {"QXR-B2", "Morva-Acquisition", "TRELO"}, {"QLT610", "QLT918"}, {"QLT628", "QX-VX-SKEV"}};
  for (const auto& names : chains) {
    FindRecordingEveryInput(names);
    if (HasFatalFailure()) return;
    // A clean start tells each unit's start request (its last) and the set-up request before it.
    std::vector<std::pair<uint8_t, uint8_t>> setUpAndStart;
    for (const auto& unit : m_units) unit->ClearRequests();
    ASSERT_EQ(StartAcq(500), 0);
    for (const auto& unit : m_units) {
      const std::vector<qlt::emu::ControlRecord> requests = unit->Requests();
      ASSERT_FALSE(requests.empty());
      const uint8_t start = requests.back().request;
      const auto setUp = std::find_if(requests.rbegin(), requests.rend(),
                                      [start](const qlt::emu::ControlRecord& r) { return r.request != start; });
      ASSERT_NE(setUp, requests.rend());
      setUpAndStart.emplace_back(setUp->request, start);
    }
    ASSERT_EQ(StopAcq(), 0);
    for (size_t k = 0; k < m_units.size(); ++k) {
      for (bool startRequest : {false, true}) {
        SCOPED_TRACE(std::string(names[k]) + (startRequest ? " misses its start" : " misses its set-up"));
        const uint8_t request = startRequest ? setUpAndStart[k].second : setUpAndStart[k].first;
        m_units[k]->FaultRequest(request, qlt::emu::ControlFault::kFail);
        EXPECT_EQ(StartAcq(500), 9);
        for (const auto& unit : m_units) EXPECT_FALSE(unit->Streaming()) << unit->Descriptor().ProductId();
        ASSERT_EQ(StartAcq(500), 0);
        ExpectStartedTogether();
        float speed = 0;
        int channels = 0;
        ASSERT_EQ(GetCurrentSamplingInfo(&speed, &channels), 0);
        ReadsOn(channels);
        ASSERT_EQ(StopAcq(), 0);
      }
    }
  }
}

// Every family whose driver keeps what its unit holds (a packet, block, list or table, and the
// record it came from): a level (a fire where the output has no constant level) that the unit
// does not take whole, as its reads stall 3 s (31: its writes never go out) or as it refuses
// the first request queued behind a write (9), is sent whole by the same call once the fault
// ended: the unit takes every write of it again, as on the first call of a fresh search, and 0.
TEST_F(SyncChainEndToEnd, AFailedSendIsSentWholeByTheNextCallOnEveryFamily) {
  struct Family {
    const char* name;
    const char* record;  // fired in place of a level
    int output;
  };
  const char* const train = "DAC_PARAMETERS:0:2:0:0:0:0:0.001:0.01:1:0:4:1:1:1:0.1:0.1:2:0:0:0\n";
  const Family families[] = {
      {"QX-VX-SKEV", train, 0}, {"VU-RA9-S", train, 1}, {"PR-610", nullptr, 0}, {"QLT610", nullptr, 0},
      {"QLT610Z", nullptr, 0},  {"QLT738", nullptr, 1}, {"QLT918", nullptr, 0}, {"QLT814", nullptr, 0},
  };
  enum class Fault { kNone, kStall, kRefused };
  for (const Family& family : families) {
    uint64_t writes = 0;
    // The first request of the clean call queued behind its first write, by its number and its
    // index's low byte, when none like it went before the write.
    std::optional<std::pair<uint8_t, uint8_t>> behind;
    for (const Fault fault : {Fault::kNone, Fault::kStall, Fault::kRefused}) {
      SCOPED_TRACE(qlt::FormatC("%s, output %d, fault %d", family.name, family.output, int(fault)));
      if (fault == Fault::kRefused && !behind) continue;
      FindRecordingReadBacks({family.name});
      ASSERT_EQ(m_units.size(), 1u);
      EmulatedUnit& unit = *m_units[0];
      ASSERT_EQ(StartAcq(500), 0);
      if (family.record != nullptr) {
        const std::string path = m_dir.Write("record.txt", family.record);
        ASSERT_EQ(SetAnalogOutputSequence(unsigned(family.output), path.c_str()), 0);
      }
      const auto call = [&] {
        return family.record != nullptr ? RefireAnalogOutput(family.output) : SetAnalogOutputValue(family.output, 2.0f);
      };
      m_clock.clock().Advance(200000);
      ASSERT_TRUE(ReadersCaughtUp());
      const uint64_t attempts = unit.BulkOutAttempts();
      if (fault == Fault::kNone) {
        // The first call: every write of it goes out.
        unit.ClearRequests();
        ASSERT_EQ(call(), 0);
        writes = unit.BulkOutAttempts() - attempts;
        ASSERT_GT(writes, 0u) << "the call carries a write";
        const std::vector<qlt::emu::ControlRecord> requests = unit.Requests();
        const auto key = [](const qlt::emu::ControlRecord& r) { return std::make_pair(r.request, uint8_t(r.index)); };
        const auto after = std::find_if(requests.begin(), requests.end(),
                                         [&](const qlt::emu::ControlRecord& r) { return r.bulkOutBefore > attempts; });
        if (after != requests.end() &&
            std::none_of(requests.begin(), after, [&](const qlt::emu::ControlRecord& r) { return key(r) == key(*after); }))
          behind = key(*after);
        (void)StopAcq();
        continue;
      }
      const uint64_t before = m_clock.clock().NowUs();
      if (fault == Fault::kStall) {
        ASSERT_TRUE(api_read::StallReads(unit));
        EXPECT_EQ(call(), qlt::kBulkWriteFailed);
        m_clock.clock().Advance(3000000 - std::min<uint64_t>(m_clock.clock().NowUs() - before, 3000000));
        unit.SetSilent(false);
        m_clock.clock().Advance(100000);
        ASSERT_TRUE(ReadersCaughtUp());
        ASSERT_EQ(unit.BulkOutAttempts(), attempts) << "the withdrawn writes never went out";
      } else {
        unit.FaultRequest(behind->first, qlt::emu::ControlFault::kFail, 1, behind->second);
        EXPECT_EQ(call(), qlt::kRequestFailed);
        unit.ClearControlFaults();
      }
      const uint64_t resent = unit.BulkOutAttempts();
      EXPECT_EQ(call(), 0);
      EXPECT_EQ(unit.BulkOutAttempts() - resent, writes) << "the unit takes the send whole";
      EXPECT_EQ(StopAcq(), 0);
    }
  }
}

// Two like units of every family whose level carries a bulk write (the QLT738's current
// stimulator, output 2), the second's or the first's stream ended: it failed the level's write
// (the level gives 31), or its reader ended on a failed read. From then on every output call that
// reaches the unit (the level again, a level of another output, a fire, the digital word, which
// reaches the first unit only) gives 31, and the unit is sent nothing: no request, no write. Its
// stop still reaches it, and after StopAcq the next recording sends it its level again.
TEST_F(SyncChainEndToEnd, AUnitWhoseStreamEndedGives31OnEveryLaterCallAndIsSentNothing) {
  struct Family {
    const char* name;
    int output;  // the unit's output whose level carries a write
  };
  const Family families[] = {{"PR-610", 0}, {"QLT918", 0}, {"QLT814", 0},
                             {"QLT628", 0}, {"QLT610", 0}, {"QLT738", 1}};
  for (const Family& family : families) {
    // Whether the first unit takes the digital word, from a healthy recording.
    std::optional<bool> takesWord;
    for (const auto& [failedRead, k] : {std::pair{false, 1}, std::pair{true, 1}, std::pair{false, 0}}) {
      SCOPED_TRACE(std::string(family.name) + (failedRead ? ", a failed read" : ", a failed write") +
                   qlt::FormatC(" on unit %d", k));
      const int outputs = InputsAndOutputs(family.name).second;
      FindRecordingReadBacks({family.name, family.name});
      ASSERT_EQ(m_units.size(), 2u);
      ASSERT_EQ(StartAcq(500), 0);
      m_clock.clock().Advance(200000);
      ASSERT_TRUE(ReadersCaughtUp());
      if (!takesWord) {
        const size_t before = m_units[0]->RequestCount();
        ASSERT_EQ(SetDigitalOutput(3), 0);
        takesWord = m_units[0]->RequestCount() > before;
      }
      EmulatedUnit& failing = *m_units[size_t(k)];
      if (failedRead) {
        failing.PipeErrorAfter(0);
        m_clock.clock().Advance(10000);
        const auto ended = [] {
          const auto& order = DaqSingleton->m_module.m_syncOrder;
          return std::any_of(order.begin(), order.end(), [](const CDevice* u) { return u->m_usb.m_threadStopped.load(); });
        };
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!ended() && std::chrono::steady_clock::now() < limit)
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        ASSERT_TRUE(ended()) << "the unit's reader ended";
      } else {
        failing.FailBulkOutFrom(1);
        EXPECT_EQ(SetAnalogOutputValue(family.output, 2.0f), qlt::kBulkWriteFailed);
      }
      const size_t requests = failing.RequestCount();
      const uint64_t writes = failing.BulkOutAttempts();
      const std::pair<const char*, std::function<int()>> calls[] = {
          {"the level again", [&] { return SetAnalogOutputValue(family.output, 3.0f); }},
          {"a level of output 1", [&] { return SetAnalogOutputValue(0, 1.0f); }},
          {"a fire of the unit's output", [&] { return RefireAnalogOutput(k * outputs + family.output); }},
          {"the digital word", [&] { return SetDigitalOutput(5); }},
      };
      for (const auto& [what, call] : calls) {
        SCOPED_TRACE(what);
        const bool word = std::string(what) == "the digital word";
        EXPECT_EQ(call(), !word || (k == 0 && *takesWord) ? qlt::kBulkWriteFailed : 0);
        EXPECT_EQ(failing.RequestCount(), requests) << "no request reaches the unit";
        EXPECT_EQ(failing.BulkOutAttempts(), writes) << "no write reaches the unit";
      }
      (void)StopAcq();
      EXPECT_GT(failing.RequestCount(), requests) << "its stop reaches it";
      failing.FailBulkOutFrom(0);
      ASSERT_EQ(StartAcq(500), 0);
      m_clock.clock().Advance(200000);
      ASSERT_TRUE(ReadersCaughtUp());
      EXPECT_EQ(SetAnalogOutputValue(family.output, 2.0f), 0);
      EXPECT_GT(failing.BulkOutAttempts(), writes) << "the next recording sends the level";
      EXPECT_EQ(StopAcq(), 0);
    }
  }
}

// A fault on a unit of every output family, alone and at the head of a chain with a healthy
// QLT918, during an output call, then every later output call (the call again, the output's level
// or fire, the digital word), a stop and a start. Each status is the documented one, and what the
// unit takes is measured against the same calls on a clean recording: a failed write (on the first
// call that writes) ends the unit's stream: 31 on it and on every later call that reaches the unit,
// the digital word included, and the unit is sent nothing until the stop; a refused request (the
// first of the first call that asks one) gives 9 and nothing of the call goes out after it; reads
// stalled 2.5 s, or for good, withdraw the call's steps at its deadline (31 within the bound, and
// none goes out later); a pulled unit gives 7 to every call that reaches it or addresses it as the
// first unit, and to the stop and start, until a new search. A call after a refused or withdrawn
// one goes out as a clean one does; the next recording records and takes the first call as a
// clean recording's does. The Morva-Stimulation's and TRELO's calls carry no bulk write.
TEST_F(SyncChainEndToEnd, EveryOutputCallAfterAFaultGivesItsStatusAndSendsTheUnitOnlyWhatItTakes) {
  struct Family {
    const char* name;
    int output;          // the unit's output the calls are for
    const char* record;  // fired (a pulse program or tone) as the first call; else a level
    bool level;          // the output has a constant level
  };
  const char* const train = "DAC_PARAMETERS:0:2:0:0:0:0:0.001:0.01:1:0:4:1:1:1:0.1:0.1:2:0:0:0\n";
  const char* const tone = "DAC_PARAMETERS:1:50:0:0:0:0:0.001:0:440:0:1:1:0.05:1:0.1:0.1:16:1\n";
  const Family families[] = {
      {"QLT918", 0, nullptr, true}, {"QLT610", 0, nullptr, true},    {"QLT738", 1, nullptr, true},
      {"QLT814", 0, nullptr, true}, {"QLT628", 0, nullptr, true},    {"PR-610", 0, nullptr, true},
      {"QX-VX", 0, train, true},    {"QX-VX-SKEV", 0, train, true},  {"VU-RA9-S", 0, train, true},
      {"Morva-Stimulation", 0, train, false}, {"TRELO", 0, tone, false},
  };
  enum class Fault { kNone, kFailedWrite, kRefused, kStalled, kSilent, kPulled };
  const char* const faultNames[] = {"none", "a failed write", "a refused request", "reads stalled 2.5 s",
                                    "a silent unit", "a pulled unit"};
  // What a unit took of a call: its requests and its bulk writes.
  struct Took {
    size_t requests = 0;
    uint64_t writes = 0;
    bool Any() const { return requests > 0 || writes > 0; }
  };
  const uint64_t bound = (CUSB::kQueuedWriteWaitMs + 100) * 1000 + 2 * qlt::platform::VirtualClock::kWaitStepUs;
  for (const Family& family : families) {
    for (const bool chained : {false, true}) {
      std::vector<const char*> names = {family.name};
      if (chained) names.push_back("QLT918");
      // From the clean recording: what the unit took of each call and the first request of each
      // (by number and index low byte), and what it took of the first call after the stop.
      std::vector<Took> clean;
      std::vector<std::optional<std::pair<uint8_t, uint8_t>>> firstRequest;
      Took cleanAgain;
      for (const Fault fault :
           {Fault::kNone, Fault::kFailedWrite, Fault::kRefused, Fault::kStalled, Fault::kSilent, Fault::kPulled}) {
        // The call the fault meets: the first that writes (a failed write) or asks (a refused
        // request), else the first.
        size_t faultAt = 0;
        if (fault == Fault::kFailedWrite || fault == Fault::kRefused) {
          const auto has = [&](const Took& t) { return fault == Fault::kFailedWrite ? t.writes > 0 : t.requests > 0; };
          faultAt = size_t(std::find_if(clean.begin(), clean.end(), has) - clean.begin());
          if (faultAt == clean.size()) continue;  // no call of the family carries it
        }
        SCOPED_TRACE(std::string(family.name) + (chained ? " ahead of a QLT918, " : " alone, ") +
                     faultNames[int(fault)]);
        FindRecordingReadBacks(names);
        ASSERT_EQ(m_units.size(), names.size());
        EmulatedUnit& unit = *m_units[0];
        ASSERT_EQ(StartAcq(500), 0);
        if (family.record != nullptr) {
          ASSERT_EQ(SetAnalogOutputSequence(unsigned(family.output), m_dir.Write("record.txt", family.record).c_str()), 0);
        }
        m_clock.clock().Advance(200000);
        ASSERT_TRUE(ReadersCaughtUp());
        const auto fire = [&] { return RefireAnalogOutput(family.output); };
        const auto level = [&](float v) { return SetAnalogOutputValue(family.output, v); };
        std::vector<std::pair<const char*, std::function<int()>>> calls;
        calls.emplace_back("the call", [&] { return family.record != nullptr ? fire() : level(2.0f); });
        calls.emplace_back("the call again", [&] { return family.record != nullptr ? fire() : level(3.0f); });
        if (family.record != nullptr && family.level) calls.emplace_back("a level", [&] { return level(1.0f); });
        if (family.record == nullptr) calls.emplace_back("a fire", fire);
        calls.emplace_back("the digital word", [] { return SetDigitalOutput(5); });
        const auto took = [&](size_t requests, uint64_t writes) {
          return Took{unit.RequestCount() - requests, unit.BulkOutAttempts() - writes};
        };
        for (size_t c = 0; c < calls.size(); ++c) {
          SCOPED_TRACE(calls[c].first);
          const size_t requests = unit.RequestCount();
          const uint64_t writes = unit.BulkOutAttempts();
          const bool faulted = c == faultAt;
          if (faulted) {
            if (fault == Fault::kFailedWrite) unit.FailBulkOutFrom(1);
            if (fault == Fault::kRefused)
              unit.FaultRequest(firstRequest[c]->first, qlt::emu::ControlFault::kFail, 1, firstRequest[c]->second);
            if (fault == Fault::kStalled) {
              unit.SilentUntil(m_clock.clock().NowUs() + 2500000);
              ASSERT_TRUE(qlt::test::ReaderWaitsInARead(unit));
            }
            if (fault == Fault::kSilent) {
              ASSERT_TRUE(api_read::StallReads(unit));
            }
            if (fault == Fault::kPulled) unit.Unplug();
          }
          const uint64_t before = m_clock.clock().NowUs();
          const int status = calls[c].second();
          const uint64_t spent = m_clock.clock().NowUs() - before;
          const Took t = took(requests, writes);
          if (fault == Fault::kNone) {
            EXPECT_EQ(status, 0);
            clean.push_back(t);
            const std::vector<qlt::emu::ControlRecord> log = unit.Requests();
            firstRequest.push_back(t.requests > 0 ? std::optional(std::make_pair(log[requests].request,
                                                                                 uint8_t(log[requests].index)))
                                                  : std::nullopt);
            continue;
          }
          const bool reaches = clean[c].Any();
          if (c < faultAt || (!faulted && (fault == Fault::kRefused || fault == Fault::kStalled))) {
            // Before the fault, and after a refused or withdrawn call: as on a clean recording.
            EXPECT_EQ(status, 0);
            EXPECT_EQ(t.Any(), reaches);
            // The next call after a refused or withdrawn one sends the output whole.
            if (c == 1 && faultAt == 0) {
              EXPECT_EQ(t.requests, clean[0].requests);
              EXPECT_EQ(t.writes, clean[0].writes);
            }
            continue;
          }
          switch (fault) {
            case Fault::kFailedWrite:
            case Fault::kSilent:
              // The stream ended (or the reader waits on for good): every call that reaches the
              // unit gives 31, and after the failed write the unit is sent nothing.
              EXPECT_EQ(status, reaches ? qlt::kBulkWriteFailed : 0);
              if (fault == Fault::kSilent) {
                EXPECT_LE(spent, bound);
                EXPECT_FALSE(t.Any()) << "a withdrawn step never goes out";
              } else if (!faulted) {
                EXPECT_FALSE(t.Any()) << t.requests << " requests, " << t.writes << " writes";
              }
              break;
            case Fault::kRefused: {
              EXPECT_EQ(status, qlt::kRequestFailed);
              const std::vector<qlt::emu::ControlRecord> log = unit.Requests();
              ASSERT_GT(log.size(), requests);
              EXPECT_FALSE(log[requests].ok);
              EXPECT_EQ(log.size(), requests + 1) << "no request of the call after the refused one";
              EXPECT_EQ(unit.BulkOutAttempts(), log[requests].bulkOutBefore) << "nor a write";
              break;
            }
            case Fault::kStalled: {
              EXPECT_EQ(status, reaches ? qlt::kBulkWriteFailed : 0);
              EXPECT_LE(spent, bound);
              // The stall ends: the withdrawn steps never go out.
              m_clock.clock().Advance(2600000 - std::min<uint64_t>(spent, 2500000));
              ASSERT_TRUE(ReadersCaughtUp());
              const Took after = took(requests, writes);
              EXPECT_FALSE(after.Any()) << after.requests << " requests, " << after.writes << " writes";
              break;
            }
            case Fault::kPulled: {
              // The digital word addresses the first unit, whether or not it takes a word.
              const bool word = c + 1 == calls.size();
              EXPECT_EQ(status, reaches || word ? qlt::kNoUnit : 0);
              EXPECT_FALSE(t.Any());
              break;
            }
            case Fault::kNone:
              break;
          }
        }
        // A stop and a start: the next recording records, and takes the first call again.
        const size_t requests = unit.RequestCount();
        const int stopped = StopAcq();
        if (fault == Fault::kPulled) {
          EXPECT_EQ(stopped, qlt::kNoUnit);
          EXPECT_EQ(StartAcq(500), qlt::kNoUnit) << "until a new search";
          unit.Replug();
          int model = 0;
          char name[32] = {}, instance[32] = {};
          ASSERT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
        } else {
          EXPECT_EQ(stopped, 0);
          EXPECT_GT(unit.RequestCount(), requests) << "its stop reaches it";
        }
        unit.FailBulkOutFrom(0);
        unit.SetSilent(false);
        ASSERT_EQ(StartAcq(500), 0);
        if (family.record != nullptr) {
          ASSERT_EQ(SetAnalogOutputSequence(unsigned(family.output), m_dir.Write("record.txt", family.record).c_str()), 0);
        }
        ReadsAtItsSpeed(200);
        ASSERT_TRUE(ReadersCaughtUp());
        const size_t againRequests = unit.RequestCount();
        const uint64_t againWrites = unit.BulkOutAttempts();
        EXPECT_EQ(calls[0].second(), 0);
        const Took again = took(againRequests, againWrites);
        if (fault == Fault::kNone) {
          cleanAgain = again;
        } else {
          EXPECT_EQ(again.requests, cleanAgain.requests) << "the next recording takes the call as a clean one does";
          EXPECT_EQ(again.writes, cleanAgain.writes);
        }
        EXPECT_EQ(StopAcq(), 0);
      }
    }
  }
}

// Every control request taking 4.5 s (inside the 5 s pipe time-out) on one unit, alone and behind
// a QLT918: the same status both ways, within the call's second plus one pipe time-out, and no
// request of the call goes out from the caller's thread (the unit's reader sends it, and nobody
// sleeps a pause on the caller). A level, or a fire of a pulse program where the output has no
// constant level.
TEST_F(SyncChainEndToEnd, SlowRequestsGiveTheSameStatusAloneAndInAChainFromTheReader) {
  constexpr uint64_t kRequestUs = 4500000;
  const char* const train = "DAC_PARAMETERS:0:2:0:0:0:0:0.001:0.01:1:0:4:1:1:1:0.1:0.1:2:0:0:0\n";
  struct Family {
    const char* name;
    const char* record;  // fired in place of a level
  };
  const Family families[] = {
      {"QLT738", nullptr}, {"QX-VX", nullptr}, {"VU-RA9-S", nullptr}, {"PR-610", nullptr}, {"Morva-Stimulation", train}};
  // The bound, and what a family's pauses between its steps add to it (at most 100 ms each).
  const uint64_t bound = (CUSB::kQueuedWriteWaitMs + CUSB::kPipeTimeoutMs + 100) * 1000;
  const int partnerOutputs = InputsAndOutputs("QLT918").second;
  for (const Family& family : families) {
    std::optional<int> alone;
    for (const bool chained : {false, true}) {
      SCOPED_TRACE(std::string(family.name) + (chained ? " behind a QLT918" : " alone"));
      std::vector<const char*> names = {family.name};
      if (chained) names.insert(names.begin(), "QLT918");
      FindRecordingReadBacks(names);
      ASSERT_EQ(m_units.size(), names.size());
      const int output = chained ? partnerOutputs : 0;
      ASSERT_EQ(StartAcq(500), 0);
      if (family.record != nullptr) {
        ASSERT_EQ(SetAnalogOutputSequence(unsigned(output), m_dir.Write("record.txt", family.record).c_str()), 0);
      }
      m_clock.clock().Advance(200000);
      ASSERT_TRUE(ReadersCaughtUp());
      EmulatedUnit& unit = *m_units.back();
      const size_t before = unit.RequestCount();
      unit.SlowControl(kRequestUs);
      const uint64_t start = m_clock.clock().NowUs();
      const int status = family.record != nullptr ? RefireAnalogOutput(output) : SetAnalogOutputValue(0, 2.0f);
      const uint64_t took = m_clock.clock().NowUs() - start;
      unit.SlowControl(0);
      EXPECT_LE(took, bound);
      const std::vector<qlt::emu::ControlRecord> requests = unit.Requests();
      ASSERT_GT(requests.size(), before) << "the unit took a request of the call";
      for (size_t r = before; r < requests.size(); ++r)
        EXPECT_NE(requests[r].thread, std::this_thread::get_id()) << "request " << int(requests[r].request);
      if (!alone)
        alone = status;
      else
        EXPECT_EQ(status, *alone) << "the same status alone and in a chain";
      m_clock.clock().Advance(uint64_t{CUSB::kPipeTimeoutMs} * 1000);
      (void)StopAcq();
    }
  }
}

// A QX-VX-SKEV and a VU-RA9-S, the second's reader held 100 ms in a read: each unit's display line
// goes out before its own level, and the late unit holds the other back in nothing: the first
// unit takes its whole level before the late unit takes its line. Both give 0.
TEST_F(SyncChainEndToEnd, EachUnitsDisplayLineGoesBeforeItsLevelAndALateReaderHoldsNoOtherBack) {
  FindRecordingReadBacks({"QX-VX-SKEV", "VU-RA9-S"});
  ASSERT_EQ(m_units.size(), 2u);
  ASSERT_EQ(StartAcq(500), 0);
  m_clock.clock().Advance(200000);
  ASSERT_TRUE(ReadersCaughtUp());
  std::vector<size_t> before;
  for (const auto& unit : m_units) before.push_back(unit->RequestCount());
  m_units[1]->SilentUntil(m_clock.clock().NowUs() + 100000);
  ASSERT_TRUE(qlt::test::ReaderWaitsInARead(*m_units[1]));
  EXPECT_EQ(SetAnalogOutputValue(0, 2.0f), 0);
  std::vector<std::vector<qlt::emu::ControlRecord>> calls;
  for (size_t k = 0; k < m_units.size(); ++k) {
    const std::vector<qlt::emu::ControlRecord> all = m_units[k]->Requests();
    calls.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(before[k]), all.end());
    ASSERT_GE(calls.back().size(), 2u) << "unit " << k;
    EXPECT_EQ(calls.back().front().request, 'E') << "unit " << k << ": the display line first";
  }
  EXPECT_LT(calls[0].back().atUs, calls[1].front().atUs) << "the first unit is not held back";
  EXPECT_EQ(StopAcq(), 0);
}

// A chain with no reader (between recordings, after a start and a stop, and before its first
// start), one unit's level write taking 4.5 s (inside its pipe's time-out), in either order. Each
// unit's link plays its own steps, so the slow unit spends no other unit's share of the call's
// deadline: the call gives 0 and both units take the level whole, whichever unit is slow. The
// slow write begins once the other unit took its steps: so the verdict needs no race between the
// two units' threads on the virtual clock (played one after the other, a unit after the slow one
// never comes, and that write waits 10 s of real time in vain).
TEST_F(SyncChainEndToEnd, WithNoReaderEachUnitPlaysItsOwnStepsWhicheverIsSlow) {
  const std::vector<const char*> chains[] = {
      {"QLT918", "QLT918"}, {"QLT610", "QLT610"}, {"QLT814", "QLT814"}, {"QLT918", "QLT814"}};
  struct Took {
    size_t requests = 0;
    uint64_t writes = 0;
  };
  for (const std::vector<const char*>& chain : chains) {
    for (const bool started : {false, true}) {
      SCOPED_TRACE(std::string(chain[0]) + "," + chain[1] +
                   (started ? ", between recordings" : ", before the first start"));
      const auto prepare = [&] {
        FindRecordingReadBacks(chain);
        ASSERT_EQ(m_units.size(), 2u);
        if (started) {
          ASSERT_EQ(StartAcq(500), 0);
          m_clock.clock().Advance(200000);
          ASSERT_TRUE(ReadersCaughtUp());
          ASSERT_EQ(StopAcq(), 0);
        }
      };
      std::vector<Took> before(2);
      const auto mark = [&] {
        for (size_t k = 0; k < 2; ++k) before[k] = {m_units[k]->RequestCount(), m_units[k]->BulkOutAttempts()};
      };
      const auto since = [&](size_t k) {
        return Took{m_units[k]->RequestCount() - before[k].requests, m_units[k]->BulkOutAttempts() - before[k].writes};
      };
      // What each unit takes of a clean call, and the requests it takes ahead of its write.
      ASSERT_NO_FATAL_FAILURE(prepare());
      mark();
      ASSERT_EQ(SetAnalogOutputValue(0, 1.0f), 0);
      std::vector<Took> clean = {since(0), since(1)};
      std::vector<size_t> aheadOfWrite(2, 0);
      for (size_t k = 0; k < 2; ++k) {
        ASSERT_GT(clean[k].writes, 0u) << "unit " << k;
        const std::vector<qlt::emu::ControlRecord> all = m_units[k]->Requests();
        for (size_t r = before[k].requests; r < all.size(); ++r)
          aheadOfWrite[k] += all[r].bulkOutBefore == before[k].writes ? 1 : 0;
      }
      for (const size_t slow : {size_t{0}, size_t{1}}) {
        SCOPED_TRACE(qlt::FormatC("unit %d slow", int(slow)));
        const size_t other = 1 - slow;
        ASSERT_NO_FATAL_FAILURE(prepare());
        mark();
        EmulatedUnit& slowUnit = *m_units[slow];
        slowUnit.SlowBulkOut(1, 4500000);
        const auto otherTookItAll = [&] {
          const Took t = since(other);
          return t.requests >= clean[other].requests && t.writes >= clean[other].writes;
        };
        slowUnit.NoticeRequests([&] {
          if (slowUnit.RequestCount() != before[slow].requests + aheadOfWrite[slow] ||
              slowUnit.BulkOutAttempts() != before[slow].writes)
            return;
          // The slow write: it begins once the other unit took its steps (at most 10 s of real
          // time, which a loaded machine meets; a unit played after this one never comes).
          const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
          while (!otherTookItAll() && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        });
        EXPECT_EQ(SetAnalogOutputValue(0, 2.0f), 0);
        slowUnit.NoticeRequests(nullptr);
        for (const size_t k : {slow, other}) {
          SCOPED_TRACE(k == slow ? "the slow unit" : "the other unit");
          EXPECT_EQ(since(k).requests, clean[k].requests) << "it takes the level whole";
          EXPECT_EQ(since(k).writes, clean[k].writes);
          EXPECT_EQ(m_units[k]->BulkOut().size(), m_units[k]->BulkOutAttempts()) << "its writes went out";
        }
      }
    }
  }
}

}  // namespace
