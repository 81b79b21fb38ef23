#include "qltBase/core/StepQueue.h"

#include <algorithm>
#include <utility>

#include "platform/Clock.h"
#include "platform/Trace.h"
#include "util/FirstFailure.h"
#include "util/Status.h"

namespace {
uint64_t PlusMs(uint64_t us, uint64_t ms) {
  const uint64_t add = ms > UINT64_MAX / 1000 ? UINT64_MAX : ms * 1000;
  return add > UINT64_MAX - us ? UINT64_MAX : us + add;
}

bool Pending(const CStepQueue::Step& s) {
  return s.status == CStepQueue::StepStatus::kQueued || s.status == CStepQueue::StepStatus::kUnderWay;
}
}  // namespace

bool CStepQueue::Hold(uint64_t call, Step& step) {
  const std::lock_guard lock(m_mutex);
  if (!m_served || Ended()) return false;
  step.call = call;
  step.status = StepStatus::kQueued;
  m_held.push_back(std::move(step));
  return true;
}

void CStepQueue::Pause(uint32_t ms, uint64_t nowUs) {
  if (ms == 0) return;
  const std::lock_guard lock(m_mutex);
  if (!m_held.empty()) {
    m_held.back().pauseAfterMs += ms;
    return;
  }
  if (!m_steps.empty() && Pending(m_steps.back())) {
    m_steps.back().pauseAfterMs += ms;
    return;
  }
  m_notBeforeUs = PlusMs(std::max(m_notBeforeUs, nowUs), ms);
}

uint64_t CStepQueue::LastDueUs(uint64_t call, uint64_t nowUs) const {
  const std::lock_guard lock(m_mutex);
  uint64_t due = std::max(nowUs, m_notBeforeUs);
  for (const Step& s : m_steps)
    if (Pending(s)) due = PlusMs(due, s.pauseAfterMs);
  // The pause after the call's last step is the next call's.
  size_t left = static_cast<size_t>(std::count_if(m_held.begin(), m_held.end(), [call](const Step& s) { return s.call == call; }));
  for (const Step& s : m_held)
    if (s.call == call && --left > 0) due = PlusMs(due, s.pauseAfterMs);
  return due;
}

bool CStepQueue::Hand(uint64_t call, uint64_t deadlineUs, bool& wake) {
  wake = false;
  const std::lock_guard lock(m_mutex);
  std::vector<Step> mine;
  for (Step& s : m_held)
    if (s.call == call) mine.push_back(std::move(s));
  std::erase_if(m_held, [call](const Step& s) { return s.call == call; });
  if (mine.empty()) return true;
  if (!m_served || Ended()) {
    qlt::platform::Trace("USB: the unit's stream has ended: the call's steps never go out\n");
    return false;
  }
  // The reader's read comes back to play them (the first is due now, or after a pause).
  wake = true;
  for (Step& s : mine) {
    s.id = m_nextId++;
    s.deadlineUs = deadlineUs;
    m_steps.push_back(std::move(s));
  }
  PublishLocked();
  return true;
}

bool CStepQueue::CallPendingLocked(uint64_t call) const {
  return std::any_of(m_steps.begin(), m_steps.end(), [call](const Step& s) { return s.call == call && Pending(s); });
}

int CStepQueue::Wait(uint64_t call, uint64_t deadlineUs, uint64_t pipeTimeoutUs) {
  std::unique_lock lock(m_mutex);
  // A thread ended inside the wait leaves no step of the call to go out later.
  struct Leave {
    CStepQueue& queue;
    uint64_t call;
    std::unique_lock<std::mutex>& lock;
    bool done = false;
    ~Leave() {
      if (done) return;
      if (lock.owns_lock()) lock.unlock();
      queue.Abandon(call);
    }
  } leave{*this, call, lock};
  const auto idle = [&] { return !CallPendingLocked(call); };
  const uint64_t now = qlt::platform::NowUs();
  qlt::platform::ClockRef clock = qlt::platform::GetClock();
  if (!idle() && !clock.WaitFor(m_changed, lock, deadlineUs > now ? deadlineUs - now : 0, idle)) {
    // Not taken by the deadline: the caller, told they did not go out, sends nothing after them,
    // and they never reach the unit on their own. The step under way counts as what it was.
    const uint64_t at = qlt::platform::NowUs();
    for (Step& s : m_steps)
      if (s.call == call) s.deadlineUs = std::min(s.deadlineUs, at);
    WithdrawLocked([call](const Step& s) { return s.call == call; }, "not taken by its call's deadline");
    if (!idle() && !clock.WaitFor(m_changed, lock, pipeTimeoutUs + 1000000, idle))
      qlt::platform::Trace("USB: a queued step under way did not end within its pipe's time-out\n");
  }
  qlt::FirstFailure status;
  for (Step& s : m_steps) {
    if (s.call != call) continue;
    status.Add(s.status == StepStatus::kDone      ? qlt::kOk
               : s.status == StepStatus::kRefused ? qlt::kRequestFailed
                                                  : qlt::kBulkWriteFailed);
    s.unread = true;
  }
  std::erase_if(m_steps, [](const Step& s) { return s.unread && !Pending(s); });
  PublishLocked();
  leave.done = true;
  return status.Status();
}

