#include "platform/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>

#include "platform/Lifetime.h"
#include "platform/Trace.h"

extern char** environ;

namespace qlt::platform {

namespace {

std::mutex g_runnerMutex;
// Never destroyed: a firmware update may still run while the process exits.
ProcessRunner& Runner() {
  static ProcessRunner& runner = *new ProcessRunner;
  return runner;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    at = end + 1;
  }
  return lines;
}

ProcessResult Spawn(const std::vector<std::string>& argv, uint32_t timeoutMs) {
  ProcessResult result;
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') return result;
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return result;
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (spawned != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return result;
  }
  result.started = true;

  std::string captured[2];
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A process that ends does not wait for its child: it is killed as at its timeout.
    if (left.count() <= 0 || ExitUnderway()) {
      result.timedOut = true;
      break;
    }
    // In slices, so that a process that ends is seen while the child stays silent.
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 100)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        const size_t room = kMaxCapturedBytes - std::min(kMaxCapturedBytes, captured[i].size());
        captured[i].append(buffer, std::min(static_cast<size_t>(n), room));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (pollfd& p : fds)
    if (p.fd >= 0) ::close(p.fd);
  // A child that closed its streams but goes on running is waited for up to the same deadline.
  // Its status may be out of reach (a host that ignores SIGCHLD has the kernel reap it, or the
  // host reaps every child itself): a run whose status was not collected is no success.
  int status = 0;
  bool collected = false;
  while (!result.timedOut) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) collected = true;
    if (done == pid || (done < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= deadline || ExitUnderway()) {
      result.timedOut = true;
      break;
    }
    ::poll(nullptr, 0, 5);
  }
  if (result.timedOut) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (!result.timedOut && !collected)
    Trace("RunProcess: the exit status of " + argv[0] + " could not be collected\n");
  if (collected && WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  result.out = SplitLines(captured[0]);
  result.err = SplitLines(captured[1]);
  return result;
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, uint32_t timeoutMs) {
  ProcessRunner runner;
  {
    std::lock_guard lock(g_runnerMutex);
    runner = Runner();
  }
  return runner ? runner(argv, timeoutMs) : Spawn(argv, timeoutMs);
}

bool ProgramExists(const std::string& path) {
  {
    std::lock_guard lock(g_runnerMutex);
    if (Runner()) return true;
  }
  return !path.empty() && ::access(path.c_str(), X_OK) == 0;
}

void SetProcessRunner(ProcessRunner runner) {
  std::lock_guard lock(g_runnerMutex);
  Runner() = std::move(runner);
}

}  // namespace qlt::platform
