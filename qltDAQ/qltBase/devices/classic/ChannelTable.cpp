/*
 * Helpers that the classic channel-table builders call. SetRangeModes replaces a channel's mode
 * list with symmetric ranges. ApplyRates copies a family's rates and channel counts onto the
 * device, together with fixed per-word and timer defaults.
 */
#include "qltBase/devices/classic/ChannelTable.h"

#include "qltBase/core/Device.h"
#include "util/Text.h"

namespace classic {

void SetRangeModes(CHardwareChannel& channel, std::initializer_list<RangeMode> modes, const char* units,
                   int32_t converterType) {
  const int count = static_cast<int>(modes.size());
  const int noAux = 0;
  channel.ClearModes(&count, &noAux);
  // The units are translated once for all modes, while each label is translated per mode.
  const std::string translatedUnits = qlt::Tr(units);
  for (const RangeMode& m : modes) {
    ChannelModeSpec spec;
    // For example, range 5 and display 10 put -5 at raw 0 and +5 at raw 65535, shown from -10 to
    // 10.
    spec.m_displayMax = m.display;
    spec.m_displayMin = -m.display;
    spec.m_upperUnits = m.range;
    spec.m_upperRaw = 65535.0f;
    spec.m_lowerUnits = -m.range;
    spec.m_lowerRaw = 0.0f;
    spec.m_gainCode = m.gainCode;
    spec.m_settingCode = m.settingCode;
    // Every mode gets the same converter type and a fixed 0 in the argument before it.
    channel.AddMode(spec, translatedUnits, qlt::Tr(m.label), m.highPass, m.lowPass, 0, converterType);
  }
}

void ApplyRates(CDevice& d, const UnitRates& r) {
  d.m_syncGroup = r.syncGroup;
  d.m_bytesPerSample = 2;
  d.m_maxSpeed = r.maxSpeed;
  d.m_maxSpeedIsAggregate = r.maxSpeedIsAggregate ? 1 : 0;
  d.m_oversampleRate = r.oversampleRate;
  d.m_chainedOversampleRate = r.chainedOversampleRate;
  d.m_numDigitalInputs = r.digitalInputs;
  d.m_numDigitalOutputs = r.digitalOutputs;
  d.m_bytesPerSecond = 100;
  d.m_interSampleDelay = 1;
}

}  // namespace classic
