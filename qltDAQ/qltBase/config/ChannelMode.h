#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// Plain description of one input mode, filled by drivers to add a mode to a channel.
struct ChannelModeSpec {
  float m_displayMax = 0.0f;  // display range in units
  float m_displayMin = 0.0f;
  float m_upperUnits = 0.0f;  // upper calibration point: units value and its raw value
  float m_upperRaw = 0.0f;
  float m_lowerUnits = 0.0f;  // lower calibration point
  float m_lowerRaw = 0.0f;
  int32_t m_gainCode = 1;     // gain (range) code of the mode
  std::string m_modeUnits;
  std::string m_modeLabel;    // option name shown for the mode
  int32_t m_settingCode = 0;  // the driver's code, sent to the unit when the mode is selected
};

// One input mode of a channel: display range, two calibration points (a units value and the
// raw value that gives it), gain code, units, label and the driver's setting code (the
// fields of the description it is built from), then filter settings, converter subtype and
// type code. The calibration is the straight line through (m_lowerRaw, m_lowerUnits) and
// (m_upperRaw, m_upperUnits).
class CChannelMode : public ChannelModeSpec {
 public:
  CChannelMode(float displayMax, float displayMin, float upperUnits, float upperRaw, float lowerUnits,
               float lowerRaw, std::string modeUnits, std::string modeLabel);
  explicit CChannelMode(const ChannelModeSpec& spec);
  CChannelMode(const CChannelMode&) = default;
  CChannelMode& operator=(const CChannelMode&) = default;
  virtual ~CChannelMode() = default;

  // The mode a channel record starts from when read from settings: display 10 to -10,
  // 10 units at raw 65535, -10 units at raw 0, units "Volts", label "BNC" (translated).
  static CChannelMode DefaultInputMode();

  // Fills the mode from a "CHANNEL_MODE_SETTING" line (values split at ":"). Each value is
  // taken only when present; the converter type only from a "..._v2" line. Returns true
  // when the line carries a mode label (value 13); a line without one should be dropped.
  bool ReadChannelMode(std::string_view line);

  int32_t m_highPass = -1;  // millihertz; -1 none
  int32_t m_lowPass = -1;   // hertz; -1 none
  int32_t m_subtype = 0;
  int32_t m_converterType = 0;
};
