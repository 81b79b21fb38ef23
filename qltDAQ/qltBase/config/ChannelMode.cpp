/*
 * Builds channel modes from explicit values, from a spec, or as the default input mode, and reads
 * a mode back from one settings record line.
 */
#include "qltBase/config/ChannelMode.h"

#include <utility>

#include "qltBase/config/TextLineReader.h"
#include "util/Text.h"

CChannelMode::CChannelMode(float displayMax, float displayMin, float upperUnits, float upperRaw,
                           float lowerUnits, float lowerRaw, std::string modeUnits, std::string modeLabel)
    : ChannelModeSpec{displayMax, displayMin, upperUnits, upperRaw, lowerUnits, lowerRaw, 1,
                      std::move(modeUnits), std::move(modeLabel), 0} {}

CChannelMode::CChannelMode(const ChannelModeSpec& spec) : ChannelModeSpec(spec) {}

CChannelMode CChannelMode::DefaultInputMode() {
  // Display range 10 to -10, with raw 65535 and 0 tied to 10 and -10 units.
  return CChannelMode(10.0f, -10.0f, 10.0f, 65535.0f, -10.0f, 0.0f, qlt::Tr("Volts"), qlt::Tr("BNC"));
}

namespace {

// A value that holds no number stores 0.
int32_t IntegerOrZero(const std::string& text) { return ToInteger(text).value_or(0); }

}  // namespace

bool CChannelMode::ReadChannelMode(std::string_view line) {
  const TextValues values = SplitRecord(line);
  const bool withConverterType = ValueAt(values, 0).find("CHANNEL_MODE_SETTING_v2") != std::string::npos;
  const auto has = [&](size_t i) { return i < values.size(); };
  // Fields are positional: 0 is the tag, 1 to 6 are floats, 7 to 11 are integers, 12 is the units
  // with leading space trimmed and 13 is the label. A missing field leaves its member unchanged.
  float* const floats[] = {&m_displayMax, &m_displayMin, &m_upperUnits, &m_upperRaw, &m_lowerUnits, &m_lowerRaw};
  for (size_t i = 0; i < 6; ++i)
    if (has(i + 1)) *floats[i] = static_cast<float>(ParseNumber(values[i + 1]));
  int32_t* const ints[] = {&m_gainCode, &m_highPass, &m_lowPass, &m_settingCode, &m_subtype};
  for (size_t i = 0; i < 5; ++i)
    if (has(i + 7)) *ints[i] = IntegerOrZero(values[i + 7]);
  if (has(12)) m_modeUnits = std::string(TrimLeading(values[12]));
  if (has(13)) m_modeLabel = values[13];
  // Field 14 is read only when the tag names the v2 record.
  if (withConverterType && has(14)) m_converterType = IntegerOrZero(values[14]);
  // True only when field 13 was present, so a short line can fill some members and still report
  // failure.
  return has(13);
}
