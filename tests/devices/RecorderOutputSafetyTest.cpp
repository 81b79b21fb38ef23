// The recorders' analog outputs never play a level nobody asked for: a calibration block that
// is short, blank or implausible leaves S1 and S2 at their nominal scale, and a record no table
// can play is refused before anything reaches the unit, is never fired and never starts with
// the stream. Through the C API against the emulated high-speed recorder and the two- and
// four-port recorders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "devices/EmulatedApiSupport.h"
#include "emulator/recorder/EmulatedRecorder.h"
#include "emulator/vx2/EmulatedVX2.h"
#include "qltBase/devices/recorder/OutputTable.h"
#include "qltDAQ.h"

namespace {

using qlt::emu::EmulatedRecorder;
using qlt::emu::EmulatedVX2;

TEST(DacCalibration, OnlyPlausibleCodesAreTaken) {
  struct Case {
    const char* name;
    uint16_t low, high;
    bool taken;
  };
  for (const Case& c : {Case{"nominal", 32768, 49152, true}, Case{"a unit's own", 32800, 49200, true},
                        Case{"blank", 0, 0, false}, Case{"erased", 0xFFFF, 0xFFFF, false},
                        Case{"equal", 40000, 40000, false}, Case{"reversed", 49152, 32768, false},
                        Case{"high code at the rail", 32767, 0xFFFF, false},
                        Case{"gain far below one", 32768, 32900, false},
                        Case{"0 V far from mid-scale", 4000, 20384, false}}) {
    SCOPED_TRACE(c.name);
    const auto cal = recorder::DacCalibration::FromCodes(c.low, c.high);
    ASSERT_EQ(cal.has_value(), c.taken);
    if (!c.taken) continue;
    EXPECT_DOUBLE_EQ(cal->gain, (double(c.high) - double(c.low)) / 16384.0);
    EXPECT_DOUBLE_EQ(cal->offset, double(c.low) - cal->gain * 32768.0);
  }
}

// A sine or square wave is played in whole periods: without a finite positive frequency there
// is no table, a sine needs 3 points a period (the recorders space them 0.05 ms apart, the
// high-speed recorders 0.1 ms) and a square a half period of one 50 us tick; the builder says
// so rather than filling a table that plays a flat line or nothing.
TEST(RecorderOutputTable, PeriodicWavesNeedAPlayableFrequency) {
  struct Case {
    int waveform;
    float frequency;
    double sinePointMs;
    size_t entries;  // 0: refused with 16
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const Case& c : {Case{kDacSineWave, 4.0f, 0.05, 1666}, Case{kDacSineWave, -4.0f, 0.05, 0},
                        Case{kDacSineWave, 0.0f, 0.05, 0}, Case{kDacSineWave, nan, 0.05, 0},
                        Case{kDacSineWave, 6000.0f, 0.05, 3}, Case{kDacSineWave, 7000.0f, 0.05, 0},
                        Case{kDacSineWave, 20000.0f, 0.05, 0}, Case{kDacSineWave, 3000.0f, 0.1, 3},
                        Case{kDacSineWave, 5000.0f, 0.1, 0}, Case{kDacSquareWave, 4.0f, 0.05, 2},
                        Case{kDacSquareWave, -4.0f, 0.05, 0}, Case{kDacSquareWave, 0.0f, 0.05, 0},
                        Case{kDacSquareWave, 10000.0f, 0.05, 2}, Case{kDacSquareWave, 11000.0f, 0.05, 0},
                        Case{kDacSquareWave, 1e6f, 0.05, 0}}) {
    SCOPED_TRACE(std::to_string(c.waveform) + " at " + std::to_string(c.frequency) + " Hz, " +
                 std::to_string(c.sinePointMs) + " ms");
    CDacChannelSettings s;
    s.m_limits = {1000.0f, -15.0f, 15.0f, 0.001f, 330, 0.00005f, 3.275f, 3.275f, 30000, 3.275f, 2240, 60959, 0xFF7F};
    s.m_waveform = c.waveform;
    s.m_amplitude = 1.0f;
    s.m_frequency = c.frequency;
    recorder::OutputScale scale;
    scale.sinePointMs = c.sinePointMs;
    static recorder::OutputTableEntries table;
    recorder::BuiltTable built;
    ASSERT_EQ(recorder::BuildAnalogTable(s, scale, table, built), c.entries == 0 ? 16 : 0);
    EXPECT_EQ(recorder::UnplayableReason(s, scale) == nullptr, c.entries != 0);
    if (c.entries == 0) continue;
    EXPECT_EQ(built.count, c.entries);
    for (size_t i = 0; i < built.count; ++i) EXPECT_GE(table[i].ticks, 1) << i;
  }
}

// The calibration replies a unit may give that hold nothing to calibrate S1 and S2 with: the
// marker and zeros, the marker and erased bytes.
std::vector<std::pair<const char*, std::vector<uint8_t>>> BadBlocks(uint8_t marker) {
  std::vector<uint8_t> blank(64, 0), erased(64, 0xFF);
  blank[0] = erased[0] = marker;
  return {{"blank", blank}, {"erased", erased}};
}

class OutputSafety : public api_read::EmulatedApiTest {
 protected:
  // Opens with a trace log, loads a member recording input 1 and output 1 (S1) at `speed` and
  // searches. (The four-port recorders scan at 10000 a second alone.)
  void Open(int expectedModel, int speed = 1000) {
    m_trace = m_dir.Path() + "/trace.txt";
    ASSERT_TRUE(OpenQueltDevice(m_trace.c_str()));
    const std::string member = "SPEED " + std::to_string(speed) + "\nANALOG_CH_USED 1\nDAC_CHANNELS_USED 1\nDIN_CHANNELS_USED 0\n"
                               "NUM_CHANNELS 2\nEND_HEADER\nEND_ACQUISITION_SETTINGS\n";
    ASSERT_EQ(LoadConfiguration(Archive(member).c_str()), 0);
    int model = 0;
    char name[96] = {}, instance[32] = {};
    ASSERT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
    ASSERT_EQ(model, expectedModel);
  }
  std::string Trace() const {
    std::ifstream f(m_trace);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // Sets output `dac`'s record from one record line.
  int SetRecord(unsigned dac, const std::string& fields) {
    const std::string path = m_dir.Write("record.txt", "DAC_PARAMETERS:" + fields + "\n");
    return SetAnalogOutputSequence(dac, path.c_str());
  }
  // S1's read-back (the second value of a scan) over `scans` scans.
  std::vector<float> S1(qlt::emu::EmulatedUnit& unit, int scans) {
    const std::vector<float> v = api_read::ReadPushedScans(unit, scans, 2);
    std::vector<float> s1;
    for (int s = 0; s < scans; ++s) s1.push_back(v[size_t(2 * s + 1)]);
    return s1;
  }
  // +1 V on S1 reads back +1 V on the nominal scale: code trunc(16 x 65535 / 30) = 34952,
  // (34952 - 32768) x 7.5 / 16384 V.
  void PlusOneVoltReadsBack(qlt::emu::EmulatedUnit& unit) {
    ASSERT_EQ(StartAcq(50), 0);
    ASSERT_EQ(SetAnalogOutputValue(0, 1.0f), 0);
    for (float v : S1(unit, 20)) ASSERT_NEAR(v, (34952.0 - 32768.0) * 7.5 / 16384.0, 1e-4);
    ASSERT_EQ(StopAcq(), 0);
  }
  std::string m_trace;
};

TEST_F(OutputSafety, HighSpeedRecorderKeepsTheNominalScaleForABadCalibrationBlock) {
  for (const auto& [name, block] : BadBlocks('T')) {
    SCOPED_TRACE(name);
    TearDown();
    SetUp();
    auto unit = Add<EmulatedVX2>(EmulatedVX2::kRa9);
    unit->SetCalibrationBlock(block);
    Open(48);
    PlusOneVoltReadsBack(*unit);
    EXPECT_NE(Trace().find("CqltVX2Device::ReadCalibrationBlock: S1 calibration codes"), std::string::npos);
  }
}

TEST_F(OutputSafety, RecordersKeepTheNominalScaleForABadCalibrationBlock) {
  for (const auto& [pid, model] : {std::pair{EmulatedRecorder::kQxVx, 22}, std::pair{EmulatedRecorder::kVuRa, 28}}) {
    for (const auto& [name, block] : BadBlocks('Y')) {
      SCOPED_TRACE(std::string(name) + " " + std::to_string(model));
      TearDown();
      SetUp();
      auto unit = Add<EmulatedRecorder>(pid);
      unit->SetCalibrationBlock(block);
      Open(model, model == 22 ? 1000 : 10000);
      PlusOneVoltReadsBack(*unit);
      EXPECT_NE(Trace().find("S2 calibration codes"), std::string::npos);
    }
  }
}

// A sine of -4 Hz (option bit 0: the frequency is given): no table can play it. Fields:
// delay, amplitude, stop amplitude, initial, off, hold, width, interval, frequency, repeat
// delay, pulses, trains, duration, three step sizes, type, options, time unit, biphasic.
const char* const kNegativeSine = "0:2:0:0:0:0:0.01:0.01:-4:0:1:1:1:1:0.1:0.1:13:1:0:0";

TEST_F(OutputSafety, HighSpeedRecorderRefusesARecordNoTableCanPlay) {
  auto unit = Add<EmulatedVX2>(EmulatedVX2::kRa9);
  Open(48);
  ASSERT_EQ(SetRecord(0, kNegativeSine), 0);
  // S1 starts with the stream by default, but not with a record the unit never got.
  ASSERT_EQ(StartAcq(50), 0);
  EXPECT_EQ(unit->OutputByte() & 1u, 0u);

  ASSERT_EQ(SetAnalogOutputValue(0, 2.5f), 0);
  for (float v : S1(*unit, 10)) ASSERT_NEAR(v, 2.5, 0.002);
  ASSERT_EQ(SetRecord(0, kNegativeSine), 0);
  unit->ClearRequests();
  EXPECT_EQ(RefireAnalogOutput(0), 16);
  // Nothing reached the unit: no display line, no table announcement, header, table or fire.
  for (const char r : std::string("E9;CD:")) EXPECT_TRUE(unit->RequestsFor(uint8_t(r)).empty()) << r;
  for (float v : S1(*unit, 10)) ASSERT_NEAR(v, 2.5, 0.002);  // the output plays on as it was
  EXPECT_NE(Trace().find("CqltVX2Device::SendDacParameters: output 0 record refused: a sine wave of no positive frequency"),
            std::string::npos);
}

// A sine or square wave whose record does not give its frequency (option bit 1 clear) plays at
// 1 / (width + interval), whatever field 9 holds: 0 or less there is taken with no "refused"
// trace line, and the output plays a period of 20 ms on either kind of recorder. Before, the
// record was judged with its frequency not yet derived and the call traced "refused" twice.
TEST_F(OutputSafety, AWaveWhoseFrequencyFollowsFromItsTimesPlaysAtThatRate) {
  for (const bool highSpeed : {true, false}) {
    for (const int waveform : {kDacSineWave, kDacSquareWave}) {
      for (const char* hz : {"0", "-4"}) {
        SCOPED_TRACE(std::string(highSpeed ? "VU-RA9" : "QX-VX") + ", waveform " + std::to_string(waveform) +
                     ", field 9 " + hz);
        TearDown();
        SetUp();
        std::shared_ptr<qlt::emu::EmulatedUnit> unit;
        if (highSpeed)
          unit = Add<EmulatedVX2>(EmulatedVX2::kRa9);
        else
          unit = Add<EmulatedRecorder>(EmulatedRecorder::kQxVx);
        Open(highSpeed ? 48 : 22);
        if (HasFatalFailure()) return;
        ASSERT_EQ(SetRecord(0, std::string("0:2:0:0:0:0:0.01:0.01:") + hz + ":0:1:1:1:1:0.1:0.1:" +
                                   std::to_string(waveform) + ":0:0:0"),
                  0);
        ASSERT_EQ(StartAcq(100), 0);  // S1 starts with the stream
        const std::vector<float> s1 = S1(*unit, 60);
        ASSERT_EQ(StopAcq(), 0);
        ASSERT_EQ(s1.size(), 60u);
        const auto [low, high] = std::minmax_element(s1.begin(), s1.end());
        EXPECT_GT(*high - *low, 3.0f);  // a wave of 2 V
        // 20 scans a period, from the scan after the one the start samples at rest.
        for (size_t k = 21; k < s1.size(); ++k) ASSERT_NEAR(s1[k], s1[k - 20], 0.01) << k;
        EXPECT_EQ(Trace().find("no positive frequency"), std::string::npos);
      }
    }
  }
}

TEST_F(OutputSafety, RecordersRefuseARecordNoTableCanPlay) {
  for (const auto& [pid, model] : {std::pair{EmulatedRecorder::kQxVx, 22}, std::pair{EmulatedRecorder::kVuRa, 28}}) {
    SCOPED_TRACE(model);
    TearDown();
    SetUp();
    auto unit = Add<EmulatedRecorder>(pid);
    Open(model, model == 22 ? 1000 : 10000);
    ASSERT_EQ(SetRecord(0, kNegativeSine), 0);
    ASSERT_EQ(StartAcq(50), 0);
    EXPECT_EQ(unit->StartFlags() & 1u, 0u);  // S1 does not start with the stream
    EXPECT_EQ(unit->Fires(0), 0u);

    ASSERT_EQ(SetAnalogOutputValue(0, 2.5f), 0);
    for (float v : S1(*unit, 10)) ASSERT_NEAR(v, 2.5, 0.002);
    // The high-voltage output's level request would go out before its table.
    ASSERT_EQ(SetRecord(0, kNegativeSine), 0);
    // The same sine at 0.5 mA, inside the range of every model's high-voltage output.
    ASSERT_EQ(SetRecord(2, "0:0.5:0:0:0:0:0.01:0.01:-4:0:1:1:1:1:0.1:0.1:13:1:0:0"), 0);
    unit->ClearRequests();
    EXPECT_EQ(RefireAnalogOutput(0), 16);
    EXPECT_EQ(RefireAnalogOutput(2), 16);
    for (const uint8_t r : {0x0F, 0x10, 0x68, 0x69}) EXPECT_TRUE(unit->RequestsFor(r).empty()) << int(r);
    EXPECT_EQ(unit->Fires(0), 0u);
    for (float v : S1(*unit, 10)) ASSERT_NEAR(v, 2.5, 0.002);
    EXPECT_NE(Trace().find("::SendDacParameters: output 2 record refused: a sine wave of no positive frequency"),
              std::string::npos);
  }
}

// S1 records no table can play, in the record fields above: a wave of no positive frequency and
// waves faster than the table (a sine of 0 or 2 points a period, a square of 0-tick halves).
std::string Periodic(int waveform, const char* hz) {
  return std::string("0:2:0:0:0:0:0.01:0.01:") + hz + ":0:1:1:1:1:0.1:0.1:" + std::to_string(waveform) + ":1:0:0";
}
struct Unplayable {
  std::string fields;
  const char* reason;
};
const Unplayable kNoFrequency{kNegativeSine, "a sine wave of no positive frequency"};
const Unplayable kFastSine{Periodic(kDacSineWave, "20000"), "a sine wave too fast for the table"};
const Unplayable kFastSquare{Periodic(kDacSquareWave, "1000000"), "a square wave too fast for the table"};

// Whatever the state (found, acquiring, stopped), refiring an output whose record no table can
// play returns 16 with a trace line and sends nothing to the unit: before and after a recording
// the record is judged, not fired. `silent`: requests that must not reach the unit.
class OutputRefusal : public OutputSafety {
 protected:
  template <class Unit>
  void RefusedInEveryState(Unit& unit, const Unplayable& u, const std::string& silent,
                           const std::function<bool()>& startedWithStream) {
    SCOPED_TRACE(u.fields);
    ASSERT_EQ(SetRecord(0, u.fields), 0);
    const auto refused = [&](const char* state) {
      SCOPED_TRACE(state);
      unit.ClearRequests();
      EXPECT_EQ(RefireAnalogOutput(0), 16);
      for (const char r : silent) EXPECT_TRUE(unit.RequestsFor(uint8_t(r)).empty()) << int(uint8_t(r));
    };
    refused("found");
    ASSERT_EQ(StartAcq(50), 0);
    EXPECT_FALSE(startedWithStream());
    refused("acquiring");
    ASSERT_EQ(StopAcq(), 0);
    refused("stopped");
    EXPECT_NE(Trace().find(std::string("output 0 record refused: ") + u.reason), std::string::npos);
  }
};

TEST_F(OutputRefusal, HighSpeedRecorderRefusesInEveryState) {
  const Unplayable twoPoints{Periodic(kDacSineWave, "5000"), "a sine wave too fast for the table"};
  for (const Unplayable& u : {kNoFrequency, kFastSine, twoPoints, kFastSquare}) {
    TearDown();
    SetUp();
    auto unit = Add<EmulatedVX2>(EmulatedVX2::kRa9);
    Open(48);
    // No display line, table announcement, header, table or fire.
    RefusedInEveryState(*unit, u, "E9;CD:", [&] { return (unit->OutputByte() & 1u) != 0; });
  }
}

TEST_F(OutputRefusal, RecordersRefuseInEveryState) {
  for (const auto& [pid, model] : {std::pair{EmulatedRecorder::kQxVx, 22}, std::pair{EmulatedRecorder::kVuRa, 28}}) {
    for (const Unplayable& u : {kNoFrequency, kFastSine, kFastSquare}) {
      SCOPED_TRACE(model);
      TearDown();
      SetUp();
      auto unit = Add<EmulatedRecorder>(pid);
      Open(model, model == 22 ? 1000 : 10000);
      RefusedInEveryState(*unit, u, "\x0F\x10\x68\x69",
                          [&] { return (unit->StartFlags() & 1u) != 0 || unit->Fires(0) != 0; });
    }
  }
}

}  // namespace

