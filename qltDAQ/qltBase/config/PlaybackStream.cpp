#include "qltBase/config/PlaybackStream.h"

#include <cfloat>
#include <cmath>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>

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

// Ends reading at a read error or a bound: the stream is refused even when no scan was read.
int Refuse(PlaybackStream& out, std::string problem) {
  out.unreadable = true;
  return Stop(out, std::move(problem));
}

// Ends reading at what the stream says at `where` (a value that is not a number, a word or line
// past its bound, a header value out of range). A damaged source may show its damage there
// before it reports it (a stored ZIP member checks its CRC only at its end), so the rest of the
// stream is read first: when it fails, reading ends at `where` with the read error instead.
int StopAt(ByteStream& stream, PlaybackStream& out, const std::string& where, const std::string& what,
           bool refuse = false) {
  uint8_t byte;
  while (stream.ReadByte(byte)) {
  }
  if (stream.Failed()) return Refuse(out, where + ": read error");
  return refuse ? Refuse(out, where + ": " + what) : Stop(out, where + ": " + what);
}

// True when the text's leading digits are a number too large for a 32-bit integer (the integer
// conversion gives no value then, as it does for a text without digits).
bool LeadingDigits(std::string_view text) {
  text = TrimLeading(text);
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  return !text.empty() && text[0] >= '0' && text[0] <= '9';
}

// A sample value: the whole word a finite number that fits a float.
bool ToSample(const std::string& word, float& value) {
  double v = 0.0;
  if (!ToDoubleWhole(word, v) || !std::isfinite(v) || std::fabs(v) > FLT_MAX) return false;
  value = static_cast<float>(v);
  return true;
}

enum class HeaderValue { kUsed, kOutOfRange, kPastBound };

// Header values. The SPEED takes the leading digits of its value ("1.5" is 1).
HeaderValue ReadHeaderLine(const TextValues& words, PlaybackStream& out) {
  const std::string& key = ValueAt(words, 0);
  if (key == "SPEED") {
    const std::optional<int32_t> v = ToInteger(ValueAt(words, 1));
    if ((v && *v > PlaybackStream::kMaxSpeed) || (!v && LeadingDigits(ValueAt(words, 1))))
      return HeaderValue::kPastBound;
    if (!v || *v <= 0) return HeaderValue::kOutOfRange;
    out.speed = *v;
  } else if (key == "REPEAT_COUNT") {
    out.repeatCount = ToInteger(ValueAt(words, 1)).value_or(0);
  } else if (key == "NUM_CHANNELS") {
    const std::optional<int32_t> v = ToInteger(ValueAt(words, 1));
    if (!v || *v < 1 || *v > PlaybackStream::kMaxChannels) return HeaderValue::kOutOfRange;
    out.numChannels = *v;
  } else if (key == "CH_OPTIONS") {
    out.names.assign(words.begin() + 1, words.end());
  }
  return HeaderValue::kUsed;
}

int ReadStream(ByteStream& stream, PlaybackStream& out) {
  SkipUtf8Mark(stream);
  if (StartsAsUtf16(stream)) return Stop(out, "UTF-16 text, not UTF-8");
  TextLineReader reader(stream, TextLineReader::kBlankTab);
  size_t line = 0;
  while (!out.headerEnded && !stream.AtEnd()) {
    ++line;
    const TextValues words = SplitHeader(reader.ReadLine());
    if (stream.Failed()) return Refuse(out, qlt::FormatC("header line %zu: read error", line));
    if (reader.Truncated())
      return StopAt(stream, out, qlt::FormatC("header line %zu", line),
                    qlt::FormatC("longer than %zu bytes", TextLineReader::kMaxLineBytes));
    if (ValueAt(words, 0) == "END_HEADER") {
      out.headerEnded = true;
      continue;
    }
    const HeaderValue value = ReadHeaderLine(words, out);
    if (value == HeaderValue::kUsed) continue;
    out.speed = PlaybackStream::kDefaultSpeed;
    out.numChannels = PlaybackStream::kDefaultChannels;
    out.names.clear();
    const std::string where = qlt::FormatC("header line %zu", line);
    const std::string key = ValueAt(words, 0);
    if (value == HeaderValue::kPastBound)
      return StopAt(stream, out, where, key + qlt::FormatC(" above %d scans per second", int(PlaybackStream::kMaxSpeed)),
                    true);
    return StopAt(stream, out, where, key + " out of range");
  }
  // A read error ends the header loop as the end of the stream does.
  if (stream.Failed()) return Refuse(out, qlt::FormatC("header line %zu: read error", line + 1));
  if (!out.headerEnded) return qlt::kOk;

  // The samples: words separated by blanks, tabs and line ends, so a scan may spread over
  // several lines and a line may hold any number of values.
  const size_t width = static_cast<size_t>(out.numChannels);
  while (!stream.AtEnd()) {
    const std::string word = reader.ReadWord();
    const size_t value = out.samples.size() + 1;
    // A word cut short by a read error (below) or by the length bound is not used.
    if (stream.Failed()) break;
    if (reader.Truncated())
      return StopAt(stream, out, qlt::FormatC("value %zu", value),
                    qlt::FormatC("longer than %zu bytes", TextLineReader::kMaxLineBytes));
    if (word.empty()) continue;  // a 04 byte, or blanks at the end
    float sample = 0.0f;
    if (!ToSample(word, sample)) return StopAt(stream, out, qlt::FormatC("value %zu", value), "not a number");
    out.samples.push_back(sample);
  }
  // A read error ends the loop as the end of the stream does: the stream ends there.
  if (stream.Failed()) return Refuse(out, qlt::FormatC("value %zu: read error", out.samples.size() + 1));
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
