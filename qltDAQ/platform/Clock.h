#pragma once
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace qlt::platform {

// All sleeps and stopwatches go through the process clock, so tests can install a virtual
// clock that keeps the protocol's pauses in the code while the suite stays fast.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual void SleepMs(uint32_t ms) = 0;
  virtual void SleepUs(uint64_t us) = 0;
  // Monotonic time since an arbitrary origin.
  virtual uint64_t NowUs() = 0;
  // Waits until `wake` is notified or `us` have passed on this clock. `lock` holds wake's
  // mutex and holds it again on return; the wait may end early, so callers recheck their state.
  virtual void WaitFor(std::condition_variable& wake, std::unique_lock<std::mutex>& lock, uint64_t us);
};

// The real monotonic clock.
class SystemClock final : public Clock {
 public:
  void SleepMs(uint32_t ms) override;
  void SleepUs(uint64_t us) override;
  uint64_t NowUs() override;
};

// Virtual time: a sleep advances the time by its length at once (and yields, so that other
// threads waiting on virtual time make progress). Thread-safe.
class VirtualClock final : public Clock {
 public:
  void SleepMs(uint32_t ms) override;
  void SleepUs(uint64_t us) override;
  uint64_t NowUs() override;
  // Lets the time pass as a sleep does (the lock is released meanwhile).
  void WaitFor(std::condition_variable& wake, std::unique_lock<std::mutex>& lock, uint64_t us) override;
  void Advance(uint64_t us);
  uint64_t TotalSleptUs() const;

 private:
  struct State;
  std::shared_ptr<State> m_state = MakeState();
  static std::shared_ptr<State> MakeState();
};

Clock& GetClock();
// Installs a clock for the process (tests); null restores the system clock. The caller keeps
// the clock alive while it is installed.
void SetClock(Clock* clock);

// Convenience wrappers over the process clock.
inline void SleepMs(uint32_t ms) { GetClock().SleepMs(ms); }
inline uint64_t NowUs() { return GetClock().NowUs(); }

// Measures elapsed time on the process clock.
class Stopwatch {
 public:
  Stopwatch() : m_start(NowUs()) {}
  void Restart() { m_start = NowUs(); }
  uint64_t ElapsedMs() const { return (NowUs() - m_start) / 1000; }
  uint64_t ElapsedUs() const { return NowUs() - m_start; }

 private:
  uint64_t m_start;
};

// Installs a virtual clock for the lifetime of the object (tests).
class ScopedVirtualClock {
 public:
  ScopedVirtualClock() { SetClock(&m_clock); }
  ~ScopedVirtualClock() { SetClock(nullptr); }
  VirtualClock& clock() { return m_clock; }

 private:
  VirtualClock m_clock;
};

}  // namespace qlt::platform
