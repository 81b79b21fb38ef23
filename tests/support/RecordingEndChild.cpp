#include "support/RecordingEndChild.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Clock.h"
#include "platform/ui/OperatorUi.h"
#include "platform/ui/ScriptedUi.h"
#include "qltDAQ.h"

namespace qlt::test {

namespace {

// The child's report pipe and what it reports; set in the child only.
int g_reportFd = -1;
std::function<std::string()>* g_report = nullptr;

void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += size_t(n);
  }
}

[[noreturn]] void ReportAndEnd(int status, const std::string& failure = {}) {
  const int fd = std::exchange(g_reportFd, -1);
  WriteAll(fd, failure.empty() ? (*g_report)() : failure);
  ::close(fd);
  ::_exit(status);
}

[[noreturn]] void Fail(const std::string& why) { ReportAndEnd(2, "child: " + why); }

// Runs after every exit handler of the process: a program's own destructors run last, after
// those the library registered. A child whose recording the exit ended reports here.
__attribute__((destructor)) void ReportAfterTheExit() {
  if (g_reportFd >= 0) ReportAndEnd(RecordingEndChild::kStatus);
}

// Reads until a read gives neither scans nor "none yet": the close ends the loop with 7. The
// buffer is never freed: a read may still write into it while the exit runs the destructors.
void ReadLoop() {
  constexpr int kValues = 10 * 512;
  static float* const values = new float[kValues];
  for (;;) {
    int got = 10, marker = -1;
    char mark[16] = {};
    const int r = ReadDataFromDevice(&got, &marker, mark, sizeof mark, values, kValues);
    if (r != 0 && r != -3) return;
  }
}

// Waits until the thread of `mark` waits inside a read (no scan comes, so a read waits).
void WaitInsideARead(const platform::ThreadMark& mark) {
  while (mark.waiting.load() == 0) std::this_thread::yield();
}

// A thread whose mark the caller gets once it runs.
std::shared_ptr<const platform::ThreadMark> RunReadLoop(std::thread& thread) {
  std::atomic<std::shared_ptr<const platform::ThreadMark>*> published{nullptr};
  std::shared_ptr<const platform::ThreadMark> mark;
  thread = std::thread([&published, &mark] {
    mark = platform::ThisThreadMark();
    published.store(&mark);
    ReadLoop();
  });
  while (published.load() == nullptr) std::this_thread::yield();
  return mark;
}

[[noreturn]] void RunChild(RecordingEnd end, const std::function<void(const std::string&)>& setUp,
                          const std::string& text) {
  // A virtual clock for the child's life: the stops' pauses and the reads' bounds run on it.
  platform::SetClock(new platform::VirtualClock);
  setUp(text);
  if (!OpenQueltDevice(nullptr)) Fail("the open failed");
  int model = 0;
  char name[32] = {}, instance[32] = {};
  if (const int r = FindHardware(&model, name, sizeof name, instance, sizeof instance); r != 0)
    Fail("the search gave " + std::to_string(r));
  if (const int r = StartAcq(10); r != 0) Fail("the start gave " + std::to_string(r));
  std::thread other;
  switch (end) {
    case RecordingEnd::kCloseBetweenCalls:
      (void)CloseQueltDevice();
      ReportAndEnd(RecordingEndChild::kStatus);
    case RecordingEnd::kCloseDuringARead:
      WaitInsideARead(*RunReadLoop(other));
      (void)CloseQueltDevice();
      other.join();
      ReportAndEnd(RecordingEndChild::kStatus);
    case RecordingEnd::kExitBetweenCalls:
      std::exit(RecordingEndChild::kStatus);
    case RecordingEnd::kExitDuringARead:
      WaitInsideARead(*RunReadLoop(other));
      std::exit(RecordingEndChild::kStatus);
    case RecordingEnd::kExitOnAnotherThread: {
      const std::shared_ptr<const platform::ThreadMark> self = platform::ThisThreadMark();
      std::thread([self] {
        WaitInsideARead(*self);
        std::exit(RecordingEndChild::kStatus);
      }).detach();
      ReadLoop();
      Fail("the read loop ended before the exit");
    }
    case RecordingEnd::kSearch:
      if (const int r = FindHardware(&model, name, sizeof name, instance, sizeof instance); r != 0)
        Fail("the second search gave " + std::to_string(r));
      ReportAndEnd(RecordingEndChild::kStatus);
    case RecordingEnd::kExitFromAPromptsHandler: {
      auto ui = std::make_shared<ui::ScriptedUi>();
      ui->SetWhileShown([] { std::exit(RecordingEndChild::kStatus); });
      ui::SetUi(ui);
      (void)LoadConfiguration(text.c_str());
      Fail("the load showed no prompt");
    }
  }
  Fail("no such end");
}

}  // namespace

