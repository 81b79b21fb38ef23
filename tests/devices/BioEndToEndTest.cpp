// Whole acquisitions through the C API against the emulated biopotential and stimulator
// units (QLT610, QLT610Z, QLT738): settings archive, search, start, calibrated reads against
// the default signal, output read-back, digital loopback, stop; and a QLT738 + QLT610 chain.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "config/SettingsTestSupport.h"
#include "emulator/EmulatedBus.h"
#include "emulator/qlt610/EmulatedQlt610.h"
#include "emulator/qlt738/EmulatedQlt738.h"
#include "platform/Clock.h"
#include "platform/usb/UsbBackend.h"
#include "QltDaq.h"
#include "qltDAQ.h"
#include "support/AcquisitionSupport.h"
#include "util/Status.h"

namespace {

using qlt::emu::EmulatedQlt610;
using qlt::emu::EmulatedQlt738;
using qlt::emu::EmulatedUnit;

std::string Member(int speed, const char* analogUsed, const char* dacUsed, const char* digInUsed, int channels) {
  return "SPEED " + std::to_string(speed) + "\nANALOG_CH_USED " + analogUsed + "\nDAC_CHANNELS_USED " + dacUsed +
         "\nDIN_CHANNELS_USED " + digInUsed + "\nNUM_CHANNELS " + std::to_string(channels) +
         "\nEND_HEADER\nEND_ACQUISITION_SETTINGS\n";
}

// How well channel values follow a sine of `amplitude` and `hertz` sampled at `rate`, allowing
// the lag of the input modes' anti-alias filters: the whole-sample lag (at most `maxLag`) that
// fits values `settle` and on best, and the largest deviation at that lag.
struct SineFit {
  int lag = -1;
  double error = 1e30;
};
SineFit FitSine(const std::vector<float>& v, size_t first, size_t stride, int count, double amplitude, double hertz,
                double rate, int maxLag, int settle) {
  SineFit best;
  for (int lag = 0; lag <= maxLag; ++lag) {
    double worst = 0;
    for (int s = settle; s < count; ++s) {
      const double expected = amplitude * std::sin(2.0 * std::numbers::pi * hertz * (s - lag) / rate);
      worst = std::max(worst, std::abs(v[first + stride * size_t(s)] - expected));
    }
    if (worst < best.error) best = {lag, worst};
  }
  return best;
}

class BioEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    m_bus = std::make_shared<qlt::emu::EmulatedBus>();
    qlt::usb::SetBackend(m_bus);
  }
  void TearDown() override {
    StopAcq();
    CloseQueltDevice();
    qlt::usb::SetBackend(nullptr);
  }
  template <class Unit>
  std::shared_ptr<Unit> Add(std::shared_ptr<Unit> unit) {
    unit->SetPacing(qlt::emu::StreamPacing::kOnDemand);
    m_bus->Add(unit);
    return unit;
  }
  // Loads the member, finds the units and starts; the first unit's model and instance name.
  void Start(const std::string& member, int scansPerRead, int expectModel, const char* expectName,
             const char* expectInstance) {
    const std::string path = m_dir.Write("settings.zip", settings_test::MakeZip({{"unit acq_setting.txt", member}}));
    ASSERT_TRUE(OpenQueltDevice(nullptr));
    ASSERT_EQ(LoadConfiguration(path.c_str()), 0);
    int model = 0;
    char name[32] = {}, instance[32] = {};
    ASSERT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
    EXPECT_EQ(model, expectModel);
    EXPECT_STREQ(name, expectName);
    EXPECT_STREQ(instance, expectInstance);
    ASSERT_EQ(StartAcq(scansPerRead), 0);
  }
  // Pushes `push[i]` hardware scans on unit i and reads `scans` output scans in one call.
  std::vector<float> Read(const std::vector<std::pair<std::shared_ptr<EmulatedUnit>, int>>& push, int scans,
                          int perScan, int* marker = nullptr, std::string* mark = nullptr) {
    for (auto& [unit, n] : push) unit->PushScans(uint64_t(n));
    std::vector<float> values(size_t(scans * perScan), -99.0f);
    int got = scans, localMarker = -1;
    char text[32] = {};
    EXPECT_EQ(ReadDataFromDevice(&got, marker ? marker : &localMarker, text, sizeof text, values.data(),
                                 int(values.size())),
              0);
    EXPECT_EQ(got, scans);
    if (mark) *mark = text;
    return values;
  }

  qlt::platform::ScopedVirtualClock m_clock;
  std::shared_ptr<qlt::emu::EmulatedBus> m_bus;
  settings_test::TempDir m_dir;
};

