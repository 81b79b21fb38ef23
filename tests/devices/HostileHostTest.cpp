// A hostile or careless host against emulated QLT9xx units through the C API: exports from a
// second thread during a waiting read, FIFOs and devices as paths, levels that are not numbers,
// settings loaded during an acquisition, and a read that must return as soon as its scans are
// there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "QltDaq.h"
#include "config/SettingsTestSupport.h"
#include "emulator/Registry.h"
#include "support/FileText.h"
#include "emulator/EmulatedBus.h"
#include "emulator/qlt9xx/EmulatedQlt9xx.h"
#include "platform/Clock.h"
#include "platform/usb/UsbBackend.h"
#include "qltBase/devices/classic/ClassicDevice.h"
#include "qltDAQ.h"
#include "support/AcquisitionSupport.h"
#include "util/Status.h"

namespace {

using qlt::emu::EmulatedQlt9xx;
using qlt::test::ReadTextFile;

std::string Member(double speed, const char* analogUsed, int channels) {
  return "SPEED " + std::to_string(speed) + "\nANALOG_CH_USED " + analogUsed +
         "\nDAC_CHANNELS_USED 1\nDIN_CHANNELS_USED 0\nNUM_CHANNELS " + std::to_string(channels) +
         "\nEND_HEADER\nEND_ACQUISITION_SETTINGS\n";
}

class HostileHost : public ::testing::Test {
 protected:
  void SetUp() override {
    m_bus = std::make_shared<qlt::emu::EmulatedBus>();
    m_unit = std::make_shared<EmulatedQlt9xx>(EmulatedQlt9xx::ProductIdOf("QLT918"));
    m_unit->SetPacing(qlt::emu::StreamPacing::kOnDemand);
    m_bus->Add(m_unit);
    qlt::usb::SetBackend(m_bus);
    m_settings = m_dir.Write("settings.zip", settings_test::MakeZip({{"acq_setting.txt", Member(1000, "11", 3)}}));
  }
  void TearDown() override {
    StopAcq();
    CloseQueltDevice();
    qlt::usb::SetBackend(nullptr);
  }
  void OpenLoadFind() {
    ASSERT_TRUE(OpenQueltDevice(nullptr));
    ASSERT_EQ(LoadConfiguration(m_settings.c_str()), 0);
    int model;
    char name[16], instance[16];
    ASSERT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
  }

