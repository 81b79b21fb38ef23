// The gas sensor module on a port of a base unit: its letters, channels, pump, valve, warm-up
// wait and status report.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <tuple>

#include "platform/ui/HeadlessUi.h"
#include "platform/ui/ScriptedUi.h"
#include "qltBase/sensors/CordoLV1Dev.h"
#include "qltBase/sensors/GasDialogs.h"
#include "qltBase/sensors/SensorModules.h"
#include "tests/sensors/SensorTestSupport.h"
#include "util/Status.h"

namespace {

using qlt::emu::GasSensor;
using qlt::emu::GasSensorConfig;
using qlt::ui::Answer;
using qlt::ui::ScriptedUi;

// A warm CO2 status with 101.3 kPa.
const std::vector<uint8_t> kWarm = {0x01, 0, 4, 0x3A, 0x98, 0x03, 0xF5, 0};

class CordoLV1DevTest : public sensors_test::PortFixture {
 protected:
  void SetUp() override {
    PortFixture::SetUp();
    ui = std::make_shared<ScriptedUi>();
    qlt::ui::SetUi(ui);
  }
  void TearDown() override {
    list.clear();
    qlt::ui::SetUi(nullptr);
    PortFixture::TearDown();
  }
  // Plugs the letters, scans the ports and configures every module. The modules answer with a
  // fixed warm status, or with their emulated gas sensors (warm ones) when `sensor` is set.
  void Configure(const std::string& letters, bool sensor = false) {
    unit->bank.PlugAll(letters);
    if (!sensor)
      for (int p = 0; p < 2; ++p) unit->bank.SetCommandReply(p, kWarm);
    ASSERT_EQ(EnumerateSensorModules(list, &usb, 2, gas, ppg, "CTest"), 0);
    for (const auto& m : list) m->ConfigureChannels(analog, outputs);
  }
  CCordoLV1Dev* Module(size_t i) { return static_cast<CCordoLV1Dev*>(list[i]); }
  std::vector<std::pair<uint16_t, uint16_t>> PumpCommands(int port) const {
    std::vector<std::pair<uint16_t, uint16_t>> out;
    for (const auto& c : unit->bank.Commands())
      if (c.port == port && c.command == 7) out.emplace_back(c.value, c.replyLength);
    return out;
  }

  std::shared_ptr<ScriptedUi> ui;
  SensorModuleList list;
  int32_t gas = 0;
  uint8_t ppg = 0;
  std::vector<CAnalogInChannel> analog = std::vector<CAnalogInChannel>(3);
  std::vector<CDacChannel> outputs;
};

TEST_F(CordoLV1DevTest, LettersNamePumpsAndChannels) {
  Configure("j|");
  EXPECT_EQ(gas, 1);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(Module(0)->m_name, "Cordo-LV2");
  EXPECT_EQ(Module(0)->m_pumpSpeed, 720);
  EXPECT_EQ(Module(1)->m_name, "Cordo-LV1");
  EXPECT_EQ(Module(1)->m_pumpSpeed, 100);
  EXPECT_EQ(Module(0)->m_firstChannel, 3);
  EXPECT_EQ(Module(1)->m_firstChannel, 9);
  ASSERT_EQ(analog.size(), 15u);
  EXPECT_EQ(analog[3].m_label, "O2");
  EXPECT_EQ(analog[8].m_label, "Ti");
  EXPECT_EQ(Module(0)->m_barometricPressure, 759);  // read by the warm-up
  EXPECT_TRUE(ui->Prompts().empty());               // warm at once: no dialog
  EXPECT_EQ(PumpCommands(0), (std::vector<std::pair<uint16_t, uint16_t>>{{720, 0}}));
  EXPECT_EQ(Module(1)->GetStatusText(),
            "Pump : 135FZ<br>Pump Speed:100<br>Barometric Pressure:759<br>Oxygen Sensor Status: 0 <br>");
}

TEST_F(CordoLV1DevTest, PumpRulesOfTheModule) {
  Configure("j}");
  struct Case { size_t module; int speed; int result; uint16_t sent; };
  const Case cases[] = {
      {0, 0, 720, 4000}, {0, 81, 81, 81}, {0, 80, 81, 80}, {0, 5000, 81, 5000}, {0, -1, 81, 81},
      {1, 10, 50, 50},   {1, 1000, 200, 200}, {1, 0, 200, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Module(c.module)->SetPumpSpeed(c.speed), c.result) << c.speed;
    EXPECT_EQ(PumpCommands(int(c.module)).back().first, c.sent) << c.speed;
  }
  CCordoLV1Dev unlinked('i', 0, nullptr);
  EXPECT_EQ(unlinked.SetPumpSpeed(100), -1);
  EXPECT_EQ(unlinked.SelectGasValve(1), qlt::kNoUnit);
  EXPECT_EQ(unlinked.WaitForGasAnalyzerWarmup(), qlt::kOk);
}

TEST_F(CordoLV1DevTest, WarmupShowsTheCountAndEndsOnCancel) {
  Configure("j");
  unit->bank.SetCommandReply(0, {0x00, 0, 4, 0x1D, 0x4C, 0x03, 0xF5, 0});  // count 150, not warm
  ui->QueueProgress(false);
  EXPECT_EQ(Module(0)->WaitForGasAnalyzerWarmup(), qlt::kGasWaitEnded);
  const auto updates = ui->Prompts(ScriptedUi::Kind::kProgressUpdate);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].value, 150);
  EXPECT_EQ(updates[0].text, "Recommended Extended Warmup:\n Waiting For Gas Analyzer to stabilize: Time Left = 150 s");
  EXPECT_EQ(ui->Prompts(ScriptedUi::Kind::kProgressClose).size(), 1u);
  // A failed read ends the wait too, never decoding an old reply: a request the module missed.
  unit->FaultRequest(0x67, qlt::emu::ControlFault::kFail, 100);
  EXPECT_EQ(Module(0)->WaitForGasAnalyzerWarmup(), qlt::kRequestFailed);
}

