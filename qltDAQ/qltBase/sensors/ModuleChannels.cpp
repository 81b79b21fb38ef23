/*
 * Appends channels with one mode each, labelling each from its table row.
 */
#include "qltBase/sensors/ModuleChannels.h"

namespace sensors {

int32_t AppendChannels(std::vector<CAnalogInChannel>& analog, const std::vector<SingleMode>& channels) {
  // The returned index is the vector's size on entry; an empty table changes nothing and still
  // returns that size.
  const size_t first = analog.size();
  analog.resize(first + channels.size());
  for (size_t i = 0; i < channels.size(); ++i) {
    CAmplifierDevice::GiveModes(analog[first + i], {channels[i].mode});
    analog[first + i].SetLabel(channels[i].label);
  }
  return static_cast<int32_t>(first);
}

}  // namespace sensors
