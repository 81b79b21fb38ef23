#include "platform/Lifetime.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <thread>
#include <vector>

namespace qlt::platform {

namespace {

// Trivially destructible: read by calls while the process exits.
std::atomic<bool> g_exitBegun{false};
std::atomic<std::thread::id> g_exitingThread{};

// Whether the call under way on this thread left a step because of the exit. Trivially
// destructible, as every thread-local of the library: the exiting thread's calls (its exit
// handlers') run after `exit` destroyed its thread-locals.
thread_local bool t_cutShort = false;

// The depth of the calls under way on this thread, and the depth at which the innermost call
// that handed control to host code runs (0: none does).
thread_local int t_callsHere = 0;
thread_local int t_hostCodeAt = 0;

// Whether a wait of the call under way on this thread lets a cancel act: the host's thread had
// cancellation enabled as its outermost call began.
thread_local bool t_cancelAtWaits = false;

// Whether the read under way on this thread holds the host's signals back, and the thread's
// mask before it did. Plain data, as every thread-local of the library.
thread_local bool t_signalsHeld = false;
thread_local uint64_t t_hostMask = 0;  // signal n blocked: bit n - 1 (a few bytes of the static block)

// Makes a thread that was of the asynchronous type, now deferred, take a cancel's signal that is
// still on its way, before the call goes on. pthread_cancel marks a thread of the asynchronous
// type as being cancelled and then sends it a signal, two steps, so the signal may reach it well
// after it went deferred with cancellation off (a call begun meanwhile). Its handler ends the
// thread where the type is asynchronous at that instant, whatever the state, and every
// cancellation point of the C library (a read, a write, a poll, a condition's wait, libusb's and
// the test bed's among them) makes it asynchronous for its system call: landing there it would
// end the thread inside the call, with libusb's or a file's locks held for good. A cancellation
// point that returns at once, passed here, waits as it ends for a signal on its way (the type
// deferred, the handler only marks the thread cancelled), and no other is sent while the call
// runs with cancellation off.
void TakeCancelOnItsWay() {
  (void)::poll(nullptr, 0, 0);
}

// The host's asynchronous signals: all but those a fault raises on the thread itself.
const sigset_t& HostSignals() {
  static const sigset_t set = [] {
    sigset_t all;
    sigfillset(&all);
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) sigdelset(&all, fault);
    return all;
  }();
  return set;
}

// Opens the thread's mask as the host had it, for the instant of a system call, and holds the
// signals back again: a signal pending runs its handler as the first call returns. Called
// through a pointer the compiler cannot see through, so that its callers take it for a call that
// may unwind, as it may (a handler may end the thread in it), and keep their scopes' clean-ups
// for it.
__attribute__((no_sanitize_address)) void SetHostMask() {
  sigset_t mask;
  sigemptyset(&mask);
  for (int n = 1; n <= 64; ++n)
    if ((t_hostMask >> (n - 1) & 1u) != 0) sigaddset(&mask, n);
  (void)pthread_sigmask(SIG_SETMASK, &mask, nullptr);
}

__attribute__((no_sanitize_address)) void HoldHostSignals() {
  sigset_t before;
  if (pthread_sigmask(SIG_BLOCK, &HostSignals(), &before) != 0) return;
  t_hostMask = 0;
  for (int n = 1; n <= 64; ++n)
    if (sigismember(&before, n) == 1) t_hostMask |= uint64_t{1} << (n - 1);
  t_signalsHeld = true;
}

void LetHeldSignalsInNow() {
  SetHostMask();
  (void)pthread_sigmask(SIG_BLOCK, &HostSignals(), nullptr);
}
void (*volatile const LetHeldSignalsIn)() = &LetHeldSignalsInNow;

// Never destroyed; a child adds to it only while it is the child's one thread.
std::vector<const void*>* g_inherited = nullptr;

// The forking thread, the child's one thread, starts with no call cut short (a fork from a
// signal handler may land in a call the parent's exit cut short).
void AfterForkInChild() {
  g_exitBegun.store(false, std::memory_order_relaxed);
  g_exitingThread.store(std::thread::id(), std::memory_order_relaxed);
  t_cutShort = false;
  // Its one thread is inside no call of the child's, also when a signal handler forked it
  // while that thread was inside a call of the parent's.
  t_callsHere = 0;
  t_hostCodeAt = 0;
  t_cancelAtWaits = false;
  t_signalsHeld = false;
}

[[maybe_unused]] const int g_forksWatched = pthread_atfork(nullptr, nullptr, &AfterForkInChild);

}  // namespace

void BeginExit() {
  g_exitingThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
  g_exitBegun.store(true, std::memory_order_seq_cst);
}

bool ExitingElsewhere() {
  return g_exitBegun.load(std::memory_order_seq_cst) &&
         g_exitingThread.load(std::memory_order_relaxed) != std::this_thread::get_id();
}

bool ExitUnderway() {
  if (!ExitingElsewhere()) return false;
  t_cutShort = true;
  return true;
}

bool TakeCutShort() {
  const bool cut = t_cutShort;
  t_cutShort = false;
  return cut;
}

void ClearCutShort() { t_cutShort = false; }

int& CallsOnThisThread() { return t_callsHere; }

bool HostMayCallBack() { return t_callsHere > 0 && t_hostCodeAt == t_callsHere; }

HostCodeRuns::HostCodeRuns() : m_saved(t_hostCodeAt) { t_hostCodeAt = t_callsHere; }

HostCodeRuns::~HostCodeRuns() { t_hostCodeAt = m_saved; }

