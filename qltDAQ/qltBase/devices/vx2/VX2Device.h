#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qltBase/devices/ascii/AsciiCommandDevice.h"
#include "qltBase/devices/recorder/OutputTable.h"
#include "qltBase/devices/vx2/VX2Blocks.h"
#include "qltBase/devices/wireless/WirelessConfigBlock.h"
#include "qltBase/sensors/SensorModules.h"
#include "util/FirstFailure.h"

namespace vx2 {
class UnitLink;
class VX2OutputEngine;
}  // namespace vx2

// Driver of the high-speed recorder family: QX-VX-SKEV (model 47), VU-RA9 (48) and VU-RA9S
// (49), and the same units while their main controller waits in its firmware-download mode
// (codes 10000-10002). A 16-bit recorder with a main (USB) controller, a peripheral
// controller, a high-voltage stimulator controller, an encoder knob, a wireless host linking
// one wireless peripheral (biopotential front end and accelerometer, model 47), two ports for
// plug-in sensor modules and up to six outputs (S1, S2, HVS, digital pattern, ECG simulator,
// audio). It takes ASCII vendor OUT commands whose data stage is m_requestData (plain
// commands send its first 8 bytes) and a few vendor IN requests.
//
// The constructor initialises the unit; the factory does not call InitializeDevice.
//
// Enable masks live in the base's m_enabledMask: analog inputs bits 0-63 (the unit's
// channel mask), outputs 64-95, digital-input channels 96-127. m_fireDacsAtStart holds the
// outputs that run with the acquisition; m_bytesPerSecond the stream rate of the start.
class CqltVX2Device : public CAsciiCommandDevice {
 public:
  static constexpr int kModelSkev = 47;    // QX-VX-SKEV
  static constexpr int kModelRa9 = 48;     // VU-RA9
  static constexpr int kModelRa9S = 49;    // VU-RA9S
  static constexpr int kFirstDfuModel = 10000;  // DFU modes of 47, 48, 49: 10000, 10001, 10002
  static constexpr int kLastDfuModel = 10002;
  static constexpr int kOutputCount = 6;        // S1, S2, HVS, digital pattern, ECG simulator, audio
  static constexpr int kModulePorts = 2;        // ports for plug-in sensor modules
  static constexpr size_t kOutputTableEntries = 2048;
  static constexpr int kWirelessFirstInput = 10;  // inputs 10-14 come from the wireless peripheral
  static constexpr int kWirelessInputs = 5;
  // Passes of 100 ms the start waits for the wireless peripheral.
  static constexpr int kWirelessWaitPasses = 500;

  // Vendor OUT commands (request type 0x40).
  enum CommandCode : uint8_t {
    kCmdStreamConfig = '2',   // 16 bytes: m_streamConfig and 4 zeros
    kCmdFrontEnd = '3',       // 64 bytes: m_frontEndBlock (value 0x0BF0 at initialisation)
    kCmdRefreshStatus = '4',
    kCmdStop = '5',
    kCmdStart = '6',          // value: sync role or 0
    kCmdSetOutput = '9',      // value, index: output (3 = digital lines)
    kCmdInputFlags = '=',     // index 16, 16 bytes: m_inputFlags
    kCmdWirelessConfig = '>', // index 30, 64 bytes: m_wirelessConfig
    kCmdRestart = '?',
    kCmdWirelessHost = 'F',   // value 1
    kCmdColour = 'G',         // value blue, index green x 256 + red, 64 bytes
  };
  // Vendor IN requests (request type 0xC0).
  enum Request : uint8_t {
    kReqIdentity = 0x00,      // value 0x0BF0, 64 bytes
    kReqSyncQuery = 0x03,     // value: sync mode or 0; reply byte 0 non-zero: sync input active
    kReqStatus = 0x05,        // value 1, 16 bytes: RecorderStatusBlock
    kReqCalibration = 0x06,   // 64 bytes: HighSpeedCalibrationBlock
    kReqResume = 0x36,
    kReqSyncSet = 0x37,       // value bit 0 sync output, bit 1 enable
    kReqModuleSleep = 0x64,   // value 0x000A, index: position in m_sensorModules
  };
  static constexpr uint16_t kInitValue = 0x0BF0;
  static constexpr uint16_t kInputFlagsIndex = 16;
  static constexpr uint16_t kWirelessConfigIndex = 30;
  static constexpr uint16_t kDigitalLinesOutput = 3;

  // Runs InitializeDevice.
  explicit CqltVX2Device(const FoundUnit& unit);

  // The scan divider counts a 100 kHz clock.
  double ScanClock() const override { return 100000.0; }
  ~CqltVX2Device() override;

