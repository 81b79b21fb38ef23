#pragma once

#include <signal.h>

#include <cstdint>

// The process's end and its forks, as the library's calls see them.
namespace qlt::platform {

// Marks the process's exit as begun; called once, on the exiting thread, by the library's exit
// handler. A forked child starts with it unmarked.
void BeginExit();

// True on every thread but the exiting one once the process's exit has begun. A call that can
// run longer than the exit waits for it (a file load, a warm-up, a firmware transfer, any loop
// that waits or reads) checks it between its steps and leaves with a failure, so that it is out
// of the library before the exit ends the UI toolkit and the runtime's static objects. A true
// answer marks the call under way on this thread as cut short by the exit (see TakeCutShort).
bool ExitUnderway();

// The same test without the mark: for a wait that gives way to the exit as it gives way to a
// stop from another thread (a read), where giving way is no failure of the call.
bool ExitingElsewhere();

// Whether a step of the call under way on this thread left because of the exit since the last
// ClearCutShort; clears the mark.
bool TakeCutShort();
void ClearCutShort();

// The calls of this copy under way on this thread, counted by the exports' gate: more than one
// only where a call handed control to host code that called again (see HostCodeRuns).
// Trivially destructible, as every thread-local of the library, so that it still reads true
// after the thread's exit destroyed its other thread-locals, in whatever order.
int& CallsOnThisThread();

// Whether a call that arrives on this thread while a call of this copy is under way there may
// run: only while the innermost call under way has handed control to host code. Anywhere else
// the arriving call comes from code the library never ran (a signal handler, an at_quick_exit
// handler, a thread-local's destructor, an exit handler after an exit begun inside the call),
// and the interrupted call may hold any lock or be half-way through any change.
bool HostMayCallBack();

// Opened by the library around the code that hands control to host code, that is the UI
// toolkit's event dispatch while a dialog or progress window is up: the host's own event
// handlers run there and may call the library again, which then runs in full.
class HostCodeRuns {
 public:
  HostCodeRuns();
  ~HostCodeRuns();
  HostCodeRuns(const HostCodeRuns&) = delete;
  HostCodeRuns& operator=(const HostCodeRuns&) = delete;

 private:
  int m_saved;  // the depth at which host code ran before, restored as the scope ends
};

// Cancellation (pthread_cancel) inside a call: one rule, kept by every export. A call runs with
// its thread's cancellation disabled (and deferred), so nothing the library calls inside it
// (close, write, libusb, the toolkit) is a cancellation point, and a cancel sent meanwhile acts
// once the call has returned, at the host's next cancellation point. Only a wait the docs name
// lets it act (CancelActsHere).
//
// A read also holds back the host's asynchronous signals on its thread from its start to its end
// (`holdSignals`), so that a handler never runs where the read's state is half-changed or where it
// takes or hands over a lock: the handler of a signal sent meanwhile runs only where the read lets
// it (HeldSignalsActHere), or as the call ends.
//
// EnterCall is the export's first step and LeaveCall its last, with nothing between them and the
// host's frame that an unwind cannot pass: LeaveCall gives the thread its cancel state, its
// signal mask and its cancel type back, in that order. Where the type was asynchronous, a cancel
// sent during the call acts there, before the type goes back, and a held signal's handler runs
// there too; either may end the thread, which then does not return from the call. The hold is
// plain data: a thread that ends inside the call ends with cancellation off and the signals held.
// What EnterCall saves for LeaveCall (the thread's cancel state and type, and whether the call
// and an enclosing one hold the signals back), packed in one word: the export's frame keeps no
// local in memory for it, which a cancel acting as the call ends would unwind past (the mask the
// host had is kept per thread, only an outermost call holds the signals back).
enum class CallHold : uint32_t {};
CallHold EnterCall(bool holdSignals);
void LeaveCall(CallHold hold);

// Lets the handlers of the host's signals held back by the read under way on this thread run
// here, as they would in the host's own code, then holds them back again: a point of the read's
// wait where its state is whole, so that a handler that ends the thread (pthread_exit) ends it
// there and the unwind releases what the read holds. Where this thread holds no signals back
// (no read, or a read inside another call), nothing. Where a handler ends the thread here, the
// signals are held back again before any scope the unwind leaves ends.
class HeldSignalsActHere {
 public:
  HeldSignalsActHere();
  HeldSignalsActHere(const HeldSignalsActHere&) = delete;
  HeldSignalsActHere& operator=(const HeldSignalsActHere&) = delete;

 private:
  struct HoldAgainOnUnwind {
    bool armed = false;
    ~HoldAgainOnUnwind();
  } m_holdAgain;
};

// For the exit's close, which runs outside any call: the same rule while it lives.
class CancelOff {
 public:
  CancelOff();
  // Gives the thread its cancel state and type back, but never lets a cancel act in here: where
  // the type was asynchronous it stays deferred, and a cancel sent meanwhile acts at the thread's
  // next cancellation point.
  ~CancelOff();
  CancelOff(const CancelOff&) = delete;
  CancelOff& operator=(const CancelOff&) = delete;

 private:
  int m_state = 0;              // the thread's cancel state before
  int m_type = 0;               // and its cancel type
  bool m_actedAtWaits = false;  // whether the waits of the enclosing call let a cancel act
};

// Around a wait where the call's state is whole and unwinding releases all it holds (a read
// waiting for its scans): a cancel pending or sent meanwhile acts here, as a cancellation point
// of the host's own would, when the host's thread had cancellation enabled as the call began.
// A call made from host code the library runs (a handler during a prompt) never lets one act:
// the call it interrupted is not whole.
class CancelActsHere {
 public:
  CancelActsHere();
  ~CancelActsHere();
  CancelActsHere(const CancelActsHere&) = delete;
  CancelActsHere& operator=(const CancelActsHere&) = delete;

 private:
  bool m_enabled = false;
};

// For the library's own threads (a link's reader): no cancel ever acts on them.
void NoCancelOnThisThread();

// Keeps an object that a forked child inherited from its parent reachable for good: the child
// neither uses nor frees what belongs to the parent's units, and no leak check reports it.
void KeepInherited(const void* object);

// Blocks the asynchronous signals on this thread for its lifetime, so that a thread started
// meanwhile (a reader thread) inherits the mask: a host's signal handler, which may call
// exit(), then never runs on a thread of the library, whose stop the exit waits for. The
// signals a fault raises on the thread itself stay open.
class HostSignalsBlocked {
 public:
  HostSignalsBlocked();
  ~HostSignalsBlocked();
  HostSignalsBlocked(const HostSignalsBlocked&) = delete;
  HostSignalsBlocked& operator=(const HostSignalsBlocked&) = delete;

 private:
  sigset_t m_saved{};  // the thread's mask before
  bool m_blocked = false;
};

}  // namespace qlt::platform
