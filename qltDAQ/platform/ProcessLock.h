#pragma once

namespace qlt::platform {

// A lock that every copy of the library in this process finds, whatever flags the host loaded
// them with: an exclusive flock on the process's own /proc directory. Each holder opens the
// directory anew, so two threads of one copy, and two copies, exclude each other; another
// process has a directory of its own. The kernel drops the lock with the descriptor, so a
// crash leaves nothing behind, on disk or anywhere else. Where /proc cannot be opened the
// lock is not held (Held() is false) and the caller falls back on its own copy's lock.
//
// `sharedKey` is an address that every copy sees alike (a variable of a library they all
// link); under ThreadSanitizer the lock's ordering is announced on it, which the sanitizer
// cannot see through flock.
class ProcessWideLock {
 public:
  explicit ProcessWideLock(const void* sharedKey);
  ~ProcessWideLock();
  ProcessWideLock(const ProcessWideLock&) = delete;
  ProcessWideLock& operator=(const ProcessWideLock&) = delete;

  bool Held() const { return m_fd >= 0; }

 private:
  int m_fd = -1;
  [[maybe_unused]] const void* m_key;  // read under ThreadSanitizer only
};

}  // namespace qlt::platform
