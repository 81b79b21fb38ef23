#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/HeadlessUi.h"
#include "platform/ui/OperatorUi.h"

namespace qlt::ui {

// A UI for tests: answers come from queues (an empty queue gives the headless answer) and
// every prompt is recorded.
class ScriptedUi : public OperatorUi {
 public:
  enum class Kind { kMessageBox, kProgressOpen, kProgressUpdate, kProgressClose, kHtmlPage, kTextEntry, kFileDialog, kLog };
  struct Prompt {
    Kind kind;
    std::string caption;  // message-box caption, progress or page title, text-entry caption
    std::string text;     // message, page HTML, log text, file-dialog message
    uint32_t buttons = 0;
    Icon icon = Icon::kNone;
    int value = 0;        // progress maximum or value
  };

  void QueueAnswer(Answer answer);
  void QueueProgress(bool goOn);             // answers of ProgressUpdate
  void QueueHtmlPage(bool next);             // answers of ShowHtmlPage
  void QueueTextEntry(std::optional<std::string> value);  // nullopt = cancelled
  void QueueFile(std::optional<std::string> path);        // nullopt = cancelled
  void SetKeyDown(Key key, bool down);
  // The host's own event handlers, which a prompt's event loop runs while it is up: called
  // inside every prompt that hands control to host code in the wx backend (a message box, a
  // progress window's opening, update and closing, an HTML page, a text entry, a file dialog)
  // once it is recorded.
  void SetWhileShown(std::function<void()> handler);

  std::vector<Prompt> Prompts() const;
  std::vector<Prompt> Prompts(Kind kind) const;
  void ClearPrompts();

  Answer MessageBox(const std::string& text, const std::string& caption, uint32_t buttons, Icon icon) override;
  void ProgressOpen(const std::string& title, const std::string& message, int maximum, bool canAbort) override;
  bool ProgressUpdate(int value, const std::string& message) override;
  void ProgressClose() override;
  bool ShowHtmlPage(const std::string& title, const std::string& html) override;
  bool TextEntry(const std::string& message, const std::string& caption, std::string& value) override;
  bool FileDialog(const std::string& message, const std::string& wildcard, bool save, std::string& path) override;
  bool KeyDown(Key key) override;
  void BusyCursor(bool on) override;
  void LogMessage(const std::string& text) override;

 private:
  void Record(Prompt p);
  // Records `p`, then runs the host's handlers as the prompt's event loop would.
  void Shown(Prompt p);
  mutable std::mutex m_mutex;
  std::deque<Answer> m_answers;
  std::deque<bool> m_progress;
  std::deque<bool> m_pages;
  std::deque<std::optional<std::string>> m_texts;
  std::deque<std::optional<std::string>> m_files;
  bool m_keys[3] = {false, false, false};
  std::vector<Prompt> m_prompts;
  std::function<void()> m_whileShown;
};

}  // namespace qlt::ui
