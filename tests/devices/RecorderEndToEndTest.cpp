// Whole acquisitions through the C API against the emulated recorders: their own inputs, the
// channels of plugged sensor modules, the outputs read back and the digital lines.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "config/SettingsTestSupport.h"
#include "emulator/EmulatedBus.h"
#include "emulator/Registry.h"
#include "emulator/recorder/EmulatedRecorder.h"
#include "platform/Clock.h"
#include "platform/usb/UsbBackend.h"
#include "qltDAQ.h"
#include "support/AcquisitionSupport.h"

namespace {

using qlt::emu::EmulatedRecorder;

class RecorderEndToEnd : public ::testing::Test {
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
  std::shared_ptr<EmulatedRecorder> Add(uint16_t productId, const std::string& modules = "") {
    auto unit = std::make_shared<EmulatedRecorder>(productId);
    unit->SetPacing(qlt::emu::StreamPacing::kOnDemand);
    EXPECT_TRUE(unit->Bank().PlugAll(modules));
    m_bus->Add(unit);
    return unit;
  }
  // Opens, loads a settings member at 1000 Hz and searches; returns the model code.
  int Open(const std::string& analog, const std::string& dacs, const std::string& digIn, int channels,
           std::string* name = nullptr) {
    EXPECT_TRUE(OpenQueltDevice(nullptr));
    const std::string member = "SPEED 1000\nANALOG_CH_USED " + analog + "\nDAC_CHANNELS_USED " + dacs +
                               "\nDIN_CHANNELS_USED " + digIn + "\nNUM_CHANNELS " + std::to_string(channels) +
                               "\nEND_HEADER\nEND_ACQUISITION_SETTINGS\n";
    const std::string path = m_dir.Write("settings.zip", settings_test::MakeZip({{"unit acq_setting.txt", member}}));
    EXPECT_EQ(LoadConfiguration(path.c_str()), 0);
    int model = 0;
    char text[96] = {}, instance[32] = {};
    EXPECT_EQ(FindHardware(&model, text, sizeof text, instance, sizeof instance), 0);
    if (name != nullptr) *name = text;
    return model;
  }
  std::vector<float> Read(EmulatedRecorder& unit, int scans, int perScan) {
    EXPECT_TRUE(qlt::test::PushToReader(unit, uint64_t(scans), uint64_t(2 * perScan)));
    std::vector<float> values(size_t(scans * perScan), -99.0f);
    int got = scans, marker = -1;
    char text[16] = {};
    EXPECT_EQ(ReadDataFromDevice(&got, &marker, text, sizeof text, values.data(), int(values.size())), 0);
    EXPECT_EQ(got, scans);
    return values;
  }
  // The high end of an analog input's first mode.
  static float RangeHigh(unsigned channel) {
    float high = 0, low = 0, hp = 0, lp = 0;
    char units[16] = {}, mode[32] = {};
    EXPECT_EQ(GetAnalogInputInfo(channel, 0, &high, &low, &hp, &lp, units, sizeof units, mode, sizeof mode), 0);
    return high;
  }

  qlt::platform::ScopedVirtualClock m_clock;
  std::shared_ptr<qlt::emu::EmulatedBus> m_bus;
  settings_test::TempDir m_dir;
};

TEST_F(RecorderEndToEnd, TwoPortRecorderRecordsItsInputsOutputsAndLines) {
  auto unit = Add(EmulatedRecorder::kQxVx);
  unit->SetDigitalInputs(0x5A);
  // Inputs 1-7, 9 and 10 (input 8's probe modes filter at 10 Hz), S1 and Dout, the lines.
  const std::vector<int> inputs = {0, 1, 2, 3, 4, 5, 6, 8, 9};
  const int perScan = int(inputs.size()) + 3;
  std::string name;
  ASSERT_EQ(Open("1101111111", "1001", "1", perScan, &name), 22);  // input 1 rightmost
  EXPECT_EQ(name, "QX-VX");
  int numAnalog = 0, numDacs = 0, numDigIn = 0, numDigOut = 0;
  ASSERT_EQ(GetNumChannels(&numAnalog, &numDacs, &numDigIn, &numDigOut), 0);
  EXPECT_EQ(numAnalog, 10);
  EXPECT_EQ(numDacs, 4);
  EXPECT_EQ(numDigIn, 8);
  EXPECT_EQ(numDigOut, 8);
  EXPECT_EQ(RangeHigh(2), 10.0f);
  ASSERT_EQ(StartAcq(200), 0);
  EXPECT_NEAR(unit->ScanRate(), 1000.0, 1e-9);

  std::vector<float> v = Read(*unit, 200, perScan);
  for (int s = 0; s < 200; ++s) {
    const float* scan = &v[size_t(perScan * s)];
    for (size_t j = 0; j < inputs.size(); ++j) {
      const int k = inputs[j];
      const double tolerance = k == 1 ? 0.02 : 0.001;  // pressure: 0.019 mmHg per count
      ASSERT_NEAR(scan[j], EmulatedRecorder::InputValue(true, k, s / 1000.0), tolerance) << s << " input " << k + 1;
    }
    ASSERT_NEAR(scan[inputs.size()], 0.0, 0.02) << s;    // S1 at mid-scale after the set-up
    ASSERT_EQ(scan[inputs.size() + 2], float(0x5A)) << s;  // the lines, not the word's high byte
  }

  ASSERT_EQ(SetAnalogOutputValue(0, 2.5f), 0);
  ASSERT_EQ(SetDigitalOutput(0xA5), 0);
  EXPECT_EQ(unit->DigitalOutput(), 0x5A);  // wired with the nibbles exchanged
  v = Read(*unit, 50, perScan);
  for (int s = 0; s < 50; ++s) {
    ASSERT_NEAR(v[size_t(perScan * s) + inputs.size()], 2.5, 0.002) << s;
    ASSERT_EQ(v[size_t(perScan * s) + inputs.size() + 1], 165.0f) << s;  // Dout reads back 0xA5
  }
  ASSERT_EQ(StopAcq(), 0);
  EXPECT_FALSE(unit->Streaming());
  EXPECT_EQ(unit->OutputWordAt(0, 1e9), EmulatedRecorder::kDacZero[0]);  // DACs to 0 V at the stop
}

}  // namespace
