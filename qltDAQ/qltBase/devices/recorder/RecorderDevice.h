#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qltBase/devices/classic/ClassicDevice.h"
#include "qltBase/devices/recorder/OutputTable.h"
#include "qltBase/sensors/SensorModules.h"

// The 64-byte calibration block a recorder keeps (reply to request 0x12), little-endian.
struct RecorderCalibrationBlock {
  static constexpr size_t kSize = 64;
  static constexpr int kPairs = 8;
  std::array<uint8_t, kSize> bytes{};

  bool Valid() const { return bytes[0] == 'Y'; }
  uint16_t RawLow(int pair) const { return Word(15 + 4 * pair); }   // X1 of pair k
  uint16_t RawHigh(int pair) const { return Word(17 + 4 * pair); }  // X2 of pair k
  uint16_t DacCodeLow(int dac) const { return Word(48 + 4 * dac); }    // code measured for 0 V
  uint16_t DacCodeHigh(int dac) const { return Word(50 + 4 * dac); }   // code measured for 7.5 V
  uint16_t Word(size_t at) const { return static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8)); }
};

// What the two-port and the four-port recorder share: ten analog inputs of 16-bit words, the
// outputs S1, S2, HVS and Dout played from uploaded tables, eight digital inputs and outputs,
// a calibration block stored in the unit and ports for plug-in sensor modules whose channels
// follow the unit's own inputs in the stream. A scan frame holds one word per enabled analog
// input (module channels included), one per enabled output (its level read back) and one per
// enabled digital-input channel (the low byte carries the lines).
class CRecorderDevice : public CClassicDevice {
 public:
  // Vendor requests (vendor IN, 8-byte data stage unless noted).
  enum Request : uint8_t {
    kReqIdentity = 0x00,      // 64 bytes
    kReqConfigure = 0x02,     // value: one word of a mask; index: which mask
    kReqScanSetup = 0x03,     // value: divider - 1; index: start flags
    kReqStop = 0x04,          // value 0x7FFF
    kReqStart = 0x05,         // value: sync role; index: divider - 1
    kReqSyncQuery = 0x06,
    kReqSyncSet = 0x07,
    kReqAdcConfig = 0x08,
    kReqDigitalOut = 0x09,
    kReqBarometer = 0x0A,
    kReqBaroCoefficients = 0x0B,  // 16 bytes
    kReqSelfTestRun = 0x0D,       // self-test: start the unit's checks
    kReqSelfTestResult = 0x0E,    // self-test: 64 bytes, bytes 0-7 the error codes
    kReqOutputLevel = 0x0F,       // value: code; index: output (+0x100 follow, +0x200 differential, +0x300 DAC)
    kReqFire = 0x10,              // index: output mask
    kReqInit = 0x11,
    kReqCalibration = 0x12,       // 64 bytes
    kReqBlockBegin = 0x68,        // announce a bulk block
    kReqBlockEnd = 0x69,          // the block was written
  };
  // Indexes of request 0x02.
  static constexpr uint16_t kMaskAnalogLow = 0x00;
  static constexpr uint16_t kMaskAnalogHigh = 0x01;
  static constexpr uint16_t kMaskOutputs = 0x10;
  static constexpr uint16_t kMaskDigitalIn = 0x20;

  static constexpr int kInputs = 10;
  static constexpr int kOutputs = 4;
  static constexpr int kPatternOutput = 3;
  static constexpr int kMaxPairs = 10;

  // What tells the two recorders apart.
  struct Model {
    const char* className;        // trace lines
    int ports;                    // sensor-module ports
    int calibrationPairs;         // pairs read and reported
    bool barometer;               // barometer requests and module pressure
    bool strictPair7;             // pair 7 taken only within its plausible range
    bool swapPattern;             // digital pattern bytes go out with their nibbles exchanged
    bool patternFlag;             // start flag bit 3 (the digital pattern starts with the stream)
    bool patternDefaults;         // an Off pattern plays the unit's default pattern record
    bool repeatScanSetup;         // request 0x03 and the flush twice before the start
    uint16_t oldFirmwareTableLength;  // S1, S2 and HVS table length on firmware 9 and below
    const char* infoHeading;      // information text before the serial
  };