TEST_F(BioEndToEnd, Qlt610AndQlt610ZRecordDriveTheirOutputAndStop) {
  struct Case {
    uint16_t productId;
    int model;
    const char* name;
    double amplitude;  // 10 % of the first mode's display maximum (mV or uV)
    double tolerance;  // a few counts of the range
    uint16_t filterWord;  // first mode: high-pass code | (gain code + 1) << 2
    uint16_t lowPassIndex;
  };
  const Case cases[] = {{EmulatedQlt610::kProductId610, 17, "QLT610", 2.0, 0.003, 0x34, 3},     // 0.5 Hz, gain 4, 30 Hz
                        {EmulatedQlt610::kProductId610Z, 30, "QLT610Z", 20.0, 0.03, 0x3C, 21}};  // 0.5 Hz, gain 6, 2 kHz
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_bus = std::make_shared<qlt::emu::EmulatedBus>();
    qlt::usb::SetBackend(m_bus);
    auto unit = Add(std::make_shared<EmulatedQlt610>(c.productId));
    // 10 kHz: one unit scan per value.
    Start(Member(10000, "1", "1", "1", 3), 2000, c.model, c.name, "2018B0123NF03");
    EXPECT_EQ(unit->ScanRate(), 10000.0);
    EXPECT_EQ(unit->WordsPerScan(), 3u);
    EXPECT_EQ(unit->FilterWord(), c.filterWord);
    EXPECT_EQ(unit->LowPassIndex(), c.lowPassIndex);

    std::vector<float> v = Read({{unit, 2000}}, 2000, 3);
    // The input modes filter at a fifth of the Nyquist frequency: the values lag a little.
    const SineFit fit = FitSine(v, 0, 3, 2000, c.amplitude, 1.0, 10000.0, 50, 200);
    EXPECT_LT(fit.lag, 50);
    EXPECT_LT(fit.error, c.tolerance) << fit.lag;
    for (int s = 0; s < 2000; ++s) {
      ASSERT_NEAR(v[size_t(3 * s + 1)], 0.0, 0.001) << s;
      ASSERT_EQ(v[size_t(3 * s + 2)], 0.0f) << s;
    }

    // The call returns once its packet went out between the reader's reads: the unit streams
    // meanwhile (an on-demand unit brings no scan, so no read would end).
    // The lines first: the scans paced meanwhile carry them.
    ASSERT_EQ(SetDigitalOutput(0x5), 0);
    EXPECT_EQ(unit->DigitalOutputs(), 0x5);
    unit->SetPacing(qlt::emu::StreamPacing::kPaced);
    ASSERT_EQ(SetAnalogOutputValue(0, 2.5f), 0);
    unit->SetPacing(qlt::emu::StreamPacing::kOnDemand);
    Read({{unit, 100}}, 100, 3);  // scans the reader fetched before the change
    v = Read({{unit, 100}}, 100, 3);
    for (int s = 0; s < 100; ++s) {
      ASSERT_NEAR(v[size_t(3 * s + 1)], 2.5, 0.001) << s;
      ASSERT_EQ(v[size_t(3 * s + 2)], 5.0f) << s;
    }
    EXPECT_NEAR(EmulatedQlt610::LevelVoltsOf(unit->OutputLevel()), 2.5, 0.001);
    ASSERT_EQ(StopAcq(), 0);
    EXPECT_FALSE(unit->Sampling());
    CloseQueltDevice();
  }
}

