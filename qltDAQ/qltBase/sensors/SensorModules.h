#pragma once
// The sensor-module framework of a base unit: the port scan, the factory by type letter,
// module commands and parameter blocks on the base unit's link, and the module texts.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qltBase/sensors/CordoDev.h"

class CUSB;

// The modules of one base unit in port order (element k: the k-th port with a known letter;
// m_port keeps the true port). The list owns them.
class SensorModuleList {
 public:
  using Ptr = std::unique_ptr<CCordoDev>;
  size_t size() const { return m_modules.size(); }
  bool empty() const { return m_modules.empty(); }
  CCordoDev* operator[](size_t i) const { return m_modules[i].get(); }
  CCordoDev* at(size_t i) const { return m_modules.at(i).get(); }
  void push_back(Ptr module) { m_modules.push_back(std::move(module)); }
  void clear() { m_modules.clear(); }
  auto begin() const { return m_modules.begin(); }
  auto end() const { return m_modules.end(); }

 private:
  std::vector<Ptr> m_modules;
};

// Builds the module a type letter names on `port` and appends it; sets the base unit's gas or
// PPG flag when the letter names such a module. An unknown letter adds nothing. Always 0.
int CreateSensorModule(SensorModuleList& list, CUSB* usb, int typeCode, int port, int32_t& gasModulePresent,
                       uint8_t& ppgModulePresent);

// The port scan: deletes the modules of the list, asks the unit which module sits on each port
// (request 0x65) and builds them. 0; 7 when the link pointer is null (the list is emptied
// first); 9 when the unit does not answer the scan with its whole reply (a trace line names the
// request and `baseClass`; the list stays empty): no port is then known to be empty, and a
// module taken for absent would shift the channels the unit numbers after it. `ports` is at
// most 4.
[[nodiscard]] int EnumerateSensorModules(SensorModuleList& list, CUSB* usb, int ports, int32_t& gasModulePresent,
                                         uint8_t& ppgModulePresent, const char* baseClass);

// Asks the unit again which module sits on each of its `ports` (request 0x65) and compares
// the answer with the modules of `list`, which the search found. Each port that lost its
// module, holds another one or holds one it did not hold gets a trace line naming the base
// class, `operation`, the port (1-based) and the module found there at the search. The unit
// numbers the module channels by the modules it holds, so a change on the port of a module
// with a channel in `analogMask`, or on a port before it, would put other data in the
// channels the host records: 7 then, with a trace line that says to search again. 9 when the
// unit does not answer the scan with its whole reply (traced, naming the request). Else 0.
[[nodiscard]] int CheckSensorModulePorts(const SensorModuleList& list, CUSB* usb, int ports, const char* baseClass,
                           const char* operation, uint64_t analogMask);

// Sends a module command: writes the ModuleCommandBlock into buffer[0..7] (the buffer holds at
// least 64 bytes) and sends the buffer's first 64 bytes to the module on `port` (new protocol:
// one OUT request 0x96; old protocol: 0x68, one bulk packet, 0x69). With a reply length, waits
// 10 ms and reads the answer into `reply` (request 0x67); a failed read leaves it as it was.
// *replyRead (when given) tells whether the whole answer came. 0; 7 when the link pointer is
// null; 9 when a request carrying the command failed; 31 when the bulk write fails.
[[nodiscard]] int SendModuleCommand(uint8_t* buffer, CUSB* usb, uint8_t port, uint8_t command, uint16_t value, uint16_t index,
                      uint16_t replyLength, uint8_t* reply, bool* replyRead = nullptr);

// Sends a 64-byte parameter block to the module on `port`. 0; 7 when the link pointer is null;
// 9 when a request carrying it failed; 31 when the bulk write fails.
[[nodiscard]] int DownloadModuleParameters(CUSB* usb, uint8_t port, uint16_t headerWord, uint16_t blockId, const uint8_t* block);

// Before a start: every module's PreStartSetup in port order. A module that does not take its
// set-up ends it with its status (its channels would record from a module never set up) and a
// trace line naming the base class, the module and its port (1-based); when the base unit
// itself no longer answers, the line names the unit (`unitName`) instead. 0 when all took it.
[[nodiscard]] int PrepareSensorModules(const SensorModuleList& list, const char* baseClass, const std::string& unitName,
                         int scanRate, int speed,
                         std::vector<CAnalogInChannel>& analog, std::vector<CDacChannel>& outputs, uint64_t analogMask,
                         uint32_t outputMask);
// On stop: every module's StopModule. A module that does not answer gets a trace line naming
// it and its port (when the base unit itself no longer answers, one line naming the unit); the
// others are stopped all the same. The first failure, else 0.
[[nodiscard]] int StopSensorModules(const SensorModuleList& list, const char* baseClass, const std::string& unitName);

// "Cordo Devices:" then each module's description followed by "<br>" (" None<br>" for none),
// "&emsp; & " between modules.
std::string DescribeSensorModules(const SensorModuleList& list, bool withParameters);

// True while a wireless ECG module whose channels were configured is alive on any base unit.
// A port scan deletes the unit's earlier modules, so an unplugged module is seen at once.
bool WirelessModulePresent();

// The gas-module operations of a base unit with module ports, forwarded to its modules while
// `gasModulePresent` is set (otherwise: -1, 0, 0, -1).
// The pump speed of the first module with a pump, else -1.
int ModulesDeviceParameter(const SensorModuleList& list, int32_t gasModulePresent);
[[nodiscard]] int ModulesCalibrateGas(const SensorModuleList& list, int32_t gasModulePresent, double o2Percent, double co2Percent);
[[nodiscard]] int ModulesSelectGasValve(const SensorModuleList& list, int32_t gasModulePresent, int open);
// The first positive answer of a module, else -1.
[[nodiscard]] int ModulesSetPumpSpeed(const SensorModuleList& list, int32_t gasModulePresent, int speed);
// Each module's description with its parameter bytes (GetDeviceInfo).
std::string DescribeModulesWithParameters(const SensorModuleList& list);

// Tab held while a base unit initialises sends its modules to sleep (sub-command 0x0A, wIndex
// = list position, 110 ms after each) while a configured wireless ECG module is alive, then
// tells the operator. Returns the number of sleep commands sent.
size_t SleepModulesOnTab(const SensorModuleList& list, CUSB* usb);
