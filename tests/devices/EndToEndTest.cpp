// Whole acquisitions through the C API against emulated QLT9xx units: settings archive,
// search, start, calibrated reads against the default signal, stimulator level read-back,
// digital loopback, stop.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/SettingsTestSupport.h"
#include "devices/DriverFixture.h"
#include "devices/EmulatedApiSupport.h"
#include "emulator/EmulatedBus.h"
#include "emulator/qlt9xx/EmulatedQlt9xx.h"
#include "platform/Clock.h"
#include "platform/usb/UsbBackend.h"
#include "qltDAQ.h"
#include "support/AcquisitionSupport.h"
#include "support/FileText.h"

namespace {

using qlt::emu::EmulatedQlt9xx;

// A settings member at 1000 Hz (no decimation, so values are the unit's words calibrated).
std::string Member(const char* analogUsed, const char* dacUsed, const char* digInUsed, int channels) {
  return std::string("SPEED 1000\n") + "ANALOG_CH_USED " + analogUsed + "\n" + "DAC_CHANNELS_USED " + dacUsed +
         "\n" + "DIN_CHANNELS_USED " + digInUsed + "\n" + "NUM_CHANNELS " + std::to_string(channels) +
         "\nEND_HEADER\nEND_ACQUISITION_SETTINGS\n";
}

class EndToEnd : public api_read::EmulatedApiTest {
 protected:
  std::shared_ptr<EmulatedQlt9xx> AddUnit(const char* model) {
    return Add<EmulatedQlt9xx>(EmulatedQlt9xx::ProductIdOf(model));
  }
  std::vector<float> Read(const std::vector<std::shared_ptr<EmulatedQlt9xx>>& units, int scans, int perScan) {
    return api_read::PushAndRead(units, scans, perScan);
  }
};

TEST_F(EndToEnd, OneUnitRecordsDrivesItsOutputsAndStops) {
  auto unit = AddUnit("QLT918");
  ASSERT_TRUE(OpenQueltDevice(nullptr));
  ASSERT_EQ(LoadConfiguration(Archive(Member("1111", "1", "1", 6)).c_str()), 0);
  int model = 0;
  char name[32] = {}, instance[32] = {};
  ASSERT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
  EXPECT_EQ(model, 12);
  EXPECT_STREQ(name, "QLT918");
  EXPECT_STREQ(instance, "QLT918-0001F2");
  ASSERT_EQ(StartAcq(200), 0);

  // Four inputs, the stimulator read-back, the digital word.
  std::vector<float> v = Read({unit}, 200, 6);
  for (int s = 0; s < 200; ++s) {
    for (int k = 0; k < 4; ++k)
      ASSERT_NEAR(v[size_t(6 * s + k)], EmulatedQlt9xx::SignalVolts(k, s / 1000.0), 0.001) << s << " " << k;
    ASSERT_NEAR(v[size_t(6 * s + 4)], 0.0, 0.001);
    ASSERT_EQ(v[size_t(6 * s + 5)], 0.0f);
  }

  // The call returns once its packet went out between the reader's reads: the unit streams
  // meanwhile (an on-demand unit brings no scan, so no read would end).
  unit->SetPacing(qlt::emu::StreamPacing::kPaced);
  ASSERT_EQ(SetAnalogOutputValue(0, 2.5f), 0);
  unit->SetPacing(qlt::emu::StreamPacing::kOnDemand);
  ASSERT_EQ(SetDigitalOutput(0x5), 0);
  EXPECT_EQ(unit->DigitalOutputs(), 0x5);
  // While streaming, the packet travels after the reader's bulk read in progress: the scans of
  // that read still carry the old level.
  Read({unit}, 50, 6);
  EXPECT_NEAR(unit->OutputVolts(), 2.5, 0.001);
  v = Read({unit}, 100, 6);
  for (int s = 0; s < 100; ++s) {
    ASSERT_NEAR(v[size_t(6 * s + 4)], 2.5, 0.001) << s;
    ASSERT_EQ(v[size_t(6 * s + 5)], 5.0f) << s;
  }

  ASSERT_EQ(StopAcq(), 0);
  EXPECT_FALSE(unit->Sampling());
}

TEST_F(EndToEnd, TwoUnitsInterleaveScanByScan) {
  auto first = AddUnit("QLT918");
  auto second = AddUnit("QLT926");
  ASSERT_TRUE(OpenQueltDevice(nullptr));
  // Inputs 1-2 of each unit (global 0, 1 and 8, 9) and both stimulator read-backs.
  ASSERT_EQ(LoadConfiguration(Archive(Member("1100000011", "11", "0", 6)).c_str()), 0);
  int model = 0;
  char name[32] = {}, instance[32] = {};
  ASSERT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
  int numAnalog = 0, numDacs = 0, numDigIn = 0, numDigOut = 0;
  ASSERT_EQ(GetNumChannels(&numAnalog, &numDacs, &numDigIn, &numDigOut), 0);
  EXPECT_EQ(numAnalog, 24);
  EXPECT_EQ(numDacs, 2);
  ASSERT_EQ(StartAcq(100), 0);

  const std::vector<float> v = Read({first, second}, 100, 6);
  for (int s = 0; s < 100; ++s) {
    const float* scan = &v[size_t(6 * s)];
    for (int unit = 0; unit < 2; ++unit) {
      SCOPED_TRACE(unit);
      // Each unit's block: its inputs 1 and 2, then its stimulator read-back.
      ASSERT_NEAR(scan[3 * unit + 0], EmulatedQlt9xx::SignalVolts(0, s / 1000.0), 0.001) << s;
      ASSERT_NEAR(scan[3 * unit + 1], EmulatedQlt9xx::SignalVolts(1, s / 1000.0), 0.001) << s;
      ASSERT_NEAR(scan[3 * unit + 2], 0.0, 0.001) << s;
    }
  }
  EXPECT_EQ(first->WordsPerScan(), 3u);
  EXPECT_EQ(second->WordsPerScan(), 3u);
  ASSERT_EQ(StopAcq(), 0);
}

// A QLT918 has one digital-input word, holding its 4 lines (GetNumChannels gives 4 digital inputs),
// and only the first unit of a chain records one: a DIN_CHANNELS_USED bit past that word (on a
// single QLT918, or the second unit's word of a chain) is dropped at the start with a trace line
// saying so. Each scan holds the first unit's input and word, then a second unit's input.
TEST_F(EndToEnd, ADigitalInputWordPastTheFirstUnitsIsDroppedWithATraceLine) {
  for (const size_t units : {size_t{1}, size_t{2}}) {
    SCOPED_TRACE(units == 1 ? "a single QLT918" : "a chain of two QLT918s");
    std::vector<std::shared_ptr<EmulatedQlt9xx>> chain;
    for (size_t k = 0; k < units; ++k) chain.push_back(AddUnit("QLT918"));
    const std::string trace = m_dir.Write("trace.txt", "");
    ASSERT_TRUE(OpenQueltDevice(trace.c_str()));
    ASSERT_EQ(LoadConfiguration(Archive(Member(units == 1 ? "1" : "100000001", "0", "11", 4)).c_str()), 0);
    int model = 0;
    char name[32] = {}, instance[32] = {};
    ASSERT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
    int analog = 0, dacs = 0, digIn = 0, digOut = 0;
    ASSERT_EQ(GetNumChannels(&analog, &dacs, &digIn, &digOut), 0);
    EXPECT_EQ(digIn, 4);
    ASSERT_EQ(StartAcq(100), 0);
    float speed = 0;
    int channels = 0;
    ASSERT_EQ(GetCurrentSamplingInfo(&speed, &channels), 0);
    const int perScan = int(units) + 1;
    EXPECT_EQ(channels, perScan);
    const std::vector<float> v = Read(chain, 50, perScan);
    for (int s = 0; s < 50; ++s) {
      ASSERT_NEAR(v[size_t(perScan * s)], EmulatedQlt9xx::SignalVolts(0, s / 1000.0), 0.001) << s;
      ASSERT_EQ(v[size_t(perScan * s + 1)], 0.0f) << s;  // the first unit's word: no digital output set
      if (units == 2) {
        ASSERT_NEAR(v[size_t(perScan * s + 2)], EmulatedQlt9xx::SignalVolts(0, s / 1000.0), 0.001) << s;
      }
    }
    ASSERT_EQ(StopAcq(), 0);
    // As the README quotes it: the search dropped the word.
    EXPECT_NE(qlt::test::ReadTextFile(trace).find("CDevice::GetAcquisitionSettings() DIN_CHANNELS_USED bits 0x2 dropped: "
                                                   "the QLT918 has 1 digital-input word (its 4 lines), and only the "
                                                   "first unit of a chain records digital inputs"),
              std::string::npos)
        << qlt::test::ReadTextFile(trace);
    ASSERT_TRUE(CloseQueltDevice());
    TearDown();
    SetUp();
  }
}

// The speed calls on a QLT918, whose limit (100000 scans a second) its enabled inputs share:
// GetSamplingSpeed gives that limit; GetCurrentSamplingInfo gives the speed asked until a start,
// and from the start on (after its stop too) the speed it records at: at most the limit over the
// enabled inputs, coerced to a rate the unit's timer makes.
TEST_F(EndToEnd, SpeedCallsSayTheSpeedAskedThenTheSpeedRecorded) {
  const struct {
    const char* speed;
    const char* inputs;
    float recorded;
  } rows[] = {{"3000", "1", 200000.0f / 67}, {"100000", "1111", 25000.0f}, {"30000", "1111", 25000.0f}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.speed) + " asked, inputs " + row.inputs);
    AddUnit("QLT918");
    ASSERT_TRUE(OpenQueltDevice(nullptr));
    std::string member = Member(row.inputs, "0", "0", int(std::string(row.inputs).size()));
    member.replace(0, std::string("SPEED 1000").size(), std::string("SPEED ") + row.speed);
    ASSERT_EQ(LoadConfiguration(Archive(member).c_str()), 0);
    int model = 0;
    char name[32] = {}, instance[32] = {};
    ASSERT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
    float maxSpeed = 0, unitValue = 0;
    char flag = 1;
    ASSERT_EQ(GetSamplingSpeed(&maxSpeed, &unitValue, &flag), 0);
    EXPECT_EQ(maxSpeed, 100000.0f);
    float speed = 0;
    int channels = 0;
    ASSERT_EQ(GetCurrentSamplingInfo(&speed, &channels), 0);
    EXPECT_EQ(speed, std::stof(row.speed)) << "before the start: the speed asked";
    ASSERT_EQ(StartAcq(10), 0);
    ASSERT_EQ(GetCurrentSamplingInfo(&speed, &channels), 0);
    EXPECT_FLOAT_EQ(speed, row.recorded);
    ASSERT_EQ(StopAcq(), 0);
    ASSERT_EQ(GetCurrentSamplingInfo(&speed, &channels), 0);
    EXPECT_FLOAT_EQ(speed, row.recorded) << "after the stop";
    TearDown();
    SetUp();
  }
}