TEST_F(BioEndToEnd, Qlt738RecordsDrivesBothStimulatorsAndReportsCompliance) {
  auto unit = Add(std::make_shared<EmulatedQlt738>());
  // Bio inputs 1 and 2, general input 3, the LV DAC and the current stimulator, digital inputs.
  Start(Member(1000, "111", "11", "1", 6), 200, 16, "QLT738", "QLT738-0001F4");
  EXPECT_EQ(unit->ScanRate(), 1000.0);
  EXPECT_EQ(unit->WordsPerScan(), 5u);  // the status word carries the digital inputs
  EXPECT_EQ(unit->ModeBits(), 3);
  EXPECT_EQ(unit->ChannelMask(), 7);

  // The driver skips the unit's first scan: value s is unit scan s + 1.
  std::vector<float> v = Read({{unit, 201}}, 200, 6);
  for (int s = 0; s < 200; ++s) {
    const double t = (s + 1) / 1000.0;
    for (int k = 0; k < 3; ++k)
      ASSERT_NEAR(v[size_t(6 * s + k)], EmulatedQlt738::SignalValue(k, t), k < 2 ? 0.05 : 0.001) << s << " " << k;
    ASSERT_NEAR(v[size_t(6 * s + 3)], 0.0, 0.001) << s;
    ASSERT_EQ(v[size_t(6 * s + 4)], 0.0f) << s;
    ASSERT_EQ(v[size_t(6 * s + 5)], 0.0f) << s;
  }

  // The call returns once its packet went out between the reader's reads: the unit streams
  // meanwhile (an on-demand unit brings no scan, so no read would end).
  unit->SetPacing(qlt::emu::StreamPacing::kPaced);
  ASSERT_EQ(SetAnalogOutputValue(0, 2.5f), 0);   // LV DAC
  ASSERT_EQ(SetAnalogOutputValue(1, 10.0f), 0);  // 10 mA from the current stimulator
  unit->SetPacing(qlt::emu::StreamPacing::kOnDemand);
  ASSERT_EQ(SetDigitalOutput(0x12), 0);
  EXPECT_EQ(unit->DigitalOutputs(), 0x12);
  Read({{unit, 100}}, 100, 6);  // the blocks travel after the reader's read in progress
  EXPECT_TRUE(unit->StimulusOn());
  int marker = -1;
  std::string mark;
  v = Read({{unit, 100}}, 100, 6, &marker, &mark);
  for (int s = 0; s < 100; ++s) {
    ASSERT_NEAR(v[size_t(6 * s + 3)], 2.5, 0.001) << s;
    ASSERT_NEAR(v[size_t(6 * s + 4)], 10.05, 0.0001) << s;
    ASSERT_EQ(v[size_t(6 * s + 5)], 18.0f) << s;
  }
  EXPECT_EQ(marker, -1);
  EXPECT_EQ(mark, "");

  // 10 mA into 20 kOhm needs 200 V: out of compliance, reported once with its scan.
  unit->SetLoadOhms(20000.0);
  Read({{unit, 100}}, 100, 6);
  marker = -1;
  v = Read({{unit, 100}}, 100, 6, &marker, &mark);
  EXPECT_EQ(marker, 0);
  EXPECT_EQ(mark, "Out of Compliance");
  EXPECT_NEAR(v[4], 10.05, 0.0001);

  ASSERT_EQ(StopAcq(), 0);
  EXPECT_FALSE(unit->Sampling());
  EXPECT_FALSE(unit->StimulusOn());
  EXPECT_EQ(unit->LevelCode(), 0x7FFF);
}

