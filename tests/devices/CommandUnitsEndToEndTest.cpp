// Whole acquisitions through the C API against the emulated units that take ASCII vendor
// commands: the six-channel sensor unit records its inputs, loops its digital lines back and
// plays a tone seen on its audio read-back; the 24-bit acquisition unit chained with the
// six-output stimulator records its inputs and sees a fired pulse program on the monitors, and
// its scans hold what both units sent whatever the bus order, the channels and the read sizes.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "devices/EmulatedApiSupport.h"
#include "emulator/Registry.h"
#include "emulator/morva/EmulatedMorvaAcq.h"
#include "emulator/morva/EmulatedMorvaStim.h"
#include "emulator/trelo/EmulatedTrelo.h"
#include "qltDAQ.h"

namespace {

using qlt::emu::EmulatedMorvaAcq;
using qlt::emu::EmulatedMorvaStim;
using qlt::emu::EmulatedTrelo;


class CommandUnitsEndToEnd : public api_read::EmulatedApiTest {
 protected:
  // A stimulator record file for SetAnalogOutputSequence.
  std::string Record(const std::string& fields) { return m_dir.Write("output.txt", "DAC_PARAMETERS:" + fields + "\n"); }
};

uint32_t ElectrodeWord(double mv) {
  return static_cast<uint32_t>(std::lround((mv + 200.0) / 400.0 * 16777215.0));
}

TEST_F(CommandUnitsEndToEnd, TreloRecordsAndPlaysATone) {
  auto unit = Add<EmulatedTrelo>(EmulatedTrelo::kProductId);
  // Input 1 in "ADC" (mode 9) and input 4 in its "ADC" (mode 2): the unit's words as they come.
  FindWith(api_read::AnalogMember(1000, "1001", {9, 1, 1, 2, 1, 1}, "1", "1"), 46);
  int numAnalog = 0, numDacs = 0, numDigIn = 0, numDigOut = 0;
  ASSERT_EQ(GetNumChannels(&numAnalog, &numDacs, &numDigIn, &numDigOut), 0);
  EXPECT_EQ(numAnalog, 6);
  EXPECT_EQ(numDacs, 1);
  EXPECT_EQ(numDigIn, 3);  // digital input lines
  ASSERT_EQ(StartAcq(100), 0);
  EXPECT_EQ(unit->ChannelWord() & 0x7FFF, 0x6009);
  EXPECT_EQ(unit->ScanRate(), 1000);

  // A scan: input 1, input 4, the audio read-back, the digital input.
  ASSERT_EQ(SetDigitalOutput(0x5), 0);
  std::vector<float> v = api_read::PushAndRead(std::vector{unit}, 100, 4);
  for (int s = 0; s < 100; ++s) {
    const double t = s / 1000.0;
    ASSERT_NEAR(v[size_t(4 * s)], ElectrodeWord(EmulatedTrelo::ElectrodeMv(0, t)), 1.0) << s;
    ASSERT_NEAR(v[size_t(4 * s + 1)], std::lround(8388608.0 - 1536.0 * EmulatedTrelo::PulseVolts(t)), 1.0) << s;
    ASSERT_EQ(v[size_t(4 * s + 2)], 0.0f) << s;
    ASSERT_EQ(v[size_t(4 * s + 3)], 5.0f) << s;
  }

  // A 440 Hz tone at half volume for 50 ms: the read-back shows 31 of 63 (49.2 %) while it sounds.
  ASSERT_EQ(SetAnalogOutputSequence(0, Record("0:50:0:0:0:0:0.001:0:440:0:1:1:0.05:1:0.1:0.1:16:1").c_str()), 0);
  ASSERT_EQ(RefireAnalogOutput(0), 0);
  const auto tone = unit->GetTone();
  EXPECT_EQ(tone.frequency, 440);
  EXPECT_EQ(tone.volume, 31);
  EXPECT_EQ(tone.durationMs, 50);
  v = api_read::PushAndRead(std::vector{unit}, 100, 4);
  for (int s = 0; s < 100; ++s) ASSERT_NEAR(v[size_t(4 * s + 2)], s < 50 ? 31 * 100.0 / 63 : 0.0, 1e-3) << s;
  ASSERT_EQ(StopAcq(), 0);
  EXPECT_FALSE(unit->Sampling());
}

// Every mode of every TRELO input records the unit's documented signal through the C API, one
// input at a time. The electrode modes behind a high-pass are compared by their swing once it
// settled, the others scan by scan with the documented signal through the mode's low-pass.
TEST_F(CommandUnitsEndToEnd, TreloRecordsEveryModeOfEveryInput) {
  using Sensor = EmulatedTrelo::Sensor;
  using api_read::Documented;
  const auto electrode = [](int k) { return [k](double t) { return EmulatedTrelo::ElectrodeMv(k, t); }; };
  const auto electrodeUv = [](int k) { return [k](double t) { return 1000.0 * EmulatedTrelo::ElectrodeMv(k, t); }; };
  const auto word = [](int k) { return [k](double t) { return double(ElectrodeWord(EmulatedTrelo::ElectrodeMv(k, t))); }; };
  const auto zero = [](double) { return 0.0; };
  const auto square = [](double t) { return t - std::floor(t) < 0.5 ? 1.0 : -1.0; };
  std::shared_ptr<EmulatedTrelo> unit;
  const auto belt = [&unit] { unit->PlugSensor(Sensor::kRespirationBelt); };
  const api_read::ModeCase cases[] = {
      {0, 1, "ECG", {electrode(0), 0, 0, 3000, true, 20.0}, 4000},
      {0, 2, "EMG", {zero, 0, 0.5}},  // its 70 Hz high-pass leaves nothing of the 1 Hz sine
      {0, 3, "EOG", {electrode(0), 35.0 / 2000, 1e-3}},
      {0, 4, "Respiration ", {EmulatedTrelo::BreathCounts, 0.5 / 2000, 0.6}, 4000, belt},
      {0, 5, "GSR ", {EmulatedTrelo::SkinConductanceUs, 0.3 / 2000, 1e-3}, 4000},
      {0, 6, "EEG", {electrodeUv(0), 0, 0, 3000, true, 20000.0}, 4000},
      {0, 7, "InputShorted", {zero, 0, 1e-3}},
      {0, 8, "CalSignal", {square, 0, 1e-3}, 2000},
      {0, 9, "ADC", {word(0), 0, 1.0}},
      {1, 1, "ECG", {electrode(1), 0, 0, 3000, true, 20.0}, 4000},
      {1, 2, "EMG", {zero, 0, 0.5}},
      {1, 3, "EOG", {electrode(1), 35.0 / 2000, 1e-3}},
      {1, 4, "EEG", {electrodeUv(1), 0, 0, 3000, true, 20000.0}, 4000},
      {1, 5, "InputShorted", {zero, 0, 1e-3}},
      // Only input 1's "CalSignal" switches the front end's test signal on (CONFIG2): input 2's
      // alone puts the input on a test signal that is off.
      {1, 6, "CalSignal", {zero, 0, 1e-3}, 2000},
      {1, 7, "ADC", {word(1), 0, 1.0}},
      {2, 1, "Pressure", {EmulatedTrelo::PressurePsi, 25.0 / 2000, 1e-3}},
      {3, 1, "Pulse", {EmulatedTrelo::PulseVolts, 0, 1e-3}},
      {3, 2, "ADC", {[](double t) { return std::round(8388608.0 - 1536.0 * EmulatedTrelo::PulseVolts(t)); }, 0, 0.5}},
      // Red swings 4 % and infrared 8 % of their means: R = 0.5, 97 % once four estimates agree.
      {4, 1, "SPO2", {[](double) { return 97.0; }, 0, 0, 4100}, 5000},
      {5, 1, "Event", {[](double t) { return t - std::floor(t) < 0.1 ? 1.0 : 0.0; }, 0, 1e-6}, 2000},
  };
  for (const api_read::ModeCase& c : cases) {
    unit = std::make_shared<EmulatedTrelo>(EmulatedTrelo::kProductId);
    RecordsAsDocumented(unit, 46, 6, c);
    if (HasFatalFailure()) return;
  }
}

// The electrode inputs in "ECG" pass a linear-phase high-pass of 0.7 Hz whose line holds
// speed / 0.7 + 1 samples: the host reads exactly 0 until the line is full (1.43 s at 1000
// scans a second), then the unit's sine late by half the line and the mode's 25 Hz low-pass
// (0.741 s: input 2's 2 Hz sine reads about half a period off). "EOG" shows the same sine in
// phase (TreloRecordsEveryModeOfEveryInput), so the lag is the mode's, not the unit's.
TEST_F(CommandUnitsEndToEnd, TreloEcgReadsTheSineLateByItsFilter) {
  for (int input : {0, 1}) {
    SCOPED_TRACE("input " + std::to_string(input + 1));
    TearDown();
    SetUp();
    auto unit = Add<EmulatedTrelo>(EmulatedTrelo::kProductId);
    std::string used(6, '0');
    used[size_t(5 - input)] = '1';
    FindWith(api_read::AnalogMember(1000, used, std::vector<int>(6, 1)), 46);
    if (HasFatalFailure()) return;
    constexpr int kScans = 4000, kLine = 1429;
    ASSERT_EQ(StartAcq(unsigned(kScans)), 0);
    const std::vector<float> v = api_read::ReadPushedScans(*unit, kScans, 1);
    ASSERT_EQ(StopAcq(), 0);
    ASSERT_EQ(v.size(), size_t(kScans));
    for (int s = 0; s < kLine; ++s) ASSERT_EQ(v[size_t(s)], 0.0f) << "scan " << s;
    EXPECT_NE(v[size_t(kLine)], 0.0f);
    if (input == 0) continue;  // the 1 Hz sine of input 1 is also cut by the high-pass
    for (int s = 2500; s < kScans; ++s)
      ASSERT_NEAR(v[size_t(s)], EmulatedTrelo::ElectrodeMv(input, (s - 741) / 1000.0), 0.5) << "scan " << s;
  }
}

// The acquisition unit answers the sync query, the stimulator does not: the stimulator heads
// the chain and the acquisition unit follows as last slave. Global inputs 1-6 are the
// stimulator's monitors, 7-22 the acquisition unit's inputs.
TEST_F(CommandUnitsEndToEnd, MorvaChainFiresAProgramSeenOnTheMonitors) {
  auto acq = Add<EmulatedMorvaAcq>(EmulatedMorvaAcq::kProductId);
  auto stim = Add<EmulatedMorvaStim>(EmulatedMorvaStim::kProductId);
  // Monitor 1 ("IM_ADC": the codes), acquisition inputs 1 and 2 ("DC-10kHz", uV).
  ASSERT_TRUE(OpenQueltDevice(nullptr));
  ASSERT_EQ(LoadConfiguration(Archive(api_read::AnalogMember(1000, "11000001", std::vector<int>(8, 1))).c_str()), 0);
  int model = 0;
  char name[32] = {}, instance[32] = {};
  ASSERT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
  int numAnalog = 0, numDacs = 0, numDigIn = 0, numDigOut = 0;
  ASSERT_EQ(GetNumChannels(&numAnalog, &numDacs, &numDigIn, &numDigOut), 0);
  EXPECT_EQ(numAnalog, 22);
  EXPECT_EQ(numDacs, 6);
  EXPECT_TRUE(stim->Opened());

  // Output 1: a train of two biphasic pulses of 5 V, 2 ms per phase, 4 ms apart, 1 ms delay.
  ASSERT_EQ(SetAnalogOutputSequence(0, Record("0.001:5:0:0:0:0:0.002:0.004:1:0:2:1:1:1:0.1:0.1:2:0:0:1").c_str()), 0);
  ASSERT_EQ(StartAcq(100), 0);
  EXPECT_TRUE(stim->SupplyOn());
  EXPECT_EQ(acq->SyncWord(), 3);  // last slave
  EXPECT_TRUE(acq->Active());
  const auto program = stim->GetProgram(0);
  EXPECT_EQ(program.header[0], 20u);  // 1 ms in ticks of 50 us
  EXPECT_EQ(program.header[5], 1538u);
  EXPECT_EQ(program.header[6], 2558u);
  EXPECT_EQ(program.Words(), (std::vector<uint32_t>{0xC0000028, 0x80000028, 80, 0xC0000028, 0x80000028, 80}));

  const std::vector<std::shared_ptr<qlt::emu::EmulatedUnit>> units = {stim, acq};
  std::vector<float> v = api_read::PushAndRead(units, 100, 3);
  for (int s = 0; s < 100; ++s) {
    ASSERT_EQ(v[size_t(3 * s)], 2048.0f) << s;  // at rest: the start loaded the program and fired none
    for (int k = 0; k < 2; ++k)
      ASSERT_NEAR(v[size_t(3 * s + 1 + k)], EmulatedMorvaAcq::SignalUv(k, s / 1000.0), 0.05) << s;
  }
  ASSERT_EQ(RefireAnalogOutput(0), 0);
  v = api_read::PushAndRead(units, 100, 3);
  // 20 ticks a scan: 1 scan of delay, 2 scans per phase, 4 scans of interval, twice.
  const float expected[] = {2048, 1538, 1538, 2558, 2558, 2048, 2048, 2048, 2048, 1538, 1538, 2558, 2558, 2048};
  for (int s = 0; s < 100; ++s) {
    ASSERT_EQ(v[size_t(3 * s)], s < 14 ? expected[s] : 2048.0f) << s;
    ASSERT_NEAR(v[size_t(3 * s + 1)], EmulatedMorvaAcq::SignalUv(0, (100 + s) / 1000.0), 0.05) << s;
  }
  ASSERT_EQ(StopAcq(), 0);
  EXPECT_FALSE(stim->SupplyOn());
  EXPECT_FALSE(acq->Sampling());
  EXPECT_FALSE(acq->Active());
  CloseQueltDevice();
  EXPECT_TRUE(stim->Closed());
}

// The units by their catalogue names, as QLTDAQ_EMULATE builds them, record their first input.
TEST_F(CommandUnitsEndToEnd, EveryModelByNameRecords) {
  struct Case {
    const char* name;
    int model;
    int inputs;
  };
  const Case cases[] = {{"TRELO", 46, 6}, {"Morva-Acquisition", 43, 16}, {"Morva-Stimulation", 44, 6}};
  for (const Case& c : cases) RecordsByName(c.name, c.model, c.inputs);
}

// The Morva pair as QLTDAQ_EMULATE names it, in either bus order, paced on the virtual clock:
// whatever the channels and the read sizes, every scan a host reads holds the next scan of each
// unit's stream as the unit sent it: the monitors rest at 2048, an output at rest reads 0 V, and
// the acquisition unit's scan s carries its inputs at s / 1000 s. A read asking for more scans
// than come within the units' read bound gives none, not one unit's scans with zeros for the
// other's.
TEST_F(CommandUnitsEndToEnd, MorvaChainScansHoldWhatBothUnitsSent) {
  constexpr int kMonitor = -1, kOutput = -2;  // columns of the stimulator; k >= 0: acquisition input k
  struct Selection {
    const char* name;
    std::string analog;  // mask text from the right: inputs 1-6 the monitors, 7-22 the acquisition inputs
    const char* dacs;
    std::vector<int> columns;
  };
  const Selection selections[] = {
      {"monitors", "111111", "0", std::vector<int>(6, kMonitor)},
      {"monitors and inputs", std::string(22, '1'),
       "0", {kMonitor, kMonitor, kMonitor, kMonitor, kMonitor, kMonitor, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
      {"an output and an input", "1000000", "1", {kOutput, 0}},
      {"a monitor, its output and two inputs", "11000001", "1", {kMonitor, kOutput, 0, 1}},
  };
  // The reads in turn: single scans and odd counts with the clock moving on by each read's
  // scans first, then reads of more scans than come within the units' read bound (only the
  // reads' own waits move the clock): the first gives up, the next has them all.
  struct Read {
    int asked;
    bool clockFollows;
  };
  const Read reads[] = {{1, true}, {1, true}, {7, true}, {33, true}, {1, true}, {251, true}, {6000, false}, {6000, false}};
  for (const char* order : {"Morva-Stimulation,Morva-Acquisition", "Morva-Acquisition,Morva-Stimulation"})
    for (const Selection& sel : selections) {
      SCOPED_TRACE(std::string(order) + ", " + sel.name);
      TearDown();
      m_bus = qlt::emu::MakeBusFromNames(order);
      qlt::usb::SetBackend(m_bus);
      ASSERT_TRUE(OpenQueltDevice(nullptr));
      ASSERT_EQ(LoadConfiguration(
                    Archive(api_read::AnalogMember(1000, sel.analog, std::vector<int>(sel.analog.size(), 1), sel.dacs))
                        .c_str()),
                0);
      int model = 0;
      char name[32] = {}, instance[64] = {};
      ASSERT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
      ASSERT_EQ(StartAcq(6000), 0);
      float speed = 0;
      int perScan = 0;
      ASSERT_EQ(GetCurrentSamplingInfo(&speed, &perScan), 0);
      ASSERT_EQ(speed, 1000.0f);
      ASSERT_EQ(perScan, int(sel.columns.size()));
      int scan = 0;  // scans read so far
      for (const Read& read : reads) {
        if (read.clockFollows) m_clock.clock().Advance(uint64_t(read.asked) * 1000);
        std::vector<float> v(size_t(read.asked) * size_t(perScan), -99.0f);
        int got = read.asked, marker = 0;
        char mark[16] = {};
        ASSERT_EQ(ReadDataFromDevice(&got, &marker, mark, sizeof mark, v.data(), int(v.size())), 0);
        for (int s = 0; s < got; ++s, ++scan)
          for (size_t c = 0; c < sel.columns.size(); ++c) {
            const float x = v[size_t(s) * size_t(perScan) + c];
            const int k = sel.columns[c];
            if (k == kMonitor)
              ASSERT_EQ(x, 2048.0f) << "scan " << scan << ", column " << c;
            else if (k == kOutput)
              ASSERT_EQ(x, 0.0f) << "scan " << scan << ", column " << c;
            else
              ASSERT_NEAR(x, EmulatedMorvaAcq::SignalUv(k, scan / 1000.0), 0.05) << "scan " << scan << ", column " << c;
          }
        ASSERT_TRUE(got == read.asked || (!read.clockFollows && got == 0)) << got << " of " << read.asked;
      }
      EXPECT_GE(scan, 294 + 6000);
      EXPECT_EQ(StopAcq(), 0);
    }
}

}  // namespace
