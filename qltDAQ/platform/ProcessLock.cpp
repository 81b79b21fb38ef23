#include "platform/ProcessLock.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/Trace.h"

#if defined(__SANITIZE_THREAD__)
#define QLT_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QLT_TSAN 1
#endif
#endif

#if defined(QLT_TSAN)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace qlt::platform {

namespace {

// The descriptors this copy holds the lock with or waits on (-1: free slot), and the step that
// makes or drops one. A fork waits for that step, so the child always knows what to close.
// Trivially destructible: nothing of it ends at the process's exit.
constexpr int kSlots = 16;
pthread_mutex_t g_holdMutex = PTHREAD_MUTEX_INITIALIZER;
int g_fds[kSlots] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};

// Set once the name stayed taken: this copy's later locks take the stand-in at once.
std::atomic<bool> g_nameTaken{false};

// Under g_holdMutex.
void Track(int fd) {
  for (int& slot : g_fds)
    if (slot < 0) {
      slot = fd;
      return;
    }
}
void Untrack(int fd) {
  for (int& slot : g_fds)
    if (slot == fd) slot = -1;
}

void BeforeFork() { pthread_mutex_lock(&g_holdMutex); }
void AfterForkInParent() { pthread_mutex_unlock(&g_holdMutex); }
// The child holds copies of the parent's sockets and descriptors, never the lock: it lets go of
// them (a flock belongs to the open file, which the copies share).
void AfterForkInChild() {
  for (int& slot : g_fds) {
    if (slot >= 0) ::close(slot);
    slot = -1;
  }
  g_nameTaken.store(false);  // the child's name is made of its own pid
  pthread_mutex_unlock(&g_holdMutex);
}

void CloseTracked(int fd) {
  pthread_mutex_lock(&g_holdMutex);
  Untrack(fd);
  ::close(fd);
  pthread_mutex_unlock(&g_holdMutex);
}

void WatchForks() {
  static std::once_flag registered;
  std::call_once(registered, [] { pthread_atfork(&BeforeFork, &AfterForkInParent, &AfterForkInChild); });
}

// The fork handlers are in place from the moment the library is loaded. Registered only at the
// first lock, a fork another thread had already begun would miss them and its child would keep
// the lock this copy takes meanwhile.
[[maybe_unused]] const bool g_forksWatched = (WatchForks(), true);

void PauseMs(long ms) {
  timespec t{0, ms * 1000000L};
  while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// Real time: the lock is taken at the first open, before any test clock may stand in.
timespec MonotonicNow() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}
long ElapsedMs(const timespec& since) {
  const timespec now = MonotonicNow();
  return (now.tv_sec - since.tv_sec) * 1000L + (now.tv_nsec - since.tv_nsec) / 1000000L;
}

enum class Take { kHeld, kUnavailable };

// How long a bind waits for the name. A holder of this process keeps it only while it starts
// or ends the toolkit, far below this; an abstract name carries no permission, so any local
// process may bind it first, and the lock then takes its stand-in rather than wait on it.
constexpr long kNameWaitMs = 10000;

// Binds a socket to the process's name, waiting while another holder has it, at most
// kNameWaitMs.
Take TakeByName(int& fd) {
  if (g_nameTaken.load()) return Take::kUnavailable;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An abstract name: a leading zero byte, then the text; no file is made.
  const int n = std::snprintf(address.sun_path + 1, sizeof address.sun_path - 1, "qltDAQ-ui-lock-%ld",
                              static_cast<long>(::getpid()));
  const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
  const timespec since = MonotonicNow();
  for (;;) {
    pthread_mutex_lock(&g_holdMutex);
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
      pthread_mutex_unlock(&g_holdMutex);
      return Take::kUnavailable;
    }
    if (::bind(s, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
      Track(s);
      fd = s;
      pthread_mutex_unlock(&g_holdMutex);
      return Take::kHeld;
    }
    const int error = errno;
    ::close(s);
    pthread_mutex_unlock(&g_holdMutex);
    if (error != EADDRINUSE) return Take::kUnavailable;
    if (ElapsedMs(since) >= kNameWaitMs) {
      g_nameTaken.store(true);
      Trace(std::string("the lock's name ") + (address.sun_path + 1) +
            " stayed taken for 10 s (another process may hold it): the lock takes the process's /proc "
            "directory instead\n");
      return Take::kUnavailable;
    }
    PauseMs(1);  // another holder: it holds the lock only while it starts or ends the toolkit
  }
}

// The stand-in: an exclusive flock on the process's /proc directory.
Take TakeByProc(int& fd) {
  pthread_mutex_lock(&g_holdMutex);
  const int d = ::open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d >= 0) Track(d);
  pthread_mutex_unlock(&g_holdMutex);
  if (d < 0) return Take::kUnavailable;
  int r;
  do {
    r = ::flock(d, LOCK_EX);
  } while (r != 0 && errno == EINTR);
  if (r == 0) {
    fd = d;
    return Take::kHeld;
  }
  CloseTracked(d);
  return Take::kUnavailable;
}

}  // namespace

ProcessWideLock::ProcessWideLock(const void* sharedKey) : m_key(sharedKey) {
  WatchForks();
  if (TakeByName(m_fd) != Take::kHeld && TakeByProc(m_fd) != Take::kHeld) return;
#if defined(QLT_TSAN)
  __tsan_acquire(const_cast<void*>(m_key));
#endif
}

ProcessWideLock::~ProcessWideLock() {
  if (m_fd < 0) return;
#if defined(QLT_TSAN)
  __tsan_release(const_cast<void*>(m_key));
#endif
  // Closing the socket frees its name; closing the only descriptor of the open drops the flock.
  CloseTracked(m_fd);
}

}  // namespace qlt::platform
