#include "qltBase/config/ChannelUnitsSettings.h"

#include <algorithm>

#include "qltBase/config/TextLineReader.h"
#include "util/Saturate.h"
#include "util/Text.h"

namespace {

// Options padded beyond the names a "CHANNEL_OPTIONS" line carries stop at this count, so
// that a damaged count cannot size a huge list.
constexpr size_t kMaxPaddedOptions = 1024;

int32_t IntegerOrZero(const std::string& text) { return ToInteger(text).value_or(0); }

bool Contains(const std::string& line, const char* key) { return line.find(key) != std::string::npos; }

// Replaces `target` with every value after the key that the standard double conversion
// accepts as a whole, as 32-bit floats.
void ReadFloatList(const TextValues& values, std::vector<float>& target) {
  target.clear();
  for (size_t i = 1; i < values.size(); ++i) {
    double value = 0.0;
    if (ToDoubleWhole(values[i], value)) target.push_back(static_cast<float>(value));
  }
}

}  // namespace

CChannelUnitsSettings::CChannelUnitsSettings() : m_units("Volt"), m_rawUnits("Volt") { ResetToDefaults(); }

CChannelUnitsSettings::CChannelUnitsSettings(const CChannelUnitsSettings& other) = default;

CChannelUnitsSettings& CChannelUnitsSettings::operator=(const CChannelUnitsSettings& other) {
  if (this == &other) return *this;
  m_extraSetting = other.m_extraSetting;
  m_scale = other.m_scale;
  m_offset = other.m_offset;
  m_units = other.m_units;
  m_rawUnits = other.m_rawUnits;
  m_title = other.m_title;
  m_rangeMax = other.m_rangeMax;
  m_rangeMin = other.m_rangeMin;
  m_colour = other.m_colour;
  m_options = other.m_options;
  m_optionType = other.m_optionType;
  m_modeIndex = other.m_modeIndex;
  m_modes = other.m_modes;
  m_hardwareChannel = other.m_hardwareChannel;
  m_normalization = other.m_normalization;
  m_label = other.m_label;
  m_kindTag = other.m_kindTag;
  return *this;
}

CChannelUnitsSettings::~CChannelUnitsSettings() = default;

void CChannelUnitsSettings::ResetToDefaults() {
  m_scale = 1.0;
  m_offset = 0.0;
  m_title = qlt::Tr("Raw Ch");
  m_label.clear();
  m_kindTag.clear();
  m_units = m_rawUnits;
  m_rangeMax = 5.0;
  m_rangeMin = -5.0;
  m_colour = ChannelColour{};
  m_options = {qlt::Tr("Off"), qlt::Tr("Record")};
  m_modeIndex = -1;
  m_optionType = 0;
  m_modes.clear();
  m_extraSetting = 0;
  m_hardwareChannel = nullptr;
}

bool CChannelUnitsSettings::ReadChannelUnitsSettings(ByteStream& stream) {
  ResetToDefaults();
  m_hardwareChannel = nullptr;
  m_modes.clear();
  m_normalization.m_micrometer.clear();
  m_normalization.m_force.clear();
  m_normalization.m_parameters.clear();
  m_extraSetting = 0;

  // AtEnd() is also true once the stream has failed, so the loop ends on an error too.
  while (!stream.AtEnd()) {
    TextLineReader reader(stream);
    const std::string line = reader.ReadLine();
    // Keys are searched in the whole line in this order; the first one found decides.
    if (Contains(line, "CH_CALIBRATION_END")) return false;
    if (Contains(line, "END_CHANNEL_SETTING")) return true;
    const TextValues v = SplitRecord(line);
    const auto has = [&](size_t i) { return i < v.size(); };

    if (Contains(line, "GENERAL")) {
      m_label = std::string(TrimLeading(ValueAt(v, 1)));
      m_title = std::string(TrimLeading(ValueAt(v, 2)));
      size_t next = 3;
      if (has(next)) {
        m_units = std::string(TrimLeading(ValueAt(v, 3)));
        m_rawUnits = std::string(TrimLeading(ValueAt(v, 4)));
        next = 5;
      }
      m_modeIndex = 0;
      if (!has(next)) continue;
      m_scale = ParseNumber(v[next]);
      // A zero scale is a placeholder: the scale is the value after it, the rest shifts by one.
      if (m_scale == 0.0) m_scale = ParseNumber(ValueAt(v, ++next));
      if (!has(++next)) continue;
      m_offset = ParseNumber(v[next]);
      if (!has(++next)) continue;
      m_rangeMax = ParseNumber(v[next]);
      if (!has(++next)) continue;
      m_rangeMin = ParseNumber(v[next]);
      if (!has(++next)) continue;
      // The file counts modes from 1; 0 means off. Computed wide so that no value overflows.
      m_modeIndex = qlt::ClampTo<int32_t>(static_cast<int64_t>(IntegerOrZero(v[next])) - 1);
      if (!has(++next)) continue;
      m_extraSetting = std::max<int32_t>(IntegerOrZero(v[next]), 0);
    } else if (Contains(line, "CHANNEL_COLOR")) {
      m_colour.m_red = static_cast<uint8_t>(IntegerOrZero(ValueAt(v, 1)) & 0xFF);
      m_colour.m_green = static_cast<uint8_t>(IntegerOrZero(ValueAt(v, 2)) & 0xFF);
      m_colour.m_blue = static_cast<uint8_t>(IntegerOrZero(ValueAt(v, 3)) & 0xFF);
      m_colour.m_alpha = 255;
    } else if (Contains(line, "CHANNEL_OPTIONS")) {
      m_options.clear();
      const int32_t count = IntegerOrZero(ValueAt(v, 1));
      const size_t names = v.size() > 2 ? v.size() - 2 : 0;
      // Missing names are padded as empty texts, but the names present decide how far a
      // count beyond them may pad.
      const size_t n = count <= 0 ? 0 : std::min<size_t>(static_cast<size_t>(count), std::max(names, kMaxPaddedOptions));
      m_options.reserve(n);
      for (size_t i = 0; i < n; ++i) m_options.emplace_back(TrimLeading(ValueAt(v, i + 2)));
    } else if (Contains(line, "CHANNEL_OPTION_TYPE")) {
      m_optionType = IntegerOrZero(ValueAt(v, 1));
    } else if (Contains(line, "CHANNEL_MODE_SETTING")) {
      CChannelMode mode = CChannelMode::DefaultInputMode();
      if (mode.ReadChannelMode(line)) m_modes.push_back(std::move(mode));
    } else if (Contains(line, "NORMALIZATION_PARAMETERS")) {
      ReadFloatList(v, m_normalization.m_parameters);
    } else if (Contains(line, "NORMALIZATION_MICROMETER")) {
      ReadFloatList(v, m_normalization.m_micrometer);
    } else if (Contains(line, "NORMALIZATION_FORCE")) {
      ReadFloatList(v, m_normalization.m_force);
    }
  }
  return !stream.Failed();
}
