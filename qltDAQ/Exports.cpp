// The 18 exported C functions. Each works on the singleton CqltDAQ and the API state; none
// lets an exception out (out of memory becomes 23). A thread's forced unwind passes through.
#include <pthread.h>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "QltDaq.h"
#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/Lifetime.h"
#include "platform/Trace.h"
#include "platform/ui/UiLibrary.h"
#include "qltBase/config/MemoryByteStream.h"
#include "qltBase/config/SettingsReader.h"
#include "qltBase/core/ReadWait.h"
#include "qltDAQ.h"
#include "util/BitSet.h"
#include "util/FairLock.h"
#include "util/FirstFailure.h"
#include "util/ForcedUnwind.h"
#include "util/Status.h"
#include "util/Text.h"

using qlt::BitCount;
using qlt::BitTest;

namespace {

enum ApiState : int { kClosed = 0, kOpen = 1, kHardwareFound = 2, kAcquiring = 3 };

// Largest stimulator record file SetAnalogOutputSequence reads: a record is a few lines; a
// custom waveform of many points stays far below this.
constexpr size_t kMaxSequenceFileBytes = 16u << 20;
// Outputs a record may be set for before a search finds the units that have them.
constexpr unsigned kMaxOutputsBeforeSearch = 64;

// One library-wide lock serialises the exports. It is recursive, so an export reached again on
// the same thread (a host callback run from a modal prompt) does not dead-lock, and it hands
// over in arrival order, so a call from a host's second thread runs after the call under way,
// not after however many reads a read loop can chain. A read gives it up while it waits for its
// scans (ReadTurns).
// Never destroyed: a call may wait on it while the process exits. A forked child gets a lock of
// its own (a thread of the parent may have held this one at the fork).
qlt::FairRecursiveLock* g_apiMutex = new qlt::FairRecursiveLock;
qlt::FairRecursiveLock& ApiMutex() { return *g_apiMutex; }

// The reads' own order. A read holds its turn from before it takes the library lock to its end,
// its wait included, so two reads from two threads take turns and none takes scans out of
// another's wait. While it waits for its scans it gives up the library lock: another thread's
// call runs meanwhile as with no read under way. A call that ends or replaces what the read uses
// (a stop, close, search, start or load) makes the waits give way and takes the turn itself
// (ReadsGiveWay), so it never tears down what a waiting read still holds; the read takes the
// lock back, sees the wait interrupted and ends as it did when it kept the lock.
// Taken before the library lock, never while it is held: a thread that holds the library lock
// (a call from host code inside a prompt) only takes a turn nobody else holds. Never destroyed,
// and a forked child gets its own, as the library lock.
struct ReadTurns {
  qlt::FairRecursiveLock entry;  // a read passes it before it queues for its turn (ReadsGiveWay)
  qlt::FairRecursiveLock turn;
  std::mutex mutex;
  std::condition_variable back;
  int outside = 0;  // reads waiting with the library lock given up
};
ReadTurns* g_readTurns = new ReadTurns;
ReadTurns& Turns() { return *g_readTurns; }

// A read's wait gives up the library lock where its thread holds the lock once (not where the
// read runs inside another call of the thread, whose state is in use) and holds a read's turn,
// and no call waits for the waits to give way.
bool ReleaseForReadWait() {
  ReadTurns& t = Turns();
  if (t.turn.DepthHere() == 0 || ApiMutex().DepthHere() != 1 || qlt::core::WaitsInterrupted()) return false;
  {
    std::lock_guard lock(t.mutex);
    ++t.outside;
  }
  // Counted out before the interrupt is read; a call that interrupts reads the count after it
  // set the interrupt, under the same mutex: either it waits for this read or the read keeps
  // the lock.
  if (qlt::core::WaitsInterrupted()) {
    {
      std::lock_guard lock(t.mutex);
      --t.outside;
    }
    t.back.notify_all();
    return false;
  }
  ApiMutex().unlock();
  return true;
}

void RetakeAfterReadWait() {
  ReadTurns& t = Turns();
  ApiMutex().lock();
  {
    std::lock_guard lock(t.mutex);
    --t.outside;
  }
  t.back.notify_all();
}

[[maybe_unused]] const bool kReadsGiveUpTheLock = [] {
  qlt::core::SetReadWaitRelease(&ReleaseForReadWait, &RetakeAfterReadWait);
  return true;
}();

// With the waits interrupted: waits until every read that waited outside the library lock has
// taken it back. Each does at once, once it has the lock for its last pass.
void WaitForReadsBack() {
  ReadTurns& t = Turns();
  std::unique_lock lock(t.mutex);
  t.back.wait(lock, [&] { return t.outside == 0; });
}

// What a call that ends or replaces what the reads use (a stop, close, search, start or load)
// holds for its length, taken before the library lock. It cuts short the reads under way as it
// begins, each once: one waiting for its scans, or for its turn behind another read, gives way at
// once (0 with the scans already there, or -3). A read begun after it waits at the entry behind
// it, as behind any call, using no CPU, and then reads what the call left. With the reads' turn
// held no read waits outside the library lock, and the call's prompts run a host's reads in full
// (the turn is their thread's).
class ReadsGiveWay {
 public:
  ReadsGiveWay() : m_entry(Turns().entry) {
    {
      const qlt::core::ScopedWaitInterrupt giveWay;
      m_turn = std::unique_lock(Turns().turn);
    }
    WaitForReadsBack();  // none is left once the turn is here
  }

 private:
  std::unique_lock<qlt::FairRecursiveLock> m_entry;  // no read begins
  std::unique_lock<qlt::FairRecursiveLock> m_turn;   // no read is under way
};

// A read's turn for its length (also ReadChannelData's, which reads what the reads write), after
// the entry, which a stop, close, search, start or load holds (ReadsGiveWay). A thread that
// holds the library lock already (host code under a prompt of a call of its thread) takes only a
// turn that needs no wait, and passes no entry: waiting, it would keep the read under way, or
// the call that holds the entry, from taking the lock. Every call that raises a prompt holds the
// turn, so there the turn is the thread's own; elsewhere such a call is refused (Refused()).
class ReadTurn {
 public:
  ReadTurn() : m_turns(Turns()) {
    if (ApiMutex().DepthHere() > 0) {
      m_held = m_turns.turn.try_lock();
      return;
    }
    { const std::lock_guard behindTeardown(m_turns.entry); }
    m_turns.turn.lock();
    m_held = true;
  }
  ~ReadTurn() {
    if (m_held) m_turns.turn.unlock();
  }
  ReadTurn(const ReadTurn&) = delete;
  ReadTurn& operator=(const ReadTurn&) = delete;
  bool Refused() const { return !m_held; }

 private:
  ReadTurns& m_turns;
  bool m_held = false;
};

// How long the process's exit waits for the calls under way to leave.
constexpr auto kExitWait = std::chrono::seconds(5);

// The calls under way in this copy, and the gate the process's exit closes behind them: what
// the calls use is then no longer touched by the exit (the UI library is not ended) until they
// have left. Never destroyed: a call may still run, or arrive, while the process exits. It holds
// no lock: the exit may run on a thread stopped anywhere inside a call (a host's signal handler
// that calls exit), and must never wait for what its own thread holds.
struct CallGate {
  std::atomic<int> inside{0};
  std::atomic<bool> closed{false};
  std::atomic<std::thread::id> closer{};  // the exiting thread, whose own later calls (its exit handlers') pass
};
CallGate* g_gate = new CallGate;
CallGate& Gate() { return *g_gate; }

// The searches of this process, for GetSamplingSpeed's wait (SearchUnderWay): whether one has
// begun, and how many are under way. Never destroyed, and a forked child gets its own, as the
// gate: a search of the parent's (one a signal handler forked inside, which the handler returns
// to in the child too) counts in its parent's.
struct Searches {
  std::atomic<bool> begun{false};
  std::atomic<int> underWay{0};
};
Searches* g_searches = new Searches;

// A forked child starts from nothing of its parent's: the units, the recording, the calls and
// searches under way and the exit's gate belong to the process that opened them. The child keeps
// its copies untouched (no stop, no close, no release of the parent's interfaces: on usbfs these
// act on the parent's open files) and its own exit, or its own later open, starts afresh.
void AfterForkInChild() {
  qlt::platform::KeepInherited(g_apiMutex);
  qlt::platform::KeepInherited(g_readTurns);
  qlt::platform::KeepInherited(g_gate);
  qlt::platform::KeepInherited(g_searches);
  qlt::platform::KeepInherited(DaqSingleton);
  g_apiMutex = new qlt::FairRecursiveLock;
  g_readTurns = new ReadTurns;
  g_gate = new CallGate;
  g_searches = new Searches;
  DaqSingleton = nullptr;
  DaqState = kClosed;
}
[[maybe_unused]] const int kForksStartAfresh = pthread_atfork(nullptr, nullptr, &AfterForkInChild);

// Counts a call in while it runs; every export makes exactly one. A call that arrives on another
// thread once the exit closed the gate waits for the process to end. A call on a thread already
// inside a call of this copy runs only where the library handed control to host code (a host's
// event handler during a dialog): its thread's outer call is counted, and parked it would keep
// that call from leaving. Anywhere else it is refused and the export returns at once
// (Refused()): a signal handler's, an at_quick_exit handler's, a thread-local destructor's, or an
// exit handler's after an exit begun inside the call; the interrupted call may hold any lock.
// The count is the one mark: it needs no thread-local destroyed at a moment of its own.
// A call that tears down or replaces what a call under way uses (`replacing` names it: a close,
// a search, a load, a start or a stop) is refused in host code too (RefusedInHostCode()).
// The call's cancellation rule is kept around the gate, by the export's own first and last steps
// (AsExport).
class GateEntry {
 public:
  explicit GateEntry(const char* replacing = nullptr) : m_gate(Gate()) {
    int& callsHere = qlt::platform::CallsOnThisThread();
    if (callsHere > 0 && !qlt::platform::HostMayCallBack()) {
      m_refused = true;
      return;
    }
    if (callsHere > 0 && replacing != nullptr) {
      m_refused = true;
      RefusedInHostCode(replacing);
      return;
    }
    const bool outermost = callsHere++ == 0;
    if (outermost) qlt::platform::ClearCutShort();
    // The count goes up before the gate is read, and the exit closes the gate before it reads the
    // count: either the exit waits for this call or this call sees the gate closed.
    m_gate.inside.fetch_add(1, std::memory_order_seq_cst);
    if (outermost && m_gate.closed.load(std::memory_order_seq_cst) &&
        m_gate.closer.load(std::memory_order_seq_cst) != std::this_thread::get_id()) {
      m_gate.inside.fetch_sub(1, std::memory_order_seq_cst);
      --callsHere;
      for (;;) ::pause();
    }
  }
  ~GateEntry() {
    if (m_refused) return;
    m_gate.inside.fetch_sub(1, std::memory_order_seq_cst);
    // An entry of the parent's gate (a call a forked child's signal handler landed in, which the
    // handler returned to) is no call of the child's.
    if (&m_gate == g_gate) --qlt::platform::CallsOnThisThread();
  }
  GateEntry(const GateEntry&) = delete;
  GateEntry& operator=(const GateEntry&) = delete;

