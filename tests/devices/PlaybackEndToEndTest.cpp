// A recording replayed through the C API the way a host does it: QLTDAQ_EMULATE=FILE:<path>
// puts a playback source on the emulated bus, the search builds the playback device, and the
// reads give the recorded samples in order, never ahead of the recorded pace, at the speed
// GetCurrentSamplingInfo reports. Malformed streams end with a status, never with reads that
// wait for ever; paths that are not regular files, or files past their bounds, never hold the
// search.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "config/SettingsTestSupport.h"
#include "devices/EmulatedApiSupport.h"
#include "qltBase/devices/playback/QltFileDevice.h"
#include "support/FileText.h"
#include "emulator/Registry.h"
#include "platform/Clock.h"
#include "platform/usb/UsbBackend.h"
#include "QltDaq.h"
#include "qltDAQ.h"
#include "util/Status.h"
#include "util/Text.h"

namespace {

class PlaybackThroughApi : public ::testing::Test {
 protected:
  void TearDown() override {
    StopAcq();
    CloseQueltDevice();
    unsetenv("QLTDAQ_EMULATE");
    qlt::usb::SetBackend(nullptr);
  }
  // Opens the library on a bus holding a playback source for `path` and finds it, after loading
  // a settings archive of `member` when one is given.
  void Find(const std::string& path, const std::string& member = {}, const char* tracePath = nullptr) {
    setenv("QLTDAQ_EMULATE", ("FILE:" + path).c_str(), 1);
    qlt::usb::SetBackend(nullptr);
    ASSERT_TRUE(OpenQueltDevice(tracePath));
    if (!member.empty()) {
      const std::string archive = m_dir.Write("settings.zip", settings_test::MakeZip({{"acq_setting.txt", member}}));
      ASSERT_EQ(LoadConfiguration(archive.c_str()), 0);
    }
    int model = 0;
    char name[32] = {}, instance[256] = {};
    ASSERT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
    EXPECT_EQ(model, 50);
    EXPECT_STREQ(name, "QLTFile");
    EXPECT_EQ(instance, path);
  }
  // Reads until a read fails, `wanted` values arrived or 4000 reads were made; waits 10 ms of
  // virtual time after a read that found no data. Returns the last status; every scan
  // delivered lands in `values`. `scansPerSecond`: the output speed the reads must not run
  // ahead of. `pacerMovesClock`: after a read that found no data the reader only waits for the
  // playback's pacer to move the virtual clock on (its waits do), and every read that emptied
  // the device must also have brought the scans due up to two pacer steps (20 ms) before it:
  // the reads are never behind the recording either, however late the reader is scheduled.
  int ReadAll(int scansPerRead, int channels, std::vector<float>& values, size_t wanted, uint64_t startUs,
              double scansPerSecond, bool pacerMovesClock = false) {
    std::vector<float> block(size_t(scansPerRead * channels));
    for (int i = 0; i < 4000; ++i) {
      int scans = scansPerRead, marker = 0;
      char mark[8] = {};
      const double before = double(qlt::platform::NowUs() - startUs) / 1e6;
      const int r = ReadDataFromDevice(&scans, &marker, mark, sizeof mark, block.data(), int(block.size()));
      if (r != 0 && r != qlt::kNoData) return r;
      if (r == 0) values.insert(values.end(), block.begin(), block.begin() + scans * channels);
      // Never ahead of the recording: the output scans due by now (one is due at the start).
      const double elapsed = double(qlt::platform::NowUs() - startUs) / 1e6;
      const double delivered = double(values.size() / size_t(channels));
      EXPECT_LE(delivered, elapsed * scansPerSecond + 2.0);
      if (pacerMovesClock && (r == qlt::kNoData || scans < scansPerRead)) {
        EXPECT_GE(delivered + 2.0, (before - 0.02) * scansPerSecond) << "behind at " << before << " s";
      }
      if (values.size() >= wanted) return 0;
      if (r != qlt::kNoData && scans != 0) continue;
      if (!pacerMovesClock) {
        qlt::platform::SleepMs(10);
      } else if (!ClockMoves()) {
        return qlt::kNoData;
      } else {
        --i;  // only reads that found data count
      }
    }
    return qlt::kNoData;
  }
  // Waits (a minute of real time at most) for another thread to move the virtual clock on.
  static bool ClockMoves() {
    const uint64_t was = qlt::platform::NowUs();
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (qlt::platform::NowUs() == was)
      if (std::this_thread::yield(), std::chrono::steady_clock::now() > giveUp) return false;
    return true;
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
  ASSERT_EQ(ReadAll(4, 2, values, 30, start, 40.0), 0);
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
    const uint64_t started = qlt::platform::NowUs();
    ASSERT_EQ(StartAcq(8), 0);
    ASSERT_EQ(GetCurrentSamplingInfo(nullptr, &channels), 0);
    std::vector<float> values;
    EXPECT_EQ(ReadAll(8, channels, values, size_t(-1), started, 1e5), c.status);
    EXPECT_EQ(values.size(), c.kept);
    for (size_t i = 0; i < values.size(); ++i) EXPECT_FLOAT_EQ(values[i], float(i + 1));
    StopAcq();
    CloseQueltDevice();
  }
  // A path that names no file.
  Find(m_dir.Path() + "/missing.qltply");
  const uint64_t started = qlt::platform::NowUs();
  ASSERT_EQ(StartAcq(8), 0);
  std::vector<float> values;
  EXPECT_EQ(ReadAll(8, 4, values, 1, started, 1e5), qlt::kNoUnit);
}

// One second of a sine of `hz` recorded at `speed` scans per second: it repeats seamlessly.
std::string SineRecording(int speed, int hz) {
  std::string text = "SPEED " + std::to_string(speed) + "\nNUM_CHANNELS 1\nEND_HEADER\n";
  for (int k = 0; k < speed; ++k) text += std::to_string(std::sin(2.0 * M_PI * hz * k / speed)) + "\n";
  return text;
}

// The frequency of a sine sampled at `rate`: rising zero crossings, interpolated, over the
// whole run (the first second skipped while the filters settle).
double MeasuredHz(const std::vector<float>& v, double rate) {
  std::vector<double> crossings;
  for (size_t i = size_t(rate) + 1; i < v.size(); ++i)
    if (v[i - 1] < 0.0f && v[i] >= 0.0f) crossings.push_back(double(i - 1) + v[i - 1] / (v[i - 1] - v[i]));
  if (crossings.size() < 2) return 0.0;
  return double(crossings.size() - 1) / ((crossings.back() - crossings.front()) / rate);
}

// The speed a host is told is the speed the reads deliver: the recorded speed exactly, over
// time (speeds that are not a multiple of 100 included), and a lower sampling speed, a
// divisor of the recorded one or not; a higher one is capped at the recorded speed. A sine of
// known frequency read at the reported speed shows its own frequency.
TEST_F(PlaybackThroughApi, DeliversTheReportedSpeedExactly) {
  struct Case {
    int recorded, hz, asked;
    double reported;
  };
  const Case cases[] = {{150, 1, 150, 150},   {250, 2, 250, 250},   {1050, 3, 1050, 1050}, {1000, 5, 300, 300},
                        {1000, 5, 400, 400},  {1000, 5, 250, 250},  {1000, 5, 2000, 1000}, {1050, 3, 100, 100},
                        {30, 1, 30, 30}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.recorded) + " scans/s read at " + std::to_string(c.asked));
    Find(m_dir.Write("sine.txt", SineRecording(c.recorded, c.hz)), api_read::AnalogMember(c.asked, "1", {1}));
    const uint64_t start = qlt::platform::NowUs();
    ASSERT_EQ(StartAcq(50), 0);
    float speed = 0;
    int channels = 0;
    ASSERT_EQ(GetCurrentSamplingInfo(&speed, &channels), 0);
    EXPECT_FLOAT_EQ(speed, float(c.reported));
    ASSERT_EQ(channels, 1);

