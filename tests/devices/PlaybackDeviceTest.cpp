// The playback device on its own: pacing and channels from the stream's header, what a read
// takes from the stream (each enabled channel its own value, whole passes, decimation and
// speeds that do not divide the recorded one), the end of a stream that stopped early, files
// refused without blocking or past their bounds, and a stop that never waits on a sleeping
// pacer.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "config/SettingsTestSupport.h"

#include "emulator/EmulatedBus.h"
#include "platform/Clock.h"
#include "platform/usb/UsbBackend.h"
#include "platform/ui/ScriptedUi.h"
#include "platform/ui/UiLibrary.h"
#include "qltBase/devices/playback/FileThread.h"
#include "qltBase/devices/playback/QltFileDevice.h"
#include "qltBase/config/AcquisitionSettings.h"
#include "qltBase/config/MemoryByteStream.h"
#include "qltBase/core/ReadWait.h"
#include "util/Status.h"

namespace {

class PlaybackDevice : public ::testing::Test {
 protected:
  PlaybackDevice() { qlt::ui::SetUi(m_ui); }
  ~PlaybackDevice() override { qlt::ui::SetUi(nullptr); }

  int Load(const std::string& text, const char* entry = "rec/playback.txt") {
    MemoryByteStream stream(text);
    return m_device.LoadPlaybackStream(stream, entry);
  }
  // Enables the analog inputs of `mask` at `speed` and sets the device up.
  void Setup(uint64_t mask, double speed) {
    ASSERT_EQ(m_device.GetAcquisitionSettings(m_settings), qlt::kOk);
    m_settings.m_analogMask = mask;
    m_settings.m_samplingSpeed = speed;
    ASSERT_EQ(m_device.DeviceSetup(m_settings, 1), qlt::kOk);
  }
  // One read of up to `capacity` floats with `released` stream scans released in all.
  // `asked`: the scans asked for (0: as many as the buffer holds).
  std::vector<float> Read(int64_t released, int capacity, int expectStatus = qlt::kOk, int asked = 0) {
    m_device.m_released = released;
    std::vector<float> out(size_t(capacity), -99.0f);
    int scans = asked;
    EXPECT_EQ(m_device.ReadData(out.data(), capacity, &scans, nullptr, nullptr, nullptr), expectStatus);
    out.resize(size_t(scans) * m_device.m_activeAnalog.size());
    return out;
  }

