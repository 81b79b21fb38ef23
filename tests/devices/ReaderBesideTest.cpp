// A host that reads on one thread and drives its units from another, on the emulated bus: a read's
// wait holds no call of the other thread back, and the reads hand over what they would have.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/SettingsTestSupport.h"
#include "emulator/EmulatedBus.h"
#include "emulator/EmulatedUnit.h"
#include "emulator/Registry.h"
#include "platform/Clock.h"
#include "platform/usb/UsbBackend.h"
#include "qltDAQ.h"
#include "support/ChainOutputs.h"
#include "support/ReaderBeside.h"
#include "util/Status.h"

namespace {

using qlt::emu::EmulatedUnit;

class ReaderBeside : public ::testing::Test {
 protected:
  void TearDown() override {
    StopAcq();
    CloseQueltDevice();
    qlt::usb::SetBackend(nullptr);
  }
  // The units of `names` on a new bus, paced on the clock, found and set to record the first
  // input of each; the values of a scan.
  int Find(const std::vector<const char*>& names) {
    m_units.clear();
    for (const char* n : names) {
      m_units.push_back(qlt::emu::MakeUnit(n));
      EXPECT_NE(m_units.back(), nullptr) << n;
      if (m_units.back() == nullptr) return 0;
      m_units.back()->SetPacing(qlt::emu::StreamPacing::kPaced);
    }
    qlt::usb::SetBackend(std::make_shared<qlt::emu::EmulatedBus>(m_units));
    return qlt::test::FindFirstInputOfEveryUnit(m_units.size());
  }

