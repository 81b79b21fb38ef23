#include "qltBase/sensors/ModuleChannels.h"

#include "util/Text.h"

namespace sensors {

int32_t AppendChannels(std::vector<CAnalogInChannel>& analog, const std::vector<SingleMode>& channels) {
  const size_t first = analog.size();
  analog.resize(first + channels.size());
  for (size_t i = 0; i < channels.size(); ++i) {
    const SingleMode& c = channels[i];
    CAnalogInChannel& ch = analog[first + i];
    const int one = 1, none = 0;
    ch.ClearModes(&one, &none);
    ChannelModeSpec spec;
    spec.m_displayMax = c.displayMax;
    spec.m_displayMin = c.displayMin;
    spec.m_upperUnits = c.upperUnits;
    spec.m_upperRaw = c.upperRaw;
    spec.m_lowerUnits = c.lowerUnits;
    spec.m_lowerRaw = 0.0f;
    spec.m_gainCode = 1;
    spec.m_settingCode = 0;
    ch.AddMode(spec, qlt::Tr(c.units), qlt::Tr(c.mode), c.highPass, c.lowPass, 0, c.converterType);
    ch.SetLabel(c.label);
  }
  return static_cast<int32_t>(first);
}

}  // namespace sensors
