/*
 * Adds to the Talvo driver what the TalvoPro has more of: two flow modes on channel 0, the CO2
 * sensor's status and barometric pressure, sensor warnings at initialisation, a device-info text
 * and a warm-up wait with a progress dialog. ReadCO2 is the one place that updates m_co2Status and
 * m_barometricPressure together. CheckSensorStatus, WaitForWarmup and the description all read or
 * refresh that shared state.
 */
#include "qltBase/devices/gas/QltGX710Device.h"

#include <algorithm>

#include "platform/Clock.h"
#include "platform/Trace.h"
#include "platform/ui/OperatorUi.h"
#include "qltBase/sensors/GasDialogs.h"
#include "util/Status.h"
#include "util/Text.h"

using namespace qlt::gas;

// The model argument is unused: every TalvoPro gets the filtered row, then the plain row, on the
// flow channel.
void CQltGX710Device::AddFlowModes(int) {
  AddRow(m_analogChannels[0], {20, -20, 0, 0, 13106, 20, "cmH20", "Flow Filtered", 0, 10, 0, 101});
  AddRow(m_analogChannels[0], {20, -20, 0, 0, 13106, 20, "cmH20", "Flow", -1, -1, 0, 0});
}

// Both fields change only when the read succeeds; on failure they keep their earlier values and
// the traced status is dropped.
bool CQltGX710Device::ReadCO2() {
  auto port = GasPort();
  const auto co2 = ReadCO2Status(port);
  if (!co2) {
    (void)RequestFailed(ClassName(), "ReadCO2", kCO2, "CO2 status; the status and pressure read before are kept");
    return false;
  }
  m_co2Status = co2->status;
  m_barometricPressure = co2->pressureMmHg;
  return true;
}

int CQltGX710Device::CheckSensorStatus() {
  // Only a missing information block makes the result non-zero; the sensor reads after it never
  // fail the initialisation.
  if (!VendorRequest(kReqInformation, 0, 0, static_cast<uint16_t>(m_information.size()), m_information.data(),
                     m_information.size()))
    return RequestFailed(ClassName(), "InitializeDevice", kReqInformation, "information");
  // The sensor statuses go to the unit's report only: a read that fails is traced (O2) or
  // leaves the status read before (CO2).
  (void)ReportO2Status();
  if (ReadCO2()) {
    // An error bit warns the operator and the trace log, while a bad-command bit is only traced,
    // so a status with both bits does both.
    if (m_co2Status & kCO2Error) {
      const std::string text = qlt::FormatC(qlt::Tr("Warning: Code %x: CO2 Sensor Error !!! ").c_str(), int(m_co2Status));
      qlt::ui::Ui().MessageBox(text, "Message", qlt::ui::kOk, qlt::ui::Icon::kNone);
      qlt::platform::Trace(text);
    }
    if (m_co2Status & kCO2BadCommand)
      qlt::platform::Trace(qlt::FormatC(qlt::Tr("Warning: Code %x: CO2 Sensor").c_str(), int(m_co2Status)));
  }
  return qlt::kOk;
}

std::string CQltGX710Device::DescribeGasAnalyzer() const {
  std::string t = m_has135FZPump ? "Pump : 135FZ<br>" : "Pump : V200<br>";
  t += qlt::FormatC("Pump Speed:%d<br>", int(m_deviceParameter));
  t += qlt::FormatC("Barometric Pressure:%d<br>", int(m_barometricPressure));
  t += qlt::FormatC("Oxygen Sensor Status: %d <br>", int(m_o2Status));
  if (m_o2Status & kO2Error) t += qlt::Tr("Warning: Oxygen sensor error !!!  <br>");
  if (m_o2Status & kO2BadCalibration) t += qlt::Tr("Warning: Oxygen sensor bad calibration !!!<br>");
  t += qlt::FormatC("CO2 sensor status: %d <br>", int(m_co2Status));
  if (m_co2Status & kCO2Error) t += qlt::Tr("Warning: CO2 sensor error !!!  <br>");
  if (m_co2Status & kCO2BadCalibration) t += qlt::Tr("Warning: CO2 sensor bad calibration !!!<br>");
  if (m_co2Status & kCO2BadCommand) t += qlt::Tr("Warning: CO2 sensor bad command !!!<br>");
  return t;
}

