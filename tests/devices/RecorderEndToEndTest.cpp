// Whole acquisitions through the C API against the emulated recorders: their own inputs, the
// channels of plugged sensor modules, the outputs read back and the digital lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "config/SettingsTestSupport.h"
#include "devices/EmulatedApiSupport.h"
#include "emulator/EmulatedBus.h"
#include "emulator/Registry.h"
#include "emulator/recorder/EmulatedRecorder.h"
#include "platform/Clock.h"
#include "platform/ui/HeadlessUi.h"
#include "platform/ui/OperatorUi.h"
#include "platform/usb/UsbBackend.h"
#include "qltBase/channels/BiquadFilter.h"
#include "qltBase/sensors/GasDialogs.h"
#include "qltDAQ.h"
#include "support/AcquisitionSupport.h"
#include "support/FileText.h"

namespace {

using qlt::emu::EmulatedRecorder;

class RecorderEndToEnd : public api_read::EmulatedApiTest {
 protected:
  std::shared_ptr<EmulatedRecorder> Add(uint16_t productId, const std::string& modules = "") {
    auto unit = EmulatedApiTest::Add<EmulatedRecorder>(productId);
    EXPECT_TRUE(unit->Bank().PlugAll(modules));
    return unit;
  }
  // Opens, loads a settings member (1000 Hz unless asked) and searches; returns the model code.
  // `modes`, when given, holds a record per analog input in order with its 1-based mode (0: the
  // record names none, and the input keeps the mode it has).
  int Open(const std::string& analog, const std::string& dacs, const std::string& digIn, int channels,
           std::string* name = nullptr, int speed = 1000, const std::vector<int>& modes = {}) {
    EXPECT_TRUE(OpenQueltDevice(nullptr));
    std::string member = "SPEED " + std::to_string(speed) + "\nANALOG_CH_USED " + analog + "\nDAC_CHANNELS_USED " + dacs +
                         "\nDIN_CHANNELS_USED " + digIn + "\nNUM_CHANNELS " + std::to_string(channels) + "\nEND_HEADER\n";
    if (!modes.empty()) member += api_read::AnalogRecords(modes);
    member += "END_ACQUISITION_SETTINGS\n";
    const std::string path = Archive(member);
    EXPECT_EQ(LoadConfiguration(path.c_str()), 0);
    int model = 0;
    char text[96] = {}, instance[32] = {};
    EXPECT_EQ(FindHardware(&model, text, sizeof text, instance, sizeof instance), 0);
    if (name != nullptr) *name = text;
    return model;
  }
  std::vector<float> Read(EmulatedRecorder& unit, int scans, int perScan) { return api_read::ReadPushedScans(unit, scans, perScan); }
  static float RangeHigh(unsigned channel) { return api_read::FirstModeRangeHigh(channel); }
  // A unit as QLTDAQ_EMULATE names it (a recorder with its modules), alone on the bus.
  std::shared_ptr<EmulatedRecorder> AddByPlugName(const char* name) {
    m_bus = qlt::emu::MakeBusFromNames(name);
    qlt::usb::SetBackend(m_bus);
    EXPECT_EQ(m_bus->Size(), 1u);
    auto unit = std::dynamic_pointer_cast<EmulatedRecorder>(m_bus->Unit(0));
    if (unit != nullptr) unit->SetPacing(qlt::emu::StreamPacing::kOnDemand);
    return unit;
  }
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

// Module channels follow the unit's inputs in port order and read as the modules' signals.
// Inputs of the case: which own inputs and how many module channels are recorded.
// The module channels' modes may filter gently: they are held to 2 % of their range. The
// channel `smoothed` (when not -1) is the conductance of a sensor input, whose mode's
// fourth-order Bessel low-pass sits well below its 1 Hz swing of +-5 uS about 25 uS: over the
// last whole second of a record of at least three (the filter settled) it keeps the level,
// and the swing is cut to about a tenth (held between 0.05 and 0.2 of it).
void CheckModules(const std::vector<int>& own, int moduleChannels, bool twoPort, const std::vector<float>& v,
                  int scans, double rate, EmulatedRecorder& unit, int smoothed = -1) {
  const int perScan = int(own.size()) + moduleChannels;
  std::vector<double> tolerance;
  for (int c = 0; c < moduleChannels; ++c) {
    float high = 0, low = 0, hp = 0, lp = 0;
    char units[16] = {}, mode[32] = {};
    ASSERT_EQ(GetAnalogInputInfo(unsigned(10 + c), 0, &high, &low, &hp, &lp, units, sizeof units, mode, sizeof mode), 0);
    tolerance.push_back(0.02 * std::max(std::abs(double(high)), std::abs(double(low))) + 1e-3);
  }
  for (int s = 0; s < scans; ++s) {
    const double time = s / rate;
    for (size_t j = 0; j < own.size(); ++j)
      ASSERT_NEAR(v[size_t(perScan * s) + j], EmulatedRecorder::InputValue(twoPort, own[j], time), 0.001) << s;
    for (int c = 0; c < moduleChannels; ++c) {
      if (c == smoothed) continue;
      const double expected = unit.Bank().ChannelValue(c, time);
      const float got = v[size_t(perScan * s) + own.size() + size_t(c)];
      ASSERT_NEAR(got, expected, tolerance[size_t(c)]) << "scan " << s << " module channel " << c;
    }
  }
  if (smoothed < 0) return;
  const int second = int(rate);
  ASSERT_GE(scans, 3 * second);
  double sum = 0.0, high = -1e9, low = 1e9;
  for (int s = scans - second; s < scans; ++s) {
    const double x = v[size_t(perScan * s) + own.size() + size_t(smoothed)];
    sum += x;
    high = std::max(high, x);
    low = std::min(low, x);
  }
  EXPECT_NEAR(sum / second, 25.0, 0.05);
  EXPECT_GT(high - low, 0.05 * 10.0);
  EXPECT_LT(high - low, 0.2 * 10.0);
}

// The 1-based mode "DC-10kHz 25mV" of a biopotential module's inputs.
constexpr int kDirect25mV = 6;

TEST_F(RecorderEndToEnd, TwoPortRecorderWithABiopotentialAndAnInertialModule) {
  auto unit = Add(EmulatedRecorder::kQxVx, "dl");  // Cordo-T4N on port 1, Cordo-KNS3 on port 2
  const int modules = 4 + 3;
  std::string name;
  // BNC inputs 3 and 4, then every module channel (inputs 11-17).
  // The biopotential inputs record "DC-10kHz 25mV": the range of their first mode, unfiltered.
  std::vector<int> modes(10 + modules, 0);
  for (int i = 11; i < 14; ++i) modes[size_t(i)] = kDirect25mV;
  ASSERT_EQ(Open("11111110000001100", "0", "0", 2 + modules, &name, 1000, modes), 22);
  EXPECT_EQ(name, "QX-VX & Cordo-T4N & Cordo-KNS3");
  int numAnalog = 0, numDacs = 0, numDigIn = 0, numDigOut = 0;
  ASSERT_EQ(GetNumChannels(&numAnalog, &numDacs, &numDigIn, &numDigOut), 0);
  EXPECT_EQ(numAnalog, 10 + modules);
  ASSERT_EQ(StartAcq(4000), 0);
  ASSERT_EQ(unit->Bank().Blocks().size(), 1u);  // the biopotential module's register image
  const std::vector<float> v = Read(*unit, 4000, 2 + modules);
  CheckModules({2, 3}, modules, true, v, 4000, 1000.0, *unit, 0);
  ASSERT_EQ(StopAcq(), 0);
  EXPECT_TRUE(unit->Bank().Stopped(0));
  EXPECT_TRUE(unit->Bank().Stopped(1));
}

// A sensor module whose port requests fail does not take its set-up: the start fails with 9 and
// the trace log names the module and its port, instead of recording from a module never set up.
TEST_F(RecorderEndToEnd, ModuleThatDoesNotTakeItsSetUpFailsTheStart) {
  struct Case {
    const char* modules;
    const char* line;
  };
  const Case cases[] = {
      {"dj", "CQlt730Device::PreStartSetup() sensor module Cordo-T4N on port 1 did not take its set-up\n"},
      {"+j", "CQlt730Device::PreStartSetup() sensor module Cordo-LV2 on port 2 did not take its set-up\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.modules);
    TearDown();
    SetUp();
    auto unit = Add(EmulatedRecorder::kQxVx, c.modules);
    const std::string log = m_dir.Path() + "/trace.log";
    ASSERT_TRUE(OpenQueltDevice(log.c_str()));
    ASSERT_EQ(Open("11", "0", "0", 2), 22);
    // From now on the unit's module ports take no block (index low byte 2: a module's).
    unit->FaultRequest(0x69, qlt::emu::ControlFault::kFail, 1000, 2);
    EXPECT_EQ(StartAcq(100), 9);
    EXPECT_FALSE(unit->Streaming());
    EXPECT_NE(qlt::test::ReadTextFile(log).find(c.line), std::string::npos);
  }
}

// A module that stops answering during a recording does not stop the other channels: the unit's
// inputs and the module's channels in its stream go on, and the stop that the module does not
// take is traced while the unit stops all the same.
TEST_F(RecorderEndToEnd, ModuleLostDuringARecordingLeavesTheOtherChannels) {
  auto unit = Add(EmulatedRecorder::kQxVx, "dj");  // Cordo-T4N on port 1, Cordo-LV2 on port 2
  const std::string log = m_dir.Path() + "/trace.log";
  ASSERT_TRUE(OpenQueltDevice(log.c_str()));
  // BNC inputs 3 and 4, then the T4N's four channels: its sensor input in its first mode (GSR),
  // the biopotential inputs "DC-10kHz 25mV".
  std::vector<int> modes(14, 0);
  for (int i = 11; i < 14; ++i) modes[size_t(i)] = kDirect25mV;
  ASSERT_EQ(Open("11110000001100", "0", "0", 6, nullptr, 1000, modes), 22);
  ASSERT_EQ(StartAcq(3000), 0);
  std::vector<float> v = Read(*unit, 1000, 6);
  for (int request : {0x64, 0x67, 0x68, 0x69})
    unit->FaultRequest(static_cast<uint8_t>(request), qlt::emu::ControlFault::kFail, 1000);
  const std::vector<float> more = Read(*unit, 3000, 6);
  v.insert(v.end(), more.begin(), more.end());
  CheckModules({2, 3}, 4, true, v, 4000, 1000.0, *unit, 0);  // GSR about 25 uS: the module was set up
  ASSERT_EQ(StopAcq(), 0);
  EXPECT_FALSE(unit->Streaming());
  const std::string text = qlt::test::ReadTextFile(log);
  EXPECT_NE(text.find("CQlt730Device::Stop() sensor module Cordo-T4N on port 1 did not take the stop\n"),
            std::string::npos);
  EXPECT_NE(text.find("CQlt730Device::Stop() sensor module Cordo-LV2 on port 2 did not take the stop\n"),
            std::string::npos);
}

// The wireless ECG module: its two channels (respiration, ECG) follow the unit's inputs, the
// wireless configuration block (id 30) reaches its port before the start, selects them and
// switches the respiration measurement on.
TEST_F(RecorderEndToEnd, TwoPortRecorderWithTheWirelessECGModule) {
  auto recorder = Add(EmulatedRecorder::kQxVx, "o");  // as "QX-VX+o" names it
  // Three seconds: the respiration's slow low-pass comes well up within the first.
  constexpr int kScans = 3000;
  std::string name;
  // BNC inputs 3 and 4, then both module channels (inputs 11 and 12).
  ASSERT_EQ(Open("110000001100", "0", "0", 4, &name), 22);
  EXPECT_EQ(name.rfind("QX-VX & CordoR-ECG", 0), 0u) << name;
  int numAnalog = 0, numDacs = 0, numDigIn = 0, numDigOut = 0;
  ASSERT_EQ(GetNumChannels(&numAnalog, &numDacs, &numDigIn, &numDigOut), 0);
  EXPECT_EQ(numAnalog, 10 + 2);
  EXPECT_FALSE(recorder->Bank().WirelessBlock(0).has_value());
  ASSERT_EQ(StartAcq(kScans), 0);
  const auto block = recorder->Bank().WirelessBlock(0);
  ASSERT_TRUE(block.has_value());
  const auto blocks = recorder->Bank().Blocks();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].port, 0);
  EXPECT_EQ(blocks[0].blockId, 30);
  EXPECT_EQ(blocks[0].bytes, *block);
  EXPECT_EQ((*block)[2], 0x03);   // both channels selected
  EXPECT_EQ((*block)[21], 0x0F);  // no axis recorded: the accelerometer off
  EXPECT_EQ((*block)[14], 0xEA);  // "Respiration " recorded: respiration on
  const std::vector<float> v = Read(*recorder, kScans, 4);
  // The ECG channel reads the module's default signal. The respiration channel reads the
  // breath's word at half a unit per count from mid-scale through "Respiration ": the sum of
  // the last three values less the sum of the three before them (0 before the first scan),
  // then the mode's low-pass (a tenth of its 10, as the channel's normalised cutoff of 1 / (2
  // rate)) at the start's rate, one raw sample a scan.
  auto level = [&](int s) {
    return s < 0 ? 0.0 : 0.5 * (double(recorder->Bank().ChannelWord(0, s / 1000.0)) - 32768.0);
  };
  BiquadFilter lowPass;
  DesignLowHighPass(lowPass, 1.0 / (2.0 * 1000.0), 1000.0, 0, 0);
  double peak = 0.0, shown = 0.0;
  for (int s = 0; s < kScans; ++s) {
    const double time = s / 1000.0;
    for (size_t j = 0; j < 2; ++j)
      ASSERT_NEAR(v[size_t(4 * s) + j], EmulatedRecorder::InputValue(true, 2 + int(j), time), 0.001) << s;
    const double breath = level(s) + level(s - 1) + level(s - 2) - level(s - 3) - level(s - 4) - level(s - 5);
    ASSERT_NEAR(v[size_t(4 * s) + 2], lowPass.Step(float(breath)), 1e-3) << s;
    if (s < 200) peak = std::max(peak, std::abs(breath));
    if (s >= kScans - 1000) shown = std::max(shown, double(std::abs(v[size_t(4 * s) + 2])));
    ASSERT_NEAR(v[size_t(4 * s) + 3], recorder->Bank().ChannelValue(1, time), 0.02 * RangeHigh(11) + 1e-3) << s;
  }
  // A 1 Hz breath of 120 units moves at most 2 pi 120 / 1000 units a scan; over the first
  // fifth of a second the converter's sum shows nine such steps: about 6.8 at its steepest,
  // within half-unit words.
  EXPECT_NEAR(peak, 9.0 * 2.0 * std::numbers::pi * 120.0 / 1000.0, 0.6);
  // The mode's low-pass lets about a fifth of it through: a host sees about +-1.45.
  EXPECT_NEAR(shown, 1.45, 0.05);
  ASSERT_EQ(StopAcq(), 0);
  EXPECT_TRUE(recorder->Bank().Stopped(0));
}

TEST_F(RecorderEndToEnd, FourPortRecorderWithFourModules) {
  struct Case {
    uint16_t productId;
    int code;
    const char* name;
  };
  for (const Case& c : {Case{EmulatedRecorder::kVuRa, 28, "VU-RA"}, Case{EmulatedRecorder::kMelvane, 205, "Melvane 517"}}) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    auto unit = Add(c.productId, "glh{");  // Cordo-BIO4, Cordo-KNS3, Cordo-PO2, Cordo-PPG
    const int modules = 4 + 3 + 2 + 3;
    std::string name;
    // Inputs 1 and 8, then the module channels (inputs 11-22), at the unit's own scan rate.
    std::vector<int> modes(10 + modules, 0);
    for (int i = 10; i < 14; ++i) modes[size_t(i)] = kDirect25mV;  // the biopotential inputs, unfiltered
    ASSERT_EQ(Open("1111111111110010000001", "0", "0", 2 + modules, &name, 10000, modes), c.code);
    EXPECT_EQ(name, std::string(c.name) + " & Cordo-BIO4 & Cordo-KNS3 & Cordo-PO2 & Cordo-PPG");
    int numAnalog = 0, numDacs = 0, numDigIn = 0, numDigOut = 0;
    ASSERT_EQ(GetNumChannels(&numAnalog, &numDacs, &numDigIn, &numDigOut), 0);
    EXPECT_EQ(numAnalog, 10 + modules);
    EXPECT_EQ(numDacs, 4);
    ASSERT_EQ(StartAcq(200), 0);
    const std::vector<float> v = Read(*unit, 200, 2 + modules);
    EXPECT_NEAR(unit->ScanRate(), 10000.0, 1e-9);
    CheckModules({0, 7}, modules, false, v, 200, 10000.0, *unit);
    ASSERT_EQ(StopAcq(), 0);
    for (int p = 0; p < 4; ++p) EXPECT_TRUE(unit->Bank().Stopped(p)) << p;
  }
}

