/*
 * Drives one gas-analyzer unit with seven channels of its own, plus the sensor modules found on
 * its ports. InitializeDevice reads the identity block, enumerates modules and reads a
 * configuration block for the pump type. It then runs CommonInitialization, which builds the own
 * channel table, lets each module append channels and names the unit; pump speed and O2 status
 * follow. PreStartSetup stops any stream, sends the channel mask in two halves, prepares modules,
 * sends the scan timer and pump speed, drains stale bytes and holds the start. ReadData decodes
 * little-endian 16-bit words, and calibration drives operator dialogs with room-air and span-gas
 * steps over the gas port.
 */
#include "qltBase/devices/gas/QltGX610Device.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "platform/Clock.h"
#include "platform/Trace.h"
#include "qltBase/sensors/GasDialogs.h"
#include "platform/ui/OperatorUi.h"
#include "util/Saturate.h"
#include "util/Status.h"
#include "util/Text.h"

using namespace qlt::gas;

namespace {
void Trace(const char* className, const char* what) {
  qlt::platform::Trace(std::string(className) + what);
}
}  // namespace


// ---- Channel table ----

void CQltGX610Device::BuildChannelTable(int model) {
  m_digInChannels.clear();
  m_numDigitalInputs = 0;
  m_numDigitalOutputs = DigitalOutputLines();
  // The own table has no digital inputs and uses 2-byte samples, matching the 2-byte words
  // ReadData decodes.
  m_bytesPerSample = 2;
  m_analogChannels.resize(kOwnChannels);
  const int oneMode = 1, noAux = 0;
  for (auto& ch : m_analogChannels) ch.ClearModes(&oneMode, &noAux);

  // Channel 0's only row depends on the model: model 54 gets a turbine count mode, and every other
  // model gets the spirometer row.
  AddFlowModes(model);
  // O2 and CO2 each get a filtered row followed by a raw row, so their mode lists keep that order.
  AddRow(m_analogChannels[1], {10, 0, 0, 0, 100, 5, "%O2", "O2 Filtered", 0, 1, 0, 101});
  AddRow(m_analogChannels[1], {10, 0, 0, 0, 100, 5, "%O2", "O2", -1, -1, 0, 0});
  AddRow(m_analogChannels[2], {10, 0, 0, 0, 1000, 1, "%CO2", "CO2 Filtered", 0, 1, 0, 101});
  AddRow(m_analogChannels[2], {10, 0, 0, 0, 1000, 1, "%CO2", "CO2", -1, -1, 0, 0});
  AddRow(m_analogChannels[3], {1, 0, 0, 0, 1, 1, "#", CounterName(), -1, -1, 0, 0});
  AddRow(m_analogChannels[4], {10, -10, 0, 0, 100, 100, "degC", "TM-730", -1, 10, 1, 100});
  AddRow(m_analogChannels[5], {10, 0, 0, 0, 100, 75.006157f, "mmHg", "Baro. Pressure", -1, -1, 0, 0});
  AddRow(m_analogChannels[6], {10, 0, 0, 0, 100, 1, "DegC", "Temp", -1, -1, 0, 0});
  // The counter's label comes from CounterName, the same text its mode row uses.
  const char* names[kOwnChannels] = {"Flow", "O2", "CO2", CounterName(), "Te", "P", "Ti"};
  for (int c = 0; c < kOwnChannels; ++c) m_analogChannels[size_t(c)].SetLabel(names[c]);
}

void CQltGX610Device::AddFlowModes(int model) {
  if (model == 54) {
    ChannelModeSpec turbine;
    // Raw 0 to 1 maps to 0 to 1 count, so turbine samples pass through unscaled, displayed between
    // -20 and 20.
    turbine.m_displayMax = 20, turbine.m_displayMin = -20;
    turbine.m_lowerRaw = 0, turbine.m_lowerUnits = 0, turbine.m_upperRaw = 1, turbine.m_upperUnits = 1;
    turbine.m_modeUnits = qlt::Tr("count");
    turbine.m_modeLabel = qlt::Tr("Turbine");
    m_analogChannels[0].AddBasicMode(turbine);
  } else {
    AddRow(m_analogChannels[0], {20, -20, 0, 0, 13106, 20, "cmH20", "Spirometer", -1, -1, 0, 0});
  }
}

