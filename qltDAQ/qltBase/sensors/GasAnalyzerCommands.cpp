/*
 * Builds the gas-analyzer command words, decodes the 8-byte status replies, applies the pump-speed
 * rules, and sends commands through either carrier. The span helpers turn a percentage into a
 * value word and refuse anything they cannot encode. The status reads send a fixed status command
 * through a GasCommandPort and decode only when Send reports a whole reply. SendAction sends a
 * command and discards its reply.
 */
#include "qltBase/sensors/GasAnalyzerCommands.h"

#include <algorithm>
#include <cmath>

#include "qltBase/core/USB.h"
#include "qltBase/sensors/SensorModules.h"

namespace qlt::gas {

namespace {
constexpr float kMaxPercent = 100.0f;

std::optional<uint16_t> Truncated(float percent, float scaled) {
  // The range is checked on the percentage, not on the scaled value. At 100 % the scaled value is
  // 2000 for O2 and 10000 for CO2, both within a 16-bit word.
  if (!(percent >= 0.0f && percent <= kMaxPercent)) return std::nullopt;  // also NaN
  return static_cast<uint16_t>(std::trunc(scaled));
}

// Big-endian: the bytes 0x01, 0xA2 at `at` give 418.
uint16_t Word(const Reply& r, size_t at) { return static_cast<uint16_t>(r[at] * 256 + r[at + 1]); }
}  // namespace

GasAnalyzerCommand ValveCommand(int state) { return {kValve, static_cast<uint16_t>(state == 1 ? 1 : 0), 0}; }
GasAnalyzerCommand PumpCommand(uint16_t value) { return {kPump, value, 0}; }

std::optional<uint16_t> O2SpanValue(float o2Percent) {
  const float tenths = o2Percent * 10.0f;
  // The percentage is taken in tenths and then doubled, which is the percentage times 20: 50 %
  // gives 500 tenths and the value 1000.
  return Truncated(o2Percent, tenths * 2.0f);
}
// For example, 5 % gives 500.
std::optional<uint16_t> CO2SpanValue(float co2Percent) { return Truncated(co2Percent, co2Percent * 100.0f); }

std::optional<GasAnalyzerCommand> O2SpanCommand(float o2Percent) {
  const auto v = O2SpanValue(o2Percent);
  if (!v) return std::nullopt;
  return GasAnalyzerCommand{kO2, *v, kO2Span};
}
std::optional<GasAnalyzerCommand> CO2SpanCommand(float co2Percent) {
  const auto v = CO2SpanValue(co2Percent);
  if (!v) return std::nullopt;
  return GasAnalyzerCommand{kCO2, *v, kCO2Span};
}

O2StatusReply O2StatusReply::Decode(const Reply& r) {
  O2StatusReply o;
  o.status = r[0];
  // A word of 418 gives 20.9 %.
  o.o2Percent = static_cast<float>(Word(r, 1) / 20.0);
  return o;
}

CO2StatusReply CO2StatusReply::Decode(const Reply& r) {
  CO2StatusReply c;
  c.status = r[0];
  c.co2Percent = static_cast<float>(Word(r, 1) / 100.0);
  // Integer division: a word of 15000 gives 300, which is kWarmupCountEnd.
  c.warmupCount = Word(r, 3) / 50;
  // The word, in 0.1 kPa, times 7.500617 gives tenths of mmHg, which are then divided by 10 and
  // truncated: 1013 gives 759.
  c.pressureMmHg = static_cast<int>(Word(r, 5) * 7.500617 / 10.0);
  return c;
}

int DefaultPumpSpeed(PumpType type) { return type == PumpType::k135FZ ? kDefaultSpeed135FZ : kDefaultSpeedV200; }

namespace {
// The steps both forms share; `sendOutOfRange` is the module's V200 rule.
PumpStep PumpRule(PumpType type, int max135FZ, int stored, int speed, bool sendOutOfRange) {
  // A negative speed applies the stored speed again.
  const int s = speed < 0 ? stored : speed;
  if (type == PumpType::k135FZ) {
    // For the 135FZ, 0 sends 0 but keeps the stored speed. Any other speed is clamped to 50..max
    // and stored: 30 becomes 50, and 500 with max 200 becomes 200.
    if (s == 0) return {true, 0, stored};
    const int c = std::clamp(s, k135FZMin, max135FZ);
    return {true, static_cast<uint16_t>(c), c};
  }
  // For the V200, 0 sends kV200StopValue and keeps the stored speed; a speed in 81..4999 is sent
  // and stored.
  if (s == 0) return {true, kV200StopValue, stored};
  if (s >= kV200Min && s <= kV200Max) return {true, static_cast<uint16_t>(s), s};
  // Out of range, the module form sends the speed saturated (70000 sends 65535) without storing
  // it, while the unit form sends nothing.
  if (sendOutOfRange) return {true, static_cast<uint16_t>(std::min(s, 0xFFFF)), stored};
  return {false, 0, stored};
}
}  // namespace

PumpStep UnitPumpStep(PumpType type, int max135FZ, int stored, int speed) {
  return PumpRule(type, max135FZ, stored, speed, false);
}
PumpStep ModulePumpStep(PumpType type, int stored, int speed) {
  return PumpRule(type, k135FZMaxGX610, stored, speed, true);
}

qlt::CheckedBool UnitGasPort::Send(const GasAnalyzerCommand& c, uint16_t, Reply& reply) {
  // The reply is zeroed before the null check, so a failed send never leaves old bytes.
  // replyLength is ignored here; 8 bytes are always requested.
  reply.fill(0);
  if (m_usb == nullptr) return false;
  uint32_t n = 0;
  const bool ok = m_usb->UsbVendorCmdRead(c.command, c.value, c.index, kReplyBytes, reply.data(), &n);
  return ok && n >= kReplyBytes;
}

qlt::CheckedBool ModuleGasPort::Send(const GasAnalyzerCommand& c, uint16_t replyLength, Reply& reply) {
  reply.fill(0);
  if (m_usb == nullptr) return false;
  // This is scratch space in which SendModuleCommand builds the command block.
  uint8_t buffer[64] = {};
  bool read = false;
  // Never asks for more than the 8 bytes a Reply holds. A length of 0 passes no reply buffer, and
  // the result then depends on the send alone.
  const uint16_t length = std::min<uint16_t>(replyLength, kReplyBytes);
  const int r = SendModuleCommand(buffer, m_usb, m_port, c.command, c.value, c.index, length,
                                  length ? reply.data() : nullptr, &read);
  return r == 0 && (length == 0 || read);
}

std::optional<O2StatusReply> ReadO2Status(GasCommandPort& port) {
  Reply r{};
  if (!port.Send(kO2StatusCommand, kReplyBytes, r)) return std::nullopt;
  return O2StatusReply::Decode(r);
}

std::optional<CO2StatusReply> ReadCO2Status(GasCommandPort& port) {
  Reply r{};
  if (!port.Send(kCO2StatusCommand, kReplyBytes, r)) return std::nullopt;
  return CO2StatusReply::Decode(r);
}

bool SendAction(GasCommandPort& port, const GasAnalyzerCommand& c, uint16_t replyLength) {
  Reply r{};
  return port.Send(c, replyLength, r);
}

}  // namespace qlt::gas
