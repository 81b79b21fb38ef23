// A host thread cancelled inside each of the 18 calls during a recording, on one QLT918 and on a
// QLT918 and QLT610 chain on the emulated bus: the call runs to its end with the cancel pending
// (no close, trace write, lock or unit request inside it acts on it), the cancel acts once it has
// returned, a read waiting for its scans is the one call the thread ends inside, and afterwards
// reads, levels, the stop and the close work, every unit taking its stop. A thread of the
// asynchronous type, cancelled as a call's request reaches a unit, ends once the call's work is done;
// one that loops a fast call ends wherever the cancel lands.
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/SettingsTestSupport.h"
#include "devices/EmulatedApiSupport.h"
#include "emulator/EmulatedBus.h"
#include "emulator/Registry.h"
#include "platform/usb/UsbBackend.h"
#include "support/AcquisitionSupport.h"
#include "support/CancelInCall.h"

namespace {

using qlt::test::CancelledUnit;

// The units of a recording: the model and its stop request's value.
struct CancelModel {
  const char* model;
  uint16_t stopValue;
};

// A settings archive of 500 scans a second, the analog inputs `analogUsed` names and output 0:
// `channels` channels in all.
std::string CancelArchive(const settings_test::TempDir& dir, const char* analogUsed, int channels) {
  return dir.Write("settings.zip", settings_test::MakeZip({{"acq_setting.txt",
                                                            std::string("SPEED 500\nANALOG_CH_USED ") + analogUsed +
                                                                "\nDAC_CHANNELS_USED 1\nDIN_CHANNELS_USED 0\n"
                                                                "NUM_CHANNELS " +
                                                                std::to_string(channels) +
                                                                "\nEND_HEADER\nEND_ACQUISITION_SETTINGS\n"}}));
}

// The units of `set`, paced, on the emulated bus, recording their first inputs.
std::vector<CancelledUnit> RecordOnTheEmulatedBus(const std::vector<CancelModel>& set) {
  std::vector<CancelledUnit> units;
  std::vector<std::shared_ptr<qlt::emu::EmulatedUnit>> bused;
  for (const CancelModel& m : set) {
    units.push_back({qlt::emu::MakeUnit(m.model), m.stopValue});
    units.back().unit->SetPacing(qlt::emu::StreamPacing::kPaced);
    bused.push_back(units.back().unit);
  }
  qlt::usb::SetBackend(std::make_shared<qlt::emu::EmulatedBus>(bused));
  qlt::test::StartFirstInputOfEveryUnit(units.size(), qlt::test::kCancelledScansPerRead);
  return units;
}

TEST(CancelInCall, EveryCallReturnsWholeAndTheProcessRecordsOn) {
  const std::vector<std::vector<CancelModel>> sets = {{{"QLT918", 0x7FFF}},
                                                      {{"QLT918", 0x7FFF}, {"QLT610", 0x8000}}};
  settings_test::TempDir dir;
  const std::string archive = CancelArchive(dir, "1", 2);
  const std::string record =
      dir.Write("record.txt", "DAC_PARAMETERS:0:0:5:0:0:0:0.001:0:0:0:1:1:10:1:0.1:0.1:5:0:0:0\n");
  for (const auto& set : sets) {
    SCOPED_TRACE(std::string(set[0].model) + (set.size() > 1 ? " and " + std::string(set[1].model) : ""));
    for (const qlt::test::CancelledCall& call : qlt::test::EveryCancelledCall(archive, record)) {
      for (const qlt::test::CancelSent how : qlt::test::WaysToCancel(call)) {
        const std::vector<CancelledUnit> units = RecordOnTheEmulatedBus(set);
        qlt::test::CancelInsideAndRecordOn(call, units, how);
        StopAcq();
        CloseQueltDevice();
        qlt::usb::SetBackend(nullptr);
      }
    }
  }
}

// A thread of the asynchronous type that loops a fast call, cancelled wherever the loop is, a
// few thousand times on one QLT918 and on a QLT918 and QLT610 chain: the process lives, and the
// main thread describes, reads, sets the level and stops as before.
TEST(CancelInCall, AnAsynchronousThreadLoopingAFastCallEndsWhereverTheCancelLands) {
  if (!qlt::test::kAsyncCancelsPassEveryFrame) GTEST_SKIP() << "instrumented frames an asynchronous cancel cannot pass";
  const std::vector<std::vector<CancelModel>> sets = {{{"QLT918", 0x7FFF}}, {{"QLT918", 0x7FFF}, {"QLT610", 0x8000}}};
  for (const auto& set : sets) {
    SCOPED_TRACE(std::string(set[0].model) + (set.size() > 1 ? " and " + std::string(set[1].model) : ""));
    const std::vector<CancelledUnit> units = RecordOnTheEmulatedBus(set);
    qlt::test::CancelLoopedCallsAndRecordOn(units, 600);
    StopAcq();
    CloseQueltDevice();
    qlt::usb::SetBackend(nullptr);
  }
}

// One paced QLT918 on the emulated bus recording its first input, 100 scans a read, its reads
// stalled: a level waits for them.
void RecordWithReadsStalled(std::vector<std::shared_ptr<qlt::emu::EmulatedUnit>>& units) {
  units = {qlt::emu::MakeUnit("QLT918")};
  units[0]->SetPacing(qlt::emu::StreamPacing::kPaced);
  qlt::usb::SetBackend(std::make_shared<qlt::emu::EmulatedBus>(units));
  qlt::test::StartFirstInputOfEveryUnit(1, 100);
  ASSERT_TRUE(api_read::ReadersCaughtUp(units));
  ASSERT_TRUE(api_read::StallReads(*units[0]));
}

// A thread of the asynchronous type whose cancel's signal is still on its way as its call
// begins: pthread_cancel marks the thread as being cancelled, then sends it the C library's
// cancellation signal, which may reach it once a call is under way. Here the canceller's send is
// refused (a seccomp filter on its thread alone), and the test sends the signal itself once the
// thread sleeps in its level, which waits for a unit whose reads are stalled. The thread still
// ends only as the call ends, where its cancellation is enabled again, and the process records on.
struct LateSignal {
  pthread_t thread{};
  std::atomic<pid_t> tid{0};
  std::atomic<bool> go{false};
  std::atomic<bool> returned{false};
  std::atomic<int> stateAtTheEnd{-1};  // the thread's cancel state as its unwind passed its frame
};

struct NoteTheStateAtTheEnd {
  LateSignal* late;
  ~NoteTheStateAtTheEnd() {
    int state = -1;
    (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
    late->stateAtTheEnd.store(state);
  }
};

void* LevelOfTheAsynchronousType(void* arg) {
  auto* late = static_cast<LateSignal*>(arg);
  const NoteTheStateAtTheEnd atTheEnd{late};
  (void)pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
  late->tid.store(pid_t(::syscall(SYS_gettid)));
  while (!late->go.load()) {
  }
  (void)qlt::test::MakeLoopedCall(qlt::test::LoopedCall::kLevel);
  late->returned.store(true);
  return nullptr;
}

// Cancels `arg`'s thread with its signal's send refused: the thread is marked, no signal sent.
void* CancelWithTheSignalHeldBack(void* arg) {
  auto* late = static_cast<LateSignal*>(arg);
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_tgkill, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog filter{static_cast<unsigned short>(std::size(code)), code};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0)
    return nullptr;
  (void)pthread_cancel(late->thread);
  return late;
}

TEST(CancelInCall, ACancelWhoseSignalArrivesDuringTheCallActsOnlyAsTheCallEnds) {
  if (!qlt::test::kAsyncCancelsPassEveryFrame) GTEST_SKIP() << "instrumented frames an asynchronous cancel cannot pass";
  std::vector<std::shared_ptr<qlt::emu::EmulatedUnit>> bused;
  RecordWithReadsStalled(bused);
  if (HasFatalFailure()) return;
  LateSignal late;
  ASSERT_EQ(pthread_create(&late.thread, nullptr, &LevelOfTheAsynchronousType, &late), 0);
  ASSERT_TRUE(qlt::test::AwaitCondition([&] { return late.tid.load() != 0; }));
  pthread_t canceller;
  ASSERT_EQ(pthread_create(&canceller, nullptr, &CancelWithTheSignalHeldBack, &late), 0);
  void* cancelled = nullptr;
  ASSERT_EQ(pthread_join(canceller, &cancelled), 0);
  ASSERT_EQ(cancelled, &late) << "no filter for the canceller";
  late.go.store(true);
  ASSERT_TRUE(qlt::test::AwaitCondition([&] { return qlt::test::ThreadSleeps(late.tid.load()); }));
  ASSERT_EQ(::syscall(SYS_tgkill, ::getpid(), late.tid.load(), __SIGRTMIN), 0);
  bused[0]->SetSilent(false);
  void* ended = nullptr;
  ASSERT_EQ(pthread_join(late.thread, &ended), 0);
  EXPECT_EQ(ended, PTHREAD_CANCELED);
  EXPECT_FALSE(late.returned.load()) << "the thread ends as the call ends, with no status back";
  EXPECT_EQ(late.stateAtTheEnd.load(), PTHREAD_CANCEL_ENABLE) << "the thread ended inside the call";
  qlt::test::RecordOnAndClose({{bused[0], 0x7FFF}});
  qlt::usb::SetBackend(nullptr);
}

// A call made from a destructor while a C++ exception unwinds, on a thread of the asynchronous
// type: with cancellation enabled the type stays deferred (no cancel may begin its unwind beside
// the exception), with it disabled the type goes back. Outside an unwind it always goes back.
struct TypeAfterACall {
  bool inDestructor;
  int state;
  int type = -1;  // the thread's type after the call
};
struct CallsAsItEnds {
  TypeAfterACall* run;
  ~CallsAsItEnds() {
    int a = 0, b = 0, c = 0, d = 0;
    (void)GetNumChannels(&a, &b, &c, &d);
    (void)pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, &run->type);
  }
};
void* CallOfTheAsynchronousType(void* arg) {
  auto* run = static_cast<TypeAfterACall*>(arg);
  (void)pthread_setcancelstate(run->state, nullptr);
  (void)pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
  if (run->inDestructor) {
    try {
      CallsAsItEnds ending{run};
      throw std::runtime_error("unwinding");
    } catch (const std::runtime_error&) {
    }
  } else {
    CallsAsItEnds ending{run};
  }
  (void)pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
  (void)pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
  return nullptr;
}

