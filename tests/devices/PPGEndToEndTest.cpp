// The sensor-hub unit through the C API: found by its catalogue name, recording its pulse and
// the vitals set on the emulated hub, and bringing an older hub up to date at the start.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "devices/EmulatedApiSupport.h"
#include "emulator/Registry.h"
#include "emulator/ppg/EmulatedPPG.h"
#include "qltBase/devices/ppg/PPGDevice.h"
#include "qltDAQ.h"

namespace {

using qlt::emu::EmulatedPPG;

// Inputs 1-5 (pulse, saturation, systolic, diastolic, heart rate) at 500 Hz, first modes.
std::string Member() {
  std::string m =
      "SPEED 500\nANALOG_CH_USED 11111\nDAC_CHANNELS_USED 0\nDIN_CHANNELS_USED 0\nNUM_CHANNELS 5\nEND_HEADER\n"
      "AIN_CH_CALIBRATION_BEGIN\t5\n";
  for (int i = 1; i <= 5; ++i)
    m += "GENERAL:A" + std::to_string(i) + ":In" + std::to_string(i) + ":#:#:1:0:25:-25:1\nEND_CHANNEL_SETTING\n";
  return m + "CH_CALIBRATION_END\nEND_ACQUISITION_SETTINGS\n";
}

class PPGEndToEnd : public api_read::EmulatedApiTest {
 protected:
  void TearDown() override {
    unsetenv(CqltPPGDevice::kHubImageSetting);
    EmulatedApiTest::TearDown();
  }
  std::shared_ptr<EmulatedPPG> Unit() {
    auto unit = std::dynamic_pointer_cast<EmulatedPPG>(qlt::emu::MakeUnit("QX-NIBP"));
    unit->SetPacing(qlt::emu::StreamPacing::kOnDemand);
    m_bus->Add(unit);
    return unit;
  }
  void Find() {
    ASSERT_TRUE(OpenQueltDevice(nullptr));
    ASSERT_EQ(LoadConfiguration(Archive(Member()).c_str()), 0);
    int model = 0;
    char name[32] = {}, instance[32] = {};
    ASSERT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
    EXPECT_EQ(model, 51);
    EXPECT_STREQ(name, "QX-PPG-830");  // the unit's own name, not the catalogue's QX-NIBP
  }
};

TEST_F(PPGEndToEnd, RecordsPulseAndVitals) {
  auto unit = Unit();
  ASSERT_NE(unit, nullptr);
  unit->SetVitals({98, 118, 76, 64, 550});
  Find();
  int numAnalog = 0, numDacs = 0, numDigIn = 0, numDigOut = 0;
  ASSERT_EQ(GetNumChannels(&numAnalog, &numDacs, &numDigIn, &numDigOut), 0);
  EXPECT_EQ(numAnalog, 9);
  float high = 0, low = 0, highPass = 0, lowPass = 0;
  char units[16] = {}, label[32] = {};
  ASSERT_EQ(GetAnalogInputInfo(0, 0, &high, &low, &highPass, &lowPass, units, sizeof units, label, sizeof label), 0);
  EXPECT_FLOAT_EQ(high, 0.4f);
  EXPECT_STREQ(label, "Pulse Led1");
  ASSERT_EQ(StartAcq(500), 0);
  EXPECT_EQ(unit->Rate(), 500u);
  EXPECT_EQ(unit->Mask(), 0x1Fu);
  const std::vector<float> v = api_read::PushAndRead(std::vector{unit}, 500, 5);
  float peak = 0;
  for (int s = 0; s < 500; ++s) {
    peak = std::max(peak, v[size_t(5 * s)]);
    ASSERT_EQ(v[size_t(5 * s + 1)], 98.0f) << s;
    ASSERT_EQ(v[size_t(5 * s + 2)], 118.0f) << s;
    ASSERT_EQ(v[size_t(5 * s + 3)], 76.0f) << s;
    ASSERT_EQ(v[size_t(5 * s + 4)], 64.0f) << s;
  }
  EXPECT_NEAR(peak, 0.04f, 0.003f);
  ASSERT_EQ(StopAcq(), 0);
  EXPECT_FALSE(unit->Sampling());
}

TEST_F(PPGEndToEnd, StartBringsAnOlderHubUpToDate) {
  auto unit = Unit();
  unit->SetHubVersion(40, 5, 2);
  // As hub images commonly are: the pages, then a CRC-32 trailer.
  const std::vector<uint8_t> image = EmulatedPPG::MakeHubImage(2, 1, EmulatedPPG::ImageEnd::kCrc32);
  setenv(CqltPPGDevice::kHubImageSetting, m_dir.Write("hub.msbl", std::string(image.begin(), image.end())).c_str(), 1);
  Find();
  ASSERT_EQ(StartAcq(100), 0);
  EXPECT_EQ(unit->HubVersion(), (std::array<uint8_t, 3>{40, 6, 0}));
  EXPECT_EQ(unit->PagesAccepted(), 2);
  const std::vector<float> v = api_read::PushAndRead(std::vector{unit}, 100, 5);
  EXPECT_EQ(v[1], 95.0f);
  ASSERT_EQ(StopAcq(), 0);
}

// An update that was asked for and failed is the start's status, not a success: a refused
// image (16), a hub that does not get ready (9). Without an image set the start goes on.
TEST_F(PPGEndToEnd, StartReportsAFailedHubUpdate) {
  auto unit = Unit();
  unit->SetHubVersion(40, 5, 2);
  const std::vector<uint8_t> image = EmulatedPPG::MakeHubImage(2);
  setenv(CqltPPGDevice::kHubImageSetting,
         m_dir.Write("short.msbl", std::string(image.begin(), image.end() - 100)).c_str(), 1);
  Find();
  EXPECT_EQ(StartAcq(100), 16);
  EXPECT_FALSE(unit->Sampling());
  EXPECT_TRUE(unit->RequestsFor('Z').empty());
  ASSERT_EQ(StopAcq(), 0);

  setenv(CqltPPGDevice::kHubImageSetting, m_dir.Write("hub.msbl", std::string(image.begin(), image.end())).c_str(), 1);
  unit->FaultRequest(0x06, qlt::emu::ControlFault::kFail, 1000000);
  EXPECT_EQ(StartAcq(100), 9);
  EXPECT_FALSE(unit->Sampling());
  EXPECT_EQ(unit->HubVersion(), (std::array<uint8_t, 3>{40, 5, 2}));
  ASSERT_EQ(StopAcq(), 0);

  unsetenv(CqltPPGDevice::kHubImageSetting);
  ASSERT_EQ(StartAcq(100), 0);
  EXPECT_TRUE(unit->Sampling());
  ASSERT_EQ(StopAcq(), 0);
}

}  // namespace
