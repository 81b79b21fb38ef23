#pragma once
// The command set of the gas-measuring hardware: a room-air valve, a sample pump, an O2 and a
// CO2 sensor. The gas-analyzer units take each command as a vendor request of their own; the
// gas sensor module takes the same command through its base unit's port. Both carriers are
// here, with the command words, the 8-byte status replies and the pump-speed rules.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "util/Checked.h"

class CUSB;

namespace qlt::gas {

enum GasCommandCode : uint8_t {
  kValve = 6,  // value 1 room air (open), 0 closed
  kPump = 7,   // value = pump speed
  kO2 = 8,
  kCO2 = 9,
};
enum O2Index : uint16_t {
  kO2Span = 6,         // value = O2 % x 20
  kO2RoomAir = 7,      // value 418
  kO2ResetCal = 0x0A,  // reset the hardware calibration
  kO2Status = 0x0B,
};
enum CO2Index : uint16_t {
  kCO2Zero = 1,
  kCO2Span = 2,  // value = CO2 % x 100
  kCO2Status = 3,
};
constexpr uint16_t kO2RoomAirValue = 418;  // 20.9 % x 20

struct GasAnalyzerCommand {
  uint8_t command = 0;
  uint16_t value = 0;
  uint16_t index = 0;
  bool operator==(const GasAnalyzerCommand&) const = default;
};
constexpr size_t kReplyBytes = 8;
using Reply = std::array<uint8_t, kReplyBytes>;

GasAnalyzerCommand ValveCommand(int state);  // 1 room air, anything else closed
GasAnalyzerCommand PumpCommand(uint16_t value);
constexpr GasAnalyzerCommand kO2StatusCommand{kO2, 0, kO2Status};
constexpr GasAnalyzerCommand kO2ResetCommand{kO2, 0, kO2ResetCal};
constexpr GasAnalyzerCommand kO2RoomAirCommand{kO2, kO2RoomAirValue, kO2RoomAir};
constexpr GasAnalyzerCommand kCO2StatusCommand{kCO2, 0, kCO2Status};
constexpr GasAnalyzerCommand kCO2ZeroCommand{kCO2, 0, kCO2Zero};

// Span values from single precision, truncated: O2 (O2 % x 10) doubled, CO2 CO2 % x 100. None
// for a percentage outside 0..100 or not a number (the value word is never wrapped).
std::optional<uint16_t> O2SpanValue(float o2Percent);
std::optional<uint16_t> CO2SpanValue(float co2Percent);
std::optional<GasAnalyzerCommand> O2SpanCommand(float o2Percent);
std::optional<GasAnalyzerCommand> CO2SpanCommand(float co2Percent);

// Status flag bits.
enum O2Flags : uint8_t { kO2Error = 0x04, kO2Calibrating = 0x08, kO2BadCalibration = 0xA0 };
enum CO2Flags : uint8_t {
  kCO2Warm = 0x01,
  kCO2InitialWarmup = 0x02,
  kCO2Error = 0x04,
  kCO2Calibrating = 0x08,
  kCO2BadCalibration = 0x20,
  kCO2BadCommand = 0x40,
};

struct O2StatusReply {
  uint8_t status = 0;
  float o2Percent = 0;  // big-endian word of bytes 1-2 / 20
  static O2StatusReply Decode(const Reply& r);
  bool Error() const { return status & kO2Error; }
  bool BadCalibration() const { return (status & kO2BadCalibration) != 0; }
  bool Calibrating() const { return status & kO2Calibrating; }
};

struct CO2StatusReply {
  uint8_t status = 0;
  float co2Percent = 0;      // bytes 1-2 / 100
  int warmupCount = 0;       // bytes 3-4 / 50 (runs up to 300)
  int pressureMmHg = 0;      // bytes 5-6 in 0.1 kPa, in mmHg truncated
  static CO2StatusReply Decode(const Reply& r);
  bool Warm() const { return status & kCO2Warm; }
  bool InitialWarmup() const { return status & kCO2InitialWarmup; }
  bool Error() const { return status & kCO2Error; }
  bool Calibrating() const { return status & kCO2Calibrating; }
  bool BadCalibration() const { return status & kCO2BadCalibration; }
  bool BadCommand() const { return status & kCO2BadCommand; }
};
constexpr int kWarmupCountEnd = 300;

// ---- Pump ----
enum class PumpType { kV200, k135FZ };
constexpr int kDefaultSpeedV200 = 720;
constexpr int kDefaultSpeed135FZ = 100;
constexpr int kV200Min = 81, kV200Max = 4999;
constexpr uint16_t kV200StopValue = 4000;  // what a V200 speed of 0 sends
constexpr int k135FZMin = 50;
constexpr int k135FZMaxGX610 = 200;  // also the module's
constexpr int k135FZMaxGX710 = 400;
int DefaultPumpSpeed(PumpType type);

// What one pump-speed call does: whether a command 7 goes out, its value, and the stored speed
// after the call.
struct PumpStep {
  bool send = false;
  uint16_t value = 0;
  int stored = 0;
  bool operator==(const PumpStep&) const = default;
};
// The units: a V200 speed outside 81..4999 sends nothing.
PumpStep UnitPumpStep(PumpType type, int max135FZ, int stored, int speed);
// The module: a V200 speed outside 81..4999 is sent (saturated to the 16-bit word) but not kept.
PumpStep ModulePumpStep(PumpType type, int stored, int speed);

// ---- Carriers ----
// Sends one command. With replyLength 8 the answer is read into `reply`, which is zeroed
// first; the result is false when the transfer failed or the answer came short, so a caller
// never decodes a previous reply.
class GasCommandPort {
 public:
  virtual ~GasCommandPort() = default;
  virtual qlt::CheckedBool Send(const GasAnalyzerCommand& c, uint16_t replyLength, Reply& reply) = 0;
  virtual bool Linked() const = 0;
};

// A unit's own vendor request {0xC0, command, value, index, 8}; every command reads 8 bytes.
class UnitGasPort final : public GasCommandPort {
 public:
  explicit UnitGasPort(CUSB* usb) : m_usb(usb) {}
  qlt::CheckedBool Send(const GasAnalyzerCommand& c, uint16_t replyLength, Reply& reply) override;
  bool Linked() const override { return m_usb != nullptr; }

 private:
  CUSB* m_usb;
};

// A module command through the base unit's port; the reply length is the caller's.
class ModuleGasPort final : public GasCommandPort {
 public:
  ModuleGasPort(CUSB* usb, uint8_t port) : m_usb(usb), m_port(port) {}
  qlt::CheckedBool Send(const GasAnalyzerCommand& c, uint16_t replyLength, Reply& reply) override;
  bool Linked() const override { return m_usb != nullptr; }

 private:
  CUSB* m_usb;
  uint8_t m_port;
};

// Status reads; none when the read failed or came short.
std::optional<O2StatusReply> ReadO2Status(GasCommandPort& port);
std::optional<CO2StatusReply> ReadCO2Status(GasCommandPort& port);
// An action command (no reply decoded); `replyLength` as the carrier wants it.
[[nodiscard]] bool SendAction(GasCommandPort& port, const GasAnalyzerCommand& c, uint16_t replyLength = 0);

}  // namespace qlt::gas
