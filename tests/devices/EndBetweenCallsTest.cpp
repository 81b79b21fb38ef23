// How a process's or a thread's end between calls leaves a recording under way: exit() runs
// the library's exit work, which stops every unit and closes it; quick_exit() and _exit() run
// none of the library's code (it registers no at_quick_exit handler), so the units are sent
// nothing and sample on. A thread-local's destructor run as its thread ends is inside no call:
// its calls run in full.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "devices/EmulatedApiSupport.h"
#include "emulator/EmulatedUnit.h"
#include "platform/usb/UsbBackend.h"
#include "qltDAQ.h"

namespace {

class EndBetweenCalls : public api_read::EmulatedApiTest {};

// The stop lines of the QLT918's driver after its last start in the trace log at `path`.
[[maybe_unused]] int StopsAfterTheLastStart(const std::string& path) {
  std::ifstream in(path);
  int stops = -1;  // no start yet
  for (std::string line; std::getline(in, line);) {
    if (line.find("CQlt9xxDevice::StartAcquisition() entered") != std::string::npos) stops = 0;
    if (stops >= 0 && line.find("CQlt9xxDevice::Stop() entered") != std::string::npos) ++stops;
  }
  return stops;
}

TEST_F(EndBetweenCalls, OnlyExitStopsTheRecordingUnderWay) {
#if defined(__SANITIZE_THREAD__)
  // The child starts the unit's reader thread: TSan's runtime does not support a new thread in
  // the child of a process that ran threads before its fork.
  GTEST_SKIP() << "a thread started in a forked child";
#else
  AddByName<qlt::emu::EmulatedUnit>("QLT918");
  for (const char* end : {"exit", "quick_exit", "_exit"}) {
    SCOPED_TRACE(end);
    const std::string trace = m_dir.Write(std::string(end) + ".txt", "");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int model = 0;
      char name[32] = {}, instance[32] = {};
      qlt::usb::SetBackend(m_bus);  // a forked child starts with no bus of its parent's
      if (!OpenQueltDevice(trace.c_str())) _exit(3);
      if (FindHardware(&model, name, sizeof name, instance, sizeof instance) != 0 || model != 12) _exit(4);
      if (const int r = StartAcq(100); r != 0) _exit(10 + r);
      if (std::string(end) == "exit") std::exit(0);
      if (std::string(end) == "quick_exit") std::quick_exit(0);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const int stops = StopsAfterTheLastStart(trace);
    ASSERT_GE(stops, 0) << "the recording did not start";
    if (std::string(end) == "exit")
      EXPECT_GT(stops, 0) << "exit() did not stop the unit";
    else
      EXPECT_EQ(stops, 0) << end << " ran the library's stop";
  }
#endif
}

// What the calls of a thread-local's destructor gave as its thread ended.
struct CallsAtThreadEnd {
  int info = -1;
  int channels = -1;
  int stop = -1;
};
CallsAtThreadEnd* g_callsAtThreadEnd = nullptr;

// Asks the recording's channel count and stops it as its thread's thread-locals are destroyed.
struct StopAtThreadEnd {
  ~StopAtThreadEnd() {
    if (g_callsAtThreadEnd == nullptr) return;
    float speed = 0;
    g_callsAtThreadEnd->info = GetCurrentSamplingInfo(&speed, &g_callsAtThreadEnd->channels);
    g_callsAtThreadEnd->stop = StopAcq();
  }
};

enum class ThreadEnd { kReturn, kThreadExit, kCancelInARead };

// A thread that makes a call, builds its thread-local and ends as `end` says.
void* EndAfterACall(void* arg) {
  const ThreadEnd end = *static_cast<const ThreadEnd*>(arg);
  thread_local StopAtThreadEnd stopper;
  (void)&stopper;
  int analog = 0, dacs = 0, digIn = 0, digOut = 0;
  (void)GetNumChannels(&analog, &dacs, &digIn, &digOut);
  if (end == ThreadEnd::kThreadExit) pthread_exit(nullptr);
  if (end == ThreadEnd::kCancelInARead) {
    // Held off through the call's steps, the cancel acts at the read's wait for scans that
    // never come.
    pthread_cancel(pthread_self());
    std::vector<float> values(100);
    int scans = 100, marker = -1;
    (void)ReadDataFromDevice(&scans, &marker, nullptr, 0, values.data(), int(values.size()));
  }
  return nullptr;
}

TEST_F(EndBetweenCalls, AThreadLocalsDestructorAtTheThreadsEndCallsInFull) {
  struct Case {
    const char* name;
    ThreadEnd end;
  };
  const Case cases[] = {
      {"a return", ThreadEnd::kReturn},
      {"pthread_exit between calls", ThreadEnd::kThreadExit},
#if !defined(__SANITIZE_ADDRESS__)
      // Under ASan the unwind from the C library's cancellation point ends in a report of the
      // sanitizer's own (see tests/host/thread_end_host.c).
      {"a cancel inside a read", ThreadEnd::kCancelInARead},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    auto unit = AddByName<qlt::emu::EmulatedUnit>("QLT918");
    ASSERT_NE(unit, nullptr);
    FindWith(api_read::AnalogMember(1000, "1", {1}), 12);
    if (HasFatalFailure()) return;
    ASSERT_EQ(StartAcq(100), 0);
    ASSERT_TRUE(unit->Streaming());
    CallsAtThreadEnd calls;
    g_callsAtThreadEnd = &calls;
    pthread_t thread;
    ThreadEnd end = c.end;
    ASSERT_EQ(pthread_create(&thread, nullptr, &EndAfterACall, &end), 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    g_callsAtThreadEnd = nullptr;
    EXPECT_EQ(calls.info, 0);
    EXPECT_EQ(calls.channels, 1);
    EXPECT_EQ(calls.stop, 0);
    EXPECT_FALSE(unit->Streaming());
  }
}

}  // namespace
