// The exports called in unusual orders against emulated QLT9xx units: starts and stops
// repeated, searches, loads and closes during an acquisition, outputs before any search,
// units that vanish or fall silent. Every call must return a sensible status, no call may
// hang, and the library must stay usable for a normal acquisition afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "config/SettingsTestSupport.h"
#include "devices/OnDemandBus.h"
#include "emulator/EmulatedBus.h"
#include "emulator/Registry.h"
#include "emulator/qlt9xx/EmulatedQlt9xx.h"
#include "platform/Clock.h"
#include "platform/usb/UsbBackend.h"
#include "qltDAQ.h"
#include "support/AcquisitionSupport.h"
#include "util/Status.h"

namespace {

using qlt::emu::EmulatedQlt9xx;

enum class Op {
  kOpen,
  kClose,
  kLoad,          // settings: inputs 1-4, the stimulator read-back, the digital word
  kLoadOther,     // settings: inputs 1-2 only
  kLoadTwo,       // settings for two units: inputs 1-2 of each, both stimulator read-backs
  kLoadMissing,   // a path that does not exist
  kFind,
  kStart,         // StartAcq(arg)
  kStop,
  kRead,          // pushes arg scans on every unit and asks for arg scans
  kReadAll,       // asks for every scan there is (numScans below 1)
  kReadChannel,   // channel 0, count arg
  kSetValue,      // SetAnalogOutputValue(arg, 1.5)
  kSetSeqMissing, // SetAnalogOutputSequence(0, missing file)
  kSetSeqGarbage, // SetAnalogOutputSequence(0, file of junk bytes)
  kRefire,        // RefireAnalogOutput(arg)
  kSetDig,
  kUnplug,        // unit arg leaves the bus
  kSilence,       // unit arg stops sending
  kFailIdentity,  // unit 0 fails its next identity request
  kFailStop,      // unit 0 fails its next stop request
};

constexpr int kAny = -1000;

struct Step {
  Op op;
  int expect = kAny;  // status; kAny: any status, the call only has to return
  int arg = 0;
  int scans = kAny;   // reads: scans delivered
};

struct Case {
  const char* name;
  const char* units;
  std::vector<Step> steps;
};

std::string Member(const char* analogUsed, const char* dacUsed, const char* digInUsed, int channels) {
  return std::string("SPEED 1000\nANALOG_CH_USED ") + analogUsed + "\nDAC_CHANNELS_USED " + dacUsed +
         "\nDIN_CHANNELS_USED " + digInUsed + "\nNUM_CHANNELS " + std::to_string(channels) +
         "\nEND_HEADER\nEND_ACQUISITION_SETTINGS\n";
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

constexpr int kOk = qlt::kOk;
constexpr int kNoUnit = qlt::kNoUnit;

// clang-format off
const Case kCases[] = {
  {"StartTwice", "QLT918", {
    {Op::kOpen}, {Op::kLoad, kOk}, {Op::kFind, kOk}, {Op::kStart, kOk, 100}, {Op::kStart, kOk, 100},
    {Op::kRead, kOk, 100, 100}, {Op::kStop, kOk}}},
  {"StopTwiceThenRead", "QLT918", {
    {Op::kOpen}, {Op::kLoad, kOk}, {Op::kFind, kOk}, {Op::kStart, kOk, 100}, {Op::kRead, kOk, 50, 50},
    {Op::kStop, kOk}, {Op::kStop, kOk}, {Op::kRead, kNoUnit, 10, 0}, {Op::kReadChannel, kOk, 50},
    {Op::kStart, kOk, 100}, {Op::kRead, kOk, 100, 100}}},
  {"FindDuringAcquisition", "QLT918", {
    {Op::kOpen}, {Op::kLoad, kOk}, {Op::kFind, kOk}, {Op::kStart, kOk, 100}, {Op::kRead, kOk, 20, 20},
    {Op::kFind, kOk}, {Op::kRead, kNoUnit, 10, 0}, {Op::kReadChannel, qlt::kNoReadYet, 20}, {Op::kStart, kOk, 100},
    {Op::kRead, kOk, 100, 100}, {Op::kStop, kOk}}},
  {"LoadOtherAfterFind", "QLT918", {
    // A load after the search is described by the units at once, as one before it: the
    // archive names no channel record, the units give each channel its record, the start runs.
    {Op::kOpen}, {Op::kLoad, kOk}, {Op::kFind, kOk}, {Op::kLoadOther, kOk},
    {Op::kStart, kOk, 100}, {Op::kRead, kOk, 100, 100}, {Op::kStop, kOk}, {Op::kFind, kOk}, {Op::kStart, kOk, 100},
    {Op::kRead, kOk, 100, 100}, {Op::kStop, kOk}}},
  {"LoadDuringAcquisition", "QLT918", {
    {Op::kOpen}, {Op::kLoad, kOk}, {Op::kFind, kOk}, {Op::kStart, kOk, 100}, {Op::kLoadOther, kOk},
    {Op::kRead, kOk, 100, 100}, {Op::kReadChannel, kOk, 100}, {Op::kStart, kOk, 100},
    {Op::kRead, kOk, 100, 100}, {Op::kStop, kOk}, {Op::kFind, kOk}, {Op::kStart, kOk, 100},
    {Op::kRead, kOk, 100, 100}, {Op::kStop, kOk}}},
  {"CloseDuringAcquisition", "QLT918", {
    {Op::kOpen}, {Op::kLoad, kOk}, {Op::kFind, kOk}, {Op::kStart, kOk, 100}, {Op::kRead, kOk, 10, 10},
    {Op::kClose}, {Op::kRead, kNoUnit, 10, 0}, {Op::kReadChannel, kNoUnit, 10}, {Op::kStop, kOk},
    {Op::kOpen}, {Op::kLoad, kOk}, {Op::kFind, kOk}, {Op::kStart, kOk, 100}, {Op::kRead, kOk, 100, 100}}},
  {"CloseWhileAUnitFails", "QLT918,QLT926", {
    {Op::kOpen}, {Op::kLoadTwo, kOk}, {Op::kFind, kOk}, {Op::kStart, kOk, 50}, {Op::kUnplug, kAny, 1},
    {Op::kClose}, {Op::kOpen}, {Op::kLoadTwo, kOk}, {Op::kFind, kOk}, {Op::kStart, kOk, 50},
    {Op::kRead, kOk, 50, 50}}},
  {"OutputsBeforeOpenAndFind", "QLT918", {
    {Op::kSetValue, kNoUnit}, {Op::kRefire, kNoUnit}, {Op::kSetSeqMissing, kNoUnit}, {Op::kSetDig, kOk},
    {Op::kRead, kNoUnit, 10, 0}, {Op::kReadChannel, kNoUnit, 10}, {Op::kStart, kNoUnit, 10}, {Op::kStop, kOk},
    {Op::kOpen}, {Op::kSetValue, kOk}, {Op::kRefire, kOk}, {Op::kSetSeqMissing, qlt::kSettingsUnreadable}, {Op::kSetDig, kOk},
    {Op::kReadChannel, qlt::kNoReadYet, 10}, {Op::kStart, kNoUnit, 10}, {Op::kRead, kNoUnit, 10, 0},
    {Op::kStop, kNoUnit}, {Op::kLoad, kOk}, {Op::kFind, kOk}, {Op::kStart, kOk, 100},
    {Op::kRead, kOk, 100, 100}}},
  {"SequenceFromMissingOrJunkFile", "QLT918", {
    {Op::kOpen}, {Op::kLoad, kOk}, {Op::kFind, kOk}, {Op::kSetSeqMissing, qlt::kSettingsUnreadable},
    {Op::kSetSeqGarbage, qlt::kSettingsUnreadable}, {Op::kStart, kOk, 100},
    {Op::kSetSeqMissing, qlt::kSettingsUnreadable}, {Op::kSetSeqGarbage, qlt::kSettingsUnreadable}, {Op::kRefire, kOk},
    {Op::kRead, kOk, 100, 100}, {Op::kStop, kOk}}},
  {"LoadMissingKeepsTheSettings", "QLT918", {
    {Op::kOpen}, {Op::kLoad, kOk}, {Op::kLoadMissing, qlt::kSettingsUnreadable}, {Op::kFind, kOk},
    {Op::kStart, kOk, 100}, {Op::kRead, kOk, 100, 100}}},
  {"ZeroAndHugeScansPerRead", "QLT918", {
    {Op::kOpen}, {Op::kLoad, kOk}, {Op::kFind, kOk}, {Op::kStart, qlt::kSettingsUnreadable, 0x7FFFFFFF},
    {Op::kRead, kNoUnit, 10, 0}, {Op::kStart, qlt::kSettingsUnreadable, 0}, {Op::kRead, kNoUnit, 10, 0},
    {Op::kStart, kOk, 100}, {Op::kRead, kOk, 100, 100}, {Op::kStart, qlt::kSettingsUnreadable, 0},
    {Op::kRead, kOk, 100, 100}}},
  {"UnitUnpluggedDuringAcquisition", "QLT918", {
    {Op::kOpen}, {Op::kLoad, kOk}, {Op::kFind, kOk}, {Op::kStart, kOk, 100}, {Op::kRead, kOk, 10, 10},
    // Neither the level nor the digital outputs reach the pulled unit: it is gone (7).
    {Op::kUnplug, kAny, 0}, {Op::kRead, qlt::kPipeFailure, 10, 0}, {Op::kSetValue, kNoUnit},
    {Op::kSetDig, kNoUnit},
    // The stop and the start find the unit gone (7), and so does the stop after the start that
    // failed; nothing is acquiring then.
    {Op::kStop, kNoUnit}, {Op::kStart, kNoUnit, 100}, {Op::kRead, kNoUnit, 10, 0}, {Op::kStop, kNoUnit},
    {Op::kStop, kOk}, {Op::kFind, kOk}, {Op::kStart, kNoUnit, 100}}},
  // The unit whose identity cannot be read takes no part in the recording: the start and the
  // stop find no unit (7) until a search finds it readable.
  {"IdentityUnreadableAtTheSearch", "QLT918", {
    {Op::kOpen}, {Op::kLoad, kOk}, {Op::kFailIdentity}, {Op::kFind, kOk}, {Op::kStart, kNoUnit, 100},
    {Op::kRead, kAny, 10, 0}, {Op::kStop, kNoUnit}, {Op::kFind, kOk}, {Op::kStart, kOk, 100},
    {Op::kRead, kOk, 100, 100}}},
  {"StopRequestFails", "QLT918", {
    {Op::kOpen}, {Op::kLoad, kOk}, {Op::kFind, kOk}, {Op::kStart, kOk, 100}, {Op::kRead, kOk, 10, 10},
    {Op::kFailStop}, {Op::kStop, qlt::kRequestFailed}, {Op::kRead, kNoUnit, 10, 0}, {Op::kStart, kOk, 100},
    {Op::kRead, kOk, 100, 100}, {Op::kStop, kOk}}},
  {"UnitSilentDuringRead", "QLT918", {
    {Op::kOpen}, {Op::kLoad, kOk}, {Op::kFind, kOk}, {Op::kStart, kOk, 100}, {Op::kSilence, kAny, 0},
    {Op::kRead, kAny, 100, 0}, {Op::kStop, kOk}}},
  {"TwoUnitsStartTwiceFindAndLoadDuring", "QLT918,QLT926", {
    {Op::kOpen}, {Op::kLoadTwo, kOk}, {Op::kFind, kOk}, {Op::kStart, kOk, 50}, {Op::kStart, kOk, 50},
    {Op::kRead, kOk, 50, 50}, {Op::kLoadOther, kOk}, {Op::kRead, kOk, 50, 50}, {Op::kFind, kOk},
    // The second unit records nothing and is not started: a level reaching its output cannot
    // play (14, no unit takes it), and its output keeps its record (off: the fire plays nothing).
    {Op::kRead, kNoUnit, 10, 0}, {Op::kStart, kOk, 50}, {Op::kRead, kOk, 50, 50},
    {Op::kSetValue, qlt::kNoChannelEnabled}, {Op::kRefire, kOk, 1}, {Op::kRefire, kOk, 0}, {Op::kStop, kOk},
    {Op::kStop, kOk}}},
  {"TwoUnitsSecondUnpluggedDuringAcquisition", "QLT918,QLT926", {
    {Op::kOpen}, {Op::kLoadTwo, kOk}, {Op::kFind, kOk}, {Op::kStart, kOk, 50}, {Op::kRead, kOk, 50, 50},
    {Op::kUnplug, kAny, 1}, {Op::kRead, qlt::kPipeFailure, 10}, {Op::kStop, kNoUnit}, {Op::kClose}}},
  {"TwoUnitsFirstUnpluggedDuringAcquisition", "QLT918,QLT926", {
    {Op::kOpen}, {Op::kLoadTwo, kOk}, {Op::kFind, kOk}, {Op::kStart, kOk, 50}, {Op::kRead, kOk, 50, 50},
    {Op::kUnplug, kAny, 0}, {Op::kRead, qlt::kPipeFailure, 10, 0}, {Op::kReadChannel, qlt::kNoReadYet, 10}, {Op::kStop, kNoUnit},
    {Op::kFind, kOk}, {Op::kStart, kOk, 50}, {Op::kRead, kOk, 50, 50}}},
};
// clang-format on

class CallOrder : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    m_onDemand = std::make_unique<qlt::test::OnDemandQlt9xxBus>(GetParam().units);
    m_bus = m_onDemand->bus;
    ASSERT_NE(m_bus, nullptr);
    m_units = m_onDemand->units;
    m_settings = m_dir.Write("settings.zip", settings_test::MakeZip({{"acq_setting.txt", Member("1111", "1", "1", 6)}}));
    m_other = m_dir.Write("other.zip", settings_test::MakeZip({{"acq_setting.txt", Member("11", "0", "0", 2)}}));
    m_two = m_dir.Write("two.zip", settings_test::MakeZip({{"acq_setting.txt", Member("1100000011", "11", "0", 6)}}));
    static const char kJunk[] = "\x07\xff\xff\xff\x7f garbage \x01\x02";
    m_junk = m_dir.Write("junk.stim", std::string(kJunk, sizeof kJunk - 1));
  }
  void TearDown() override {
    StopAcq();
    CloseQueltDevice();
    m_onDemand.reset();
  }

