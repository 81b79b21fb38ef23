#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>

namespace qlt::platform {

// What a wait waits for: a reference to a callable that returns whether the wait is over. It
// holds no copy of the callable, so that a wait allocates nothing whatever the callable
// captures; the callable must outlive the wait (pass the lambda itself, as an argument).
class Condition {
 public:
  template <class F,
            std::enable_if_t<!std::is_same_v<std::decay_t<F>, Condition> && std::is_invocable_r_v<bool, const F&>,
                             int> = 0>
  Condition(const F& callable) noexcept  // NOLINT: implicit by design, a lambda converts
      : m_callable(&callable), m_call([](const void* c) { return static_cast<bool>((*static_cast<const F*>(c))()); }) {}
  bool operator()() const { return m_call(m_callable); }

 private:
  const void* m_callable;
  bool (*m_call)(const void*);
};

// All sleeps and stopwatches go through the process clock, so tests can install a virtual
// clock that keeps the protocol's pauses in the code while the suite stays fast.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual void SleepMs(uint32_t ms) = 0;
  virtual void SleepUs(uint64_t us) = 0;
  // Monotonic time since an arbitrary origin.
  virtual uint64_t NowUs() = 0;
  // Waits on `cv` (with `lock` held) until `ready()` holds or `us` microseconds have passed on
  // this clock; returns ready(). `ready` is evaluated with the lock held. The base form sleeps
  // on this clock in 10 ms steps, releasing the lock while it sleeps.
  virtual bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint64_t us, Condition ready);
};

// The real monotonic clock.
class SystemClock final : public Clock {
 public:
  void SleepMs(uint32_t ms) override;
  void SleepUs(uint64_t us) override;
  uint64_t NowUs() override;
  bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint64_t us, Condition ready) override;
};

// A thread's marks for virtual time, shared with the objects that watch the thread: it has ended,
// or it waits on the virtual clock now (a sleep or a timed wait).
struct ThreadMark {
  std::atomic<bool> alive{true};
  std::atomic<int> waiting{0};
};
// The calling thread's mark (made on first use; `alive` clears when the thread ends).
std::shared_ptr<const ThreadMark> ThisThreadMark();

// What delivers what virtual time brings to a thread that takes it (an emulated unit's stream
// to the thread that reads it). Virtual time moves on only once every pacer is settled: the
// thread that takes from it has taken what the time so far brought, waits on the virtual clock,
// or has gone. So a thread the scheduler starves holds virtual time back instead of missing a
// bound that runs on it.
class Pacer {
 public:
  struct State {
    bool settled = true;  // nothing it delivers waits for its taker
    bool timed = false;   // it delivers by the time (sleeps then advance in steps of kPacedStepUs)
  };
  // Called from any thread, with no lock of the caller held; a pacer that is not settled wakes
  // its taker. `forWait`: the poll is for a timed wait (one waiting for what a taker brings), for
  // which a taker that is about to come counts too; a sleep waits only for takers that came.
  virtual State Poll(bool forWait) = 0;

 protected:
  ~Pacer() = default;
};
// Pacers register for their lifetime; RemovePacer returns once no poll of the pacer runs.
void AddPacer(Pacer* pacer);
void RemovePacer(Pacer* pacer);

// Virtual time: a sleep advances the time by its length at once, or in steps of kPacedStepUs
// while a pacer delivers by the time, each step once every pacer is settled (waiting at most
// kSettleLimit of real time, a bound only a stopped thread reaches). A timed wait wakes at once
// when signalled; while nothing signals it, virtual time moves on by kWaitStepUs for every
// kWaitSliceUs of real time, each step too once every pacer is settled, so a bounded wait still
// expires. Thread-safe.
class VirtualClock final : public Clock {
 public:
  static constexpr uint64_t kWaitStepUs = 10000;
  static constexpr uint64_t kWaitSliceUs = 250;
  static constexpr uint64_t kPacedStepUs = 1000;
  static constexpr std::chrono::seconds kSettleLimit{20};

  void SleepMs(uint32_t ms) override;
  void SleepUs(uint64_t us) override;
  uint64_t NowUs() override;
  bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint64_t us, Condition ready) override;
  void Advance(uint64_t us);
  uint64_t TotalSleptUs() const;

 private:
  struct State;
  std::shared_ptr<State> m_state = MakeState();
  static std::shared_ptr<State> MakeState();
  void Step(uint64_t us);
};

// The installed clock, held for as long as the reference lives: a clock being replaced is not
// let go (SetClock does not return) while a call holds it. Use it for one call or one wait.
class ClockRef {
 public:
  ClockRef();
  ~ClockRef();
  ClockRef(const ClockRef&) = delete;
  ClockRef& operator=(const ClockRef&) = delete;
  Clock* get() const { return m_clock; }
  Clock* operator->() const { return m_clock; }
  Clock& operator*() const { return *m_clock; }
  void SleepMs(uint32_t ms) { m_clock->SleepMs(ms); }
  void SleepUs(uint64_t us) { m_clock->SleepUs(us); }
  uint64_t NowUs() { return m_clock->NowUs(); }
  bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint64_t us, Condition ready) {
    return m_clock->WaitFor(cv, lock, us, ready);
  }

 private:
  Clock* m_clock;
  int m_slot;  // the hold count it holds, -1 for the system clock (never destroyed)
};

ClockRef GetClock();
// Installs a clock for the process (tests); null restores the system clock. Returns the clock
// it replaced (null: the system clock) once no call holds that one any more; the caller keeps
// an installed clock alive until it is replaced.
Clock* SetClock(Clock* clock);

// The time `ms` milliseconds after `us` (microseconds on a clock), at most UINT64_MAX: the one
// sum of a bound in milliseconds onto a time.
constexpr uint64_t PlusMs(uint64_t us, uint64_t ms) {
  const uint64_t add = ms > UINT64_MAX / 1000 ? UINT64_MAX : ms * 1000;
  return add > UINT64_MAX - us ? UINT64_MAX : us + add;
}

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

// Installs a clock for the lifetime of the object and then puts back the one it replaced
// (tests). Scopes nest.
class ScopedClock {
 public:
  explicit ScopedClock(Clock& clock) : m_previous(SetClock(&clock)) {}
  ~ScopedClock() { SetClock(m_previous); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  Clock* m_previous;
};

// Installs a virtual clock for the lifetime of the object (tests).
class ScopedVirtualClock {
 public:
  VirtualClock& clock() { return m_clock; }

 private:
  VirtualClock m_clock;
  ScopedClock m_installed{m_clock};
};

}  // namespace qlt::platform
