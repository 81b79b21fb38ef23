/*
 * Drives the gas analyzer module over the base unit's link, reached through GasPort.
 * ConfigureChannels appends six analog channels with their gas modes, picks the pump type from the
 * type code, sends the default pump speed and waits for warm-up. PreStartSetup then resends the
 * stored speed before each start. m_pumpSpeed, m_barometricPressure and the two sensor status
 * bytes are kept between calls and reported by GetStatusText. CalibrateGasAnalyzer needs an
 * operator and runs the warm-up wait, the room-air step and the span-gas step in that order,
 * stopping at the first result other than 0.
 */
#include "qltBase/sensors/CordoLV1Dev.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/Clock.h"
#include "platform/Trace.h"
#include "qltBase/sensors/GasDialogs.h"
#include "platform/ui/OperatorUi.h"
#include "qltBase/sensors/GasChannels.h"
#include "util/Status.h"
#include "util/Text.h"

using namespace qlt::gas;

namespace {
// A gas command of a calibration the module did not take: a trace line; 9.
int CommandFailed(const char* what) {
  qlt::platform::Trace(std::string("CCordoLV1Dev::CalibrateGasAnalyzer: ") + what + " failed\n");
  return qlt::kRequestFailed;
}
}  // namespace

int CCordoLV1Dev::ConfigureChannels(std::vector<CAnalogInChannel>& analog, std::vector<CDacChannel>&) {
  qlt::platform::Trace("CCordoLV1Dev::ConfigureChannels() entered\n");
  std::memset(m_parameters, 0, sizeof m_parameters);
  // The old size is the index of the first new channel, so this module's channels always follow
  // any channels already in the list.
  m_firstChannel = static_cast<int32_t>(analog.size());
  const bool pump135FZ = m_typeCode == kModuleLV1Pump || m_typeCode == kModuleLV2Pump;
  SetName(m_typeCode == kModuleLV1 || m_typeCode == kModuleLV1Pump ? "Cordo-LV1" : "Cordo-LV2");
  m_variantFlag = pump135FZ ? 1 : 0;
  analog.resize(analog.size() + kChannels);
  // The pointer is taken only after the resize, which can move the vector's storage; taken
  // earlier, it could dangle.
  CAnalogInChannel* ch = &analog[size_t(m_firstChannel)];
  const int oneMode = 1, noAux = 0;
  for (int c = 0; c < kChannels; ++c) ch[c].ClearModes(&oneMode, &noAux);
  // O2 (channel 0) and CO2 (channel 1) each get a filtered mode, a plain mode and a raw ADC mode,
  // in that order; channels 2 to 5 get one mode each.
  AddGasMode(ch[0], {10, 0, 32768, 0, 32868, 5, "%O2", "O2 Filtered", 0, 1, 0, 101});
  AddGasMode(ch[0], {10, 0, 32768, 0, 32868, 5, "%O2", "Oxygen", -1, -1, 0, 0});
  AddGasMode(ch[0], {10, -10, 0, 0, 1, 1, "%O2", "ADC", -1, -1, 0, 0});
  AddGasMode(ch[1], {10, 0, 32768, 0, 33768, 1, "%CO2", "CO2 Filtered", 0, 1, 0, 101});
  AddGasMode(ch[1], {10, 0, 32768, 0, 33768, 1, "%CO2", "CO2", -1, -1, 0, 0});
  AddGasMode(ch[1], {10, -10, 0, 0, 1, 1, "%CO2", "ADC", -1, -1, 0, 0});
  AddGasMode(ch[2], {1, 0, 0, 0, 1, 1, "#", "PHR", -1, -1, 0, 0});
  AddGasMode(ch[3], {10, -10, 0, 0, 100, 100, "degC", "TM-730", -1, 10, 1, 100});
  AddGasMode(ch[4], {10, 0, 0, 0, 100, 75.006157f, "mmHg", "Baro. Pressure", -1, -1, 0, 0});
  AddGasMode(ch[5], {10, 0, 0, 0, 100, 1, "DegC", "Temp", -1, -1, 0, 0});
  // Labels follow the channel order of the AddGasMode calls above, so both lists must change
  // together.
  const char* labels[kChannels] = {"O2", "CO2", "PHR", "Te", "P", "Ti"};
  for (int c = 0; c < kChannels; ++c) ch[c].SetLabel(labels[c]);
  m_numChannels = kChannels;
  m_pumpSpeed = DefaultPumpSpeed(Pump());
  // The speed goes out again with every start (PreStartSetup), which stops on a failure: one
  // the module misses here changes nothing a recording gets.
  (void)SetPumpSpeed(m_pumpSpeed);
  // A module still warming up records all the same; a calibration waits for the warm-up again.
  (void)WaitForGasAnalyzerWarmup();
  return qlt::kOk;
}

