#pragma once
// The process-wide signal on which waiting reads sleep. Reader threads signal it whenever they
// publish bytes into a ring, so a read wakes as soon as its scans are there instead of polling.
// An export that ends or replaces the acquisition (stop, close, search, start, load) interrupts the
// waits until the reads under way as it began have ended, so a read waiting on another thread
// gives way promptly; so does the process's exit, for good, to every thread but the exiting one.
#include <cstdint>

#include "platform/Clock.h"

namespace qlt::core {

// Longest a waiting read waits without a new byte from a unit whose scans it still waits for,
// before it gives up and returns what it has. A quiet unit normally ends its link's reader
// first (its bulk read times out); this bound also ends reads that nothing else would, such as
// reads on a paused link.
constexpr uint32_t kReadStallMs = 30000;
// How often a waiting read looks at its units' progress while no arrival wakes it: bytes short
// of what it waits for wake nobody, and they still restart the stall bound.
constexpr uint64_t kProgressCheckUs = 1000000;

enum class WaitEnd {
  kWoken,        // ready() held, or bytes arrived somewhere: the caller checks and may wait again
  kTimedOut,     // the time ran out on the process clock
  kInterrupted,  // an export from another thread asked the waits to give way
};

// Signals the waits that bytes arrived; cheap when nobody waits. Any thread.
void SignalArrival();
// Waits up to `us` microseconds on the process clock until ready(), an arrival or an interrupt
// (unless `interruptible` is false: an export's own wait inside its call). An interruptible wait
// is a read's wait for its scans, the one wait where a cancel of the calling thread acts, and
// the one where the read gives up what other calls need (see SetReadWaitRelease).
// `ready` is called with the signal's lock held and must only read atomics. Allocates nothing.
WaitEnd WaitForArrival(uint64_t us, platform::Condition ready, bool interruptible = true);
// The waits under way now, on every thread (a host's reader thread is inside its read's wait).
int WaitsUnderWay();
// True while an interrupt is in force, and on every thread but the exiting one once the
// process's exit has begun.
bool WaitsInterrupted();
// Wakes every wait, so that it checks again whether it must give way (the exit's start).
void WakeWaits();

// What a read gives up while it waits for its scans: `release` lets go of it where the calling
// thread's read may (true: it did), `retake` takes it back before the wait returns, also as the
// thread ends in the wait. Set once, as the exports load.
void SetReadWaitRelease(bool (*release)(), void (*retake)());

// Interrupts every wait, present and future, for its own lifetime.
class ScopedWaitInterrupt {
 public:
  ScopedWaitInterrupt();
  ~ScopedWaitInterrupt();
  ScopedWaitInterrupt(const ScopedWaitInterrupt&) = delete;
  ScopedWaitInterrupt& operator=(const ScopedWaitInterrupt&) = delete;
};

}  // namespace qlt::core