TEST_F(BioEndToEnd, Qlt738AndQlt610ChainTakeTheirSyncRoles) {
  auto master = Add(std::make_shared<EmulatedQlt738>());
  auto slave = Add(std::make_shared<EmulatedQlt610>(EmulatedQlt610::kProductId610));
  slave->SetSyncInput(true);  // the QLT738's sync output is wired to the QLT610's sync input
  // QLT738 inputs 1 and 3 (global 0, 2), the QLT610's input (global 10) and its read-back
  // (global stimulator 2); the channel strings run from the highest global index down.
  Start(Member(1000, "10000000101", "100", "0", 4), 100, 16, "QLT738", "QLT738-0001F4_0");
  EXPECT_EQ(master->SyncMode(), 1);  // master
  EXPECT_EQ(slave->SyncMode(), 2);   // last slave
  EXPECT_EQ(master->SyncOut(), 0);   // released after the chain was built
  EXPECT_EQ(slave->ScanRate(), 1000.0);

  const std::vector<float> v = Read({{master, 101}, {slave, 100}}, 100, 4);
  const SineFit fit = FitSine(v, 2, 4, 100, 2.0, 1.0, 1000.0, 10, 20);
  EXPECT_LT(fit.lag, 10);
  EXPECT_LT(fit.error, 0.01) << fit.lag;  // within half a sample of the best lag
  for (int s = 0; s < 100; ++s) {
    ASSERT_NEAR(v[size_t(4 * s)], EmulatedQlt738::SignalValue(0, (s + 1) / 1000.0), 0.05) << s;
    ASSERT_NEAR(v[size_t(4 * s + 1)], EmulatedQlt738::SignalValue(2, (s + 1) / 1000.0), 0.001) << s;
    ASSERT_NEAR(v[size_t(4 * s + 3)], 0.0, 0.001) << s;
  }
  ASSERT_EQ(StopAcq(), 0);
  EXPECT_FALSE(master->Sampling());
  EXPECT_FALSE(slave->Sampling());
}

// The current stimulator's read-back is built by the library: each scan reads the level the
// unit had when it sampled the scan. Scans that piled up in the ring before a new level went
// out read the old level, the scans the unit sampled after the block the new one; a block that
// never reached the unit (31), a level or a refired record, changes no scan.
class Qlt738ReadBack : public BioEndToEnd {
 protected:
  static constexpr uint64_t kScanBytes = 4;  // input 1 and the status word
  static constexpr float kFiveMa = 5.0f * 1.005f;
  static constexpr float kEightMa = 8.0f * 1.005f;

  // Input 1 and the current stimulator's read-back at 1000 scans/s.
  void StartReadBack() {
    m_unit = Add(std::make_shared<EmulatedQlt738>());
    Start(Member(1000, "1", "10", "0", 2), 4000, 16, "QLT738", "QLT738-0001F4");
    ASSERT_EQ(m_unit->WordsPerScan() * 2, kScanBytes);
  }
  // A call whose block goes out between the reader's reads: the unit streams meanwhile.
  template <class Call>
  int Streaming(Call call) {
    m_unit->SetPacing(qlt::emu::StreamPacing::kPaced);
    const int r = call();
    m_unit->SetPacing(qlt::emu::StreamPacing::kOnDemand);
    return r;
  }
  // Every scan the host's reader has received, read back: the stimulator value of each, by
  // the unit's scan number (the driver skips scan 0); empty when the read did not give them all.
  std::vector<float> ReadBackOfEveryScan() { return qlt::test::SecondValueOfEveryScan(*m_unit, kScanBytes); }
  // Pushes scans until the host's reader has handed on the unit's scans before `scan` (the
  // driver's scan u is the stream's bytes from u * kScanBytes on), so that ReadBackOfEveryScan
  // reads them: the unit may hold scans it sampled while paced that the reader has not read yet.
  bool ReaderHasRead(uint64_t scan) { return qlt::test::PushUntilHandedOn(*m_unit, scan * kScanBytes, kScanBytes); }

  // The read-back of every scan from `from` on reads 5 mA before `at8` and 8 mA from `at8` on:
  // the emulated bus says what the unit held when it took the block, so the switch is exact.
  static void ExpectSwitchAt(const std::vector<float>& readBack, uint64_t from, uint64_t at8) {
    ASSERT_GE(readBack.size(), at8 + 100);
    for (uint64_t u = std::max<uint64_t>(from, 1); u < readBack.size(); ++u)
      ASSERT_NEAR(readBack[u], u < at8 ? kFiveMa : kEightMa, 1e-4)
          << u << (u < at8 ? ": sampled before the unit took the block" : ": sampled after it");
  }

  std::shared_ptr<EmulatedQlt738> m_unit;
};

