#include "qltBase/sensors/SensorModules.h"

#include <algorithm>
#include <cstring>

#include "platform/Clock.h"
#include "platform/Trace.h"
#include "platform/ui/OperatorUi.h"
#include "qltBase/core/USB.h"
#include "qltBase/sensors/CordoKNS9Dev.h"
#include "qltBase/sensors/CordoLV1Dev.h"
#include "qltBase/sensors/CordoPO2Dev.h"
#include "qltBase/sensors/CordoPPGDev.h"
#include "qltBase/sensors/CordoSkevECGDev.h"
#include "qltBase/sensors/CordoT4NDev.h"
#include "util/FirstFailure.h"
#include "util/Status.h"
#include "util/Text.h"

namespace {

constexpr uint16_t kAnnounceCommand = 0x0408;  // wValue of 0x68 before a command packet
constexpr uint16_t kCommandValue = 0x0608;     // wValue of 0x69 / 0x96 for a command

// wIndex of the old-protocol requests around a module's bulk packet.
uint16_t OldProtocolIndex(uint8_t port) {
  return static_cast<uint16_t>(port * 256 + 2);
}

// A request whose reply is not looked at; false when the transfer failed.
[[nodiscard]] bool Request(CUSB* usb, uint8_t request, uint16_t value, uint16_t index) {
  uint8_t reply[8] = {};
  return usb->UsbVendorCmdRead(request, value, index, sizeof reply, reply);
}

// Sends 64 bytes to a module: one request 0x96, or 0x68, one bulk packet and 0x69. The bulk
// packet carries the 64 bytes zero-filled to the link's packet size. 0; 9 when a request
// failed (the module did not get the bytes); 31 when the bulk write failed.
[[nodiscard]] int SendToModule(CUSB* usb, uint8_t port, uint16_t announceValue, uint16_t value, const uint8_t* bytes,
                 uint32_t pauseBeforeWrittenMs) {
  if (usb->m_newModuleProtocol) {
    uint8_t data[ModuleParameterBlock::kBytes];
    std::memcpy(data, bytes, sizeof data);
    return usb->UsbVendorCmdWrite(kModuleReqNewProtocol, value, port, sizeof data, data) ? qlt::kOk
                                                                                        : qlt::kRequestFailed;
  }
  const uint16_t index = OldProtocolIndex(port);
  if (!Request(usb, kModuleReqAnnounce, announceValue, index)) return qlt::kRequestFailed;
  if (pauseBeforeWrittenMs) qlt::platform::SleepMs(1);
  if (!usb->UsbDataWritePipe(ModuleParameterBlock::kBytes, bytes)) return qlt::kBulkWriteFailed;
  if (pauseBeforeWrittenMs) qlt::platform::SleepMs(pauseBeforeWrittenMs);
  return Request(usb, kModuleReqWritten, value, index) ? qlt::kOk : qlt::kRequestFailed;
}

// "<base class>::<operation>() sensor module <name> on port <n> <what>\n", the port 1-based.
void TraceModule(const char* baseClass, const char* operation, const CCordoDev& module, const char* what) {
  qlt::platform::Trace(qlt::FormatC("%s::%s() sensor module %s on port %d %s\n", baseClass, operation,
                                    module.GetModuleName().c_str(), int(module.m_port) + 1, what));
}

// When the base unit behind `module` no longer answers, traces
// "<base class>::<operation>() the unit <name> does not answer\n" and returns true: a unit gone
// from the bus fails every module request, and it is the unit that is missing, not the module.
bool TraceUnitGone(const char* baseClass, const char* operation, const std::string& unitName, const CCordoDev& module) {
  if (module.m_baseUsb == nullptr || module.m_baseUsb->Answers()) return false;
  qlt::platform::Trace(qlt::FormatC("%s::%s() the unit %s does not answer\n", baseClass, operation, unitName.c_str()));
  return true;
}

}  // namespace

int CreateSensorModule(SensorModuleList& list, CUSB* usb, int typeCode, int port, int32_t& gasModulePresent,
                       uint8_t& ppgModulePresent) {
  SensorModuleList::Ptr module;
  switch (typeCode) {
    case kModuleT4N:
    case kModuleECG12:
    case kModuleBIO8:
    case kModuleBIO4:
    case kModuleAM:
      module = std::make_unique<CCordoT4NDev>(typeCode, port, usb);
      break;
    case kModulePO2:
      module = std::make_unique<CCordoPO2Dev>(typeCode, port, usb);
      break;
    case kModuleKNS3:
    case kModuleKNS9:
    case kModuleKNS6:
      module = std::make_unique<CCordoKNS9Dev>(typeCode, port, usb);
      break;
    case kModuleLV1:
    case kModuleLV2:
    case kModuleLV1Pump:
    case kModuleLV2Pump:
      module = std::make_unique<CCordoLV1Dev>(typeCode, port, usb);
      module->m_hasPump = 1;
      gasModulePresent = 1;
      break;
    case kModulePPG:
      module = std::make_unique<CCordoPPGDev>(typeCode, port, usb);
      ppgModulePresent = 1;
      break;
    default:
      if (typeCode >= kModuleWirelessFirst && typeCode <= kModuleWirelessLast)
        module = std::make_unique<CCordoSkevECGDev>(typeCode, port, usb);
      break;
  }
  if (module) list.push_back(std::move(module));
  return qlt::kOk;
}