TEST_F(CordoLV1DevTest, StatusReportOfACO2Module) {
  Configure("j");
  Module(0)->m_o2Status = 0xA0;
  Module(0)->m_co2Status = 0x64;
  EXPECT_EQ(Module(0)->GetStatusText(),
            "Pump : V200<br>Pump Speed:720<br>Barometric Pressure:759<br>Oxygen Sensor Status: -96 <br>"
            "Warning: Oxygen Sensor Bad Calibration !!!<br>CO2 sensor status: 100 <br>"
            "Warning: CO2 sensor error !!!  <br>Warning: CO2 sensor bad calibration !!!<br>"
            "Warning: CO2 sensor bad command !!!<br>");
}

// Every status read answers warm, idle and 20.9 % O2: the O2 sensor settles and reports its
// calibration done at once. (The bank answers every command alike, so a CO2 module's CO2 would
// read 4.18 % and never pass the room-air check: the CO2 variant's commands are checked with
// the step bounded below.)
const std::vector<uint8_t> kSteady = {0x01, 0x01, 0xA2, 0x3A, 0x98, 0x03, 0xF5, 0};

TEST_F(CordoLV1DevTest, CalibrationSendsRoomAirThenSpan) {
  struct Case { const char* letters; std::vector<std::pair<uint16_t, uint16_t>> commands; };
  const Case cases[] = {
      {"i", {{8, 10}, {6, 0}, {8, 7}, {6, 0}, {8, 6}}},
      {"|", {{8, 10}, {6, 0}, {8, 7}, {6, 0}, {8, 6}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.letters);
    TearDown();
    SetUp();
    Configure(c.letters);
    unit->bank.SetCommandReply(0, kSteady);
    ui->ClearPrompts();
    const size_t before = unit->bank.Commands().size();
    ui->QueueAnswer(qlt::ui::Answer::kYes);
    ui->QueueAnswer(qlt::ui::Answer::kOk);
    EXPECT_EQ(Module(0)->CalibrateGasAnalyzer(16.0f, 5.0f), 0);
    std::vector<std::pair<uint16_t, uint16_t>> actions;
    const auto all = unit->bank.Commands();
    for (size_t i = before; i < all.size(); ++i)
      if (!(all[i].command == 8 && all[i].index == 0x0B) && !(all[i].command == 9 && all[i].index == 3))
        actions.emplace_back(all[i].command, all[i].index);
    EXPECT_EQ(actions, c.commands);
    for (size_t i = before; i < all.size(); ++i) {
      if (all[i].command == 8 && all[i].index == 6) {
        EXPECT_EQ(all[i].value, 320);
      }
      if (all[i].command == 9 && all[i].index == 2) {
        EXPECT_EQ(all[i].value, 500);
      }
      if (all[i].command == 8 && all[i].index == 7) {
        EXPECT_EQ(all[i].value, 418);
      }
    }
    const auto boxes = ui->Prompts(ScriptedUi::Kind::kMessageBox);
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(boxes[2].text, "Hardware Gas Analyzer Calibration Completed.");
    EXPECT_EQ(ui->Prompts(ScriptedUi::Kind::kProgressOpen).size(), ui->Prompts(ScriptedUi::Kind::kProgressClose).size());
  }
}

TEST_F(CordoLV1DevTest, CalibrationDeclinedFailedOrStuck) {
  Configure("j");
  unit->bank.SetCommandReply(0, kSteady);
  const size_t before = unit->bank.Commands().size();
  EXPECT_EQ(Module(0)->CalibrateGasAnalyzer(16.0f, 5.0f), 0);  // the headless answer declines
  EXPECT_EQ(unit->bank.Commands().size(), before);
  EXPECT_EQ(Module(0)->CalibrateGasAnalyzer(16.0f, 200.0f), qlt::kValueOutOfRange);
  qlt::ui::SetUi(std::make_shared<qlt::ui::HeadlessUi>());  // nobody to switch the gases
  EXPECT_EQ(Module(0)->CalibrateGasAnalyzer(16.0f, 5.0f), qlt::kGasWaitEnded);
  EXPECT_EQ(unit->bank.Commands().size(), before);
  qlt::ui::SetUi(ui);
  CCordoLV1Dev unlinked('j', 0, nullptr);
  EXPECT_EQ(unlinked.CalibrateGasAnalyzer(16.0f, 5.0f), qlt::kNoUnit);

  // Each request of the step failing in turn, up to its first status read (the first one
  // after its dialog opened): the step ends with 9 and no dialog is left open.
  for (uint32_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    ui->ClearPrompts();
    unit->FaultControlAfter(n, qlt::emu::ControlFault::kFail);
    ASSERT_EQ(Module(0)->RoomAirCalibrationStep(), qlt::kRequestFailed);
    EXPECT_EQ(ui->Prompts(ScriptedUi::Kind::kProgressOpen).size(),
              ui->Prompts(ScriptedUi::Kind::kProgressClose).size());
    if (!ui->Prompts(ScriptedUi::Kind::kProgressOpen).empty()) break;
    ASSERT_LT(n, 10u);
  }

  // O2 stuck at 19.8 %: the warning shows after 20 s and the loop ends at its bound.
  unit->bank.SetCommandReply(0, {0x01, 0x01, 0x8C, 0x3A, 0x98, 0x03, 0xF5, 0});
  ui->ClearPrompts();
  EXPECT_EQ(Module(0)->RoomAirCalibrationStep(), qlt::kGasWaitEnded);
  EXPECT_FALSE(ui->Prompts(ScriptedUi::Kind::kMessageBox).empty());
  EXPECT_EQ(ui->Prompts(ScriptedUi::Kind::kMessageBox)[0].text, "Warning!!! Unable to do a Room Air calibration. ");
  bool zeroSent = false;
  for (const auto& c : unit->bank.Commands()) zeroSent = zeroSent || (c.command == 9 && c.index == 1);
  EXPECT_TRUE(zeroSent);  // the CO2 module zeroes its CO2 sensor
  EXPECT_EQ(ui->Prompts(ScriptedUi::Kind::kProgressOpen).size(), ui->Prompts(ScriptedUi::Kind::kProgressClose).size());
}

// ---- Against the emulated gas sensor behind the port ----

// A gas command as the module took it: command, value, index.
using Cmd = std::tuple<int, int, int>;

// A scripted operator who acts in the dialog opened with `dialog`: cancels it at its first
// update, or after that update the unit fails every module reply (the module stops answering
// mid-way).
class ActingUi : public ScriptedUi {
 public:
  enum class Act { kNone, kCancel, kStopAnswering };
  std::string dialog;
  Act act = Act::kNone;
  std::function<void()> stopAnswering;

  void ProgressOpen(const std::string& title, const std::string& message, int maximum, bool canAbort) override {
    ScriptedUi::ProgressOpen(title, message, maximum, canAbort);
    m_inside = message == dialog;
    m_updates = 0;
  }
  bool ProgressUpdate(int value, const std::string& message) override {
    const bool goOn = ScriptedUi::ProgressUpdate(value, message);
    if (!m_inside) return goOn;
    if (act == Act::kCancel) return false;
    if (act == Act::kStopAnswering && ++m_updates == 1) stopAnswering();
    return goOn;
  }

 private:
  bool m_inside = false;
  int m_updates = 0;
};

class CordoLV1SensorTest : public CordoLV1DevTest {
 protected:
  void SetUp() override {
    CordoLV1DevTest::SetUp();
    acting = std::make_shared<ActingUi>();
    acting->stopAnswering = [this] { unit->FaultRequest(0x67, qlt::emu::ControlFault::kFail, 1000); };
    ui = acting;
    qlt::ui::SetUi(ui);
  }
  // A module of `letter` on port 0 answering from its sensor, configured, with 16 % O2 and 5 %
  // CO2 on its calibration inlet.
  void Plug(const std::string& letter) {
    Configure(letter, true);
    unit->bank.WithGasSensor(0, [](GasSensor* s) { s->SetCalibrationGas(16.0, 5.0); });
    ui->ClearPrompts();
    m_before = unit->bank.Commands().size();
  }
  // The gas commands that reached port 0 since Plug, status reads left out.
  std::vector<Cmd> Actions() const {
    std::vector<Cmd> out;
    const auto all = unit->bank.Commands();
    for (size_t i = m_before; i < all.size(); ++i)
      if (!(all[i].command == 8 && all[i].index == 0x0B) && !(all[i].command == 9 && all[i].index == 3))
        out.emplace_back(all[i].command, all[i].value, all[i].index);
    return out;
  }
  std::tuple<double, double, bool> Readings() {
    return unit->bank.WithGasSensor(
        0, [](GasSensor* s) { return std::tuple{s->O2Reading(), s->CO2Reading(), s->ValveRoomAir()}; });
  }
  bool DialogsClosed() const {
    return ui->Prompts(ScriptedUi::Kind::kProgressOpen).size() == ui->Prompts(ScriptedUi::Kind::kProgressClose).size();
  }

  std::shared_ptr<ActingUi> acting;
  size_t m_before = 0;
};

const std::vector<Cmd> kRoomAirCO2 = {{8, 0, 10}, {6, 1, 0}, {9, 0, 1}, {8, 418, 7}};

TEST_F(CordoLV1SensorTest, CO2ModuleCalibratesRoomAirThenSpan) {
  Plug("j");
  ui->QueueAnswer(Answer::kYes);
  ui->QueueAnswer(Answer::kOk);
  EXPECT_EQ(Module(0)->CalibrateGasAnalyzer(16.0f, 5.0f), 0);
  std::vector<Cmd> expected = kRoomAirCO2;
  expected.insert(expected.end(), {{6, 0, 0}, {9, 500, 2}, {8, 320, 6}});
  EXPECT_EQ(Actions(), expected);
  const auto [o2, co2, roomAir] = Readings();
  EXPECT_NEAR(o2, 16.0, 0.01);  // the span gas reads its composition
  EXPECT_NEAR(co2, 5.0, 0.01);
  EXPECT_FALSE(roomAir);  // the valve stays on the calibration inlet
  EXPECT_EQ(Module(0)->m_o2Status, 0);  // both sensors report their calibration done
  EXPECT_EQ(Module(0)->m_co2Status, 0x01);
  // Both points hold: room air reads 20.9 % O2 and no CO2 again.
  (void)Module(0)->SelectGasValve(1);
  EXPECT_NEAR(std::get<0>(Readings()), GasSensor::kRoomO2, 0.01);
  EXPECT_NEAR(std::get<1>(Readings()), 0.0, 0.01);

  const auto updates = ui->Prompts(ScriptedUi::Kind::kProgressUpdate);
  ASSERT_GE(updates.size(), 3u);
  // Room air settles in the second settling cycle (the first has nothing to compare with).
  EXPECT_EQ(updates[0].text.rfind("Precal : Co2 = ", 0), 0u) << updates[0].text;
  EXPECT_EQ(updates[2].text, "Starting sensor room air calibration");
  int spanSettling = 0;
  for (const auto& u : updates) {
    EXPECT_LE(u.value, qlt::gas::kCalibrationProgressMax);
    if (u.text.rfind("Precal : Co2 = ", 0) == 0) ++spanSettling;
  }
  EXPECT_EQ(spanSettling, 2 + 12);  // steady span gas settles in the twelfth cycle
  const auto boxes = ui->Prompts(ScriptedUi::Kind::kMessageBox);
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[2].text, "Hardware Gas Analyzer Calibration Completed.");
  EXPECT_TRUE(DialogsClosed());
}