  // The call may not run: the export returns at once, true from the open and the close and 7
  // from the others, with no lock taken, no out-value written and no trace line (but where
  // host code called it, see RefusedInHostCode).
  bool Refused() const { return m_refused; }

 private:
  // A host's event handler that a prompt of a call under way runs (the call's units, settings
  // and recording in use below it) asked for a close, search, load, start or stop: it would pull
  // them from under the call, which carries on once the prompt is answered. The call is refused
  // like any nested call, with a trace line: host code holds no lock of the library's trace.
  static void RefusedInHostCode(const char* call) {
    try {
      qlt::platform::Trace(std::string(call) +
                           ": called from host code while a prompt of a call under way is up: refused, "
                           "nothing changes\n");
    } catch (...) {
      if (qlt::ThreadIsEnding()) throw;
    }
  }

  CallGate& m_gate;
  bool m_refused = false;
};

// Closes the gate, the first time, and waits for the calls under way to leave, at most
// kExitWait (a waiting read gives way at once, a long call at its next check); true when none
// is left. An exit on a thread inside a call of this copy (a signal handler's) waits for nothing
// and touches nothing: that call can never leave, and its thread may hold any lock of the
// library. The wait is on real time, a poll of the count: a test's clock may be gone by the
// exit, and no lock or condition is taken that the exiting thread may hold.
bool CloseGate() {
  CallGate& g = Gate();
  const bool inCall = qlt::platform::CallsOnThisThread() > 0;
  if (!g.closed.exchange(true, std::memory_order_seq_cst)) {
    g.closer.store(std::this_thread::get_id(), std::memory_order_seq_cst);
    qlt::platform::BeginExit();
    if (inCall) return false;
    qlt::core::WakeWaits();
    const auto until = std::chrono::steady_clock::now() + kExitWait;
    while (g.inside.load(std::memory_order_seq_cst) > 0 && std::chrono::steady_clock::now() < until) {
      timespec pause{0, 1000000};
      ::nanosleep(&pause, nullptr);
    }
  }
  return !inCall && g.inside.load(std::memory_order_seq_cst) == 0;
}

// Registered as the library loads: runs at the exit before anything loaded earlier (the UI
// library, the C++ runtime) is ended, and after the exit handlers the host registered since, so
// it closes what those left open too.
bool ClosedAtExit();
void CloseAtExit() { (void)ClosedAtExit(); }
[[maybe_unused]] const int kGateClosesAtExit = std::atexit(&CloseAtExit);

// Runs the body of an export that has passed the gate under the library lock; an exception
// becomes a status code instead of leaving the library. A forced unwind (the thread cancelled,
// or ended by pthread_exit from a signal handler, in a read's wait for its scans) is no failure
// of the call: it passes on, and the call's scopes release its locks and state as they end. An
// export that ends or replaces the acquisition (`interrupting`) first makes a read waiting on
// another thread give way and waits until it has taken the library lock back, so the call
// neither waits for the read's bound nor tears down what the read holds. A call a step of which
// left because the process is ending fails with 7.
template <typename F>
int Locked(F&& body, bool interrupting = false) {
  try {
    std::optional<ReadsGiveWay> giveWay;
    if (interrupting) giveWay.emplace();
    std::lock_guard lock(ApiMutex());
    const int r = body();
    if (qlt::platform::TakeCutShort() && r == 0) {
      qlt::platform::Trace("a step was cut short by the process's exit: the call ends with 7\n");
      return qlt::kNoUnit;
    }
    return r;
  } catch (const std::bad_alloc&) {
    qlt::platform::Trace("out of memory: the call ends with 23\n");
    return qlt::kOutOfMemory;
  } catch (const std::length_error&) {
    qlt::platform::Trace("out of memory: the call ends with 23\n");
    return qlt::kOutOfMemory;
  } catch (...) {
    if (qlt::ThreadIsEnding()) throw;
    // Any other failure: the operation did not reach the units.
    qlt::platform::Trace("an unexpected failure: the call ends with 7\n");
    return qlt::kNoUnit;
  }
}

int NoUnit(const char* function, const char* why);

// An export whose whole body runs under the library lock: it passes the gate, then runs.
// `replacing` names an export that tears down or replaces what a call under way uses (see
// GateEntry).
template <typename F>
int Guarded(F&& body, bool interrupting = false, const char* replacing = nullptr) {
  GateEntry inside(replacing);
  if (inside.Refused()) return qlt::kNoUnit;
  return Locked(std::forward<F>(body), interrupting);
}

// An export that reads what the reads write (a read, ReadChannelData): it passes the gate, takes
// a read's turn, then runs under the library lock. From host code under a prompt it runs in full:
// every call that raises a prompt holds the turn. Should a prompt come from a call that holds no
// turn while a read of another thread holds it, the call gives 7 (its out-values as `refused`
// leaves them) and a trace line that says why: waiting, it would keep that read from ending.
template <typename R, typename F>
int TakingReadTurn(const char* call, R&& refused, F&& body) {
  GateEntry inside;
  if (inside.Refused()) return qlt::kNoUnit;
  std::optional<ReadTurn> turn;
  try {
    turn.emplace();
  } catch (...) {
    if (qlt::ThreadIsEnding()) throw;
    return qlt::kNoUnit;
  }
  if (turn->Refused())
    return Locked([&] {
      refused();
      return NoUnit(call, "a read of another thread is under way, which a call inside a call does not wait for");
    });
  return Locked([&] {
    // A signal held back while the read waited for its turn or the lock: its handler runs here,
    // before the read takes anything.
    { const qlt::platform::HeldSignalsActHere heldSignalsAct; }
    return body();
  });
}

template <typename F>
int Interrupting(const char* call, F&& body) {
  return Guarded(std::forward<F>(body), true, call);
}


// Stops every unit of the recording, the chain's last first, as StopAcq does: each unit's stop
// request and the outputs and lines its stop switches off; the first unit that did not take its
// stop gives the result, and `call` names the call in the trace. With `passOverGone` a unit
// already gone from the bus is not sent its stop (nothing of it would reach the unit) and only
// traced, so that a close waits for none of a gone unit's steps, and gives no status: a unit gone
// from the bus streams nothing.
int StopEveryUnit(CqltDAQ& d, const char* call, bool passOverGone) {
  const auto& order = d.m_module.m_syncOrder;
  qlt::FirstFailure status;
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    if (*it == nullptr) continue;
    CDevice& unit = **it;
    int r = passOverGone ? CAcquisitionModule::RefuseGone(unit, call) : qlt::kOk;
    if (r == qlt::kOk) r = CAcquisitionModule::UnitGoneOr(unit, unit.Stop(), call);
    if (r == 0 || (passOverGone && r == static_cast<int>(qlt::kNoUnit))) continue;
    if (r != static_cast<int>(qlt::kNoUnit))
      qlt::platform::Trace(qlt::FormatC("%s: the %s did not take its stop (%d)\n", call, unit.TraceName().c_str(), r));
    status.Add(r);
  }
  return status.Status();
}

