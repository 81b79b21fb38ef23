// Calibration and warm-up of the gas analyzers against the emulated gas sensor, the operator
// scripted: room air and span, a failed read mid-way, the operator cancelling, a headless
// host, and warm-ups that come late or never; and the analyzers' stop-recording request.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "config/SettingsTestSupport.h"
#include "emulator/EmulatedBus.h"
#include "emulator/gas/EmulatedGasAnalyzer.h"
#include "platform/Clock.h"
#include "platform/Trace.h"
#include "platform/ui/HeadlessUi.h"
#include "platform/ui/ScriptedUi.h"
#include "platform/usb/UsbBackend.h"
#include "qltBase/devices/gas/QltGX610Device.h"
#include "qltBase/devices/gas/QltGX710Device.h"
#include "qltBase/sensors/GasDialogs.h"
#include "support/FileText.h"
#include "util/Status.h"

namespace {

using qlt::emu::EmulatedGasAnalyzer;
using qlt::emu::GasSensor;
using qlt::emu::GasSensorConfig;
using qlt::ui::Answer;
using qlt::ui::ScriptedUi;
using Cmd = std::tuple<int, int, int>;  // request, value, index

class GasCalibrationTest : public ::testing::Test {
 protected:
  void TearDown() override {
    device.reset();
    qlt::ui::SetUi(nullptr);
    qlt::usb::SetBackend(nullptr);
  }
  // A unit on the bus with this sensor, its driver initialised, the UI scripted.
  template <class Driver>
  void Use(uint16_t productId, GasSensorConfig sensor = {}) {
    bus = std::make_shared<qlt::emu::EmulatedBus>();
    qlt::usb::SetBackend(bus);
    unit = std::make_shared<EmulatedGasAnalyzer>(productId, sensor);
    unit->WithSensor([](GasSensor& s) { s.SetCalibrationGas(16.0, 5.0); });
    bus->Add(unit);
    ui = std::make_shared<ScriptedUi>();
    qlt::ui::SetUi(ui);
    device = std::make_unique<Driver>(0);
    ASSERT_EQ(device->InitializeDevice(), 0);
    unit->ClearRequests();
    ui->ClearPrompts();
  }
  // The gas commands the unit received since the last clear.
  std::vector<Cmd> GasCommands(bool withStatus = false) const {
    std::vector<Cmd> out;
    for (const auto& r : unit->Requests())
      if (r.request >= 6 && r.request <= 9 && (withStatus || !((r.request == 8 && r.index == 0x0B) ||
                                                               (r.request == 9 && r.index == 3))))
        out.emplace_back(r.request, r.value, r.index);
    return out;
  }
  double O2() { return unit->WithSensor([](GasSensor& s) { return s.O2Reading(); }); }
  double CO2() { return unit->WithSensor([](GasSensor& s) { return s.CO2Reading(); }); }
  bool RoomAir() { return unit->WithSensor([](GasSensor& s) { return s.ValveRoomAir(); }); }
  bool DialogsClosed() const {
    return ui->Prompts(ScriptedUi::Kind::kProgressOpen).size() == ui->Prompts(ScriptedUi::Kind::kProgressClose).size();
  }