// Every recorder's lines and its Dout read-back show the byte asked, as a constant pattern byte
// and as the digital output's byte: the two-port unit's wiring exchanges the byte's halves, which
// the host undoes, the four-port unit's does not.
TEST_F(RecorderEndToEnd, EveryRecorderShowsAndReadsBackThePatternByteAsked) {
  for (const uint16_t productId : {EmulatedRecorder::kQxVx, EmulatedRecorder::kVuRa, EmulatedRecorder::kMelvane}) {
    SCOPED_TRACE(productId);
    TearDown();
    SetUp();
    auto unit = Add(productId);
    Open("1", "1000", "0", 2, nullptr, 10000);  // the four-port units stream at their own rate
    ASSERT_EQ(StartAcq(200), 0);
    for (const int byte : {127, 0x12}) {
      ASSERT_EQ(SetAnalogOutputValue(3, static_cast<float>(byte)), 0);
      EXPECT_EQ(unit->DigitalLines(0), byte);
      EXPECT_EQ(Read(*unit, 10, 2).back(), static_cast<float>(byte)) << "constant pattern byte";
      ASSERT_EQ(SetDigitalOutput(static_cast<unsigned>(byte)), 0);
      EXPECT_EQ(unit->DigitalLines(0), byte);
      EXPECT_EQ(Read(*unit, 10, 2).back(), static_cast<float>(byte)) << "digital output";
    }
    ASSERT_EQ(StopAcq(), 0);
  }
}

