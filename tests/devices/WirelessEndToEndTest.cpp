// Whole acquisitions through the C API against the emulated wireless receivers, each put on
// the bus by its catalogue name as QLTDAQ_EMULATE does.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "devices/EmulatedApiSupport.h"
#include "emulator/Registry.h"
#include "emulator/wireless/EmulatedWirelessReceiver.h"
#include "platform/Clock.h"
#include "qltDAQ.h"

namespace {

using qlt::emu::EmulatedWirelessReceiver;

class WirelessEndToEnd : public api_read::EmulatedApiTest {
 protected:
  std::shared_ptr<EmulatedWirelessReceiver> AddReceiver(const char* name) {
    return AddByName<EmulatedWirelessReceiver>(name);
  }
};

// Respiration, ECG input in "25mV" and the three accelerometer axes in g at 500 per second.
TEST_F(WirelessEndToEnd, SkevEcgWithAccelerometerRecords) {
  auto unit = AddReceiver("QXR-ECGA");
  ASSERT_NE(unit, nullptr);
  FindInputs(api_read::AnalogMember(500, "11111", {1, 1, 1, 1, 1}), 38, 5);
  ASSERT_EQ(StartAcq(200), 0);
  EXPECT_EQ(unit->Divider(), 400);
  EXPECT_EQ(unit->Block()[2], 0x1F);
  EXPECT_EQ(unit->Block()[21], 0x6F);  // accelerometer on at the 500 row
  const std::vector<float> v = api_read::PushAndRead(std::vector{unit}, 200, 5);
  for (int s = 0; s < 200; ++s) {
    const double t = s / 500.0;
    // Respiration reads from mid-scale: no start-up swing from a 24-bit zero point.
    ASSERT_LT(std::fabs(v[size_t(5 * s)]), 20.0f) << s;
    ASSERT_NEAR(v[size_t(5 * s + 1)], unit->InputValue(1, t), 0.01) << s;
    for (int k = 2; k < 5; ++k) ASSERT_NEAR(v[size_t(5 * s + k)], unit->InputValue(k, t), 0.001) << s << " " << k;
  }
  ASSERT_EQ(StopAcq(), 0);
  EXPECT_FALSE(unit->Sampling());
}

// The one-input variant: its channel rides on the front end's second input.
TEST_F(WirelessEndToEnd, SkevSingleBiopotentialRecords) {
  auto unit = AddReceiver("QXR-B1");
  ASSERT_NE(unit, nullptr);
  FindInputs(api_read::AnalogMember(1000, "1", {1}), 39, 1);
  ASSERT_EQ(StartAcq(100), 0);
  EXPECT_EQ(unit->Block()[2], 0x02);
  EXPECT_EQ(unit->Block()[9], 0x61);
  const std::vector<float> v = api_read::PushAndRead(std::vector{unit}, 100, 1);
  for (int s = 0; s < 100; ++s) ASSERT_NEAR(v[size_t(s)], unit->InputValue(0, s / 1000.0), 0.01) << s;
  ASSERT_EQ(StopAcq(), 0);
}

// Out of range at start: the start fails with a status after a bounded wait, nothing streams.
TEST_F(WirelessEndToEnd, SkevTransmitterOutOfRangeFailsTheStart) {
  auto unit = AddReceiver("QXR-B2");
  ASSERT_NE(unit, nullptr);
  FindInputs(api_read::AnalogMember(1000, "11", {1, 1}), 41, 2);
  unit->SetInRange(false);
  const uint64_t before = qlt::platform::NowUs();
  EXPECT_NE(StartAcq(100), 0);
  EXPECT_LT(qlt::platform::NowUs() - before, 1'000'000u);  // before the second a good start waits
  EXPECT_FALSE(unit->Sampling());
}

// The Talvo receiver's biopotential input in "25mV" at 1000 per second.
TEST_F(WirelessEndToEnd, TalvoRecords) {
  auto unit = AddReceiver("Talvo Wireless");
  ASSERT_NE(unit, nullptr);
  FindInputs(api_read::AnalogMember(1000, "1", {1}), 56, 6);
  ASSERT_EQ(StartAcq(100), 0);
  EXPECT_EQ(unit->Block()[2], 0x01);
  EXPECT_EQ(unit->Divider(), 200);
  const std::vector<float> v = api_read::PushAndRead(std::vector{unit}, 100, 1);
  for (int s = 0; s < 100; ++s) ASSERT_NEAR(v[size_t(s)], unit->InputValue(0, s / 1000.0), 0.01) << s;
  ASSERT_EQ(StopAcq(), 0);
  EXPECT_FALSE(unit->Sampling());
}

}  // namespace
