/*
 * Expands a stepped stimulus into timed levels, skipping zero-tick stretches, and answers the
 * total time and the level at a moment by walking them in order.
 */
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

Played SteppedStimulus::Play(const std::function<double(uint16_t)>& volts, size_t maxSteps) const {
  Played played;
  played.after = volts(holdingLevel);
  const auto put = [&](uint32_t ticks, uint16_t code) {
    if (ticks != 0) played.steps.push_back({ticks * tick, volts(code)});
  };
  put(preTicks, auxLevel);
  for (uint32_t r = 0; r < repeats; ++r) {
    // acc holds level code x 256 in 24 bits; a negative step wraps through the mask: 25600 +
    // (-256) gives 25344, code 99.
    uint32_t acc = static_cast<uint32_t>(firstLevel) << 8;
    if (preTicks != 0) acc = (acc + static_cast<uint32_t>(risingStep)) & 0xFFFFFF;
    for (uint32_t k = 0; k < steps; ++k) {
      if (played.steps.size() >= maxSteps) return played;
      put(widthTicks, static_cast<uint16_t>(acc >> 8));
      put(intervalTicks, offLevel);
      // With steps = 4, k = 0 then adds the rising step, k = 1 to 3 the falling one.
      const bool falling = triangle && 2 * (k + 1) >= steps;
      acc = (acc + static_cast<uint32_t>(falling ? fallingStep : risingStep)) & 0xFFFFFF;
    }
    put(delayTicks, holdingLevel);
  }
  return played;
}

}  // namespace qlt::emu