qlt::CheckedStatus CCordoLV1Dev::PreStartSetup(int, int, std::vector<CAnalogInChannel>&, std::vector<CDacChannel>&, uint64_t,
                                uint32_t) {
  qlt::platform::Trace("CCordoLV1Dev::PreStartSetup() entered\n");
  // The speed kept in m_pumpSpeed goes out on each start, not a new one; a send that does not
  // reach the module fails the start with kRequestFailed.
  return SendPumpSpeed(m_pumpSpeed) ? qlt::kOk : qlt::kRequestFailed;
}

qlt::CheckedStatus CCordoLV1Dev::SetPumpSpeed(int speed) {
  if (m_baseUsb == nullptr) return -1;
  if (!SendPumpSpeed(speed)) return -1;  // the module did not take it: no speed set
  // The result is the speed SendPumpSpeed stored from the pump step, which need not equal the
  // speed asked for.
  return m_pumpSpeed;
}

bool CCordoLV1Dev::SendPumpSpeed(int speed) {
  if (speed < 0) speed = m_pumpSpeed;
  if (m_baseUsb == nullptr) return false;
  // ModulePumpStep gives both the speed to keep (stored) and the value the pump command carries.
  // The stored speed replaces m_pumpSpeed before the send, whatever the send's outcome.
  const PumpStep step = ModulePumpStep(Pump(), m_pumpSpeed, speed);
  m_pumpSpeed = step.stored;
  auto port = GasPort();
  const bool sent = SendAction(port, PumpCommand(step.value));
  qlt::platform::SleepMs(20);
  return sent;
}

qlt::CheckedStatus CCordoLV1Dev::SelectGasValve(int valveState) {
  if (m_baseUsb == nullptr) return qlt::kNoUnit;
  auto port = GasPort();
  // The state goes out as passed (1 room air, 0 the calibration-gas inlet).
  if (SendAction(port, GasAnalyzerCommand{kValve, static_cast<uint16_t>(valveState), 0})) return qlt::kOk;
  qlt::platform::Trace("CCordoLV1Dev::SelectGasValve: the valve command failed\n");
  return qlt::kRequestFailed;
}

int CCordoLV1Dev::WaitForGasAnalyzerWarmup() {
  if (m_baseUsb == nullptr) return qlt::kOk;
  auto port = GasPort();
  const auto failed = [] {
    qlt::platform::Trace("CCordoLV1Dev::WaitForGasAnalyzerWarmup: the CO2 status read failed\n");
    return static_cast<int>(qlt::kRequestFailed);
  };
  const auto first = ReadCO2Status(port);
  if (!first) return failed();
  // A successful first read always refreshes the pressure that GetStatusText shows, even when the
  // sensors are already warm and no dialog opens.
  m_barometricPressure = first->pressureMmHg;
  if (first->Warm()) return qlt::kOk;
  auto& ui = qlt::ui::Ui();
  ui.ProgressOpen(qlt::Tr("Calibrating"), qlt::Tr("Waiting For Gas Analyzer to Warmup"), kWarmupDialogMax, true);
  const WarmupBound bound;
  bool goOn = true, warm = false, readFailed = false;
  int m = 0;
  // One status read per second until the sensors report warm or the WarmupBound expires. A failed
  // read ends the loop, and so does a cancel from the last dialog update, but only after one more
  // read.
  while (!warm && !bound.Expired()) {
    qlt::platform::SleepMs(1000);
    const auto co2 = ReadCO2Status(port);
    readFailed = !co2;
    if (!co2 || !goOn) break;
    if (co2->InitialWarmup()) {
      // The initial-warmup bar has no known end, so it counts 1 to 498 and wraps to 0, staying
      // below the dialog maximum of 500: from m = 498 the next value is 0.
      m = m + 1 > 498 ? 0 : m + 1;
      goOn = ui.ProgressUpdate(m, qlt::Tr("Initial Warmup: \nWaiting For Gas Analyzer to Warmup..."));
    } else {
      // Clamping keeps the module's count within 0..kWarmupCountEnd, so the seconds left shown are
      // never negative.
      const int c = std::clamp(co2->warmupCount, 0, kWarmupCountEnd);
      goOn = ui.ProgressUpdate(
          c, qlt::FormatC(
                 qlt::Tr("Recommended Extended Warmup:\n Waiting For Gas Analyzer to stabilize: Time Left = %d s").c_str(),
                 kWarmupCountEnd - c));
    }
    warm = co2->Warm();
  }
  // The trace fires only when the bound ran out on a cold sensor, not after a cancel or a failed
  // read.
  if (!warm && goOn && !readFailed && bound.Expired())
    qlt::platform::Trace("CCordoLV1Dev::WaitForGasAnalyzerWarmup() the sensor did not warm up\n");
  ui.ProgressClose();
  if (warm) return qlt::kOk;
  // A failed last read takes precedence over a cancel and returns kRequestFailed with its trace;
  // otherwise a cancel or an expired bound gives kGasWaitEnded.
  return readFailed ? failed() : static_cast<int>(qlt::kGasWaitEnded);
}