  std::shared_ptr<qlt::emu::EmulatedBus> m_bus;
  std::shared_ptr<EmulatedQlt9xx> m_unit;
  settings_test::TempDir m_dir;
  std::string m_settings;
};

class HostileHostVirtual : public HostileHost {
 protected:
  qlt::platform::ScopedVirtualClock m_clock;
};

// A recording application's Stop button runs on another thread than its read loop: a stop, a
// close, a search or a start from there makes a waiting read return at once with a status, and
// nothing crashes (this test runs under TSan too).
TEST_F(HostileHostVirtual, ExportsFromASecondThreadEndAWaitingRead) {
  OpenLoadFind();
  ASSERT_EQ(StartAcq(100), 0);
  std::atomic<bool> done{false};
  std::atomic<uint64_t> readStart{0};
  std::atomic<uint64_t> longest{0};
  std::atomic<int> begun{0};
  std::atomic<int> reads{0};
  std::shared_ptr<const qlt::platform::ThreadMark> readerMark;
  std::atomic<bool> marked{false};
  std::thread reader([&] {
    readerMark = qlt::platform::ThisThreadMark();
    marked = true;
    std::vector<float> values(300);
    while (!done.load()) {
      int scans = 100, marker;
      char mark[8];
      readStart = qlt::platform::NowUs();
      ++begun;
      ReadDataFromDevice(&scans, &marker, mark, sizeof mark, values.data(), int(values.size()));
      const uint64_t took = qlt::platform::NowUs() - readStart.load();
      if (took > longest.load()) longest = took;
      EXPECT_GE(scans, 0);
      EXPECT_LE(scans, 100);
      ++reads;
    }
  });
  ASSERT_TRUE(qlt::test::AwaitCondition([&] { return marked.load(); }));
  // Waits until a read begun after the last `before` reads waits for its scans: the reading
  // thread waits on the virtual clock only inside a read's wait. A read begun while the call
  // before ran waits in what that call left.
  int before = 0;
  const auto waitForWaitingRead = [&] {
    EXPECT_TRUE(qlt::test::AwaitCondition([&] { return begun.load() > before && readerMark->waiting.load() > 0; }))
        << "no read waits";
    before = begun.load();
  };
  for (int round = 0; round < 4; ++round) {
    waitForWaitingRead();
    EXPECT_EQ(StopAcq(), 0);
    EXPECT_EQ(StartAcq(100), 0);
    waitForWaitingRead();
    int model;
    char name[16], instance[16];
    EXPECT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
    EXPECT_EQ(StartAcq(100), 0);
    waitForWaitingRead();
    EXPECT_TRUE(CloseQueltDevice());
    OpenLoadFind();
    EXPECT_EQ(StartAcq(100), 0);
  }
  done = true;
  StopAcq();
  CloseQueltDevice();
  reader.join();
  EXPECT_GT(reads.load(), 4);
  // No read waited for its full bound: every one gave way to the other thread.
  EXPECT_LT(longest.load(), uint64_t(CClassicDevice::kReadStallMs) * 1000);
}

// FIFOs and device nodes as paths: nothing blocks, nothing is written to them or read from
// them, and each call returns its file status.
TEST_F(HostileHostVirtual, FifoAndDevicePathsNeverBlock) {
  const std::string fifo = m_dir.Path() + "/trace.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A reader on the FIFO, so that an open for writing would succeed and writes would go there.
  const int peer = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(peer, 0);
  EXPECT_TRUE(OpenQueltDevice(fifo.c_str()));
  ASSERT_EQ(LoadConfiguration(m_settings.c_str()), 0);
  int model;
  char name[16], instance[16];
  EXPECT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
  char byte;
  EXPECT_LE(read(peer, &byte, 1), 0) << "a trace line went into the FIFO";
  close(peer);

  EXPECT_EQ(LoadConfiguration(fifo.c_str()), qlt::kSettingsUnreadable);
  EXPECT_EQ(LoadConfiguration("/dev/zero"), qlt::kSettingsUnreadable);
  // Sequence files that are not regular files read nothing; the call is refused as for a missing file.
  EXPECT_EQ(SetAnalogOutputSequence(0, "/dev/zero"), qlt::kSettingsUnreadable);
  EXPECT_EQ(SetAnalogOutputSequence(0, fifo.c_str()), qlt::kSettingsUnreadable);
  EXPECT_EQ(SetAnalogOutputSequence(0, m_dir.Path().c_str()), qlt::kSettingsUnreadable);
  ASSERT_EQ(StartAcq(100), 0);
  m_unit->PushScans(10);
  std::vector<float> values(30);
  int scans = 10, marker;
  EXPECT_EQ(ReadDataFromDevice(&scans, &marker, nullptr, 0, values.data(), 30), 0);
  EXPECT_EQ(scans, 10);
}

// A level that is not a finite number inside the output's range is refused and the output
// keeps its level; GetAnalogOutputVoltageRange gives that range.
TEST_F(HostileHostVirtual, OutputLevelsOutsideTheRangeAreRefused) {
  OpenLoadFind();
  int maxBits, minBits;
  char units[16];
  ASSERT_EQ(GetAnalogOutputVoltageRange(0, &maxBits, &minBits, units, sizeof units), 0);
  float top, bottom;
  std::memcpy(&top, &maxBits, 4);
  std::memcpy(&bottom, &minBits, 4);
  EXPECT_EQ(top, 10.0f);
  EXPECT_EQ(bottom, -10.0f);
  ASSERT_EQ(StartAcq(100), 0);
  // While streaming, the packet goes out through the reader thread's queue, between its reads:
  // a scan lets the reader's read return.
  const auto waitForPacket = [&](size_t count) {
    m_unit->PushScans(1);
    EXPECT_TRUE(qlt::test::AwaitCondition([&] { return m_unit->Packets().size() >= count; }));
  };
  const size_t before = m_unit->Packets().size();
  // The call returns once its packet went out between the reader's reads: the unit streams
  // meanwhile (an on-demand unit brings no scan, so no read would end).
  m_unit->SetPacing(qlt::emu::StreamPacing::kPaced);
  ASSERT_EQ(SetAnalogOutputValue(0, 1.5f), 0);
  m_unit->SetPacing(qlt::emu::StreamPacing::kOnDemand);
  waitForPacket(before + 1);
  const double level = m_unit->OutputVolts();
  EXPECT_NEAR(level, 1.5, 0.001);
  const size_t requests = m_unit->RequestCount();
  const size_t packets = m_unit->Packets().size();
  const float inf = std::numeric_limits<float>::infinity();
  for (float bad : {std::nanf(""), inf, -inf, 10.001f, -10.5f, 1e30f}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(SetAnalogOutputValue(0, bad), qlt::kLevelOutOfRange);
    EXPECT_EQ(m_unit->OutputVolts(), level);
    EXPECT_EQ(m_unit->RequestCount(), requests);
    EXPECT_EQ(m_unit->Packets().size(), packets);
  }
  // A record file whose level is not a finite float is refused whole.
  for (const char* line : {"DAC_PARAMETERS:0:1e39\n", "DAC_PARAMETERS:0:2:-1e39\n", "DAC_PARAMETERS:0:1:1:0:0:1e300\n"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(SetAnalogOutputSequence(0, m_dir.Write("seq.txt", line).c_str()), qlt::kLevelOutOfRange);
    EXPECT_EQ(RefireAnalogOutput(0), 0);
    EXPECT_EQ(m_unit->OutputVolts(), level);
  }
  m_unit->SetPacing(qlt::emu::StreamPacing::kPaced);
  EXPECT_EQ(SetAnalogOutputValue(0, -10.0f), 0);  // the range's ends are levels
  m_unit->SetPacing(qlt::emu::StreamPacing::kOnDemand);
  waitForPacket(packets + 1);
  EXPECT_NEAR(m_unit->OutputVolts(), -10.0, 0.001);
}

// During an acquisition the sampling info reports what runs, whatever settings were loaded
// since; after the stop it reports the settings again.
TEST_F(HostileHostVirtual, SamplingInfoReportsTheRunningAcquisition) {
  OpenLoadFind();
  ASSERT_EQ(StartAcq(100), 0);
  const std::string other =
      m_dir.Write("other.zip", settings_test::MakeZip({{"acq_setting.txt", Member(250, "1", 2)}}));
  ASSERT_EQ(LoadConfiguration(other.c_str()), 0);
  float speed = 0;
  int channels = 0;
  EXPECT_EQ(GetCurrentSamplingInfo(&speed, &channels), 0);
  EXPECT_EQ(speed, 1000.0f);
  EXPECT_EQ(channels, 3);
  ASSERT_EQ(StopAcq(), 0);
  EXPECT_EQ(GetCurrentSamplingInfo(&speed, &channels), 0);
  EXPECT_EQ(speed, 250.0f);
  EXPECT_EQ(channels, 2);
}

// A clock that counts the sleeps of the reading thread and waits for real on a timed wait, so
// the test sees whether a read polls or waits for the reader thread's signal.
class CountingClock : public qlt::platform::Clock {
 public:
  void SleepMs(uint32_t ms) override { SleepUs(uint64_t(ms) * 1000); }
  void SleepUs(uint64_t us) override {
    m_now += us;
    if (std::this_thread::get_id() == m_reader) ++m_readerSleeps;
    std::this_thread::yield();
  }
  uint64_t NowUs() override { return m_now.load(); }
  bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint64_t us,
               qlt::platform::Condition ready) override {
    ++m_waits;
    return cv.wait_for(lock, std::chrono::microseconds(std::min<uint64_t>(us, 10000000)), ready);
  }
  std::atomic<uint64_t> m_now{0};
  std::atomic<int> m_readerSleeps{0};
  std::atomic<int> m_waits{0};
  std::thread::id m_reader;
};

TEST_F(HostileHost, AReadReturnsAsSoonAsItsScansAreThere) {
  CountingClock clock;
  const qlt::platform::ScopedClock installed(clock);
  OpenLoadFind();
  ASSERT_EQ(StartAcq(100), 0);
  clock.m_reader = std::this_thread::get_id();
  clock.m_readerSleeps = 0;
  clock.m_waits = 0;
  std::thread pusher([&] {
    // The scans come while the read waits for them.
    while (clock.m_waits.load() == 0 && clock.m_readerSleeps.load() == 0) std::this_thread::yield();
    m_unit->PushScans(100);
  });
  std::vector<float> values(300);
  int scans = 100, marker;
  EXPECT_EQ(ReadDataFromDevice(&scans, &marker, nullptr, 0, values.data(), 300), 0);
  pusher.join();
  EXPECT_EQ(scans, 100);
  EXPECT_EQ(clock.m_readerSleeps.load(), 0) << "the read polled instead of waiting for the arrival";
  clock.m_reader = {};
  StopAcq();
  CloseQueltDevice();
}

// Settings no read can work with are refused by every family alike, with 16 and a trace line:
// no scans a read (a read could never deliver one), more scans a read than one read's counts
// hold, and a speed so low that the unit's frame passes what its link can carry.
TEST_F(HostileHostVirtual, UnusableScanCountsAndSpeedsGive16OnEveryFamily) {
  const std::string recording = m_dir.Write(
      "run.qltply", settings_test::MakeZip({{"playback.txt", "SPEED 40\nNUM_CHANNELS 1\nEND_HEADER\n0.5\n0.25\n"}}));
  const std::string trace = m_dir.Write("trace.txt", "");
  const std::string families[] = {"QLT918", "QX-T4N", "QX-ECG12", "QLT610", "QLT738", "Corpella", "QX-NIBP",
                                  "QLT814", "QLT628", "QLT724", "PR-610", "QX-610F", "UWK910", "PO2-610",
                                  "QX-EEG", "NeoNatal Mouse", "QX-VX", "TRELO", "QX-VX-SKEV", "Morva-Acquisition",
                                  "QXR-ECG", "Quelt Talvo", "FILE:" + recording};
  for (const std::string& family : families) {
    SCOPED_TRACE(family);
    qlt::usb::SetBackend(qlt::emu::MakeBusFromNames(family));
    ASSERT_TRUE(OpenQueltDevice(trace.c_str()));
    int model;
    char name[32], instance[256];
    ASSERT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
    EXPECT_EQ(StartAcq(0), 16);
    EXPECT_NE(ReadTextFile(trace).find("StartAcq: 0 scans a read: a read could never deliver a scan\n"),
              std::string::npos);
    EXPECT_EQ(StartAcq(std::numeric_limits<unsigned>::max()), 16);
    DaqSingleton->m_settings.m_samplingSpeed = 1e-30;
    EXPECT_EQ(StartAcq(10), 16);
    StopAcq();
    CloseQueltDevice();
  }
}

}  // namespace
