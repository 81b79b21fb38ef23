/*
 * Implements the test backend. Each prompt is first recorded and passed to the while-shown
 * handler, then answered from its own queue, front first, with the headless answer when the queue
 * is empty. One mutex guards the queues, key states, records and handler.
 */
#include "platform/ui/ScriptedUi.h"

#include "platform/Lifetime.h"

namespace qlt::ui {

void ScriptedUi::QueueAnswer(Answer answer) {
  std::lock_guard lock(m_mutex);
  m_answers.push_back(answer);
}
void ScriptedUi::QueueProgress(bool goOn) {
  std::lock_guard lock(m_mutex);
  m_progress.push_back(goOn);
}
void ScriptedUi::QueueHtmlPage(bool next) {
  std::lock_guard lock(m_mutex);
  m_pages.push_back(next);
}
void ScriptedUi::QueueTextEntry(std::optional<std::string> value) {
  std::lock_guard lock(m_mutex);
  m_texts.push_back(std::move(value));
}
void ScriptedUi::QueueFile(std::optional<std::string> path) {
  std::lock_guard lock(m_mutex);
  m_files.push_back(std::move(path));
}
void ScriptedUi::SetWhileShown(std::function<void()> handler) {
  std::lock_guard lock(m_mutex);
  m_whileShown = std::move(handler);
}
void ScriptedUi::SetKeyDown(Key key, bool down) {
  std::lock_guard lock(m_mutex);
  // Key's three enumerators map to indices 0 to 2 of m_keys.
  m_keys[static_cast<int>(key)] = down;
}

std::vector<ScriptedUi::Prompt> ScriptedUi::Prompts() const {
  std::lock_guard lock(m_mutex);
  return m_prompts;
}
std::vector<ScriptedUi::Prompt> ScriptedUi::Prompts(Kind kind) const {
  std::lock_guard lock(m_mutex);
  std::vector<Prompt> out;
  for (const auto& p : m_prompts)
    if (p.kind == kind) out.push_back(p);
  return out;
}
void ScriptedUi::ClearPrompts() {
  std::lock_guard lock(m_mutex);
  m_prompts.clear();
}
// Callers must hold m_mutex; both callers do.
void ScriptedUi::Record(Prompt p) { m_prompts.push_back(std::move(p)); }

void ScriptedUi::Shown(Prompt p) {
  std::function<void()> whileShown;
  {
    std::lock_guard lock(m_mutex);
    Record(std::move(p));
    // The handler is copied under the lock and called unlocked. The handler can therefore queue
    // answers or read Prompts without deadlocking, and a SetWhileShown made during the call leaves
    // this call unchanged.
    whileShown = m_whileShown;
  }
  if (whileShown) {
    // Wraps the handler in the same HostCodeRuns scope that WxUi puts around a real dialog.
    const platform::HostCodeRuns hostCode;
    whileShown();
  }
}

Answer ScriptedUi::MessageBox(const std::string& text, const std::string& caption, uint32_t buttons, Icon icon) {
  // The answer is taken only after Shown returns, so an answer the handler queues is used by this
  // same prompt.
  Shown({Kind::kMessageBox, caption, text, buttons, icon, 0});
  std::lock_guard lock(m_mutex);
  // With an empty queue the answer is the headless one, for example kYesNo gives kNo.
  if (m_answers.empty()) return SafeAnswer(buttons);
  const Answer a = m_answers.front();
  m_answers.pop_front();
  return a;
}

void ScriptedUi::ProgressOpen(const std::string& title, const std::string& message, int maximum, bool canAbort) {
  // canAbort is recorded as kCancel in the buttons field and the maximum in the value field.
  Shown({Kind::kProgressOpen, title, message, canAbort ? uint32_t(kCancel) : 0u, Icon::kNone, maximum});
}

bool ScriptedUi::ProgressUpdate(int value, const std::string& message) {
  Shown({Kind::kProgressUpdate, {}, message, 0, Icon::kNone, value});
  std::lock_guard lock(m_mutex);
  // An empty queue means the operator did not ask to stop.
  if (m_progress.empty()) return true;
  const bool goOn = m_progress.front();
  m_progress.pop_front();
  return goOn;
}

void ScriptedUi::ProgressClose() { Shown({Kind::kProgressClose, {}, {}, 0, Icon::kNone, 0}); }

bool ScriptedUi::ShowHtmlPage(const std::string& title, const std::string& html) {
  Shown({Kind::kHtmlPage, title, html, 0, Icon::kNone, 0});
  std::lock_guard lock(m_mutex);
  // An empty queue means Cancel.
  if (m_pages.empty()) return false;
  const bool next = m_pages.front();
  m_pages.pop_front();
  return next;
}

bool ScriptedUi::TextEntry(const std::string& message, const std::string& caption, std::string& value) {
  Shown({Kind::kTextEntry, caption, message, 0, Icon::kNone, 0});
  std::lock_guard lock(m_mutex);
  if (m_texts.empty()) return false;
  auto answer = std::move(m_texts.front());
  m_texts.pop_front();
  // A queued nullopt is consumed as a cancel and leaves value untouched.
  if (!answer) return false;
  value = std::move(*answer);
  return true;
}

bool ScriptedUi::FileDialog(const std::string& message, const std::string& wildcard, bool save, std::string& path) {
  // The wildcard goes in the caption field, and save is recorded as value 1 or 0.
  Shown({Kind::kFileDialog, wildcard, message, 0, Icon::kNone, save ? 1 : 0});
  std::lock_guard lock(m_mutex);
  if (m_files.empty()) return false;
  auto answer = std::move(m_files.front());
  m_files.pop_front();
  if (!answer) return false;
  path = std::move(*answer);
  return true;
}

bool ScriptedUi::KeyDown(Key key) {
  std::lock_guard lock(m_mutex);
  return m_keys[static_cast<int>(key)];
}

// Busy-cursor changes are neither recorded nor passed to the handler.
void ScriptedUi::BusyCursor(bool) {}

void ScriptedUi::LogMessage(const std::string& text) {
  std::lock_guard lock(m_mutex);
  // Log text is recorded without Shown, so the while-shown handler does not run for it.
  Record({Kind::kLog, {}, text, 0, Icon::kNone, 0});
}

}  // namespace qlt::ui
