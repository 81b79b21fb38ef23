#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Child processes (the firmware flasher): run from an argument vector, never through a shell,
// with standard output and error captured as lines, a timeout and a kill by pid.
namespace qlt::platform {

struct ProcessResult {
  bool started = false;   // the program could be run
  bool timedOut = false;  // killed when the timeout ran out
  int exitStatus = -1;    // its exit code when it exited and its status was collected, else -1
  std::vector<std::string> out;  // standard output, one entry a line
  std::vector<std::string> err;  // standard error, one entry a line
  bool Succeeded() const { return started && !timedOut && exitStatus == 0; }
};

// Runs argv[0] (a full path; no search of PATH) with the arguments argv[1...] and waits for it,
// at most `timeoutMs` of real time. Each captured stream keeps its first kMaxCapturedBytes.
ProcessResult RunProcess(const std::vector<std::string>& argv, uint32_t timeoutMs);
constexpr size_t kMaxCapturedBytes = 1u << 20;

// Tests install a runner that stands in for every child process; an empty one restores the real.
using ProcessRunner = std::function<ProcessResult(const std::vector<std::string>& argv, uint32_t timeoutMs)>;
void SetProcessRunner(ProcessRunner runner);

// True when `path` names a program that can be run: an executable file, or anything while a
// test's runner stands in for every program.
bool ProgramExists(const std::string& path);

}  // namespace qlt::platform
