#pragma once
// The progress dialog of the gas calibrations and warm-up waits.
#include <algorithm>
#include <cstdint>
#include <string>

#include "platform/Clock.h"
#include "platform/ui/OperatorUi.h"

namespace qlt::gas {

constexpr int kCalibrationProgressMax = 1000;

// Updates the dialog with its value kept within the dialog's range, however long a loop runs;
// false when the operator asked to stop.
inline bool ShowProgress(int value, const std::string& text, int maximum = kCalibrationProgressMax) {
  return qlt::ui::Ui().ProgressUpdate(std::clamp(value, 0, maximum), text);
}
// Whole seconds since the step's dialog opened.
inline int ElapsedSeconds(const qlt::platform::Stopwatch& watch) { return static_cast<int>(watch.ElapsedMs() / 1000); }
// Ends a step: the dialog closes whatever the outcome; returns the step's status.
inline int CloseProgress(int status) {
  qlt::ui::Ui().ProgressClose();
  return status;
}

}  // namespace qlt::gas
