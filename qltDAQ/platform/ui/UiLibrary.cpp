#include "platform/ui/UiLibrary.h"

#include <pthread.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include <wx/app.h>
#include <wx/debug.h>
#include <wx/init.h>
#include <wx/object.h>
#include <wx/thread.h>

#include "platform/ProcessLock.h"
#include "platform/Trace.h"

namespace qlt::platform {

namespace {

void TraceAssertion(const wxString& file, int line, const wxString& function, const wxString& condition,
                    const wxString& message) {
  Trace("UI library assertion at " + file.utf8_string() + ":" + std::to_string(line) + " in " +
        function.utf8_string() + ": " + condition.utf8_string() +
        (message.empty() ? std::string() : " (" + message.utf8_string() + ")") + "\n");
}

// The class name of an application object that a copy of the library made: every copy knows
// from it that the GUI mutex is free between calls.
constexpr const char* kLibraryApp = "qltDAQ";

bool (*g_mayStop)() = nullptr;
// Whether this process started this copy's share of the toolkit: a forked child did not, and
// its exit leaves the toolkit it inherited as it is.
bool g_startedHere = false;

void AfterForkInChild() { g_startedHere = false; }
[[maybe_unused]] const int g_forksWatched = pthread_atfork(nullptr, nullptr, &AfterForkInChild);

// Gives this copy's start back at the process's exit. A forked child inherits this handler with
// the rest of its parent's exit handlers: there `mayStop` ends what the child itself opened (its
// own units; the parent's are not the child's to end), as in a process that never forked.
void StopAtExit() {
  if (g_mayStop != nullptr && !g_mayStop()) return;
  if (!g_startedHere) return;
  ProcessWideLock lock(&wxTheAssertHandler, ProcessWideLock::kAtExit);
  // Not had within its wait (its holder may be this very thread, stopped by a signal handler's
  // exit inside another copy's start): the toolkit stays up rather than end under it.
  if (!lock.Held()) return;
  wxAppConsole* app = wxAppConsole::GetInstance();
  // A host whose application has ended already ended the toolkit: nothing is left to give back.
  if (app == nullptr) return;
  const bool ours = app->GetClassName() == kLibraryApp;
  // The last end unlocks the GUI mutex: it is taken on this thread first.
  if (ours) wxMutexGuiEnter();
  wxUninitialize();
  if (ours && wxAppConsole::GetInstance() != nullptr) wxMutexGuiLeave();
}

}  // namespace

void StartUiLibrary(bool (*mayStop)()) {
  static std::once_flag started;
  std::call_once(started, [mayStop] {
    // The UI library's assertion handler is a variable of the one UI library all copies share.
    ProcessWideLock lock(&wxTheAssertHandler);
    if (!lock.Held())
      Trace("no lock every copy of the library finds (no Unix socket, no /proc): the UI library starts "
            "unlocked; two copies must not open at once\n");
    const wxAppConsole* const app = wxAppConsole::GetInstance();
    // A host's own application (started by wxEntry, wxEntryStart or a running wxApp) is used as
    // it is: a start of ours would start the toolkit's modules a second time where the host
    // started it without wxInitialize, or hold its clean-up back to this copy's exit where it did.
    // The host ends the toolkit.
    if (app != nullptr && app->GetClassName() != kLibraryApp) return;
    const bool running = app != nullptr;
    // Its initialisation creates a console application object when the host has none; where
    // another copy of the library started it, it counts this copy's start.
    if (!wxInitialize()) {
      Trace("the UI library did not start\n");
      return;
    }
    g_mayStop = mayStop;
    g_startedHere = true;
    std::atexit(&StopAtExit);
    if (running) return;  // another copy of the library runs it
    wxAppConsole::GetInstance()->SetClassName(kLibraryApp);
    wxSetAssertHandler(&TraceAssertion);
    // The start locked the GUI mutex on this thread; no GUI runs here, and a mutex kept locked by
    // a host's thread would be unlocked by whichever thread ended the UI library.
    wxMutexGuiLeave();
  });
}

QuietDuplicateRegistration::QuietDuplicateRegistration(const char* className) {
  if (wxClassInfo::FindClass(className) == nullptr) return;
  m_quiet = true;
  m_handler = reinterpret_cast<void*>(wxSetAssertHandler(nullptr));
}

bool QuietDuplicateRegistration::Finish() {
  if (m_quiet) wxSetAssertHandler(reinterpret_cast<wxAssertHandler_t>(m_handler));
  m_quiet = false;
  return true;
}

}  // namespace qlt::platform
