#include "platform/Trace.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "platform/File.h"
#include "platform/Lifetime.h"

namespace qlt::platform {
namespace {
// Never destroyed: any thread may still trace while the process exits. A forked child gets its
// own (a thread of the parent may have held the lock at the fork).
std::mutex*& MutexSlot() {
  static std::mutex* m = new std::mutex;
  return m;
}
std::mutex& TraceMutex() { return *MutexSlot(); }
std::string*& PathSlot() {
  static std::string* p = new std::string;
  return p;
}
std::string& PathStorage() { return *PathSlot(); }
std::atomic<bool> g_enabled{false};

// A forked child writes nothing to its parent's trace log: it has none until its own open
// names one.
void AfterForkInChild() {
  KeepInherited(MutexSlot());
  KeepInherited(PathSlot());
  MutexSlot() = new std::mutex;
  PathSlot() = new std::string;
  g_enabled.store(false);
}
[[maybe_unused]] const int g_forksWatched = pthread_atfork(nullptr, nullptr, &AfterForkInChild);
}  // namespace

void SetTraceLogPath(const std::string& utf8Path) {
  std::lock_guard lock(TraceMutex());
  PathStorage() = utf8Path;
  g_enabled.store(!utf8Path.empty(), std::memory_order_release);
}

std::string TraceLogPath() {
  std::lock_guard lock(TraceMutex());
  return PathStorage();
}

bool TraceEnabled() { return g_enabled.load(std::memory_order_acquire); }

void Trace(std::string_view line) {
  if (!TraceEnabled()) return;
  std::lock_guard lock(TraceMutex());
  const std::string& path = PathStorage();
  if (path.empty()) return;
  // Only a regular file takes trace lines: a FIFO or a device named as the trace path must
  // never hold the call. An unopenable trace file drops the line silently.
  FileOpen why;
  const int fd = OpenRegularFile(path, O_WRONLY | O_APPEND | O_CREAT, why);
  if (fd < 0) return;
  const ClosingFd closing(fd);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void TraceTruncate() {
  std::lock_guard lock(TraceMutex());
  const std::string& path = PathStorage();
  if (path.empty()) return;
  FileOpen why;
  const int fd = OpenRegularFile(path, O_WRONLY | O_CREAT, why);
  if (fd < 0) return;
  if (::ftruncate(fd, 0) != 0) {
    // Nothing to do: the lines that follow are appended to what the file held.
  }
  ::close(fd);
}

}  // namespace qlt::platform
