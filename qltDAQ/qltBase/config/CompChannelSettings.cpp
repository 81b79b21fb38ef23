/*
 * Reads one computed-channel definition from a text stream, one keyed line at a time, into the
 * record until an end line or the end of the stream. Each line picks at most one branch by
 * substring match in a fixed order, and only the fields its branch names change; earlier values
 * stay otherwise.
 */
#include "qltBase/config/CompChannelSettings.h"

#include "qltBase/config/TextLineReader.h"

namespace {

int32_t IntegerOrZero(const std::string& text) { return ToInteger(text).value_or(0); }

bool Contains(const std::string& line, const char* key) { return line.find(key) != std::string::npos; }

}  // namespace

bool CCompChannelSettings::ReadCompChannelSettings(ByteStream& stream) {
  m_markText.clear();
  m_extraParams.clear();
  // AtEnd() is also true once the stream has failed, so the loop ends on an error too.
  while (!stream.AtEnd()) {
    TextLineReader reader(stream);
    const std::string line = reader.ReadLine();
    // Keys are searched in the whole line in this order; the first one found decides.
    if (Contains(line, "COMP_CH_SETTINGS_END")) return false;
    if (Contains(line, "FUNCTION")) {
      const TextValues v = SplitRecord(line);
      m_function = IntegerOrZero(ValueAt(v, 1));
      m_subFunction = IntegerOrZero(ValueAt(v, 2));
      m_name = std::string(TrimLeading(ValueAt(v, 3)));
      m_units = std::string(TrimLeading(ValueAt(v, 4)));
    } else if (Contains(line, "RAW_DATA_CH")) {
      const TextValues v = SplitRecord(line);
      // Always fills all four source channels; a value that is not an integer gives 0.
      for (size_t i = 0; i < m_sourceChannels.size(); ++i) m_sourceChannels[i] = IntegerOrZero(ValueAt(v, i + 1));
    } else if (Contains(line, "PARAMETERS")) {
      const TextValues v = SplitRecord(line);
      for (size_t i = 0; i < m_params.size(); ++i) m_params[i] = ParseNumber(ValueAt(v, i + 1));
    } else if (Contains(line, "EXTRA_PARAM")) {
      const TextValues v = SplitRecord(line);
      // Only values that convert wholly are kept, so several such lines in one definition add to
      // one list.
      for (size_t i = 1; i < v.size(); ++i) {
        const std::string_view value = Trim(v[i]);
        double ignored = 0.0;
        if (ToDoubleWhole(value, ignored)) m_extraParams.push_back(ParseNumber(value));
      }
    } else if (Contains(line, "MARK_STRING")) {
      // Text after the first colon only, so later colons stay part of the mark; without a colon,
      // the whole line.
      const size_t colon = line.find(':');
      m_markText = colon == std::string::npos ? line : line.substr(colon + 1);
    } else if (Contains(line, "END_COMP_CHANNEL_SETTING")) {
      return true;
    }
  }
  return !stream.Failed();
}
