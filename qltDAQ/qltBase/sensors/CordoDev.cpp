/*
 * Implements the shared base of sensor modules: default operations that succeed or report not
 * supported, the little-endian packing of a module command block, and the stop sub-command sent
 * over the base unit's link with the port as index. A process-wide atomic counts wireless modules
 * whose channels are configured. Each module adds itself at most once and removes itself in its
 * destructor, and a fork handler zeroes the count in the child. Every module's status text shows a
 * battery level while that count is above zero.
 */
#include "qltBase/sensors/CordoDev.h"

#include <pthread.h>

#include <atomic>

#include "qltBase/core/USB.h"
#include "qltBase/sensors/SensorModules.h"
#include "util/Status.h"
#include "util/Text.h"

namespace {
// Live wireless modules whose channels were configured, over every base unit of the process. A
// forked child counts its own: the parent's modules, which it keeps untouched, are never
// destroyed there.
std::atomic<int> g_wirelessConfigured{0};
void WirelessCountAfterForkInChild() { g_wirelessConfigured.store(0, std::memory_order_relaxed); }
// Registers the child handler during static initialization; the value is kept only so the call
// runs.
[[maybe_unused]] const int g_forksWatched = pthread_atfork(nullptr, nullptr, &WirelessCountAfterForkInChild);
}  // namespace

bool WirelessModulePresent() {
  return g_wirelessConfigured.load(std::memory_order_acquire) > 0;
}

// Writes 8 bytes, each word low byte first, so command 0x0102 becomes 02 01; the buffer needs at
// least 8 bytes.
void ModuleCommandBlock::WriteTo(uint8_t* b) const {
  const uint16_t words[4] = {command, value, index, replyLength};
  for (size_t i = 0; i < 4; ++i) {
    b[2 * i] = static_cast<uint8_t>(words[i] & 0xFF);
    b[2 * i + 1] = static_cast<uint8_t>(words[i] >> 8);
  }
}

// Reads back the same 8-byte layout that WriteTo produces.
ModuleCommandBlock ModuleCommandBlock::ReadFrom(const uint8_t* b) {
  auto word = [b](size_t i) { return static_cast<uint16_t>(b[2 * i] | (b[2 * i + 1] << 8)); };
  return {word(0), word(1), word(2), word(3)};
}

CCordoDev::CCordoDev(int32_t typeCode, int32_t port, CUSB* baseUsb)
    : m_typeCode(typeCode), m_port(port), m_baseUsb(baseUsb) {}

CCordoDev::~CCordoDev() {
  // Only a marked module gives back its count.
  if (m_wirelessMark) g_wirelessConfigured.fetch_sub(1, std::memory_order_acq_rel);
}

void CCordoDev::MarkWirelessConfigured() {
  // Marking twice is ignored, so the count is per module, not per call.
  if (m_wirelessMark) return;
  m_wirelessMark = true;
  g_wirelessConfigured.fetch_add(1, std::memory_order_acq_rel);
}

std::string CCordoDev::GetStatusText() {
  std::string text;
  // Pressure appears only above 0, so its start value of -1 hides it; pump speed appears whenever
  // the module has a pump, whatever its value.
  if (m_barometricPressure > 0) text += qlt::FormatC(": Barometric Pressure: %d, ", m_barometricPressure);
  // The battery field depends on the process-wide count, not on this module.
  if (WirelessModulePresent()) text += qlt::FormatC(": Battery: %d, ", m_batteryLevel);
  if (m_hasPump) text += qlt::FormatC(": Pump Speed: %d, ", m_pumpSpeed);
  return text;
}

int CCordoDev::GetDescription(std::string& text, bool withParameters) {
  text += m_name;
  text += GetStatusText();
  if (withParameters) {
    text += "Param: ";
    // Prints the 64 block bytes only, leaving out the spare 65th byte.
    for (size_t i = 0; i < ModuleParameterBlock::kBytes; ++i) text += qlt::FormatC("%x, ", unsigned(m_parameters[i]));
  }
  text += "\n";
  return qlt::kOk;
}

qlt::CheckedStatus CCordoDev::SetPumpSpeed(int) {
  return qlt::kModuleNotSupported;
}
qlt::CheckedStatus CCordoDev::SelectGasValve(int) {
  return qlt::kModuleNotSupported;
}
qlt::CheckedStatus CCordoDev::CalibrateGasAnalyzer(float, float) {
  return qlt::kModuleNotSupported;
}

int CCordoDev::ConfigureChannels(std::vector<CAnalogInChannel>&, std::vector<CDacChannel>&) {
  return qlt::kOk;
}

qlt::CheckedStatus CCordoDev::PreStartSetup(int, int, std::vector<CAnalogInChannel>&, std::vector<CDacChannel>&, uint64_t, uint32_t) {
  return qlt::kOk;
}

bool CCordoDev::SendSubCommand(uint16_t subCommand) {
  // A module without a base link fails without sending any request.
  if (m_baseUsb == nullptr) return false;
  uint8_t reply[8] = {};
  return m_baseUsb->UsbVendorCmdRead(kModuleReqSubCommand, subCommand, static_cast<uint16_t>(m_port), sizeof reply,
                                     reply);
}

qlt::CheckedStatus CCordoDev::StopModule() {
  return SendSubCommand(kModuleStop) ? qlt::kOk : qlt::kRequestFailed;
}
