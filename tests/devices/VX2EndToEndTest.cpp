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
  // A VU-RA9 with a Cordo-T4N in its port, opened with a trace log at `log` and found with BNC 1
  // and the module's first two inputs; null when any of it fails.
  std::shared_ptr<EmulatedVX2> OpenWithT4N(const std::string& log) {
    auto unit = AddByName<EmulatedVX2>("VU-RA9");
    if (unit == nullptr || !unit->Bank().PlugAll("d")) return nullptr;
    if (!OpenQueltDevice(log.c_str())) return nullptr;
    std::string name;
    if (Open("110000001", 3, &name) != 48) return nullptr;
    EXPECT_EQ(name, "VU-RA9 & Cordo-T4N");
    return unit;
  }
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
// fails the start with 9 and a trace line naming it; the failed start stops the unit, and the
// module's stop that fails there is traced too.
TEST_F(VX2EndToEnd, ModuleThatDoesNotTakeItsSetUpFailsTheStart) {
  const std::string log = m_dir.Path() + "/trace.log";
  auto unit = OpenWithT4N(log);
  ASSERT_NE(unit, nullptr);
  unit->FaultRequest(0x96, qlt::emu::ControlFault::kFail, 1000);
  unit->FaultRequest(0x64, qlt::emu::ControlFault::kFail, 1000);
  EXPECT_EQ(StartAcq(200), 9);
  EXPECT_FALSE(unit->Streaming());
  EXPECT_EQ(StopAcq(), 0);
  const std::string text = qlt::test::ReadTextFile(log);
  EXPECT_NE(text.find("CqltVX2Device::PreStartSetup() sensor module Cordo-T4N on port 1 did not take its set-up\n"),
            std::string::npos);
  EXPECT_NE(text.find("CqltVX2Device::Stop() sensor module Cordo-T4N on port 1 did not take the stop\n"),
            std::string::npos);
}

