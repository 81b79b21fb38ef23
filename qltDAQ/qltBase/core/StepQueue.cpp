#include "qltBase/core/StepQueue.h"

#include <algorithm>
#include <string>
#include <utility>

#include "platform/Clock.h"
#include "platform/Trace.h"
#include "util/FirstFailure.h"
#include "util/Status.h"
#include "util/Text.h"

namespace {
using qlt::platform::PlusMs;

bool Pending(const CStepQueue::Step& s) {
  return s.status == CStepQueue::StepStatus::kQueued || s.status == CStepQueue::StepStatus::kUnderWay;
}

bool IsPause(const CStepQueue::Step& s) { return s.kind == CStepQueue::Kind::kPause; }

void TraceRefused(const CStepQueue::Step& step, const char* why) {
  if (step.kind == CStepQueue::Kind::kRequest)
    qlt::platform::Trace(qlt::FormatC("CUSB: request 0x%02x not sent: %s\n", unsigned(step.setup.bRequest), why));
  else
    qlt::platform::Trace(qlt::FormatC("CUSB: bulk write of %u bytes not sent: %s\n", unsigned(step.bytes.size()), why));
}
}  // namespace

uint64_t CStepQueue::NewCall(bool output) {
  const std::lock_guard lock(m_mutex);
  const uint64_t call = m_nextCall++;
  m_calls[call].output = output;
  return call;
}

uint64_t CStepQueue::BeginOutput() {
  const uint64_t call = NewCall(true);
  const std::lock_guard lock(m_mutex);
  m_open = call;
  return call;
}

uint64_t CStepQueue::OpenCall() const {
  const std::lock_guard lock(m_mutex);
  return m_open;
}

bool CStepQueue::Add(uint64_t call, Step& step) {
  const std::lock_guard lock(m_mutex);
  const auto it = m_calls.find(call);
  if (it == m_calls.end()) return false;
  Call& c = it->second;
  // Never after a step of the same call that was refused (it would play or close what did not go
  // out), never after the hand-over.
  if (c.refused != qlt::kOk) {
    TraceRefused(step, "a step of its call before it did not go out");
    return false;
  }
  if (c.handed) {
    c.refused = qlt::kBulkWriteFailed;
    TraceRefused(step, "its call's steps were handed over");
    return false;
  }
  step.call = call;
  step.status = StepStatus::kQueued;
  c.held.push_back(std::move(step));
  return true;
}

void CStepQueue::MarkSwitch(uint64_t call) {
  const std::lock_guard lock(m_mutex);
  const auto it = m_calls.find(call);
  if (it == m_calls.end() || it->second.handed) return;
  std::vector<Step>& held = it->second.held;
  if (const auto last = std::find_if(held.rbegin(), held.rend(), [](const Step& s) { return !IsPause(s); });
      last != held.rend())
    last->switches = true;
}

void CStepQueue::Pause(uint32_t ms, uint64_t nowUs) {
  if (ms == 0) return;
  const std::lock_guard lock(m_mutex);
  Step pause;
  pause.kind = Kind::kPause;
  pause.pauseMs = ms;
  if (const auto it = m_calls.find(m_open); it != m_calls.end() && !it->second.handed) {
    pause.call = m_open;
    it->second.held.push_back(std::move(pause));
    return;
  }
  // A pause of no call: the next step sent is due after it.
  pause.id = m_nextId++;
  pause.unread = true;
  m_steps.push_back(std::move(pause));
  ArmPauseLocked(nowUs);
  PublishLocked();
}

uint64_t CStepQueue::LastDueUs(uint64_t call, uint64_t nowUs) const {
  const std::lock_guard lock(m_mutex);
  uint64_t due = nowUs;
  for (const Step& s : m_steps)
    if (Pending(s) && IsPause(s)) due = s.dueUs != 0 ? std::max(due, s.dueUs) : PlusMs(due, s.pauseMs);
  const auto it = m_calls.find(call);
  if (it == m_calls.end()) return due;
  const std::vector<Step>& held = it->second.held;
  // The pauses after the call's last request or write are the next call's.
  const auto last = std::find_if(held.rbegin(), held.rend(), [](const Step& s) { return !IsPause(s); });
  for (auto s = held.begin(); s != last.base(); ++s)
    if (IsPause(*s)) due = PlusMs(due, s->pauseMs);
  return due;
}