  CRecorderDevice(const FoundUnit& unit, const Model& model);

  qlt::CheckedStatus InitializeDevice() override;
  qlt::CheckedStatus PreStartSetup(wxStatusBar* statusBar) override;
  qlt::CheckedStatus StartAcquisition(bool fire) override;
  qlt::CheckedStatus ReadData(float* out, int capacity, int* numScans, int* markerScan, int* keepWaiting,
               std::string* markText) override;
  qlt::CheckedStatus Stop() override;
  // The bench test of both recorders: the unit's own interface checks, one report line each;
  // always 0.
  qlt::CheckedStatus RunHardwareTest() override;
  qlt::CheckedStatus StopRecording() override;
  qlt::CheckedStatus PauseSampling() override;
  qlt::CheckedStatus ResumeSampling() override;
  bool SetupSync(bool out, bool enable, bool queryOnly) override;
  qlt::CheckedStatus SetDigitalOutputs(uint32_t bits) override;
  int GetDeviceInfo(std::string& text) override;
  // Builds and uploads the outputs in `mask` and fires those of outputs 0-2 whose upload went
  // through. 0, or the first builder's failure (16: a record no table can play, 31).
  qlt::CheckedStatus StartDacs(uint32_t mask, int fire, bool loadOnly) override;
  // The records of outputs 0-2 in `mask` judged as their builders would: 0, or the first
  // refusal (16, a trace line for each output refused).
  int JudgeDacOutputs(uint32_t mask) override;
  // S1, S2 and HVS play tables (recorder::DescribeTableOutput).
  DacOutputDescription DescribeDacOutput(size_t output) const override;
  // Gas-module operations, forwarded while a gas module is plugged in.
  int GetDeviceParameter() override;
  qlt::CheckedStatus CalibrateGasAnalyzer(double o2Percent, double co2Percent) override;
  qlt::CheckedStatus SelectGasValve(int open) override;
  qlt::CheckedStatus SetPumpSpeed(int speed, bool flag = false) override;
  qlt::CheckedStatus StopDacs(uint32_t mask) override;

  // ---- Output engine ----
  // Outputs 0 to 2 from their records (output 3 goes to SendDOUTParameters). 0, 16 for a record
  // no table can play (nothing is sent), 31 when a bulk write fails or the link stays busy.
  [[nodiscard]] int SendDacParameters(int output, int flag, bool loadOnly, bool fire);
  [[nodiscard]] int SendDOUTParameters(bool loadOnly, bool fire);

  // ---- Pieces the drivers and their tests use ----
  [[nodiscard]] int LoadCalibration();  // ReadCalibrationBlock: 0, or 9 when the unit did not answer (traced)
  [[nodiscard]] int SetInputMode();  // 0, or 9 when the unit misses the converter request
  void CommonInitialization();
  // Rate code of request 0x08 for a scan divider.
  static uint8_t RateCode(int divider);
  // The self-test's requests: 0x0D, then 0x0E into `reply`, zeroed before each, so that a
  // failed request never shows an earlier reply. Bytes 0-7 are the unit's error codes. True
  // when the unit answered 0x0E.
  [[nodiscard]] bool RunSelfTestRequests(std::array<uint8_t, 64>& reply);

  const Model& m_family;
  std::string m_deviceIdText;           // the HTML information text
  SensorModuleList m_sensorModules;     // the modules found on the ports, in port order
  RecorderCalibrationBlock m_calibrationBlock;
  std::array<uint8_t, 4> m_adcConfig{};
  std::array<uint16_t, 2> m_configWords{};
  std::array<recorder::OutputTableEntries, kOutputs> m_outputTables{};
  std::array<OutputTableHeader, kOutputs> m_outputTableHeaders{};
  std::array<uint16_t, 2> m_dacCodeLow{32768, 32768};
  std::array<uint16_t, 2> m_dacCodeHigh{49152, 49152};
  std::array<uint16_t, kMaxPairs> m_inputCalRaw1{};
  std::array<uint16_t, kMaxPairs> m_inputCalRaw2{};
  std::array<float, kMaxPairs> m_inputCalValue1{};
  std::array<float, kMaxPairs> m_inputCalValue2{};
  std::array<double, 2> m_dacGain{1.0, 1.0};
  std::array<double, 2> m_dacOffset{0.0, 0.0};
  int32_t m_scanDivider = 1;

