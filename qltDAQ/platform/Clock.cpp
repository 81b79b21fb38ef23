#include "platform/Clock.h"

#include <pthread.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "platform/Lifetime.h"

namespace qlt::platform {

namespace {
uint64_t Deadline(uint64_t now, uint64_t us) { return us > UINT64_MAX - now ? UINT64_MAX : now + us; }

// ---- Thread marks ----

// A thread's mark lives for the thread's whole life, also after its thread-locals are
// destroyed: `exit` destroys the exiting thread's thread-locals before the exit handlers run,
// and a thread's own thread-local destructors may still call the library. So the thread holds
// its mark through a trivially destructible pointer, and a thread-specific key (whose
// destructor runs after the thread-locals', and never for the thread that calls `exit`)
// marks it ended.
struct MarkHolder {
  std::shared_ptr<ThreadMark> mark = std::make_shared<ThreadMark>();
};
thread_local MarkHolder* t_holder = nullptr;

void EndMark(void* holder) {
  auto* own = static_cast<MarkHolder*>(holder);
  own->mark->alive.store(false, std::memory_order_release);
  if (t_holder == own) t_holder = nullptr;
  delete own;
}

// Never deleted: a thread may end while the process exits. Without a key (the process has used
// up its keys) a thread's mark never reads as ended.
struct MarkKey {
  pthread_key_t key{};
  bool made = pthread_key_create(&key, &EndMark) == 0;
};
const MarkKey& TheMarkKey() {
  static const MarkKey& k = *new MarkKey;
  return k;
}

MarkHolder& OwnHolder() {
  if (t_holder == nullptr) {
    const MarkKey& k = TheMarkKey();
    t_holder = new MarkHolder;
    if (k.made) (void)pthread_setspecific(k.key, t_holder);
  }
  return *t_holder;
}

// The forking thread, the one thread of a child, starts with a mark of its own: the one it
// inherited may count a wait the child never ends (a fork from a signal handler that landed in
// one), and the objects that watch it are the parent's.
void AfterForkInChild() {
  if (t_holder == nullptr) return;
  KeepInherited(t_holder);
  t_holder = nullptr;
  const MarkKey& k = TheMarkKey();
  if (k.made) (void)pthread_setspecific(k.key, nullptr);
}
[[maybe_unused]] const int g_forksWatched = pthread_atfork(nullptr, nullptr, &AfterForkInChild);

// The calling thread waits on the virtual clock while this lives.
class WaitingMark {
 public:
  WaitingMark() : m_mark(*OwnHolder().mark) { m_mark.waiting.fetch_add(1, std::memory_order_acq_rel); }
  ~WaitingMark() { m_mark.waiting.fetch_sub(1, std::memory_order_acq_rel); }
  WaitingMark(const WaitingMark&) = delete;
  WaitingMark& operator=(const WaitingMark&) = delete;

