// The UWK910/914 and PO2-610 drivers against their emulated units: the start request's code
// and timer reload, the zero-offset calibration with shorted inputs and its refusals, the
// stop requests, and the pulse oximeter's two channels.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "devices/DriverFixture.h"
#include "emulator/UnitSignals.h"
#include "emulator/uwk/EmulatedPo2.h"
#include "emulator/uwk/EmulatedUwk.h"
#include "qltBase/devices/uwk/PO2Device.h"
#include "qltBase/devices/uwk/UWKDevice.h"
#include "util/Status.h"

namespace {

using qlt::emu::ControlFault;
using qlt::emu::EmulatedPo2;
using qlt::emu::EmulatedUwk;
using qlt::emu::StreamPacing;

// Runs the UWK910/914 and PO2-610 drivers against emulated units that each test adds to a fresh
// bus, then checks both the driver's fields and the requests the unit recorded. The start code and
// timer reload are checked through the static ComputeStartValues, with no unit involved.
// Zero-offset calibration runs inside initialisation, so its request sequence is already recorded
// when Init returns. Start, read and stop tests follow the driver's required order: Setup,
// PreStartSetup, StartAcquisition, then PushScans before Read, because the units use on-demand
// pacing.
class UwkPo2Test : public qlt::test::DriverFixture {};

// Keeps each request code in recorded order, including repeats, so one comparison checks both the
// sequence and the count.
std::vector<uint8_t> RequestOrder(const qlt::emu::EmulatedUnit& unit) {
  std::vector<uint8_t> order;
  for (const auto& r : unit.Requests()) order.push_back(r.request);
  return order;
}

TEST_F(UwkPo2Test, StartCodeAndReload) {
  struct Case {
    uint16_t bits;
    bool digital;
    int inputs;
    double rate;
    uint16_t code, reload;
  };
  // The reload is 65536 minus the clock divided by the words per second, e.g. 4000 words/s gives
  // 65536 - 24000000/4000 = 59536. At 200 words/s the slow clock applies and 2560 is added to the
  // code; the digital word adds 0x10 (0x0F becomes 0x1F).
  const Case cases[] = {
      {0x3, false, 2, 100.0, 0x3 + 2560, 53536},  // 200 words/s: the slow clock
      {0x1, false, 1, 400.0, 0x1, 5536},          // exactly 400: the fast clock
      {0xF, false, 4, 1000.0, 0x0F, 59536},
      {0xF, true, 4, 1000.0, 0x1F, 59536},
  };
  for (const Case& c : cases) {
    const auto v = CUWKDevice::ComputeStartValues(c.bits, c.digital, c.inputs, c.rate);
    EXPECT_EQ(v.code, c.code) << c.rate;
    EXPECT_EQ(v.reload, c.reload) << c.rate;
    // The total counts only analog words, so the digital case still expects 1000 * 4.
    EXPECT_EQ(v.total, int(c.rate * c.inputs));
  }
}

TEST_F(UwkPo2Test, ZeroOffsetCalibration) {
  struct Case {
    std::array<int, 4> counts;
  };
  for (const Case& c : {Case{{0, 0, 0, 0}}, Case{{120, -80, 40, -160}}, Case{{3000, -3000, 1, -1}}}) {
    SCOPED_TRACE(c.counts[0]);
    NewBus();
    auto unit = Add<EmulatedUwk>();
    unit->SetZeroOffsets(c.counts);
    auto& d = Init<CUWKDevice>();
    EXPECT_EQ(d.m_modelName, "UWK910");
    EXPECT_EQ(d.m_serial, "UWK910-0001F1");
    EXPECT_TRUE(d.m_usb.IsOpen());
    // Zero mode on (0x55, value 1), start (0x52), stop (0x50), zero mode off (0x55, value 0), then
    // 0x54.
    EXPECT_EQ(RequestOrder(*unit), (std::vector<uint8_t>{0x55, 0x52, 0x50, 0x55, 0x54}));
    const auto zero = unit->RequestsFor(0x55);
    EXPECT_EQ(zero[0].value, 1);
    EXPECT_EQ(zero[0].index, 0xFF);
    EXPECT_EQ(zero[0].length, 1);
    EXPECT_EQ(zero[1].value, 0);
    EXPECT_EQ(unit->RequestsFor(0x52).at(0).value, 0x0F);
    EXPECT_EQ(unit->RequestsFor(0x52).at(0).index, 0xA240);
    EXPECT_FALSE(unit->ZeroMode());
    for (size_t k = 0; k < 4; ++k) {
      // A raw count maps to volts around mid-scale, e.g. count 120 gives (32768 + 120) * -20 /
      // 65536 ≈ -10.037.
      const float expected = float((32768 + c.counts[k]) * -20.0 / 65536.0);
      EXPECT_FLOAT_EQ(d.m_zeroOffsets[k], expected) << k;
    }
    if (c.counts[0] == 0) {
      EXPECT_EQ(d.m_zeroOffsets[0], -10.0f);  // 32768 gives -10 exactly
    }
  }
}

TEST_F(UwkPo2Test, CalibrationRefusals) {
  struct Case {
    const char* name;
    size_t zeroScans;  // scans of the shorted burst
    bool refuseZeroMode;
  };
  const Case cases[] = {
      {"short read: 20 scans, 160 bytes", 20, false},
      {"zero mode refused", 64, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewBus();
    auto unit = Add<EmulatedUwk>();
    auto& d = Init<CUWKDevice>();
    // The short burst is set only after Init, so initialisation's own calibration still succeeds
    // and only the explicit call sees it.
    unit->SetZeroScans(c.zeroScans);
    if (c.refuseZeroMode) unit->FaultRequest(0x55, ControlFault::kFail);
    unit->ClearRequests();
    EXPECT_EQ(d.ZeroOffsetCalibration(), qlt::kRequestFailed);
    // A refused calibration leaves every offset at the -10 default rather than storing partial
    // results.
    for (float o : d.m_zeroOffsets) EXPECT_EQ(o, -10.0f);
    // A started measurement is stopped and the inputs opened again.
    if (!c.refuseZeroMode) {
      EXPECT_EQ(RequestOrder(*unit), (std::vector<uint8_t>{0x55, 0x52, 0x50, 0x55}));
      EXPECT_FALSE(unit->ZeroMode());
    }
  }
}

TEST_F(UwkPo2Test, UwkReadsTheTrimmedSignalAndStops) {
  auto unit = Add<EmulatedUwk>(EmulatedUwk::kProductId914);
  unit->SetPacing(StreamPacing::kOnDemand);
  auto& d = Init<CUWKDevice>();
  EXPECT_EQ(d.m_modelName, "914");
  ASSERT_EQ(Setup(d, 1000.0, 0x9, 0, 1), qlt::kOk);  // inputs 1 and 4, the digital word
  ASSERT_EQ(d.PreStartSetup(nullptr), qlt::kOk);
  ASSERT_EQ(d.StartAcquisition(false), qlt::kOk);
  // Mask 0x9 (inputs 1 and 4) plus 0x10 for the digital word gives 0x19; the reload uses 2 words ×
  // 1000 scans.
  EXPECT_EQ(unit->ChannelCode(), 0x19);
  EXPECT_EQ(unit->Reload(), 65536 - 24000000 / 2000);
  EXPECT_EQ(unit->ScanRate(), 1000.0);
  ASSERT_EQ(d.SetDigitalOutputs(0x1A), qlt::kOk);
  // Only the low four bits of 0x1A reach the unit.
  EXPECT_EQ(unit->DigitalOutputs(), 0xA);
  unit->PushScans(100);
  // The marker starts at 5, so reading -1 afterwards shows that Read wrote it.
  int marker = 5;
  const auto v = Read(d, 100, 3, &marker);
  EXPECT_EQ(marker, -1);
  for (int s = 0; s < 100; ++s) {
    ASSERT_NEAR(v[size_t(3 * s)], qlt::emu::DefaultSignal(0, s / 1000.0, 10.0), 0.001) << s;
    ASSERT_NEAR(v[size_t(3 * s + 1)], qlt::emu::DefaultSignal(3, s / 1000.0, 10.0), 0.001) << s;
    // The third value of each scan is the digital word, read as 10.0.
    ASSERT_EQ(v[size_t(3 * s + 2)], 10.0f) << s;
  }
  unit->ClearRequests();
  EXPECT_EQ(d.StopRecording(), qlt::kOk);
  unit->FaultRequest(0x50, ControlFault::kFail);
  EXPECT_EQ(d.StopRecording(), qlt::kRequestFailed);
  unit->ClearRequests();
  EXPECT_EQ(d.Stop(), qlt::kOk);
  // Stop sends 0x53 and then 0x50, and it clears the digital outputs.
  EXPECT_EQ(RequestOrder(*unit), (std::vector<uint8_t>{0x53, 0x50}));
  EXPECT_EQ(unit->DigitalOutputs(), 0);
  d.m_usb.CloseUsbDev();
  // Once the link is closed, StopRecording returns kOk.
  EXPECT_EQ(d.StopRecording(), qlt::kOk);
}

TEST_F(UwkPo2Test, PulseOximeterChannels) {
  auto unit = Add<EmulatedPo2>();
  unit->SetPacing(StreamPacing::kOnDemand);
  unit->SetSaturation(93);
  auto& d = Init<CPO2Device>();
  EXPECT_EQ(d.m_modelName, "PO2-610");
  EXPECT_EQ(d.m_serial, "PO2-610-001F1");
  EXPECT_FALSE(d.m_usb.IsOpen());
  // The oximeter has no zero mode, so its initialisation sends only the identity request.
  EXPECT_TRUE(unit->RequestsFor(0x55).empty());  // no zero mode on the oximeter
  EXPECT_EQ(d.SetDigitalOutputs(0xF), qlt::kOk);
  EXPECT_EQ(unit->RequestCount(), 1u);  // the identity request only
  ASSERT_EQ(Setup(d, 1000.0, 0x3, 0, 0), qlt::kOk);
  // A failed start request fails the start: no stream from a unit that was not started.
  unit->FaultRequest(0x52, ControlFault::kFail);
  ASSERT_EQ(d.PreStartSetup(nullptr), qlt::kRequestFailed);
  EXPECT_FALSE(unit->Sampling());
  // Stop still succeeds after a failed start, and a new Setup then starts normally.
  ASSERT_EQ(d.Stop(), qlt::kOk);
  ASSERT_EQ(Setup(d, 1000.0, 0x3, 0, 0), qlt::kOk);
  ASSERT_EQ(d.PreStartSetup(nullptr), qlt::kOk);
  ASSERT_EQ(d.StartAcquisition(false), qlt::kOk);
  EXPECT_TRUE(unit->Sampling());
  EXPECT_EQ(unit->ScanRate(), 1000.0);
  unit->PushScans(50);
  const auto v = Read(d, 50, 2);
  for (int s = 0; s < 50; ++s) {
    ASSERT_NEAR(v[size_t(2 * s)], qlt::emu::DefaultSignal(0, s / 1000.0, 10.0), 0.001) << s;
    // The second channel carries the saturation value set on the unit.
    ASSERT_EQ(v[size_t(2 * s + 1)], 93.0f) << s;
  }
  unit->ClearRequests();
  EXPECT_EQ(d.Stop(), qlt::kOk);
  EXPECT_EQ(RequestOrder(*unit), (std::vector<uint8_t>{0x50}));
}

}  // namespace