const char* NameOf(RecordingEnd end) {
  switch (end) {
    case RecordingEnd::kCloseBetweenCalls: return "close between calls";
    case RecordingEnd::kCloseDuringARead: return "close while another thread reads";
    case RecordingEnd::kExitBetweenCalls: return "exit between calls";
    case RecordingEnd::kExitDuringARead: return "exit while another thread reads";
    case RecordingEnd::kExitOnAnotherThread: return "exit on another thread while the recording's thread reads";
    case RecordingEnd::kSearch: return "search";
    case RecordingEnd::kExitFromAPromptsHandler: return "exit from a handler a load's prompt runs";
  }
  return "?";
}

RecordingEndChild::RecordingEndChild(RecordingEnd end, std::function<void(const std::string&)> setUp,
                                     std::function<std::string()> report) {
  int go[2], reported[2];
  if (::pipe(go) != 0) return;
  if (::pipe(reported) != 0) {
    ::close(go[0]);
    ::close(go[1]);
    return;
  }
  m_pid = ::fork();
  if (m_pid == 0) {
    ::close(go[1]);
    ::close(reported[0]);
    g_reportFd = reported[1];
    g_report = new std::function<std::string()>(std::move(report));
    // The parent's text ends with a zero byte; the pipe's end without one: the parent went
    // without letting the child run.
    std::string text;
    char byte = 0;
    for (;;) {
      if (::read(go[0], &byte, 1) != 1) ::_exit(0);
      if (byte == 0) break;
      text += byte;
    }
    ::close(go[0]);
    RunChild(end, setUp, text);
  }
  ::close(go[0]);
  ::close(reported[1]);
  if (m_pid < 0) {
    ::close(go[1]);
    ::close(reported[0]);
    return;
  }
  m_go = go[1];
  m_report = reported[0];
}

RecordingEndChild::~RecordingEndChild() {
  if (m_go >= 0) ::close(m_go);
  if (m_report >= 0) ::close(m_report);
  if (m_pid > 0) {
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
  }
}

void RecordingEndChild::Go(const std::string& text) {
  if (m_go < 0) return;
  WriteAll(m_go, text + '\0');
  ::close(m_go);
  m_go = -1;
}

bool RecordingEndChild::Finish(std::string* report) {
  report->clear();
  if (m_pid <= 0 || m_report < 0) {
    *report = "no child";
    return false;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    pollfd p{m_report, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char buf[512];
      const ssize_t n = ::read(m_report, buf, sizeof buf);
      if (n <= 0) break;  // the child reported and closed, or ended
      report->append(buf, size_t(n));
    } else if (std::chrono::steady_clock::now() > until) {
      *report += " (the child did not end)";
      return false;  // the destructor kills it
    }
  }
  int status = 0;
  pid_t done = 0;
  while ((done = ::waitpid(m_pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until) {
    pollfd none{-1, 0, 0};
    (void)::poll(&none, 0, 5);
  }
  if (done != m_pid) return false;
  m_pid = -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != kStatus) {
    *report += WIFEXITED(status) ? " (ended with status " + std::to_string(WEXITSTATUS(status)) + ")"
                                 : " (ended with signal " + std::to_string(WTERMSIG(status)) + ")";
    return false;
  }
  return true;
}

std::string RecordingEndOf(const emu::EmulatedUnit& unit, uint16_t stopValue) {
  const std::vector<emu::ControlRecord> requests = unit.Requests();
  size_t start = requests.size();
  for (size_t i = 0; i < requests.size(); ++i)
    if (requests[i].request == 0x04) start = i;
  if (start == requests.size()) return "never started";
  bool stopRequest = false;
  for (size_t i = start + 1; i < requests.size(); ++i)
    stopRequest = stopRequest || (requests[i].request == 0x03 && requests[i].value == stopValue);
  const bool running = unit.Streaming() || unit.WaitingForSync();
  if (stopRequest && !running) return "stopped";
  return std::string(stopRequest ? "its stop came" : "no stop since its start") + (running ? ", streams on" : "");
}

}  // namespace qlt::test
