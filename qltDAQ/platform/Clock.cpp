#include "platform/Clock.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace qlt::platform {

void Clock::WaitFor(std::condition_variable& wake, std::unique_lock<std::mutex>& lock, uint64_t us) {
  wake.wait_for(lock, std::chrono::microseconds(us));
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
void VirtualClock::WaitFor(std::condition_variable&, std::unique_lock<std::mutex>& lock, uint64_t us) {
  lock.unlock();
  SleepUs(us);
  lock.lock();
}
uint64_t VirtualClock::NowUs() { return m_state->now.load(std::memory_order_acquire); }
void VirtualClock::Advance(uint64_t us) { m_state->now.fetch_add(us, std::memory_order_acq_rel); }
uint64_t VirtualClock::TotalSleptUs() const { return m_state->slept.load(std::memory_order_relaxed); }

namespace {
SystemClock g_system;
std::atomic<Clock*> g_clock{&g_system};
}  // namespace

Clock& GetClock() { return *g_clock.load(std::memory_order_acquire); }
void SetClock(Clock* clock) { g_clock.store(clock ? clock : &g_system, std::memory_order_release); }

}  // namespace qlt::platform
