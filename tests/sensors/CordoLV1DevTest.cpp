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

}  // namespace