int CQltGX610Device::CommonInitialization(int model) {
  Trace(ClassName(), "::CommonInitialization entered\n");
  // These defaults are set for every model, but only an own model gets the channel table, the
  // module channels, the name and the speed limits below.
  m_syncGroup = 2;
  m_gasModulePresent = 1;  // the unit is itself a gas analyzer
  m_bytesPerSecond = 100;
  m_interSampleDelay = 1;
  m_configWords[1] = 10;
  m_deviceParameter = DefaultPumpSpeed(Pump());
  Trace(ClassName(), "::CommonInitialization Cordo done\n");
  if (OwnModel(model)) {
    BuildChannelTable(model);
    std::string name = BaseModelName();
    for (const auto& module : m_sensorModules) {
      module->ConfigureChannels(m_analogChannels, m_dacChannels);
      // Each module appends its name, so a unit with two modules is named as the base name, then "
      // & " and the first module, then " & " and the second.
      name += " & " + module->m_name;
    }
    m_modelName = name;
    m_maxSpeed = 1000;
    m_oversampleRate = 1000;
    m_chainedOversampleRate = 100;
    m_maxSpeedIsAggregate = 0;
  }
  Trace(ClassName(), "::CommonInitialization exit\n");
  return qlt::kOk;
}

// ---- Initialisation ----

qlt::CheckedStatus CQltGX610Device::InitializeDevice() {
  Trace(ClassName(), "::InitializeDevice() entered\n");
  ReopenForInitialization();
  if (!OwnModel(m_model)) return RejectUnit();
  // Every later request of this object asks for 8 bytes.
  m_requestLength = 8;  // every request of the unit reads 8 bytes
  qlt::platform::SleepMs(10);
  DeviceIdBlock block;
  if (!VendorRequest(kReqIdentity, DeviceIdBlock::kRequestValue, 0, DeviceIdBlock::kSize, block.bytes.data(),
                     block.bytes.size())) {
    // On each failure path CommonInitialization still runs before IdentityUnreadable, so defaults
    // and the channel table exist whichever step failed.
    CommonInitialization(m_model);
    return IdentityUnreadable();
  }
  m_serial = block.SerialText(DeviceIdBlock::kFromStart14);
  m_firmwareRevision = FirmwareRevision::Parse(m_serial, 0);
  m_enabledMask.reset();
  // Only inputs 1-8 start enabled; every other bit of the set is cleared.
  for (int c = 0; c < 8; ++c) m_enabledMask.set(size_t(c));
  // Modules are enumerated before CommonInitialization so that it can hand the channel table to
  // each of them and name the unit after them.
  if (EnumerateSensorModules(m_sensorModules, &m_usb, kPorts, m_gasModulePresent, m_ppgModulePresent, ClassName()) !=
      qlt::kOk) {
    CommonInitialization(m_model);
    return IdentityUnreadable();
  }
  uint8_t config[64] = {};
  if (!VendorRequest(kReqConfig, 0, 0, sizeof config, config, sizeof config)) {
    (void)RequestFailed(ClassName(), "InitializeDevice", kReqConfig, "configuration");
    CommonInitialization(m_model);
    return IdentityUnreadable();
  }
  // Byte 0 of the configuration block alone decides the pump type shown in the report.
  m_has135FZPump = config[0] == k135FZCode ? 1 : 0;
  m_deviceIdText = "<b>QX-TalvoPro </b><br>Serial Number: " + m_serial + "<br>";
  CommonInitialization(m_model);
  // The module description is appended only after CommonInitialization has built the table.
  m_deviceIdText += DescribeSensorModules(m_sensorModules, false);
  if (AfterModulesDescribed() != qlt::kOk) return IdentityUnreadable();
  // The pump speed goes out again with every start (SetInputMode), which stops on a failure:
  // one the unit misses here changes nothing a recording gets (traced).
  (void)SetPumpSpeed(m_deviceParameter);
  // The sensor status goes to the unit's report only; a read that fails is traced and keeps
  // the status read before.
  (void)ReportO2Status();
  AfterO2Status();
  (void)SetInputMode();  // the pump speed again: as above, each start sends it and stops on a failure
  m_deviceIdText += DescribeGasAnalyzer();
  // The link is closed after initialisation, so later calls must reopen it.
  m_usb.CloseUsbDev();
  return qlt::kOk;
}