bool CStepQueue::Hand(uint64_t call, uint64_t deadlineUs) {
  const std::lock_guard lock(m_mutex);
  const auto it = m_calls.find(call);
  if (it == m_calls.end() || it->second.handed) return false;
  Call& c = it->second;
  c.handed = true;
  c.deadlineUs = deadlineUs;
  if (c.held.empty()) return false;
  const bool hadPending = std::any_of(m_steps.begin(), m_steps.end(), Pending);
  for (Step& s : c.held) {
    s.id = m_nextId++;
    m_steps.push_back(std::move(s));
  }
  c.held.clear();
  if (!hadPending) ArmPauseLocked(qlt::platform::NowUs());
  PublishLocked();
  return m_served;
}

bool CStepQueue::CallPendingLocked(uint64_t call) const {
  return std::any_of(m_steps.begin(), m_steps.end(),
                     [call](const Step& s) { return s.call == call && !IsPause(s) && Pending(s); });
}

bool CStepQueue::CallerPlays(uint64_t call) const {
  const std::lock_guard lock(m_mutex);
  return !m_served && CallPendingLocked(call);
}

int CStepQueue::Run(uint64_t call, uint64_t pipeTimeoutUs, const Player& play, std::vector<Step>* steps) {
  std::unique_lock lock(m_mutex);
  const auto it = m_calls.find(call);
  if (it == m_calls.end()) return qlt::kOk;
  const uint64_t deadline = it->second.deadlineUs;
  // An output call's steps and a write are the reader's while one runs (no send of an output
  // waits on the caller's thread, and the reader stamps a write); another call's requests the
  // caller plays itself when it reaches them first: a reply or a stop is wanted now, and the
  // reader may be held in a read.
  const bool callerPlays =
      !it->second.output && std::none_of(m_steps.begin(), m_steps.end(), [call](const Step& s) {
        return s.call == call && s.kind == Kind::kWrite;
      });
  const auto headUnderWay = [&] {
    const auto head = std::find_if(m_steps.begin(), m_steps.end(), Pending);
    return head != m_steps.end() && head->status == StepStatus::kUnderWay;
  };
  const auto over = [&] { return !CallPendingLocked(call) || !m_served || (callerPlays && !headUnderWay()); };
  qlt::platform::ClockRef clock = qlt::platform::GetClock();
  while (CallPendingLocked(call)) {
    if (!m_served || callerPlays) {
      // The caller plays the queue up to its own steps' end, the steps ahead of them first.
      if (PlayNextLocked(lock, play, true) == Next::kPlayed) continue;
      if (!m_served) break;  // nothing it can play (a step the ended reader took has failed)
      // The reader has a step under way: it is waited for as the reader's own calls wait.
    }
    const uint64_t now = qlt::platform::NowUs();
    if (now < deadline) {
      (void)clock.WaitFor(m_changed, lock, deadline - now, over);
      continue;
    }
    // Not taken by the deadline: those steps never go out. The step under way counts as what it was.
    WithdrawLocked(call, "not taken by its call's deadline");
    if (!clock.WaitFor(m_changed, lock, qlt::usb::TransferBoundUs(pipeTimeoutUs), [&] { return !CallPendingLocked(call) || !m_served; })) {
      qlt::platform::Trace("USB: a queued step under way did not end within its pipe's time-out\n");
      break;
    }
  }
  // Once the call's last switch went out the unit plays what the call asked: a step after it
  // that did not go out is no failure of the call, but a write that failed (it ended the stream).
  const Step* lastSwitch = nullptr;
  for (const Step& s : m_steps)
    if (s.call == call && s.switches) lastSwitch = &s;
  const bool switched = lastSwitch != nullptr && lastSwitch->status == StepStatus::kDone;
  bool past = false;
  bool traced = false;
  qlt::FirstFailure status;
  for (Step& s : m_steps) {
    if (s.call != call) continue;
    s.unread = true;
    if (IsPause(s)) continue;
    if (!past || (s.status != StepStatus::kWithdrawn && s.status != StepStatus::kRefused)) {
      status.Add(s.status == StepStatus::kDone      ? qlt::kOk
                 : s.status == StepStatus::kRefused ? qlt::kRequestFailed
                                                    : qlt::kBulkWriteFailed);
    } else if (!traced) {
      qlt::platform::Trace(
          "USB: the unit took the step that switches it: the steps after it that did not go out change nothing it "
          "plays\n");
      traced = true;
    }
    past = past || (switched && &s == lastSwitch);
    if (steps != nullptr) steps->push_back(s);
  }
  status.Add(it->second.refused);
  // Steps of a call never handed over never went out.
  if (!it->second.held.empty()) status.Add(qlt::kBulkWriteFailed);
  m_calls.erase(it);
  if (m_open == call) m_open = 0;
  std::erase_if(m_steps, [](const Step& s) { return s.unread && !Pending(s); });
  PublishLocked();
  return status.Status();
}

