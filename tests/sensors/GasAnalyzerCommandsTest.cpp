// The gas command set: command words, reply decoding, pump rules, both carriers, and the
// emulated gas sensor behind them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "emulator/sensors/GasSensor.h"
#include "qltBase/sensors/GasAnalyzerCommands.h"
#include "tests/sensors/SensorTestSupport.h"

using namespace qlt::gas;
using qlt::emu::ControlFault;
using qlt::emu::GasSensor;

namespace {

// The listed bytes go at the front and the rest of the reply stays zero, so Bytes({0x03}) is a
// reply whose flags byte is 0x03 and whose other bytes are 0.
Reply Bytes(std::initializer_list<uint8_t> b) {
  Reply r{};
  std::copy(b.begin(), b.end(), r.begin());
  return r;
}

// A command is {request, value, index}: PumpCommand(720) goes on the wire as request 0x07 with
// value 0x02D0 (720) and index 0.
TEST(GasCommandWords, FixedCommands) {
  EXPECT_EQ(ValveCommand(1), (GasAnalyzerCommand{6, 1, 0}));
  EXPECT_EQ(ValveCommand(0), (GasAnalyzerCommand{6, 0, 0}));
  EXPECT_EQ(ValveCommand(2), (GasAnalyzerCommand{6, 0, 0}));  // anything but 1 closes
  EXPECT_EQ(PumpCommand(720), (GasAnalyzerCommand{7, 720, 0}));
  EXPECT_EQ(kO2StatusCommand, (GasAnalyzerCommand{8, 0, 0x0B}));
  EXPECT_EQ(kO2ResetCommand, (GasAnalyzerCommand{8, 0, 0x0A}));
  EXPECT_EQ(kO2RoomAirCommand, (GasAnalyzerCommand{8, 418, 7}));
  EXPECT_EQ(kCO2StatusCommand, (GasAnalyzerCommand{9, 0, 3}));
  EXPECT_EQ(kCO2ZeroCommand, (GasAnalyzerCommand{9, 0, 1}));
}

// The O2 value is percent × 20 (20.9 gives 418) and the CO2 value is percent × 100 (0.04 gives 4).
// The fraction is dropped, not rounded: O2 at 0.04 gives 0.8, which becomes 0. Below 0, above 100
// and NaN give no value, while exactly 100 is accepted.
TEST(GasCommandWords, SpanValuesAreRangeChecked) {
  struct Case { float percent; std::optional<uint16_t> o2, co2; };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {20.9f, 418, 2090}, {16.0f, 320, 1600}, {5.0f, 100, 500}, {0.0f, 0, 0}, {100.0f, 2000, 10000},
      {0.04f, 0, 4},      {-1.0f, std::nullopt, std::nullopt},  {100.5f, std::nullopt, std::nullopt},
      {1e9f, std::nullopt, std::nullopt}, {nan, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(O2SpanValue(c.percent), c.o2) << c.percent;
    EXPECT_EQ(CO2SpanValue(c.percent), c.co2) << c.percent;
  }
  // Span commands carry the span value with index 6 for O2 and 2 for CO2; a percent out of range
  // yields no command at all.
  EXPECT_EQ(O2SpanCommand(16.0f), (GasAnalyzerCommand{8, 320, 6}));
  EXPECT_EQ(CO2SpanCommand(5.0f), (GasAnalyzerCommand{9, 500, 2}));
  EXPECT_FALSE(O2SpanCommand(-3.0f));
}

// Flag bits 0x20 and 0x80 each mean bad calibration, 0x04 means error and 0x08 means calibrating.
// Bytes 1..2 form a big-endian value divided by 20.
TEST(GasReplyDecoding, O2Status) {
  struct Case { uint8_t flags; bool error, badCal, calibrating; };
  const Case cases[] = {{0x20, false, true, false}, {0x80, false, true, false}, {0x04, true, false, false},
                        {0xA4, true, true, false},  {0x08, false, false, true}, {0x00, false, false, false}};
  for (const auto& c : cases) {
    const auto o = O2StatusReply::Decode(Bytes({c.flags, 0x01, 0xA2}));
    EXPECT_EQ(o.Error(), c.error) << int(c.flags);
    EXPECT_EQ(o.BadCalibration(), c.badCal) << int(c.flags);
    EXPECT_EQ(o.Calibrating(), c.calibrating) << int(c.flags);
    EXPECT_FLOAT_EQ(o.o2Percent, 20.9f);  // 0x01A2 = 418
  }
}

TEST(GasReplyDecoding, CO2Status) {
  // Bytes 1..2 are CO2 × 100 (0x01F4 = 500 gives 5.0%), bytes 3..4 over 50 give the warm-up count
  // (0x3A98 = 15000 gives 300), and bytes 5..6 are hPa (0x03F5 = 1013).
  auto c = CO2StatusReply::Decode(Bytes({0x03, 0x01, 0xF4, 0x3A, 0x98, 0x03, 0xF5}));
  EXPECT_TRUE(c.Warm());  // warm whatever bit 0x02 says
  EXPECT_TRUE(c.InitialWarmup());
  EXPECT_FLOAT_EQ(c.co2Percent, 5.0f);
  EXPECT_EQ(c.warmupCount, 300);
  EXPECT_EQ(c.pressureMmHg, 759);  // 1013 x 7.500617 / 10 = 759.8
  // A warm-up word of 0x0031 = 49 gives 49 / 50 = 0, so the count is truncated.
  c = CO2StatusReply::Decode(Bytes({0x74, 0, 0, 0x00, 0x31}));
  EXPECT_EQ(c.warmupCount, 0);
  EXPECT_TRUE(c.Error());
  EXPECT_TRUE(c.BadCalibration());
  EXPECT_TRUE(c.BadCommand());
  EXPECT_FALSE(c.Warm());
  EXPECT_FALSE(c.Calibrating());
}

// The V200 accepts 81..4999: it sends the speed and keeps it as stored. Speed 80 or 5000 sends
// nothing, 0 sends 4000 without storing it, and −1 resends the stored speed. The 135FZ clamps into
// 50..max, sends 0 as is, and a negative speed resends the stored value.
TEST(GasPumpRules, Units) {
  struct Case { PumpType type; int max, stored, speed; PumpStep step; };
  const auto V = PumpType::kV200;
  const auto F = PumpType::k135FZ;
  const Case cases[] = {
      {V, 200, 720, 80, {false, 0, 720}},     {V, 200, 720, 5000, {false, 0, 720}},
      {V, 200, 720, 81, {true, 81, 81}},      {V, 200, 720, 4999, {true, 4999, 4999}},
      {V, 200, 720, 0, {true, 4000, 720}},    {V, 200, 720, -1, {true, 720, 720}},
      {F, 200, 100, 10, {true, 50, 50}},      {F, 200, 100, 1000, {true, 200, 200}},
      {F, 400, 100, 1000, {true, 400, 400}},  {F, 200, 100, 0, {true, 0, 100}},
      {F, 400, 120, -5, {true, 120, 120}},    {V, 200, 50, -1, {false, 0, 50}},  // stored out of range
  };
  for (const auto& c : cases)
    EXPECT_EQ(UnitPumpStep(c.type, c.max, c.stored, c.speed), c.step) << c.speed << " max " << c.max;
}

// Unlike the unit form, the module form always sends, even out-of-range speeds, but stores only
// speeds inside the range. Values past 16 bits are clamped to 0xFFFF.
TEST(GasPumpRules, Module) {
  const auto V = PumpType::kV200;
  EXPECT_EQ(ModulePumpStep(V, 720, 80), (PumpStep{true, 80, 720}));  // sent, not kept
  EXPECT_EQ(ModulePumpStep(V, 720, 5000), (PumpStep{true, 5000, 720}));
  EXPECT_EQ(ModulePumpStep(V, 720, 100000), (PumpStep{true, 0xFFFF, 720}));  // saturated, never wrapped
  EXPECT_EQ(ModulePumpStep(V, 720, 81), (PumpStep{true, 81, 81}));
  EXPECT_EQ(ModulePumpStep(V, 720, 0), (PumpStep{true, 4000, 720}));
  EXPECT_EQ(ModulePumpStep(PumpType::k135FZ, 100, 1000), (PumpStep{true, 200, 200}));
  EXPECT_EQ(DefaultPumpSpeed(V), 720);
  EXPECT_EQ(DefaultPumpSpeed(PumpType::k135FZ), 100);
}

// A unit that takes the gas commands as vendor requests of its own, the sensor behind them.
class GasUnit : public sensors_test::PortUnit {
 public:
  GasUnit() : PortUnit(2, 64) {}
  GasSensor sensor{GasSensor::Config{}};
  int32_t shortReply = 0;  // answer this many bytes instead of 8 (0: whole)

