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

// Set once the name stayed taken without /proc: this copy's later locks do not wait for it. The
// fact is kept for the whole process by the marker name (below); this is this copy's note of it.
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

enum class Take { kHeld, kUnavailable, kTimedOut };

// How long a lock waits for the name, where it waits for it at all (without /proc), and how long
// a lock at the process's exit waits for the /proc form. A holder of this process keeps the lock
// only while it starts or ends the toolkit, far below this; an abstract name carries no
// permission, so any local process may bind it first.
constexpr long kWaitMs = 5000;

// An abstract address made of the process id (a leading zero byte, then the text; no file is
// made); its length in `length`.
sockaddr_un AbstractName(const char* suffix, socklen_t& length) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const int n = std::snprintf(address.sun_path + 1, sizeof address.sun_path - 1, "qltDAQ-ui-lock-%ld%s",
                              static_cast<long>(::getpid()), suffix);
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
  return address;
}

// One bind of a socket to `address`: kHeld with the socket in `fd`, or the bind's error in
// `error` (0 where no socket could be made).
Take BindOnce(const sockaddr_un& address, socklen_t length, int& fd, int& error) {
  pthread_mutex_lock(&g_holdMutex);
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  error = 0;
  if (s >= 0 && ::bind(s, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
    Track(s);
    fd = s;
    pthread_mutex_unlock(&g_holdMutex);
    return Take::kHeld;
  }
  if (s >= 0) {
    error = errno;
    ::close(s);
  }
  pthread_mutex_unlock(&g_holdMutex);
  return Take::kUnavailable;
}

// Whether the name stayed taken in this process, for any copy: the first lock whose wait ran out
// binds the marker name, listens on it and keeps it while the process lives (a forked child closes
// its copy; the child's names are made of its own pid). A lock asks by connecting to the marker,
// so that two locks asking at once never take each other for it. A marker another process holds
// reads as set too: the locks then wait for nothing, and go on unlocked where /proc is missing.
bool NameStayedTaken() {
  if (g_nameTaken.load()) return true;
  socklen_t length = 0;
  const sockaddr_un marker = AbstractName("-taken", length);
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return false;
  const bool there = ::connect(s, reinterpret_cast<const sockaddr*>(&marker), length) == 0 ||
                     errno == EAGAIN || errno == EINPROGRESS;
  ::close(s);
  if (there) g_nameTaken.store(true);
  return there;
}
void MarkNameStayedTaken() {
  g_nameTaken.store(true);
  socklen_t length = 0;
  const sockaddr_un marker = AbstractName("-taken", length);
  int fd = -1, error = 0;
  // Kept: the fact lasts while the process lives. Nobody accepts: a full backlog still answers.
  if (BindOnce(marker, length, fd, error) == Take::kHeld) (void)::listen(fd, 1);
}

bool ProcAvailable() {
  const int d = ::open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0) return false;
  ::close(d);
  return true;
}

// Binds a socket to the process's name. Where the /proc form can be had, a name another holder
// has is not waited for: every holder takes the /proc form as well, and that one orders them.
// Without /proc the bind waits while another holder has the name, at most kWaitMs, and only
// until the name once stayed taken in this process.
Take TakeByName(int& fd) {
  socklen_t length = 0;
  const sockaddr_un address = AbstractName("", length);
  const timespec since = MonotonicNow();
  for (bool first = true;; first = false) {
    int error = 0;
    if (BindOnce(address, length, fd, error) == Take::kHeld) return Take::kHeld;
    if (error != EADDRINUSE) return Take::kUnavailable;
    if (first && (ProcAvailable() || NameStayedTaken())) return Take::kUnavailable;
    if (ElapsedMs(since) >= kWaitMs) {
      MarkNameStayedTaken();
      Trace(std::string("the lock's name ") + (address.sun_path + 1) +
            " stayed taken for 5 s (another process may hold it) and /proc cannot be had: the lock goes on without "
            "it\n");
      return Take::kUnavailable;
    }
    PauseMs(1);  // another holder: it holds the lock only while it starts or ends the toolkit
  }
}

// The /proc form: an exclusive flock on the process's /proc directory; at the exit a wait of at
// most kWaitMs (the thread may be the one that holds it: a signal handler's exit).
Take TakeByProc(int& fd, bool atExit) {
  pthread_mutex_lock(&g_holdMutex);
  const int d = ::open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d >= 0) Track(d);
  pthread_mutex_unlock(&g_holdMutex);
  if (d < 0) return Take::kUnavailable;
  const timespec since = MonotonicNow();
  int r;
  for (;;) {
    r = ::flock(d, atExit ? LOCK_EX | LOCK_NB : LOCK_EX);
    if (r == 0 || (errno != EINTR && errno != EWOULDBLOCK)) break;
    if (errno == EWOULDBLOCK) {
      if (ElapsedMs(since) >= kWaitMs) break;
      PauseMs(1);
    }
  }
  if (r == 0) {
    fd = d;
    return Take::kHeld;
  }
  const bool timedOut = errno == EWOULDBLOCK;
  CloseTracked(d);
  return timedOut ? Take::kTimedOut : Take::kUnavailable;
}

}  // namespace

ProcessWideLock::ProcessWideLock(const void* sharedKey, When when) : m_key(sharedKey) {
  WatchForks();
  // The name first, then the /proc form: no holder waits for the name while it holds the flock.
  (void)TakeByName(m_nameFd);
  if (TakeByProc(m_procFd, when == kAtExit) == Take::kTimedOut && m_nameFd >= 0) {
    // The flock stayed held for the whole wait: the name alone orders nothing against it.
    CloseTracked(m_nameFd);
    m_nameFd = -1;
  }
  if (!Held()) return;
#if defined(QLT_TSAN)
  __tsan_acquire(const_cast<void*>(m_key));
#endif
}

ProcessWideLock::~ProcessWideLock() {
  if (!Held()) return;
#if defined(QLT_TSAN)
  __tsan_release(const_cast<void*>(m_key));
#endif
  // Closing the only descriptor of the open drops the flock; closing the socket frees its name.
  if (m_procFd >= 0) CloseTracked(m_procFd);
  if (m_nameFd >= 0) CloseTracked(m_nameFd);
}

}  // namespace qlt::platform