int CQltGX710Device::GetDeviceInfo(std::string& text) {
  text += DescribeSensorModules(m_sensorModules, true);
  // The analyser's HTML lines, each <br> as a line break.
  const std::string gas = DescribeGasAnalyzer();
  size_t from = 0;
  // Each <br> becomes a newline: "A<br>B" appends "A\n", moves from to 5, and the tail append adds
  // "B"; a trailing <br> leaves a final newline and appends nothing more.
  for (size_t at; (at = gas.find("<br>", from)) != std::string::npos; from = at + 4) {
    text.append(gas, from, at - from);
    text += '\n';
  }
  text.append(gas, from);
  return qlt::kOk;
}

qlt::CheckedStatus CQltGX710Device::WaitForWarmup() {
  auto port = GasPort();
  const auto failed = [this] { return RequestFailed(ClassName(), "WaitForWarmup", kCO2, "CO2 status"); };
  auto first = ReadCO2Status(port);
  if (!first) return failed();
  m_co2Status = first->status;
  // A sensor already warm returns at once, and no dialog is opened.
  if (first->Warm()) return qlt::kOk;
  auto& ui = qlt::ui::Ui();
  ui.ProgressOpen(qlt::Tr("Calibrating"), qlt::Tr("Waiting For Gas Analyzer to Warmup"), kWarmupDialogMax, true);
  const auto end = [&ui](int status) {
    ui.ProgressClose();
    return status;
  };
  const WarmupBound bound;
  bool goOn = true;
  int value = 0;
  // Each poll sleeps 1 s first, so poll counts roughly seconds: poll 1200 is traced as "20 min".
  for (int poll = 1; !bound.Expired(); ++poll) {
    qlt::platform::SleepMs(1000);
    const auto co2 = ReadCO2Status(port);
    if (!co2) return end(failed());
    m_co2Status = co2->status;
    // goOn comes from the previous poll's dialog update, so an abort is seen one poll later, after
    // one more status read.
    if (!goOn) return end(qlt::kGasWaitEnded);
    std::string text;
    if (co2->InitialWarmup()) {
      // During the initial warm-up the bar advances one step per poll and wraps to 0 past 390, so
      // it cycles below the dialog maximum of 400.
      value = value + 1 > 390 ? 0 : value + 1;
      text = qlt::FormatC(qlt::Tr("Warmup: Waiting For Gas Analyzer to Warmup...\n Code = %x").c_str(), int(co2->status));
    } else {
      text = qlt::FormatC(qlt::Tr("Extended Warmup: Waiting For Gas Analyzer to Stabilize...\n Code %x Count = %d out of 300").c_str(),
                          int(co2->status), co2->warmupCount);
      value = std::min(co2->warmupCount, kWarmupCountEnd);
    }
    goOn = ui.ProgressUpdate(std::clamp(value, 0, kWarmupDialogMax), text);
    const char* mark = poll == 1      ? "entered"
                       : poll == 1200 ? "20 min"
                       : poll == 1800 ? "30 min"
                       : poll == 2400 ? "40 min"
                       : poll == 3600 ? "60 min"
                                      : nullptr;
    if (mark != nullptr)
      qlt::platform::Trace(qlt::FormatC("CQltGX710Device::WaitForWarmup() %s Code %x \n", mark, int(co2->status)));
    if (co2->Warm()) return end(qlt::kOk);
  }
  qlt::platform::Trace("CQltGX710Device::WaitForWarmup() the sensor did not warm up\n");
  return end(qlt::kGasWaitEnded);
}
