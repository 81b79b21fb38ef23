/*
 * Implements the wx backend. On the toolkit's main thread each prompt runs the matching wx dialog
 * inside a HostCodeRuns scope, since the dialog's event loop dispatches the host's handlers. Text
 * is converted between UTF-8 std::string and wxString in both directions. Off the main thread,
 * message boxes, pages, text entry, file dialogs and log text fall back to the embedded headless
 * backend; progress calls do nothing or report go-on, and keys read up. m_progress owns the
 * progress dialog from ProgressOpen to ProgressClose.
 */
#include "platform/ui/WxUi.h"

#include <cstdlib>
#include <cstring>

#include <wx/app.h>
#include <wx/filedlg.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/progdlg.h>
#include <wx/textdlg.h>
#include <wx/thread.h>
#include <wx/utils.h>

#include "platform/Lifetime.h"
#include "platform/ui/HtmlMsgDialog.h"

namespace qlt::ui {

namespace {

wxString Wx(const std::string& text) { return wxString::FromUTF8(text); }

// kYesNoCancel gives wxYES_NO|wxCANCEL, and kYes alone also gives wxYES_NO. A style with no
// buttons falls back to wxOK, and wxCENTRE is always added.
long MessageStyle(uint32_t buttons, Icon icon) {
  long style = 0;
  if (buttons & kYes) style |= wxYES_NO;
  if (buttons & kOk) style |= wxOK;
  if (buttons & kCancel) style |= wxCANCEL;
  if (style == 0) style = wxOK;
  switch (icon) {
    case Icon::kInformation: style |= wxICON_INFORMATION; break;
    case Icon::kWarning: style |= wxICON_WARNING; break;
    case Icon::kError: style |= wxICON_ERROR; break;
    case Icon::kQuestion: style |= wxICON_QUESTION; break;
    case Icon::kNone: break;
  }
  return style | wxCENTRE;
}

}  // namespace

bool WxGuiAvailable() {
  const char* asked = std::getenv("QLTDAQ_UI");
  // Only the exact value "headless" turns the wx backend off.
  if (asked != nullptr && std::strcmp(asked, "headless") == 0) return false;
  // The instance as the console base: wxTheApp would claim a GUI application object.
  const wxAppConsole* app = wxAppConsole::GetInstance();
  // A console application object, such as one the UI library's start creates for a host without
  // one, reports no GUI.
  return app != nullptr && app->IsGUI();
}

WxUi::WxUi() = default;
WxUi::~WxUi() = default;

Answer WxUi::MessageBox(const std::string& text, const std::string& caption, uint32_t buttons, Icon icon) {
  if (!wxIsMainThread()) return m_headless.MessageBox(text, caption, buttons, icon);
  const platform::HostCodeRuns hostCode;  // the box's event loop runs the host's handlers
  switch (wxMessageBox(Wx(text), Wx(caption), MessageStyle(buttons, icon))) {
    case wxYES: return Answer::kYes;
    case wxNO: return Answer::kNo;
    case wxCANCEL: return Answer::kCancel;
    // wxOK, and any other result, maps to kOk.
    default: return Answer::kOk;
  }
}

void WxUi::ProgressOpen(const std::string& title, const std::string& message, int maximum, bool canAbort) {
  if (!wxIsMainThread()) return;
  const platform::HostCodeRuns hostCode;
  // Destroys any dialog still open before building the new one, so two progress dialogs never
  // coexist.
  m_progress.reset();
  const int style = wxPD_APP_MODAL | wxPD_AUTO_HIDE | (canAbort ? wxPD_CAN_ABORT : 0);
  m_progress = std::make_unique<wxProgressDialog>(Wx(title), Wx(message), maximum, nullptr, style);
}

bool WxUi::ProgressUpdate(int value, const std::string& message) {
  // Update returns false once the operator pressed abort; with no dialog open the answer is to go
  // on.
  if (!wxIsMainThread() || !m_progress) return true;
  const platform::HostCodeRuns hostCode;  // an update dispatches the pending events
  return m_progress->Update(value, Wx(message));
}

void WxUi::ProgressClose() {
  if (!wxIsMainThread()) return;
  const platform::HostCodeRuns hostCode;
  // Destroying the dialog closes it; a later update then reports go-on.
  m_progress.reset();
}

bool WxUi::ShowHtmlPage(const std::string& title, const std::string& html) {
  if (!wxIsMainThread()) return m_headless.ShowHtmlPage(title, html);
  const platform::HostCodeRuns hostCode;
  return RunHtmlMsgDialog(Wx(html), Wx(title));
}

bool WxUi::TextEntry(const std::string& message, const std::string& caption, std::string& value) {
  if (!wxIsMainThread()) return m_headless.TextEntry(message, caption, value);
  const platform::HostCodeRuns hostCode;
  // value supplies the initial text and receives the result only when OK is pressed.
  wxTextEntryDialog dialog(nullptr, Wx(message), Wx(caption), Wx(value));
  if (dialog.ShowModal() != wxID_OK) return false;
  value = dialog.GetValue().utf8_string();
  return true;
}

bool WxUi::FileDialog(const std::string& message, const std::string& wildcard, bool save, std::string& path) {
  if (!wxIsMainThread()) return m_headless.FileDialog(message, wildcard, save, path);
  const platform::HostCodeRuns hostCode;
  // Saving asks before overwriting an existing file; opening accepts only an existing file.
  const long style = save ? (wxFD_SAVE | wxFD_OVERWRITE_PROMPT) : (wxFD_OPEN | wxFD_FILE_MUST_EXIST);
  wxFileDialog dialog(nullptr, Wx(message), wxEmptyString, Wx(path), Wx(wildcard), style, wxDefaultPosition,
                      wxDefaultSize, "filedlg");
  if (dialog.ShowModal() != wxID_OK) return false;
  path = dialog.GetPath().utf8_string();
  return true;
}

bool WxUi::KeyDown(Key key) {
  if (!wxIsMainThread()) return false;
  switch (key) {
    case Key::kControl: return wxGetKeyState(WXK_CONTROL);
    case Key::kShift: return wxGetKeyState(WXK_SHIFT);
    case Key::kTab: return wxGetKeyState(WXK_TAB);
  }
  return false;
}

void WxUi::BusyCursor(bool on) {
  if (!wxIsMainThread()) return;
  // Turning the cursor off ends it only while busy, so an unmatched off does nothing.
  if (on)
    wxBeginBusyCursor();
  else if (wxIsBusy())
    wxEndBusyCursor();
}

void WxUi::LogMessage(const std::string& text) {
  if (!wxIsMainThread()) return m_headless.LogMessage(text);
  // Passing the text through "%s" keeps any percent sign in it from being read as a format.
  wxLogMessage("%s", Wx(text));
}

}  // namespace qlt::ui
