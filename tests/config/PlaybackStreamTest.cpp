// The playback stream reader: header keys and defaults, whole scans per line, and the streams
// that stop early (refused header values, a line holding part of a scan, a word that is not a
// number), which keep the scans read before the line that stopped them.
#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

#include "qltBase/config/MemoryByteStream.h"
#include "qltBase/config/PlaybackStream.h"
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
  EXPECT_EQ(s.stopLine, 0u);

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
  EXPECT_EQ(s.stopLine, 4u);
  if (!commaLocale) GTEST_LOG_(INFO) << "no comma-decimal locale installed; read in the default locale";
}

struct StopCase {
  const char* name;
  const char* text;
  std::vector<float> kept;  // scans read before the line that stopped the stream
  size_t stopLine;
  int channels;             // NUM_CHANNELS afterwards
};

const StopCase kStopCases[] = {
    {"channel count 0", "NUM_CHANNELS 0\nEND_HEADER\n1\n", {}, 1, 4},
    {"channel count 65", "NUM_CHANNELS 65\nEND_HEADER\n1\n", {}, 1, 4},
    {"huge channel count", "NUM_CHANNELS 2000000000\nEND_HEADER\n1\n", {}, 1, 4},
    {"channel count past 32 bits", "NUM_CHANNELS 4294967298\nEND_HEADER\n1 2\n", {}, 1, 4},
    {"channel count not a number", "NUM_CHANNELS many\nEND_HEADER\n1\n", {}, 1, 4},
    {"speed 0", "SPEED 0\nNUM_CHANNELS 1\nEND_HEADER\n1\n", {}, 1, 4},
    {"negative speed", "NUM_CHANNELS 1\nSPEED -100\nEND_HEADER\n1\n", {}, 2, 4},
    {"speed missing", "SPEED\nEND_HEADER\n1 2 3 4\n", {}, 1, 4},
    {"short line", "NUM_CHANNELS 2\nEND_HEADER\n1 2\n3 4\n5\n6 7\n", {1, 2, 3, 4}, 5, 2},
    {"line with a scan and a half", "NUM_CHANNELS 2\nEND_HEADER\n1 2\n3 4 5\n", {1, 2}, 4, 2},
    {"word that is not a number", "NUM_CHANNELS 2\nEND_HEADER\n1 2\n3 volts\n", {1, 2}, 4, 2},
    {"number with trailing text", "NUM_CHANNELS 1\nEND_HEADER\n1\n2.5mV\n", {1}, 4, 1},
    {"nan", "NUM_CHANNELS 1\nEND_HEADER\n1\nnan\n", {1}, 4, 1},
    {"infinity", "NUM_CHANNELS 1\nEND_HEADER\ninf\n", {}, 3, 1},
    {"beyond a float", "NUM_CHANNELS 1\nEND_HEADER\n1\n-1e39\n", {1}, 4, 1},
};

TEST(PlaybackStream, StopsEarlyWithAStatusKeepingEarlierScans) {
  for (const StopCase& c : kStopCases) {
    SCOPED_TRACE(c.name);
    PlaybackStream s;
    EXPECT_EQ(Read(c.text, s), qlt::kSettingsUnreadable);
    EXPECT_EQ(s.samples, c.kept);
    EXPECT_EQ(s.stopLine, c.stopLine);
    EXPECT_EQ(s.numChannels, c.channels);
    EXPECT_FALSE(s.problem.empty());
  }
}

}  // namespace
