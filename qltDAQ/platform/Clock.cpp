#include "platform/Clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace qlt::platform {

namespace {
uint64_t Deadline(uint64_t now, uint64_t us) { return us > UINT64_MAX - now ? UINT64_MAX : now + us; }
}  // namespace

bool Clock::WaitFor(std::condition_variable&, std::unique_lock<std::mutex>& lock, uint64_t us,
                    const std::function<bool()>& ready) {
  const uint64_t deadline = Deadline(NowUs(), us);
  while (!ready()) {
    const uint64_t now = NowUs();
    if (now >= deadline) return false;
    lock.unlock();
    SleepMs(static_cast<uint32_t>(std::min<uint64_t>((deadline - now + 999) / 1000, 10)));
    lock.lock();
  }
  return true;
}

bool SystemClock::WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint64_t us,
                          const std::function<bool()>& ready) {
  // Far deadlines are cut to a day: the bounds of the library are far shorter.
  const uint64_t capped = std::min<uint64_t>(us, 86400ull * 1000000ull);
  return cv.wait_for(lock, std::chrono::microseconds(capped), ready);
}

void SystemClock::SleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
void SystemClock::SleepUs(uint64_t us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); }
uint64_t SystemClock::NowUs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

struct VirtualClock::State {
  std::atomic<uint64_t> now{0};
  std::atomic<uint64_t> slept{0};
};
std::shared_ptr<VirtualClock::State> VirtualClock::MakeState() { return std::make_shared<State>(); }

void VirtualClock::SleepMs(uint32_t ms) { SleepUs(uint64_t(ms) * 1000); }
void VirtualClock::SleepUs(uint64_t us) {
  m_state->now.fetch_add(us, std::memory_order_acq_rel);
  m_state->slept.fetch_add(us, std::memory_order_relaxed);
  // Let producer threads (reader threads, emulated units) run; a tiny real pause keeps a
  // polling loop from starving them on a loaded machine.
  std::this_thread::sleep_for(std::chrono::microseconds(us ? 20 : 0));
}
bool VirtualClock::WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint64_t us,
                           const std::function<bool()>& ready) {
  const uint64_t deadline = Deadline(NowUs(), us);
  while (!ready()) {
    const uint64_t now = NowUs();
    if (now >= deadline) return false;
    if (cv.wait_for(lock, std::chrono::microseconds(kWaitSliceUs), ready)) return true;
    const uint64_t step = std::min(deadline - now, kWaitStepUs);
    m_state->now.fetch_add(step, std::memory_order_acq_rel);
    m_state->slept.fetch_add(step, std::memory_order_relaxed);
  }
  return true;
}

uint64_t VirtualClock::NowUs() { return m_state->now.load(std::memory_order_acquire); }
void VirtualClock::Advance(uint64_t us) { m_state->now.fetch_add(us, std::memory_order_acq_rel); }
uint64_t VirtualClock::TotalSleptUs() const { return m_state->slept.load(std::memory_order_relaxed); }

namespace {
// Never destroyed: any thread may still sleep or read the time while the process exits.
SystemClock& System() {
  static SystemClock& clock = *new SystemClock;
  return clock;
}
std::atomic<Clock*> g_clock{nullptr};  // null: the system clock
}  // namespace

Clock& GetClock() {
  Clock* clock = g_clock.load(std::memory_order_acquire);
  return clock != nullptr ? *clock : System();
}
void SetClock(Clock* clock) { g_clock.store(clock, std::memory_order_release); }

}  // namespace qlt::platform