  std::shared_ptr<qlt::ui::ScriptedUi> m_ui = std::make_shared<qlt::ui::ScriptedUi>();
  CQltFileDevice m_device{0};
  CAcquisitionSettings m_settings;
};

// Scan k falls due k / SPEED seconds after the start, so every second releases exactly SPEED
// scans, a fraction of a scan per 10 ms carried on.
TEST(PlaybackPacing, ReleasesExactlyTheRecordedSpeedOverTime) {
  for (int32_t speed : {1, 30, 40, 100, 150, 250, 1000, 1050, 44100, 2147483647}) {
    SCOPED_TRACE(speed);
    EXPECT_EQ(CFileThread::ScansDueBy(speed, 0), 1);  // scan 0 at once
    for (uint64_t t : {uint64_t(0), uint64_t(7000), uint64_t(123456), uint64_t(86400) * 1000000})
      for (uint64_t seconds : {1, 10, 3600})
        EXPECT_EQ(CFileThread::ScansDueBy(speed, t + seconds * 1000000) - CFileThread::ScansDueBy(speed, t),
                  int64_t(speed) * int64_t(seconds));
    // Each scan is due at its own time and not a microsecond before (at most one scan a
    // microsecond).
    if (speed > 1000000) continue;
    for (int64_t k : {1, 2, 3, 149, 150, 151, 1049}) {
      const uint64_t due = CFileThread::DueUs(speed, k);
      EXPECT_EQ(CFileThread::ScansDueBy(speed, due), k + 1);
      EXPECT_EQ(CFileThread::ScansDueBy(speed, due - 1), k);
    }
  }
  // SPEED 30: a scan every 33.3 ms (not every 33 ms); SPEED 40: every 25 ms.
  EXPECT_EQ(CFileThread::DueUs(30, 1), 33334u);
  EXPECT_EQ(CFileThread::DueUs(40, 1), 25000u);
}

TEST_F(PlaybackDevice, ChannelsFromTheHeader) {
  ASSERT_EQ(Load("NUM_CHANNELS 4\nCH_OPTIONS Left Right\nEND_HEADER\n1 2 3 4\n"), qlt::kOk);
  ASSERT_EQ(m_device.m_analogChannels.size(), 4u);
  const char* labels[] = {"Left", "Right", "BNC", "BNC"};
  for (size_t i = 0; i < 4; ++i) {
    ASSERT_EQ(m_device.m_analogChannels[i].m_modes.size(), 1u);
    EXPECT_EQ(m_device.m_analogChannels[i].m_modes[0].m_modeLabel, labels[i]);
    EXPECT_EQ(m_device.m_analogChannels[i].m_modes[0].m_modeUnits, "Volts");
  }
  EXPECT_EQ(m_device.m_modelName, "QLTFile");
  EXPECT_EQ(m_device.m_recordedSpeed, 1000);
  EXPECT_FLOAT_EQ(m_device.m_oversampleRate, 1000.0f);
  EXPECT_TRUE(m_ui->Prompts(qlt::ui::ScriptedUi::Kind::kMessageBox).empty());

  // No scan at all: the operator is told, the default channels stay, and reads say so.
  for (const char* entry : {"rec/playback.txt", "settings/acq_setting.txt"}) {
    m_ui->ClearPrompts();
    EXPECT_EQ(Load(entry[0] == 'r' ? "SPEED 100\n1 2 3 4\n" : "END_HEADER\n1 2 3 4\n", entry), qlt::kNoUnit);
    EXPECT_EQ(m_device.m_analogChannels.size(), 4u);
    ASSERT_EQ(m_ui->Prompts(qlt::ui::ScriptedUi::Kind::kMessageBox).size(), 1u);
    EXPECT_EQ(m_ui->Prompts()[0].text, "Error reading playback file");
  }
  Setup(0b1111, 100);
  Read(1000, 40, qlt::kNoUnit);
}

// Channels 0 and 2 of four enabled: each takes its own value of every scan.
TEST_F(PlaybackDevice, EnabledChannelsTakeTheirOwnValues) {
  ASSERT_EQ(Load("SPEED 100\nEND_HEADER\n0 1 2 3\n10 11 12 13\n20 21 22 23\n"), qlt::kOk);
  Setup(0b0101, 100);
  EXPECT_EQ(Read(2, 100), (std::vector<float>{0, 2, 10, 12}));
  EXPECT_EQ(Read(3, 100), (std::vector<float>{20, 22}));
}

// Ten values of two channels: five scans per pass, the last one included, then the start again.
TEST_F(PlaybackDevice, WholePassesThenFromTheStart) {
  ASSERT_EQ(Load("SPEED 100\nNUM_CHANNELS 2\nEND_HEADER\n1 2\n3 4\n5 6\n7 8\n9 10\n"), qlt::kOk);
  Setup(0b11, 100);
  EXPECT_EQ(Read(7, 100), (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 1, 2, 3, 4}));
  // Capacity bounds the read (3 floats hold one scan of two channels), and so does the number
  // of scans asked for.
  EXPECT_EQ(Read(100, 3), (std::vector<float>{5, 6}));
  EXPECT_EQ(Read(100, 100, qlt::kOk, 2), (std::vector<float>{7, 8, 9, 10}));
  m_device.m_playing = true;
  Read(10, 100, qlt::kNoData);  // everything released was handed out
  m_device.m_playing = false;
  Read(10, 100, qlt::kPlaybackStopped);
}

