// A wx host that runs its own application and records through the library, linked as a host
// links it. Its toolkit is its own: the library's first call (an open, a search or a load) starts
// none of the toolkit's modules a second time and writes nothing to stderr, and the host's end of
// its application ends the toolkit.
// Usage: wx_host entrystart|entry open|search|load
//   entrystart: the host starts its application with wxEntryStart and ends it with wxEntryCleanup
//   entry:      the host's wxEntry runs its application, whose OnRun makes the calls and leaves
//               the recording running into the process's exit
// Ends with 0 when all holds; otherwise prints what failed on stdout and ends with 1.
#include <fcntl.h>
#include <unistd.h>
#include <wx/app.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/module.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qltDAQ.h"

namespace {

// How often the host's own module started and stopped: the toolkit starts each module once per
// start of its own.
int g_moduleStarts = 0;
int g_moduleStops = 0;

class HostModule : public wxModule {
 public:
  bool OnInit() override {
    ++g_moduleStarts;
    return true;
  }
  void OnExit() override { ++g_moduleStops; }

 private:
  wxDECLARE_DYNAMIC_CLASS(HostModule);
};
wxIMPLEMENT_DYNAMIC_CLASS(HostModule, wxModule);

int g_failed = 0;
void Check(bool holds, const std::string& what) {
  if (holds) return;
  std::printf("wx_host: %s\n", what.c_str());
  g_failed = 1;
}

// The host's stderr, sent to a file while the library is called.
int g_savedStderr = -1;
char g_stderrPath[] = "/tmp/wx_host_stderrXXXXXX";
void CatchStderr() {
  const int fd = mkstemp(g_stderrPath);
  std::fflush(stderr);
  g_savedStderr = dup(2);
  dup2(fd, 2);
  close(fd);
}
std::string ReleaseStderr() {
  std::fflush(stderr);
  dup2(g_savedStderr, 2);
  close(g_savedStderr);
  std::string text;
  if (FILE* f = std::fopen(g_stderrPath, "r")) {
    char buffer[512];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    std::fclose(f);
  }
  unlink(g_stderrPath);
  return text;
}

// The library's first call, as `first` names it, and what a recording host calls after it; with
// `leaveRecording` the recording runs on, for the process's exit to end once the host's
// application has ended.
void CallTheLibrary(const std::string& first, bool leaveRecording) {
  const size_t handlers = wxImage::GetHandlers().GetCount();
  CatchStderr();
  int model = 0;
  char name[32] = {}, instance[32] = {};
  if (first == "open") Check(OpenQueltDevice(nullptr), "the open failed");
  if (first == "load") (void)LoadConfiguration("/nonexistent/settings.zip");
  if (first != "open") Check(OpenQueltDevice(nullptr), "the open failed");
  Check(FindHardware(&model, name, sizeof name, instance, sizeof instance) == 0, "the search failed");
  Check(StartAcq(10) == 0, "the start failed");
  if (!leaveRecording) {
    Check(StopAcq() == 0, "the stop failed");
    Check(CloseQueltDevice(), "the close failed");
  }
  const std::string err = ReleaseStderr();
  Check(err.empty(), "the library wrote to stderr: " + err);
  Check(g_moduleStarts == 1, "the host's module started " + std::to_string(g_moduleStarts) + " times");
  Check(wxImage::GetHandlers().GetCount() == handlers, "the image handlers changed");
}

std::string g_first;

class HostApp : public wxApp {
 public:
  bool OnInit() override { return true; }
  int OnRun() override {
    CallTheLibrary(g_first, true);
    return 0;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::printf("usage: wx_host entrystart|entry open|search|load\n");
    return 2;
  }
  const std::string how = argv[1];
  g_first = argv[2];
  int wxArgc = 1;
  wxApp::SetInstance(new HostApp);
  if (how == "entrystart") {
    if (!wxEntryStart(wxArgc, argv) || !wxTheApp->CallOnInit()) {
      std::printf("wx_host: cannot start the application (no display?)\n");
      return 1;
    }
    wxInitAllImageHandlers();
    CallTheLibrary(g_first, false);
    wxTheApp->OnExit();
    wxEntryCleanup();
  } else {
    Check(wxEntry(wxArgc, argv) == 0, "the application failed");
  }
  // The host's end of its application ended the toolkit: every module stopped, the application
  // object gone.
  Check(wxAppConsole::GetInstance() == nullptr, "the toolkit outlived the host's end of it");
  Check(g_moduleStops == 1, "the host's module stopped " + std::to_string(g_moduleStops) + " times");
  return g_failed;
}
