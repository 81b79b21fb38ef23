/*
 * Turns front-end register bytes into physical quantities: conversion rate, channel gain, the
 * millivolt span of a 16-bit word, and the test square wave's level at a time t. The functions
 * hold no state and call only each other.
 */
#include "emulator/amplifier/FrontEndScale.h"

#include <cmath>

namespace qlt::emu::frontend {

namespace {
constexpr double kClockHz = 2048000.0;
constexpr int kGains[8] = {6, 1, 2, 3, 4, 8, 12, 12};
}  // namespace

double DataRate(uint8_t config1) {
  const int dr = config1 & 0x07;
  // For example, CONFIG1 0x86 gives 32000 / 2^6 = 500 conversions per second.
  return dr == 7 ? 0.0 : ((config1 & 0x80) ? 32000.0 : 16000.0) / double(1 << dr);
}

int Gain(uint8_t chSet) {
  return kGains[(chSet >> 4) & 0x07];
}

double SpanMv(uint8_t chSet, int rangeByte) {
  const double full = 2400.0 / Gain(chSet);
  return (rangeByte >= 4 && rangeByte <= 8) ? full / double(1 << (8 - rangeByte)) : full;
}

double TestSignalMv(uint8_t config2, double t) {
  if ((config2 & 0x10) == 0) return 0.0;
  const double amp = (config2 & 0x04) ? 2.0 : 1.0;
  const int freq = config2 & 0x03;
  if (freq == 3) return amp;
  // Freq 0 gives 2048000 / 2^21, about 0.977 Hz. Freq 1 gives twice that.
  const double hz = kClockHz / double(1u << (freq == 1 ? 20 : 21));
  const double phase = t * hz - std::floor(t * hz);
  return phase < 0.5 ? amp : -amp;
}

}  // namespace qlt::emu::frontend