  // Runs one step; returns its status (kAny for the bool exports).
  int Run(const Step& step, int& scans) {
    scans = kAny;
    switch (step.op) {
      case Op::kOpen: return OpenQueltDevice(nullptr) ? kOk : 1;
      case Op::kClose: return CloseQueltDevice() ? kOk : 1;
      case Op::kLoad: return LoadConfiguration(m_settings.c_str());
      case Op::kLoadOther: return LoadConfiguration(m_other.c_str());
      case Op::kLoadTwo: return LoadConfiguration(m_two.c_str());
      case Op::kLoadMissing: return LoadConfiguration((m_dir.Path() + "/none.zip").c_str());
      case Op::kFind: {
        int model = 0;
        char name[32] = {}, instance[32] = {};
        return FindHardware(&model, name, sizeof name, instance, sizeof instance);
      }
      case Op::kStart: {
        std::vector<size_t> starts;
        for (auto& u : m_units) starts.push_back(u->RequestsFor(0x04).size());
        const int r = StartAcq(static_cast<unsigned>(step.arg));
        m_started.clear();
        for (size_t i = 0; i < m_units.size(); ++i)
          if (m_units[i]->RequestsFor(0x04).size() > starts[i] && r == kOk) m_started.push_back(m_units[i].get());
        return r;
      }
      case Op::kStop: return StopAcq();
      case Op::kRead:
      case Op::kReadAll: {
        if (step.op == Op::kRead)
          for (auto& u : m_units) {
            const uint64_t before = u->BytesRead();
            u->PushScans(uint64_t(step.arg));
            // A read that expects scans gets them once each unit of the acquisition has handed
            // them to its link's reader thread: the read's bound runs on virtual time, which
            // the waiting read itself moves on, so it must not race a reader thread that the
            // machine has not scheduled yet.
            if (step.scans != kAny && step.scans > 0 && Started(*u)) {
              const uint64_t due = before + uint64_t(step.arg) * u->WordsPerScan() * 2;
              EXPECT_TRUE(qlt::test::AwaitCondition([&] { return u->BytesRead() >= due; }));
            }
          }
        std::vector<float> values(size_t(std::max(step.arg, 1)) * 64, 0.0f);
        int got = step.op == Op::kRead ? step.arg : 0, marker = 0;
        char mark[16] = {};
        const int r = ReadDataFromDevice(&got, &marker, mark, sizeof mark, values.data(), int(values.size()));
        scans = got;
        return r;
      }
      case Op::kReadChannel: {
        std::vector<float> values(size_t(std::max(step.arg, 1)), 0.0f);
        unsigned count = static_cast<unsigned>(step.arg);
        const int r = ReadChannelData(0, values.data(), &count);
        EXPECT_LE(count, unsigned(std::max(step.arg, 0)));
        return r;
      }
      case Op::kSetValue: return SetAnalogOutputValue(step.arg, 1.5f);
      case Op::kSetSeqMissing: return SetAnalogOutputSequence(0, (m_dir.Path() + "/none.stim").c_str());
      case Op::kSetSeqGarbage: return SetAnalogOutputSequence(0, m_junk.c_str());
      case Op::kRefire: return RefireAnalogOutput(step.arg);
      case Op::kSetDig: return SetDigitalOutput(0x3);
      case Op::kUnplug: m_bus->Unplug(size_t(step.arg)); return kAny;
      case Op::kSilence: m_units[size_t(step.arg)]->SetSilent(true); return kAny;
      case Op::kFailIdentity: m_units[0]->FaultRequest(0x00, qlt::emu::ControlFault::kFail); return kAny;
      case Op::kFailStop: m_units[0]->FaultRequest(0x03, qlt::emu::ControlFault::kFail); return kAny;
    }
    return kAny;
  }

  // The unit was started by the last StartAcq that succeeded.
  bool Started(const EmulatedQlt9xx& unit) const {
    return std::find(m_started.begin(), m_started.end(), &unit) != m_started.end();
  }

  qlt::platform::ScopedVirtualClock m_clock;
  std::unique_ptr<qlt::test::OnDemandQlt9xxBus> m_onDemand;
  std::shared_ptr<qlt::emu::EmulatedBus> m_bus;
  std::vector<std::shared_ptr<EmulatedQlt9xx>> m_units;
  std::vector<const EmulatedQlt9xx*> m_started;
  settings_test::TempDir m_dir;
  std::string m_settings, m_other, m_two, m_junk;
};

TEST_P(CallOrder, EveryCallReturnsASensibleStatus) {
  const Case& c = GetParam();
  for (size_t i = 0; i < c.steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    const Step& step = c.steps[i];
    int scans = kAny;
    const int r = Run(step, scans);
    if (step.expect != kAny) {
      EXPECT_EQ(r, step.expect);
    }
    if (step.scans != kAny) {
      EXPECT_EQ(scans, step.scans);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Exports, CallOrder, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