// Ends a recording under way before its units are let go (a close, the exit's close, a search):
// every unit is sent its stop as StopAcq would, before its link stops, so that no unit streams
// or plays its outputs on after the library let it go. 0, or the first status of a unit on the
// bus that did not take its stop (9, traced): nothing else stops it, so the caller says so.
[[nodiscard]] int EndRecordingBeforeRelease(const char* call) {
  if (DaqSingleton == nullptr || DaqState.load() != kAcquiring) return qlt::kOk;
  DaqSingleton->m_started = false;
  const int stopped = StopEveryUnit(*DaqSingleton, call, true);
  // Ended once every unit was sent its stop: a call cut short before (an exception) leaves the
  // recording under way, and the next stop or close sends the stops.
  DaqState = kHardwareFound;
  return stopped;
}

// Ends the recording under way, stops the units' links and frees the singleton, under the
// library lock. False when a unit of the recording did not take its stop (it may stream on).
bool DropSingleton(const char* call) {
  bool stopped = true;
  try {
    stopped = EndRecordingBeforeRelease(call) == qlt::kOk;
  } catch (...) {
    if (qlt::ThreadIsEnding()) throw;
    // A stop that failed on its own side (out of memory): the units are let go all the same.
    stopped = false;
  }
  try {
    delete DaqSingleton;
  } catch (...) {
  }
  DaqSingleton = nullptr;
  DaqState = kClosed;
  return stopped;
}

// At the process's exit the UI library may end only when no call of this copy is under way and
// no unit of it still runs: once the calls have left, what the host left open is closed as
// CloseQueltDevice would, so that no reader thread runs on. With a call still under way nothing
// is touched and the UI library stays up.
bool ClosedAtExit() {
  // Outside any call, so the gate's rule is kept here: no cancel acts inside the close.
  const qlt::platform::CancelOff cancelOff;
  if (!CloseGate()) return false;
  try {
    std::lock_guard lock(ApiMutex());
    // Nobody is told at the exit: the trace names a unit that did not take its stop.
    (void)DropSingleton("the process's exit");
  } catch (...) {
    if (qlt::ThreadIsEnding()) throw;
    return false;
  }
  return true;
}

// What the singleton's module searches with as it is made (SetLibrarySearchSeams): empty but in
// tests. Under the library lock. Never destroyed, as the lock; a forked child keeps its parent's,
// which its own next singleton takes.
SearchSeams* g_searchSeams = new SearchSeams;

// The singleton, created when missing, under the library lock. The UI library is started
// first, once for this copy and under the lock every copy in the process finds.
CqltDAQ& Singleton() {
  if (DaqSingleton == nullptr) {
    qlt::platform::StartUiLibrary(&ClosedAtExit);
    DaqSingleton = new CqltDAQ();
    DaqSingleton->m_module.SetSearchSeams(*g_searchSeams);
  }
  return *DaqSingleton;
}

bool AtLeast(int state) { return DaqState.load() >= state; }

// Marks a FindHardware from its arrival to its return, for GetSamplingSpeed's wait: a search
// may answer it before the process's first search began and while one is under way.
class SearchUnderWay {
 public:
  SearchUnderWay() : m_searches(*g_searches) {
    m_searches.begun.store(true, std::memory_order_seq_cst);
    m_searches.underWay.fetch_add(1, std::memory_order_seq_cst);
  }
  ~SearchUnderWay() { m_searches.underWay.fetch_sub(1, std::memory_order_seq_cst); }
  SearchUnderWay(const SearchUnderWay&) = delete;
  SearchUnderWay& operator=(const SearchUnderWay&) = delete;
  static bool MayAnswer() {
    const Searches& now = *g_searches;
    return !now.begun.load(std::memory_order_seq_cst) || now.underWay.load(std::memory_order_seq_cst) > 0;
  }

 private:
  Searches& m_searches;  // the process's it counts in
};

// A search has run and found a unit. A search that found none leaves the settings' unit counts,
// limit and channel records as an archive or an earlier search gave them, which describe no unit.
bool UnitsFound() {
  return AtLeast(kHardwareFound) && DaqSingleton != nullptr && DaqSingleton->m_module.m_master != nullptr;
}

// Enabled channels of the three settings masks together.
int32_t CountEnabled(const CAcquisitionSettings& s) {
  return BitCount(s.m_analogMask) + BitCount(s.m_dacMask) + BitCount(s.m_digInMask);
}

uint32_t SingleBit(long long index) { return qlt::BitMask<uint32_t>(index); }

// A call with no library state to act on (before the first open, search or load, or after
// the close), or a read with nothing acquiring: 7, and the trace says why where a trace log
// was named.
int NoUnit(const char* function, const char* why = "the library is not open: no unit");
int NoUnit(const char* function, const char* why) {
  qlt::platform::Trace(std::string(function) + ": " + why + "\n");
  return static_cast<int>(qlt::kNoUnit);
}

// An output call that finds nothing to act on: 0 as documented, and the trace says so.
int NoneChanged(const char* function, const std::string& why) {
  qlt::platform::Trace(std::string(function) + ": " + why + ": nothing changes\n");
  return 0;
}

// Enabled channels of each unit in sync order, from each unit's own counts after its set-up: a
// unit without a channel of some kind must not be counted with the next unit's channels.
void ComputeUnitChannels(CqltDAQ& d) {
  const auto& order = d.m_module.m_syncOrder;
  d.m_unitChannels.assign(static_cast<size_t>(d.m_numUnits), 0);
  for (size_t k = 0; k < d.m_unitChannels.size() && k < order.size(); ++k) {
    const CDevice* unit = order[k];
    d.m_unitChannels[k] = unit != nullptr && unit->m_enabled ? std::max(unit->m_numEnabled, 0) : 0;
  }
}

// Values of one scan over all units.
size_t ScanWidth(const CqltDAQ& d) {
  size_t width = 0;
  for (int32_t ch : d.m_unitChannels) width += static_cast<size_t>(std::max(ch, 0));
  return width;
}

// Floats that unit k's read may write into its block: its own channels for every scan of a
// read, so no unit takes scans out of its ring that the interleave cannot hold.
int UnitCapacity(const CqltDAQ& d, size_t k) {
  const uint64_t cap = uint64_t(d.m_scansPerRead) * uint64_t(std::max(d.m_unitChannels[k], 0));
  return static_cast<int>(std::min<uint64_t>(cap, d.m_samplesPerRead));
}

// Where scan s of the channel at offset `c` of unit k lies in the sample buffer, or -1 when the
// unit did not deliver that scan into its block.
long long BlockIndex(const CqltDAQ& d, size_t k, long long s, int c) {
  if (k >= d.m_unitScans.size() || s >= d.m_unitScans[k]) return -1;
  const int ch = d.m_unitChannels[k];
  const long long idx = static_cast<long long>(k) * d.m_samplesPerRead + s * ch + c;
  return static_cast<unsigned long long>(idx) < d.m_sampleCount ? idx : -1;
}

// Copies the scans of a multi-unit read into `values`, scan by scan and unit by unit in sync
// order. Each unit's cursor walks only the scans it delivered into its block; a scan it did
// not deliver gives zeros in its place, so the layout of every scan holds.
void Interleave(CqltDAQ& d, float* values, int valuesLen) {
  const size_t units = std::min(d.m_unitChannels.size(), d.m_unitScans.size());
  d.m_unitCursors.assign(units, nullptr);
  for (size_t k = 0; k < units; ++k) d.m_unitCursors[k] = d.m_samples + k * size_t(d.m_samplesPerRead);
  if (values == nullptr || valuesLen < 1) return;
  // With no channel in a scan there is nothing to append, however many scans were asked.
  if (ScanWidth(d) == 0) return;
  size_t out = 0;
  const size_t limit = static_cast<size_t>(valuesLen);
  for (long long s = 0; s < d.m_lastScans && out < limit; ++s) {
    for (size_t k = 0; k < units && out < limit; ++k) {
      const size_t ch = static_cast<size_t>(std::max(d.m_unitChannels[k], 0));
      const size_t n = std::min(ch, limit - out);
      if (s < d.m_unitScans[k]) {
        std::memcpy(values + out, d.m_unitCursors[k], n * sizeof(float));
        d.m_unitCursors[k] += ch;
      } else {
        std::fill_n(values + out, n, 0.0f);
      }
      out += n;
    }
  }
}

// Moves the scans each unit of a chain carried over from the last read to the head of its
// block; they count as the unit's first scans of this read.
void TakeUpCarriedScans(CqltDAQ& d) {
  const size_t units = std::min({d.m_unitScans.size(), d.m_unitChannels.size(), d.m_unitCarry.size()});
  const size_t from = d.m_carryFrom;
  for (size_t k = 0; k < units; ++k) {
    const size_t ch = static_cast<size_t>(std::max(d.m_unitChannels[k], 0));
    const size_t carried = ch > 0 ? static_cast<size_t>(std::max(d.m_unitCarry[k], 0)) : 0;
    float* block = d.m_samples + k * size_t(d.m_samplesPerRead);
    if (carried > 0 && from > 0) std::memmove(block, block + from * ch, carried * ch * sizeof(float));
    d.m_unitScans[k] = static_cast<int32_t>(carried);
    d.m_unitCarry[k] = 0;
  }
  d.m_carryFrom = 0;
}