void CStepQueue::Abandon(uint64_t call) {
  const std::lock_guard lock(m_mutex);
  m_calls.erase(call);
  if (m_open == call) m_open = 0;
  WithdrawLocked(call, "its call ended early");
  for (Step& s : m_steps)
    if (s.call == call) s.unread = true;
  std::erase_if(m_steps, [](const Step& s) { return s.unread && !Pending(s); });
  PublishLocked();
}

void CStepQueue::Open() {
  const std::lock_guard lock(m_mutex);
  m_steps.clear();
  m_served = true;
  m_ended.store(false, std::memory_order_release);
  PublishLocked();
}

void CStepQueue::End() {
  const std::lock_guard lock(m_mutex);
  m_served = false;
  m_ended.store(true, std::memory_order_release);
  // A step the ending reader had taken has no end to wait for: whether it went out is unknown.
  // The steps still queued are their callers' to play now: what no output goes out with is
  // withdrawn as it comes up (PlayNextLocked).
  for (Step& s : m_steps)
    if (s.status == StepStatus::kUnderWay) s.status = StepStatus::kFailed;
  PublishLocked();
}

void CStepQueue::Reset() {
  const std::lock_guard lock(m_mutex);
  m_steps.clear();
  m_served = false;
  m_ended.store(false, std::memory_order_release);
  PublishLocked();
}

bool CStepQueue::Play(const Player& play, bool waitPauses) {
  std::unique_lock lock(m_mutex);
  for (;;) {
    switch (PlayNextLocked(lock, play, waitPauses)) {
      case Next::kNone:
      case Next::kLater:  // a step whose pause is not over waits for it; the reader reads meanwhile
        return true;
      case Next::kWriteFailed:
        return false;
      case Next::kPlayed:
        break;
    }
  }
}

