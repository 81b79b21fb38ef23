#include "emulator/Playback.h"

namespace qlt::emu {

double Played::Seconds() const {
  double total = 0;
  for (const PlayedStep& s : steps) total += s.seconds;
  return total;
}

double Played::LevelAt(double t) const {
  double end = 0;
  for (const PlayedStep& s : steps) {
    end += s.seconds;
    if (t < end) return s.level;
  }
  return after;
}

}  // namespace qlt::emu