 protected:
  // Only vendor IN requests (0xC0) 6..9 asking for exactly 8 bytes reach the sensor, always at
  // time 0. Anything else falls through to the port unit. The return value is the number of bytes
  // answered.
  int32_t HandleControl(const qlt::usb::UsbSetupPacket& s, uint8_t* data) override {
    if (s.bmRequestType == 0xC0 && s.bRequest >= 6 && s.bRequest <= 9 && s.wLength == 8) {
      sensor.Command(s.bRequest, s.wValue, s.wIndex, 0.0, data);
      return shortReply ? shortReply : 8;
    }
    return PortUnit::HandleControl(s, data);
  }
};

// This SetUp does not call the base one: it builds its own bus and stores the GasUnit as `unit` as
// well, so the base helpers (Wire, Requests, FaultRequest, bank) act on it.
class GasCarrierTest : public sensors_test::PortFixture {
 protected:
  void SetUp() override {
    bus = std::make_shared<qlt::emu::EmulatedBus>();
    qlt::usb::SetBackend(bus);
    gasUnit = std::make_shared<GasUnit>();
    unit = gasUnit;
    bus->Add(unit);
    ASSERT_EQ(usb.OpenDevice(0), 22);
  }
  std::shared_ptr<GasUnit> gasUnit;
};

TEST_F(GasCarrierTest, UnitFormSendsVendorRequestsAndDecodes) {
  UnitGasPort port(&usb);
  EXPECT_TRUE(SendAction(port, ValveCommand(0)));
  EXPECT_TRUE(SendAction(port, PumpCommand(720)));
  gasUnit->sensor.SetCalibrationGas(16.0, 5.0);
  const auto o2 = ReadO2Status(port);
  ASSERT_TRUE(o2);
  // Before any calibration the sensor reads 0.95 × gas + 0.5, so calibration gas of 16% reads
  // 15.7.
  EXPECT_NEAR(o2->o2Percent, 0.95 * 16.0 + 0.5, 0.05);
  EXPECT_EQ(Wire(), (std::vector<std::string>{"IN 0x06 0x0000 0x0000", "IN 0x07 0x02D0 0x0000",
                                              "IN 0x08 0x0000 0x000B"}));
  for (const auto& r : unit->Requests()) EXPECT_EQ(r.length, 8);  // every command reads 8 bytes
  EXPECT_FALSE(gasUnit->sensor.ValveRoomAir());
  EXPECT_EQ(gasUnit->sensor.PumpValue(), 720);
}

// A failed request, a zero-length reply and a 4-byte reply each make the read return nothing
// instead of decoding partial bytes.
TEST_F(GasCarrierTest, FailedOrShortReplyIsNeverDecoded) {
  UnitGasPort port(&usb);
  ASSERT_TRUE(ReadCO2Status(port));
  unit->FaultRequest(9, ControlFault::kFail);
  EXPECT_FALSE(ReadCO2Status(port));
  unit->FaultRequest(8, ControlFault::kZeroLength);
  EXPECT_FALSE(ReadO2Status(port));
  gasUnit->shortReply = 4;
  EXPECT_FALSE(ReadO2Status(port));
  Reply r;
  r.fill(0x55);
  EXPECT_FALSE(port.Send(kO2StatusCommand, 8, r));
  EXPECT_EQ(r[5], 0);  // the buffer was zeroed for the command, not left from before
  // A port built without a device returns no reply.
  UnitGasPort none(nullptr);
  EXPECT_FALSE(ReadO2Status(none));
}

// Module commands travel through port 1 of the bank. The reply's 0x0032 = 50 gives 0.5% CO2, and
// its flags byte 0x01 reads as warm.
TEST_F(GasCarrierTest, ModuleFormGoesThroughThePort) {
  unit->bank.PlugAll("jj");
  unit->bank.SetCommandReply(1, {0x01, 0x00, 0x32, 0x00, 0x00, 0x03, 0xF5, 0});
  ModuleGasPort port(&usb, 1);
  const auto co2 = ReadCO2Status(port);
  ASSERT_TRUE(co2);
  EXPECT_TRUE(co2->Warm());
  EXPECT_FLOAT_EQ(co2->co2Percent, 0.5f);
  // SendAction without a length asks for no reply (replyLength 0); with 8 it reads the reply but
  // does not decode it.
  EXPECT_TRUE(SendAction(port, ValveCommand(1)));      // no reply asked
  EXPECT_TRUE(SendAction(port, kO2RoomAirCommand, 8));  // reply read, not decoded
  const auto commands = unit->bank.Commands();
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[0].command, 9);
  EXPECT_EQ(commands[0].index, 3);
  EXPECT_EQ(commands[0].replyLength, 8);
  EXPECT_EQ(commands[1].command, 6);
  EXPECT_EQ(commands[1].value, 1);
  EXPECT_EQ(commands[1].replyLength, 0);
  EXPECT_EQ(commands[2].value, 418);
  EXPECT_EQ(commands[2].replyLength, 8);

