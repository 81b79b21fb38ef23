#pragma once
// How the wireless ECG transmitter turns its inputs into the 16-bit words it sends, for the
// emulated receivers and the emulated wireless sensor module.
#include <cstddef>
#include <cstdint>

namespace qlt::emu::transmitter {

// Bytes of the configuration block the transmitter reads.
constexpr std::size_t kConfig2 = 7;
constexpr std::size_t kCh1Set = 9;
constexpr std::size_t kResp1 = 14;
constexpr std::size_t kFirstCode = 17;
constexpr std::size_t kAccelRate = 21;

// Amplitudes of the default signal: 10 % of the first modes' display maxima.
constexpr double kBiopotentialMv = 5.0;
constexpr double kRespirationUnits = 120.0;  // of the hosts' "Respiration " mode (display 1200)
constexpr double kAccelerationG = 1.0;

// A biopotential input reading `mv`: CHnSET `set` (bits 0-2 = 1 shorted, 5 the internal test
// signal, bit 7 powered down) and range code `code` (0x06 +-50 mV, 0x05 +-25 mV, else
// +-200 mV); inverted, word 0 at the positive end. CONFIG2 (byte 7) drives the test signal:
// bit 1 switches it on (0 mV while off), bit 0 makes it a +-1 mV square at 1 Hz (else +1 mV DC).
uint16_t BiopotentialWord(double mv, uint8_t set, uint8_t code, uint8_t config2, double t);
// The front end's internal test signal at t from CONFIG2, as above.
double TestSignalMv(uint8_t config2, double t);
// The respiration input, measured on the front end's first input while RESP1 (byte 14) has
// its demodulation and modulation bits (7 and 6) set: 2 counts per unit of "Respiration "
// around mid-scale, 32768 + round(2 x units). Mid-scale while respiration is off.
uint16_t RespirationWord(double units, bool on);
inline bool RespirationOn(uint8_t resp1) { return (resp1 & 0xC0) == 0xC0; }
// An accelerometer axis: round((g + 8) x 4096), clamped; 0 g while `off`.
uint16_t AccelerometerWord(double g, bool off);
// The accelerometer is off for this rate byte (0x0F, or 0 before any block).
inline bool AccelerometerOff(uint8_t rateByte) { return rateByte == 0x0F || rateByte == 0; }

}  // namespace qlt::emu::transmitter