std::string CCordoLV1Dev::GetStatusText() {
  std::string t = m_variantFlag ? "Pump : 135FZ<br>" : "Pump : V200<br>";
  t += qlt::FormatC("Pump Speed:%d<br>", int(m_pumpSpeed));
  t += qlt::FormatC("Barometric Pressure:%d<br>", int(m_barometricPressure));
  // Status bytes print as signed, so a status of 0xFF shows as -1. Both bytes stay 0 until
  // ReadSensors has run in a calibration step.
  t += qlt::FormatC("Oxygen Sensor Status: %d <br>", int(static_cast<int8_t>(m_o2Status)));
  if (m_o2Status & kO2Error) t += qlt::Tr("Warning: Oxygen Sensor Error !!!  <br>");
  if (m_o2Status & kO2BadCalibration) t += qlt::Tr("Warning: Oxygen Sensor Bad Calibration !!!<br>");
  if (HasCO2()) {
    t += qlt::FormatC("CO2 sensor status: %d <br>", int(static_cast<int8_t>(m_co2Status)));
    if (m_co2Status & kCO2Error) t += qlt::Tr("Warning: CO2 sensor error !!!  <br>");
    if (m_co2Status & kCO2BadCalibration) t += qlt::Tr("Warning: CO2 sensor bad calibration !!!<br>");
    if (m_co2Status & kCO2BadCommand) t += qlt::Tr("Warning: CO2 sensor bad command !!!<br>");
  }
  return t;
}

// ---- Calibration ----


bool CCordoLV1Dev::ReadSensors(Readings& r) {
  auto port = GasPort();
  if (HasCO2()) {
    const auto co2 = ReadCO2Status(port);
    // A failed read returns at once and leaves r only partly filled. The CO2 read comes first, so
    // its status may already be stored when the O2 read then fails.
    if (!co2) return false;
    m_co2Status = co2->status;
    r.co2 = co2->co2Percent;
    r.co2Busy = co2->Calibrating();
  }
  const auto o2 = ReadO2Status(port);
  if (!o2) return false;
  m_o2Status = o2->status;
  r.o2 = o2->o2Percent;
  r.o2Busy = o2->Calibrating();
  return true;
}

std::string CCordoLV1Dev::CycleText(const char* co2Format, const char* o2Format, const Readings& r,
                                    int seconds) const {
  // The two-value CO2 format is used on CO2 variants and whenever no O2 format is given. An
  // O2-only module then prints its unset co2 field, which is 0.
  return HasCO2() || o2Format == nullptr ? qlt::FormatC(co2Format, r.co2, r.o2, seconds)
                                         : qlt::FormatC(o2Format, r.o2, seconds);
}