 private:
  ThreadMark& m_mark;
};

// ---- Pacers ----

struct Pacers {
  std::mutex mutex;  // held while pacers are polled, so a pacer leaves only between polls
  std::vector<Pacer*> list;
};
// Never destroyed: pacers may leave while the process exits.
Pacers& ThePacers() {
  static Pacers& p = *new Pacers;
  return p;
}

// Polls every pacer once: all settled, and whether one delivers by the time.
Pacer::State PollPacers(bool forWait) {
  Pacers& p = ThePacers();
  Pacer::State all;
  std::lock_guard lock(p.mutex);
  for (Pacer* pacer : p.list) {
    const Pacer::State s = pacer->Poll(forWait);
    all.settled = all.settled && s.settled;
    all.timed = all.timed || s.timed;
  }
  return all;
}

// Waits in real time until every pacer is settled (at most kSettleLimit); returns whether a
// pacer delivers by the time.
bool Settle(bool forWait) {
  const auto limit = std::chrono::steady_clock::now() + VirtualClock::kSettleLimit;
  for (;;) {
    const Pacer::State s = PollPacers(forWait);
    if (s.settled || std::chrono::steady_clock::now() >= limit) return s.timed;
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
}
}  // namespace

std::shared_ptr<const ThreadMark> ThisThreadMark() { return OwnHolder().mark; }

void AddPacer(Pacer* pacer) {
  Pacers& p = ThePacers();
  std::lock_guard lock(p.mutex);
  p.list.push_back(pacer);
}

void RemovePacer(Pacer* pacer) {
  Pacers& p = ThePacers();
  std::lock_guard lock(p.mutex);
  p.list.erase(std::remove(p.list.begin(), p.list.end(), pacer), p.list.end());
}

// ---- Clocks ----

bool Clock::WaitFor(std::condition_variable&, std::unique_lock<std::mutex>& lock, uint64_t us, Condition ready) {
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
                          Condition ready) {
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

void VirtualClock::Step(uint64_t us) {
  m_state->now.fetch_add(us, std::memory_order_acq_rel);
  m_state->slept.fetch_add(us, std::memory_order_relaxed);
}

void VirtualClock::SleepMs(uint32_t ms) { SleepUs(uint64_t(ms) * 1000); }
void VirtualClock::SleepUs(uint64_t us) {
  const WaitingMark waiting;
  uint64_t left = us;
  do {
    const uint64_t step = Settle(false) ? std::min(left, kPacedStepUs) : left;
    Step(step);
    left -= step;
  } while (left > 0);
  // Let producer threads (reader threads, emulated units) run; a tiny real pause keeps a
  // polling loop from starving them on a loaded machine.
  std::this_thread::sleep_for(std::chrono::microseconds(us ? 20 : 0));
}
bool VirtualClock::WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint64_t us,
                           Condition ready) {
  const WaitingMark waiting;
  const uint64_t deadline = Deadline(NowUs(), us);
  while (!ready()) {
    const uint64_t now = NowUs();
    if (now >= deadline) return false;
    if (cv.wait_for(lock, std::chrono::microseconds(kWaitSliceUs), ready)) return true;
    // The pacers settle without the caller's lock: the thread they wait for may need it.
    lock.unlock();
    Settle(true);
    lock.lock();
    if (ready()) return true;
    Step(std::min(deadline - now, kWaitStepUs));
  }
  return true;
}

uint64_t VirtualClock::NowUs() { return m_state->now.load(std::memory_order_acquire); }
void VirtualClock::Advance(uint64_t us) { m_state->now.fetch_add(us, std::memory_order_acq_rel); }
uint64_t VirtualClock::TotalSleptUs() const { return m_state->slept.load(std::memory_order_relaxed); }

// ---- The installed clock ----
//
// A call holds the installed clock through a hold count of the current generation; SetClock
// installs the new clock, opens the next generation and waits until the count of the one it
// closed is zero. A call that read the generation counts itself there and reads the generation
// again: unchanged, its count is one SetClock waits for; changed, it counts itself in the new one.

namespace {
// Never destroyed: any thread may still sleep or read the time while the process exits.
SystemClock& System() {
  static SystemClock& clock = *new SystemClock;
  return clock;
}
struct Installed {
  std::atomic<Clock*> clock{nullptr};  // null: the system clock
  std::atomic<uint64_t> generation{0};
  std::atomic<int64_t> holds[2] = {};
  std::mutex setting;  // one SetClock at a time
};
Installed& TheInstalled() {
  static Installed& s = *new Installed;
  return s;
}
}  // namespace

ClockRef::ClockRef() {
  Installed& s = TheInstalled();
  // No clock installed (every host's case): the system clock is never destroyed, so the call
  // holds nothing and the sample path touches no shared count.
  if (s.clock.load(std::memory_order_acquire) == nullptr) {
    m_slot = -1;
    m_clock = &System();
    return;
  }
  for (;;) {
    const uint64_t g = s.generation.load(std::memory_order_seq_cst);
    m_slot = static_cast<int>(g & 1);
    s.holds[m_slot].fetch_add(1, std::memory_order_seq_cst);
    if (s.generation.load(std::memory_order_seq_cst) == g) break;
    s.holds[m_slot].fetch_sub(1, std::memory_order_seq_cst);
  }
  m_clock = s.clock.load(std::memory_order_seq_cst);
  if (m_clock == nullptr) {
    // The system clock is never destroyed: nothing to hold.
    s.holds[m_slot].fetch_sub(1, std::memory_order_seq_cst);
    m_slot = -1;
    m_clock = &System();
  }
}

ClockRef::~ClockRef() {
  if (m_slot >= 0) TheInstalled().holds[m_slot].fetch_sub(1, std::memory_order_seq_cst);
}

ClockRef GetClock() { return ClockRef(); }

Clock* SetClock(Clock* clock) {
  Installed& s = TheInstalled();
  std::lock_guard lock(s.setting);
  Clock* previous = s.clock.exchange(clock, std::memory_order_seq_cst);
  const uint64_t closed = s.generation.fetch_add(1, std::memory_order_seq_cst);
  while (s.holds[closed & 1].load(std::memory_order_seq_cst) > 0)
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  return previous;
}

}  // namespace qlt::platform
