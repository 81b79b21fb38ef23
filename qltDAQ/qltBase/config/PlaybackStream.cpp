#include "qltBase/config/PlaybackStream.h"

#include <cfloat>
#include <cmath>
#include <new>
#include <optional>
#include <stdexcept>

#include "qltBase/config/TextLineReader.h"
#include "util/Status.h"
#include "util/Text.h"

namespace {

// Ends reading early: only whole scans stay.
int Stop(PlaybackStream& out, std::string problem) {
  const size_t width = static_cast<size_t>(out.numChannels);
  out.samples.resize(out.samples.size() - out.samples.size() % width);
  out.problem = std::move(problem);
  return qlt::kSettingsUnreadable;
}

// A sample value: the whole word a finite number that fits a float.
bool ToSample(const std::string& word, float& value) {
  double v = 0.0;
  if (!ToDoubleWhole(word, v) || !std::isfinite(v) || std::fabs(v) > FLT_MAX) return false;
  value = static_cast<float>(v);
  return true;
}

// Header values; false for a value that cannot be used.
bool ReadHeaderLine(const TextValues& words, PlaybackStream& out) {
  const std::string& key = ValueAt(words, 0);
  if (key == "SPEED") {
    const std::optional<int32_t> v = ToInteger(ValueAt(words, 1));
    if (!v || *v <= 0) return false;
    out.speed = *v;
  } else if (key == "REPEAT_COUNT") {
    out.repeatCount = ToInteger(ValueAt(words, 1)).value_or(0);
  } else if (key == "NUM_CHANNELS") {
    const std::optional<int32_t> v = ToInteger(ValueAt(words, 1));
    if (!v || *v < 1 || *v > PlaybackStream::kMaxChannels) return false;
    out.numChannels = *v;
  } else if (key == "CH_OPTIONS") {
    out.names.assign(words.begin() + 1, words.end());
  }
  return true;
}

int ReadStream(ByteStream& stream, PlaybackStream& out) {
  TextLineReader reader(stream, TextLineReader::kBlankTab);
  size_t line = 0;
  while (!out.headerEnded && !stream.AtEnd()) {
    ++line;
    const TextValues words = SplitHeader(reader.ReadLine());
    if (stream.Failed()) return Stop(out, qlt::FormatC("header line %zu: read error", line));
    if (reader.Truncated())
      return Stop(out, qlt::FormatC("header line %zu: longer than %zu bytes", line, TextLineReader::kMaxLineBytes));
    if (ValueAt(words, 0) == "END_HEADER") {
      out.headerEnded = true;
    } else if (!ReadHeaderLine(words, out)) {
      out.speed = PlaybackStream::kDefaultSpeed;
      out.numChannels = PlaybackStream::kDefaultChannels;
      out.names.clear();
      return Stop(out, qlt::FormatC("header line %zu: ", line) + ValueAt(words, 0) + " out of range");
    }
  }
  if (!out.headerEnded) return qlt::kOk;

  // The samples: words separated by blanks, tabs and line ends, so a scan may spread over
  // several lines and a line may hold any number of values.
  const size_t width = static_cast<size_t>(out.numChannels);
  while (!stream.AtEnd()) {
    const std::string word = reader.ReadWord();
    const size_t value = out.samples.size() + 1;
    // A word cut short by a read error or by the length bound is not used.
    if (stream.Failed()) return Stop(out, qlt::FormatC("value %zu: read error", value));
    if (reader.Truncated())
      return Stop(out, qlt::FormatC("value %zu: longer than %zu bytes", value, TextLineReader::kMaxLineBytes));
    if (word.empty()) continue;  // a 04 byte, or blanks at the end
    float sample = 0.0f;
    if (!ToSample(word, sample)) return Stop(out, qlt::FormatC("value %zu: not a number", value));
    out.samples.push_back(sample);
  }
  if (out.samples.size() % width != 0)
    return Stop(out, qlt::FormatC("the stream ends inside scan %zu", out.samples.size() / width + 1));
  return qlt::kOk;
}

}  // namespace

int ReadPlaybackStream(ByteStream& stream, PlaybackStream& out) {
  try {
    return ReadStream(stream, out);
  } catch (const std::bad_alloc&) {
    out.problem = "out of memory";
    return qlt::kOutOfMemory;
  } catch (const std::length_error&) {
    out.problem = "out of memory";
    return qlt::kOutOfMemory;
  }
}