  qlt::platform::ScopedVirtualClock clock;
  std::shared_ptr<qlt::emu::EmulatedBus> bus;
  std::shared_ptr<EmulatedGasAnalyzer> unit;
  std::shared_ptr<ScriptedUi> ui;
  std::unique_ptr<CQltGX610Device> device;
};

TEST_F(GasCalibrationTest, TalvoCalibratesRoomAirThenSpan) {
  Use<CQltGX610Device>(EmulatedGasAnalyzer::kProductSpirometer);
  ui->QueueAnswer(Answer::kYes);
  ui->QueueAnswer(Answer::kOk);
  EXPECT_EQ(device->CalibrateGasAnalyzer(16.0, 0.0), 0);
  EXPECT_EQ(GasCommands(), (std::vector<Cmd>{{6, 1, 0}, {6, 1, 0}, {8, 418, 7}, {6, 0, 0}, {6, 0, 0}, {8, 320, 6}}));
  EXPECT_NEAR(O2(), 16.0, 0.05);  // the calibration gas reads its concentration
  EXPECT_FALSE(RoomAir());
  const auto boxes = ui->Prompts(ScriptedUi::Kind::kMessageBox);
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[0].text, "Calibrate the Gas Analyzer?");
  EXPECT_EQ(boxes[1].text, "Connect the Calibration Gas ");
  EXPECT_EQ(boxes[2].text, "Hardware Gas Analyzer Calibration Completed.");
  EXPECT_EQ(boxes[2].caption, "Message");
  EXPECT_TRUE(DialogsClosed());
  for (const auto& p : ui->Prompts(ScriptedUi::Kind::kProgressUpdate)) {
    EXPECT_GE(p.value, 0);
    EXPECT_LE(p.value, 1000);
  }
  // The room-air pre-sampling settles at its second pass: the sensor reads steady room air.
  const auto updates = ui->Prompts(ScriptedUi::Kind::kProgressUpdate);
  ASSERT_GE(updates.size(), 3u);
  EXPECT_EQ(updates[0].text.rfind("Precal :  O2 = ", 0), 0u) << updates[0].text;
  EXPECT_EQ(updates[2].text, "Starting sensor room air calibration");
}

TEST_F(GasCalibrationTest, TalvoProCalibratesBothSensors) {
  Use<CQltGX710Device>(EmulatedGasAnalyzer::kProductPro);
  ui->QueueAnswer(Answer::kYes);
  ui->QueueAnswer(Answer::kOk);
  EXPECT_EQ(device->CalibrateGasAnalyzer(16.0, 5.0), 0);
  EXPECT_EQ(GasCommands(), (std::vector<Cmd>{{6, 1, 0}, {9, 0, 1}, {8, 418, 7}, {6, 0, 0}, {9, 500, 2}, {8, 320, 6}}));
  EXPECT_NEAR(O2(), 16.0, 0.05);
  EXPECT_NEAR(CO2(), 5.0, 0.01);
  EXPECT_TRUE(DialogsClosed());
}

TEST_F(GasCalibrationTest, DeclinedOrHeadlessSendsNothing) {
  Use<CQltGX610Device>(EmulatedGasAnalyzer::kProductSpirometer);
  ui->QueueAnswer(Answer::kNo);
  EXPECT_EQ(device->CalibrateGasAnalyzer(16.0, 0.0), 0);
  EXPECT_TRUE(GasCommands(true).empty());
  // No answer queued: the headless answer, which declines.
  EXPECT_EQ(device->CalibrateGasAnalyzer(16.0, 0.0), 0);
  EXPECT_TRUE(GasCommands(true).empty());
  // Cancelling the gas prompt stops after the room-air step.
  ui->QueueAnswer(Answer::kYes);
  ui->QueueAnswer(Answer::kCancel);
  EXPECT_EQ(device->CalibrateGasAnalyzer(16.0, 0.0), 0);
  EXPECT_EQ(GasCommands().back(), (Cmd{6, 0, 0}));
  // A headless host has nobody to switch the gases: not started, and said so.
  qlt::ui::SetUi(std::make_shared<qlt::ui::HeadlessUi>());
  unit->ClearRequests();
  EXPECT_EQ(device->CalibrateGasAnalyzer(16.0, 0.0), qlt::kGasWaitEnded);
  EXPECT_TRUE(GasCommands(true).empty());
  qlt::ui::SetUi(ui);
}

TEST_F(GasCalibrationTest, OutOfRangeGasIsRefusedBeforeAnything) {
  Use<CQltGX710Device>(EmulatedGasAnalyzer::kProductPro);
  for (auto [o2, co2] : {std::pair{3500.0, 5.0}, std::pair{16.0, -1.0}}) {
    EXPECT_EQ(device->CalibrateGasAnalyzer(o2, co2), qlt::kValueOutOfRange);
    EXPECT_TRUE(ui->Prompts().empty());
    EXPECT_TRUE(GasCommands(true).empty());
  }
}

