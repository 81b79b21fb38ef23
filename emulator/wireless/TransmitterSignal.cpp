/*
 * Turns an emulated transmitter's inputs into its 16-bit words. Biopotentials map inverted across
 * a range picked by code, respiration sits around mid-scale, and acceleration is offset by 8 g at
 * 4096 counts per g. Clamp16 rounds and clamps every word.
 */
#include "emulator/wireless/TransmitterSignal.h"

#include <algorithm>
#include <cmath>

namespace qlt::emu::transmitter {

namespace {
uint16_t Clamp16(double raw) {
  return static_cast<uint16_t>(std::clamp(std::round(raw), 0.0, 65535.0));
}
}  // namespace

double TestSignalMv(uint8_t config2, double t) {
  if ((config2 & 0x02) == 0) return 0.0;
  if ((config2 & 0x01) == 0) return 1.0;
  return std::fmod(t, 1.0) < 0.5 ? 1.0 : -1.0;
}

uint16_t BiopotentialWord(double mv, uint8_t set, uint8_t code, uint8_t config2, double t) {
  const double range = code == 0x06 ? 50.0 : code == 0x05 ? 25.0 : 200.0;
  if ((set & 0x80) || (set & 0x07) == 1) mv = 0.0;
  if ((set & 0x07) == 5) mv = TestSignalMv(config2, t);
  // With code 0x06 and 5 mV, (50 - 5) x 65535 / 100 = 29490.75, which rounds to 29491.
  return Clamp16((range - mv) * 65535.0 / (2.0 * range));
}

uint16_t RespirationWord(double units, bool on) {
  return on ? Clamp16(32768.0 + 2.0 * units) : 32768;
}

uint16_t AccelerometerWord(double g, bool off) {
  return Clamp16(((off ? 0.0 : g) + 8.0) * 4096.0);
}

}  // namespace qlt::emu::transmitter