bool CQltGX610Device::ReportO2Status() {
  auto port = GasPort();
  const auto o2 = ReadO2Status(port);
  // A failed read returns false and leaves m_o2Status as it was. A sensor error raises a message
  // box and a trace, while a bad calibration is only traced.
  if (!o2) {
    TraceFailure(ClassName(), "ReportO2Status", "the O2 status read failed; the status read before is kept");
    return false;
  }
  m_o2Status = o2->status;
  if (o2->Error()) {
    const std::string text = qlt::FormatC(qlt::Tr("Warning: Code %x: Oxygen Sensor Error !!! ").c_str(), int(m_o2Status));
    qlt::ui::Ui().MessageBox(text, "Message", qlt::ui::kOk, qlt::ui::Icon::kNone);
    qlt::platform::Trace(text);
  }
  if (o2->BadCalibration())
    qlt::platform::Trace(
        qlt::FormatC(qlt::Tr("Warning: Code %x: Oxygen Sensor Bad Calibration !!!").c_str(), int(m_o2Status)));
  return true;
}

std::string CQltGX610Device::DescribeGasAnalyzer() const {
  std::string t = m_has135FZPump ? "Pump : 135FZ<br>" : "Pump : V200<br>";
  t += qlt::FormatC("Pump Speed:%d<br>", int(m_deviceParameter));
  t += qlt::FormatC("Barometric Pressure:%d<br>", int(m_barometricPressure));
  t += qlt::FormatC("Oxygen Sensor Status: %d <br>", int(m_o2Status));
  if (m_o2Status & kO2Error) t += qlt::Tr("Warning: Oxygen Sensor Error !!!  <br>");
  if (m_o2Status & kO2BadCalibration) t += qlt::Tr("Warning: Oxygen Sensor Bad Calibration !!!<br>");
  return t;
}

int CQltGX610Device::GetDeviceInfo(std::string& text) {
  for (const auto& module : m_sensorModules) module->GetDescription(text, true);
  return qlt::kOk;
}

// ---- Pump and valve ----

qlt::CheckedStatus CQltGX610Device::SetPumpSpeed(int speed, bool) {
  // UnitPumpStep decides whether to send and what to store. When the command fails,
  // m_deviceParameter keeps its old value and -1 is returned; otherwise the stored speed itself is
  // the result.
  const PumpStep step = UnitPumpStep(Pump(), Max135FZ(), m_deviceParameter, speed);
  if (step.send) {
    auto port = GasPort();
    // A speed the unit did not take is not set.
    if (!SendAction(port, PumpCommand(step.value))) {
      TraceFailure(ClassName(), "SetPumpSpeed", "the pump speed command failed");
      return -1;
    }
  }
  m_deviceParameter = step.stored;
  return m_deviceParameter;
}

qlt::CheckedStatus CQltGX610Device::SelectGasValve(int state) {
  auto port = GasPort();
  if (SendAction(port, ValveCommand(state))) return qlt::kOk;
  TraceFailure(ClassName(), "SelectGasValve", "the valve command failed");
  return qlt::kRequestFailed;
}