CStepQueue::Next CStepQueue::PlayNextLocked(std::unique_lock<std::mutex>& lock, const Player& play, bool waitPause) {
  // A pause with no request or write behind it holds nothing back yet.
  if (!std::any_of(m_steps.begin(), m_steps.end(),
                   [](const Step& s) { return s.status == StepStatus::kQueued && !IsPause(s); }))
    return Next::kNone;
  const uint64_t now = qlt::platform::NowUs();
  const auto next = std::find_if(m_steps.begin(), m_steps.end(), Pending);
  if (next->status == StepStatus::kUnderWay) return Next::kNone;
  // The one place the stream's end refuses a step: once it ended (until the next start), no step
  // of an output call goes out, nor a write, with its pauses; another call's requests still do
  // (a stop, a set-up, a read).
  if (const auto c = m_calls.find(next->call);
      Ended() && (next->kind == Kind::kWrite || (c != m_calls.end() && c->second.output))) {
    WithdrawLocked(next->call, "the unit's stream has ended");
    return Next::kPlayed;
  }
  if (IsPause(*next)) {
    ArmPauseLocked(now);
    if (now < next->dueUs) {
      if (!waitPause) return Next::kLater;
      // The one sleep for a pause: until it is due, then the queue is looked at afresh.
      const uint64_t waitUs = next->dueUs - now;
      lock.unlock();
      qlt::platform::GetClock().SleepUs(waitUs);
      lock.lock();
      return Next::kPlayed;
    }
    next->status = StepStatus::kDone;
    ArmPauseLocked(next->dueUs);
    std::erase_if(m_steps, [](const Step& s) { return s.unread && !Pending(s); });
    PublishLocked();
    return Next::kPlayed;
  }
  if (const auto c = m_calls.find(next->call); c != m_calls.end() && now >= c->second.deadlineUs) {
    WithdrawLocked(next->call, "not taken by its call's deadline");
    return Next::kPlayed;
  }
  next->status = StepStatus::kUnderWay;
  const uint64_t id = next->id;
  Step taken = *next;
  PublishLocked();
  lock.unlock();
  bool ok = false;
  try {
    ok = play(taken);
  } catch (...) {
    ok = false;  // a player that throws (out of memory) is a step that did not go out
  }
  lock.lock();
  const auto step = std::find_if(m_steps.begin(), m_steps.end(), [id](const Step& s) { return s.id == id; });
  if (step == m_steps.end() || step->status != StepStatus::kUnderWay) return Next::kPlayed;  // reset meanwhile
  const bool write = step->kind == Kind::kWrite;
  step->status = ok ? StepStatus::kDone : write ? StepStatus::kFailed : StepStatus::kRefused;
  step->transferred = taken.transferred;
  step->took = taken.took;
  if (step->reply) step->bytes = std::move(taken.bytes);
  if (!ok) {
    // Nothing of its call queued after a step that failed goes out: it would play without what
    // it carried. A failed write ends the reader's stream.
    if (write && m_served) m_ended.store(true, std::memory_order_release);
    WithdrawLocked(step->call, "a step of its call before it failed");
  }
  ArmPauseLocked(qlt::platform::NowUs());
  std::erase_if(m_steps, [](const Step& s) { return s.unread && !Pending(s); });
  PublishLocked();
  return ok || !write ? Next::kPlayed : Next::kWriteFailed;
}

bool CStepQueue::StepQueued() const {
  const std::lock_guard lock(m_mutex);
  return std::any_of(m_steps.begin(), m_steps.end(),
                     [](const Step& s) { return s.status == StepStatus::kQueued && !IsPause(s); });
}

void CStepQueue::WithdrawLocked(uint64_t call, const char* why) {
  bool withdrawn = false;
  for (Step& s : m_steps)
    if (s.call == call && s.status == StepStatus::kQueued) {
      s.status = StepStatus::kWithdrawn;
      s.bytes.clear();
      withdrawn = withdrawn || !IsPause(s);
    }
  if (const auto it = m_calls.find(call); it != m_calls.end()) it->second.held.clear();
  if (withdrawn) qlt::platform::Trace(std::string("USB: queued steps withdrawn: ") + why + "\n");
  ArmPauseLocked(qlt::platform::NowUs());
  PublishLocked();
}

void CStepQueue::ArmPauseLocked(uint64_t fromUs) {
  const auto head = std::find_if(m_steps.begin(), m_steps.end(), Pending);
  if (head != m_steps.end() && IsPause(*head) && head->dueUs == 0) head->dueUs = PlusMs(fromUs, head->pauseMs);
}

void CStepQueue::PublishLocked() {
  m_busy.store(std::any_of(m_steps.begin(), m_steps.end(), Pending), std::memory_order_release);
  m_changed.notify_all();
}