    // Ten seconds of output scans take ten seconds of the recording's time: every read checks
    // that it is neither ahead of the recording nor behind it (the pacing schedule itself is
    // exact, PlaybackPacing).
    const size_t wanted = size_t(10 * c.reported);
    std::vector<float> values;
    ASSERT_EQ(ReadAll(50, 1, values, wanted, start, speed, true), 0);
    EXPECT_NEAR(MeasuredHz(values, speed), c.hz, c.hz * 0.001);
    EXPECT_EQ(StopAcq(), 0);
    CloseQueltDevice();
  }
}

// A recording shorter than one output scan (5 scans at 1000 per second, read at the default
// 100) plays: each output scan averages ten scans of the repeating recording.
TEST_F(PlaybackThroughApi, RecordingShorterThanOneOutputScanPlays) {
  Find(m_dir.Write("short.txt", "SPEED 1000\nNUM_CHANNELS 1\nEND_HEADER\n1\n2\n3\n4\n5\n"));
  const uint64_t start = qlt::platform::NowUs();
  ASSERT_EQ(StartAcq(10), 0);
  float speed = 0;
  ASSERT_EQ(GetCurrentSamplingInfo(&speed, nullptr), 0);
  ASSERT_FLOAT_EQ(speed, 100.0f);
  std::vector<float> values;
  ASSERT_EQ(ReadAll(10, 1, values, 300, start, 100.0), 0);
  for (size_t i = 200; i < values.size(); ++i) EXPECT_NEAR(values[i], 3.0f, 1e-3f) << i;
}

