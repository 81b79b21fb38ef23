#pragma once

namespace qlt::platform {

// A lock that every copy of the library in this process finds, whatever flags the host loaded
// them with and whether or not /proc is mounted. It takes two forms, in this order: an abstract
// Unix socket bound to a name made of the process id (only one socket of the system can hold a
// name, so two threads of one copy, and two copies, exclude each other; another process has a
// name of its own), and an exclusive flock on the process's /proc directory. Every holder takes
// both where it can, so every copy orders on the same form whatever another process does: any
// local process can bind an abstract name first, and where /proc can be had a taken name is not
// waited for (the flock orders the holders). Without /proc the lock waits for the name at most
// 5 s, and once the name stayed taken so long, no lock of the process (of any copy) waits for it
// again. The kernel drops the name with the socket and the flock with the descriptor, so a crash
// leaves nothing behind. A child forked while a thread of this copy holds the lock does not hold
// it: the child closes its copies of the socket and descriptor at once. Held() is false only
// where neither form can be had; the caller then goes on unlocked. A lock taken at the process's
// exit (`kAtExit`) waits for the flock at most 5 s too: the exiting thread may be the one that
// holds it (an exit from a signal handler); it is then not held.
//
// `sharedKey` is an address that every copy sees alike (a variable of a library they all
// link); under ThreadSanitizer the lock's ordering is announced on it, which the sanitizer
// cannot see through the kernel.
class ProcessWideLock {
 public:
  enum When { kAnyTime, kAtExit };
  explicit ProcessWideLock(const void* sharedKey, When when = kAnyTime);
  ~ProcessWideLock();
  ProcessWideLock(const ProcessWideLock&) = delete;
  ProcessWideLock& operator=(const ProcessWideLock&) = delete;

  bool Held() const { return m_nameFd >= 0 || m_procFd >= 0; }

 private:
  int m_nameFd = -1;
  int m_procFd = -1;
  [[maybe_unused]] const void* m_key;  // read under ThreadSanitizer only
};

}  // namespace qlt::platform
