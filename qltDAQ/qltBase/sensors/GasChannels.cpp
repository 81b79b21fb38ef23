/*
 * Turns one gas mode row into a channel mode with gain code 1 and adds it to the channel.
 */
#include "qltBase/sensors/GasChannels.h"

#include <string>

#include "util/Text.h"

namespace qlt::gas {

void AddGasMode(CAnalogInChannel& channel, const GasModeRow& m) {
  ChannelModeSpec spec;
  spec.m_displayMax = m.displayMax;
  spec.m_displayMin = m.displayMin;
  spec.m_lowerRaw = m.raw0;
  spec.m_lowerUnits = m.units0;
  spec.m_upperRaw = m.raw1;
  spec.m_upperUnits = m.units1;
  spec.m_gainCode = 1;
  // An exact label match: only "TM-730" gets setting code 1.
  spec.m_settingCode = std::string(m.label) == "TM-730" ? 1 : 0;
  channel.AddMode(spec, qlt::Tr(m.units), qlt::Tr(m.label), m.highPass, m.lowPass, m.subtype, m.converter);
}

}  // namespace qlt::gas
