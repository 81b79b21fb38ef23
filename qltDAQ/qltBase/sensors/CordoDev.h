#pragma once
// A plug-in sensor module on a port of a base unit (the recorders, the high-speed recorder and
// the gas analyzers). A module has no link of its own: every request to it goes through the
// base unit's CUSB with the port in the index, and every sample it produces is one more word
// in the base unit's scans, decoded by the base unit's ReadData like its own inputs.
#include <cstdint>
#include <string>
#include <vector>

#include "qltBase/channels/AnalogInChannel.h"
#include "qltBase/channels/DacChannel.h"
#include "util/Checked.h"

class CUSB;

// The byte a base unit reports for each port (request 0x65); the factory picks the class by it.
enum ModuleTypeCode : uint8_t {
  kModuleNone = 0,
  kModuleT4N = 'd',       // "Cordo-T4N"
  kModuleECG12 = 'e',     // "Cordo-ECG12"
  kModuleBIO8 = 'f',      // "Cordo-BIO8"
  kModuleBIO4 = 'g',      // "Cordo-BIO4"
  kModulePO2 = 'h',       // "Cordo-PO2"
  kModuleLV1 = 'i',       // "Cordo-LV1" (gas)
  kModuleLV2 = 'j',       // "Cordo-LV2" (gas)
  kModuleAM = 'k',        // "Cordo-AM"
  kModuleKNS3 = 'l',      // "Cordo-KNS3"
  kModuleKNS9 = 'm',      // "Cordo-KNS9"
  kModuleKNS6 = 'n',      // "Cordo-KNS6"
  kModuleWirelessFirst = 'o',  // 'o'-'z': wireless ECG module variants
  kModuleWirelessLast = 'z',
  kModulePPG = '{',       // "Cordo-PPG"
  kModuleLV1Pump = '|',   // "Cordo-LV1" with the 135FZ pump
  kModuleLV2Pump = '}',   // "Cordo-LV2" with the 135FZ pump
};

// The 8 bytes at the head of a module command's 64-byte buffer (little-endian).
struct ModuleCommandBlock {
  static constexpr size_t kBytes = 8;
  static constexpr size_t kBufferBytes = 64;  // what travels with a command
  uint16_t command = 0;      // 0-255
  uint16_t value = 0;
  uint16_t index = 0;
  uint16_t replyLength = 0;  // bytes of the answer read with request 0x67; 0 none
  void WriteTo(uint8_t* buffer) const;
  static ModuleCommandBlock ReadFrom(const uint8_t* buffer);
};

// A module class's 64-byte set-up block, sent before a start.
struct ModuleParameterBlock {
  static constexpr size_t kBytes = 64;
  static constexpr uint16_t kValueBase = 0x0600;  // wValue = kValueBase + block id
};

// The module requests on the base unit's link.
enum ModuleRequest : uint8_t {
  kModuleReqSubCommand = 0x64,  // value = sub-command, index = port
  kModuleReqPorts = 0x65,       // reply byte 2k = port k's ModuleTypeCode
  kModuleReqReadReply = 0x67,   // value = length, index = port: the answer to the last command
  kModuleReqAnnounce = 0x68,    // old protocol: index = port x 256 + 2, a bulk packet follows
  kModuleReqWritten = 0x69,     // old protocol: the bulk packet was written
  kModuleReqNewProtocol = 0x96, // OUT, 64 bytes, index = port (link's m_newModuleProtocol)
};
// Module sub-commands (request 0x64).
enum ModuleSubCommand : uint16_t {
  kModuleStop = 2,
  kModuleBatteryQuery = 7,
  kModuleSleep = 0x0A,
};

// Base class of the module classes.
class CCordoDev {
 public:
  static constexpr size_t kParameterBytes = 65;  // the 64-byte block and one byte never sent

  CCordoDev(int32_t typeCode, int32_t port, CUSB* baseUsb);
  virtual ~CCordoDev();
  CCordoDev(const CCordoDev&) = delete;
  CCordoDev& operator=(const CCordoDev&) = delete;

  // ": Barometric Pressure: %d, " / ": Battery: %d, " / ": Pump Speed: %d, " as they apply.
  virtual std::string GetStatusText();
  // Appends name, status text, optionally "Param: " and the 64 block bytes ("%x, "), "\n"; 0.
  virtual int GetDescription(std::string& text, bool withParameters);
  virtual qlt::CheckedStatus SetPumpSpeed(int speed);                              // -11
  virtual qlt::CheckedStatus SelectGasValve(int valveState);                       // -11
  virtual qlt::CheckedStatus CalibrateGasAnalyzer(float o2Percent, float co2Percent);  // -11
  // Appends the module's channels to the base unit's analog inputs; 0.
  virtual int ConfigureChannels(std::vector<CAnalogInChannel>& analog, std::vector<CDacChannel>& outputs);
  // Before every start, after the base unit's own set-up; 0, or the status of the request that
  // did not reach the module.
  virtual qlt::CheckedStatus PreStartSetup(int scanRate, int speed, std::vector<CAnalogInChannel>& analog,
                            std::vector<CDacChannel>& outputs, uint64_t analogEnableMask, uint32_t outputEnableMask);
  // Sub-command stop (request 0x64, value 2); 0, or 9 when the request failed.
  virtual qlt::CheckedStatus StopModule();

  void SetName(const std::string& name) { m_name = name; }
  std::string GetModuleName() const { return m_name; }

  int32_t m_typeCode;
  int32_t m_port;
  CUSB* m_baseUsb;                              // the base unit's link, not owned
  uint8_t m_parameters[kParameterBytes] = {};   // the ModuleParameterBlock and a spare byte
  int32_t m_firstChannel = 0;                   // first channel in the base unit's analog vector
  int32_t m_numChannels = 0;
  uint8_t m_hasPump = 0;
  int32_t m_barometricPressure = -1;            // mmHg
  int32_t m_batteryLevel = -1;                  // percent (wireless module)
  int32_t m_pumpSpeed = -1;
  std::string m_name;

 protected:
  // The wireless module's channel set-up marks itself configured; the mark goes with the module.
  void MarkWirelessConfigured();
  // Sends a sub-command to this module (request 0x64); the reply is discarded. False when the
  // request failed.
  [[nodiscard]] bool SendSubCommand(uint16_t subCommand);

 private:
  bool m_wirelessMark = false;
};