// A lower speed than the recording's passes the scans through the channel's anti-alias
// low-pass before it averages each output scan's interval: a saw from 0 to 0.99 at 1000 scans a
// second, read at 500, rings after each wrap down to about -0.032, below anything recorded (the
// plain mean of two scans would stay between 0.005 and 0.985).
TEST_F(PlaybackThroughApi, ALowerSpeedFiltersBeforeItAverages) {
  std::string saw = "SPEED 1000\nNUM_CHANNELS 1\nEND_HEADER\n";
  for (int k = 0; k < 100; ++k) saw += std::to_string(k / 100.0) + "\n";
  Find(m_dir.Write("saw.txt", saw), "SPEED 500\nANALOG_CH_USED 1\nNUM_CHANNELS 1\nEND_HEADER\nEND_ACQUISITION_SETTINGS\n");
  const uint64_t start = qlt::platform::NowUs();
  ASSERT_EQ(StartAcq(10), 0);
  std::vector<float> values;
  ASSERT_EQ(ReadAll(10, 1, values, 1500, start, 500.0), 0);
  const auto [low, high] = std::minmax_element(values.begin() + 500, values.end());
  EXPECT_NEAR(*low, -0.032, 0.002);
  EXPECT_NEAR(*high, 0.972, 0.002);
}

// A FIFO or a device node named as the recording is refused at once: the search neither waits
// for a writer nor reads for ever, and reads say there is nothing to play.
TEST_F(PlaybackThroughApi, PathsThatAreNotRegularFilesAreRefusedWithoutBlocking) {
  const std::string fifo = m_dir.Path() + "/recording.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, std::string("/dev/zero"), m_dir.Path()}) {
    SCOPED_TRACE(path);
    const auto t0 = std::chrono::steady_clock::now();
    Find(path);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    const uint64_t started = qlt::platform::NowUs();
    ASSERT_EQ(StartAcq(8), 0);
    std::vector<float> values;
    EXPECT_EQ(ReadAll(8, 4, values, 1, started, 1e5), qlt::kNoUnit);
    StopAcq();
    CloseQueltDevice();
  }
}

