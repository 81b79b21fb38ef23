#pragma once
// The channel tables of the modules that only append channels (inertial, pulse oximeter, PPG):
// one mode per channel.
#include <cstdint>
#include <string>
#include <vector>

#include "qltBase/channels/AnalogInChannel.h"
#include "qltBase/devices/amplifier/AmplifierDevice.h"

namespace sensors {

// One channel: its label and its single mode (translated units and mode label).
struct SingleMode {
  std::string label;
  CAmplifierDevice::ModeDef mode;
};
// A mode of these modules: `upper` units at raw `upperRaw`, `lower` units at raw 0, range
// index 1, mode code 0, subtype 0.
constexpr CAmplifierDevice::ModeDef Mode(const char* label, const char* units, float displayMax, float displayMin,
                                         float upper, float upperRaw, float lower, int highPass, int lowPass,
                                         int converterType) {
  return {label, units, displayMax, displayMin, upper, upperRaw, lower, 0, 1, 0, highPass, lowPass, 0, converterType};
}

// Appends the channels to `analog`; returns the index of the first one.
int32_t AppendChannels(std::vector<CAnalogInChannel>& analog, const std::vector<SingleMode>& channels);

}  // namespace sensors
