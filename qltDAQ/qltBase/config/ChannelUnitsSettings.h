#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "qltBase/config/ChannelMode.h"

class ByteStream;
class CHardwareChannel;

// Trace colour of a channel (opacity always 255).
struct ChannelColour {
  uint8_t m_red = 0;
  uint8_t m_green = 0;
  uint8_t m_blue = 255;
  uint8_t m_alpha = 255;
  friend bool operator==(const ChannelColour&, const ChannelColour&) = default;
};

// Normalisation values of a channel; stored only.
struct ChannelNormalization {
  std::vector<float> m_micrometer;
  std::vector<float> m_force;
  std::vector<float> m_parameters;
};

// One channel's calibration and display record as the settings see it.
class CChannelUnitsSettings {
 public:
  CChannelUnitsSettings();
  // Copies every field, the link included. The link is never followed by a copy: records
  // are copied while a settings list grows, and the channel behind a link may be gone.
  CChannelUnitsSettings(const CChannelUnitsSettings& other);
  CChannelUnitsSettings& operator=(const CChannelUnitsSettings& other);
  virtual ~CChannelUnitsSettings();

  // Defaults of every field but the raw units (kept; units := raw units) and the
  // normalisation lists (kept); the link becomes none.
  void ResetToDefaults();

  // Reads one channel record from the stream. True when the record ended with its
  // "END_CHANNEL_SETTING" line or with the end of the stream; false when the section end
  // line "CH_CALIBRATION_END" was read, or the stream failed.
  bool ReadChannelUnitsSettings(ByteStream& stream);

  // Drops the link to the channel object; the owner of the channels calls it on every
  // record before the channels are destroyed.
  void ClearChannelLink() { m_hardwareChannel = nullptr; }

  int32_t m_extraSetting = 0;
  double m_scale = 1.0;
  double m_offset = 0.0;
  std::string m_units;
  std::string m_rawUnits;
  std::string m_title;
  double m_rangeMax = 5.0;
  double m_rangeMin = -5.0;
  ChannelColour m_colour;
  std::vector<std::string> m_options;
  int32_t m_optionType = 0;
  int32_t m_modeIndex = -1;  // index into m_modes; -1 = channel off
  std::vector<CChannelMode> m_modes;
  CHardwareChannel* m_hardwareChannel = nullptr;  // not owned
  ChannelNormalization m_normalization;
  std::string m_label;
  std::string m_kindTag;
};