namespace {
// The fields of a CallHold.
struct HoldFields {
  int state = 0;                  // the thread's cancel state before
  int type = 0;                   // and its cancel type
  bool actedAtWaits = false;      // whether the waits of an enclosing call let a cancel act
  bool signalsHeld = false;       // whether this call holds the host's signals back
  bool signalsHeldOuter = false;  // whether an enclosing call did
};
CallHold Pack(const HoldFields& f) {
  return CallHold((uint32_t(f.state) & 0xFFu) | (uint32_t(f.type) & 0xFFu) << 8 | uint32_t(f.actedAtWaits) << 16 |
                  uint32_t(f.signalsHeld) << 17 | uint32_t(f.signalsHeldOuter) << 18);
}
HoldFields Unpack(CallHold hold) {
  const auto bits = uint32_t(hold);
  return {int(bits & 0xFFu), int(bits >> 8 & 0xFFu), (bits >> 16 & 1u) != 0, (bits >> 17 & 1u) != 0,
          (bits >> 18 & 1u) != 0};
}
}  // namespace

// Not instrumented by ASan: a cancel of a thread of the asynchronous type may act here before
// the type is deferred, and its unwind would leave the guards of this frame's locals poisoned
// on the thread's stack.
__attribute__((no_sanitize_address)) CallHold EnterCall(bool holdSignals) {
  // A read that its thread's end left holds nothing of an outermost call's.
  if (t_callsHere == 0) t_signalsHeld = false;
  HoldFields hold;
  hold.actedAtWaits = t_cancelAtWaits;
  hold.signalsHeldOuter = t_signalsHeld;
  // The type first, so that a cancel's signal that reaches the thread from here on finds it
  // deferred; one still on its way is taken before the call's first step.
  (void)pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &hold.type);
  (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &hold.state);
  if (hold.type == PTHREAD_CANCEL_ASYNCHRONOUS) TakeCancelOnItsWay();
  t_cancelAtWaits = hold.state == PTHREAD_CANCEL_ENABLE;
  // Only the thread's outermost call: a call inside another (host code under a prompt) is no
  // place for a handler to end the thread, the call below it is not whole.
  if (holdSignals && t_callsHere == 0) {
    HoldHostSignals();
    hold.signalsHeld = t_signalsHeld;
  }
  return Pack(hold);
}

__attribute__((no_sanitize_address)) void LeaveCall(CallHold packed) {
  const HoldFields hold = Unpack(packed);
  t_cancelAtWaits = hold.actedAtWaits;
  t_signalsHeld = hold.signalsHeldOuter;
  // The state first, while the type is still deferred: with the host's deferred type a cancel
  // pending acts at its next cancellation point, after the call. The held signals' handlers run
  // as the mask goes back, as in the host's own code.
  (void)pthread_setcancelstate(hold.state, nullptr);
  if (hold.signalsHeld) SetHostMask();
  if (hold.type != PTHREAD_CANCEL_ASYNCHRONOUS) return;
  // With the asynchronous type a cancel pending acts here, a cancellation point of the export's
  // own outermost step, and the type goes back once none is pending (one sent in between acts as
  // the type goes back). Not while a C++ exception unwinds (a call from a destructor): a thread's
  // unwind may not begin beside it, so with cancellation enabled the type stays deferred and a
  // cancel acts at the thread's next cancellation point.
  if (hold.state == PTHREAD_CANCEL_ENABLE) {
    if (std::uncaught_exceptions() > 0) return;
    pthread_testcancel();
  }
  (void)pthread_setcanceltype(hold.type, nullptr);
}

HeldSignalsActHere::HeldSignalsActHere() {
  if (!t_signalsHeld) return;
  m_holdAgain.armed = true;
  LetHeldSignalsIn();
  m_holdAgain.armed = false;
}

HeldSignalsActHere::HoldAgainOnUnwind::~HoldAgainOnUnwind() {
  if (armed) (void)pthread_sigmask(SIG_BLOCK, &HostSignals(), nullptr);
}

CancelOff::CancelOff() : m_actedAtWaits(t_cancelAtWaits) {
  // As EnterCall.
  (void)pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &m_type);
  (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &m_state);
  if (m_type == PTHREAD_CANCEL_ASYNCHRONOUS) TakeCancelOnItsWay();
  t_cancelAtWaits = m_state == PTHREAD_CANCEL_ENABLE;
}

CancelOff::~CancelOff() {
  t_cancelAtWaits = m_actedAtWaits;
  // The state first, while the type is still deferred. With cancellation enabled the type stays
  // deferred: going back to asynchronous with a cancel pending would act on it here, and an
  // unwind may not leave a destructor; the cancel acts at the thread's next cancellation point.
  (void)pthread_setcancelstate(m_state, nullptr);
  if (m_state != PTHREAD_CANCEL_ENABLE) (void)pthread_setcanceltype(m_type, nullptr);
}

CancelActsHere::CancelActsHere() : m_enabled(t_cancelAtWaits) {
  if (!m_enabled) return;
  (void)pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
  pthread_testcancel();
}

CancelActsHere::~CancelActsHere() {
  if (m_enabled) (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
}

void NoCancelOnThisThread() { (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr); }

void KeepInherited(const void* object) {
  if (object == nullptr) return;
  if (g_inherited == nullptr) g_inherited = new std::vector<const void*>;
  g_inherited->push_back(object);
}

HostSignalsBlocked::HostSignalsBlocked() {
  m_blocked = pthread_sigmask(SIG_BLOCK, &HostSignals(), &m_saved) == 0;
}

HostSignalsBlocked::~HostSignalsBlocked() {
  if (m_blocked) pthread_sigmask(SIG_SETMASK, &m_saved, nullptr);
}

}  // namespace qlt::platform
