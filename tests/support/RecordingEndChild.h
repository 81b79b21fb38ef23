#pragma once
// A recording ended by a close, a search or the process's exit, in a child process forked from
// the test, so that what its units received is looked at after all of the exit's work.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "emulator/EmulatedUnit.h"

namespace qlt::test {

// How the child ends its recording.
enum class RecordingEnd {
  kCloseBetweenCalls,    // CloseQueltDevice on the recording's thread, no call under way
  kCloseDuringARead,     // CloseQueltDevice while another thread waits inside a read
  kExitBetweenCalls,     // exit() with no call under way
  kExitDuringARead,      // exit() while another thread waits inside a read
  kExitOnAnotherThread,  // exit() on a second thread while the recording's thread waits inside a read
  kSearch,               // FindHardware, which lets the recording's units go
  // exit() from host code that a prompt of a settings load runs (a host's timer or quit handler),
  // the load made during the recording; Go() names an archive whose load shows a prompt
  kExitFromAPromptsHandler,
};
inline constexpr RecordingEnd kEveryRecordingEnd[] = {
    RecordingEnd::kCloseBetweenCalls, RecordingEnd::kCloseDuringARead, RecordingEnd::kExitBetweenCalls,
    RecordingEnd::kExitDuringARead, RecordingEnd::kExitOnAnotherThread, RecordingEnd::kSearch};
const char* NameOf(RecordingEnd end);

// A child forked as the object is built (before the test starts a thread of its own, so that the
// child's allocator holds no lock another thread took). It waits for Go(), runs `setUp` with the
// text Go() was given (it installs the child's bus), installs a virtual clock, opens, searches, starts reads of 10 scans that
// wait for scans the units do not send, and ends the recording as `end` says. Once the close has
// returned, or after every exit handler of the process (the library's exit work among them),
// `report` runs in the child and its text goes to the parent; the child then ends with kStatus.
class RecordingEndChild {
 public:
  static constexpr int kStatus = 37;

  RecordingEndChild(RecordingEnd end, std::function<void(const std::string&)> setUp,
                    std::function<std::string()> report);
  ~RecordingEndChild();  // a child not waited for is killed
  RecordingEndChild(const RecordingEndChild&) = delete;
  RecordingEndChild& operator=(const RecordingEndChild&) = delete;

  // Lets the child run, handing it `text`.
  void Go(const std::string& text = {});
  // Waits for the child's end, at most 60 s of real time (a child still running then is
  // killed); true when it ended with kStatus. `report` gets what the child reported.
  bool Finish(std::string* report);

 private:
  pid_t m_pid = -1;
  int m_go = -1;      // the parent's end of the pipe the child waits on
  int m_report = -1;  // the parent's end of the pipe the child reports on
};

// What a unit whose protocol starts sampling with request 0x04 and stops it with request 0x03
// (the QLT9xx and biopotential families) holds of its recording's end: "stopped" when a 0x03
// request with `stopValue` came after its last start request and it streams no more (nor waits
// for a sync to start); otherwise what is missing.
std::string RecordingEndOf(const emu::EmulatedUnit& unit, uint16_t stopValue);

}  // namespace qlt::test