TEST_F(GasCalibrationTest, AFailedReadMidwayEndsTheStep) {
  Use<CQltGX610Device>(EmulatedGasAnalyzer::kProductSpirometer);
  ui->QueueAnswer(Answer::kYes);
  unit->FaultRequest(8, qlt::emu::ControlFault::kZeroLength, 1000);
  EXPECT_EQ(device->CalibrateGasAnalyzer(16.0, 0.0), qlt::kRequestFailed);
  EXPECT_TRUE(DialogsClosed());
  EXPECT_EQ(GasCommands(), (std::vector<Cmd>{{6, 1, 0}, {6, 1, 0}}));  // no calibration command went out
}

TEST_F(GasCalibrationTest, OperatorCancelsAndASensorThatStaysBusyIsBounded) {
  Use<CQltGX610Device>(EmulatedGasAnalyzer::kProductSpirometer);
  ui->QueueAnswer(Answer::kYes);
  ui->QueueProgress(false);
  EXPECT_EQ(device->CalibrateGasAnalyzer(16.0, 0.0), qlt::kGasWaitEnded);
  EXPECT_TRUE(DialogsClosed());

  Use<CQltGX610Device>(EmulatedGasAnalyzer::kProductSpirometer, {.calibrationSeconds = 1e9});
  EXPECT_EQ(device->RoomAirCalibrationStep(), qlt::kGasWaitEnded);
  EXPECT_TRUE(DialogsClosed());
  const auto updates = ui->Prompts(ScriptedUi::Kind::kProgressUpdate);
  EXPECT_LE(updates.size(), size_t(12 + CQltGX610Device::kMaxConfirmCycles));
}

TEST_F(GasCalibrationTest, WarmupLateNeverAndAborted) {
  // Warm at once: no dialog.
  Use<CQltGX710Device>(EmulatedGasAnalyzer::kProductPro);
  EXPECT_EQ(device->WaitForWarmup(), qlt::kOk);
  EXPECT_TRUE(ui->Prompts().empty());

  // Warms late: initial phase, then the extended count, then warm.
  Use<CQltGX710Device>(EmulatedGasAnalyzer::kProductPro, {.initialWarmupSeconds = 30, .extendedWarmupSeconds = 60});
  EXPECT_EQ(device->WaitForWarmup(), qlt::kOk);
  const auto updates = ui->Prompts(ScriptedUi::Kind::kProgressUpdate);
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(updates.front().text.rfind("Warmup: Waiting For Gas Analyzer to Warmup...", 0), 0u);
  bool sawExtended = false;
  for (const auto& u : updates) {
    EXPECT_LE(u.value, CQltGX710Device::kWarmupDialogMax);
    if (u.text.rfind("Extended Warmup:", 0) == 0) sawExtended = true;
  }
  EXPECT_TRUE(sawExtended);
  EXPECT_TRUE(DialogsClosed());

  // Never warms: the wait is bounded.
  Use<CQltGX710Device>(EmulatedGasAnalyzer::kProductPro, {.neverWarm = true});
  EXPECT_EQ(device->WaitForWarmup(), qlt::kGasWaitEnded);
  EXPECT_TRUE(DialogsClosed());
  EXPECT_EQ(ui->Prompts(ScriptedUi::Kind::kProgressUpdate).size(), size_t(qlt::gas::kAttendedWarmupLimitMs / 1000));
  // The initial warm-up bar runs 1..390 and starts again.
  const auto bars = ui->Prompts(ScriptedUi::Kind::kProgressUpdate);
  EXPECT_EQ(bars[389].value, 390);
  EXPECT_EQ(bars[390].value, 0);

  // The operator aborts: the calibration ends with -10 and sends nothing more.
  Use<CQltGX710Device>(EmulatedGasAnalyzer::kProductPro, {.neverWarm = true});
  ui->QueueAnswer(Answer::kYes);
  ui->QueueProgress(false);
  EXPECT_EQ(device->CalibrateGasAnalyzer(16.0, 5.0), qlt::kGasWaitEnded);
  EXPECT_TRUE(GasCommands().empty());
  EXPECT_TRUE(DialogsClosed());
}

