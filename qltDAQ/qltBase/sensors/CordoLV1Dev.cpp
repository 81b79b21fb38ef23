#include "qltBase/sensors/CordoLV1Dev.h"

#include <algorithm>
#include <cstring>

#include "platform/Clock.h"
#include "platform/Trace.h"
#include "platform/ui/OperatorUi.h"
#include "qltBase/sensors/GasChannels.h"
#include "util/Status.h"
#include "util/Text.h"

using namespace qlt::gas;

int CCordoLV1Dev::ConfigureChannels(std::vector<CAnalogInChannel>& analog, std::vector<CDacChannel>&) {
  qlt::platform::Trace("CCordoLV1Dev::ConfigureChannels() entered\n");
  std::memset(m_parameters, 0, sizeof m_parameters);
  m_firstChannel = static_cast<int32_t>(analog.size());
  const bool pump135FZ = m_typeCode == kModuleLV1Pump || m_typeCode == kModuleLV2Pump;
  SetName(m_typeCode == kModuleLV1 || m_typeCode == kModuleLV1Pump ? "Cordo-LV1" : "Cordo-LV2");
  m_variantFlag = pump135FZ ? 1 : 0;
  analog.resize(analog.size() + kChannels);
  CAnalogInChannel* ch = &analog[size_t(m_firstChannel)];
  const int oneMode = 1, noAux = 0;
  for (int c = 0; c < kChannels; ++c) ch[c].ClearModes(&oneMode, &noAux);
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
  const char* labels[kChannels] = {"O2", "CO2", "PHR", "Te", "P", "Ti"};
  for (int c = 0; c < kChannels; ++c) ch[c].SetLabel(labels[c]);
  m_numChannels = kChannels;
  m_pumpSpeed = DefaultPumpSpeed(Pump());
  SetPumpSpeed(m_pumpSpeed);
  WaitForGasAnalyzerWarmup();
  return qlt::kOk;
}

int CCordoLV1Dev::PreStartSetup(int, int, std::vector<CAnalogInChannel>&, std::vector<CDacChannel>&, uint64_t,
                                uint32_t) {
  qlt::platform::Trace("CCordoLV1Dev::PreStartSetup() entered\n");
  SetPumpSpeed(m_pumpSpeed);
  return qlt::kOk;
}

int CCordoLV1Dev::SetPumpSpeed(int speed) {
  if (speed < 0) speed = m_pumpSpeed;
  if (m_baseUsb == nullptr) return -1;
  const PumpStep step = ModulePumpStep(Pump(), m_pumpSpeed, speed);
  m_pumpSpeed = step.stored;
  auto port = GasPort();
  SendAction(port, PumpCommand(step.value));
  qlt::platform::SleepMs(20);
  return m_pumpSpeed;
}

int CCordoLV1Dev::SelectGasValve(int valveState) {
  if (m_baseUsb == nullptr) return qlt::kNoUnit;
  auto port = GasPort();
  // The state goes out as passed (1 room air, 0 the calibration-gas inlet).
  SendAction(port, GasAnalyzerCommand{kValve, static_cast<uint16_t>(valveState), 0});
  return qlt::kOk;
}

bool CCordoLV1Dev::WaitForGasAnalyzerWarmup() {
  if (m_baseUsb == nullptr) return true;
  auto port = GasPort();
  const auto first = ReadCO2Status(port);
  if (!first) return false;
  m_barometricPressure = first->pressureMmHg;
  if (first->Warm()) return true;
  auto& ui = qlt::ui::Ui();
  ui.ProgressOpen(qlt::Tr("Calibrating"), qlt::Tr("Waiting For Gas Analyzer to Warmup"), kWarmupDialogMax, true);
  bool goOn = true, warm = false;
  int m = 0;
  for (int poll = 0; poll < kMaxWarmupPolls && !warm; ++poll) {
    qlt::platform::SleepMs(1000);
    const auto co2 = ReadCO2Status(port);
    if (!co2 || !goOn) break;
    if (co2->InitialWarmup()) {
      m = m + 1 > 498 ? 0 : m + 1;
      goOn = ui.ProgressUpdate(m, qlt::Tr("Initial Warmup: \nWaiting For Gas Analyzer to Warmup..."));
    } else {
      const int c = std::clamp(co2->warmupCount, 0, kWarmupCountEnd);
      goOn = ui.ProgressUpdate(
          c, qlt::FormatC(
                 qlt::Tr("Recommended Extended Warmup:\n Waiting For Gas Analyzer to stabilize: Time Left = %d s").c_str(),
                 kWarmupCountEnd - c));
    }
    warm = co2->Warm();
  }
  ui.ProgressClose();
  return warm;
}

std::string CCordoLV1Dev::GetStatusText() {
  std::string t = m_variantFlag ? "Pump : 135FZ<br>" : "Pump : V200<br>";
  t += qlt::FormatC("Pump Speed:%d<br>", int(m_pumpSpeed));
  t += qlt::FormatC("Barometric Pressure:%d<br>", int(m_barometricPressure));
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
