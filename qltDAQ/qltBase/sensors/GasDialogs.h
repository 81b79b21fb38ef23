#pragma once
// The progress dialog of the gas calibrations and warm-up waits, and the bound of a warm-up wait.
#include <algorithm>
#include <cstdint>
#include <string>

#include "platform/Clock.h"
#include "platform/Lifetime.h"
#include "platform/Trace.h"
#include "platform/ui/OperatorUi.h"
#include "util/Status.h"

namespace qlt::gas {

constexpr int kCalibrationProgressMax = 1000;

// Updates the dialog with its value kept within the dialog's range, however long a loop runs;
// false when the operator asked to stop, or the process is ending (the step leaves at once).
inline bool ShowProgress(int value, const std::string& text, int maximum = kCalibrationProgressMax) {
  if (qlt::platform::ExitUnderway()) return false;
  return qlt::ui::Ui().ProgressUpdate(std::clamp(value, 0, maximum), text);
}
// Whole seconds since the step's dialog opened.
inline int ElapsedSeconds(const qlt::platform::Stopwatch& watch) { return static_cast<int>(watch.ElapsedMs() / 1000); }
// Ends a step: the dialog closes whatever the outcome; returns the step's status.
inline int CloseProgress(int status) {
  qlt::ui::Ui().ProgressClose();
  return status;
}

// How long a warm-up wait polls the sensor at the most, on the process clock. With an operator
// the dialog's cancel button ends it at any poll, and past the hour that the wait's trace marks
// reach it gives up. Without one (a headless host) nobody can cancel or watch the dialog: it
// gives up after a minute, so a search or a call is never held for long by a cold sensor.
constexpr uint64_t kAttendedWarmupLimitMs = 4000 * 1000;
constexpr uint64_t kUnattendedWarmupLimitMs = 60 * 1000;

// The bound of one warm-up wait, running from its making. It ends too when the process is
// ending, so that the wait leaves the library before the exit's wait for the calls ends.
class WarmupBound {
 public:
  WarmupBound()
      : m_limitMs(qlt::ui::Ui().HasOperator() ? kAttendedWarmupLimitMs : kUnattendedWarmupLimitMs) {}
  bool Expired() const { return m_watch.ElapsedMs() >= m_limitMs || qlt::platform::ExitUnderway(); }

 private:
  qlt::platform::Stopwatch m_watch;
  uint64_t m_limitMs;
};

// A calibration asks the operator to switch gases: without one it is not started.
inline int CalibrationNeedsOperator(const char* className) {
  qlt::platform::Trace(std::string(className) + "::CalibrateGasAnalyzer() no operator to calibrate with\n");
  return kGasWaitEnded;
}

}  // namespace qlt::gas