// What a chain's read waits for. Due() is the arrival signal's condition: it reads the read's
// own fields and the links' atomics only.
struct ChainWait {
  const CqltDAQ* d;
  size_t units;
  int64_t target;  // scans every unit is to hold; -1: no enabled unit
  bool Enabled(size_t k) const {
    const CDevice* unit = d->m_module.m_syncOrder[k];
    return unit != nullptr && unit->m_enabled && d->m_unitChannels[k] > 0;
  }
  // Unit k may still deliver scans the read waits for.
  bool Short(size_t k) const { return Enabled(k) && !d->m_unitWaits[k].ended && d->m_unitScans[k] < target; }
  // A unit the read waits for has the rest of its scans, or its link's reader ended.
  bool Due() const {
    for (size_t k = 0; k < units; ++k)
      if (Short(k) && d->m_module.m_syncOrder[k]->m_usb.ReadWakeDue()) return true;
    return false;
  }
};

// Reads every enabled unit of a chain into its block, after the scans it carried over, waiting
// on all of them at once. Each unit is asked, without waiting in it, for what its block lacks of
// the scans the host asked for (with none asked: what the first unit holds); between passes the
// read sleeps on the arrival signal until a unit has the rest of its scans or its link's reader
// ended. It ends when every unit holds the scans, when a unit ends (its pipe failed, it was
// pulled or fell silent: the read then waits only for the scans that unit still holds, which
// the others deliver with it), after kReadStallMs without a byte from a unit it waits for, or
// when another thread's call asks it to give way; a last pass then takes what is there. The read
// hands over the scans every unit holds (at most what the host asked and its buffer holds); a
// unit's scans past that stay in its block for the next read, so no scan a unit delivered is
// dropped. A status that a unit returned with scans is the read's; one it returned with none
// (its wait gave way, its pipe failed) is the read's only when no scan is handed over: it comes
// again on the next read.
int ReadSeveralUnits(CqltDAQ& d, int* numScans, int* markerScan, std::string& mark, int64_t maxScans) {
  TakeUpCarriedScans(d);
  const int asked = *numScans;
  const int markerIn = *markerScan;
  int withScans = 0, withoutScans = 0;  // the first unit status of each kind
  int64_t marked = d.m_carriedMarker;  // the earliest marked scan of the chain's scans, -1 none
  if (marked >= 0) mark = d.m_carriedMarkText;
  d.m_carriedMarker = -1;
  // A read that ends before it hands over (its thread cancelled or ended in its wait, or a
  // failure thrown) keeps what each unit's block holds: every scan there, and a mark among them,
  // is carried to the next read, in step as before. The blocks no longer hold the last read's
  // values: ReadChannelData gives 20 until a read delivers scans again.
  struct KeptUnlessHandedOver {
    CqltDAQ& d;
    const int64_t& marked;
    std::string& mark;
    bool handedOver = false;
    ~KeptUnlessHandedOver() {
      if (handedOver) return;
      for (size_t k = 0; k < d.m_unitScans.size() && k < d.m_unitCarry.size(); ++k)
        d.m_unitCarry[k] = std::max(d.m_unitScans[k], 0);
      d.m_carryFrom = 0;
      if (marked >= 0) {
        d.m_carriedMarker = static_cast<int32_t>(marked);
        d.m_carriedMarkText.swap(mark);  // no allocation while an unwind passes
      }
      d.m_lastScans = 0;
    }
  } kept{d, marked, mark};
  const auto& order = d.m_module.m_syncOrder;
  ChainWait wait{&d, std::min({order.size(), d.m_unitChannels.size(), d.m_unitScans.size(), d.m_unitWaits.size()}), -1};
  const size_t units = wait.units;
  // The units' wake marks are disarmed as the read ends, however it ends (its thread ended
  // inside the wait too).
  struct Disarm {
    const std::vector<CDevice*>& order;
    size_t units;
    ~Disarm() {
      for (size_t k = 0; k < units; ++k)
        if (order[k] != nullptr) order[k]->m_usb.WakeReadAt(-1);
    }
  };
  std::optional<Disarm> disarm;
  disarm.emplace(Disarm{order, units});
  // No unit takes more scans out of its ring than its block and the caller's buffer hold.
  const auto reach = [&](size_t k) { return std::min<int64_t>(UnitCapacity(d, k) / d.m_unitChannels[k], maxScans); };
  size_t lead = units;
  const uint64_t startUs = qlt::platform::NowUs();
  for (size_t k = 0; k < units; ++k) {
    if (!wait.Enabled(k)) continue;
    if (lead == units) lead = k;
    wait.target = wait.target < 0 ? reach(k) : std::min(wait.target, reach(k));
    d.m_unitWaits[k] = {order[k]->m_usb.m_bytesReceived.load(std::memory_order_acquire), startUs, false};
  }
  if (asked >= 1) wait.target = std::min<int64_t>(wait.target, asked);

  // Asks unit k for `want` more scans (0: every whole scan there) without waiting. A unit ends
  // with a failure, with nothing where its block had room, or with nothing though its link had
  // signalled or its reader had ended; the read then waits for no more than it holds. That a
  // unit has nothing yet is the read's status only in its last pass.
  const auto readUnit = [&](size_t k, int64_t want, bool last) {
    CDevice* unit = order[k];
    const bool due = unit->m_usb.ReadWakeDue();
    const int ch = d.m_unitChannels[k];
    const int64_t held = d.m_unitScans[k];
    const int64_t room = reach(k) - held;
    if (room <= 0) return;
    int n = static_cast<int>(want);
    int unitMarker = markerIn;
    int noWait = 0;
    std::string unitMark;
    const int r = unit->ReadData(d.m_samples + k * size_t(d.m_samplesPerRead) + size_t(held) * size_t(ch),
                                 static_cast<int>(room * ch), &n, &unitMarker, &noWait, &unitMark);
    const int64_t got = std::clamp<int64_t>(n, 0, room);
    if (unitMarker >= 0 && unitMarker != markerIn && unitMarker < got && (marked < 0 || held + unitMarker < marked)) {
      marked = held + unitMarker;
      mark = unitMark;
    } else if (marked < 0) {
      // What the unit says of a read without a mark.
      if (unitMarker != markerIn) *markerScan = unitMarker;
      if (!unitMark.empty()) mark = unitMark;
    }
    d.m_unitScans[k] = static_cast<int32_t>(held + got);
    if (last || !(got == 0 && r == qlt::kNoData && !due)) {
      int& status = got > 0 ? withScans : withoutScans;
      if (r != 0 && status == 0) status = r;
    }
    if ((r != qlt::kOk && r != qlt::kNoData) || (got == 0 && (r == qlt::kOk || due))) {
      d.m_unitWaits[k].ended = true;
      wait.target = std::min<int64_t>(wait.target, d.m_unitScans[k]);
    }
  };

  // With none asked, the first unit's whole scans set what the others are asked for.
  if (asked < 1 && lead < units) {
    readUnit(lead, 0, true);
    wait.target = std::min<int64_t>(wait.target, d.m_unitScans[lead]);
  }
  constexpr uint64_t kStallUs = uint64_t(qlt::core::kReadStallMs) * 1000;
  // A pass reads every unit short of its scans (the first, the last, and one after a wait that
  // no arrival ended), else only those whose link signalled.
  bool fullPass = true, last = false;
  for (;;) {
    const int64_t before = wait.target;
    for (size_t k = 0; k < units; ++k)
      if (wait.Short(k) && (fullPass || last || order[k]->m_usb.ReadWakeDue()))
        readUnit(k, wait.target - d.m_unitScans[k], last);
    bool done = true;
    for (size_t k = 0; k < units; ++k) done = done && !wait.Short(k);
    if (done || last) break;
    // A unit ended: the others are asked again at once, for what it holds.
    if (wait.target < before) {
      fullPass = true;
      continue;
    }
    // A unit that sent no byte for the stall bound ends the read; bytes short of a whole scan
    // count as its progress.
    const uint64_t now = qlt::platform::NowUs();
    uint64_t waitUs = qlt::core::kProgressCheckUs;
    for (size_t k = 0; k < units; ++k) {
      if (!wait.Short(k)) continue;
      CqltDAQ::UnitWait& w = d.m_unitWaits[k];
      const int64_t bytes = order[k]->m_usb.m_bytesReceived.load(std::memory_order_acquire);
      if (bytes != w.seenBytes) {
        w.seenBytes = bytes;
        w.seenAtUs = now;
      }
      const uint64_t idle = now - std::min(now, w.seenAtUs);
      if (idle >= kStallUs) last = true;
      waitUs = std::min(waitUs, kStallUs - std::min(idle, kStallUs));
    }
    if (last) continue;  // the last pass takes what came
    const qlt::core::WaitEnd end = qlt::core::WaitForArrival(waitUs, [w = &wait] { return w->Due(); });
    last = end == qlt::core::WaitEnd::kInterrupted;
    fullPass = end == qlt::core::WaitEnd::kTimedOut;
  }
  disarm.reset();

  // The scans every unit holds, no more than asked.
  int64_t out = std::max<int64_t>(wait.target, 0);
  for (size_t k = 0; k < units; ++k)
    if (wait.Enabled(k)) out = std::min<int64_t>({out, d.m_unitScans[k], reach(k)});
  out = std::clamp<int64_t>(out, 0, maxScans);
  *numScans = static_cast<int>(out);
  d.m_lastScans = static_cast<uint32_t>(out);
  // What each unit holds past the scans handed over stays for the next read.
  for (size_t k = 0; k < units && k < d.m_unitCarry.size(); ++k)
    d.m_unitCarry[k] = static_cast<int32_t>(std::max<int64_t>(d.m_unitScans[k] - out, 0));
  d.m_carryFrom = static_cast<uint32_t>(out);
  if (marked >= 0 && marked < out) {
    *markerScan = static_cast<int>(marked);
  } else if (marked >= out) {
    d.m_carriedMarker = static_cast<int32_t>(marked - out);
    d.m_carriedMarkText.swap(mark);
    mark.clear();
  }
  kept.handedOver = true;
  if (withScans != 0) return withScans;
  return out > 0 ? 0 : withoutScans;
}