int CQltGX610Device::SetInputMode() {
  Trace(ClassName(), "::SetInputMode() entered\n");
  auto port = GasPort();
  // The stored speed is clamped into the command's range; for example, -5 sends 0 and 70000 sends
  // 65535.
  if (SendAction(port, PumpCommand(static_cast<uint16_t>(std::clamp(m_deviceParameter, 0, 0xFFFF))))) return qlt::kOk;
  TraceFailure(ClassName(), "SetInputMode", "the pump speed command failed");
  return qlt::kRequestFailed;
}

// ---- Start ----

qlt::CheckedStatus CQltGX610Device::PreStartSetup(wxStatusBar*) {
  Trace(ClassName(), "::PreStartSetup() entered\n");
  // The signed count is cleared before any check, so a start that fails early leaves no word read
  // as signed.
  m_signedChannels = 0;
  if (const int r = CheckDevice(); r != qlt::kOk) return r;
  // The start begins from a stopped unit (one that missed an earlier stop still streams), so
  // that the drain below ends once the stale bytes are out.
  if (m_usb.IsOpen() && !SendPauseRequest()) return RequestFailed(ClassName(), "PreStartSetup", kReqStop, "stop");
  BeforeChannelRequest();
  // The mask takes bits 0-31 of the enabled set, and bit c stands for channel c.
  uint32_t mask = 0;
  for (int c = 0; c < 32; ++c)
    if (m_enabledMask.test(size_t(c))) mask |= 1u << c;
  // The unit numbers the module channels by the modules it holds now.
  if (const int r = CheckSensorModulePorts(m_sensorModules, &m_usb, kPorts, ClassName(), "PreStartSetup", mask);
      r != qlt::kOk)
    return r;
  if (!SendChannelRequest()) return RequestFailed(ClassName(), "PreStartSetup", kReqChannels, "channels");
  // n counts the enabled channels; for example, mask 0x0F gives 4.
  const int n = std::popcount(mask);
  const int rate = HardwareScanRate();
  m_interSampleDelay = static_cast<uint16_t>(ScanDivider());
  // Only bits 0-6, the own channels, count. For mask 0x83 that gives 2, so ReadData reads the
  // first two words of each sample as signed.
  m_signedChannels = std::popcount(mask & 0x7Fu);
  uint64_t analogMask = mask;
  if (const int r = PrepareSensorModules(m_sensorModules, ClassName(), TraceName(), rate, static_cast<int>(m_speed),
                                         m_analogChannels, m_dacChannels, analogMask, 0);
      r != qlt::kOk)
    return r;
  // The timer request carries the divider minus one (a divider of 10 sends 9) and
  // m_outputActiveMask as index.
  if (!SetRequest(kReqTimer, static_cast<uint16_t>(m_interSampleDelay - 1), m_outputActiveMask))
    return RequestFailed(ClassName(), "PreStartSetup", kReqTimer, "scan timer");
  // Example: rate 1000, 2 bytes and 4 channels give 8000 bytes per second, saturated to the int32
  // range.
  m_bytesPerSecond = qlt::ClampTo<int32_t>(int64_t(rate) * m_bytesPerSample * n);
  if (const int r = SetInputMode(); r != qlt::kOk) return r;
  // Every scan-timer request queues stale bytes, a failed start's too: all of them go.
  (void)m_usb.DrainInPipe();
  return HoldStart([this, timer = static_cast<uint16_t>(m_interSampleDelay - 1)] {
    return SetRequest(kReqStart, 0, timer) ? int(qlt::kOk) : RequestFailed(ClassName(), "PreStartSetup", kReqStart, "start");
  });
}

