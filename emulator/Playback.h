#pragma once
#include <vector>

namespace qlt::emu {

// One stretch of a waveform an emulated unit plays: a level held for a time.
struct PlayedStep {
  double seconds = 0;
  double level = 0;
};

// What an emulated unit plays from the moment it starts a waveform: its steps in order, then
// the level it keeps.
struct Played {
  std::vector<PlayedStep> steps;
  double after = 0;

  double Seconds() const;
  // The level `t` seconds after the start: the step in play then, `after` from the end on.
  double LevelAt(double t) const;
};

}  // namespace qlt::emu