// Maps a channel of the host's scan to its unit and offset; false when no unit has it.
bool LocateChannel(const CqltDAQ& d, int channel, size_t& unit, int& offset) {
  int first = 0;
  for (size_t k = 0; k < d.m_unitChannels.size(); ++k) {
    const int ch = std::max(d.m_unitChannels[k], 0);
    if (channel < first + ch) {
      unit = k;
      offset = channel - first;
      return true;
    }
    first += ch;
  }
  return false;
}

// A scan count a read cannot work with: none (no read would ever deliver a scan), or more scans
// of the enabled channels than one read's 32-bit counts hold. 16 and a trace line, before
// anything changes; 0 when the count is usable. Sizes in 64-bit arithmetic; the set-up only
// clears mask bits, so the count before it bounds the one after it.
int RefuseScansPerRead(const CqltDAQ& d, unsigned scansPerRead) {
  if (scansPerRead == 0) {
    qlt::platform::Trace("StartAcq: 0 scans a read: a read could never deliver a scan\n");
    return static_cast<int>(qlt::kSettingsUnreadable);
  }
  constexpr uint64_t kMaxFloats = std::numeric_limits<size_t>::max() / sizeof(float) - 100;
  const uint64_t units = d.m_numUnits;
  const uint64_t perRead = uint64_t(scansPerRead) * uint64_t(CountEnabled(d.m_settings));
  if (perRead > uint64_t(std::numeric_limits<int>::max()) || (units != 0 && perRead > kMaxFloats / units)) {
    qlt::platform::Trace(qlt::FormatC(
        "StartAcq: %u scans a read of the enabled channels pass what one read can hold\n", scansPerRead));
    return static_cast<int>(qlt::kSettingsUnreadable);
  }
  return 0;
}

void CopyChannel(const CqltDAQ& d, int channel, float* values, unsigned count) {
  if (channel < 0 || channel >= d.m_numChannels || d.m_samples == nullptr) return;
  if (d.m_unitChannels.size() > 1) {
    // Several units: each unit's scans lie in its own block with its own channel count.
    size_t k = 0;
    int offset = 0;
    if (!LocateChannel(d, channel, k, offset)) return;
    for (unsigned s = 0; s < count; ++s) {
      const long long idx = BlockIndex(d, k, s, offset);
      values[s] = idx < 0 ? 0.0f : d.m_samples[idx];
    }
    return;
  }
  for (unsigned s = 0; s < count; ++s) {
    const uint64_t idx = uint64_t(s) * uint64_t(d.m_numChannels) + uint64_t(channel);
    if (idx < d.m_sampleCount) values[s] = d.m_samples[idx];
  }
}

[[gnu::noinline]] bool OpenQueltDeviceCall(const char* traceLogPath) {
  GateEntry inside;
  if (inside.Refused()) return true;
  try {
    std::lock_guard lock(ApiMutex());
    if (traceLogPath != nullptr) {
      qlt::platform::SetTraceLogPath(traceLogPath);
      qlt::platform::TraceTruncate();
    }
    if (DaqSingleton == nullptr) {
      Singleton();
      DaqState = kOpen;
    }
  } catch (...) {
    if (qlt::ThreadIsEnding()) throw;
  }
  return true;
}

[[gnu::noinline]] bool CloseQueltDeviceCall(void) {
  GateEntry inside("CloseQueltDevice");
  if (inside.Refused()) return true;
  try {
    const ReadsGiveWay giveWay;
    std::lock_guard lock(ApiMutex());
    return DropSingleton("CloseQueltDevice");
  } catch (...) {
    if (qlt::ThreadIsEnding()) throw;
    // The lock could not be taken: nothing was deleted.
  }
  return true;
}

[[gnu::noinline]] int FindHardwareCall(int* modelCode, char* name, int nameLen, char* instance, int instanceLen) {
  const SearchUnderWay searching;
  return Interrupting("FindHardware", [&] {
    CqltDAQ& d = Singleton();
    CAcquisitionModule& module = d.m_module;
    // The search deletes the units that were acquiring: their recording ends first. A unit that
    // did not take its stop streams on: the search runs all the same and says so.
    const int stopped = EndRecordingBeforeRelease("FindHardware");
    d.m_started = false;
    d.FreeSamples();  // what they read goes with them
    const int searched = module.FindDevices();
    d.m_numUnits = module.m_devices.size();
    int code = -1;
    std::string nameText = "None";
    std::string instanceText = "---";
    if (d.m_numUnits > 0 && module.m_master != nullptr) {
      code = module.m_masterModel;
      if (!module.m_syncOrder.empty()) {
        nameText = module.m_syncOrder.front()->m_modelName;
        instanceText = module.m_syncOrder.front()->GetInstanceName();
      }
      module.GetDeviceAcquisitionSettings(d.m_settings);
    }
    if (modelCode != nullptr) *modelCode = code;
    qlt::CopyTextOut(nameText, name, nameLen);
    qlt::CopyTextOut(instanceText, instance, instanceLen);
    DaqState = kHardwareFound;
    // A search that ran out of memory must not read as "no unit attached".
    if (searched == qlt::kOutOfMemory) return static_cast<int>(qlt::kOutOfMemory);
    if (stopped != qlt::kOk) return stopped;
    return static_cast<int>(instanceText.empty() ? qlt::kEmptySerial : qlt::kOk);
  });
}

[[gnu::noinline]] int GetCurrentSamplingInfoCall(float* speed, int* numChannels) {
  return Guarded([&] {
    if (!AtLeast(kHardwareFound) || DaqSingleton == nullptr) return 0;
    const CqltDAQ& d = *DaqSingleton;
    // While an acquisition runs it reports what runs, not a settings archive loaded since.
    const bool running = DaqState.load() == kAcquiring && d.m_started;
    if (speed != nullptr)
      *speed = static_cast<float>(running ? d.m_runningSpeed : d.m_settings.m_samplingSpeed);
    if (numChannels != nullptr) *numChannels = running ? d.m_runningChannels : CountEnabled(d.m_settings);
    return 0;
  });
}

[[gnu::noinline]] int GetSamplingSpeedCall(float* maxSpeed, float* unitValue, char* flag) {
  // The call's one pass of the gate: the wait and the locked part both run inside it.
  GateEntry inside;
  if (inside.Refused()) return qlt::kNoUnit;
  try {
    // A search from another thread can answer it before the process's first search and while
    // one is under way: it waits up to one second for it there, outside the library lock so
    // that the search can run. The bound is the clock's, not a count of sleeps, each of which
    // may last longer than asked.
    const qlt::platform::Stopwatch waited;
    while (!AtLeast(kHardwareFound) && SearchUnderWay::MayAnswer() && waited.ElapsedUs() < 1000000 &&
           !qlt::platform::ExitingElsewhere())
      qlt::platform::SleepMs(1);
  } catch (...) {
    // A wait that failed only ends the wait: the answer is read below, out-values and status.
    if (qlt::ThreadIsEnding()) throw;
  }
  return Locked([&] {
    if (maxSpeed != nullptr) *maxSpeed = UnitsFound() ? DaqSingleton->m_settings.m_maxSamplingSpeed : -1.0f;
    if (unitValue != nullptr) *unitValue = 1.0f;
    if (flag != nullptr) *flag = 0;
    return 0;
  });
}