qlt::CheckedBool CQltGX610Device::SendChannelRequest() {
  uint32_t mask = 0;
  for (int c = 0; c < 32; ++c)
    if (m_enabledMask.test(size_t(c))) mask |= 1u << c;
  m_configWords[1] = static_cast<uint16_t>(mask & 0xFFFF);
  // The low half goes with index 0 and the high half with index 1. Both are sent even if the first
  // fails, and m_configWords[1] ends up holding the high half.
  const bool low = VendorRequest(kReqChannels, m_configWords[1], 0, 8);
  m_configWords[1] = static_cast<uint16_t>(mask >> 16);
  const bool high = VendorRequest(kReqChannels, m_configWords[1], 1, 8);
  return low && high;
}

qlt::CheckedStatus CQltGX610Device::StartAcquisition(bool) {
  Trace(ClassName(), "::StartAcquisition() entered\n");
  if (const int r = CheckDevice(); r != qlt::kOk) return r;
  return m_usb.StartRecordingDataFromDevice(m_bytesPerSecond, 0);
}

qlt::CheckedStatus CQltGX610Device::ReadData(float* out, int capacity, int* numScans, int*, int* keepWaiting, std::string*) {
  uint32_t scans = 0;
  const size_t n = static_cast<size_t>(m_numEnabled);
  // A null output buffer passes a capacity of 0.
  const int r = TakeScans(out != nullptr ? capacity : 0, numScans, keepWaiting, n, n, 2, &scans);
  if (r != qlt::kOk || scans == 0) return r;
  const uint8_t* in = m_workBuffer.get();
  const int decimation = std::max(1, m_decimation);
  for (uint32_t s = 0; s < scans; ++s) {
    // Each output scan consumes decimation words per active channel. With decimation 10 and 3
    // channels, that is 60 bytes for one value per channel taken from GetValue.
    for (int d = 0; d < decimation; ++d) {
      int k = 0;
      for (CHardwareChannel* ch : m_activeAnalog) {
        // Words are little-endian: byte 0 is the low byte.
        const uint16_t w = static_cast<uint16_t>(in[0] | (in[1] << 8));
        in += 2;
        if (k++ < m_signedChannels) {
          const int16_t sw = static_cast<int16_t>(w);
          ch->AddSample(&sw);
        } else {
          ch->AddSample(&w);
        }
      }
    }
    for (CHardwareChannel* ch : m_activeAnalog) *out++ = static_cast<float>(ch->GetValue());
  }
  return qlt::kOk;
}

// ---- Stop, pause, resume ----

qlt::CheckedBool CQltGX610Device::SendStopRequest() {
  // A failure is traced; the unit stops all the same.
  (void)StopSensorModules(m_sensorModules, ClassName(), TraceName());
  // The 10 ms wait follows only an acknowledged stop.
  const bool ok = VendorRequest(kReqStop, 0x7FFF, 0, 8);
  if (ok) qlt::platform::SleepMs(10);
  return ok;
}

// A pause sends the same stop request but leaves the sensor modules running and does not wait.
qlt::CheckedBool CQltGX610Device::SendPauseRequest() { return VendorRequest(kReqStop, 0x7FFF, 0, 8); }

qlt::CheckedStatus CQltGX610Device::Stop() {
  Trace(ClassName(), "::Stop() entered\n");
  m_outputActiveMask = 0;
  // Whether the reader thread ran is read before m_usb.Stop, and the module check afterwards
  // happens only when it did.
  const bool streamed = m_usb.m_thread.joinable();
  m_usb.Stop();
  // A module unplugged during the recording is traced (its channels read mid-scale since); the
  // stop's status is the unit's stop, and the next start checks the modules again.
  if (streamed && m_usb.IsOpen()) (void)CheckSensorModulePorts(m_sensorModules, &m_usb, kPorts, ClassName(), "Stop", 0);
  // The link closes whatever the stop request returned; the status is the stop's.
  int status = qlt::kOk;
  if (m_usb.OpenOrLost() && !SendStopRequest()) status = RequestFailed(ClassName(), "Stop", kReqStop, "stop");
  m_usb.CloseUsbDev();
  // The work buffer is freed only when the stop succeeded.
  if (status == qlt::kOk) FreeWorkBuffer();  // a stop the unit did not take keeps it
  return status;
}