// The operator cancelling a dialog or the gas prompt, and the module ceasing to answer inside
// a dialog: each ends the calibration with its status, sends nothing further and closes the
// dialog.
TEST_F(CordoLV1SensorTest, CancelledOrFailedMidway) {
  using Act = ActingUi::Act;
  struct Case {
    const char* dialog;
    Act act;
    bool gasPrompt;
    bool cold;
    int result;
    std::vector<Cmd> actions;
    size_t boxes;  // the question, the gas prompt once reached; never the completion box
  };
  std::vector<Cmd> toSpan = kRoomAirCO2;
  toSpan.emplace_back(6, 0, 0);
  const Case cases[] = {
      {"Waiting For Gas Analyzer to Warmup", Act::kCancel, true, true, qlt::kGasWaitEnded, {}, 1},
      {"Sampling Room Air...", Act::kCancel, true, false, qlt::kGasWaitEnded, {{8, 0, 10}, {6, 1, 0}}, 1},
      {"Sampling Room Air...", Act::kStopAnswering, true, false, qlt::kRequestFailed, {{8, 0, 10}, {6, 1, 0}}, 1},
      {"", Act::kNone, false, false, qlt::kOk, kRoomAirCO2, 2},  // the gas prompt cancelled
      {"Sampling Calibration Gas...", Act::kCancel, true, false, qlt::kGasWaitEnded, toSpan, 2},
      {"Sampling Calibration Gas...", Act::kStopAnswering, true, false, qlt::kRequestFailed, toSpan, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.dialog) + (c.act == Act::kCancel ? " cancelled" : " failing"));
    TearDown();
    SetUp();
    Plug("j");
    if (c.cold) unit->bank.SetGasSensor(0, {.neverWarm = true});
    acting->dialog = c.dialog;
    acting->act = c.act;
    ui->QueueAnswer(Answer::kYes);
    ui->QueueAnswer(c.gasPrompt ? Answer::kOk : Answer::kCancel);
    EXPECT_EQ(Module(0)->CalibrateGasAnalyzer(16.0f, 5.0f), c.result);
    EXPECT_EQ(Actions(), c.actions);
    EXPECT_TRUE(DialogsClosed());
    EXPECT_EQ(ui->Prompts(ScriptedUi::Kind::kMessageBox).size(), c.boxes);
  }
}