[[gnu::noinline]] int GetNumChannelsCall(int* numAnalog, int* numDacs, int* numDigIn, int* numDigOut) {
  return Guarded([&] {
    int a = 4, dacs = 1, din = 0, dout = 0;
    if (AtLeast(kHardwareFound) && !UnitsFound()) a = dacs = 0;  // a search found none
    if (UnitsFound()) {
      const CAcquisitionSettings& s = DaqSingleton->m_settings;
      a = s.m_numAnalogInputs;
      dacs = s.m_numDacOutputs;
      din = s.m_numDigitalInputs;
      dout = s.m_numDigitalOutputs;
    }
    if (numAnalog != nullptr) *numAnalog = a;
    if (numDacs != nullptr) *numDacs = dacs;
    if (numDigIn != nullptr) *numDigIn = din;
    if (numDigOut != nullptr) *numDigOut = dout;
    return 0;
  });
}

[[gnu::noinline]] int GetNumAnalogInputModesCall(unsigned int channel, int* numModes) {
  return Guarded([&] {
    // A channel that does not exist (or no search yet) has no mode.
    if (numModes != nullptr) *numModes = 0;
    if (!UnitsFound()) return 0;
    const auto& list = DaqSingleton->m_settings.m_analogInputSettings;
    if (channel < list.size() && numModes != nullptr) *numModes = static_cast<int>(list[channel].m_modes.size());
    return 0;
  });
}

[[gnu::noinline]] int GetAnalogInputInfoCall(unsigned int channel, int mode, float* rangeHigh, float* rangeLow,
                                  float* highPassHz, float* lowPassHz, char* units, unsigned int unitsLen,
                                  char* modeName, unsigned int modeNameLen) {
  return Guarded([&] {
    // A channel or mode that does not exist reads as zeros and empty texts.
    for (float* f : {rangeHigh, rangeLow, highPassHz, lowPassHz})
      if (f != nullptr) *f = 0.0f;
    qlt::CopyTextOut(std::string(), units, unitsLen);
    qlt::CopyTextOut(std::string(), modeName, modeNameLen);
    if (!UnitsFound()) return 0;
    const auto& list = DaqSingleton->m_settings.m_analogInputSettings;
    if (channel >= list.size() || mode < 0 || static_cast<size_t>(mode) >= list[channel].m_modes.size()) return 0;
    const CChannelMode& m = list[channel].m_modes[static_cast<size_t>(mode)];
    if (rangeHigh != nullptr) *rangeHigh = m.m_displayMax;
    if (rangeLow != nullptr) *rangeLow = m.m_displayMin;
    // A filter the mode does not have reads 0. A notch mode (converter 120) keeps its notch
    // frequency in Hz in the high-pass field and its harmonic switch in the low-pass field:
    // it has neither filter.
    constexpr int kNotchConverter = 120;
    const bool notch = m.m_converterType == kNotchConverter;
    if (highPassHz != nullptr)
      *highPassHz = notch || m.m_highPass < 0 ? 0.0f : static_cast<float>(m.m_highPass) / 1000.0f;
    if (lowPassHz != nullptr) *lowPassHz = notch || m.m_lowPass < 0 ? 0.0f : static_cast<float>(m.m_lowPass);
    qlt::CopyTextOut(m.m_modeUnits, units, unitsLen);
    qlt::CopyTextOut(m.m_modeLabel, modeName, modeNameLen);
    return 0;
  });
}

[[gnu::noinline]] int GetAnalogOutputVoltageRangeCall(unsigned int dac, int* maxLevel, int* minLevel, char* units,
                                           unsigned int unitsLen) {
  return Guarded([&] {
    // An output that does not exist reads as a range of 0 to 0 without units.
    if (maxLevel != nullptr) *maxLevel = 0;
    if (minLevel != nullptr) *minLevel = 0;
    qlt::CopyTextOut(std::string(), units, unitsLen);
    if (!UnitsFound()) return 0;
    const CAcquisitionSettings& s = DaqSingleton->m_settings;
    if (dac >= s.m_stimulatorSettings.size() || dac >= s.m_dacOutputSettings.size()) return 0;
    const DacChannelLimits& limits = s.m_stimulatorSettings[dac].m_limits;
    // The levels go out as the bit patterns of their floats.
    if (maxLevel != nullptr) *maxLevel = std::bit_cast<int32_t>(limits.m_maxLevel);
    if (minLevel != nullptr) *minLevel = std::bit_cast<int32_t>(limits.m_minLevel);
    qlt::CopyTextOut(s.m_dacOutputSettings[dac].m_rawUnits, units, unitsLen);
    return 0;
  });
}

[[gnu::noinline]] int LoadConfigurationCall(const char* path) {
  return Interrupting("LoadConfiguration", [&] {
    CqltDAQ& d = Singleton();
    if (path == nullptr) {
      qlt::platform::Trace("LoadConfiguration: no path\n");
      return static_cast<int>(qlt::kSettingsUnreadable);
    }
    // The new settings are built apart and put in place whole: a refused archive, or a call cut
    // short on the way, leaves the settings as they were.
    CAcquisitionSettings fresh(d.m_settings);
    const int loaded = LoadSettingsArchive(path, fresh);
    if (loaded != qlt::kOk) return loaded;
    // After a search the units describe the new records at once, as the search describes the
    // records of an archive loaded before it: the modes a host is told of are then the modes a
    // start applies, and every channel has its record.
    const bool described = AtLeast(kHardwareFound) && d.m_module.m_master != nullptr;
    if (described) d.m_module.GetDeviceAcquisitionSettings(fresh);
    d.m_settings = std::move(fresh);
    if (described) d.m_module.SettingsMovedTo(d.m_settings);
    // The last read was of the settings replaced.
    d.ForgetLastRead();
    return loaded;
  });
}

[[gnu::noinline]] int StartAcqCall(unsigned int scansPerRead) {
  return Interrupting("StartAcq", [&] {
    if (DaqSingleton == nullptr) return NoUnit("StartAcq");
    CqltDAQ& d = *DaqSingleton;
    CAcquisitionSettings& s = d.m_settings;
    if (const int refused = RefuseScansPerRead(d, scansPerRead); refused != 0) return refused;
    // A start during a recording ends it first, as StopAcq would: every unit is set up and
    // started from rest, so the units' streams and the chain's scans begin together again.
    if (DaqState.load() == kAcquiring) {
      d.m_module.StopDevices();
      DaqState = kHardwareFound;
    }
    d.m_started = false;  // reads wait for a start that succeeds
    d.FreeSamples();
    const uint64_t units = d.m_numUnits;
    const int previousState = DaqState.load();
    DaqState = kAcquiring;  // stays 3 whatever the set-up returns
    // A unit of the search that has left its place, or that cannot be opened now, fails the
    // start before any unit is set up.
    const int unreachable = d.m_module.RefuseUnreachableUnits("StartAcq");
    const int r = unreachable != qlt::kOk ? unreachable : d.m_module.DeviceSetup(s);
    // Counted after the set-up has cleared the mask bits of channels that do not exist, so the
    // block and the read stride match what the units deliver.
    d.m_numChannels = CountEnabled(s);
    // A unit's block holds what one read of it can deliver: no more than its ring holds, whole
    // scans of at least two bytes a value, so a huge scan count reserves no more than that.
    const uint64_t perRead =
        std::min<uint64_t>(uint64_t(scansPerRead) * uint64_t(d.m_numChannels), CUSB::RING_BYTES / 2);
    d.m_samplesPerRead = static_cast<uint32_t>(perRead);
    d.m_scansPerRead = scansPerRead;
    // The per-unit bookkeeping first: the buffer exists only once it matches the unit count.
    d.m_unitScans.assign(static_cast<size_t>(units), 0);
    d.m_unitCarry.assign(static_cast<size_t>(units), 0);
    d.m_carryFrom = 0;
    d.m_carriedMarker = -1;
    d.m_unitCursors.assign(static_cast<size_t>(units), nullptr);
    d.m_unitWaits.assign(static_cast<size_t>(units), CqltDAQ::UnitWait{});
    ComputeUnitChannels(d);
    const uint64_t total = perRead * units + 100;
    // A large block costs only the pages the reads fill.
    if (d.m_sampleMemory.Allocate(static_cast<size_t>(total) * sizeof(float)))
      d.m_samples = reinterpret_cast<float*>(d.m_sampleMemory.data());
    if (d.m_samples == nullptr) {
      DaqState = previousState;
      qlt::platform::Trace("StartAcq: out of memory for the read buffer\n");
      return static_cast<int>(qlt::kOutOfMemory);
    }
    d.m_sampleCount = static_cast<size_t>(total);
    if (r != 0) return r;
    // A unit of the chain that records nothing and is gone ends the start before any unit
    // starts, as it ends the stop.
    if (const int idle = d.m_module.CheckIdleUnits("StartAcq"); idle != 0) return idle;
    s.m_sweepInfo1 = 1;
    s.m_numChannelPoints = 0;
    if (s.m_fireAtStart != 0) {
      // A record an output cannot play switches that output off (traced) and the start goes on;
      // a request of an output the unit missed, or an output with a record on a unit of the
      // chain that records nothing (it is not started), fails the start before any unit starts.
      const int loaded = d.m_module.FireAnalogOutputs(0xFFFFFFFFu, true, "StartAcq");
      if (loaded == qlt::kRequestFailed || loaded == qlt::kBulkWriteFailed || loaded == qlt::kNoUnit ||
          loaded == qlt::kNoChannelEnabled) {
        qlt::platform::Trace(qlt::FormatC("StartAcq: the outputs were not loaded (%d): nothing started\n", loaded));
        // As after a start that failed: no unit keeps what the set-up gave it running.
        d.m_module.StopDevices();
        return loaded;
      }
    }
    const int started = d.m_module.StartDevices(s.m_fireAtStart != 0);
    if (started == 0) {
      d.m_started = true;
      d.m_runningSpeed = s.m_samplingSpeed;
      d.m_runningChannels = d.m_numChannels;
    }
    return started;
  });
}

