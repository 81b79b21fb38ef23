#pragma once

namespace qlt::platform {

// A lock that every copy of the library in this process finds, whatever flags the host loaded
// them with and whether or not /proc is mounted: an abstract Unix socket bound to a name made
// of the process id. Only one socket of the system can hold a name, so two threads of one copy,
// and two copies, exclude each other; another process has a name of its own. The kernel drops
// the name with the socket, so a crash leaves nothing behind, on disk or anywhere else. Where no
// such socket can be made (a sandbox that forbids them), or the name stays taken for 10 s (any
// local process can bind an abstract name), an exclusive flock on the process's /proc directory
// stands in, with a trace line; once the name stayed taken, this copy's later locks take the
// stand-in at once. A child forked while a thread of this copy holds the lock does not
// hold it: the child closes its copy of the socket (or descriptor) at once. Held() is false only
// where neither can be had; the caller then goes on unlocked.
//
// `sharedKey` is an address that every copy sees alike (a variable of a library they all
// link); under ThreadSanitizer the lock's ordering is announced on it, which the sanitizer
// cannot see through the kernel.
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
