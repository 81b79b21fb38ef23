// A host's signal handler that ends its thread (pthread_exit) while the thread's read waits: sent
// as the read takes the library lock back behind another thread's call that holds it (a level
// its unit is slow to take), or while the read waits for its turn behind another thread's read.
// The reader thread ends, the process lives, and the other reads deliver their scans.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "emulator/EmulatedBus.h"
#include "emulator/Registry.h"
#include "platform/usb/UsbBackend.h"
#include "qltBase/core/ReadWait.h"
#include "support/CancelInCall.h"

namespace {

using qlt::test::CancelledUnit;

extern "C" void EndThreadOnSignal(int) { pthread_exit(nullptr); }
extern "C" void* EndThreadAtOnce(void*) { pthread_exit(nullptr); }

// A reader thread: reads of `scans` scans in a loop, until a read finds no recording.
struct LoopingReader {
  int scans = qlt::test::kCancelledScansPerRead;
  std::atomic<long> tid{0};
  std::atomic<int> wholeReads{0};  // reads that delivered every scan asked
  std::atomic<int> left{0};        // the reader ended its loop itself
};
void* ReadUntilEnded(void* arg) {
  auto* reader = static_cast<LoopingReader*>(arg);
  thread_local float values[qlt::test::kCancelledScansPerRead * 4];
  thread_local char mark[16];
  reader->tid.store(long(syscall(SYS_gettid)));
  for (;;) {
    int n = reader->scans, marker = -1;
    const int r = ReadDataFromDevice(&n, &marker, mark, sizeof mark, values, int(std::size(values)));
    if (r == 7) break;
    if (r == 0 && n == reader->scans) reader->wholeReads.fetch_add(1);
  }
  reader->left.store(1);
  return nullptr;
}

// Joins `thread`, or fails where it has not ended within a bound for a thread its handler did
// not end: the stop then ends its loop.
bool JoinedAsEnded(pthread_t thread, void** ended) {
  timespec until{};
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += 60;
  if (pthread_timedjoin_np(thread, ended, &until) == 0) return true;
  ADD_FAILURE() << "the reader's handler did not end it";
  (void)StopAcq();
  (void)pthread_join(thread, ended);
  return false;
}

// Ends a thread from a signal handler (SIGUSR2) while it lives.
class HandlerEndsThreads {
 public:
  HandlerEndsThreads() {
    // The C library loads its unwinder at a thread's first pthread_exit: once here, outside any
    // handler, so the handler's exit allocates nothing (TSan reports an allocation in a handler).
    pthread_t first;
    if (pthread_create(&first, nullptr, &EndThreadAtOnce, nullptr) == 0) (void)pthread_join(first, nullptr);
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = EndThreadOnSignal;
    sigfillset(&action.sa_mask);
    m_set = sigaction(SIGUSR2, &action, &m_before) == 0;
  }
  ~HandlerEndsThreads() {
    if (m_set) (void)sigaction(SIGUSR2, &m_before, nullptr);
  }
  HandlerEndsThreads(const HandlerEndsThreads&) = delete;
  HandlerEndsThreads& operator=(const HandlerEndsThreads&) = delete;