[[gnu::noinline]] int StopAcqCall(void) {
  return Interrupting("StopAcq", [&] {
    if (DaqState.load() != kAcquiring) return 0;
    if (DaqSingleton != nullptr) DaqSingleton->m_started = false;
    if (DaqSingleton == nullptr || DaqSingleton->m_module.m_master == nullptr) {
      DaqState = kHardwareFound;
      return NoUnit("StopAcq", "acquiring without a unit");
    }
    // Every unit is stopped, a gone one too (its link's reader ends); the first that did not
    // take its stop gives the result. The recording counts as ended once every unit was sent
    // its stop: a stop cut short before (an exception) is sent whole by the next stop or close.
    const int stopped = StopEveryUnit(*DaqSingleton, "StopAcq", false);
    DaqState = kHardwareFound;
    return stopped;
  });
}

[[gnu::noinline]] int ReadDataFromDeviceCall(int* numScans, int* markerScan, char* markText, int markTextLen, float* values,
                                  int valuesLen) {
  const auto noScans = [&] {
    if (numScans != nullptr) *numScans = 0;
  };
  return TakingReadTurn("ReadDataFromDevice", noScans, [&] {
    // Reads need a running acquisition with its buffer: before the open, before the start,
    // after a failed start, after the stop or after a new search there is nothing to read,
    // and none is reported.
    if (DaqSingleton == nullptr) {
      if (numScans != nullptr) *numScans = 0;
      return NoUnit("ReadDataFromDevice");
    }
    CqltDAQ& d = *DaqSingleton;
    if (DaqState.load() != kAcquiring || !d.m_started || d.m_samples == nullptr) {
      if (numScans != nullptr) *numScans = 0;
      return NoUnit("ReadDataFromDevice", "nothing acquiring: no successful StartAcq since the search or the stop");
    }
    int localScans = 0, localMarker = -1;
    if (numScans == nullptr) numScans = &localScans;
    if (markerScan == nullptr) markerScan = &localMarker;
    std::string mark;
    // Whole scans the caller's buffer holds: no read waits for, takes or reports more.
    const size_t width = d.m_numUnits > 1 ? ScanWidth(d) : static_cast<size_t>(std::max(d.m_numChannels, 0));
    const int64_t room = values != nullptr && valuesLen > 0 ? valuesLen : 0;
    const int64_t maxScans = width > 0 ? room / static_cast<int64_t>(width) : 0;

    if (d.m_numUnits == 0) {
      d.m_lastScans = static_cast<uint32_t>(std::max(*numScans, 0));
      return 0;
    }
    if (d.m_numUnits == 1) {
      CDevice* master = d.m_module.m_master;
      if (master == nullptr) {
        *numScans = 0;
        return NoUnit("ReadDataFromDevice", "no unit found");
      }
      int keepWaiting = 1;
      const int capacity = static_cast<int>(
          std::min<int64_t>(int64_t(d.m_samplesPerRead), maxScans * static_cast<int64_t>(width)));
      const int r = master->ReadData(d.m_samples, capacity, numScans, markerScan, &keepWaiting, &mark);
      *numScans = static_cast<int>(std::clamp<int64_t>(*numScans, 0, maxScans));
      d.m_lastScans = static_cast<uint32_t>(*numScans);
      // Only what was delivered goes to the caller.
      if (values != nullptr && *numScans > 0)
        std::memcpy(values, d.m_samples, size_t(*numScans) * width * sizeof(float));
      qlt::CopyTextOut(mark, markText, markTextLen);
      return r;
    }
    const int r = ReadSeveralUnits(d, numScans, markerScan, mark, maxScans);
    qlt::CopyTextOut(mark, markText, markTextLen);
    Interleave(d, values, valuesLen);
    return r;
  });
}

[[gnu::noinline]] int ReadChannelDataCall(int channel, float* values, unsigned int* count) {
  return TakingReadTurn("ReadChannelData", [] {}, [&] {
    if (DaqSingleton == nullptr) return NoUnit("ReadChannelData");
    const CqltDAQ& d = *DaqSingleton;
    if (d.m_lastScans == 0) {
      qlt::platform::Trace("ReadChannelData: no read has delivered scans yet\n");
      return static_cast<int>(qlt::kNoReadYet);
    }
    if (count == nullptr) return 0;
    // A channel the last read did not carry has no values: the count says none was written.
    if (channel >= d.m_numChannels) {
      qlt::platform::Trace(qlt::FormatC("ReadChannelData: channel %d is not one of the %d the last read carried: "
                                        "no value\n",
                                        channel, d.m_numChannels));
      *count = 0;
      return 0;
    }
    if (d.m_lastScans < *count) *count = d.m_lastScans;
    if (values == nullptr) return 0;
    if (channel >= 0) {
      CopyChannel(d, channel, values, *count);
    } else {
      // Every channel in turn over the same values: the last one stays.
      for (int c = 0; c < d.m_numChannels; ++c) CopyChannel(d, c, values, *count);
    }
    return 0;
  });
}

[[gnu::noinline]] int SetAnalogOutputValueCall(int dac, float value) {
  return Guarded([&] {
    if (DaqSingleton == nullptr) return NoUnit("SetAnalogOutputValue");
    // A level that is not a number the output can take is refused before anything changes: a
    // NaN or an infinity would reach the unit as an arbitrary level.
    if (!std::isfinite(value)) {
      qlt::platform::Trace(qlt::FormatC("SetAnalogOutputValue: level %g is not a finite number\n",
                                        static_cast<double>(value)));
      return static_cast<int>(qlt::kLevelOutOfRange);
    }
    CAcquisitionModule& module = DaqSingleton->m_module;
    if (module.m_master == nullptr) return NoneChanged("SetAnalogOutputValue", "no unit found");
    // Output `dac` of every unit that has it, at once during a recording; core judges and sends it.
    return module.SetOutputLevel(dac, value, DaqState.load() != kAcquiring, "SetAnalogOutputValue");
  });
}

[[gnu::noinline]] int SetAnalogOutputSequenceCall(unsigned int dac, const char* path) {
  return Guarded([&] {
    if (DaqSingleton == nullptr) return NoUnit("SetAnalogOutputSequence");
    CqltDAQ& d = *DaqSingleton;
    auto& records = d.m_settings.m_stimulatorSettings;
    // Nothing read is 0, as it always was, but the trace says so: a host that set a record
    // the library dropped can learn why.
    // Before a search no unit says which outputs exist: a record for an index the settings hold
    // none for is taken all the same (the records before it are off), and its unit judges it at
    // the start. Its unit-less index is bounded so that no host value sizes the list.
    const bool created = d.m_module.m_master == nullptr && dac >= records.size() && dac < kMaxOutputsBeforeSearch;
    if (dac >= records.size() && !created) {
      qlt::platform::Trace(
          qlt::FormatC("SetAnalogOutputSequence: output index %u has no stimulator record: nothing read\n", dac));
      return 0;
    }
    // A file that cannot be read as a regular file of bounded size, or holds no record, is
    // refused with 16 and the output keeps its record: a FIFO or a device must not hold the
    // call, and a host must not take a record it named for one the output has.
    if (path == nullptr) {
      qlt::platform::Trace("SetAnalogOutputSequence: no file named: nothing read\n");
      return static_cast<int>(qlt::kSettingsUnreadable);
    }
    {
      std::string bytes;
      const qlt::platform::FileOpen read = qlt::platform::ReadRegularFile(path, kMaxSequenceFileBytes, bytes);
      if (read == qlt::platform::FileOpen::kOk) {
        // A record with a level that is not a number is refused whole: the output keeps the
        // record it had.
        const float steps[] = {CDacChannelSettings::s_frequencyStep, CDacChannelSettings::s_amplitudeStep,
                               CDacChannelSettings::s_timeStep};
        CDacChannelSettings record = created ? CDacChannelSettings() : records[dac];
        const auto refuse = [&steps](const char* why, int status) {
          CDacChannelSettings::s_frequencyStep = steps[0];
          CDacChannelSettings::s_amplitudeStep = steps[1];
          CDacChannelSettings::s_timeStep = steps[2];
          qlt::platform::Trace(std::string("SetAnalogOutputSequence: ") + why + "\n");
          return status;
        };
        MemoryByteStream stream(bytes);
        if (!record.ReadDacSettings(stream))
          return refuse((std::string(path) + ": no stimulator record in the file: nothing read").c_str(),
                        static_cast<int>(qlt::kSettingsUnreadable));
        if (!record.LevelsFinite())
          return refuse("a level of the record is not a number", static_cast<int>(qlt::kLevelOutOfRange));
        // A time that is not a number would go out as whatever tick count it converts to.
        if (!record.TimesAreNumbers())
          return refuse("a time or frequency of the record is not a number", static_cast<int>(qlt::kLevelOutOfRange));
        // A count or code that is no whole number has no value to play.
        if (!record.UnreadWholeNumber().empty())
          return refuse((record.UnreadWholeNumber() + " of the record is not a whole number").c_str(),
                        static_cast<int>(qlt::kLevelOutOfRange));
        // The unit that has the output says whether it can play the record. Before a search no
        // unit can: the record is taken, and its unit judges it at the start as it judges the
        // records of a settings archive.
        if (d.m_module.m_master == nullptr)
          qlt::platform::Trace("SetAnalogOutputSequence: no unit found yet: the record is judged when its unit starts\n");
        else
          for (const CDevice* unit : d.m_module.m_syncOrder) {
            if (unit == nullptr || dac < static_cast<unsigned>(std::max(unit->m_firstDacIndex, 0))) continue;
            const size_t own = dac - static_cast<unsigned>(std::max(unit->m_firstDacIndex, 0));
            if (own >= unit->m_dacChannels.size()) continue;
            // Judged as the output takes it (SyncDacSettings): under its limits, the times and
            // frequency brought into one another, so that a frequency the record derives from
            // its width and interval is the one judged.
            CDacChannelSettings taken = record;
            taken.m_limits = unit->m_dacChannels[own].m_limits;
            (void)taken.ValidateDacSettings();
            if (const int r = unit->AcceptDacRecord(own, taken); r != qlt::kOk)
              return refuse("the output cannot play the record", r);
            break;
          }
        if (created) records.resize(static_cast<size_t>(dac) + 1);
        records[dac] = std::move(record);
      } else {
        const char* why = read == qlt::platform::FileOpen::kCannotOpen ? ": cannot be opened"
                                                                       : ": not a regular file of at most 16 MB";
        qlt::platform::Trace(std::string("SetAnalogOutputSequence: ") + path + why + ": nothing read\n");
        return static_cast<int>(qlt::kSettingsUnreadable);
      }
    }
    if (d.m_module.m_master != nullptr)
      for (CDevice* unit : d.m_module.m_syncOrder)
        if (unit != nullptr) unit->SyncDacSettings(records);
    return 0;
  });
}