// An output scan at a lower sampling speed takes the stream scans of its own interval and is
// due only when all of them were released: ten at 100 from 1000 per second; 3 or 4 in turn at
// 300, a speed that does not divide the recorded one, so 1000 released scans make exactly 300
// output scans, the speed the set-up reports.
TEST_F(PlaybackDevice, OutputScansTakeTheStreamScansOfTheirInterval) {
  struct Step {
    int64_t released;
    size_t total;  // output scans handed out by then
  };
  const struct {
    double speed;
    std::vector<Step> steps;
  } cases[] = {
      {100, {{9, 0}, {10, 1}, {25, 2}, {1000, 100}}},
      {300, {{2, 0}, {3, 1}, {9, 2}, {10, 3}, {12, 3}, {13, 4}, {1000, 300}, {100000, 30000}}},
  };
  std::string text = "SPEED 1000\nNUM_CHANNELS 1\nEND_HEADER\n";
  for (int i = 0; i < 50; ++i) text += "2\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.speed);
    ASSERT_EQ(Load(text), qlt::kOk);
    Setup(0b1, c.speed);
    EXPECT_DOUBLE_EQ(m_settings.m_samplingSpeed, c.speed);
    EXPECT_EQ(m_device.m_decimation, int(1000 / c.speed));
    size_t total = 0;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.released);
      total += Read(step.released, 1 << 20, step.total > total ? qlt::kOk : qlt::kPlaybackStopped).size();
      EXPECT_EQ(total, step.total);
    }
  }
}

// A sampling speed above the recorded one is capped at it, on every start: the set-up's
// aggregate rule raises the maximum speed, and the recorded speed must stay the cap.
TEST_F(PlaybackDevice, SpeedCappedAtTheRecordedSpeedOnEveryStart) {
  qlt::platform::ScopedVirtualClock clock;
  ASSERT_EQ(Load("SPEED 1000\nNUM_CHANNELS 1\nEND_HEADER\n1\n"), qlt::kOk);
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    Setup(0b1, 2000);
    EXPECT_DOUBLE_EQ(m_settings.m_samplingSpeed, 1000.0);
    ASSERT_EQ(m_device.StartAcquisition(false), qlt::kOk);
    ASSERT_EQ(m_device.Stop(), qlt::kOk);
  }
}

// A recording shorter than one output scan plays: an output scan takes scans from the end
// and the start of the repeating stream.
TEST_F(PlaybackDevice, RecordingShorterThanOneOutputScanPlays) {
  ASSERT_EQ(Load("SPEED 1000\nNUM_CHANNELS 1\nEND_HEADER\n1\n2\n3\n4\n5\n"), qlt::kOk);
  Setup(0b1, 100);
  ASSERT_EQ(m_device.m_decimation, 10);
  EXPECT_EQ(Read(9, 100, qlt::kPlaybackStopped).size(), 0u);
  EXPECT_EQ(Read(20, 100).size(), 2u);
  const std::vector<float> later = Read(3000, 1000);
  ASSERT_EQ(later.size(), 298u);
  EXPECT_NEAR(later.back(), 3.0f, 1e-4f);  // the mean of 1 to 5
  // One that stopped early is played once, and only its whole output scans.
  ASSERT_EQ(Load("SPEED 1000\nNUM_CHANNELS 1\nEND_HEADER\n1\n2\n3\n4\n5\nx\n"), qlt::kSettingsUnreadable);
  Setup(0b1, 100);
  Read(3000, 1000, qlt::kSettingsUnreadable);
}

// The file is read only when it is a regular file within its bounds. At the bound it reads
// whole; past it nothing plays and reads return 16.
TEST_F(PlaybackDevice, FileBounds) {
  const std::string dir = ::testing::TempDir() + "playback_bounds_" + std::to_string(getpid());
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  const std::string text = "SPEED 100\nNUM_CHANNELS 1\nEND_HEADER\n1\n2\n";
  const auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
    return dir + "/" + name;
  };
  const std::string zip = settings_test::MakeZip({{"run/playback.txt", text}});
  // Seventeen members, the playback member last: one more than the walk's bound of 16.
  std::vector<settings_test::ZipEntry> members(16, {"notes.txt", "x"});
  members.push_back({"run/playback.txt", text});
  const std::string many = settings_test::MakeZip(members);
  const struct {
    std::string path;
    PlaybackBounds bounds;
    int status;
  } cases[] = {
      {write("at.txt", text), {text.size(), text.size()}, qlt::kOk},
      {write("over.txt", text), {text.size() - 1, 1 << 20}, qlt::kSettingsUnreadable},
      {write("stream over.txt", text), {1 << 20, text.size() - 1}, qlt::kSettingsUnreadable},
      {write("at.qltply", zip), {zip.size(), text.size()}, qlt::kOk},
      {write("over.qltply", zip), {zip.size(), text.size() - 1}, qlt::kSettingsUnreadable},
      {write("members.qltply", many), {many.size(), text.size(), 16}, qlt::kSettingsUnreadable},
      {write("damaged.qltply", settings_test::DamagedZip("playback.txt", text, 30)), {}, qlt::kSettingsUnreadable},
      {write("not a zip.qltply", "PK\x03\x04" + std::string(60, '\x7F')), {}, qlt::kSettingsUnreadable},
      {dir, {}, qlt::kNoUnit},
      {dir + "/missing.txt", {}, qlt::kNoUnit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    m_device.m_path = c.path;
    EXPECT_EQ(m_device.LoadPlaybackFile(c.bounds), c.status);
    EXPECT_EQ(m_device.m_samples, c.status == qlt::kOk ? (std::vector<float>{1, 2}) : std::vector<float>{});
  }
  std::filesystem::remove_all(dir);
}

