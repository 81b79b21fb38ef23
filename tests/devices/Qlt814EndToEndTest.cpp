// Whole acquisitions through the C API against emulated 24-bit units: every model alone
// (4, 8 and 16 inputs), the trigger mark, and a chain with a QLT918.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/SettingsTestSupport.h"
#include "emulator/EmulatedBus.h"
#include "emulator/qlt814/EmulatedQlt814.h"
#include "emulator/qlt9xx/EmulatedQlt9xx.h"
#include "platform/Clock.h"
#include "platform/usb/UsbBackend.h"
#include "qltDAQ.h"
#include "support/AcquisitionSupport.h"

namespace {

using qlt::emu::EmulatedQlt814;
using qlt::emu::EmulatedQlt9xx;
using qlt::emu::EmulatedUnit;

class Qlt814EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { NewBus(); }
  void TearDown() override {
    Close();
    qlt::usb::SetBackend(nullptr);
  }
  void NewBus() {
    m_bus = std::make_shared<qlt::emu::EmulatedBus>();
    qlt::usb::SetBackend(m_bus);
  }
  static void Close() {
    StopAcq();
    CloseQueltDevice();
  }
  template <class Unit>
  std::shared_ptr<Unit> Add(const char* model) {
    auto unit = std::make_shared<Unit>(Unit::ProductIdOf(model));
    unit->SetPacing(qlt::emu::StreamPacing::kOnDemand);
    m_bus->Add(unit);
    return unit;
  }
  // Opens the library, loads a settings member at 1000 Hz (no decimation, so values are the
  // units' words calibrated) and searches; returns the master's model code.
  int Open(const std::string& analogUsed, const std::string& dacUsed, int channels, std::string* name = nullptr) {
    EXPECT_TRUE(OpenQueltDevice(nullptr));
    const std::string member = "SPEED 1000\nANALOG_CH_USED " + analogUsed + "\nDAC_CHANNELS_USED " + dacUsed +
                               "\nDIN_CHANNELS_USED 0\nNUM_CHANNELS " + std::to_string(channels) +
                               "\nEND_HEADER\nEND_ACQUISITION_SETTINGS\n";
    const std::string path = m_dir.Write("settings.zip", settings_test::MakeZip({{"unit acq_setting.txt", member}}));
    EXPECT_EQ(LoadConfiguration(path.c_str()), 0);
    int model = 0;
    char text[32] = {}, instance[32] = {};
    EXPECT_EQ(FindHardware(&model, text, sizeof text, instance, sizeof instance), 0);
    if (name != nullptr) *name = text;
    return model;
  }
  // A unit and the bytes of its scans.
  struct Stream {
    std::shared_ptr<EmulatedUnit> unit;
    uint32_t bytesPerScan;
  };
  static Stream Of(const std::shared_ptr<EmulatedQlt814>& u) { return {u, 4 * u->WordsPerScan()}; }
  static Stream Of(const std::shared_ptr<EmulatedQlt9xx>& u) { return {u, 2 * u->WordsPerScan()}; }
  // Pushes `scans` hardware scans on every unit, lets the readers take them, and reads them in
  // one call.
  static std::vector<float> Read(const std::vector<Stream>& units, int scans, int perScan, int* marker = nullptr,
                                 std::string* mark = nullptr) {
    for (const Stream& s : units) EXPECT_TRUE(qlt::test::PushToReader(*s.unit, uint64_t(scans), s.bytesPerScan));
    std::vector<float> values(size_t(scans * perScan), -99.0f);
    int got = scans, localMarker = -1;
    char text[16] = {};
    EXPECT_EQ(ReadDataFromDevice(&got, marker ? marker : &localMarker, text, sizeof text, values.data(),
                                 int(values.size())),
              0);
    EXPECT_EQ(got, scans);
    if (mark != nullptr) *mark = text;
    return values;
  }

  // Runs a call that sends an output block during the recording: the block goes out between
  // the reader's reads and the call waits for it, so the units stream on the test's clock
  // meanwhile, as a unit does (the scans they bring come before the next pushed ones).
  template <typename Call>
  static int WhileStreaming(const std::vector<Stream>& units, Call&& call) {
    for (const Stream& s : units) s.unit->SetPacing(qlt::emu::StreamPacing::kPaced);
    const int r = call();
    for (const Stream& s : units) s.unit->SetPacing(qlt::emu::StreamPacing::kOnDemand);
    return r;
  }

  qlt::platform::ScopedVirtualClock m_clock;
  std::shared_ptr<qlt::emu::EmulatedBus> m_bus;
  settings_test::TempDir m_dir;
};