// The stop request on an open link, the reader thread left running: 1 when the unit
// acknowledged it, 0 when it did not or the link is closed.
qlt::CheckedStatus CQltGX610Device::StopRecording() {
  if (!m_usb.IsOpen()) return ClosedLinkStatus();
  return SendPauseRequest() ? 1 : 0;
}

qlt::CheckedStatus CQltGX610Device::PauseSampling() { return PauseSequence(); }

qlt::CheckedStatus CQltGX610Device::ResumeSampling() {
  // The channel request goes out only on an open link, with m_configWords[0] as value and
  // m_configWords[1] as index. The stream resumes only after the request succeeds.
  if (m_usb.IsOpen() && !VendorRequest(kReqChannels, m_configWords[0], m_configWords[1], 8))
    return RequestFailed(ClassName(), "ResumeSampling", kReqChannels, "channels");
  // The channel request's call has ended, played by the paused reader: the stream resumes after it.
  m_usb.ResumeStream();
  return qlt::kOk;
}

// The output bits are ignored, and the status only reports whether the link is open.
qlt::CheckedStatus CQltGX610Device::SetDigitalOutputs(uint32_t) { return m_usb.IsOpen() ? qlt::kOk : qlt::kNotOpen; }

// ---- Calibration ----


bool CQltGX610Device::ReadSensors(Readings& r) {
  auto port = GasPort();
  r.busy = false;
  // CO2 is read only on units that have it. A failed read returns false with r partly filled, and
  // busy is true when either sensor reports calibrating.
  if (HasCO2()) {
    const auto co2 = ReadCO2Status(port);
    if (!co2) return false;
    r.co2 = co2->co2Percent;
    r.busy = co2->Calibrating();
    static_cast<void>(SetCO2Status(co2->status));
  }
  const auto o2 = ReadO2Status(port);
  if (!o2) return false;
  m_o2Status = o2->status;
  r.o2 = o2->o2Percent;
  r.busy = r.busy || o2->Calibrating();
  return true;
}

std::string CQltGX610Device::PrecalText(const Readings& r, int seconds, bool roomAir) const {
  if (HasCO2()) return qlt::FormatC("Precal : Co2 = %g, O2 = %g,  Time (sec) = %d", r.co2, r.o2, seconds);
  // roomAir changes only the spacing of the O2-only text.
  return qlt::FormatC(roomAir ? "Precal :  O2 = %g,  Time (sec) = %d" : "Precal : O2 = %g,  Time (sec) = %d", r.o2,
                      seconds);
}

std::string CQltGX610Device::CalibratingText(const Readings& r, int seconds, bool roomAir) const {
  if (HasCO2()) return qlt::FormatC("Calibrating : Co2 = %g, O2 = %g,  Time (sec) = %d", r.co2, r.o2, seconds);
  return qlt::FormatC(roomAir ? "Calibrating : O2 = %g,  Time (sec) = %d" : "Calibrating :  O2 = %g,  Time (sec) = %d",
                      r.o2, seconds);
}

int CQltGX610Device::ConfirmLoop(int& progress, bool roomAir, const qlt::platform::Stopwatch& watch) {
  // Each cycle reads the sensors, shows progress, waits 1 s and ends with kOk once nothing is
  // busy, so even a first idle reading costs one second. A failed read, a cancel or
  // kMaxConfirmCycles busy cycles end the loop.
  for (int cycle = 0;; ++cycle) {
    if (cycle >= kMaxConfirmCycles) {
      qlt::platform::Trace(std::string(ClassName()) + "::CalibrateGasAnalyzer: the sensor stayed busy\n");
      return qlt::kGasWaitEnded;
    }
    Readings r;
    if (!ReadSensors(r)) return qlt::kRequestFailed;
    ++progress;
    if (!ShowProgress(progress, CalibratingText(r, ElapsedSeconds(watch), roomAir))) return qlt::kGasWaitEnded;
    qlt::platform::SleepMs(1000);
    if (!r.busy) return qlt::kOk;
  }
}

