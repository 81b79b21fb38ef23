// The playback stream reader: header keys and defaults, values separated by blanks, tabs and
// line ends whatever the line lengths, and the streams that stop early (refused header values,
// an over-long word, a word that is not a number, a stream that ends inside a scan, a read
// error), which keep the whole scans read before the point that stopped them.
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "SettingsTestSupport.h"
#include "qltBase/config/MemoryByteStream.h"
#include "qltBase/config/PlaybackStream.h"
#include "qltBase/config/TextLineReader.h"
#include "util/Status.h"

namespace {

int Read(const std::string& text, PlaybackStream& out) {
  MemoryByteStream stream(text);
  return ReadPlaybackStream(stream, out);
}

TEST(PlaybackStream, ReadsHeaderAndWholeScans) {
  PlaybackStream s;
  ASSERT_EQ(Read("SPEED 250\r\nREPEAT_COUNT 3\r\nNUM_CHANNELS 2\r\nCOMMENT SPEED 7\r\n"
                 "CH_OPTIONS Left\tRight side\r\nEND_HEADER\r\n"
                 "1 -2\r\n\r\n0.5\t-0.25 1e-3 2E2\r\n  -7   8  ",
                 s),
            qlt::kOk);
  EXPECT_EQ(s.speed, 250);
  EXPECT_EQ(s.repeatCount, 3);
  EXPECT_EQ(s.numChannels, 2);
  EXPECT_EQ(s.names, (std::vector<std::string>{"Left", "Right", "side"}));
  EXPECT_TRUE(s.headerEnded);
  EXPECT_EQ(s.samples, (std::vector<float>{1, -2, 0.5f, -0.25f, 0.001f, 200, -7, 8}));
  EXPECT_TRUE(s.problem.empty());

  PlaybackStream defaults;
  ASSERT_EQ(Read("END_HEADER\n1 2 3 4\n", defaults), qlt::kOk);
  EXPECT_EQ(defaults.speed, 1000);
  EXPECT_EQ(defaults.numChannels, 4);
  EXPECT_EQ(defaults.samples.size(), 4u);

  PlaybackStream noHeaderEnd;
  ASSERT_EQ(Read("SPEED 100\n1 2 3 4\n", noHeaderEnd), qlt::kOk);
  EXPECT_FALSE(noHeaderEnd.headerEnded);
  EXPECT_TRUE(noHeaderEnd.samples.empty());
}

// Numbers are read in the C locale whatever the host set: a comma is never a decimal point.
TEST(PlaybackStream, NumbersInTheCLocale) {
  const char* locales[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"};
  std::string old = std::setlocale(LC_NUMERIC, nullptr);
  bool commaLocale = false;
  for (const char* l : locales) commaLocale = commaLocale || std::setlocale(LC_NUMERIC, l) != nullptr;
  PlaybackStream s;
  EXPECT_EQ(Read("NUM_CHANNELS 1\nEND_HEADER\n1.5\n2,5\n", s), qlt::kSettingsUnreadable);
  std::setlocale(LC_NUMERIC, old.c_str());
  EXPECT_EQ(s.samples, std::vector<float>{1.5f});
  EXPECT_EQ(s.problem, "value 2: not a number");
  if (!commaLocale) GTEST_LOG_(INFO) << "no comma-decimal locale installed; read in the default locale";
}

// A stream that starts with a UTF-8 byte-order mark reads as the same stream without it; a
// mark cut short is text of the first header line, and a stream of the mark alone is empty.
TEST(PlaybackStream, Utf8ByteOrderMarkIsSkipped) {
  const char* texts[] = {
      "SPEED 250\nNUM_CHANNELS 2\nEND_HEADER\n1 2\n3 4\n",
      "NUM_CHANNELS 1\r\nSPEED 40\r\nEND_HEADER\r\n1\n",
      "END_HEADER\n1 2 3 4\n",
      "",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    PlaybackStream plain, marked;
    EXPECT_EQ(Read(std::string("\xEF\xBB\xBF") + text, marked), Read(text, plain));
    EXPECT_EQ(marked.speed, plain.speed);
    EXPECT_EQ(marked.numChannels, plain.numChannels);
    EXPECT_EQ(marked.headerEnded, plain.headerEnded);
    EXPECT_EQ(marked.samples, plain.samples);
    EXPECT_EQ(marked.problem, plain.problem);
  }
  PlaybackStream cut;
  Read("\xEF\xBBSPEED 250\nNUM_CHANNELS 1\nEND_HEADER\n1\n", cut);
  EXPECT_EQ(cut.speed, 1000);
}

// A scan may spread over several lines, and a line may hold any number of values.
TEST(PlaybackStream, ScansSpreadOverLines) {
  PlaybackStream s;
  ASSERT_EQ(Read("NUM_CHANNELS 3\nEND_HEADER\n1\n2 3 4\n\n5\t6\r\n7 8 9 10 11\r12\n", s), qlt::kOk);
  EXPECT_EQ(s.samples, (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
}

// A line longer than the reader's line bound is read whole: every value of it, in order.
TEST(PlaybackStream, LineLongerThanTheLineBoundReadsWhole) {
  const size_t values = 720000;  // "0.375 " is six bytes: 4.3 MB in one line
  std::string text = "NUM_CHANNELS 2\nEND_HEADER\n";
  char word[16];
  for (size_t i = 0; i < values; ++i) {
    std::snprintf(word, sizeof word, "%.3f ", 0.125 * double(i % 8));
    text += word;
  }
  text += "\n";
  ASSERT_GT(text.size(), TextLineReader::kMaxLineBytes);
  PlaybackStream s;
  ASSERT_EQ(Read(text, s), qlt::kOk);
  ASSERT_EQ(s.samples.size(), values);
  for (size_t i = 0; i < values; ++i) ASSERT_EQ(s.samples[i], 0.125f * float(i % 8)) << i;
}

// A word longer than the bound is never taken for the number its first bytes spell (here 0,
// for a value that is not 0): the stream ends before it.
TEST(PlaybackStream, WordLongerThanTheBoundEndsTheStream) {
  const std::string word = "0." + std::string(TextLineReader::kMaxLineBytes, '0') + "1";
  PlaybackStream s;
  EXPECT_EQ(Read("NUM_CHANNELS 2\nEND_HEADER\n1 2\n3 " + word + "\n5 6\n", s), qlt::kSettingsUnreadable);
  EXPECT_EQ(s.samples, (std::vector<float>{1, 2}));
  EXPECT_EQ(s.problem, "value 4: longer than 4194304 bytes");

  PlaybackStream header;
  EXPECT_EQ(Read("CH_OPTIONS " + word + "\nEND_HEADER\n1 2 3 4\n", header), qlt::kSettingsUnreadable);
  EXPECT_TRUE(header.samples.empty());
  EXPECT_EQ(header.problem, "header line 1: longer than 4194304 bytes");
}

struct StopCase {
  const char* name;
  std::string text;         // may hold zero bytes
  std::vector<float> kept;  // whole scans read before the point that stopped the stream
  const char* problem;
  int channels;             // NUM_CHANNELS afterwards
  bool unreadable = false;  // refused even without a scan (a bound)
};

const std::string kUtf16 = settings_test::Utf16("SPEED 100\nNUM_CHANNELS 1\nEND_HEADER\n1\n");
const std::string kUtf16BigEndianNoMark = settings_test::Utf16("SPEED 100\nEND_HEADER\n1 2 3 4\n", true, false);

const StopCase kStopCases[] = {
    {"channel count 0", "NUM_CHANNELS 0\nEND_HEADER\n1\n", {}, "header line 1: NUM_CHANNELS out of range", 4},
    {"channel count 65", "NUM_CHANNELS 65\nEND_HEADER\n1\n", {}, "header line 1: NUM_CHANNELS out of range", 4},
    {"huge channel count", "NUM_CHANNELS 2000000000\nEND_HEADER\n1\n", {}, "header line 1: NUM_CHANNELS out of range", 4},
    {"channel count past 32 bits", "NUM_CHANNELS 4294967298\nEND_HEADER\n1 2\n", {}, "header line 1: NUM_CHANNELS out of range", 4},
    {"channel count not a number", "NUM_CHANNELS many\nEND_HEADER\n1\n", {}, "header line 1: NUM_CHANNELS out of range", 4},
    {"speed 0", "SPEED 0\nNUM_CHANNELS 1\nEND_HEADER\n1\n", {}, "header line 1: SPEED out of range", 4},
    {"negative speed", "NUM_CHANNELS 1\nSPEED -100\nEND_HEADER\n1\n", {}, "header line 2: SPEED out of range", 4},
    {"speed missing", "SPEED\nEND_HEADER\n1 2 3 4\n", {}, "header line 1: SPEED out of range", 4},
    {"speed past its bound", "SPEED 1000001\nEND_HEADER\n1 2 3 4\n", {},
     "header line 1: SPEED above 1000000 scans per second", 4, true},
    {"speed of no unit", "NUM_CHANNELS 64\nSPEED 2147483647\nEND_HEADER\n1\n", {},
     "header line 2: SPEED above 1000000 scans per second", 4, true},
    {"speed past 32 bits", "SPEED +99999999999\nEND_HEADER\n1 2 3 4\n", {},
     "header line 1: SPEED above 1000000 scans per second", 4, true},
    {"UTF-16 text", kUtf16, {}, "UTF-16 text, not UTF-8", 4},
    {"UTF-16 text without a mark", kUtf16BigEndianNoMark, {}, "UTF-16 text, not UTF-8", 4},
    {"stream ending inside a scan", "NUM_CHANNELS 2\nEND_HEADER\n1 2\n3 4\n5\n6 7\n", {1, 2, 3, 4, 5, 6},
     "the stream ends inside scan 4", 2},
    {"word that is not a number", "NUM_CHANNELS 2\nEND_HEADER\n1 2\n3 volts\n5 6\n", {1, 2}, "value 4: not a number", 2},
    {"number with trailing text", "NUM_CHANNELS 1\nEND_HEADER\n1\n2.5mV\n", {1}, "value 2: not a number", 1},
    {"nan", "NUM_CHANNELS 1\nEND_HEADER\n1\nnan\n", {1}, "value 2: not a number", 1},
    {"infinity", "NUM_CHANNELS 1\nEND_HEADER\ninf\n", {}, "value 1: not a number", 1},
    {"beyond a float", "NUM_CHANNELS 1\nEND_HEADER\n1\n-1e39\n", {1}, "value 2: not a number", 1},
};

TEST(PlaybackStream, StopsEarlyWithAStatusKeepingEarlierScans) {
  for (const StopCase& c : kStopCases) {
    SCOPED_TRACE(c.name);
    PlaybackStream s;
    EXPECT_EQ(Read(c.text, s), qlt::kSettingsUnreadable);
    EXPECT_EQ(s.samples, c.kept);
    EXPECT_EQ(s.problem, c.problem);
    EXPECT_EQ(s.numChannels, c.channels);
    EXPECT_EQ(s.unreadable, c.unreadable);
  }
}

// The SPEED takes the leading digits of its value, up to the bound.
TEST(PlaybackStream, SpeedTakesTheLeadingDigits) {
  const struct {
    const char* value;
    int32_t speed;
  } cases[] = {{"1.5", 1}, {"1e3", 1}, {"1e30", 1}, {"+250", 250}, {"40Hz", 40}, {"1000000", 1000000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    PlaybackStream s;
    EXPECT_EQ(Read(std::string("SPEED ") + c.value + "\nNUM_CHANNELS 1\nEND_HEADER\n1\n", s), qlt::kOk);
    EXPECT_EQ(s.speed, c.speed);
  }
}

// Delivers its text in pieces of `piece` bytes and reports a read error with the last piece, as
// a stored ZIP member reports its CRC check; the byte stream keeps what came with the error.
class ErrorWithLastBytes : public ByteStream {
 public:
  ErrorWithLastBytes(std::string text, size_t piece) : m_text(std::move(text)), m_piece(piece) {
    KeepBytesBeforeError();
  }

 protected:
  size_t ReadSource(uint8_t* buffer, size_t size) override {
    const size_t n = std::min({size, m_piece, m_text.size() - m_offset});
    std::copy_n(m_text.data() + m_offset, n, buffer);
    m_offset += n;
    if (m_offset == m_text.size()) SetFailed();
    return n;
  }

 private:
  std::string m_text;
  size_t m_piece;
  size_t m_offset = 0;
};

// A read error ends the stream as an end inside a scan does: the whole scans before it stay,
// and the stream is refused even when none came, in the header as among the values. Where the
// error came, after the bytes or with them in one read or another, changes nothing.
TEST(PlaybackStream, ReadErrorEndsTheStreamThere) {
  const struct {
    const char* text;  // delivered before the error
    std::vector<float> kept;
    const char* problem;
  } cases[] = {
      {"", {}, "header line 1: read error"},
      {"SPEED 100\n", {}, "header line 2: read error"},
      {"SPEED 100\nNUM_CH", {}, "header line 2: read error"},
      {"NUM_CHANNELS 2\nEND_HEADER\n1 2\n3 4\n", {1, 2, 3, 4}, "value 5: read error"},
      {"NUM_CHANNELS 2\nEND_HEADER\n1 2\n3 4\n5", {1, 2, 3, 4}, "value 5: read error"},
      {"NUM_CHANNELS 2\nEND_HEADER\n1 2\n3 4\n5 6", {1, 2, 3, 4}, "value 6: read error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    settings_test::FailingStream apart(c.text);
    ErrorWithLastBytes byByte(c.text, 1), inPieces(c.text, 7), inOneRead(c.text, 1 << 20);
    for (ByteStream* stream : std::initializer_list<ByteStream*>{&apart, &byByte, &inPieces, &inOneRead}) {
      PlaybackStream s;
      EXPECT_EQ(ReadPlaybackStream(*stream, s), qlt::kSettingsUnreadable);
      EXPECT_EQ(s.samples, c.kept);
      EXPECT_EQ(s.problem, c.problem);
      EXPECT_TRUE(s.unreadable);
    }
  }
}

// Damage can show before the source reports it: a word that is not a number, an over-long
// word or a header value out of range in a stream that then fails is the read error, there.
TEST(PlaybackStream, DamageThatShowsBeforeTheReadErrorIsTheReadError) {
  const std::string longWord(TextLineReader::kMaxLineBytes + 1, '1');
  const std::string values = "NUM_CHANNELS 2\nEND_HEADER\n1 2\n3 4\n";
  const struct {
    std::string text;
    std::vector<float> kept;
    const char* whole;    // the problem of the stream that does not fail
    const char* damaged;  // the problem of the stream that then fails
  } cases[] = {
      {values + "5 x6\n7 8\n", {1, 2, 3, 4}, "value 6: not a number", "value 6: read error"},
      {values + longWord + "\n", {1, 2, 3, 4}, "value 5: longer than 4194304 bytes", "value 5: read error"},
      {"NUM_CHANNELS 0x\nEND_HEADER\n1\n", {}, "header line 1: NUM_CHANNELS out of range",
       "header line 1: read error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.whole);
    PlaybackStream whole;
    EXPECT_EQ(Read(c.text, whole), qlt::kSettingsUnreadable);
    EXPECT_EQ(whole.problem, c.whole);
    EXPECT_FALSE(whole.unreadable);
    ErrorWithLastBytes failing(c.text, 4096);
    PlaybackStream damaged;
    EXPECT_EQ(ReadPlaybackStream(failing, damaged), qlt::kSettingsUnreadable);
    EXPECT_EQ(damaged.samples, c.kept);
    EXPECT_EQ(damaged.problem, c.damaged);
    EXPECT_TRUE(damaged.unreadable);
  }
}

}  // namespace