// The gas sensor module: O2, CO2, counter, probe and plain temperature and the barometric
// pressure follow input 10, reading the emulated sensor. Its O2 and CO2 modes filter at 1 Hz, so
// they are checked once settled.
TEST_F(RecorderEndToEnd, TwoPortRecorderWithAGasModule) {
  auto unit = AddByPlugName("QX-VX+j");
  ASSERT_NE(unit, nullptr);
  std::string name;
  ASSERT_EQ(Open("1111110000000000", "0", "0", 6, &name), 22);  // inputs 11-16
  EXPECT_EQ(name, "QX-VX & Cordo-LV2");
  int numAnalog = 0, numDacs = 0, numDigIn = 0, numDigOut = 0;
  ASSERT_EQ(GetNumChannels(&numAnalog, &numDacs, &numDigIn, &numDigOut), 0);
  EXPECT_EQ(numAnalog, 10 + 6);
  ASSERT_EQ(StartAcq(4000), 0);
  // The pump runs at the V200 default, sent again before the start.
  EXPECT_EQ(unit->Bank().WithGasSensor(0, [](qlt::emu::GasSensor* s) { return s->PumpValue(); }), 720);
  const int scans = 4000;
  const std::vector<float> v = Read(*unit, scans, 6);
  const double tolerance[6] = {0.01, 0.001, 0, 0.01, 0.01, 0.001};
  for (int s = 3000; s < scans; ++s)
    for (int c = 0; c < 6; ++c)
      ASSERT_NEAR(v[size_t(6 * s + c)], unit->Bank().ChannelValue(c, s / 1000.0), tolerance[c]) << s << " channel " << c;
  EXPECT_NEAR(unit->Bank().ChannelValue(0, 0), 0.95 * qlt::emu::GasSensor::kRoomO2 + 0.5, 0.05);  // uncalibrated O2
  EXPECT_NEAR(unit->Bank().ChannelValue(4, 0), 759.81, 0.01);
  ASSERT_EQ(StopAcq(), 0);
  EXPECT_TRUE(unit->Bank().Stopped(0));
}