// A file larger than its bound, a ZIP member that would inflate past it, or a SPEED past its
// bound is refused with a trace line and reads return 16 without a scan; a recording is never
// cut at the bound.
TEST_F(PlaybackThroughApi, FilesPastTheBoundsPlayNothing) {
  const std::string header = "SPEED 100\nNUM_CHANNELS 1\nEND_HEADER\n1\n";
  // A text file one byte past the bound (sparse: nothing is written but the header).
  const std::string big = m_dir.Write("big.txt", header);
  std::filesystem::resize_file(big, kMaxPlaybackFileBytes + 1);
  // A small ZIP file whose member inflates to one byte past the bound.
  const std::string bomb = m_dir.Write(
      "bomb.qltply", settings_test::MakeZip({{"playback.txt", header + std::string(kMaxPlaybackStreamBytes - header.size() + 1, '\n')}}));
  ASSERT_LT(std::filesystem::file_size(bomb), kMaxPlaybackFileBytes / 64);
  // A speed no unit has: with 64 channels each scan a host reads would take billions of values.
  const std::string fast = m_dir.Write("fast.txt", "SPEED 2147483647\nNUM_CHANNELS 64\nEND_HEADER\n1\n");
  const struct {
    std::string path, trace;
  } cases[] = {
      {big, "CQltFileDevice::LoadPlaybackFile() " + big + ": file larger than 67108864 bytes\n"},
      {bomb, "CQltFileDevice::LoadPlaybackFile() " + bomb + ": playback stream larger than 67108864 bytes\n"},
      {fast, "CQltFileDevice::LoadPlaybackStream() " + fast +
                 ": header line 1: SPEED above 1000000 scans per second; nothing plays\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string trace = m_dir.Path() + "/trace.txt";
    const auto t0 = std::chrono::steady_clock::now();
    Find(c.path, {}, trace.c_str());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_NE(qlt::test::ReadTextFile(trace).find(c.trace), std::string::npos);
    const uint64_t started = qlt::platform::NowUs();
    ASSERT_EQ(StartAcq(8), 0);
    std::vector<float> values;
    EXPECT_EQ(ReadAll(8, 4, values, 1, started, 1e5), qlt::kSettingsUnreadable);
    EXPECT_TRUE(values.empty());
    StopAcq();
    CloseQueltDevice();
  }
}

// A stored member that fails its CRC check ends where its damage shows, however its reads fall:
// at a value the damage made no number (though the member reports the failed check only with
// its last bytes), else at the member's end. The scans before that point play once, in order,
// then reads return 16, and the trace names the member and the failed check.
TEST_F(PlaybackThroughApi, DamagedStoredMemberPlaysWhatCameBeforeTheDamage) {
  const struct {
    const char* name;
    size_t count;   // values in the member: 1, 2, 3, ...
    size_t damage;  // the value changed
    char by;        // changed by this bit: 0x40 makes a digit a letter, 0x01 another digit
    size_t plays;   // values that play before reads return 16
  } cases[] = {
      {"small, damage shows", 300, 290, 0x40, 289},
      {"small, damage reads as a number", 300, 290, 0x01, 300},
      {"large, damage near its end", 400000, 399990, 0x40, 399989},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string stream = "SPEED 100000\nNUM_CHANNELS 1\nEND_HEADER\n";
    size_t at = 0;
    for (size_t v = 1; v <= c.count; ++v) {
      if (v == c.damage) at = stream.size();
      stream += std::to_string(v) + "\n";
    }
    std::string zip = settings_test::MakeZip({{"playback.txt", stream, true}});
    zip[zip.find(stream) + at] ^= c.by;
    const std::string path = m_dir.Write("damaged.qltply", zip);
    const std::string trace = m_dir.Path() + "/trace.txt";
    Find(path, api_read::AnalogMember(100000, "1", {1}), trace.c_str());
    const uint64_t started = qlt::platform::NowUs();
    ASSERT_EQ(StartAcq(10000), 0);
    std::vector<float> values;
    EXPECT_EQ(ReadAll(10000, 1, values, size_t(-1), started, 1e5), qlt::kSettingsUnreadable);
    ASSERT_EQ(values.size(), c.plays);
    for (size_t i = 0; i < values.size(); ++i) {
      if (i + 1 == c.damage) continue;
      ASSERT_FLOAT_EQ(values[i], float(i + 1)) << i;
    }
    const std::string lines = qlt::test::ReadTextFile(trace);
    EXPECT_NE(lines.find("CQltFileDevice::LoadPlaybackStream() " + path +
                         qlt::FormatC(": value %zu: read error (member playback.txt fails its CRC check); playback "
                                      "ends there\n",
                                      c.plays + 1)),
              std::string::npos)
        << lines;
    StopAcq();
    CloseQueltDevice();
  }
}

// A stop from another thread ends a read at once, whatever the recording asks of it: 64
// channels read at 1 scan per second from a recording of 1000000 scans per second put 64
// million values into each output scan, and 200 s of the recording are due.
TEST_F(PlaybackThroughApi, StopFromAnotherThreadEndsAnyRead) {
  std::string stream = "SPEED 1000000\nNUM_CHANNELS 64\nEND_HEADER\n";
  for (int k = 0; k < 64; ++k) stream += "0.5 ";
  Find(m_dir.Write("fast.txt", stream), api_read::AnalogMember(1, std::string(64, '1'), std::vector<int>(64, 1)));
  ASSERT_EQ(StartAcq(100), 0);
  auto* device = dynamic_cast<CQltFileDevice*>(DaqSingleton->m_module.m_master);
  ASSERT_NE(device, nullptr);
  // Once the pacer runs, 200 s pass on its clock.
  while (device->m_released.load() == 0) std::this_thread::yield();
  m_clock.clock().Advance(200000000);
  while (device->m_released.load() < 100000000) std::this_thread::yield();

  std::atomic<bool> reading{false};
  std::atomic<int> last{0};
  std::thread reader([&] {
    std::vector<float> block(100 * 64);
    for (;;) {
      int scans = 100, marker = 0;
      char mark[8] = {};
      reading = true;
      const int r = ReadDataFromDevice(&scans, &marker, mark, sizeof mark, block.data(), int(block.size()));
      last = r;
      if (r != 0 && r != qlt::kNoData) return;
    }
  });
  while (!reading.load()) std::this_thread::yield();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(StopAcq(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  reader.join();
  EXPECT_EQ(last.load(), qlt::kNoUnit);  // no acquisition to read from after the stop
}

// FILE:<path> stands in the list like a model name; the path runs to the next comma.
TEST(PlaybackSourceList, FileEntriesInTheEmulateList) {
  auto bus = qlt::emu::MakeBusFromNames(" QLT918, FILE: /data/run 1.qltply ,FILE:,FILE:rel.txt");
  ASSERT_EQ(bus->CountDevices(), 3u);
  const char* paths[] = {"", "/data/run 1.qltply", "rel.txt"};
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(bus->Open(i)->PlaybackPath(), paths[i]) << i;
}

}  // namespace
