// A recording replayed through the C API the way a host does it: QLTDAQ_EMULATE=FILE:<path>
// puts a playback source on the emulated bus, the search builds the playback device, and the
// reads give the recorded samples in order, never ahead of the recorded pace. Malformed
// streams end with a status, never with reads that wait for ever.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "config/SettingsTestSupport.h"
#include "emulator/Registry.h"
#include "platform/Clock.h"
#include "platform/usb/UsbBackend.h"
#include "qltDAQ.h"
#include "util/Status.h"

namespace {

class PlaybackThroughApi : public ::testing::Test {
 protected:
  void TearDown() override {
    StopAcq();
    CloseQueltDevice();
    unsetenv("QLTDAQ_EMULATE");
    qlt::usb::SetBackend(nullptr);
  }
  // Opens the library on a bus holding a playback source for `path` and finds it.
  void Find(const std::string& path) {
    setenv("QLTDAQ_EMULATE", ("FILE:" + path).c_str(), 1);
    qlt::usb::SetBackend(nullptr);
    ASSERT_TRUE(OpenQueltDevice(nullptr));
    int model = 0;
    char name[32] = {}, instance[256] = {};
    ASSERT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
    EXPECT_EQ(model, 50);
    EXPECT_STREQ(name, "QLTFile");
    EXPECT_EQ(instance, path);
  }
  // Reads until a read fails or `limit` reads were made; waits 10 ms of virtual time after a
  // read that found no data. Returns the last status; every scan delivered lands in `values`.
  int ReadAll(int scansPerRead, int channels, std::vector<float>& values, size_t wanted, uint64_t startUs,
              int64_t tickUs, int scansPerTick) {
    std::vector<float> block(size_t(scansPerRead * channels));
    for (int i = 0; i < 2000; ++i) {
      int scans = scansPerRead, marker = 0;
      char mark[8] = {};
      const int r = ReadDataFromDevice(&scans, &marker, mark, sizeof mark, block.data(), int(block.size()));
      if (r != 0 && r != qlt::kNoData) return r;
      if (r == 0) values.insert(values.end(), block.begin(), block.begin() + scans * channels);
      // Never ahead of the recording: scans released by the ticks that fell due so far.
      const int64_t ticks = int64_t(qlt::platform::NowUs() - startUs) / tickUs + 1;
      EXPECT_LE(values.size() / size_t(channels), size_t(ticks * scansPerTick));
      if (values.size() >= wanted) return 0;
      if (r == qlt::kNoData || scans == 0) qlt::platform::SleepMs(10);
    }
    return qlt::kNoData;
  }

