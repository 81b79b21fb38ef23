#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "platform/ui/HeadlessUi.h"
#include "platform/ui/OperatorUi.h"

class wxProgressDialog;

namespace qlt::ui {

// True when the process runs a wx GUI application that the operator UI may use: an
// application object that is a GUI one, and no QLTDAQ_UI=headless in the environment.
bool WxGuiAvailable();

// The UI of a host that runs a wx GUI application: the UI library's own dialogs, without a
// parent window. A call from any thread but the UI library's main thread gets the headless
// answer instead (a dialog there would break the toolkit).
class WxUi : public OperatorUi {
 public:
  WxUi();
  ~WxUi() override;

  Answer MessageBox(const std::string& text, const std::string& caption, uint32_t buttons, Icon icon) override;
  void ProgressOpen(const std::string& title, const std::string& message, int maximum, bool canAbort) override;
  bool ProgressUpdate(int value, const std::string& message) override;
  void ProgressClose() override;
  // The HTML instruction dialog (CHtmlMsgDialog).
  bool ShowHtmlPage(const std::string& title, const std::string& html) override;
  bool TextEntry(const std::string& message, const std::string& caption, std::string& value) override;
  bool FileDialog(const std::string& message, const std::string& wildcard, bool save, std::string& path) override;
  bool KeyDown(Key key) override;
  void BusyCursor(bool on) override;
  void LogMessage(const std::string& text) override;

 private:
  HeadlessUi m_headless;
  std::unique_ptr<wxProgressDialog> m_progress;
};

}  // namespace qlt::ui