// Two 50-input units: the second unit's inputs run past the last index the unit-end marks can
// hold, yet its enabled inputs below 64 stream and must keep their place in each scan.
TEST_F(EndToEnd, WideSecondUnitKeepsItsPlaceInTheScan) {
  auto first = AddUnit("QLT960");
  auto second = AddUnit("QLT960");
  ASSERT_TRUE(OpenQueltDevice(nullptr));
  // Input 1 of each unit (global 0 and 50) and both stimulator read-backs.
  const std::string analog = "1" + std::string(49, '0') + "1";
  ASSERT_EQ(LoadConfiguration(Archive(Member(analog.c_str(), "11", "0", 4)).c_str()), 0);
  int model = 0;
  char name[32] = {}, instance[32] = {};
  ASSERT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
  float speed = 0;
  int channels = 0;
  ASSERT_EQ(GetCurrentSamplingInfo(&speed, &channels), 0);
  EXPECT_EQ(channels, 4);
  ASSERT_EQ(StartAcq(20), 0);
  const std::vector<float> v = Read({first, second}, 20, 4);
  for (int s = 0; s < 20; ++s) {
    for (int unit = 0; unit < 2; ++unit) {
      SCOPED_TRACE(unit);
      ASSERT_NEAR(v[size_t(4 * s + 2 * unit)], EmulatedQlt9xx::SignalVolts(0, s / 1000.0), 0.001) << s;
      ASSERT_NEAR(v[size_t(4 * s + 2 * unit + 1)], 0.0, 0.001) << s;
    }
  }
  EXPECT_EQ(second->WordsPerScan(), 2u);
  ASSERT_EQ(StopAcq(), 0);
}