// A headless host's search does not wait long for a gas module whose sensor never warms: the
// warm-up wait gives up after a minute on the clock and the search goes on.
TEST_F(RecorderEndToEnd, HeadlessSearchWithAColdGasModule) {
  auto unit = AddByPlugName("QX-VX+|");
  ASSERT_NE(unit, nullptr);
  ASSERT_TRUE(unit->Bank().SetGasSensor(0, {.neverWarm = true}));
  qlt::ui::SetUi(std::make_shared<qlt::ui::HeadlessUi>());
  const qlt::platform::Stopwatch search;
  std::string name;
  EXPECT_EQ(Open("1", "0", "0", 1, &name), 22);
  qlt::ui::SetUi(nullptr);
  EXPECT_EQ(name, "QX-VX & Cordo-LV1");
  EXPECT_GE(search.ElapsedMs(), qlt::gas::kUnattendedWarmupLimitMs);
  EXPECT_LE(search.ElapsedMs(), qlt::gas::kUnattendedWarmupLimitMs + 10000);
}

TEST_F(RecorderEndToEnd, EmulateNamesPlugModules) {
  auto bus = qlt::emu::MakeBusFromNames("QX-VX+d+k, VU-RA-517++m, QX-VX+zz");
  ASSERT_EQ(bus->Size(), 2u);  // a letter entry longer than one character is refused
  EXPECT_EQ(bus->Unit(0)->Modules()->PluggedAt(0), 'd');
  EXPECT_EQ(bus->Unit(0)->Modules()->PluggedAt(1), 'k');
  EXPECT_EQ(bus->Unit(1)->Modules()->PluggedAt(0), 0);
  EXPECT_EQ(bus->Unit(1)->Modules()->PluggedAt(1), 'm');
}