// One output scan of 64 channels at 1 scan per second from a recording of 32768 scans per
// second takes two million values. A read takes at most kMaxValuesPerRead of them and says no
// scan is due yet; the channels keep what it took, and the next read finishes the output scan.
// A read gives way at once to an export from another thread, and a new start drops an output
// scan left half taken.
TEST_F(PlaybackDevice, ReadWorkIsBoundedWhateverTheStreamSays) {
  std::string text = "SPEED 32768\nNUM_CHANNELS 64\nEND_HEADER\n";
  for (int k = 1; k <= 64; ++k) text += std::to_string(k) + " ";
  ASSERT_EQ(Load(text), qlt::kOk);
  Setup(~uint64_t(0), 1);
  ASSERT_DOUBLE_EQ(m_settings.m_samplingSpeed, 1.0);
  ASSERT_EQ(m_device.m_activeAnalog.size(), 64u);
  const int64_t perRead = CQltFileDevice::kMaxValuesPerRead / 64;
  {
    qlt::core::ScopedWaitInterrupt stopFromAnotherThread;
    EXPECT_TRUE(Read(int64_t(1) << 40, 64 * 4, qlt::kNoData).empty());
    EXPECT_EQ(m_device.m_consumed, 0);
  }
  EXPECT_TRUE(Read(int64_t(1) << 40, 64 * 4, qlt::kNoData).empty());
  EXPECT_EQ(m_device.m_consumed, perRead);
  for (CHardwareChannel* channel : m_device.m_activeAnalog) EXPECT_EQ(channel->m_count, perRead);
  const std::vector<float> scan = Read(int64_t(1) << 40, 64, qlt::kOk);
  ASSERT_EQ(scan.size(), 64u);
  EXPECT_EQ(m_device.m_consumed, 32768);
  // Every channel averaged the same 32768 values of its own level through the same filter.
  ASSERT_GT(scan[0], 0.0f);
  for (size_t k = 0; k < 64; ++k) EXPECT_NEAR(scan[k], scan[0] * float(k + 1), 1e-4f * float(k + 1)) << k;

  qlt::platform::ScopedVirtualClock clock;
  EXPECT_TRUE(Read(int64_t(1) << 40, 64, qlt::kNoData).empty());
  ASSERT_EQ(m_device.StartAcquisition(false), qlt::kOk);
  for (CHardwareChannel* channel : m_device.m_activeAnalog) EXPECT_EQ(channel->m_count, 0);
  EXPECT_EQ(m_device.Stop(), qlt::kOk);
}

// A stream that stopped early plays the scans before the bad line once, then reads end
// with the status instead of wrapping.
TEST_F(PlaybackDevice, StreamStoppedEarlyPlaysOnceThenEndsWithItsStatus) {
  ASSERT_EQ(Load("SPEED 100\nNUM_CHANNELS 2\nEND_HEADER\n1 2\n3 4\n5\n"), qlt::kSettingsUnreadable);
  Setup(0b11, 100);
  EXPECT_EQ(Read(10, 100), (std::vector<float>{1, 2, 3, 4}));
  Read(10, 100, qlt::kSettingsUnreadable);
  Read(20, 100, qlt::kSettingsUnreadable);
}

