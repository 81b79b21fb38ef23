// The lock all copies of the library in a process share: threads holding it never overlap, each
// with a lock of its own (as two copies would have), and it is held for real, not skipped, also
// when another process holds its name; a child forked while it is held does not hold it; and it
// holds where /proc is not mounted.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/ProcessLock.h"
#include "platform/Trace.h"
#include "support/FileText.h"

namespace {

int g_key;

// Four threads take the lock 200 times each; the count of times two held it at once, or -1
// when a lock was not held.
int Overlaps() {
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        qlt::platform::ProcessWideLock lock(&g_key);
        if (!lock.Held()) {
          overlaps = -1000000;
          return;
        }
        if (inside.fetch_add(1) != 0) ++overlaps;
        std::this_thread::yield();
        inside.fetch_sub(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  return overlaps.load() < 0 ? -1 : overlaps.load();
}

TEST(ProcessWideLock, HoldersNeverOverlap) { EXPECT_EQ(Overlaps(), 0); }

// A child forked while the lock is held, living on without exec, does not hold it: once the
// holder lets go, the next holder takes it at once.
TEST(ProcessWideLock, AForkedChildDoesNotHoldIt) {
  pid_t child = -1;
  {
    qlt::platform::ProcessWideLock lock(&g_key);
    ASSERT_TRUE(lock.Held());
    child = fork();
    if (child == 0) {
      ::sleep(30);
      _exit(0);
    }
    ASSERT_GT(child, 0);
  }
  std::atomic<bool> taken{false};
  std::thread next([&] {
    qlt::platform::ProcessWideLock again(&g_key);
    taken = again.Held();
  });
  // A wait on the kernel's lock: real time, bounded.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!taken && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const bool takenWhileTheChildLives = taken;
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  next.join();
  EXPECT_TRUE(takenWhileTheChildLives);
}

// Another process may bind the lock's name first (an abstract name carries no permission): the
// holders still never overlap, and none waits for the name, whose holder may never let it go.
TEST(ProcessWideLock, HoldsAtOnceWhenTheNameIsTakenElsewhere) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const int n = std::snprintf(address.sun_path + 1, sizeof address.sun_path - 1, "qltDAQ-ui-lock-%ld",
                              static_cast<long>(getpid()));
  const int squatter = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(squatter, 0);
  ASSERT_EQ(::bind(squatter, reinterpret_cast<const sockaddr*>(&address),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n)),
            0);
  // A lock that waited for the name would wait it out (5 s) and say so in the trace.
  const std::string trace = qlt::test::ProcessTempPath("process_lock_squatted.log");
  const std::string before = qlt::platform::TraceLogPath();
  qlt::platform::SetTraceLogPath(trace);
  qlt::platform::TraceTruncate();
  EXPECT_EQ(Overlaps(), 0);
  qlt::platform::SetTraceLogPath(before);
  const std::string traced = qlt::test::ReadTextFile(trace);
  std::remove(trace.c_str());
  EXPECT_EQ(traced.find("stayed taken"), std::string::npos) << traced;
  ::close(squatter);
}

bool WriteFile(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  ::close(fd);
  return ok;
}

// In a child: a user and mount namespace of its own with an empty /proc. False where the
// machine allows none.
bool HideProc() {
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
  WriteFile("/proc/self/setgroups", "deny");
  if (!WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n")) return false;
  if (!WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) return false;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  return mount("none", "/proc", "tmpfs", 0, nullptr) == 0;
}

// Without /proc the lock still holds, for every holder.
TEST(ProcessWideLock, HoldsWithoutProc) {
  const pid_t child = fork();
  if (child == 0) {
    if (!HideProc()) _exit(77);
    if (::open("/proc/self", O_RDONLY | O_DIRECTORY) >= 0) _exit(78);
    _exit(Overlaps() == 0 ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no user and mount namespace can be made here (the machine, or a sanitizer's threads, forbid it)";
  EXPECT_NE(WEXITSTATUS(status), 78) << "/proc still visible";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "holders overlapped, or a lock was not held";
}

}  // namespace
