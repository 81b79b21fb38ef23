#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

class ByteStream;

// One computed channel of the host's recording (stored only); also the parameter block of
// a filter design, which reads m_function and m_params.
class CCompChannelSettings {
 public:
  CCompChannelSettings() = default;
  CCompChannelSettings(const CCompChannelSettings&) = default;
  CCompChannelSettings& operator=(const CCompChannelSettings&) = default;
  virtual ~CCompChannelSettings() = default;

  // Reads one definition into the record, which is not reset first (only the mark text and
  // the extra parameters are cleared). True when the definition ended with its
  // "END_COMP_CHANNEL_SETTING" line or the end of the stream; false when the section end
  // line "COMP_CH_SETTINGS_END" was read, or the stream failed.
  bool ReadCompChannelSettings(ByteStream& stream);

  std::array<int32_t, 4> m_sourceChannels{-1, -1, -1, -1};
  std::array<double, 5> m_params{100.0, 0.0, 0.0, 0.0, 0.0};
  int32_t m_function = 0;
  int32_t m_subFunction = 0;
  std::vector<double> m_extraParams;
  std::string m_units = "A";
  std::string m_name = "Raw";
  std::string m_markText;
};