  // ---- Driver interface ----
  // After a restart prompt: the unit at its place, or where it came back as a new unit (see
  // CUSB::FindReturned) saying the serial number read before; false when neither.
  bool FindAfterRestart(const std::vector<std::shared_ptr<const qlt::usb::UnitPlace>>& before);
  qlt::CheckedStatus UpdateFirmware() override;                   // firmware update (see VX2Firmware.cpp)
  qlt::CheckedStatus PollDeviceStatus() override;                 // knob poll of the output engine (VX2Outputs.cpp)
  int GetDeviceParameter() override;
  int ShowPeripheralUpdateInstructions() override;
  int ShowHostUpdateInstructions() override;
  qlt::CheckedStatus SendWirelessHostCommand() override;
  qlt::CheckedStatus SetDeviceColour(const ChannelColour& colour) override;
  qlt::CheckedStatus CalibrateGasAnalyzer(double o2Percent, double co2Percent) override;
  qlt::CheckedStatus SelectGasValve(int open) override;
  qlt::CheckedStatus SetPumpSpeed(int speed, bool flag = false) override;
  qlt::CheckedStatus SetDigitalOutputs(uint32_t bits) override;
  qlt::CheckedStatus Stop() override;
  qlt::CheckedStatus StopRecording() override;
  qlt::CheckedStatus StartDacs(uint32_t mask, int fire, bool loadOnly) override;  // output engine (VX2Outputs.cpp)
  // The display line of the first output of `mask`, when every output's record of it is judged
  // playable.
  bool AnnounceDacs(uint32_t mask, bool loadOnly) override;                       // output engine (VX2Outputs.cpp)
  // The engine forgets what every output holds: the next call sends each output's record whole.
  void ForgetSentOutputs() override;                                              // output engine (VX2Outputs.cpp)
  qlt::CheckedStatus StopDacs(uint32_t mask) override;                            // output engine (VX2Outputs.cpp)
  int JudgeDacOutputs(uint32_t mask) override;                     // output engine (VX2Outputs.cpp)
  DacOutputDescription DescribeDacOutput(size_t output) const override;  // vx2::VX2OutputEngine::Describe
  qlt::CheckedStatus ResumeSampling() override;
  qlt::CheckedStatus PauseSampling() override;
  bool SetupSync(bool out, bool enable, bool queryOnly) override;
  qlt::CheckedStatus PreStartSetup(wxStatusBar* statusBar) override;
  qlt::CheckedStatus ReadData(float* out, int capacity, int* numScans, int* markerScan, int* keepWaiting,
               std::string* markText) override;
  int GetDeviceInfo(std::string& text) override;
  qlt::CheckedStatus StartAcquisition(bool fire) override;
  qlt::CheckedStatus InitializeDevice() override;
  // Firmware update of the peripheral controller (VX2Firmware.cpp).
  virtual qlt::CheckedStatus updateM451Firmware();
  // The folder of the firmware images and update pages; empty when there is none
  // (VX2Firmware.cpp).
  static std::string GetFirmwareDir();

  // ---- Output engine hooks (VX2Outputs.cpp) ----
  // Sends output `output`'s parameters; PreStartSetup calls it for every output with
  // (output, 1, load-only, no fire).
  [[nodiscard]] int SendDacParameters(int output, int flag, bool loadOnly, bool fire);
  // Judges the records of `mask` (normalised in place); an output whose record its wire cannot
  // carry is switched off (a trace line) and left out: the mask that remains, 11 added to
  // `status` when one was left out.
  uint32_t SwitchOffUnjudged(uint32_t mask, qlt::FirstFailure& status);
  // The output engine and the link it and the firmware update use, made on first use.
  vx2::VX2OutputEngine& OutputEngine();
  vx2::UnitLink& EngineLink();

  // ---- Pieces of initialisation and set-up ----
  void LoadDefaults();
  // Refresh: '4' and 50 ms first. Then status into m_status, battery and pressure from it.
  // False with a trace line when the unit misses a request (m_status keeps what it held).
  [[nodiscard]] bool ReadStatus(bool refresh);
  // The calibration block: 0 (a block not marked valid, or short, keeps the defaults), or 9
  // with a trace line when the unit does not answer the request.
  [[nodiscard]] int ReadCalibrationBlock();
  // The channel table, fixed values and the wireless defaults for `model`; 0.
  int CommonInitialization(int model);
  // Front-end block ('3'), input flags ('=', model 47) and the wireless block; 0.
  [[nodiscard]] int SetInputMode();  // 0, or 9 when the unit misses a request
  int BuildWirelessConfig();
  void SetWirelessDefaults();
  // The service report of the last status read (HTML, unit texts escaped).
  std::string FormatStatusReport() const;