  // Failing control request 0x67 makes the module-form read fail.
  unit->FaultRequest(0x67, ControlFault::kFail);
  EXPECT_FALSE(ReadCO2Status(port));
  EXPECT_FALSE(ReadO2Status(*std::make_unique<ModuleGasPort>(nullptr, 0)));
}

// ---- The emulated sensor ----

uint8_t Status(GasSensor& s, uint8_t command, uint16_t index, double t, Reply* out = nullptr) {
  // Sends the command with value 0 at time t and returns the flags byte, optionally copying the
  // whole reply out.
  Reply r{};
  s.Command(command, 0, index, t, r.data());
  if (out) *out = r;
  return r[0];
}

// Before the initial 10 s the flags read 0x02, between 10 and 60 s they read 0x00 (count 150 at t
// = 40), and after 60 s they read 0x01 with count 300. A neverWarm sensor stays at 0x02.
TEST(EmulatedGasSensor, WarmupPhases) {
  GasSensor s({.initialWarmupSeconds = 10, .extendedWarmupSeconds = 60});
  Reply r;
  EXPECT_EQ(Status(s, 9, 3, 5, &r), 0x02);
  EXPECT_EQ(Status(s, 9, 3, 40, &r), 0x00);
  EXPECT_EQ(CO2StatusReply::Decode(r).warmupCount, 150);
  EXPECT_EQ(CO2StatusReply::Decode(r).pressureMmHg, 759);
  EXPECT_EQ(Status(s, 9, 3, 70, &r), 0x01);
  EXPECT_EQ(CO2StatusReply::Decode(r).warmupCount, 300);
  GasSensor never({.neverWarm = true});
  EXPECT_EQ(Status(never, 9, 3, 1e6), 0x02);
}

