#include "platform/Lifetime.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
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

CancelOff::CancelOff() : m_actedAtWaits(t_cancelAtWaits) {
  (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &m_state);
  (void)pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &m_type);
  t_cancelAtWaits = m_state == PTHREAD_CANCEL_ENABLE;
}

CancelOff::~CancelOff() {
  if (m_restored) return;
  t_cancelAtWaits = m_actedAtWaits;
  // The state first, while the type is still deferred. With cancellation enabled the type stays
  // deferred: going back to asynchronous with a cancel pending would act on it here, and an
  // unwind may not leave a destructor; the cancel acts at the thread's next cancellation point.
  (void)pthread_setcancelstate(m_state, nullptr);
  if (m_state != PTHREAD_CANCEL_ENABLE) (void)pthread_setcanceltype(m_type, nullptr);
}

void CancelOff::Restore() {
  if (m_restored) return;
  m_restored = true;
  t_cancelAtWaits = m_actedAtWaits;
  // The state first, while the type is still deferred: with the host's deferred type a cancel
  // pending acts at its next cancellation point, after the call. With its asynchronous type it
  // acts here, a cancellation point of the call's own that only the caller passes, and the type
  // goes back once none is pending (one sent in between acts as the type goes back).
  (void)pthread_setcancelstate(m_state, nullptr);
  if (m_type != PTHREAD_CANCEL_ASYNCHRONOUS) return;
  if (m_state == PTHREAD_CANCEL_ENABLE) pthread_testcancel();
  (void)pthread_setcanceltype(m_type, nullptr);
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
  sigset_t all;
  sigfillset(&all);
  for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) sigdelset(&all, fault);
  m_blocked = pthread_sigmask(SIG_BLOCK, &all, &m_saved) == 0;
}

HostSignalsBlocked::~HostSignalsBlocked() {
  if (m_blocked) pthread_sigmask(SIG_SETMASK, &m_saved, nullptr);
}

}  // namespace qlt::platform
