#pragma once
// The channel tables of the modules that only append channels (inertial, pulse oximeter, PPG):
// one mode per channel.
#include <cstdint>
#include <string>
#include <vector>

#include "qltBase/channels/AnalogInChannel.h"

namespace sensors {

// One channel: its label and its single mode (display +-display, `upper` units at raw
// 65536 or at `upperRaw`, `lower` at raw 0). Units and mode label are translated.
struct SingleMode {
  std::string label;
  const char* mode;
  const char* units;
  float displayMax, displayMin;
  float upperUnits, upperRaw, lowerUnits;
  int highPass, lowPass, converterType;
};

// Appends the channels to `analog`; returns the index of the first one.
int32_t AppendChannels(std::vector<CAnalogInChannel>& analog, const std::vector<SingleMode>& channels);

}  // namespace sensors