  qlt::platform::ScopedVirtualClock m_clock;
  settings_test::TempDir m_dir;
};

// Six scans of two channels at 40 scans per second (one every 25 ms), in a playback file;
// read at the default sampling speed of 100 Hz, which the recording's own speed caps.
TEST_F(PlaybackThroughApi, ReplaysTheRecordingInOrderAtItsPace) {
  std::string stream = "SPEED 40\nNUM_CHANNELS 2\nCH_OPTIONS Flow Pressure\nEND_HEADER\n";
  std::vector<float> recorded;
  for (int s = 0; s < 6; ++s) {
    recorded.push_back(0.25f * s);
    recorded.push_back(-1.5f + s);
    stream += std::to_string(0.25 * s) + "\t" + std::to_string(-1.5 + s) + "\n";
  }
  Find(m_dir.Write("run.qltply", settings_test::MakeZip({{"readme.txt", "x"}, {"run 1/playback.txt", stream}})));

  int analog = 0, dacs = -1, digIn = -1, digOut = -1;
  ASSERT_EQ(GetNumChannels(&analog, &dacs, &digIn, &digOut), 0);
  EXPECT_EQ(analog, 2);
  EXPECT_EQ(dacs, 0);
  float high = 0, low = 0, hp = 0, lp = 0;
  char units[16] = {}, mode[16] = {};
  ASSERT_EQ(GetAnalogInputInfo(1, 0, &high, &low, &hp, &lp, units, sizeof units, mode, sizeof mode), 0);
  EXPECT_STREQ(mode, "Pressure");
  EXPECT_STREQ(units, "Volts");

  const uint64_t start = qlt::platform::NowUs();
  ASSERT_EQ(StartAcq(4), 0);
  float speed = 0;
  int channels = 0;
  ASSERT_EQ(GetCurrentSamplingInfo(&speed, &channels), 0);
  EXPECT_FLOAT_EQ(speed, 40.0f);
  ASSERT_EQ(channels, 2);

  // Two and a half passes: the recording repeats from its start after its last scan.
  std::vector<float> values;
  ASSERT_EQ(ReadAll(4, 2, values, 30, start, 25000, 1), 0);
  ASSERT_GE(values.size(), 30u);
  for (size_t i = 0; i < 30; ++i) EXPECT_FLOAT_EQ(values[i], recorded[i % recorded.size()]) << i;
  EXPECT_EQ(StopAcq(), 0);
}

struct BadStream {
  const char* name;
  const char* text;
  int status;   // what the reads end with
  size_t kept;  // values delivered before that
};

const BadStream kBadStreams[] = {
    {"no END_HEADER", "SPEED 100\nNUM_CHANNELS 1\n1\n2\n", qlt::kNoUnit, 0},
    {"huge channel count", "NUM_CHANNELS 100000000\nEND_HEADER\n1 2\n", qlt::kNoUnit, 0},
    {"speed 0", "SPEED 0\nNUM_CHANNELS 1\nEND_HEADER\n1\n", qlt::kNoUnit, 0},
    {"stream ending inside a scan", "SPEED 100\nNUM_CHANNELS 2\nEND_HEADER\n1 2\n3\n4 5\n6 7\n", qlt::kSettingsUnreadable, 6},
    {"non-numeric field", "SPEED 100\nNUM_CHANNELS 2\nEND_HEADER\n1 2\n3 x\n", qlt::kSettingsUnreadable, 2},
    {"empty file", "", qlt::kNoUnit, 0},
};

TEST_F(PlaybackThroughApi, MalformedStreamsEndWithAStatus) {
  for (const BadStream& c : kBadStreams) {
    SCOPED_TRACE(c.name);
    Find(m_dir.Write("bad.txt", c.text));
    int channels = 0;
    ASSERT_EQ(StartAcq(8), 0);
    ASSERT_EQ(GetCurrentSamplingInfo(nullptr, &channels), 0);
    std::vector<float> values;
    EXPECT_EQ(ReadAll(8, channels, values, size_t(-1), qlt::platform::NowUs(), 10000, 1000), c.status);
    EXPECT_EQ(values.size(), c.kept);
    for (size_t i = 0; i < values.size(); ++i) EXPECT_FLOAT_EQ(values[i], float(i + 1));
    StopAcq();
    CloseQueltDevice();
  }
  // A path that names no file.
  Find(m_dir.Path() + "/missing.qltply");
  ASSERT_EQ(StartAcq(8), 0);
  std::vector<float> values;
  EXPECT_EQ(ReadAll(8, 4, values, 1, qlt::platform::NowUs(), 10000, 1000), qlt::kNoUnit);
}

// FILE:<path> stands in the list like a model name; the path runs to the next comma.
TEST(PlaybackSourceList, FileEntriesInTheEmulateList) {
  auto bus = qlt::emu::MakeBusFromNames(" QLT918, FILE: /data/run 1.qltply ,FILE:,FILE:rel.txt");
  ASSERT_EQ(bus->CountDevices(), 3u);
  const char* paths[] = {"", "/data/run 1.qltply", "rel.txt"};
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(bus->Open(i)->PlaybackPath(), paths[i]) << i;
}

}  // namespace