int CCordoLV1Dev::RoomAirCalibrationStep() {
  auto port = GasPort();
  // The O2 reset and the room-air valve (state 1) go out before sampling, one second apart.
  if (!SendAction(port, kO2ResetCommand, kReplyBytes)) return CommandFailed("the O2 reset command");
  qlt::platform::SleepMs(1000);
  if (!SendAction(port, ValveCommand(1))) return CommandFailed("the valve command");
  qlt::ui::Ui().ProgressOpen(qlt::Tr("Calibrating"), qlt::Tr("Sampling Room Air..."), kCalibrationProgressMax, true);
  const qlt::platform::Stopwatch watch;
  int k = 0;
  // Starting previous at -1 keeps the first cycle from settling for any O2 reading of 0 or more,
  // since the O2 change is then at least 1.
  Readings previous{-1, -1};
  // Up to ten one-second cycles. The loop ends once consecutive readings differ by under 0.5 in
  // CO2 and under 1.0 in O2, for example O2 20.9 then 21.3 with CO2 0.04 then 0.05.
  for (int cycle = 0; cycle < 10; ++cycle) {
    Readings r;
    if (!ReadSensors(r)) return CloseProgress(qlt::kRequestFailed);
    const std::string text = CycleText("Precal : Co2 = %g, O2 = %g,  Time (sec) = %d", nullptr, r, ElapsedSeconds(watch));
    const bool settled = std::fabs(r.co2 - previous.co2) < 0.5f && std::fabs(r.o2 - previous.o2) < 1.0f;
    previous = r;
    if (!ShowProgress(++k, text)) return CloseProgress(qlt::kGasWaitEnded);
    qlt::platform::SleepMs(1000);
    if (settled) break;
  }
  if (!ShowProgress(++k, qlt::Tr("Starting sensor room air calibration"))) return CloseProgress(qlt::kGasWaitEnded);
  if (HasCO2()) {
    if (!SendAction(port, kCO2ZeroCommand, kReplyBytes)) return CloseProgress(CommandFailed("the CO2 zero command"));
    qlt::platform::SleepMs(10);
  }
  if (!SendAction(port, kO2RoomAirCommand, kReplyBytes)) return CloseProgress(CommandFailed("the room air command"));
  qlt::platform::SleepMs(1000);
  // The range flags latch: once an O2 reading falls between 20 and 22, or a CO2 reading falls
  // below 1, the flag stays true. Without a CO2 sensor the CO2 conditions start out met.
  bool co2Busy = HasCO2(), o2Busy = true, o2InRange = false, co2Low = !HasCO2();
  for (int cycle = 0;; ++cycle) {
    // The exit test uses the flags from the previous read, and at most kMaxConfirmCycles (120)
    // reads are made before the step ends with kGasWaitEnded.
    if (!co2Busy && !o2Busy && o2InRange && co2Low) break;
    if (cycle >= kMaxConfirmCycles) return CloseProgress(qlt::kGasWaitEnded);
    Readings r;
    if (!ReadSensors(r)) return CloseProgress(qlt::kRequestFailed);
    co2Busy = r.co2Busy;
    o2Busy = r.o2Busy;
    const std::string text = CycleText("Calibrating : Co2 = %g, O2 = %g,  Time (sec) = %d",
                                       "Calibrating : O2 = %g,  Time (sec) = %d", r, ElapsedSeconds(watch));
    if (r.o2 > 20.0f && r.o2 < 22.0f) o2InRange = true;
    if (r.co2 < 1.0f) co2Low = true;
    // Once more than 20 s have passed since sampling began, every further cycle shows this warning
    // box; the loop goes on after it is dismissed.
    if (ElapsedSeconds(watch) > 20)
      qlt::ui::Ui().MessageBox("Warning!!! Unable to do a Room Air calibration. ", "Message", qlt::ui::kOk,
                               qlt::ui::Icon::kNone);
    if (!ShowProgress(++k, text)) return CloseProgress(qlt::kGasWaitEnded);
    qlt::platform::SleepMs(1000);
  }
  return CloseProgress(qlt::kOk);
}

