#include "platform/ProcessLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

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

ProcessWideLock::ProcessWideLock(const void* sharedKey) : m_key(sharedKey) {
  m_fd = ::open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (m_fd < 0) return;
  int r;
  do {
    r = ::flock(m_fd, LOCK_EX);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    ::close(m_fd);
    m_fd = -1;
    return;
  }
#if defined(QLT_TSAN)
  __tsan_acquire(const_cast<void*>(m_key));
#endif
}

ProcessWideLock::~ProcessWideLock() {
  if (m_fd < 0) return;
#if defined(QLT_TSAN)
  __tsan_release(const_cast<void*>(m_key));
#endif
  // Closing the only descriptor of this open drops the lock.
  ::close(m_fd);
}

}  // namespace qlt::platform
