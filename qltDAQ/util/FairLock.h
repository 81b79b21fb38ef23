#pragma once
// A recursive lock that hands over in arrival order. A thread that unlocks and locks again at
// once (a host's read loop) queues behind every thread already waiting, so a call from another
// thread gets its turn after the call running now, never after an unbounded run of them, as it
// could with a plain mutex. No thread is cancelled in its wait: it is taken only inside the
// exports' gate, where cancellation is off, and a read holds the host's signals back in it.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace qlt {

class FairRecursiveLock {
 public:
  void lock() {
    std::unique_lock guard(m_mutex);
    const std::thread::id self = std::this_thread::get_id();
    if (m_depth > 0 && m_owner == self) {
      ++m_depth;
      return;
    }
    const uint64_t ticket = m_nextTicket++;
    m_turn.wait(guard, [&] { return m_serving == ticket; });
    m_owner = self;
    m_depth = 1;
  }

  // Takes the lock only where that needs no wait: this thread holds it, or nobody holds it or
  // waits for it.
  bool try_lock() {
    std::lock_guard guard(m_mutex);
    const std::thread::id self = std::this_thread::get_id();
    if (m_depth > 0 && m_owner == self) {
      ++m_depth;
      return true;
    }
    if (m_depth > 0 || m_serving != m_nextTicket) return false;
    ++m_nextTicket;
    m_owner = self;
    m_depth = 1;
    return true;
  }

  // How many times the calling thread holds the lock (0: it does not).
  int DepthHere() {
    std::lock_guard guard(m_mutex);
    return m_depth > 0 && m_owner == std::this_thread::get_id() ? m_depth : 0;
  }

  void unlock() {
    {
      std::lock_guard guard(m_mutex);
      if (--m_depth > 0) return;
      m_owner = std::thread::id();
      ++m_serving;
    }
    m_turn.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_turn;
  uint64_t m_nextTicket = 0;  // the ticket the next arriving thread draws
  uint64_t m_serving = 0;     // the ticket whose holder may run
  std::thread::id m_owner;
  int m_depth = 0;
};

}  // namespace qlt