TEST(EmulatedGasSensor, ReadingsFollowTheValveAndCalibrationMovesThem) {
  GasSensor s;
  s.SetCalibrationGas(16.0, 5.0);
  uint8_t r[8];
  EXPECT_NEAR(s.O2Reading(), 0.95 * 20.9 + 0.5, 1e-9);  // room air, uncalibrated
  s.Command(8, 418, 7, 0, r);                               // room-air point
  s.Command(9, 0, 1, 0, r);                                 // CO2 zero
  EXPECT_NEAR(s.O2Reading(), 20.9, 1e-9);
  EXPECT_NEAR(s.CO2Reading(), 0.0, 1e-9);
  // The calibration commands sent at t = 0 leave the calibrating bit 0x08 set at t = 1, and it is
  // clear by t = 3.
  EXPECT_EQ(Status(s, 8, 0x0B, 1), 0x08);  // calibrating for a while
  EXPECT_EQ(Status(s, 9, 3, 1) & 0x08, 0x08);
  EXPECT_EQ(Status(s, 8, 0x0B, 3), 0x00);
  s.Command(6, 0, 0, 3, r);  // calibration gas
  // On calibration gas but before the span points, O2 does not yet read 16.0.
  EXPECT_NE(std::lround(s.O2Reading() * 10), 160);
  s.Command(8, 320, 6, 3, r);
  s.Command(9, 500, 2, 3, r);
  EXPECT_NEAR(s.O2Reading(), 16.0, 1e-9);
  EXPECT_NEAR(s.CO2Reading(), 5.0, 1e-9);
  s.Command(6, 1, 0, 6, r);  // back to room air: both points hold
  EXPECT_NEAR(s.O2Reading(), 20.9, 1e-9);
  EXPECT_NEAR(s.CO2Reading(), 0.0, 1e-9);
  Reply reply;
  Status(s, 8, 0x0B, 6, &reply);
  EXPECT_FLOAT_EQ(O2StatusReply::Decode(reply).o2Percent, 20.9f);
  s.Command(8, 0, 0x0A, 6, r);  // reset
  EXPECT_NEAR(s.O2Reading(), 0.95 * 20.9 + 0.5, 1e-9);
  // An unknown command (0x10) returns false.
  EXPECT_FALSE(s.Command(0x10, 0, 0, 6, r));
}

// Without a CO2 sensor, even a CO2 span command leaves the reading at 0.
TEST(EmulatedGasSensor, WithoutCO2SensorReadsZero) {
  GasSensor s({.hasCO2 = false});
  uint8_t r[8];
  s.Command(9, 500, 2, 0, r);
  EXPECT_EQ(s.CO2Reading(), 0.0);
}

}  // namespace