 private:
  // `r` of a request from which output `output` plays its new record (a level, a source): when
  // it was sent, the step is the send's switch (CUSB::MarkSwitchStep) and StartDacs's fire no
  // switch of that output.
  int Switching(int r, int output);
  uint32_t m_switchedBySend = 0;  // the outputs of this send whose own request switched them

 protected:
  // The family's own parts.
  virtual bool AcceptsModel(int model) const = 0;
  virtual void LoadDefaultCalibration() = 0;
  // The unit's own channels (inputs, outputs, digital input) and its model name.
  virtual void BuildChannels() = 0;
  // The barometer (two-port recorder): coefficients at initialisation, a reading before a start.
  virtual void TakeBarometerCoefficients(const uint8_t* /*reply16*/) {}
  virtual void ReadBarometricPressure() {}
  // Initialisation step after the module scan (two-port: module sleep on Tab).
  virtual void AfterModuleScan() {}
  // The pattern record that an Off pattern plays, or null when it plays nothing.
  virtual CDacChannelSettings* DefaultPattern() { return nullptr; }

  qlt::CheckedBool SendStopRequest() override;
  qlt::CheckedBool SendChannelRequest() override;

  // The common head of LoadDefaultCalibration: no gas or PPG module yet, the DACs' nominal
  // codes (0 V at 32768, 7.5 V at 49152), gain 1 and offset 0.
  void ResetModuleFlagsAndDacs();
  // Limits of the output channels as the tables give them.
  void SetOutputLimits(size_t output, const DacChannelLimits& limits);

  // One input mode of a channel table. `pair` >= 0 takes both points from that calibration
  // pair; otherwise the two fixed points apply.
  struct InputModeRow {
    const char* label;
    const char* units;
    float displayMax, displayMin;
    int pair;
    float upperUnits, upperRaw, lowerUnits, lowerRaw;
    int32_t modeCode, lowPass, subtype, converter;
  };
  // Replaces the channel's modes by `rows` (labels and units translated); the first is current.
  void SetInputModes(CHardwareChannel& channel, const InputModeRow* rows, size_t count) const;
  // The four outputs S1, S2, HVS and Dout; HVS's mode range and limit block differ by unit.
  void BuildOutputs(float hvsDisplayMax, float hvsUpperUnits, const DacChannelLimits& hvsLimits);

  [[nodiscard]] int EnumerateModules();  // 0, or 9 when the port scan failed (traced)
  void ConfigureModuleChannels();
  // Every module's set-up before a start; the status of the first module that did not take it.
  int PrepareModules(int hardwareRate);
  // Stops every module; the first failure (each one traced), else 0.
  [[nodiscard]] int StopModules();
  std::string DescribeModules() const;
  std::string DescribeModulesWithParameters() const;
  bool AnyWirelessModule() const;

 private:
  // Uploads output `output`'s header and `count` entries (wIndex base 0x100 x output, the
  // pattern output 4 and 3); 31 when a bulk write fails.
  [[nodiscard]] int UploadTable(int output, size_t count);
  [[nodiscard]] bool Request(uint8_t request, uint16_t value, uint16_t index) { return VendorRequest(request, value, index, 8); }
  // Request, as a status: 0, or 9 with a trace line naming the request (`operation`, `what`).
  [[nodiscard]] int Checked(uint8_t request, uint16_t value, uint16_t index, const char* operation, const char* what) {
    return Request(request, value, index) ? 0 : RequestFailed(m_family.className, operation, request, what);
  }
  recorder::OutputScale ScaleOf(int output) const;
};
