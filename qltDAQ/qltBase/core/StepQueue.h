#pragma once
// CStepQueue: the calls made to one unit's link and their steps (requests with their reply
// buffers, bulk writes, pauses), in the order they are played, under the queue's own lock.
//
// A call is one object, as a libusb transfer is one: the queue owns it with its steps, its one
// deadline and its one final status. Its sender adds its steps (they are held), hands them over
// at once with the deadline (Hand, the one place it is set), and Run plays or waits for them and
// reads the call's status, once: the first failure among its own steps. Whoever serves the queue
// plays the steps in order: the link's reader thread while one runs, else the thread that ends
// the call, inside its Run; it is one path either way. A step not taken by its call's deadline
// is withdrawn and never goes out; a step taken counts as its transfer ended. A pause is a step
// too: it is over at its due time, its length after the end of the step before it (pauses in a
// row add up). Withdrawal picks by call, in one place (WithdrawLocked).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "platform/usb/UsbBackend.h"

class CStepQueue {
 public:
  enum class Kind : uint8_t { kRequest, kWrite, kPause };
  enum class StepStatus : uint8_t {
    kQueued,     // waiting for its turn (and for the pause before it)
    kUnderWay,   // taken: it ends as its transfer ends
    kDone,       // it went out (a pause: it is over)
    kFailed,     // a bulk write that failed
    kRefused,    // a request the unit did not take
    kWithdrawn,  // never went out: not taken by its call's deadline, or a step of its call failed
  };
  struct Step {
    // First: the packed packet's fields keep their natural alignment, as a device side reads them.
    qlt::usb::UsbSetupPacket setup{};
    Kind kind = Kind::kWrite;
    bool reply = false;          // an IN request whose reply its caller reads (and traces)
    uint16_t least = 0;          // a request: the fewest data bytes that make it taken
    std::vector<uint8_t> bytes;  // the write's bytes, or the request's data stage (an IN reply)
    uint32_t transferred = 0;    // what its transfer moved
    bool took = false;           // its transfer completed (whatever it moved)
    uint32_t pauseMs = 0;        // a pause's length
    uint64_t dueUs = 0;          // a pause: when it is over, once the step before it has ended
    uint64_t call = 0;           // the call it belongs to (0: a pause of no call)
    uint64_t id = 0;             // its number on the link
    bool unread = false;         // its call no longer waits: dropped once it has ended
    bool switches = false;       // once it went out the unit plays what its call asked (MarkSwitch)
    StepStatus status = StepStatus::kQueued;
  };
  // Plays a step taken, outside the lock, on the thread that serves the queue: true when its
  // transfer did what the step asks. It may fill `transferred`, `took` and the reply bytes.
  using Player = std::function<bool(Step&)>;