int CQltGX610Device::GasCommandFailed(const char* what) const {
  TraceFailure(ClassName(), "CalibrateGasAnalyzer", (std::string(what) + " failed").c_str());
  return qlt::kRequestFailed;
}

int CQltGX610Device::RoomAirCalibrationStep() {
  auto port = GasPort();
  // Valve state 1 selects room air for this step, and the span step uses state 0.
  if (!SendAction(port, ValveCommand(1))) return GasCommandFailed("the valve command");
  qlt::ui::Ui().ProgressOpen(qlt::Tr("Calibrating"), qlt::Tr("Sampling Room Air..."), kCalibrationProgressMax, true);
  const qlt::platform::Stopwatch watch;
  int progress = 0;
  // The first pass is compared with -1, so any reading of 0 or more fails the steadiness test. For
  // example, 20.9 then 20.8 is steady on pass 2 (difference 0.1 < 1.0) when CO2 also moved less
  // than 0.5. After ten passes the step goes on anyway.
  Readings previous{-1, -1};
  for (int pass = 0; pass < 10; ++pass) {
    Readings r;
    if (!ReadSensors(r)) return CloseProgress(qlt::kRequestFailed);
    ++progress;
    if (!ShowProgress(progress, PrecalText(r, ElapsedSeconds(watch), true))) return CloseProgress(qlt::kGasWaitEnded);
    qlt::platform::SleepMs(1000);
    const bool o2Steady = std::fabs(r.o2 - previous.o2) < 1.0f;
    const bool co2Steady = !HasCO2() || std::fabs(r.co2 - previous.co2) < 0.5f;
    if (o2Steady && co2Steady) break;
    previous = r;
  }
  ++progress;
  if (!ShowProgress(progress, qlt::Tr("Starting sensor room air calibration"))) return CloseProgress(qlt::kGasWaitEnded);
  if (HasCO2()) {
    // CO2 is zeroed before the O2 room-air command, with 10 ms between the two.
    if (!SendAction(port, kCO2ZeroCommand)) return CloseProgress(GasCommandFailed("the CO2 zero command"));
    qlt::platform::SleepMs(10);
  }
  if (!SendAction(port, kO2RoomAirCommand)) return CloseProgress(GasCommandFailed("the room air command"));
  qlt::platform::SleepMs(1000);
  return CloseProgress(ConfirmLoop(progress, true, watch));
}

int CQltGX610Device::SpanGasCalibrationStep(float o2Percent, float co2Percent) {
  const auto o2Span = O2SpanCommand(o2Percent);
  const auto co2Span = CO2SpanCommand(co2Percent);
  // Both span commands are built before the valve moves, so a percentage they cannot carry stops
  // the step with nothing sent.
  if (!o2Span || (HasCO2() && !co2Span)) return qlt::kValueOutOfRange;
  auto port = GasPort();
  if (!SendAction(port, ValveCommand(0))) return GasCommandFailed("the valve command");
  qlt::ui::Ui().ProgressOpen(qlt::Tr("Calibrating"), qlt::Tr("Sampling Calibration Gas..."), kCalibrationProgressMax, true);
  const qlt::platform::Stopwatch watch;
  // Unlike room air, the gas is sampled for a fixed ten passes of 1 s each, with no steadiness
  // test.
  for (int pass = 1; pass <= 10; ++pass) {
    qlt::platform::SleepMs(1000);
    Readings r;
    if (!ReadSensors(r)) return CloseProgress(qlt::kRequestFailed);
    if (!ShowProgress(pass, PrecalText(r, ElapsedSeconds(watch), false))) return CloseProgress(qlt::kGasWaitEnded);
  }
  if (!ShowProgress(0, qlt::Tr("Starting Gas calibration"))) return CloseProgress(qlt::kGasWaitEnded);
  if (HasCO2()) {
    if (!SendAction(port, *co2Span)) return CloseProgress(GasCommandFailed("the CO2 span command"));
    qlt::platform::SleepMs(10);
  }
  if (!SendAction(port, *o2Span)) return CloseProgress(GasCommandFailed("the O2 span command"));
  qlt::platform::SleepMs(1000);
  int progress = 0;
  return CloseProgress(ConfirmLoop(progress, false, watch));
}