TEST(CancelInCall, ACallDuringAnUnwindKeepsTheTypeUnlessACancelCouldAct) {
  const struct {
    bool inDestructor;
    int state;
    int type;
  } cases[] = {
      {false, PTHREAD_CANCEL_ENABLE, PTHREAD_CANCEL_ASYNCHRONOUS},
      {false, PTHREAD_CANCEL_DISABLE, PTHREAD_CANCEL_ASYNCHRONOUS},
      {true, PTHREAD_CANCEL_ENABLE, PTHREAD_CANCEL_DEFERRED},
      {true, PTHREAD_CANCEL_DISABLE, PTHREAD_CANCEL_ASYNCHRONOUS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.inDestructor ? "during an unwind" : "outside one") +
                 (c.state == PTHREAD_CANCEL_ENABLE ? ", enabled" : ", disabled"));
    TypeAfterACall run{c.inDestructor, c.state};
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, &CallOfTheAsynchronousType, &run), 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    EXPECT_EQ(run.type, c.type);
  }
}

// A settings load during a recording either took the archive whole or left the settings as
// they were: after the cancelled load the next start records the archive's channels at its speed.
TEST(CancelInCall, ACancelledLoadLeavesTheNewSettingsWhole) {
  auto unit = qlt::emu::MakeUnit("QLT918");
  unit->SetPacing(qlt::emu::StreamPacing::kOnDemand);
  qlt::usb::SetBackend(std::make_shared<qlt::emu::EmulatedBus>(std::vector<std::shared_ptr<qlt::emu::EmulatedUnit>>{unit}));
  {
    settings_test::TempDir dir;
    const std::string archive = CancelArchive(dir, "111", 4);
    qlt::test::StartFirstInputOfEveryUnit(1, qlt::test::kCancelledScansPerRead);
    int status = -1;
    EXPECT_EQ(qlt::test::CallWithCancelPending([&] { return LoadConfiguration(archive.c_str()); }, &status),
              qlt::test::CancelActed::kAfterTheCall);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(StopAcq(), 0);
    EXPECT_EQ(StartAcq(qlt::test::kCancelledScansPerRead), 0);
    float speed = 0;
    int channels = 0;
    EXPECT_EQ(GetCurrentSamplingInfo(&speed, &channels), 0);
    EXPECT_EQ(channels, 4);
    EXPECT_FLOAT_EQ(speed, 500.0f);
    StopAcq();
    CloseQueltDevice();
  }
  qlt::usb::SetBackend(nullptr);
}