// A level whose block the unit takes only after the call's bound (its transfer takes 1.3 s)
// went out: the call gives 0, and the read-back switches where the unit took the block.
TEST_F(Qlt738ReadBack, ABlockTheUnitTakesAfterTheBoundCountsAsTaken) {
  StartReadBack();
  ASSERT_EQ(Streaming([] { return SetAnalogOutputValue(1, 5.0f); }), 0);
  ASSERT_TRUE(qlt::test::PushToReader(*m_unit, 300, kScanBytes));
  const uint64_t at5 = m_unit->StimBlockScans().at(0);
  m_unit->SlowBulkOut(1, 1300000);
  const uint64_t before = m_clock.clock().NowUs();
  EXPECT_EQ(Streaming([] { return SetAnalogOutputValue(1, 8.0f); }), 0);
  EXPECT_GE(m_clock.clock().NowUs() - before, 1300000u);
  ASSERT_EQ(m_unit->StimBlocks().size(), 2u);
  const uint64_t at8 = m_unit->StimBlockScans().at(1);
  ASSERT_TRUE(ReaderHasRead(at8 + 300));
  ExpectSwitchAt(ReadBackOfEveryScan(), at5, at8);
}

// A reader held up 300 ms when the level's block goes out: the scans the unit sampled before it
// took the block read the old level, however many wait unread on the unit.
TEST_F(Qlt738ReadBack, AReaderHeldUpStampsTheLevelWhereTheUnitTookIt) {
  StartReadBack();
  ASSERT_EQ(Streaming([] { return SetAnalogOutputValue(1, 5.0f); }), 0);
  ASSERT_TRUE(qlt::test::PushToReader(*m_unit, 100, kScanBytes));
  const uint64_t at5 = m_unit->StimBlockScans().at(0);
  m_unit->SetPacing(qlt::emu::StreamPacing::kPaced);
  m_unit->SetSilent(true);
  m_clock.clock().Advance(300000);
  const uint64_t heldAt = m_unit->BytesRead() / kScanBytes;
  m_unit->SetSilent(false);
  EXPECT_EQ(SetAnalogOutputValue(1, 8.0f), 0);
  m_unit->SetPacing(qlt::emu::StreamPacing::kOnDemand);
  ASSERT_EQ(m_unit->StimBlocks().size(), 2u);
  const uint64_t at8 = m_unit->StimBlockScans().at(1);
  EXPECT_GE(at8, heldAt + 200) << "the unit sampled on while its reader was held up";
  ASSERT_TRUE(ReaderHasRead(at8 + 300));
  ExpectSwitchAt(ReadBackOfEveryScan(), at5, at8);
}

// The unit's reads stall right after it took the level's block, 3 s and 15 s: the block went out,
// so the call gives 0 within its bound, and the read-back switches at the scan the unit took the
// block at once the unit sends again (a 15 s stall outlasts the pipe's time-out: the stream ends,
// and no scan read shows the level early).
TEST_F(Qlt738ReadBack, AStallOfTheReadsRightAfterTheBlockHoldsNoCall) {
  for (const uint64_t stallUs : {uint64_t{3000000}, uint64_t{15000000}}) {
    SCOPED_TRACE(stallUs);
    TearDown();
    SetUp();
    StartReadBack();
    ASSERT_EQ(Streaming([] { return SetAnalogOutputValue(1, 5.0f); }), 0);
    ASSERT_TRUE(qlt::test::PushToReader(*m_unit, 100, kScanBytes));
    const uint64_t at5 = m_unit->StimBlockScans().at(0);
    m_unit->StallReadsAfterBulkOut(1, stallUs);
    const uint64_t before = m_clock.clock().NowUs();
    m_unit->SetPacing(qlt::emu::StreamPacing::kPaced);
    EXPECT_EQ(SetAnalogOutputValue(1, 8.0f), 0);
    EXPECT_LE(m_clock.clock().NowUs() - before, CUSB::kQueuedWriteWaitMs * 1000) << "the stall holds no call";
    ASSERT_EQ(m_unit->StimBlocks().size(), 2u);
    const uint64_t at8 = m_unit->StimBlockScans().at(1);
    // The stall runs out on the clock; the unit then sends what it sampled meanwhile.
    m_clock.clock().Advance(stallUs + 100000);
    m_unit->SetPacing(qlt::emu::StreamPacing::kOnDemand);
    if (stallUs < uint64_t{CUSB::kPipeTimeoutMs} * 1000) {
      ASSERT_TRUE(ReaderHasRead(at8 + 100));
      ExpectSwitchAt(ReadBackOfEveryScan(), at5, at8);
    } else {
      const std::vector<float> readBack = ReadBackOfEveryScan();
      for (uint64_t u = std::max<uint64_t>(at5, 1); u < readBack.size(); ++u)
        ASSERT_NEAR(readBack[u], u < at8 ? kFiveMa : kEightMa, 1e-4) << u;
    }
  }
}