  // ---- Views of the base's masks ----
  uint64_t ChannelEnableMask() const;   // analog inputs
  uint32_t OutputEnableMask() const;
  uint32_t DigInEnableMask() const;
  // The channel mask the unit takes: model 47 unchanged; 48 and 49 have inputs 0-4 at bits 2-6,
  // input 5 at bit 15, input 6 at bit 16 and inputs 7 on at bits 18 on.
  uint64_t UnitChannelMask() const;
  // "QX-VX-SKEV", "VU-RA9" or "VU-RA9S" (any other code: the first).
  static const char* ModelName(int model);
  bool IsRecordingModel() const { return m_model >= kModelSkev && m_model <= kModelRa9S; }

  // Mode code of input k's current mode; `fallback` when it has none.
  int32_t ModeCode(size_t input, int32_t fallback = 0) const;

  // ---- Fields ----
  std::string m_deviceIdText;                 // the information HTML (GetDeviceId)
  // m_hardwareSetup byte 2: low 4 bits the setting the encoder knob adjusts, high 4 bits its step.
  uint8_t& KnobAssignment() { return m_hardwareSetup[2]; }
  // m_hardwareSetup byte 3: firmware and model flags set at initialisation.
  uint8_t& FirmwareFlags() { return m_hardwareSetup[3]; }
  int64_t m_packedFirmware = 0;               // U x 10^8 + P x 10^6 + H x 10^4 + W x 100 + R
  uint16_t m_scanDivider = 1;                 // 100 kHz clock / scan rate, rounded
  std::array<uint8_t, 16> m_inputFlags{};     // vendor OUT '='

  HighSpeedCalibrationBlock m_calibrationBlock;
  SensorModuleList m_sensorModules;           // the modules on the two ports; owned
  std::array<std::array<OutputTableEntry, kOutputTableEntries>, kOutputCount> m_outputTables{};
  // The S1 and S2 output headers' first seven 32-bit words (the output engine owns the rest).
  std::array<std::array<uint32_t, 7>, 2> m_outputHeaderWords{};
  std::array<uint16_t, 2> m_hvsCalibration{111, 1010};
  std::array<uint16_t, 2> m_dacCodeLow{32768, 32768};
  std::array<uint16_t, 2> m_dacCodeHigh{49152, 49152};
  std::array<uint16_t, 7> m_inputCalRaw1{};
  std::array<uint16_t, 7> m_inputCalRaw2{};
  std::array<float, 7> m_inputCalValue1{};
  std::array<float, 7> m_inputCalValue2{};
  std::array<double, 2> m_dacGain{1.0, 1.0};
  std::array<double, 2> m_dacOffset{0.0, 0.0};
  WirelessConfigBlock m_wirelessConfig;       // vendor OUT '>'
  RecorderStatusBlock m_status;
  uint8_t m_accelerometerType = 'D';          // 'A' or 'D'
  uint8_t m_wirelessAfeFlag = 0;              // 1: ADS1192 front end, 0: ADS1292R
  uint8_t m_wirelessAccelFlag = 0;            // accelerometer variant
  std::array<uint8_t, 64> m_frontEndBlock{};  // vendor OUT '3'
  std::array<uint8_t, 12> m_streamConfig{};   // vendor OUT '2'
  std::array<CDacChannelSettings, kOutputCount> m_outputSettings;
  std::string m_ecgSimFile;
  int32_t m_expectedUsbFirmware = 18;
  int32_t m_expectedPeripheralFirmware = 14;
  int32_t m_expectedHostFirmware = 13;
  int32_t m_expectedWirelessFirmware = 10;
  std::string m_peripheralImage = "VX2_PERuC_V14.bin";
  std::array<std::string, 3> m_usbImage{"VX2_USBuC_V18.bin", "JQ9_USBuC_V18.bin", "JQ9S_USBuC_V18.bin"};
  int32_t m_wirelessChannelCount = 0;
  std::shared_ptr<vx2::UnitLink> m_engineLink;
  std::shared_ptr<vx2::VX2OutputEngine> m_outputEngine;

 protected:
  qlt::CheckedBool SendStopRequest() override;
  qlt::CheckedBool SendChannelRequest() override;

  // A plain command: the first 8 bytes of m_requestData.
  [[nodiscard]] bool Send(uint8_t command, uint16_t value = 0, uint16_t index = 0);
  // A command with its own data stage.
  [[nodiscard]] bool SendData(uint8_t command, uint16_t value, uint16_t index, const uint8_t* data, uint16_t length);

 private:
  // The wait for the wireless peripheral before the start: true when it connected or the
  // operator went on; false after the bound.
  bool WaitForWirelessPeripheral();
  void BuildInputs(int model);
  void BuildOutputs(int model);
  void AppendInformation(const std::string& name, bool ctrlHeld);
};