// A pulse of 10 ms after 10 ms on S1, fired by the start at 1000 scans a second, reads back as
// 10 samples at its level on every recorder: the table the unit took plays whole ticks from the
// fire, whatever the model.
TEST_F(RecorderEndToEnd, APulseReadsBackAsLongAsItsTable) {
  for (const char* name : {"QX-VX", "VU-RA-517", "Melvane 517"}) {
    SCOPED_TRACE(name);
    TearDown();
    SetUp();
    auto unit = AddByPlugName(name);
    ASSERT_NE(unit, nullptr);
    ASSERT_GT(Open("1", "1", "0", 2), 0);
    const std::string record = m_dir.Write("pulse.txt", "DAC_PARAMETERS:0.01:2.5:0:0:0:0:0.01:0.01:0:0:1:1:1:1:0.1:0.1:1:0:0:0\n");
    ASSERT_EQ(SetAnalogOutputSequence(0, record.c_str()), 0);
    ASSERT_EQ(StartAcq(100), 0);
    // Enough scans for 100 on every model (a 517 delivers fewer than it streams at this speed);
    // they may come back over several reads.
    ASSERT_TRUE(qlt::test::PushToReader(*unit, 1000, 4));
    std::vector<float> v;
    for (int tries = 0; tries < 100 && v.size() < 200; ++tries) {
      std::vector<float> part(200 - v.size(), -99.0f);
      int got = static_cast<int>(part.size() / 2), marker = -1;
      char text[16] = {};
      ASSERT_EQ(ReadDataFromDevice(&got, &marker, text, sizeof text, part.data(), static_cast<int>(part.size())), 0);
      v.insert(v.end(), part.begin(), part.begin() + 2 * got);
    }
    ASSERT_EQ(v.size(), 200u);
    int high = 0;
    for (size_t s = 0; s < 100; ++s)
      if (std::fabs(v[2 * s + 1] - 2.5f) < 0.01f) ++high;
    EXPECT_EQ(high, 10);
    EXPECT_EQ(StopAcq(), 0);
  }
}

}  // namespace