  qlt::platform::ScopedVirtualClock m_clock;
  settings_test::TempDir m_dir;
  std::vector<std::shared_ptr<EmulatedUnit>> m_units;
};

TEST_F(ReaderBeside, CallsOfASecondThreadRunAsWithNoReadUnderWay) {
  const std::string record =
      m_dir.Write("record.txt", "DAC_PARAMETERS:0:0:5:0:0:0:0.001:0:0:0:1:1:10:1:0.1:0.1:5:0:0:0\n");
  const std::vector<std::vector<const char*>> setups = {{"QLT918"}, {"QX-VX"}, {"PR-610"}, {"QLT918", "QLT610"}};
  for (const auto& names : setups) {
    SCOPED_TRACE(names.size() > 1 ? std::string(names[0]) + "," + names[1] : std::string(names[0]));
    TearDown();
    const int width = Find(names);
    ASSERT_GT(width, 0);
    qlt::test::CallsBesideAReaderRunAsAlone(qlt::test::SecondThreadCalls(record), width);
    if (HasFatalFailure()) return;
  }
}

// A call that ends or replaces the recording, from the test's thread while a reader thread waits
// in a read: the read returns at once with what had come, and the call runs.
TEST_F(ReaderBeside, ACallThatEndsTheRecordingEndsTheWaitingReadAtOnce) {
  const std::string archive = m_dir.Write(
      "settings.zip", settings_test::MakeZip({{"acq_setting.txt",
                                               "SPEED 100\nANALOG_CH_USED 1\nDAC_CHANNELS_USED 0\nDIN_CHANNELS_USED "
                                               "0\nNUM_CHANNELS 1\nEND_HEADER\nEND_ACQUISITION_SETTINGS\n"}}));
  int model = 0;
  char name[32] = {}, instance[32] = {};
  const struct {
    const char* name;
    std::function<int()> call;
    int status;
  } cases[] = {
      {"StopAcq", [] { return StopAcq(); }, 0},
      {"CloseQueltDevice", [] { return CloseQueltDevice() ? 0 : 1; }, 0},
      {"FindHardware", [&] { return FindHardware(&model, name, sizeof name, instance, sizeof instance); }, 0},
      {"StartAcq", [] { return StartAcq(qlt::test::kReaderScans); }, 0},
      {"LoadConfiguration", [&] { return LoadConfiguration(archive.c_str()); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    const int width = Find({"QLT918"});
    ASSERT_EQ(width, 1);
    ASSERT_EQ(StartAcq(qlt::test::kReaderScans), 0);
    qlt::test::ReaderThread reader(width);
    ASSERT_TRUE(reader.WaitReadsAndAWait(1));
    const size_t under = reader.Reads().size();
    const uint64_t from = qlt::platform::NowUs();
    EXPECT_EQ(c.call(), c.status);
    EXPECT_LE(qlt::platform::NowUs() - from, qlt::test::kOutputBoundUs);
    ASSERT_TRUE(reader.WaitReads(under + 1));
    const qlt::test::ReaderThread::Read ended = reader.Reads()[under];
    EXPECT_TRUE((ended.status == 0 && ended.scans > 0 && ended.scans <= qlt::test::kReaderScans) ||
                (ended.status == -3 && ended.scans == 0))
        << ended.status << " " << ended.scans;
    (void)StopAcq();
    ASSERT_TRUE(reader.WaitEnded());
  }
}

// Two reader threads on one recording take turns: every read hands over its scans, and their
// reads together are the recording read on one thread, each scan once. A ReadChannelData beside
// them gives the values of a read that returned.
TEST_F(ReaderBeside, TwoReadersTakeTurns) {
  const int width = Find({"QLT918"});
  ASSERT_EQ(width, 1);
  ASSERT_EQ(StartAcq(qlt::test::kReaderScans), 0);
  constexpr size_t kReads = 4;
  std::vector<std::vector<float>> alone;
  for (size_t k = 0; k < kReads; ++k) {
    alone.emplace_back(size_t(qlt::test::kReaderScans));
    int scans = qlt::test::kReaderScans, marker = -1;
    ASSERT_EQ(ReadDataFromDevice(&scans, &marker, nullptr, 0, alone.back().data(), qlt::test::kReaderScans), 0);
    ASSERT_EQ(scans, qlt::test::kReaderScans);
  }
  ASSERT_EQ(StopAcq(), 0);
  ASSERT_EQ(StartAcq(qlt::test::kReaderScans), 0);
  std::vector<float> channel(size_t(qlt::test::kReaderScans));
  unsigned count = unsigned(channel.size());
  int channelStatus = -1;
  {
    qlt::test::ReaderThread first(width), second(width);
    ASSERT_TRUE(first.WaitReads(1));
    channelStatus = ReadChannelData(0, channel.data(), &count);
    ASSERT_TRUE(first.WaitReads(kReads));
    ASSERT_TRUE(second.WaitReads(kReads));
    EXPECT_EQ(StopAcq(), 0);
    ASSERT_TRUE(first.WaitEnded());
    ASSERT_TRUE(second.WaitEnded());
    std::vector<std::vector<float>> reads = first.WholeReads();
    const std::vector<std::vector<float>> more = second.WholeReads();
    reads.insert(reads.end(), more.begin(), more.end());
    for (const auto* one : {&first, &second}) qlt::test::ExpectWholeReadsUntilTheStop(one->Reads(), kReads);
    std::vector<int> taken(kReads, 0);
    for (const auto& read : reads)
      for (size_t k = 0; k < kReads; ++k) taken[k] += read == alone[k] ? 1 : 0;
    EXPECT_EQ(taken, std::vector<int>(kReads, 1)) << "each scan handed over once";
    EXPECT_EQ(channelStatus, 0);
    EXPECT_EQ(count, unsigned(qlt::test::kReaderScans));
    bool ofARead = false;
    for (const auto& read : reads) ofARead = ofARead || read == channel;
    EXPECT_TRUE(ofARead) << "the channel's values are those of a read that returned";
  }
}

// Two QLT918s, the second's reads stalled 2.5 s, and a reader thread waiting in a read: the level
// gives 31 at its deadline, the first unit takes it at once, and the stalled unit never takes it.
TEST_F(ReaderBeside, AStalledUnitHoldsNoOtherUnitBackBesideAWaitingRead) {
  const int width = Find({"QLT918", "QLT918"});
  ASSERT_EQ(width, 2);
  ASSERT_EQ(StartAcq(qlt::test::kReaderScans), 0);
  qlt::test::ReaderThread reader(width);
  ASSERT_TRUE(reader.WaitReadsAndAWait(1));
  const uint64_t before = qlt::platform::NowUs();
  m_units[1]->SilentUntil(before + 2500000);
  ASSERT_TRUE(qlt::test::ReaderWaitsInARead(*m_units[1]));
  const size_t tookBefore = m_units[0]->BulkOut().size();
  const uint64_t stalledTried = m_units[1]->BulkOutAttempts();
  const uint64_t from = qlt::platform::NowUs();
  EXPECT_EQ(SetAnalogOutputValue(0, 2.0f), qlt::kBulkWriteFailed);
  const uint64_t took = qlt::platform::NowUs() - from;
  EXPECT_GE(took, 1000000u);
  EXPECT_LE(took, qlt::test::kOutputBoundUs);
  const std::vector<qlt::emu::BulkOutRecord> taken = m_units[0]->BulkOut();
  ASSERT_EQ(taken.size(), tookBefore + 1) << "the first unit took its level";
  EXPECT_LE(taken.back().atUs - from, 100000u) << "at once";
  EXPECT_EQ(m_units[1]->BulkOutAttempts(), stalledTried) << "the stalled unit's level never goes out";
  EXPECT_EQ(StopAcq(), 0);
  ASSERT_TRUE(reader.WaitEnded());
}

}  // namespace

namespace {

// On the system clock: a search from another thread, each of whose requests takes 10 ms, is
// under way: GetSamplingSpeed waits for it and gives the unit's speed, also after a close.
TEST(SamplingSpeedBesideASearch, WaitsForASearchUnderWayOnAnotherThread) {
  auto unit = qlt::emu::MakeUnit("QLT918");
  ASSERT_NE(unit, nullptr);
  qlt::usb::SetBackend(std::make_shared<qlt::emu::EmulatedBus>(std::vector<std::shared_ptr<EmulatedUnit>>{unit}));
  struct Closed {
    ~Closed() {
      CloseQueltDevice();
      qlt::usb::SetBackend(nullptr);
    }
  } closed;
  ASSERT_TRUE(OpenQueltDevice(nullptr));
  int model = 0;
  char name[32] = {}, instance[32] = {};
  ASSERT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
  float found = 0, unitValue = 0;
  char flag = 1;
  ASSERT_EQ(GetSamplingSpeed(&found, &unitValue, &flag), 0);
  ASSERT_GT(found, 0.0f);
  CloseQueltDevice();
  unit->SlowControl(10000);
  const uint64_t before = unit->RequestCount();
  std::thread search([] {
    int m = 0;
    char n[32] = {}, i[32] = {};
    EXPECT_TRUE(OpenQueltDevice(nullptr));
    EXPECT_EQ(FindHardware(&m, n, sizeof n, i, sizeof i), 0);
  });
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (unit->RequestCount() == before && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  float maxSpeed = 0;
  EXPECT_EQ(GetSamplingSpeed(&maxSpeed, &unitValue, &flag), 0);
  search.join();
  unit->SlowControl(0);
  EXPECT_EQ(maxSpeed, found) << "the search under way answered it";
}

}  // namespace