// A level whose thread is cancelled while its unit's reads are silent: the call still ends at
// its bound with 31, the cancel acting after it, and the write it queued, withdrawn there, never
// goes out when the reads resume; the next level goes out whole.
TEST(CancelInCall, ALevelCancelledWhileItsUnitIsSilentIsWithdrawnAtItsBound) {
  std::vector<std::shared_ptr<qlt::emu::EmulatedUnit>> units;
  RecordWithReadsStalled(units);
  if (HasFatalFailure()) return;
  qlt::emu::EmulatedUnit& unit = *units[0];
  const size_t before = unit.BulkOut().size();
  int status = -1;
  EXPECT_EQ(qlt::test::CallWithCancelPending([] { return SetAnalogOutputValue(0, 2.0f); }, &status),
            qlt::test::CancelActed::kAfterTheCall);
  EXPECT_EQ(status, 31);
  unit.SetSilent(false);
  ASSERT_TRUE(api_read::ReadersCaughtUp(units));
  EXPECT_EQ(unit.BulkOut().size(), before) << "the withdrawn level never goes out";
  EXPECT_EQ(SetAnalogOutputValue(0, 2.0f), 0);
  EXPECT_EQ(unit.BulkOut().size(), before + 1);
  EXPECT_EQ(StopAcq(), 0);
  CloseQueltDevice();
  qlt::usb::SetBackend(nullptr);
}

}  // namespace
