#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace qlt::ui {

// Buttons and icons of a message box, and its answers.
enum Buttons : uint32_t {
  kOk = 1u << 0,
  kCancel = 1u << 1,
  kYes = 1u << 2,
  kNo = 1u << 3,
  kYesNo = kYes | kNo,
  kYesNoCancel = kYes | kNo | kCancel,
  kOkCancel = kOk | kCancel,
};
enum class Icon { kNone, kInformation, kWarning, kError, kQuestion };
enum class Answer { kOk, kCancel, kYes, kNo };
enum class Key { kControl, kShift, kTab };

// Modal prompts, key states and the UI library's log. Backends: wx (a host that runs a wx
// GUI application), headless (default; never blocks, takes the non-destructive answer) and
// scripted (tests: queued answers, every prompt recorded).
class OperatorUi {
 public:
  virtual ~OperatorUi() = default;
  virtual Answer MessageBox(const std::string& text, const std::string& caption, uint32_t buttons, Icon icon) = 0;

  // Progress dialog: Update returns false when the operator asked to stop.
  virtual void ProgressOpen(const std::string& title, const std::string& message, int maximum, bool canAbort) = 0;
  virtual bool ProgressUpdate(int value, const std::string& message) = 0;
  virtual void ProgressClose() = 0;

  // An HTML page with Next / Cancel; true when Next was pressed.
  virtual bool ShowHtmlPage(const std::string& title, const std::string& html) = 0;
  // Text entry; false when cancelled.
  virtual bool TextEntry(const std::string& message, const std::string& caption, std::string& value) = 0;
  // File dialog; false when cancelled.
  virtual bool FileDialog(const std::string& message, const std::string& wildcard, bool save, std::string& path) = 0;

  virtual bool KeyDown(Key key) = 0;
  virtual void BusyCursor(bool on) = 0;
  // The UI library's log at message level.
  virtual void LogMessage(const std::string& text) = 0;
};

// The process's operator UI: the one a host or test installed, else the wx backend while the
// host runs a wx GUI application (unless QLTDAQ_UI=headless is set), else headless.
OperatorUi& Ui();
// Installs a UI backend (tests, or a wx host); null returns to the default.
void SetUi(std::shared_ptr<OperatorUi> ui);
// The process's operator UI as a shared pointer, for callers that keep it across a SetUi.
std::shared_ptr<OperatorUi> UiShared();

}  // namespace qlt::ui