int CCordoLV1Dev::SpanGasCalibrationStep(float o2Percent, float co2Percent) {
  const auto o2Span = O2SpanCommand(o2Percent);
  const auto co2Span = CO2SpanCommand(co2Percent);
  // Both span commands are built before anything is sent, so an out-of-range gas leaves the valve
  // untouched. Only CO2 variants need a CO2 span.
  if (!o2Span || (HasCO2() && !co2Span)) return qlt::kValueOutOfRange;
  auto port = GasPort();
  if (!SendAction(port, ValveCommand(0), kReplyBytes)) return CommandFailed("the valve command");
  qlt::platform::SleepMs(2000);
  qlt::ui::Ui().ProgressOpen(qlt::Tr("Calibrating"), qlt::Tr("Sampling Calibration Gas..."), kCalibrationProgressMax, true);
  const qlt::platform::Stopwatch watch;
  int k = 0;
  Readings previous{-1, -1};
  // Up to twenty cycles, each sleeping before its read. Settling needs i above 10, so at least
  // twelve readings, plus changes under 0.25 in CO2 (when present) and under 0.6 in O2.
  for (int i = 0; i < 20; ++i) {
    qlt::platform::SleepMs(1000);
    Readings r;
    if (!ReadSensors(r)) return CloseProgress(qlt::kRequestFailed);
    const std::string text = CycleText("Precal : Co2 = %g, O2 = %g,  Time (sec) = %d",
                                       "Precal : O2 = %g,  Time (sec) = %d", r, ElapsedSeconds(watch));
    const bool co2Steady = !HasCO2() || std::fabs(r.co2 - previous.co2) < 0.25f;
    const bool settled = i > 10 && co2Steady && std::fabs(r.o2 - previous.o2) < 0.6f;
    previous = r;
    if (!ShowProgress(++k, text)) return CloseProgress(qlt::kGasWaitEnded);
    if (settled) break;
  }
  if (!ShowProgress(0, qlt::Tr("Starting Gas calibration"))) return CloseProgress(qlt::kGasWaitEnded);
  if (HasCO2()) {
    if (!SendAction(port, *co2Span, kReplyBytes)) return CloseProgress(CommandFailed("the CO2 span command"));
    qlt::platform::SleepMs(10);
  }
  if (!SendAction(port, *o2Span, kReplyBytes)) return CloseProgress(CommandFailed("the O2 span command"));
  qlt::platform::SleepMs(1000);
  k = 0;
  bool busy = true;
  // Reads once per second until neither sensor reports calibrating, for at most kMaxConfirmCycles
  // reads.
  for (int cycle = 0; busy; ++cycle) {
    if (cycle >= kMaxConfirmCycles) return CloseProgress(qlt::kGasWaitEnded);
    Readings r;
    if (!ReadSensors(r)) return CloseProgress(qlt::kRequestFailed);
    busy = r.co2Busy || r.o2Busy;
    const std::string text = CycleText("Calibrating : Co2 = %g, O2 = %g,  Time (sec) = %d",
                                       "Calibrating : O2 = %g,  Time (sec) = %d", r, ElapsedSeconds(watch));
    if (!ShowProgress(++k, text)) return CloseProgress(qlt::kGasWaitEnded);
    qlt::platform::SleepMs(1000);
  }
  return CloseProgress(qlt::kOk);
}

qlt::CheckedStatus CCordoLV1Dev::CalibrateGasAnalyzer(float o2Percent, float co2Percent) {
  if (m_baseUsb == nullptr) return qlt::kNoUnit;
  // The span range check also runs here first, so a bad gas is rejected before the operator is
  // asked anything or the room-air step changes the sensors.
  if (!O2SpanValue(o2Percent) || (HasCO2() && !CO2SpanValue(co2Percent))) return qlt::kValueOutOfRange;
  auto& ui = qlt::ui::Ui();
  if (!ui.HasOperator()) return qlt::gas::CalibrationNeedsOperator("CCordoLV1Dev");
  // Declining this prompt, or cancelling the gas-connection prompt below, returns kOk. In the
  // second case the room-air calibration already done stays in effect.
  if (ui.MessageBox(qlt::Tr("Calibrate the Gas Analyzer?"), qlt::Tr("Calibrate Gas Analyzer"), qlt::ui::kYesNo,
                    qlt::ui::Icon::kQuestion) != qlt::ui::Answer::kYes)
    return qlt::kOk;
  // Each stage's nonzero result is returned as is, so a later stage runs only after the earlier
  // ones gave kOk.
  if (const int r = WaitForGasAnalyzerWarmup(); r != qlt::kOk) return r;
  if (const int r = RoomAirCalibrationStep(); r != qlt::kOk) return r;
  if (ui.MessageBox(qlt::Tr("Connect the Calibration Gas "), qlt::Tr("Calibrate Gas Analyzer"), qlt::ui::kOkCancel,
                    qlt::ui::Icon::kNone) != qlt::ui::Answer::kOk)
    return qlt::kOk;
  if (const int r = SpanGasCalibrationStep(o2Percent, co2Percent); r != qlt::kOk) return r;
  ui.MessageBox(qlt::Tr("Hardware Gas Analyzer Calibration Completed."), "Message", qlt::ui::kOk, qlt::ui::Icon::kNone);
  return qlt::kOk;
}
