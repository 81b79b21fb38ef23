#include "qltBase/config/PlaybackStream.h"

#include <cfloat>
#include <cmath>
#include <new>
#include <optional>
#include <stdexcept>

#include "qltBase/config/TextLineReader.h"
#include "util/Status.h"

namespace {

int Stop(PlaybackStream& out, size_t line, std::string problem) {
  out.stopLine = line;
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
    if (stream.Failed()) return Stop(out, line, "read error");
    if (ValueAt(words, 0) == "END_HEADER") {
      out.headerEnded = true;
    } else if (!ReadHeaderLine(words, out)) {
      out.speed = PlaybackStream::kDefaultSpeed;
      out.numChannels = PlaybackStream::kDefaultChannels;
      out.names.clear();
      return Stop(out, line, "header value " + ValueAt(words, 0) + " out of range");
    }
  }
  if (!out.headerEnded) return qlt::kOk;

  const size_t width = static_cast<size_t>(out.numChannels);
  std::vector<float> values;
  while (!stream.AtEnd()) {
    ++line;
    const TextValues words = SplitHeader(reader.ReadLine());
    // A line cut short by a read error is not used.
    if (stream.Failed()) return Stop(out, line, "read error");
    if (words.size() % width != 0) return Stop(out, line, "line holds a part of a scan");
    values.resize(words.size());
    for (size_t i = 0; i < words.size(); ++i)
      if (!ToSample(words[i], values[i])) return Stop(out, line, "value is not a number");
    out.samples.insert(out.samples.end(), values.begin(), values.end());
  }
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
