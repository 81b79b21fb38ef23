#pragma once
// A recursive lock that hands over in arrival order. A thread that unlocks and locks again at
// once (a host's read loop) queues behind every thread already waiting, so a call from another
// thread gets its turn after the call running now, never after an unbounded run of them, as it
// could with a plain mutex.
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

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
    // Room for this ticket among the abandoned ones, while nothing has changed yet.
    m_abandoned.reserve(m_abandoned.size() + static_cast<size_t>(m_nextTicket - m_serving) + 1);
    const uint64_t ticket = m_nextTicket++;
    // A thread ended inside the wait (cancelled, or ended from a signal handler) gives up its
    // ticket as the wait unwinds, so that the threads behind it still get their turn.
    struct Abandon {
      FairRecursiveLock& lock;
      uint64_t ticket;
      bool served = false;
      ~Abandon() {
        if (!served) lock.Abandon(ticket);
      }
    } abandon{*this, ticket};
    m_turn.wait(guard, [&] { return m_serving == ticket; });
    abandon.served = true;
    m_owner = self;
    m_depth = 1;
  }

  void unlock() {
    {
      std::lock_guard guard(m_mutex);
      if (--m_depth > 0) return;
      m_owner = std::thread::id();
      ++m_serving;
      SkipAbandoned();
    }
    m_turn.notify_all();
  }

 private:
  // Under m_mutex, as the wait unwinds with it held.
  void Abandon(uint64_t ticket) {
    if (m_serving == ticket) {
      ++m_serving;
      SkipAbandoned();
      m_turn.notify_all();
    } else {
      m_abandoned.push_back(ticket);  // room reserved before the ticket was drawn
    }
  }
  void SkipAbandoned() {
    for (auto it = std::find(m_abandoned.begin(), m_abandoned.end(), m_serving); it != m_abandoned.end();
         it = std::find(m_abandoned.begin(), m_abandoned.end(), m_serving)) {
      m_abandoned.erase(it);
      ++m_serving;
    }
  }

  std::mutex m_mutex;
  std::condition_variable m_turn;
  uint64_t m_nextTicket = 0;  // the ticket the next arriving thread draws
  uint64_t m_serving = 0;     // the ticket whose holder may run
  std::thread::id m_owner;
  int m_depth = 0;
  std::vector<uint64_t> m_abandoned;  // tickets whose threads ended before their turn
};

}  // namespace qlt
