#pragma once
#include <cstdint>
#include <string>

#include "platform/Clock.h"
#include "qltBase/devices/classic/ClassicDevice.h"
#include "qltBase/devices/classic/FirmwareRevision.h"
#include "qltBase/sensors/GasAnalyzerCommands.h"
#include "qltBase/sensors/GasChannels.h"
#include "qltBase/sensors/SensorModules.h"
#include "util/Status.h"

// Driver of the gas analyzer "Quelt Talvo" (model code 32 with a spirometer flow head, 54 with a
// turbine): seven channels of its own (flow, O2, CO2, a counting input, two temperatures,
// barometric pressure) as signed words, then the channels of the sensor modules on its two
// ports as unsigned words; a sample pump and a room-air valve driven by the gas command set.
class CQltGX610Device : public CClassicDevice {
 public:
  enum Request : uint8_t {
    kReqIdentity = 0x00,  // value 0x0BF0, 64 bytes
    kReqConfig = 0x01,    // 64 bytes: byte 0 is 21 with the 135FZ pump
    kReqChannels = 0x02,  // value = 16 enable bits, index = which half
    kReqTimer = 0x03,     // value = divider - 1, index = output-active mask
    kReqStop = 0x04,      // value 0x7FFF
    kReqStart = 0x05,     // index = divider - 1
  };
  static constexpr int kOwnChannels = 7;
  static constexpr int kPorts = 2;
  static constexpr uint8_t k135FZCode = 21;

  using CClassicDevice::CClassicDevice;
  ~CQltGX610Device() override = default;

  static bool IsFamilyModel(int model) { return model == 32 || model == 54; }

  qlt::CheckedStatus InitializeDevice() override;
  bool DrivesSyncLine() const override { return false; }  // the start carries no sync role
  qlt::CheckedStatus PreStartSetup(wxStatusBar* statusBar) override;
  qlt::CheckedStatus StartAcquisition(bool fire) override;
  qlt::CheckedStatus ReadData(float* out, int capacity, int* numScans, int* markerScan, int* keepWaiting,
               std::string* markText) override;
  qlt::CheckedStatus Stop() override;
  qlt::CheckedStatus StopRecording() override;
  qlt::CheckedStatus PauseSampling() override;
  qlt::CheckedStatus ResumeSampling() override;
  qlt::CheckedStatus SetDigitalOutputs(uint32_t bits) override;
  qlt::CheckedStatus SetPumpSpeed(int speed, bool flag = false) override;
  qlt::CheckedStatus SelectGasValve(int state) override;
  qlt::CheckedStatus WaitForWarmup() override { return qlt::kOk; }  // no CO2 sensor to warm
  // Room air, then the calibration gas, with the operator. 0 (also when the operator declines);
  // -10 when a warm-up or settling wait was aborted or ran out, 9 when a status read or a
  // command failed (traced),
  // -12 for a calibration gas the span command cannot carry.
  qlt::CheckedStatus CalibrateGasAnalyzer(double o2Percent, double co2Percent) override;
  int RoomAirCalibrationStep();
  int SpanGasCalibrationStep(float o2Percent, float co2Percent);
  // Longest confirmation loop: the sensor reports its calibration over in a few seconds.
  static constexpr int kMaxConfirmCycles = 120;
  int GetDeviceInfo(std::string& text) override;

  int CommonInitialization(int model);
  [[nodiscard]] int SetInputMode();  // the pump speed: 0, or 9 (traced) when the unit missed it
  virtual std::string DescribeGasAnalyzer() const;
  qlt::gas::PumpType Pump() const { return m_has135FZPump ? qlt::gas::PumpType::k135FZ : qlt::gas::PumpType::kV200; }

  SensorModuleList m_sensorModules;
  uint16_t m_configWords[2] = {0, 0};
  int m_signedChannels = 0;
  uint8_t m_has135FZPump = 0;
  uint8_t m_o2Status = 0;
  std::string m_deviceIdText;     // the unit's information text (HTML)
  uint16_t m_outputActiveMask = 0;  // the units drive no outputs: always 0

 protected:
  virtual const char* ClassName() const { return "CQltGX610Device"; }
  // What the two analyzers differ in.
  virtual bool OwnModel(int model) const { return IsFamilyModel(model); }
  virtual const char* BaseModelName() const { return "Quelt Talvo"; }
  virtual int Max135FZ() const { return qlt::gas::k135FZMaxGX610; }
  virtual int DigitalOutputLines() const { return 16; }
  virtual const char* CounterName() const { return "EM1"; }
  virtual void AddFlowModes(int model);
  virtual bool HasCO2() const { return false; }
  // Keeps a CO2 status byte (units that have the sensor).
  virtual bool SetCO2Status(uint8_t) { return false; }
  // Readings of one calibration cycle: the CO2 status (units that have it), then the O2.
  struct Readings {
    float o2 = 0, co2 = 0;
    bool busy = false;  // a calibration bit is set
  };
  [[nodiscard]] bool ReadSensors(Readings& r);
  std::string PrecalText(const Readings& r, int seconds, bool roomAir) const;
  std::string CalibratingText(const Readings& r, int seconds, bool roomAir) const;
  // A gas command of a calibration the unit did not take: "<class>::CalibrateGasAnalyzer:
  // <what> failed"; 9.
  int GasCommandFailed(const char* what) const;
  // Runs the confirmation loop of a calibration step; 0, 9 on a failed read, -10 when
  // cancelled or when the sensor stays busy past the bound.
  int ConfirmLoop(int& progress, bool roomAir, const qlt::platform::Stopwatch& watch);
  // Steps of the initialisation after the modules are described and after the O2 status.
  // 0, or the status that stops the search (traced).
  [[nodiscard]] virtual int AfterModulesDescribed() { return 0; }
  virtual void AfterO2Status() {}
  // Before the channel request of the start set-up.
  virtual void BeforeChannelRequest() {}
  // Reads the O2 status into m_o2Status: an error warns the operator and the trace log, a bad
  // calibration the trace log. False when the read failed (m_o2Status kept; traced).
  [[nodiscard]] bool ReportO2Status();
  qlt::CheckedBool SendStopRequest() override;
  qlt::CheckedBool SendPauseRequest() override;
  qlt::CheckedBool SendChannelRequest() override;
  qlt::gas::UnitGasPort GasPort() { return qlt::gas::UnitGasPort(&m_usb); }

 private:
  void BuildChannelTable(int model);

 protected:
  static void AddRow(CAnalogInChannel& ch, const qlt::gas::GasModeRow& m) { qlt::gas::AddGasMode(ch, m); }
};