void CStepQueue::Abandon(uint64_t call) {
  const std::lock_guard lock(m_mutex);
  std::erase_if(m_held, [call](const Step& s) { return s.call == call; });
  const uint64_t now = qlt::platform::NowUs();
  for (Step& s : m_steps)
    if (s.call == call) {
      s.deadlineUs = std::min(s.deadlineUs, now);
      s.unread = true;
    }
  WithdrawLocked([call](const Step& s) { return s.call == call; }, "its call ended early");
  std::erase_if(m_steps, [](const Step& s) { return s.unread && !Pending(s); });
  PublishLocked();
}

bool CStepQueue::HoldsBack(uint64_t nowUs) const {
  const std::lock_guard lock(m_mutex);
  return m_notBeforeUs > nowUs || std::any_of(m_steps.begin(), m_steps.end(), Pending);
}

bool CStepQueue::WaitIdle(uint64_t limitUs, uint64_t pipeTimeoutUs) {
  std::unique_lock lock(m_mutex);
  const auto idle = [this] { return std::none_of(m_steps.begin(), m_steps.end(), Pending); };
  qlt::platform::ClockRef clock = qlt::platform::GetClock();
  if (idle() || clock.WaitFor(m_changed, lock, limitUs, idle)) return true;
  WithdrawLocked([](const Step&) { return true; }, "not taken in time");
  if (!idle() && !clock.WaitFor(m_changed, lock, pipeTimeoutUs + 1000000, idle))
    qlt::platform::Trace("USB: a queued step under way did not end within its pipe's time-out\n");
  return false;
}

uint64_t CStepQueue::TakeDirectDue() {
  const std::lock_guard lock(m_mutex);
  return std::exchange(m_notBeforeUs, 0);
}

void CStepQueue::Open() {
  const std::lock_guard lock(m_mutex);
  m_steps.clear();
  m_held.clear();
  m_served = true;
  m_ended.store(false, std::memory_order_release);
  PublishLocked();
}

void CStepQueue::End() {
  const std::lock_guard lock(m_mutex);
  m_served = false;
  m_ended.store(true, std::memory_order_release);
  m_held.clear();
  // A step the ending reader had taken has no end to wait for: whether it went out is unknown.
  for (Step& s : m_steps)
    if (s.status == StepStatus::kUnderWay) s.status = StepStatus::kFailed;
  WithdrawLocked([](const Step&) { return true; }, "the unit's stream ended");
}

void CStepQueue::Reset() {
  const std::lock_guard lock(m_mutex);
  m_steps.clear();
  m_held.clear();
  m_served = false;
  m_notBeforeUs = 0;
  m_ended.store(false, std::memory_order_release);
  PublishLocked();
}

CStepQueue::Take CStepQueue::TakeDue(uint64_t nowUs, Step& out, uint64_t& waitUs) {
  const std::lock_guard lock(m_mutex);
  for (;;) {
    const auto next =
        std::find_if(m_steps.begin(), m_steps.end(), [](const Step& s) { return s.status == StepStatus::kQueued; });
    if (next == m_steps.end()) return Take::kNone;
    if (nowUs >= next->deadlineUs) {
      WithdrawLocked([nowUs](const Step& s) { return nowUs >= s.deadlineUs; }, "not taken by its call's deadline");
      continue;
    }
    if (m_notBeforeUs > nowUs) {
      waitUs = m_notBeforeUs - nowUs;
      return Take::kLater;
    }
    next->status = StepStatus::kUnderWay;
    out.setup = next->setup;
    out.request = next->request;
    out.bytes = std::move(next->bytes);
    out.id = next->id;
    out.call = next->call;
    PublishLocked();
    return Take::kTaken;
  }
}

void CStepQueue::Finish(uint64_t id, bool ok, uint64_t nowUs, const std::function<void()>& onEnd) {
  {
    const std::lock_guard lock(m_mutex);
    if (onEnd) onEnd();
    const auto step = std::find_if(m_steps.begin(), m_steps.end(), [id](const Step& s) { return s.id == id; });
    if (step != m_steps.end()) {
      step->status = ok ? StepStatus::kDone : step->request ? StepStatus::kRefused : StepStatus::kFailed;
      m_notBeforeUs = PlusMs(nowUs, step->pauseAfterMs);
      if (!ok) {
        // Nothing queued after a step that failed goes out: it would play without what it carried.
        if (!step->request) m_ended.store(true, std::memory_order_release);
        WithdrawLocked([](const Step&) { return true; }, "a step before it failed");
      }
    }
    std::erase_if(m_steps, [](const Step& s) { return s.unread && !Pending(s); });
    PublishLocked();
  }
}

bool CStepQueue::StepQueued() const {
  const std::lock_guard lock(m_mutex);
  return std::any_of(m_steps.begin(), m_steps.end(), [](const Step& s) { return s.status == StepStatus::kQueued; });
}

void CStepQueue::WithdrawLocked(const std::function<bool(const Step&)>& pick, const char* why) {
  bool withdrawn = false;
  for (Step& s : m_steps)
    if (s.status == StepStatus::kQueued && pick(s)) {
      s.status = StepStatus::kWithdrawn;
      s.bytes.clear();
      withdrawn = true;
    }
  if (withdrawn) qlt::platform::Trace(std::string("USB: queued steps withdrawn: ") + why + "\n");
  PublishLocked();
}

void CStepQueue::PublishLocked() {
  m_busy.store(std::any_of(m_steps.begin(), m_steps.end(), Pending), std::memory_order_release);
  m_changed.notify_all();
}
