#include "qltBase/devices/gas/QltGX710Device.h"

#include "platform/Trace.h"
#include "platform/ui/OperatorUi.h"
#include "util/Status.h"
#include "util/Text.h"

using namespace qlt::gas;

void CQltGX710Device::AddFlowModes(int) {
  AddRow(m_analogChannels[0], {20, -20, 0, 0, 13106, 20, "cmH20", "Flow Filtered", 0, 10, 0, 101});
  AddRow(m_analogChannels[0], {20, -20, 0, 0, 13106, 20, "cmH20", "Flow", -1, -1, 0, 0});
}

bool CQltGX710Device::ReadCO2() {
  auto port = GasPort();
  const auto co2 = ReadCO2Status(port);
  if (!co2) return false;
  m_co2Status = co2->status;
  m_barometricPressure = co2->pressureMmHg;
  return true;
}

int CQltGX710Device::CheckSensorStatus() {
  VendorRequest(kReqInformation, 0, 0, static_cast<uint16_t>(m_information.size()), m_information.data(),
                m_information.size());
  ReportO2Status();
  if (ReadCO2()) {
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
  std::string gas = DescribeGasAnalyzer();
  for (size_t at = gas.find("<br>"); at != std::string::npos; at = gas.find("<br>", at + 1)) gas.replace(at, 4, "\n");
  text += gas;
  return qlt::kOk;
}