  // --- The caller's side ---
  // A new call; `output`: an output call, whose steps are withdrawn (31, nothing sent) on a unit
  // whose stream ended. Outside an output call a write is withdrawn so too, a request is not.
  uint64_t NewCall(bool output);
  // Opens an output call for the link's sends: the steps and pauses sent until its Run or
  // Abandon are its. Its number.
  uint64_t BeginOutput();
  // The output call open on the link; 0: none.
  uint64_t OpenCall() const;
  // Adds `step` to `call`, held until the hand-over (it is moved from `step`). False, traced,
  // when it is refused and never goes out: a step of the call was refused before it, or its call
  // was handed over already. A refusal is the call's.
  bool Add(uint64_t call, Step& step);
  // The step `call` holds last is one from which the unit plays what the call asked (a level's
  // request, a fire, the end of a segment a running output takes at once). Once the last such
  // step of the call went out, a step after it that does not go out (withdrawn, refused) is traced
  // and no failure of the call: the unit plays the new output all the same.
  void MarkSwitch(uint64_t call);
  // The unit's pause of `ms` after the step sent last: a step of the open output call, else one
  // of no call, due from the end of the step before it (now when none is pending).
  void Pause(uint32_t ms, uint64_t nowUs);
  // When the last step held for `call` is due if every step took no time: the later of now and
  // the pending steps' due time, plus every pause between them and the call's steps. The pause
  // after the call's last step is the next call's.
  uint64_t LastDueUs(uint64_t call, uint64_t nowUs) const;
  // Hands the steps held for `call` over with its deadline (once; later calls change nothing).
  // True when a reader serves the queue and got steps to play (its read must come back).
  bool Hand(uint64_t call, uint64_t deadlineUs);
  // Ends `call`, handed over (Hand): plays the queue up to the end of the call's steps when no
  // reader serves it, or waits for the reader to play them until the call's deadline: those not taken by then are withdrawn, one taken is waited for to its end (its
  // pipe's time-out `pipeTimeoutUs` and a second bound it). The call's status, set once: 0 when
  // every step went out; else the first failure among its own steps, 9 for a refused request, 31
  // for a write that failed, a step withdrawn or refused. A step after the call's last switch
  // (MarkSwitch), once that went out, fails the call only as a failed write. Its steps go to
  // `steps` when given.
  int Run(uint64_t call, uint64_t pipeTimeoutUs, const Player& play, std::vector<Step>* steps = nullptr);
  // `call` ends early, unread: its held and queued steps are withdrawn and never go out; a step
  // under way ends as it ends.
  void Abandon(uint64_t call);
  // No reader serves the queue and `call` has handed steps still to play: whoever ends the call
  // plays them.
  bool CallerPlays(uint64_t call) const;
  // A step is queued or under way (pauses included).
  bool Busy() const { return m_busy.load(std::memory_order_acquire); }

  // --- The link's side ---
  // A reader serves the queue from now on (a start): nothing is pending, the stream has not ended.
  void Open();
  // The reader ends: a step under way has failed with it, and the stream has ended until Reset:
  // no output call's step goes out, nor a write (see NewCall); the steps still queued are their
  // callers' to play.
  void End();
  // Nothing served, nothing pending and no end (the reader was stopped and joined).
  void Reset();
  // The unit's stream ended (a queued write failed, or the reader ended) since the last start.
  bool Ended() const { return m_ended.load(std::memory_order_acquire); }

  // --- The reader's side ---
  // Plays the steps that are due, in order, each to its end; returns at the first one whose pause
  // is not over, or with `waitPauses` waits it out. False when a bulk write failed.
  bool Play(const Player& play, bool waitPauses);
  // A request or write is queued (due now or after a pause).
  bool StepQueued() const;

 private:
  struct Call {
    bool output = false;
    bool handed = false;
    uint64_t deadlineUs = UINT64_MAX;
    int refused = 0;          // the status of a step refused as it was added
    std::vector<Step> held;   // its steps until the hand-over
  };
  enum class Next { kNone, kLater, kPlayed, kWriteFailed };
  // Takes the next due step and plays it with the lock released. A pause not over: kLater, or with
  // `waitPause` a sleep until it is due (kPlayed: the queue is to be looked at again).
  Next PlayNextLocked(std::unique_lock<std::mutex>& lock, const Player& play, bool waitPause);
  // Withdraws every queued step of `call`, traced with `why`. The one place a step is withdrawn.
  void WithdrawLocked(uint64_t call, const char* why);
  // Gives the pause at the head of the pending steps its due time, `fromUs` plus its length: the
  // one place a pause's due time is set.
  void ArmPauseLocked(uint64_t fromUs);
  bool CallPendingLocked(uint64_t call) const;
  // Publishes whether a step is pending and wakes the waiters.
  void PublishLocked();

  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<Step> m_steps;        // handed over, in order, until their call reads them
  std::map<uint64_t, Call> m_calls;  // the calls not yet ended
  uint64_t m_open = 0;             // the output call open on the link
  uint64_t m_nextCall = 1;
  uint64_t m_nextId = 1;
  bool m_served = false;  // a reader serves the queue
  std::atomic<bool> m_busy{false};
  std::atomic<bool> m_ended{false};
};