 private:
  struct sigaction m_before {};
  bool m_set = false;
};

TEST(HandlerExitInRead, AReaderEndedAsItTakesTheLockBackEndsAloneAndTheNextReadsGoOn) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "under ASan the unwind from a handler inside a read ends in a report of the sanitizer's own "
                  "(see tests/host/thread_end_host.c)";
#endif
  const HandlerEndsThreads handler;
  std::vector<CancelledUnit> units = {{qlt::emu::MakeUnit("QLT610"), 0x8000}, {qlt::emu::MakeUnit("QLT610"), 0x8000}};
  std::vector<std::shared_ptr<qlt::emu::EmulatedUnit>> bused;
  for (const CancelledUnit& u : units) {
    u.unit->SetPacing(qlt::emu::StreamPacing::kPaced);
    bused.push_back(u.unit);
  }
  qlt::usb::SetBackend(std::make_shared<qlt::emu::EmulatedBus>(bused));
  qlt::test::StartFirstInputOfEveryUnit(units.size(), qlt::test::kCancelledScansPerRead);
  const int level = SetAnalogOutputValue(0, 0.25f);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    LoopingReader looping;
    pthread_t reader;
    ASSERT_EQ(pthread_create(&reader, nullptr, &ReadUntilEnded, &looping), 0);
    // The level is taken once the read waits for its scans with the library lock given up.
    while (qlt::core::WaitsUnderWay() == 0) sched_yield();
    std::atomic<bool> sent{false};
    units[0].unit->HoldControl([&](const qlt::emu::TransferLimit&) {
      if (sent.exchange(true)) return true;
      // The level holds the library: the read, woken by the units' scans, leaves its wait and
      // sleeps until it has the lock back. The signal lands there.
      const long tid = looping.tid.load();
      while (qlt::core::WaitsUnderWay() > 0 || !qlt::test::ThreadSleeps(tid)) sched_yield();
      (void)pthread_kill(reader, SIGUSR2);
      return true;
    });
    EXPECT_EQ(SetAnalogOutputValue(0, 0.25f), level);
    units[0].unit->HoldControl(nullptr);
    EXPECT_TRUE(sent.load());
    void* ended = &sent;
    if (!JoinedAsEnded(reader, &ended)) break;
    EXPECT_EQ(ended, nullptr);
    EXPECT_EQ(looping.left.load(), 0) << "the reader returned from its loop";
    // The next reader's reads deliver their scans.
    int channels = 0;
    float speed = 0;
    ASSERT_EQ(GetCurrentSamplingInfo(&speed, &channels), 0);
    std::vector<float> values(size_t(qlt::test::kCancelledReadScans) * size_t(channels));
    for (int i = 0; i < 3; ++i) {
      int got = qlt::test::kCancelledReadScans, marker = -1;
      char mark[16] = {};
      EXPECT_EQ(ReadDataFromDevice(&got, &marker, mark, sizeof mark, values.data(), int(values.size())), 0);
      EXPECT_EQ(got, qlt::test::kCancelledReadScans);
    }
  }
  EXPECT_EQ(StopAcq(), 0);
  EXPECT_EQ(qlt::test::CancelledUnitsEnd(units), qlt::test::EveryCancelledUnitStopped(units.size()));
  EXPECT_TRUE(CloseQueltDevice());
  qlt::usb::SetBackend(nullptr);
}

// A second reader thread ended by its handler while it waits for its turn behind the first's
// read: it ends as it gets its turn, and the first reader's reads go on whole.
TEST(HandlerExitInRead, AReaderEndedWhileItWaitsForItsTurnEndsAloneAndTheOtherReadsGoOn) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "under ASan the unwind from a handler inside a read ends in a report of the sanitizer's own "
                  "(see tests/host/thread_end_host.c)";
#endif
  const HandlerEndsThreads handler;
  std::vector<CancelledUnit> units = {{qlt::emu::MakeUnit("QLT918"), 0x7FFF}};
  units[0].unit->SetPacing(qlt::emu::StreamPacing::kPaced);
  qlt::usb::SetBackend(
      std::make_shared<qlt::emu::EmulatedBus>(std::vector<std::shared_ptr<qlt::emu::EmulatedUnit>>{units[0].unit}));
  qlt::test::StartFirstInputOfEveryUnit(units.size(), qlt::test::kCancelledScansPerRead);
  LoopingReader first;
  first.scans = 200;
  pthread_t firstThread;
  ASSERT_EQ(pthread_create(&firstThread, nullptr, &ReadUntilEnded, &first), 0);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    while (qlt::core::WaitsUnderWay() == 0) sched_yield();
    LoopingReader second;
    pthread_t secondThread;
    ASSERT_EQ(pthread_create(&secondThread, nullptr, &ReadUntilEnded, &second), 0);
    // Sent once the second reader sleeps while one read waits for its scans: it waits for its
    // turn (or, where the first read ended meanwhile, for its own scans).
    while (second.tid.load() == 0 || qlt::core::WaitsUnderWay() != 1 || !qlt::test::ThreadSleeps(second.tid.load()))
      sched_yield();
    (void)pthread_kill(secondThread, SIGUSR2);
    void* ended = &second;
    if (!JoinedAsEnded(secondThread, &ended)) break;
    EXPECT_EQ(ended, nullptr);
    EXPECT_EQ(second.left.load(), 0) << "the second reader returned from its loop";
    // The first reader's reads go on, whole.
    const int before = first.wholeReads.load();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // a bound for a hang
    while (first.wholeReads.load() < before + 2 && first.left.load() == 0 && std::chrono::steady_clock::now() < until)
      sched_yield();
    if (first.wholeReads.load() < before + 2) {
      ADD_FAILURE() << "the first reader's reads stopped";
      break;
    }
    EXPECT_EQ(first.left.load(), 0);
  }
  EXPECT_EQ(StopAcq(), 0);
  void* firstEnded = nullptr;
  ASSERT_EQ(pthread_join(firstThread, &firstEnded), 0);
  EXPECT_EQ(first.left.load(), 1);
  EXPECT_EQ(qlt::test::CancelledUnitsEnd(units), qlt::test::EveryCancelledUnitStopped(units.size()));
  EXPECT_TRUE(CloseQueltDevice());
  qlt::usb::SetBackend(nullptr);
}

}  // namespace
