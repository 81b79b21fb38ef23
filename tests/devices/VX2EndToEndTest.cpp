// Whole acquisitions through the C API against the emulated high-speed recorders: VU-RA9 and
// VU-RA9-S on their own inputs, QX-VX-SKEV with its wireless peripheral, and a unit waiting
// in firmware-download mode found and reported.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "devices/EmulatedApiSupport.h"
#include "emulator/vx2/EmulatedVX2.h"
#include "qltBase/channels/BiquadFilter.h"
#include "qltDAQ.h"
#include "support/AcquisitionSupport.h"
#include "support/FileText.h"

namespace {

using qlt::emu::EmulatedVX2;

class VX2EndToEnd : public api_read::EmulatedApiTest {
 protected:
  // Opens, loads a 1000 Hz settings member with these inputs (input 1 rightmost) and
  // searches; returns the model code.
  int Open(const std::string& analog, int channels, std::string* name) {
    EXPECT_TRUE(OpenQueltDevice(nullptr));
    const std::string member = "SPEED 1000\nANALOG_CH_USED " + analog +
                               "\nDAC_CHANNELS_USED 0\nDIN_CHANNELS_USED 0\nNUM_CHANNELS " +
                               std::to_string(channels) + "\nEND_HEADER\nEND_ACQUISITION_SETTINGS\n";
    EXPECT_EQ(LoadConfiguration(Archive(member).c_str()), 0);
    int model = 0;
    char text[96] = {}, instance[32] = {};
    EXPECT_EQ(FindHardware(&model, text, sizeof text, instance, sizeof instance), 0);
    *name = text;
    return model;
  }
  std::vector<float> Read(EmulatedVX2& unit, int scans, int perScan) { return api_read::ReadPushedScans(unit, scans, perScan); }
  static float RangeHigh(unsigned channel) { return api_read::FirstModeRangeHigh(channel); }
};

TEST_F(VX2EndToEnd, SmallModelsRecordTheirInputs) {
  struct Case {
    const char* catalogue;
    int model;
    const char* name;
    int outputs;
  };
  for (const Case& c : {Case{"VU-RA9", 48, "VU-RA9 & ", 2}, Case{"VU-RA9-S", 49, "VU-RA9S & ", 3}}) {
    SCOPED_TRACE(c.catalogue);
    TearDown();
    SetUp();
    auto unit = AddByName<EmulatedVX2>(c.catalogue);
    ASSERT_NE(unit, nullptr);
    std::string name;
    ASSERT_EQ(Open("1111", 4, &name), c.model);  // BNC 1, BNC 2, DIN8 1, DIN8 2
    EXPECT_EQ(name, c.name);
    int numAnalog = 0, numDacs = 0, numDigIn = 0, numDigOut = 0;
    ASSERT_EQ(GetNumChannels(&numAnalog, &numDacs, &numDigIn, &numDigOut), 0);
    EXPECT_EQ(numAnalog, 7);
    EXPECT_EQ(numDacs, c.outputs);
    EXPECT_EQ(numDigIn, 0);
    for (unsigned k = 0; k < 4; ++k) EXPECT_EQ(RangeHigh(k), 10.0f);
    ASSERT_EQ(StartAcq(200), 0);
    EXPECT_EQ(unit->ChannelMask(), 0x3Cu);  // inputs 0-3 at the unit's places 2-5
    const std::vector<float> v = Read(*unit, 200, 4);
    for (int s = 0; s < 200; ++s)
      for (int k = 0; k < 4; ++k)
        ASSERT_NEAR(v[size_t(4 * s + k)], unit->InputValue(k, s / 1000.0), 0.001) << "scan " << s << " input " << k;
    ASSERT_EQ(StopAcq(), 0);
    EXPECT_FALSE(unit->Streaming());
  }
}

// A module's channels follow the unit's seven inputs and read as the module's signals.
TEST_F(VX2EndToEnd, SmallModelWithAnInertialModule) {
  auto unit = AddByName<EmulatedVX2>("VU-RA9-S");
  ASSERT_NE(unit, nullptr);
  ASSERT_TRUE(unit->Bank().PlugAll("l"));  // Cordo-KNS3: three channels
  std::string name;
  ASSERT_EQ(Open("1110000001", 4, &name), 49);  // BNC 1, then the module's channels (inputs 8-10)
  EXPECT_EQ(name, "VU-RA9S & Cordo-KNS3");
  ASSERT_EQ(StartAcq(200), 0);
  const std::vector<float> v = Read(*unit, 200, 4);
  std::vector<double> tolerance;
  for (unsigned c = 0; c < 3; ++c) tolerance.push_back(0.02 * std::abs(double(RangeHigh(7 + c))) + 1e-3);
  for (int s = 0; s < 200; ++s) {
    const double t = s / 1000.0;
    ASSERT_NEAR(v[size_t(4 * s)], unit->InputValue(0, t), 0.001) << s;
    for (int c = 0; c < 3; ++c)
      ASSERT_NEAR(v[size_t(4 * s + 1 + c)], unit->Bank().ChannelValue(c, t), tolerance[size_t(c)]) << s << " " << c;
  }
  ASSERT_EQ(StopAcq(), 0);
  EXPECT_TRUE(unit->Bank().Stopped(0));
}

// A biopotential module whose register image does not reach it (its port's request fails)
// fails the start with 9 and a trace line naming it; its stop that fails later is traced too.
TEST_F(VX2EndToEnd, ModuleThatDoesNotTakeItsSetUpFailsTheStart) {
  auto unit = AddByName<EmulatedVX2>("VU-RA9");
  ASSERT_NE(unit, nullptr);
  ASSERT_TRUE(unit->Bank().PlugAll("d"));  // Cordo-T4N
  const std::string log = m_dir.Path() + "/trace.log";
  ASSERT_TRUE(OpenQueltDevice(log.c_str()));
  std::string name;
  ASSERT_EQ(Open("110000001", 3, &name), 48);  // BNC 1, then the module's first two inputs
  EXPECT_EQ(name, "VU-RA9 & Cordo-T4N");
  unit->FaultRequest(0x96, qlt::emu::ControlFault::kFail, 1000);
  EXPECT_EQ(StartAcq(200), 9);
  EXPECT_FALSE(unit->Streaming());
  unit->FaultRequest(0x64, qlt::emu::ControlFault::kFail, 1000);
  StopAcq();
  const std::string text = qlt::test::ReadTextFile(log);
  EXPECT_NE(text.find("CqltVX2Device::PreStartSetup() sensor module Cordo-T4N on port 1 did not take its set-up\n"),
            std::string::npos);
  EXPECT_NE(text.find("CqltVX2Device::Stop() sensor module Cordo-T4N on port 1 did not take the stop\n"),
            std::string::npos);
}

// BNC inputs 3 and 4 with the wireless peripheral's two biopotential inputs and one axis.
TEST_F(VX2EndToEnd, SkevRecordsWithItsWirelessPeripheral) {
  auto unit = AddByName<EmulatedVX2>("QX-VX-SKEV");
  ASSERT_NE(unit, nullptr);
  unit->SetPeripheralDelayMs(1500);
  std::string name;
  ASSERT_EQ(Open("1110000001100", 5, &name), 47);
  EXPECT_EQ(name, "QX-VX-SKEV & ");
  int numAnalog = 0, numDacs = 0, numDigIn = 0, numDigOut = 0;
  ASSERT_EQ(GetNumChannels(&numAnalog, &numDacs, &numDigIn, &numDigOut), 0);
  EXPECT_EQ(numAnalog, 18);
  EXPECT_EQ(numDacs, 6);
  EXPECT_EQ(numDigOut, 16);
  EXPECT_FALSE(unit->PeripheralLinked());
  ASSERT_EQ(StartAcq(200), 0);
  EXPECT_TRUE(unit->PeripheralLinked());
  const auto block = unit->WirelessBlock();
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ((*block)[2], 0x07);  // inputs 10, 11 and 12
  EXPECT_EQ((*block)[4], 123);

  const std::vector<int> inputs = {2, 3, 10, 11, 12};
  // The wireless biopotential inputs' "25mV" mode low-passes at a quarter of the rate.
  BiquadFilter quarter[2];
  for (BiquadFilter& f : quarter) DesignLowHighPass(f, 0.25, 1000.0, 0, 0);
  const std::vector<float> v = Read(*unit, 200, 5);
  for (int s = 0; s < 200; ++s) {
    const double t = s / 1000.0;
    for (size_t j = 0; j < inputs.size(); ++j) {
      const int k = inputs[j];
      // The biopotential words carry 1/655 mV steps, the axis 1/4096 g.
      const double tolerance = k < 10 ? 0.001 : 0.01;
      const double expected = (k == 10 || k == 11) ? quarter[k - 10].Step(unit->InputValue(k, t)) : unit->InputValue(k, t);
      ASSERT_NEAR(v[size_t(5 * s) + j], expected, tolerance) << "scan " << s << " input " << k;
    }
  }
  ASSERT_EQ(StopAcq(), 0);
  EXPECT_FALSE(unit->Streaming());
}

// A unit whose main controller waits in firmware-download mode is found and reported, and
// has nothing to record.
TEST_F(VX2EndToEnd, UnitInFirmwareDownloadModeIsFoundAndReported) {
  auto unit = AddByName<EmulatedVX2>("VU-RA9 DFU");
  ASSERT_NE(unit, nullptr);
  ASSERT_TRUE(OpenQueltDevice(nullptr));
  int model = 0;
  char text[96] = {}, instance[32] = {};
  const int status = FindHardware(&model, text, sizeof text, instance, sizeof instance);
  EXPECT_EQ(model, -1) << status;
  EXPECT_STREQ(text, "None");
  EXPECT_GE(unit->Restarts(), 1u);  // told to restart into its firmware
  EXPECT_NE(StartAcq(100), 0);
}

// A unit waiting in firmware-download mode takes no part in the recording, whichever place the
// bus gives it: the working unit is found, reported and recorded as if it were alone, and the
// unit in download mode still gets its firmware path (its restart).
TEST_F(VX2EndToEnd, UnitInFirmwareDownloadModeLeavesTheOtherUnitRecording) {
  for (const bool downloadFirst : {true, false}) {
    SCOPED_TRACE(downloadFirst ? "download-mode unit first" : "download-mode unit last");
    TearDown();
    SetUp();
    std::shared_ptr<EmulatedVX2> dfu, unit;
    if (downloadFirst) dfu = AddByName<EmulatedVX2>("QX-VX-SKEV DFU");
    unit = AddByName<EmulatedVX2>("VU-RA9");
    if (!downloadFirst) dfu = AddByName<EmulatedVX2>("QX-VX-SKEV DFU");
    ASSERT_TRUE(dfu && unit);
    std::string name;
    ASSERT_EQ(Open("11", 2, &name), 48);
    EXPECT_EQ(name, "VU-RA9 & ");
    EXPECT_GE(dfu->Restarts(), 1u);
    int numAnalog = 0, numDacs = 0, numDigIn = 0, numDigOut = 0;
    ASSERT_EQ(GetNumChannels(&numAnalog, &numDacs, &numDigIn, &numDigOut), 0);
    EXPECT_EQ(numAnalog, 7);
    ASSERT_EQ(StartAcq(100), 0);
    float speed = 0;
    int channels = 0;
    ASSERT_EQ(GetCurrentSamplingInfo(&speed, &channels), 0);
    EXPECT_EQ(channels, 2);
    const std::vector<float> v = Read(*unit, 100, 2);
    for (int s = 0; s < 100; ++s)
      for (int k = 0; k < 2; ++k)
        ASSERT_NEAR(v[size_t(2 * s + k)], unit->InputValue(k, s / 1000.0), 0.001) << "scan " << s << " input " << k;
    ASSERT_EQ(StopAcq(), 0);
    EXPECT_FALSE(dfu->Streaming());
  }
}

}  // namespace
