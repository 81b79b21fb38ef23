#pragma once
// What an ADS1298-class front end makes of its registers, for the emulated units that carry
// one (the amplifiers, the biopotential sensor modules).
#include <cstdint>

namespace qlt::emu::frontend {

// Conversions per second from CONFIG1: (bit 7 set: 32000, clear: 16000) >> DR (bits 0-2); 0 for DR 7.
double DataRate(uint8_t config1);
// Gain of a channel from CHnSET bits 4-6 (0: 6, 1: 1, 2: 2, 3: 3, 4: 4, 5: 8, 6: 12).
int Gain(uint8_t chSet);
// Span R (+-R mV) of the 16 bits the unit sends: 2400 / gain / 2^(8 - h) for a range byte h of
// 4 to 8, else 2400 / gain (rangeByte < 0: the unit has no range byte).
double SpanMv(uint8_t chSet, int rangeByte);
// The internal test signal at t from CONFIG2: off (0) unless bit 4; +-1 mV (+-2 mV with bit 2)
// square wave at 2.048 MHz / 2^21 (bits 0-1 = 0) or 2^20 (1), DC at the positive level (3).
double TestSignalMv(uint8_t config2, double t);

}  // namespace qlt::emu::frontend