[[gnu::noinline]] int RefireAnalogOutputCall(int dac) {
  return Guarded([&] {
    if (DaqSingleton == nullptr) return NoUnit("RefireAnalogOutput");
    // With no unit found there is nothing to fire; a unit's refusal (an output whose record no
    // table can play: 16) reaches the caller.
    const CAcquisitionModule& module = DaqSingleton->m_module;
    if (module.m_master == nullptr) return NoneChanged("RefireAnalogOutput", "no unit found");
    // The index counts in the numbering of all units' outputs together.
    size_t outputs = 0;
    for (const CDevice* unit : module.m_syncOrder)
      if (unit != nullptr) outputs += unit->m_dacChannels.size();
    if (dac < 0 || static_cast<size_t>(dac) >= outputs)
      return NoneChanged("RefireAnalogOutput", qlt::FormatC("no unit has output %d", dac));
    return DaqSingleton->m_module.FireAnalogOutputs(SingleBit(dac), DaqState.load() != kAcquiring,
                                                    "RefireAnalogOutput");
  });
}

[[gnu::noinline]] int SetDigitalOutputCall(unsigned int bits) {
  return Guarded([&] {
    if (!AtLeast(kHardwareFound) || DaqSingleton == nullptr) return 0;
    CDevice* master = DaqSingleton->m_module.m_master;
    if (master == nullptr) return 0;
    if (const int r = CAcquisitionModule::RefuseGone(*master, "SetDigitalOutput"); r != qlt::kOk) return r;
    // A unit without digital outputs (6, 11) or whose link is closed (8) sends nothing, as the
    // header says (0); a request the unit misses is the call's status (traced by the driver),
    // 7 when the unit left the bus during it; a unit whose stream ended is sent nothing (31).
    const int r = DaqSingleton->m_module.SetDigitalWord(*master, bits);
    if (r == qlt::kBulkWriteFailed) return r;
    return r == qlt::kRequestFailed ? CAcquisitionModule::UnitGoneOr(*master, r, "SetDigitalOutput") : 0;
  });
}

// Every export's own outermost step around its call: the thread's cancellation off and, for a
// read, the host's signals held back, from its first step to its last (EnterCall, LeaveCall).
// The call itself is a function of its own, never inlined here, so that no frame between
// LeaveCall and the host's has a scope to end or a table an unwind begun anywhere in it must
// find: a cancel of a thread of the asynchronous type acts in LeaveCall or, sent as the type goes
// back, at any instruction after it, and a held signal's handler that ends the thread runs in it.
template <auto Call, bool kRead = false, typename... A>
[[gnu::always_inline]] inline auto AsExport(A... args) {
  const qlt::platform::CallHold hold = qlt::platform::EnterCall(kRead);
  const auto result = Call(args...);
  qlt::platform::LeaveCall(hold);
  return result;
}

}  // namespace

SearchSeams LibrarySearchSeams() {
  std::lock_guard lock(ApiMutex());
  return *g_searchSeams;
}

void SetLibrarySearchSeams(SearchSeams seams) {
  std::lock_guard lock(ApiMutex());
  if (DaqSingleton != nullptr) DaqSingleton->m_module.SetSearchSeams(seams);
  *g_searchSeams = std::move(seams);
}

extern "C" {

QLTDAQ_API bool OpenQueltDevice(const char* traceLogPath) {
  return AsExport<&OpenQueltDeviceCall>(traceLogPath);
}
QLTDAQ_API bool CloseQueltDevice(void) {
  return AsExport<&CloseQueltDeviceCall>();
}
QLTDAQ_API int FindHardware(int* modelCode, char* name, int nameLen, char* instance, int instanceLen) {
  return AsExport<&FindHardwareCall>(modelCode, name, nameLen, instance, instanceLen);
}
QLTDAQ_API int GetCurrentSamplingInfo(float* speed, int* numChannels) {
  return AsExport<&GetCurrentSamplingInfoCall>(speed, numChannels);
}
QLTDAQ_API int GetSamplingSpeed(float* maxSpeed, float* unitValue, char* flag) {
  return AsExport<&GetSamplingSpeedCall>(maxSpeed, unitValue, flag);
}
QLTDAQ_API int GetNumChannels(int* numAnalog, int* numDacs, int* numDigIn, int* numDigOut) {
  return AsExport<&GetNumChannelsCall>(numAnalog, numDacs, numDigIn, numDigOut);
}
QLTDAQ_API int GetNumAnalogInputModes(unsigned int channel, int* numModes) {
  return AsExport<&GetNumAnalogInputModesCall>(channel, numModes);
}
QLTDAQ_API int GetAnalogInputInfo(unsigned int channel, int mode, float* rangeHigh, float* rangeLow, float* highPassHz,
                                  float* lowPassHz, char* units, unsigned int unitsLen, char* modeName,
                                  unsigned int modeNameLen) {
  return AsExport<&GetAnalogInputInfoCall>(channel, mode, rangeHigh, rangeLow, highPassHz, lowPassHz, units, unitsLen,
                                           modeName, modeNameLen);
}
QLTDAQ_API int GetAnalogOutputVoltageRange(unsigned int dac, int* maxLevel, int* minLevel, char* units,
                                           unsigned int unitsLen) {
  return AsExport<&GetAnalogOutputVoltageRangeCall>(dac, maxLevel, minLevel, units, unitsLen);
}
QLTDAQ_API int LoadConfiguration(const char* path) {
  return AsExport<&LoadConfigurationCall>(path);
}
QLTDAQ_API int StartAcq(unsigned int scansPerRead) {
  return AsExport<&StartAcqCall>(scansPerRead);
}
QLTDAQ_API int StopAcq(void) {
  return AsExport<&StopAcqCall>();
}
QLTDAQ_API int ReadDataFromDevice(int* numScans, int* markerScan, char* markText, int markTextLen, float* values,
                                  int valuesLen) {
  return AsExport<&ReadDataFromDeviceCall, true>(numScans, markerScan, markText, markTextLen, values, valuesLen);
}
QLTDAQ_API int ReadChannelData(int channel, float* values, unsigned int* count) {
  return AsExport<&ReadChannelDataCall>(channel, values, count);
}
QLTDAQ_API int SetAnalogOutputValue(int dac, float value) {
  return AsExport<&SetAnalogOutputValueCall>(dac, value);
}
QLTDAQ_API int SetAnalogOutputSequence(unsigned int dac, const char* path) {
  return AsExport<&SetAnalogOutputSequenceCall>(dac, path);
}
QLTDAQ_API int RefireAnalogOutput(int dac) {
  return AsExport<&RefireAnalogOutputCall>(dac);
}
QLTDAQ_API int SetDigitalOutput(unsigned int bits) {
  return AsExport<&SetDigitalOutputCall>(bits);
}

}  // extern "C"
