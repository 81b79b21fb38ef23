/*
 * Implements the emulated gas sensor's calibration arithmetic and its command handling. Each Line
 * turns a gas concentration into a raw reading through fixed raw coefficients, then into a reading
 * through a gain and offset that the Point and Span commands rewrite, and marks itself busy for
 * the calibration time. Command reads the valve state to pick room air or the calibration gas and
 * packs status replies as big-endian words, with time t given by the caller on every call.
 */
#include "emulator/sensors/GasSensor.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qlt::emu {

namespace {
// Rounds, then clamps to 0-65535, and writes the high byte first: an O2 reading of 20.9 % x 20 =
// 418 gives 0x01, 0xA2; a negative reading is sent as 0.
void PutBig(uint8_t* r, int at, double v) {
  const auto w = static_cast<uint16_t>(std::clamp(std::lround(v), 0L, 65535L));
  r[at] = static_cast<uint8_t>(w >> 8);
  r[at + 1] = static_cast<uint8_t>(w & 0xFF);
}
}  // namespace

// Keeps the present gain and solves for the offset: O2 room air reads raw 0.95 x 20.9 + 0.5 =
// 20.355, so with gain 1 and value 20.9 the offset becomes 0.545. The point is stored for a later
// two-point Span.
void GasSensor::Line::Point(double gas, double value, double t, double busy) {
  pointRaw = Raw(gas);
  pointValue = value;
  hasPoint = true;
  offset = value - gain * pointRaw;
  busyUntil = t + busy;
}

void GasSensor::Line::Span(double gas, double value, double t, double busy) {
  const double raw = Raw(gas);
  busyUntil = t + busy;
  // With no point yet, or with the span gas giving the point's own raw reading (a zero-width
  // line), only the gain moves and the offset stays; a raw reading of zero leaves the gain
  // unchanged as well.
  if (!hasPoint || std::fabs(raw - pointRaw) < 1e-9) {  // a one-point span moves the gain alone
    if (std::fabs(raw) > 1e-9) gain = (value - offset) / raw;
    return;
  }
  // The line through (pointRaw, pointValue) and (raw, value), so the earlier point still reads its
  // value after the span.
  gain = (value - pointValue) / (raw - pointRaw);
  offset = pointValue - gain * pointRaw;
}

void GasSensor::SetCalibrationGas(double o2Percent, double co2Percent) {
  m_calO2 = o2Percent;
  m_calCO2 = co2Percent;
}

double GasSensor::O2Reading() const { return m_o2.Read(O2Gas()); }
double GasSensor::CO2Reading() const { return m_config.hasCO2 ? m_co2.Read(CO2Gas()) : 0.0; }

// Warm only once both warm-up phases have fully elapsed; with neverWarm set it is never warm.
bool GasSensor::Warm(double t) const {
  return !m_config.neverWarm && t >= m_config.initialWarmupSeconds + m_config.extendedWarmupSeconds;
}

uint8_t GasSensor::CO2Status(double t) const {
  uint8_t s = 0;
  // During the extended phase neither 0x01 nor 0x02 is set; only the progress bytes of the status
  // reply show it.
  if (Warm(t))
    s |= 0x01;
  else if (m_config.neverWarm || t < m_config.initialWarmupSeconds)
    s |= 0x02;
  if (t < m_co2.busyUntil) s |= 0x08;
  return s;
}

uint8_t GasSensor::O2Status(double t) const { return t < m_o2.busyUntil ? 0x08 : 0x00; }

bool GasSensor::Command(uint8_t command, uint16_t value, uint16_t index, double t, uint8_t* reply) {
  // Zeroed first, so the action commands and the unknown ones answer eight zero bytes.
  std::memset(reply, 0, 8);
  const double busy = m_config.calibrationSeconds;
  switch (command) {
    case 6:
      // Any value other than 1 turns the valve to the calibration-gas inlet.
      m_roomAir = value == 1;
      return true;
    case 7:
      m_pump = value;
      return true;
    case 8:
      if (index == 0x0B) {
        reply[0] = O2Status(t);
        PutBig(reply, 1, O2Reading() * 20.0);
      } else if (index == 0x0A) {
        m_o2.Reset();
      } else if (index == 7) {
        m_o2.Point(O2Gas(), value / 20.0, t, busy);
      } else if (index == 6) {
        m_o2.Span(O2Gas(), value / 20.0, t, busy);
      }
      return true;
    case 9:
      if (index == 3) {
        reply[0] = CO2Status(t);
        PutBig(reply, 1, CO2Reading() * 100.0);
        // Progress is 0 in the initial phase, climbs linearly to 15000 through the extended phase
        // and stays at 15000 once warm: initial 10 s, extended 20 s, t = 20 gives 10 / 20 x 15000
        // = 7500.
        double progress = 0;
        if (Warm(t))
          progress = 300.0 * 50;
        else if (!m_config.neverWarm && t >= m_config.initialWarmupSeconds && m_config.extendedWarmupSeconds > 0)
          progress = (t - m_config.initialWarmupSeconds) / m_config.extendedWarmupSeconds * 300.0 * 50;
        PutBig(reply, 3, std::floor(progress));
        PutBig(reply, 5, kPressure);
      } else if (index == 1 && m_config.hasCO2) {
        // The CO2 zero point always targets 0 %; on a sensor without CO2 the commands are
        // acknowledged but change nothing.
        m_co2.Point(CO2Gas(), 0.0, t, busy);
      } else if (index == 2 && m_config.hasCO2) {
        m_co2.Span(CO2Gas(), value / 100.0, t, busy);
      }
      return true;
    default:
      return false;
  }
}

}  // namespace qlt::emu
