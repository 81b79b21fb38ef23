/*
 * Implements the headless backend. Every call returns at once without waiting for an operator.
 * Message boxes take SafeAnswer's choice. Message boxes, HTML pages (as text) and log text are
 * written to the trace log, each ending with a newline.
 */
#include "platform/ui/HeadlessUi.h"

#include "platform/Trace.h"
#include "util/Html.h"

namespace qlt::ui {

namespace {
// The final "?" is reached only for a value outside the four enumerators.
const char* AnswerName(Answer a) {
  switch (a) {
    case Answer::kOk: return "OK";
    case Answer::kCancel: return "Cancel";
    case Answer::kYes: return "Yes";
    case Answer::kNo: return "No";
  }
  return "?";
}

// Adds a newline only where one is missing: "abc" becomes "abc\n", "abc\n" is unchanged and an
// empty text becomes "\n".
std::string WithNewline(const std::string& text) {
  return !text.empty() && text.back() == '\n' ? text : text + "\n";
}
}  // namespace

// The order picks the least committing button offered: kYesNoCancel gives kNo, kOkCancel gives
// kCancel, and kOk or no buttons at all give kOk.
Answer SafeAnswer(uint32_t buttons) {
  if (buttons & kNo) return Answer::kNo;
  if (buttons & kCancel) return Answer::kCancel;
  return Answer::kOk;
}

Answer HeadlessUi::MessageBox(const std::string& text, const std::string& caption, uint32_t buttons, Icon) {
  const Answer a = SafeAnswer(buttons);
  platform::Trace("UI message box \"" + caption + "\": " + text + " -> " + AnswerName(a) + "\n");
  return a;
}

void HeadlessUi::ProgressOpen(const std::string&, const std::string&, int, bool) {}
bool HeadlessUi::ProgressUpdate(int, const std::string&) { return true; }
void HeadlessUi::ProgressClose() {}
bool HeadlessUi::ShowHtmlPage(const std::string& title, const std::string& html) {
  // Returning false reports Cancel, matching the "-> Cancel" in the trace line.
  platform::Trace("UI HTML page \"" + title + "\" -> Cancel:\n" + WithNewline(HtmlToText(html)));
  return false;
}
bool HeadlessUi::TextEntry(const std::string&, const std::string&, std::string&) { return false; }
bool HeadlessUi::FileDialog(const std::string&, const std::string&, bool, std::string&) { return false; }
bool HeadlessUi::KeyDown(Key) { return false; }
void HeadlessUi::BusyCursor(bool) {}
void HeadlessUi::LogMessage(const std::string& text) { platform::Trace(WithNewline(text)); }

}  // namespace qlt::ui
