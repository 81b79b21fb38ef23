// The gas analyzers through the C API against their emulated units: search, start, calibrated
// reads of the unit's own channels, stop.
#include <gtest/gtest.h>

#include <cmath>

#include "devices/EmulatedApiSupport.h"
#include "emulator/UnitSignals.h"
#include "emulator/gas/EmulatedGasAnalyzer.h"
#include "qltBase/channels/BiquadFilter.h"

namespace {

using qlt::emu::EmulatedGasAnalyzer;
using qlt::emu::GasSensor;

// Flow, O2, CO2, pressure and temperature enabled (channels 0, 1, 2, 5, 6), first modes.
const char* kMember =
    "SPEED 100\nANALOG_CH_USED 1100111\nDAC_CHANNELS_USED 0\nDIN_CHANNELS_USED 0\nNUM_CHANNELS 5\n"
    "END_HEADER\nEND_ACQUISITION_SETTINGS\n";

struct AnalyzerCase;
class GasAnalyzerEndToEnd : public api_read::EmulatedApiTest {
 protected:
  void Record(const AnalyzerCase& c);
};

struct AnalyzerCase {
  uint16_t productId;
  int model;
  double flowScale;      // flow value per cmH20 of the emulated signal in the first flow mode
  double flowTolerance;
  int flowLowPass;       // the first flow mode's low-pass (the GX710's 10), 0 for none
};

TEST_F(GasAnalyzerEndToEnd, TalvoRecordsItsOwnChannels) {
  const AnalyzerCase cases[] = {
      {EmulatedGasAnalyzer::kProductSpirometer, 32, 1.0, 0.1, 0},
      {EmulatedGasAnalyzer::kProductTurbine, 54, 13106.0 / 20.0, 70, 0},  // counts: the raw word
      {EmulatedGasAnalyzer::kProductPro, 33, 1.0, 0.003, 10},  // two words of 20 / 13106 cmH20
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    Record(c);
    TearDown();
    SetUp();
  }
}

}  // namespace

void GasAnalyzerEndToEnd::Record(const AnalyzerCase& c) {
  auto unit = Add<EmulatedGasAnalyzer>(c.productId);
  FindWith(kMember, c.model);
  EXPECT_EQ(unit->WithSensor([](GasSensor& s) { return s.PumpValue(); }), 720);  // the V200 default
  ASSERT_EQ(StartAcq(400), 0);
  EXPECT_EQ(unit->EnableMask(), 0x67u);
  const int scans = 400, per = 5;
  // 100 scans a second from 1000 hardware scans a second: ten words of each channel averaged.
  unit->PushScans(uint64_t(scans) * 10);
  std::vector<float> v(size_t(scans * per), -99.0f);
  int got = scans, marker = 0;
  char mark[16] = {};
  ASSERT_EQ(ReadDataFromDevice(&got, &marker, mark, sizeof mark, v.data(), int(v.size())), 0);
  ASSERT_EQ(got, scans);
  const double o2 = std::lround((0.95 * GasSensor::kRoomO2 + 0.5) * 20) / 20.0;
  const double co2 = std::lround((0.9 * GasSensor::kRoomCO2 + 0.2) * 1000) / 1000.0;
  // A filtered flow mode: each word through its low-pass (the channel's normalised cutoff of
  // lowPass / (2 rate) at the 1000 words a second), then the mean of the ten.
  BiquadFilter lowPass;
  if (c.flowLowPass > 0) DesignLowHighPass(lowPass, c.flowLowPass / (2.0 * 1000.0), 1000.0, 0, 0);
  for (int s = 0; s < scans; ++s) {
    const double t = s / 100.0 + 0.0045;  // the middle of the ten averaged words
    const auto at = [&](int c) { return v[size_t(s * per + c)]; };
    double flow = qlt::emu::DefaultSignal(0, t, 20.0) * c.flowScale;
    if (c.flowLowPass > 0) {
      flow = 0.0;
      for (int k = 0; k < 10; ++k) flow += lowPass.Step(qlt::emu::DefaultSignal(0, (10 * s + k) / 1000.0, 20.0)) / 10.0;
      flow *= c.flowScale;
    }
    if (s >= 10) {  // after the filters settle
      ASSERT_NEAR(at(0), flow, c.flowTolerance) << s;
    }
    ASSERT_NEAR(at(3), 1013 * 0.75006157, 0.01) << s;
    ASSERT_NEAR(at(4), 25.0, 0.001) << s;
    if (s >= 300) {  // the filtered O2 and CO2 modes have settled
      ASSERT_NEAR(at(1), o2, 0.01) << s;
      ASSERT_NEAR(at(2), co2, 0.001) << s;
    }
  }
  ASSERT_EQ(StopAcq(), 0);
  EXPECT_FALSE(unit->Sampling());
}