qlt::CheckedStatus CQltGX610Device::CalibrateGasAnalyzer(double o2Percent, double co2Percent) {
  const float o2 = static_cast<float>(o2Percent);
  const float co2 = static_cast<float>(co2Percent);
  // A calibration gas the span command cannot carry is refused before anything is asked or sent.
  if (!O2SpanValue(o2) || (HasCO2() && !CO2SpanValue(co2))) return qlt::kValueOutOfRange;
  auto& ui = qlt::ui::Ui();
  // Without an operator the calibration stops at once, since every step asks through dialogs.
  if (!ui.HasOperator()) return qlt::gas::CalibrationNeedsOperator(ClassName());
  // Only units without CO2 offer Cancel in the first box, and any answer but yes ends the
  // calibration with kOk.
  const uint32_t first = HasCO2() ? qlt::ui::kYesNo : qlt::ui::kYesNoCancel;
  if (ui.MessageBox(qlt::Tr("Calibrate the Gas Analyzer?"), qlt::Tr("Calibrate Gas Analyzer"), first,
                    qlt::ui::Icon::kQuestion) != qlt::ui::Answer::kYes)
    return qlt::kOk;
  // On units without CO2, the valve is set to room air before warm-up and set back to 0 after the
  // room-air step.
  if (!HasCO2())
    if (const int r = SelectGasValve(1); r != qlt::kOk) return r;
  if (const int r = WaitForWarmup(); r != qlt::kOk) return r;
  // Holding Shift offers a reset of the hardware calibration. A yes sends the O2 reset, and the 5
  // s wait follows a reset and, on units with CO2, also a declined one.
  if (ui.KeyDown(qlt::ui::Key::kShift)) {
    const bool reset =
        HasCO2() ? ui.MessageBox(qlt::Tr("Calibrate the Gas Analyzer?"), qlt::Tr("Reset Hardware Cal ?"),
                                 qlt::ui::kYesNoCancel, qlt::ui::Icon::kQuestion) == qlt::ui::Answer::kYes
                 : ui.MessageBox(qlt::Tr("Reset Hardware Cal?"), qlt::Tr("Calibrate the Gas Analyzer"),
                                 qlt::ui::kYesNoCancel, qlt::ui::Icon::kQuestion) == qlt::ui::Answer::kYes;
    if (reset) {
      auto port = GasPort();
      if (!SendAction(port, kO2ResetCommand)) return GasCommandFailed("the O2 reset command");
    }
    if (reset || HasCO2()) qlt::platform::SleepMs(5000);
  }
  if (const int r = RoomAirCalibrationStep(); r != qlt::kOk) return r;
  if (!HasCO2())
    if (const int r = SelectGasValve(0); r != qlt::kOk) return r;
  // The span step runs only on OK; any other answer ends with kOk after the room-air calibration
  // alone.
  if (ui.MessageBox(qlt::Tr("Connect the Calibration Gas "), qlt::Tr("Calibrate Gas Analyzer"), qlt::ui::kOkCancel,
                    qlt::ui::Icon::kNone) == qlt::ui::Answer::kOk) {
    if (const int r = SpanGasCalibrationStep(o2, co2); r != qlt::kOk) return r;
    ui.MessageBox(qlt::Tr("Hardware Gas Analyzer Calibration Completed."), "Message", qlt::ui::kOk,
                  qlt::ui::Icon::kNone);
  }
  return qlt::kOk;
}
