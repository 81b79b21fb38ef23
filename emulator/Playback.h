#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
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

// The stepped stimulus the classic units' 64-byte packets carry, as the unit plays it on its
// tick: the auxiliary level for the pre ticks, then `repeats` times `steps` steps (a pulse goes
// out as its pulse count of steps played once); each step holds its level for the width ticks,
// then the off level for the interval ticks; each repeat ends with the repeat-delay ticks at
// the holding level, which the output keeps afterwards. A step's level is a 24-bit accumulator
// (level code x 256) that starts at the first level, takes one rising step before the first
// step when there is a pre time, and one step after each step: rising, or falling in the second
// half of a triangle. At most `maxSteps` steps.
struct SteppedStimulus {
  double tick = 0;  // seconds
  uint32_t preTicks = 0, widthTicks = 0, intervalTicks = 0, delayTicks = 0;
  uint32_t steps = 0, repeats = 0;
  uint16_t firstLevel = 0, offLevel = 0, holdingLevel = 0, auxLevel = 0;
  int32_t risingStep = 0, fallingStep = 0;
  bool triangle = false;

  Played Play(const std::function<double(uint16_t)>& volts, size_t maxSteps = size_t(1) << 20) const;

  // The stepped stimulus a decoded classic packet describes (its fields share the packet's names).
  template <typename Packet>
  static SteppedStimulus Of(const Packet& p) {
    SteppedStimulus s;
    s.tick = p.clockDivider * 5e-6;
    s.preTicks = p.preTicks;
    s.widthTicks = p.pulseWidthTicks;
    s.intervalTicks = p.intervalTicks;
    s.delayTicks = p.repeatDelayTicks;
    s.steps = p.count1;
    s.repeats = p.count2;
    s.firstLevel = p.firstLevel;
    s.offLevel = p.offLevel;
    s.holdingLevel = p.holdingLevel;
    s.auxLevel = p.auxLevel;
    s.risingStep = p.risingStep;
    s.fallingStep = p.fallingStep;
    s.triangle = p.timingMode == 8;
    return s;
  }
};

}  // namespace qlt::emu
