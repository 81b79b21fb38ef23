#pragma once
// CStepQueue: the output steps of one unit's link (requests and bulk writes), in the order its
// reader thread plays them, with their statuses, under its own lock.
//
// A call's steps are held while its send queues them (Hold), then handed to the reader at once
// with the call's deadline (Hand), then waited for (Wait). Each step carries the call it belongs
// to and one status; whether the link is busy is read from the statuses, and a call's outcome is
// the first failure among its own steps. A step not taken by its call's deadline is withdrawn and
// never goes out; a step taken is waited for to its end. A pause is when the next step is due: it
// is kept on the step it follows, or on the link while no step is pending (NotBefore).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/usb/UsbBackend.h"

class CStepQueue {
 public:
  enum class StepStatus : uint8_t {
    kQueued,     // waiting for the reader (and for the pause before it)
    kUnderWay,   // the reader has taken it: it ends as its transfer ends
    kDone,       // it went out
    kFailed,     // a bulk write that failed
    kRefused,    // a request the unit did not take
    kWithdrawn,  // never went out: not taken by its call's deadline, or a step before it failed
  };
  struct Step {
    // First: the packed packet's fields keep their natural alignment, as a device side reads them.
    qlt::usb::UsbSetupPacket setup{};
    bool request = false;
    std::vector<uint8_t> bytes;  // the write's bytes, or the request's data stage
    uint64_t call = 0;           // the call it belongs to
    uint64_t id = 0;             // its number on the link
    uint64_t deadlineUs = UINT64_MAX;  // its call's deadline: the reader takes it no later
    uint32_t pauseAfterMs = 0;         // the unit's pause after it: the next step is due then
    bool unread = false;               // its call no longer waits: dropped once it has ended
    StepStatus status = StepStatus::kQueued;
  };
  // What TakeDue found.
  enum class Take { kNone, kLater, kTaken };

  // A new call's number (never 0).
  uint64_t NewCall() { return m_nextCall.fetch_add(1, std::memory_order_relaxed); }

  // --- The caller's side ---
  // Holds a step of `call` for the hand-over (it is moved from `step`); false (nothing held) when
  // no reader serves the queue: the caller runs the step itself.
  bool Hold(uint64_t call, Step& step);
  // The unit's pause of `ms` after the step queued last (held, or handed and not ended), else from
  // the later of now and the end of the last step: the next step is due then. Pauses add up.
  void Pause(uint32_t ms, uint64_t nowUs);
  // When the last step held for `call` is due if every step took no time: the later of now and
  // the pending steps' due time, plus every pause between them and the call's steps.
  uint64_t LastDueUs(uint64_t call, uint64_t nowUs) const;
  // Hands the steps held for `call` to the reader with its deadline. Without a reader serving the
  // queue nothing goes out: the held steps end withdrawn and the result is false. `wake` tells
  // whether steps were handed (the reader's read must come back to play them).
  bool Hand(uint64_t call, uint64_t deadlineUs, bool& wake);
  // Waits for the steps of `call` until `deadlineUs` on the library's clock: those not taken by
  // then are withdrawn, one taken is waited for to its end (its pipe's time-out `pipeTimeoutUs`
  // and a second bound it). The call's outcome, read once: 0 when every step went out; else the
  // first failure among its own steps, 9 for a refused request, 31 for a write that failed or a
  // step withdrawn. A thread ended inside the wait abandons the call (Abandon).
  int Wait(uint64_t call, uint64_t deadlineUs, uint64_t pipeTimeoutUs);
  // The call ends early: its deadline is now. Its held and queued steps are withdrawn and never
  // go out; a step under way ends as it ends, and nobody reads its outcome.
  void Abandon(uint64_t call);
  // A step is queued or under way.
  bool Busy() const { return m_busy.load(std::memory_order_acquire); }
  // A step handed over is queued, or a pause of the unit is not over by `nowUs`.
  bool HoldsBack(uint64_t nowUs) const;
  // Waits up to `limitUs` for no step to be queued or under way: at the limit the queued ones are
  // withdrawn and one under way is waited for to its end. True when none had to be withdrawn.
  bool WaitIdle(uint64_t limitUs, uint64_t pipeTimeoutUs);
  // Before a step the caller runs itself (no reader): the time it is due (the pause noted), which
  // is then forgotten.
  uint64_t TakeDirectDue();

  // --- The link's side ---
  // A reader serves the queue from now on (a start): nothing is pending, the stream has not ended.
  void Open();
  // The reader ends: every step still queued is withdrawn (one under way ends as it ends), and
  // the stream has ended: until Reset no step is held, and every call's step is refused.
  void End();
  // Nothing served, nothing pending, no pause and no end (the reader was stopped and joined).
  void Reset();
  // The unit's stream ended (a queued write failed, or the reader ended) since the last start.
  bool Ended() const { return m_ended.load(std::memory_order_acquire); }

  // --- The reader's side ---
  // The next step, when it is due by `nowUs`: its status becomes under way and its setup and bytes
  // move to `out` (kTaken); kLater with `waitUs` until it is due; kNone when none is queued. Steps
  // whose call's deadline has passed are withdrawn on the way.
  Take TakeDue(uint64_t nowUs, Step& out, uint64_t& waitUs);
  // The step `id` taken ended at `nowUs`: done, or refused (a request) or failed (a write). A
  // failure withdraws every step queued after it; a failed write ends the stream. `onEnd` runs
  // under the lock before the outcome shows (the stamp of a write that went out).
  void Finish(uint64_t id, bool ok, uint64_t nowUs, const std::function<void()>& onEnd = {});
  // A step is queued (due now or later).
  bool StepQueued() const;

 private:
  // Withdraws every queued step `pick` chooses, traced with `why` (under m_mutex). The one place a
  // step is withdrawn.
  void WithdrawLocked(const std::function<bool(const Step&)>& pick, const char* why);
  // Publishes whether a step is queued or under way, and wakes the waiters (under m_mutex).
  void PublishLocked();
  bool CallPendingLocked(uint64_t call) const;

  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<Step> m_steps;  // handed to the reader, in order, until their call reads them
  std::vector<Step> m_held;  // held for the hand-over of the caller's call
  uint64_t m_notBeforeUs = 0;  // the next step is due no earlier (a pause)
  uint64_t m_nextId = 1;
  bool m_served = false;  // a reader serves the queue
  std::atomic<bool> m_busy{false};
  std::atomic<bool> m_ended{false};
  std::atomic<uint64_t> m_nextCall{1};
};