// The warm-up wait: with an operator it follows a sensor that warms late to the end; without
// one it gives up after a minute on the clock.
TEST_F(CordoLV1SensorTest, WarmupLateOrNever) {
  struct Case {
    bool headless;
    GasSensorConfig sensor;
    bool warm;
    uint64_t minMs, maxMs;
  };
  constexpr uint64_t kLimit = qlt::gas::kUnattendedWarmupLimitMs;
  const Case cases[] = {
      {false, {.initialWarmupSeconds = 30, .extendedWarmupSeconds = 120}, true, 150000, 152000},
      {true, {.initialWarmupSeconds = 10, .extendedWarmupSeconds = 30}, true, 40000, 42000},
      {true, {.initialWarmupSeconds = 30, .extendedWarmupSeconds = 120}, false, kLimit, kLimit + 1000},
      {true, {.neverWarm = true}, false, kLimit, kLimit + 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.headless ? "headless " : "operator ") << c.sensor.extendedWarmupSeconds);
    TearDown();
    SetUp();
    Plug("j");
    if (c.headless) qlt::ui::SetUi(std::make_shared<qlt::ui::HeadlessUi>());
    unit->bank.SetGasSensor(0, c.sensor);
    const qlt::platform::Stopwatch waited;
    EXPECT_EQ(Module(0)->WaitForGasAnalyzerWarmup(), c.warm ? qlt::kOk : qlt::kGasWaitEnded);
    EXPECT_GE(waited.ElapsedMs(), c.minMs);
    EXPECT_LE(waited.ElapsedMs(), c.maxMs);
  }
  // What the operator saw of the late sensor: the initial phase, then the extended count
  // running down to the end.
  TearDown();
  SetUp();
  Plug("j");
  unit->bank.SetGasSensor(0, {.initialWarmupSeconds = 30, .extendedWarmupSeconds = 120});
  ASSERT_EQ(Module(0)->WaitForGasAnalyzerWarmup(), qlt::kOk);
  const auto updates = ui->Prompts(ScriptedUi::Kind::kProgressUpdate);
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(updates.front().text, "Initial Warmup: \nWaiting For Gas Analyzer to Warmup...");
  EXPECT_EQ(updates.back().value, 300);
  EXPECT_EQ(updates.back().text, "Recommended Extended Warmup:\n Waiting For Gas Analyzer to stabilize: Time Left = 0 s");
  EXPECT_TRUE(DialogsClosed());
}

}  // namespace
