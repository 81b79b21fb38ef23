#pragma once
// An emulated gas sensor as the gas-analyzer units and the gas sensor module carry it: a valve
// between room air and a calibration-gas inlet, a sample pump, an O2 sensor and (optionally)
// a CO2 sensor with a warm-up, answering the gas command set:
//   6  value 1 valve to room air, else to the calibration-gas inlet
//   7  pump value
//   8  index 0x0B O2 status (byte 0 flags, bytes 1-2 big-endian O2 % x 20)
//      index 0x0A reset the O2 calibration; 7 room-air point (value/20 %); 6 span point
//   9  index 3 CO2 status (byte 0 flags, 1-2 CO2 % x 100, 3-4 extended warm-up progress x 50,
//      5-6 barometric pressure in 0.1 kPa); 1 zero point; 2 span point (value/100 %)
// Every command answers 8 bytes (zeros for the action commands).
//
// Readings: the gas at the sensor is room air (valve open) or the calibration gas a test sets
// (valve closed). The raw sensors read it with a gain and offset of their own (O2: 0.95 x +
// 0.5, CO2: 0.9 x + 0.2 until calibrated); a calibration point maps the present raw reading
// to the point's value (the room-air and zero points move the offset, the span points the
// gain through the two points). A calibration command sets the sensor's calibration bit
// (0x08) for `calibrationSeconds`.
//
// Warm-up (CO2 status): bit 0x02 for `initialWarmupSeconds`, then the extended phase counts
// bytes 3-4 from 0 to 300 x 50 over `extendedWarmupSeconds`, then bit 0x01 (warm). A sensor
// configured never to warm stays in the initial phase.
//
// Time is seconds since power-on, given by the host unit with every call.
#include <cstdint>
#include <optional>

namespace qlt::emu {

struct GasSensorConfig {
  double initialWarmupSeconds = 0;
  double extendedWarmupSeconds = 0;
  bool neverWarm = false;
  bool hasCO2 = true;
  double calibrationSeconds = 2;
};

class GasSensor {
 public:
  using Config = GasSensorConfig;
  static constexpr double kRoomO2 = 20.9;
  static constexpr double kRoomCO2 = 0.04;
  static constexpr uint16_t kPressure = 1013;  // 0.1 kPa
  // The TM-730 temperature probe that the analyzers carry beside the sensor: a thermistor
  // of 10 kohm (25 degC), its word the resistance in ohms.
  static constexpr uint16_t kProbeOhms = 10000;

  explicit GasSensor(Config config = {}) : m_config(config) {}

  // The gas on the calibration inlet (what the sensor sees with the valve closed).
  void SetCalibrationGas(double o2Percent, double co2Percent);
  // Handles one command at time t; fills the 8-byte reply. False for a command it does not know.
  bool Command(uint8_t command, uint16_t value, uint16_t index, double t, uint8_t* reply);

  bool ValveRoomAir() const { return m_roomAir; }
  std::optional<uint16_t> PumpValue() const { return m_pump; }
  // Calibrated readings at t (what the status replies carry).
  double O2Reading() const;
  double CO2Reading() const;
  bool Warm(double t) const;
  // The CO2 status byte at t.
  uint8_t CO2Status(double t) const;
  uint8_t O2Status(double t) const;

 private:
  struct Line {  // reading = gain x raw + offset; raw = rawGain x gas + rawOffset
    double rawGain, rawOffset;
    double gain = 1, offset = 0;
    double pointRaw = 0, pointValue = 0;  // the room-air / zero point
    bool hasPoint = false;
    double busyUntil = -1;
    double Raw(double gas) const { return rawGain * gas + rawOffset; }
    double Read(double gas) const { return gain * Raw(gas) + offset; }
    void Point(double gas, double value, double t, double busy);
    void Span(double gas, double value, double t, double busy);
    void Reset() { gain = 1, offset = 0, hasPoint = false; }
  };
  double O2Gas() const { return m_roomAir ? kRoomO2 : m_calO2; }
  double CO2Gas() const { return m_roomAir ? kRoomCO2 : m_calCO2; }

  Config m_config;
  bool m_roomAir = true;
  std::optional<uint16_t> m_pump;
  double m_calO2 = kRoomO2, m_calCO2 = kRoomCO2;
  Line m_o2{0.95, 0.5};
  Line m_co2{0.9, 0.2};
};

}  // namespace qlt::emu
