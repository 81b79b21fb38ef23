#include "qltBase/core/ReadWait.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/Clock.h"
#include "platform/Lifetime.h"

namespace qlt::core {

namespace {
struct Signal {
  std::mutex mutex;
  std::condition_variable cv;
  std::atomic<uint64_t> arrivals{0};
  std::atomic<int> waiters{0};
  std::atomic<int> interrupts{0};
};
// Never destroyed: reader threads and waiting reads may still use it while the process exits.
Signal*& SignalSlot() {
  static Signal* s = new Signal;
  return s;
}
Signal& TheSignal() { return *SignalSlot(); }

// A forked child's reads wait for its own units on a signal of their own: the parent's threads
// that waited on this one, or held its lock, or interrupted its waits, do not come along.
void AfterForkInChild() {
  qlt::platform::KeepInherited(SignalSlot());
  SignalSlot() = new Signal;
}
[[maybe_unused]] const int g_forksWatched = pthread_atfork(nullptr, nullptr, &AfterForkInChild);

// An export from another thread asks the waits to give way, or the process's exit began on
// another thread. The exiting thread's own waits (its exit handlers' reads) wait as anywhere.
bool Interrupted(const Signal& s) {
  return s.interrupts.load(std::memory_order_seq_cst) > 0 || platform::ExitingElsewhere();
}

// What a read gives up for its wait (SetReadWaitRelease); none until the exports set it.
std::atomic<bool (*)()> g_release{nullptr};
std::atomic<void (*)()> g_retake{nullptr};

// Gives up what the read holds for the wait's length: taken back as the wait ends (Retake), or as
// its thread ends inside it, with the thread's cancellation off again (it is made before the wait
// lets a cancel act) and the host's signals held back (see HeldSignalsActHere): the retake may
// wait for another thread's call, and nothing may end the thread in it.
class GivenUp {
 public:
  explicit GivenUp(bool interruptible) {
    bool (*release)() = g_release.load(std::memory_order_acquire);
    if (interruptible && release != nullptr && release()) m_retake = g_retake.load(std::memory_order_acquire);
  }
  ~GivenUp() { Retake(); }
  void Retake() {
    void (*retake)() = std::exchange(m_retake, nullptr);
    if (retake != nullptr) retake();
  }
  GivenUp(const GivenUp&) = delete;
  GivenUp& operator=(const GivenUp&) = delete;

 private:
  void (*m_retake)() = nullptr;
};

void WakeAll(Signal& s) {
  // Taking the lock orders the wake after a waiter's check of its condition.
  { std::lock_guard lock(s.mutex); }
  s.cv.notify_all();
}
}  // namespace

void SignalArrival() {
  Signal& s = TheSignal();
  s.arrivals.fetch_add(1, std::memory_order_seq_cst);
  if (s.waiters.load(std::memory_order_seq_cst) > 0) WakeAll(s);
}

WaitEnd WaitForArrival(uint64_t us, platform::Condition ready, bool interruptible) {
  Signal& s = TheSignal();
  GivenUp givenUp(interruptible);
  WaitEnd end = WaitEnd::kTimedOut;
  {
    // A read's wait for its scans is the one place a cancel of the calling thread acts: the
    // read's state is whole there, and the unwind releases the signal's lock and the waiter count.
    std::optional<platform::CancelActsHere> cancelActs;
    if (interruptible) cancelActs.emplace();
    // So do the handlers of the host's signals the read holds back, with no lock of the
    // library's held: one sent before the wait here, one sent during it as it wakes.
    if (interruptible) {
      const platform::HeldSignalsActHere beforeTheWait;
    }
    {
      std::unique_lock lock(s.mutex);
      // Counted as a waiter for as long as the wait lasts, also when its thread is ended inside it.
      struct Waiting {
        std::atomic<int>& waiters;
        explicit Waiting(std::atomic<int>& w) : waiters(w) { waiters.fetch_add(1, std::memory_order_seq_cst); }
        ~Waiting() { waiters.fetch_sub(1, std::memory_order_seq_cst); }
        Waiting(const Waiting&) = delete;
        Waiting& operator=(const Waiting&) = delete;
      };
      const Waiting waiting(s.waiters);
      const uint64_t seen = s.arrivals.load(std::memory_order_seq_cst);
      const auto interrupted = [&] { return interruptible && Interrupted(s); };
      const auto woken = [&] {
        return ready() || interrupted() || s.arrivals.load(std::memory_order_seq_cst) != seen;
      };
      platform::GetClock().WaitFor(s.cv, lock, us, woken);
      if (ready()) end = WaitEnd::kWoken;
      else if (interrupted()) end = WaitEnd::kInterrupted;
      else end = s.arrivals.load(std::memory_order_seq_cst) != seen ? WaitEnd::kWoken : WaitEnd::kTimedOut;
    }
    if (interruptible) {
      const platform::HeldSignalsActHere asItWakes;
    }
  }
  // One sent while the read takes the library lock back acts once it holds it, its state whole.
  givenUp.Retake();
  if (interruptible) {
    const platform::HeldSignalsActHere lockTakenBack;
  }
  return end;
}

int WaitsUnderWay() { return TheSignal().waiters.load(std::memory_order_seq_cst); }

bool WaitsInterrupted() { return Interrupted(TheSignal()); }

void SetReadWaitRelease(bool (*release)(), void (*retake)()) {
  g_retake.store(retake, std::memory_order_release);
  g_release.store(release, std::memory_order_release);
}

void WakeWaits() { WakeAll(TheSignal()); }

ScopedWaitInterrupt::ScopedWaitInterrupt() {
  Signal& s = TheSignal();
  s.interrupts.fetch_add(1, std::memory_order_seq_cst);
  WakeAll(s);
}

ScopedWaitInterrupt::~ScopedWaitInterrupt() { TheSignal().interrupts.fetch_sub(1, std::memory_order_seq_cst); }

}  // namespace qlt::core
