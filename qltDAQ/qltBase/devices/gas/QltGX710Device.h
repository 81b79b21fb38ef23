#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "qltBase/devices/gas/QltGX610Device.h"

// Driver of the gas analyzer "Quelt TalvoPro" (model code 33): the Quelt Talvo's channels and
// ports with a filtered flow mode, a CO2 sensor whose status and barometric pressure it reads,
// a warm-up wait, and the 135FZ pump's range up to 400.
class CQltGX710Device : public CQltGX610Device {
 public:
  static constexpr uint8_t kReqInformation = 0x0C;  // 64 bytes, kept and not interpreted

  using CQltGX610Device::CQltGX610Device;

  static bool IsFamilyModel(int model) { return model == 33; }
  static constexpr int kWarmupDialogMax = 400;

  // Waits with a progress dialog until the CO2 sensor reports warm: 0 when warm, -10 when the
  // operator aborted or the bound ran out (qlt::gas::WarmupBound), 9 when a status read failed
  // or came short (traced).
  qlt::CheckedStatus WaitForWarmup() override;

  int GetDeviceInfo(std::string& text) override;
  std::string DescribeGasAnalyzer() const override;
  // Sensor warnings at initialisation: 0, or 9 when the unit does not send its information
  // block (request 0x0c, traced).
  [[nodiscard]] int CheckSensorStatus();

  std::array<uint8_t, 64> m_information{};
  uint8_t m_co2Status = 0;

 protected:
  const char* ClassName() const override { return "CQltGX710Device"; }
  bool OwnModel(int model) const override { return IsFamilyModel(model); }
  const char* BaseModelName() const override { return "Quelt TalvoPro"; }
  int Max135FZ() const override { return qlt::gas::k135FZMaxGX710; }
  int DigitalOutputLines() const override { return 0; }
  bool HasCO2() const override { return true; }
  bool SetCO2Status(uint8_t status) override {
    m_co2Status = status;
    return true;
  }
  const char* CounterName() const override { return "PHR"; }
  void AddFlowModes(int model) override;
  int AfterModulesDescribed() override { return CheckSensorStatus(); }
  // Status reads for the report: a failed one keeps the status read before.
  void AfterO2Status() override { (void)ReadCO2(); }
  void BeforeChannelRequest() override { (void)ReadCO2(); }
  // Reads the CO2 status into m_co2Status and the barometric pressure; false when it failed.
  [[nodiscard]] bool ReadCO2();
};