TEST_F(Qlt738ReadBack, ScansReadTheLevelInForceWhenTheyWereSampled) {
  StartReadBack();
  ASSERT_EQ(Streaming([] { return SetAnalogOutputValue(1, 5.0f); }), 0);
  const uint64_t at5 = m_unit->StimBlockScans().at(0);
  ASSERT_TRUE(ReaderHasRead(at5 + 300));
  const uint64_t received = m_unit->BytesRead() / kScanBytes;  // in the ring, unread
  ASSERT_EQ(Streaming([] { return SetAnalogOutputValue(1, 8.0f); }), 0);
  const std::vector<uint64_t> tookEffect = m_unit->StimBlockScans();
  ASSERT_EQ(tookEffect.size(), 2u);
  const uint64_t at8 = tookEffect[1];
  ASSERT_TRUE(ReaderHasRead(at8 + 300));
  ASSERT_GE(received, at5 + 300);
  ASSERT_LE(received, at8);

  const std::vector<float> readBack = ReadBackOfEveryScan();
  ASSERT_GE(readBack.size(), at8 + 300);
  for (uint64_t u = 1; u < readBack.size(); ++u) {
    const float r = readBack[u];
    if (u < at5) {
      ASSERT_EQ(r, 0.0f) << u;  // the stimulus was off
    } else if (u < received) {
      ASSERT_NEAR(r, kFiveMa, 1e-4) << u;
    } else {
      // Received after the block went out, sampled before the unit took it: the old level.
      ASSERT_NEAR(r, u < at8 ? kFiveMa : kEightMa, 1e-4) << u;
    }
  }
}

TEST_F(Qlt738ReadBack, ABlockThatDidNotGoOutChangesNoScan) {
  const std::string record =
      m_dir.Write("train.txt", "DAC_PARAMETERS:0:8:0:0:0:0:0.001:0.01:1:0:4:1:1:1:0.1:0.1:2:0:0:0\n");
  const struct {
    const char* name;
    std::function<int()> call;
  } cases[] = {
      {"a level", [] { return SetAnalogOutputValue(1, 8.0f); }},
      {"a refire of a new record",
       [&record] {
         EXPECT_EQ(SetAnalogOutputSequence(1, record.c_str()), 0);
         return RefireAnalogOutput(1);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    StartReadBack();
    ASSERT_EQ(Streaming([] { return SetAnalogOutputValue(1, 5.0f); }), 0);
    const uint64_t at5 = m_unit->StimBlockScans().at(0);
    ASSERT_TRUE(ReaderHasRead(at5 + 300));
    m_unit->FailBulkOutFrom(1);
    EXPECT_EQ(Streaming(c.call), qlt::kBulkWriteFailed);
    ASSERT_EQ(m_unit->StimBlocks().size(), 1u);  // the unit kept 5 mA

    const std::vector<float> readBack = ReadBackOfEveryScan();
    ASSERT_GE(readBack.size(), at5 + 300);
    for (uint64_t u = std::max<uint64_t>(at5, 1); u < readBack.size(); ++u)
      ASSERT_NEAR(readBack[u], kFiveMa, 1e-4) << u;
    // The failed write ended the stream: after its scans the reads say so.
    int got = 1, marker = -1;
    float value[2] = {};
    EXPECT_EQ(ReadDataFromDevice(&got, &marker, nullptr, 0, value, 2), qlt::kPipeFailure);
  }
}

}  // namespace
