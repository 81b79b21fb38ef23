// The gas sensor module on a port of a base unit: its letters, channels, pump, valve, warm-up
// wait and status report.
#include <gtest/gtest.h>

#include <memory>

#include "platform/ui/ScriptedUi.h"
#include "qltBase/sensors/CordoLV1Dev.h"
#include "qltBase/sensors/SensorModules.h"
#include "tests/sensors/SensorTestSupport.h"
#include "util/Status.h"

namespace {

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
  // Plugs the letters, scans the ports and configures every module.
  void Configure(const std::string& letters) {
    unit->bank.PlugAll(letters);
    for (int p = 0; p < 2; ++p) unit->bank.SetCommandReply(p, kWarm);
    ASSERT_EQ(EnumerateSensorModules(list, &usb, 2, gas, ppg), 0);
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
  EXPECT_TRUE(unlinked.WaitForGasAnalyzerWarmup());
}

TEST_F(CordoLV1DevTest, WarmupShowsTheCountAndEndsOnCancel) {
  Configure("j");
  unit->bank.SetCommandReply(0, {0x00, 0, 4, 0x1D, 0x4C, 0x03, 0xF5, 0});  // count 150, not warm
  ui->QueueProgress(false);
  EXPECT_FALSE(Module(0)->WaitForGasAnalyzerWarmup());
  const auto updates = ui->Prompts(ScriptedUi::Kind::kProgressUpdate);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].value, 150);
  EXPECT_EQ(updates[0].text, "Recommended Extended Warmup:\n Waiting For Gas Analyzer to stabilize: Time Left = 150 s");
  EXPECT_EQ(ui->Prompts(ScriptedUi::Kind::kProgressClose).size(), 1u);
  // A failed read ends the wait too, never decoding an old reply.
  unit->FaultRequest(0x67, qlt::emu::ControlFault::kFail, 100);
  EXPECT_FALSE(Module(0)->WaitForGasAnalyzerWarmup());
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
  CCordoLV1Dev unlinked('j', 0, nullptr);
  EXPECT_EQ(unlinked.CalibrateGasAnalyzer(16.0f, 5.0f), qlt::kNoUnit);

  // A failed status read ends the step with a status and closes its dialog.
  unit->FaultRequest(0x67, qlt::emu::ControlFault::kFail, 2);  // the reset's answer, then the first status
  EXPECT_EQ(Module(0)->RoomAirCalibrationStep(), qlt::kRequestFailed);
  EXPECT_EQ(ui->Prompts(ScriptedUi::Kind::kProgressOpen).size(), ui->Prompts(ScriptedUi::Kind::kProgressClose).size());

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

}  // namespace