namespace {

// The port scan: byte 2k of `reply` is port k's ModuleTypeCode. False when the unit did not
// answer with the whole reply (a short one leaves ports unknown, not empty), with a trace line
// naming the request; the reply then reads zeros, whatever the transfer left in the buffer.
[[nodiscard]] bool ScanPorts(CUSB* usb, uint8_t (&reply)[8], const char* baseClass, const char* operation) {
  uint32_t received = 0;
  if (usb->UsbVendorCmdRead(kModuleReqPorts, 0, 0, sizeof reply, reply, &received) && received >= sizeof reply)
    return true;
  std::memset(reply, 0, sizeof reply);
  qlt::platform::Trace(qlt::FormatC("%s::%s: request 0x%02x (module ports) failed: %u of %u bytes\n", baseClass,
                                    operation, unsigned(kModuleReqPorts), unsigned(received), unsigned(sizeof reply)));
  return false;
}

// The module `list` holds for `port`, null when none.
const CCordoDev* ModuleOnPort(const SensorModuleList& list, int port) {
  for (const auto& module : list)
    if (module->m_port == port) return module.get();
  return nullptr;
}

}  // namespace

int EnumerateSensorModules(SensorModuleList& list, CUSB* usb, int ports, int32_t& gasModulePresent,
                           uint8_t& ppgModulePresent, const char* baseClass) {
  list.clear();
  if (usb == nullptr) return qlt::kNoUnit;
  uint8_t reply[8] = {};
  if (!ScanPorts(usb, reply, baseClass, "InitializeDevice")) return qlt::kRequestFailed;
  const int n = std::clamp(ports, 0, 4);
  for (int k = 0; k < n; ++k) CreateSensorModule(list, usb, reply[2 * k], k, gasModulePresent, ppgModulePresent);
  return qlt::kOk;
}

int CheckSensorModulePorts(const SensorModuleList& list, CUSB* usb, int ports, const char* baseClass,
                           const char* operation, uint64_t analogMask) {
  uint8_t reply[8] = {};
  if (usb == nullptr) return qlt::kOk;
  if (!ScanPorts(usb, reply, baseClass, operation)) return qlt::kRequestFailed;
  // The modules the unit holds now, built as the search builds them (their flags dropped).
  SensorModuleList now;
  int32_t gas = 0;
  uint8_t ppg = 0;
  const int n = std::clamp(ports, 0, 4);
  for (int k = 0; k < n; ++k) CreateSensorModule(now, usb, reply[2 * k], k, gas, ppg);
  // The last port whose module has a channel the host records.
  int lastRecorded = -1;
  for (const auto& module : list) {
    for (int c = module->m_firstChannel; c < module->m_firstChannel + module->m_numChannels; ++c)
      if (c >= 0 && c < 64 && ((analogMask >> c) & 1u) != 0) lastRecorded = std::max(lastRecorded, int(module->m_port));
  }
  bool moved = false;
  for (int port = 0; port < n; ++port) {
    const CCordoDev* before = ModuleOnPort(list, port);
    const CCordoDev* after = ModuleOnPort(now, port);
    const int letterBefore = before != nullptr ? before->m_typeCode : kModuleNone;
    const int letterAfter = after != nullptr ? after->m_typeCode : kModuleNone;
    if (letterBefore == letterAfter) continue;
    if (before == nullptr)
      qlt::platform::Trace(qlt::FormatC("%s::%s() port %d holds a sensor module it did not hold at the search\n",
                                        baseClass, operation, port + 1));
    else
      TraceModule(baseClass, operation, *before,
                  after == nullptr ? "is no longer plugged in" : "was replaced by another module");
    if (port <= lastRecorded) moved = true;
  }
  if (!moved) return qlt::kOk;
  qlt::platform::Trace(qlt::FormatC(
      "%s::%s() the sensor modules differ from those of the search: search for the units again\n", baseClass,
      operation));
  return qlt::kNoUnit;
}

int SendModuleCommand(uint8_t* buffer, CUSB* usb, uint8_t port, uint8_t command, uint16_t value, uint16_t index,
                      uint16_t replyLength, uint8_t* reply, bool* replyRead) {
  if (replyRead != nullptr) *replyRead = false;
  if (usb == nullptr) return qlt::kNoUnit;
  ModuleCommandBlock{command, value, index, replyLength}.WriteTo(buffer);
  if (const int r = SendToModule(usb, port, kAnnounceCommand, kCommandValue, buffer, 0); r != qlt::kOk) return r;
  if (replyLength != 0) {
    qlt::platform::SleepMs(10);
    // The answer lands in the caller's buffer only when the read succeeded.
    std::vector<uint8_t> answer(replyLength, 0);
    uint32_t n = 0;
    if (usb->UsbVendorCmdRead(kModuleReqReadReply, replyLength, port, replyLength, answer.data(), &n)) {
      if (reply != nullptr) std::memcpy(reply, answer.data(), answer.size());
      if (replyRead != nullptr) *replyRead = n >= replyLength;
    }
  }
  return qlt::kOk;
}

