#pragma once
#include <cstdint>
#include <string>

#include "platform/ui/OperatorUi.h"

namespace qlt::ui {

// The non-destructive answer to a message box offering `buttons`: No, else Cancel, else OK.
Answer SafeAnswer(uint32_t buttons);

// The default UI of a process without a GUI: never blocks. Message boxes take the
// non-destructive answer and go to the trace log; keys read not pressed; progress goes on;
// pages, text entry and file dialogs are cancelled (a page's text goes to the trace log); the
// UI log goes to the trace log.
class HeadlessUi : public OperatorUi {
 public:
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
};

}  // namespace qlt::ui