TEST_F(Qlt814EndToEnd, EveryModelRecordsAndDrivesItsOutputs) {
  struct Case {
    const char* model;
    int code;
    int inputs;
  };
  const Case cases[] = {{"QLT814", 7, 4},        {"QLT818", 8, 8},        {"QLT826", 9, 16},
                        {"Vantrel4_24T", 202, 4}, {"Vantrel8_24T", 203, 8}, {"Vantrel16_24T", 204, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    NewBus();
    auto unit = Add<EmulatedQlt814>(c.model);
    const int n = c.inputs;
    const int perScan = n + 1;  // every input, then output 1's level
    std::string name;
    ASSERT_EQ(Open(std::string(size_t(n), '1'), "1", perScan, &name), c.code);
    EXPECT_EQ(name, c.model);
    int numAnalog = 0, numDacs = 0, numDigIn = 0, numDigOut = 0;
    ASSERT_EQ(GetNumChannels(&numAnalog, &numDacs, &numDigIn, &numDigOut), 0);
    EXPECT_EQ(numAnalog, n);
    EXPECT_EQ(numDacs, n);
    EXPECT_EQ(numDigIn, 0);
    EXPECT_EQ(numDigOut, 8);
    // The default signal's amplitude is 10 % of this range.
    float high = 0, low = 0, hp = 0, lp = 0;
    char units[16] = {}, mode[16] = {};
    ASSERT_EQ(GetAnalogInputInfo(0, 0, &high, &low, &hp, &lp, units, sizeof units, mode, sizeof mode), 0);
    EXPECT_EQ(high, 10.0f);
    ASSERT_EQ(StartAcq(200), 0);

    std::vector<float> v = Read({Of(unit)}, 200, perScan);
    for (int s = 0; s < 200; ++s) {
      for (int k = 0; k < n; ++k)
        ASSERT_NEAR(v[size_t(perScan * s + k)], EmulatedQlt814::SignalVolts(k, s / 1000.0), 1e-4) << s << " " << k;
      ASSERT_NEAR(v[size_t(perScan * s + n)], 0.0, 0.001) << s;
    }

    const uint32_t fired = unit->FireCount(0);
    ASSERT_EQ(WhileStreaming({Of(unit)}, [] { return SetAnalogOutputValue(0, 2.5f); }), 0);
    // The fire followed the block: the unit held the new level when the call returned.
    EXPECT_EQ(unit->FireCount(0), fired + 1);
    EXPECT_NEAR(unit->OutputVolts(0), 2.5, 0.001);
    ASSERT_EQ(SetDigitalOutput(0xA5), 0);
    EXPECT_EQ(unit->DigitalOutputs(), 0xA5);
    // The call returned once the block went out: the scans after it carry the new level.
    Read({Of(unit)}, 50, perScan);
    EXPECT_NEAR(unit->OutputVolts(0), 2.5, 0.001);
    v = Read({Of(unit)}, 100, perScan);
    for (int s = 0; s < 100; ++s) ASSERT_NEAR(v[size_t(perScan * s + n)], 2.5, 0.001) << s;

    ASSERT_EQ(StopAcq(), 0);
    EXPECT_FALSE(unit->Sampling());
    EXPECT_EQ(unit->DigitalOutputs(), 0);
    Close();
  }
}

TEST_F(Qlt814EndToEnd, TriggerMarkReachesTheHost) {
  auto unit = Add<EmulatedQlt814>("QLT818");
  ASSERT_EQ(Open("11", "0", 2), 8);
  ASSERT_EQ(StartAcq(100), 0);
  unit->SetTrigger(37);
  unit->SetTrigger(60);
  int marker = -1;
  std::string mark;
  Read({Of(unit)}, 100, 2, &marker, &mark);
  EXPECT_EQ(marker, 37);
  EXPECT_EQ(mark, "Trigger ");
  marker = -1;
  Read({Of(unit)}, 100, 2, &marker, &mark);
  EXPECT_EQ(marker, -1);
}

TEST_F(Qlt814EndToEnd, ChainedWithAQlt918) {
  auto first = Add<EmulatedQlt814>("QLT814");
  auto second = Add<EmulatedQlt9xx>("QLT918");
  // Inputs 1-2 of each unit (global 0, 1 and 4, 5), output 1 of each (global 0 and 4).
  ASSERT_EQ(Open("110011", "10001", 6), 7);
  int numAnalog = 0, numDacs = 0, numDigIn = 0, numDigOut = 0;
  ASSERT_EQ(GetNumChannels(&numAnalog, &numDacs, &numDigIn, &numDigOut), 0);
  EXPECT_EQ(numAnalog, 12);
  EXPECT_EQ(numDacs, 5);
  ASSERT_EQ(StartAcq(100), 0);

  std::vector<float> v = Read({Of(first), Of(second)}, 100, 6);
  for (int s = 0; s < 100; ++s) {
    const float* scan = &v[size_t(6 * s)];
    const double t = s / 1000.0;
    // Each unit's block: its inputs 1 and 2, then its output's level.
    ASSERT_NEAR(scan[0], EmulatedQlt814::SignalVolts(0, t), 1e-4) << s;
    ASSERT_NEAR(scan[1], EmulatedQlt814::SignalVolts(1, t), 1e-4) << s;
    ASSERT_NEAR(scan[2], 0.0, 0.001) << s;
    ASSERT_NEAR(scan[3], EmulatedQlt9xx::SignalVolts(0, t), 0.001) << s;
    ASSERT_NEAR(scan[4], EmulatedQlt9xx::SignalVolts(1, t), 0.001) << s;
    ASSERT_NEAR(scan[5], 0.0, 0.001) << s;
  }

  // Output 1 in each unit's own numbering: both units' first output.
  ASSERT_EQ(WhileStreaming({Of(first), Of(second)}, [] { return SetAnalogOutputValue(0, -3.0f); }), 0);
  Read({Of(first), Of(second)}, 50, 6);
  EXPECT_NEAR(first->OutputVolts(0), -3.0, 0.001);
  EXPECT_NEAR(second->OutputVolts(), -3.0, 0.001);
  v = Read({Of(first), Of(second)}, 50, 6);
  for (int s = 0; s < 50; ++s) {
    ASSERT_NEAR(v[size_t(6 * s + 2)], -3.0, 0.001) << s;
    ASSERT_NEAR(v[size_t(6 * s + 5)], -3.0, 0.001) << s;
  }
  EXPECT_EQ(first->WordsPerScan(), 3u);
  EXPECT_EQ(second->WordsPerScan(), 3u);
  ASSERT_EQ(StopAcq(), 0);
  EXPECT_FALSE(first->Sampling());
  EXPECT_FALSE(second->Sampling());
}

}  // namespace