int DownloadModuleParameters(CUSB* usb, uint8_t port, uint16_t headerWord, uint16_t blockId, const uint8_t* block) {
  if (usb == nullptr) return qlt::kNoUnit;
  const uint16_t value = static_cast<uint16_t>(ModuleParameterBlock::kValueBase + blockId);
  const int r = SendToModule(usb, port, headerWord, value, block, 3);
  if (r == qlt::kOk && usb->m_newModuleProtocol) qlt::platform::SleepMs(2);
  return r;
}

int PrepareSensorModules(const SensorModuleList& list, const char* baseClass, const std::string& unitName,
                         int scanRate, int speed, std::vector<CAnalogInChannel>& analog,
                         std::vector<CDacChannel>& outputs, uint64_t analogMask, uint32_t outputMask) {
  for (const auto& module : list) {
    const int r = module->PreStartSetup(scanRate, speed, analog, outputs, analogMask, outputMask);
    if (r != qlt::kOk) {
      if (!TraceUnitGone(baseClass, "PreStartSetup", unitName, *module))
        TraceModule(baseClass, "PreStartSetup", *module, "did not take its set-up");
      return r;
    }
  }
  return qlt::kOk;
}

int StopSensorModules(const SensorModuleList& list, const char* baseClass, const std::string& unitName) {
  qlt::FirstFailure result;
  bool gone = false;  // a unit that is gone is traced once, not its modules
  for (const auto& module : list) {
    const int r = module->StopModule();
    if (r == qlt::kOk) continue;
    if (!gone) {
      gone = TraceUnitGone(baseClass, "Stop", unitName, *module);
      if (!gone) TraceModule(baseClass, "Stop", *module, "did not take the stop");
    }
    result.Add(r);
  }
  return result.Status();
}

std::string DescribeSensorModules(const SensorModuleList& list, bool withParameters) {
  std::string text = qlt::Tr("Cordo Devices:");
  if (list.empty()) return text + qlt::Tr(" None<br>");
  bool first = true;
  for (const auto& module : list) {
    if (!first) text += "&emsp; & ";
    first = false;
    std::string one;
    module->GetDescription(one, withParameters);
    text += one + "<br>";
  }
  return text;
}

int ModulesDeviceParameter(const SensorModuleList& list, int32_t gasModulePresent) {
  if (gasModulePresent == 0) return -1;
  for (const auto& module : list)
    if (module->m_hasPump != 0) return module->m_pumpSpeed;
  return -1;
}

int ModulesCalibrateGas(const SensorModuleList& list, int32_t gasModulePresent, double o2Percent, double co2Percent) {
  if (gasModulePresent == 0) return qlt::kOk;
  // Every module is calibrated; the first failure is the result.
  qlt::FirstFailure result;
  for (const auto& module : list)
    result.Add(module->CalibrateGasAnalyzer(static_cast<float>(o2Percent), static_cast<float>(co2Percent)));
  return result.Status();
}

int ModulesSelectGasValve(const SensorModuleList& list, int32_t gasModulePresent, int open) {
  if (gasModulePresent == 0) return qlt::kOk;
  // Every module's valve is set; the first module that did not take it gives the result.
  qlt::FirstFailure status;
  for (const auto& module : list) status.Add(module->SelectGasValve(open));
  return status.Status();
}

int ModulesSetPumpSpeed(const SensorModuleList& list, int32_t gasModulePresent, int speed) {
  if (gasModulePresent == 0) return -1;
  for (const auto& module : list)
    if (const int r = module->SetPumpSpeed(speed); r > 0) return r;
  return -1;
}

std::string DescribeModulesWithParameters(const SensorModuleList& list) {
  std::string text;
  for (const auto& module : list) module->GetDescription(text, true);
  return text;
}

size_t SleepModulesOnTab(const SensorModuleList& list, CUSB* usb) {
  if (usb == nullptr || !qlt::ui::Ui().KeyDown(qlt::ui::Key::kTab) || !WirelessModulePresent()) return 0;
  size_t sent = 0;
  for (size_t i = 0; i < list.size(); ++i, ++sent) {
    uint8_t reply[8] = {};
    // The operator sees the transmitters go to sleep; the reply carries nothing to act on.
    (void)usb->UsbVendorCmdRead(kModuleReqSubCommand, kModuleSleep, static_cast<uint16_t>(i), sizeof reply, reply);
    qlt::platform::SleepMs(110);
  }
  if (sent == 0) return 0;
  const char* text = sent == 1 ? "Sleep command sent to Skev" : "Sleep command sent to both Skev devices";
  qlt::ui::Ui().MessageBox(qlt::Tr(text), "Message", qlt::ui::kOk, qlt::ui::Icon::kNone);
  return sent;
}