// Without a playback source at its USB index the device asks for the file. A cancelled
// dialog leaves the default channels; a chosen file is announced and loaded, also to the UI
// toolkit's console application object that an open starts.
TEST_F(PlaybackDevice, FileFromTheOpenDialog) {
  qlt::platform::StartUiLibrary();
  qlt::usb::SetBackend(std::make_shared<qlt::emu::EmulatedBus>());
  std::vector<std::string> announced;
  CDevice::SetEventObserver([&](const CDevice&, wxEventType type, const std::string& text) {
    if (type == EVT_FILE_DEVICE_OPEN) announced.push_back(text);
  });

  EXPECT_EQ(m_device.InitializeDevice(), qlt::kNoUnit);
  EXPECT_EQ(m_device.m_model, 50);
  EXPECT_EQ(m_device.GetFileName(), "");
  ASSERT_EQ(m_device.m_analogChannels.size(), 4u);
  EXPECT_EQ(m_device.m_analogChannels[3].m_modes[0].m_modeLabel, "BNC");
  const auto dialogs = m_ui->Prompts(qlt::ui::ScriptedUi::Kind::kFileDialog);
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].text, "Open a Quelt Playback file");

  const std::string path = ::testing::TempDir() + "chosen_playback_" + std::to_string(getpid()) + ".txt";
  std::ofstream(path) << "SPEED 100\nNUM_CHANNELS 1\nEND_HEADER\n4\n5\n";
  m_ui->QueueFile(path);
  EXPECT_EQ(m_device.InitializeDevice(), qlt::kNoUnit);
  EXPECT_EQ(m_device.GetFileName(), path);
  EXPECT_EQ(m_device.m_serial, path);
  EXPECT_EQ(announced, std::vector<std::string>{path});
  EXPECT_EQ(m_device.m_samples, (std::vector<float>{4, 5}));

  CDevice::SetEventObserver(nullptr);
  qlt::usb::SetBackend(nullptr);
}

// The pacer releases scans on the platform clock and never ahead of their time.
TEST_F(PlaybackDevice, PacerReleasesOnTheClock) {
  qlt::platform::ScopedVirtualClock clock;
  ASSERT_EQ(Load("SPEED 40\nNUM_CHANNELS 1\nEND_HEADER\n1\n2\n3\n"), qlt::kOk);
  Setup(0b1, 40);
  const uint64_t start = qlt::platform::NowUs();
  ASSERT_EQ(m_device.StartAcquisition(false), qlt::kOk);
  while (m_device.m_released.load() < 20) {
    const int64_t released = m_device.m_released.load();
    EXPECT_LE(released, int64_t((qlt::platform::NowUs() - start) / 25000) + 1);
    qlt::platform::SleepMs(5);
  }
  EXPECT_EQ(m_device.Stop(), qlt::kOk);
  EXPECT_FALSE(m_device.m_playing);
  EXPECT_EQ(m_device.m_pacer, nullptr);
  EXPECT_EQ(m_device.m_workBufferFrames, 0);
}

// One scan per second on the system clock: a stop wakes the sleeping pacer at once.
TEST_F(PlaybackDevice, StopDoesNotWaitOutAPacingStep) {
  ASSERT_EQ(Load("SPEED 1\nNUM_CHANNELS 1\nEND_HEADER\n1\n"), qlt::kOk);
  ASSERT_EQ(m_device.m_recordedSpeed, 1);
  Setup(0b1, 1);
  enum Way { kStop, kStopRecording, kRestartThenStop };
  for (Way way : {kStop, kStopRecording, kRestartThenStop}) {
    SCOPED_TRACE(way);
    ASSERT_EQ(m_device.StartAcquisition(false), qlt::kOk);
    while (m_device.m_released.load() == 0) std::this_thread::yield();
    const auto t0 = std::chrono::steady_clock::now();
    if (way == kRestartThenStop) {
      // A resume starts a new run: the running pacer ends first.
      EXPECT_EQ(m_device.ResumeSampling(), qlt::kOk);
      EXPECT_TRUE(m_device.m_playing);
    }
    EXPECT_EQ(way == kStopRecording ? m_device.StopRecording() : m_device.Stop(), qlt::kOk);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    EXPECT_FALSE(m_device.m_playing);
  }
}

}  // namespace