// Each status read of the warm-up wait failing in turn (refused, empty, short): a request the
// unit missed, 9 with a trace line, and the dialog closed; never -10, which is an operator's
// abort or the bound.
TEST_F(GasCalibrationTest, AFailedStatusReadOfTheWarmupIsARequestFailure) {
  settings_test::TempDir dir;
  const std::string path = dir.Write("trace.txt", "");
  for (const uint32_t n : {1u, 2u, 5u})
    for (const auto fault : {qlt::emu::ControlFault::kFail, qlt::emu::ControlFault::kZeroLength,
                             qlt::emu::ControlFault::kShort}) {
      SCOPED_TRACE("status read " + std::to_string(n) + " fault " + std::to_string(int(fault)));
      Use<CQltGX710Device>(EmulatedGasAnalyzer::kProductPro, {.initialWarmupSeconds = 30, .extendedWarmupSeconds = 60});
      qlt::platform::SetTraceLogPath(path);
      qlt::platform::TraceTruncate();
      unit->FaultControlAfter(n, fault);
      EXPECT_EQ(device->WaitForWarmup(), qlt::kRequestFailed);
      qlt::platform::SetTraceLogPath("");
      EXPECT_NE(qlt::test::ReadTextFile(path).find("CQltGX710Device::WaitForWarmup: request 0x09 (CO2 status) failed"),
                std::string::npos)
          << qlt::test::ReadTextFile(path);
      EXPECT_TRUE(DialogsClosed());
    }
}

// Without an operator nobody can abort the wait: it gives up after a minute on the clock, so a
// sensor that warms later (or never) does not hold the host's call.
TEST_F(GasCalibrationTest, HeadlessWarmupGivesUpAfterAMinute) {
  struct Case {
    GasSensorConfig sensor;
    bool warm;
  };
  const Case cases[] = {
      {{.initialWarmupSeconds = 20, .extendedWarmupSeconds = 30}, true},  // warm within the minute
      {{.initialWarmupSeconds = 30, .extendedWarmupSeconds = 60}, false},
      {{.neverWarm = true}, false},
  };
  for (const auto& c : cases) {
    Use<CQltGX710Device>(EmulatedGasAnalyzer::kProductPro, c.sensor);
    qlt::ui::SetUi(std::make_shared<qlt::ui::HeadlessUi>());
    const qlt::platform::Stopwatch waited;
    EXPECT_EQ(device->WaitForWarmup(), c.warm ? qlt::kOk : qlt::kGasWaitEnded) << c.sensor.extendedWarmupSeconds;
    EXPECT_LE(waited.ElapsedMs(), qlt::gas::kUnattendedWarmupLimitMs + 1000);
  }
}

// StopRecording sends the stop request only on an open link and reports whether the unit
// acknowledged it; a closed link stays closed.
TEST_F(GasCalibrationTest, StopRecordingOnAnOpenLinkReportsTheAcknowledgement) {
  for (const uint16_t product : {EmulatedGasAnalyzer::kProductSpirometer, EmulatedGasAnalyzer::kProductPro}) {
    SCOPED_TRACE(product);
    if (product == EmulatedGasAnalyzer::kProductPro)
      Use<CQltGX710Device>(product);
    else
      Use<CQltGX610Device>(product);
    ASSERT_EQ(device->CheckDevice(), qlt::kOk);  // opens the link
    unit->ClearRequests();
    EXPECT_EQ(device->StopRecording(), 1);
    const auto stops = unit->RequestsFor(0x04);
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].value, 0x7FFF);
    EXPECT_EQ(stops[0].length, 8);

    unit->FaultRequest(0x04, qlt::emu::ControlFault::kFail);
    EXPECT_EQ(device->StopRecording(), 0);
    unit->FaultRequest(0x04, qlt::emu::ControlFault::kZeroLength);
    EXPECT_EQ(device->StopRecording(), 0);

    device->m_usb.CloseUsbDev();
    unit->ClearRequests();
    EXPECT_EQ(device->StopRecording(), 0);
    EXPECT_EQ(unit->RequestCount(), 0u);
    EXPECT_FALSE(device->m_usb.IsOpen());
  }
}

}  // namespace