// A unit that stops sending: the read already waiting gets the scans that came (0 with fewer
// than asked), the next one 17 once the reader's bulk read has waited out the pipe's 5 s
// time-out, well before the read's own 30 s bound. The stream stays down when the unit sends
// again; a new start brings it back.
TEST_F(EndToEnd, UnitThatStopsSendingEndsTheStreamAfterThePipeTimeout) {
  api_read::ApiVirtualClock clock;
  auto unit = AddUnit("QLT918");
  FindWith(Member("1", "0", "0", 1), 12);
  ASSERT_EQ(StartAcq(100), 0);
  ASSERT_EQ(Read({unit}, 100, 1).size(), 100u);

  ASSERT_TRUE(qlt::test::PushToReader(*unit, 30, 2));
  unit->SetSilent(true);
  std::vector<float> v(100);
  int scans = 100, marker = 0;
  char mark[16] = {};
  EXPECT_EQ(ReadDataFromDevice(&scans, &marker, mark, sizeof mark, v.data(), int(v.size())), 0);
  EXPECT_EQ(scans, 30);
  const uint64_t before = clock.NowUs();
  scans = 100;
  EXPECT_EQ(ReadDataFromDevice(&scans, &marker, mark, sizeof mark, v.data(), int(v.size())), 17);
  EXPECT_EQ(scans, 0);
  EXPECT_LT(clock.NowUs() - before, 30000000u);

  unit->SetSilent(false);
  unit->PushScans(100);
  scans = 100;
  EXPECT_EQ(ReadDataFromDevice(&scans, &marker, mark, sizeof mark, v.data(), int(v.size())), 17);
  EXPECT_EQ(scans, 0);

  ASSERT_EQ(StopAcq(), 0);
  ASSERT_EQ(StartAcq(100), 0);
  const std::vector<float> again = Read({unit}, 100, 1);
  for (int s = 0; s < 100; ++s) ASSERT_NEAR(again[size_t(s)], EmulatedQlt9xx::SignalVolts(0, s / 1000.0), 0.001) << s;
  ASSERT_EQ(StopAcq(), 0);
}

}  // namespace
