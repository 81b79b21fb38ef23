// A host's signal handler that ends its thread (pthread_exit) while the thread's read waits, sent
// as the read takes the library lock back behind another thread's call that holds it (a level
// its unit is slow to take): the reader thread ends, the process lives, and the next reads on
// the main thread deliver their scans.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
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

// The reader thread: reads of many scans in a loop, until a read finds no recording.
std::atomic<long> g_readerTid{0};
std::atomic<int> g_readerLeft{0};  // the reader ended its loop itself
void* ReadUntilEnded(void*) {
  static float values[qlt::test::kCancelledScansPerRead * 4];
  static char mark[16];
  g_readerTid.store(long(syscall(SYS_gettid)));
  for (;;) {
    int n = qlt::test::kCancelledScansPerRead, marker = -1;
    if (ReadDataFromDevice(&n, &marker, mark, sizeof mark, values, int(std::size(values))) == 7) break;
  }
  g_readerLeft.store(1);
  return nullptr;
}

// Whether thread `tid` of this process sleeps (blocked in a wait) now.
bool ThreadSleeps(long tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

TEST(HandlerExitInRead, AReaderEndedAsItTakesTheLockBackEndsAloneAndTheNextReadsGoOn) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "under ASan the unwind from a handler inside a read ends in a report of the sanitizer's own "
                  "(see tests/host/thread_end_host.c)";
#endif
  struct sigaction action, before;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = EndThreadOnSignal;
  sigfillset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR2, &action, &before), 0);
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
    g_readerTid.store(0);
    g_readerLeft.store(0);
    pthread_t reader;
    ASSERT_EQ(pthread_create(&reader, nullptr, &ReadUntilEnded, nullptr), 0);
    // The level is taken once the read waits for its scans with the library lock given up.
    while (qlt::core::WaitsUnderWay() == 0) sched_yield();
    std::atomic<bool> sent{false};
    units[0].unit->HoldControl([&](const qlt::emu::TransferLimit&) {
      if (sent.exchange(true)) return true;
      // The level holds the library: the read, woken by the units' scans, leaves its wait and
      // sleeps until it has the lock back. The signal lands there.
      const long tid = g_readerTid.load();
      while (qlt::core::WaitsUnderWay() > 0 || !ThreadSleeps(tid)) sched_yield();
      (void)pthread_kill(reader, SIGUSR2);
      return true;
    });
    EXPECT_EQ(SetAnalogOutputValue(0, 0.25f), level);
    units[0].unit->HoldControl(nullptr);
    EXPECT_TRUE(sent.load());
    // A bound for a reader the handler did not end: the stop then ends its loop.
    void* ended = &sent;
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 60;
    if (pthread_timedjoin_np(reader, &ended, &until) != 0) {
      ADD_FAILURE() << "the reader's handler did not end it";
      (void)StopAcq();
      ASSERT_EQ(pthread_join(reader, &ended), 0);
      break;
    }
    EXPECT_EQ(ended, nullptr);
    EXPECT_EQ(g_readerLeft.load(), 0) << "the reader returned from its loop";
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
  ASSERT_EQ(sigaction(SIGUSR2, &before, nullptr), 0);
}

}  // namespace