// A unit that leaves the bus during a recording: its stop and the next start (7, the unit is
// gone) are traced with lines that name the unit, not the module whose requests were the first
// to fail.
TEST_F(VX2EndToEnd, UnitGoneIsNamedNotItsModule) {
  const std::string log = m_dir.Path() + "/trace.log";
  auto unit = OpenWithT4N(log);
  ASSERT_NE(unit, nullptr);
  ASSERT_EQ(StartAcq(200), 0);
  Read(*unit, 200, 3);
  unit->Unplug();
  EXPECT_EQ(StopAcq(), 7);
  EXPECT_EQ(StartAcq(200), 7);
  const std::string text = qlt::test::ReadTextFile(log);
  for (const char* line : {"CqltVX2Device::Stop() the unit VU-RA9 & Cordo-T4N does not answer\n",
                           "StopAcq: the VU-RA9 & Cordo-T4N is gone from the bus (9)\n",
                           "StartAcq: the VU-RA9 & Cordo-T4N is gone from the bus (7)\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  EXPECT_EQ(text.find("sensor module Cordo-T4N on port 1 did not"), std::string::npos) << text;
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

// Every mode of every QX-VX-SKEV input records the unit's documented signal through the C API,
// one input at a time. "ADC" modes read the words as the unit sends them.
TEST_F(VX2EndToEnd, SkevRecordsEveryModeOfEveryInput) {
  using api_read::Documented;
  std::shared_ptr<EmulatedVX2> unit;
  const auto value = [&unit](int k, double scale = 1.0) {
    return [&unit, k, scale](double t) { return scale * unit->InputValue(k, t); };
  };
  const auto word = [&unit](int k) { return Documented{[&unit, k](double t) { return double(unit->InputWord(k, t)); }}; };
  const auto steady = [](double x) { return [x](double) { return x; }; };
  // The "Pulse" modes show minus the wave's least-squares slope per scan over 0.3 s (301 scans),
  // centred 0.15 s back: for a sine of amplitude A and angular frequency w the slope's
  // amplitude is A w / 1000 x 3 (sin x - x cos x) / x^3 with x = 0.15 w.
  const double w = 2.0 * 3.141592653589793 * 1.2, x = 0.15 * w;
  const double slope = 750.0 * w / 1000.0 * 3.0 * (std::sin(x) - x * std::cos(x)) / (x * x * x);
  const auto pulse = [w, slope](double t) { return -slope * std::cos(w * (t - 0.15)); };
  const auto steadyWord = [&unit](int k, uint16_t word) { return [&unit, k, word] { unit->SetSteadyWord(k, word); }; };
  const api_read::ModeCase cases[] = {
      {0, 1, "Spirometer", {value(0), 10.0 / 2000, 1e-3}},
      {0, 2, "Hearts Sounds", {value(0), 0, 0.5}},  // the microphone's 40 Hz sine of 5 word steps
      {0, 3, "ADC", word(0)},
      {0, 4, "HSM_ADC", word(0)},
      {1, 1, "Pressure-mmHg", {value(1), 0, 0.04}},
      {1, 2, "Pressure-PSI", {value(1, 0.0193368), 0, 1e-3}},
      {1, 3, "ADC", word(1)},
      {2, 1, "BNC", {value(2), 0, 1e-3}},
      {2, 2, "5Hz Filter", {value(2), 5.0 / 2000, 1e-3}},
      {2, 3, "40Hz Filter", {value(2), 40.0 / 2000, 1e-3}},
      {2, 4, "ADC", word(2)},
      {3, 1, "BNC", {value(3), 0, 1e-3}},
      {3, 2, "5Hz Filter", {value(3), 5.0 / 2000, 1e-3}},
      {3, 3, "40Hz Filter", {value(3), 40.0 / 2000, 1e-3}},
      {3, 4, "ADC", word(3)},
      {4, 1, "DIN8", {value(4), 0, 1e-3}},
      {4, 2, "5Hz Filter", {value(4), 5.0 / 2000, 1e-3}},
      {4, 3, "40Hz Filter", {value(4), 40.0 / 2000, 1e-3}},
      {4, 4, "TM-630", {steady(25.0), 0, 0.011}, 1000, steadyWord(4, 38521)},  // a TM-630 probe at 25 degC
      {4, 5, "ADC", word(4)},
      {5, 1, "DIN8", {value(5), 0, 1e-3}},
      {5, 2, "5Hz Filter", {value(5), 5.0 / 2000, 1e-3}},
      {5, 3, "40Hz Filter", {value(5), 40.0 / 2000, 1e-3}},
      {5, 4, "TM-630", {steady(25.0), 0, 0.011}, 1000, steadyWord(5, 38521)},
      {5, 5, "ADC", word(5)},
      {6, 1, "SM-730", {value(6), 10.0 / 2000, 1e-3}},
      {6, 2, "TM-730", {steady(25.0), 0, 0.011}, 1000, steadyWord(6, 10000)},  // 10 kohm thermistor at 25 degC
      {6, 3, "TM-731", {steady(25.0), 0, 0.011}, 1000, steadyWord(6, 2252)},   // 2252 ohm thermistor at 25 degC
      {6, 4, "GSR-830", {steady(100.0), 0, 1e-3}, 1000, steadyWord(6, 10000)},  // 10 kohm: 100 uS
      {6, 5, "LS-730", {value(6), 0, 0}},
      {6, 6, "Resistance", {value(6), 0, 0}},
      {7, 1, "Pulse", {pulse, 0, 0.02, 301}, 2000},
      {7, 2, "Pulse no AGC", {pulse, 0, 0.02, 301}, 2000},
      {7, 3, "ADC", word(7)},
      {7, 4, "ADC no AGC", word(7)},
      {8, 1, "SPO2", {value(8), 0, 0, 1500}, 2000},
      {8, 2, "ADC", word(8)},
      {8, 3, "DieTemp", word(8)},
      {9, 1, "TEMP", {value(9), 0, 0.004}},
      {9, 2, "ADC", word(9)},
      {10, 1, "25mV", {value(10), 0.25, 0.01}},
      {10, 2, "50mV", {value(10), 0.25, 0.01}},
      {10, 3, "ECG", {value(10), 0, 0, 3000, true, 5.0}, 4000},
      {10, 4, "EMG", {value(10), 0, 0, 1500, true, 5.0}, 2500},
      {10, 5, "ADC", word(10)},
      {10, 6, "Test Signal", word(10), 2000},
      {10, 7, "GND", word(10)},
      {10, 8, "RLD", word(10)},
      {10, 9, "MVDD", word(10)},
      {10, 10, "TEMP", word(10)},
      {11, 1, "25mV", {value(11), 0.25, 0.01}},
      {11, 2, "50mV", {value(11), 0.25, 0.01}},
      {11, 3, "ECG", {value(11), 0, 0, 3000, true, 5.0}, 4000},
      {11, 4, "EMG", {value(11), 0, 0, 1500, true, 5.0}, 2500},
      {11, 5, "ADC", word(11)},
      {11, 6, "Test Signal", word(11), 2000},
      {11, 7, "GND", word(11)},
      {11, 8, "RLD", word(11)},
      {11, 9, "MVDD", word(11)},
      {11, 10, "TEMP", word(11)},
      {12, 1, "AccX", {value(12), 0, 0.01}},
      {12, 2, "ADC", word(12)},
      {13, 1, "AccY", {value(13), 0, 0.01}},
      {13, 2, "ADC", word(13)},
      {14, 1, "AccZ", {value(14), 0, 0.01}},
      {14, 2, "ADC", word(14)},
      {15, 1, "EM1", {value(15), 0, 0}},
      {16, 1, "EM2", {value(16), 0, 0}},
      {17, 1, "Encoder", {value(17), 0, 0}},
      {17, 2, "ADC", word(17)},
  };
  for (const api_read::ModeCase& c : cases) {
    unit = std::make_shared<EmulatedVX2>(EmulatedVX2::kSkev);
    RecordsAsDocumented(unit, 47, 18, c);
    if (HasFatalFailure()) return;
  }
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
