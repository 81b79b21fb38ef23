#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "qltBase/sensors/CordoDev.h"
#include "qltBase/sensors/GasAnalyzerCommands.h"

// The gas sensor module ('i' "Cordo-LV1", 'j' "Cordo-LV2" with a CO2 sensor; '|' and '}' the
// same with the 135FZ pump): O2, CO2, a counter, two temperatures and the barometric pressure,
// a sample pump and a room-air valve, driven by the gas command set through the base unit's
// port.
class CCordoLV1Dev : public CCordoDev {
 public:
  static constexpr int kChannels = 6;
  static constexpr int kWarmupDialogMax = 500;

  using CCordoDev::CCordoDev;

  std::string GetStatusText() override;
  qlt::CheckedStatus SetPumpSpeed(int speed) override;
  qlt::CheckedStatus SelectGasValve(int valveState) override;
  int ConfigureChannels(std::vector<CAnalogInChannel>& analog, std::vector<CDacChannel>& outputs) override;
  qlt::CheckedStatus PreStartSetup(int scanRate, int speed, std::vector<CAnalogInChannel>& analog, std::vector<CDacChannel>& outputs,
                    uint64_t analogEnableMask, uint32_t outputEnableMask) override;
  // 0 when the sensors are warm (or the module has no link); -10 when the operator cancelled
  // or the bound ran out (qlt::gas::WarmupBound); 9 when a status read failed or came short
  // (traced).
  [[nodiscard]] int WaitForGasAnalyzerWarmup();
  // Room air, then the calibration gas, with the operator: 0 (also when the operator declines),
  // 7 without a link, -10 when the warm-up wait or a step's dialog was cancelled or a wait ran
  // out, 9 when a status read (of the warm-up or a step) or a command of a step failed
  // (traced), -12 for a calibration gas the span commands cannot carry.
  qlt::CheckedStatus CalibrateGasAnalyzer(float o2Percent, float co2Percent) override;
  int RoomAirCalibrationStep();
  int SpanGasCalibrationStep(float o2Percent, float co2Percent);
  // Longest confirmation loop of a calibration step, in one-second cycles.
  static constexpr int kMaxConfirmCycles = 120;

  bool HasCO2() const { return m_typeCode == kModuleLV2 || m_typeCode == kModuleLV2Pump; }
  qlt::gas::PumpType Pump() const { return m_variantFlag ? qlt::gas::PumpType::k135FZ : qlt::gas::PumpType::kV200; }

  uint8_t m_variantFlag = 0;
  uint8_t m_o2Status = 0;
  uint8_t m_co2Status = 0;

 protected:
  struct Readings {
    float o2 = 0, co2 = 0;
    bool o2Busy = false, co2Busy = false;
  };
  // The CO2 status (CO2 variants), then the O2 status; false when a read failed.
  [[nodiscard]] bool ReadSensors(Readings& r);
  std::string CycleText(const char* co2Format, const char* o2Format, const Readings& r, int seconds) const;
  // Sends the pump command for `speed` (below 0: the speed kept) and keeps the speed stored;
  // false when the command did not reach the module.
  [[nodiscard]] bool SendPumpSpeed(int speed);
  qlt::gas::ModuleGasPort GasPort() const { return qlt::gas::ModuleGasPort(m_baseUsb, static_cast<uint8_t>(m_port)); }
};
