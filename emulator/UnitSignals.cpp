/*
 * Shared helpers for the emulated units. They give each input a default sine, map values to 16-bit
 * raw words by a bipolar span or a two-point line, read and write little-endian 16- and 32-bit
 * fields, and fill a request's data stage with zeros or given bytes, cut to wLength. They also
 * build a 64-byte USB string descriptor.
 */
#include "emulator/UnitSignals.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace qlt::emu {

double DefaultSignal(int k, double t, double rangeHigh) {
  // Input 0 is a 1 Hz sine and input 2 a 3 Hz sine, each with a peak of 0.1 × rangeHigh.
  return 0.1 * rangeHigh * std::sin(2.0 * std::numbers::pi * (k + 1) * t);
}

uint16_t BipolarRaw(double value, double range) {
  // A value of 0 on a ±2.5 span gives round(32767.5) = 32768. Values beyond ±range clamp to 0 or
  // 65535.
  const double raw = std::round((value + range) * 65535.0 / (2.0 * range));
  return static_cast<uint16_t>(std::clamp(raw, 0.0, 65535.0));
}

void PutLE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v & 0xFF);
  p[1] = static_cast<uint8_t>(v >> 8);
}

uint16_t GetLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

void PutLE32(uint8_t* p, uint32_t v) {
  PutLE16(p, static_cast<uint16_t>(v & 0xFFFF));
  PutLE16(p + 2, static_cast<uint16_t>(v >> 16));
}

uint32_t GetLE32(const uint8_t* p) { return GetLE16(p) | (uint32_t(GetLE16(p + 2)) << 16); }

int32_t AckSet(const usb::UsbSetupPacket& setup, uint8_t* data) {
  // At most 8 zero bytes. wLength 2 yields 2 bytes, and wLength 0 writes nothing and returns 0.
  const uint16_t n = std::min<uint16_t>(setup.wLength, 8);
  if (data != nullptr && n > 0) std::memset(data, 0, n);
  return n;
}

int32_t Reply(const usb::UsbSetupPacket& setup, uint8_t* data, const std::vector<uint8_t>& bytes) {
  const size_t n = std::min<size_t>(setup.wLength, bytes.size());
  if (data != nullptr && n > 0) std::memcpy(data, bytes.data(), n);
  return static_cast<int32_t>(n);
}

std::vector<uint8_t> StringDescriptor(const std::string& text) {
  std::vector<uint8_t> block(64, 0);
  const size_t chars = std::min<size_t>(text.size(), 31);
  // Byte 0 is the descriptor length, 2 + 2 per character ("ab" gives 6). Byte 1 is 3, the USB
  // string descriptor type. The remaining bytes up to 64 stay zero.
  block[0] = static_cast<uint8_t>(2 + 2 * chars);
  block[1] = 3;
  // Each byte of text becomes one UTF-16 unit with a zero high byte.
  for (size_t i = 0; i < chars; ++i) PutLE16(&block[2 + 2 * i], static_cast<uint8_t>(text[i]));
  return block;
}

}  // namespace qlt::emu

uint16_t qlt::emu::TwoPointScale::Word(double v) const {
  // The raw value lies on the line through (v1, raw1) and (v2, raw2). With 0 → 0 and 10 → 65535, a
  // value of 5 gives 32767.5, which rounds to 32768.
  const double raw = raw1 + (v - v1) * (raw2 - raw1) / (v2 - v1);
  return static_cast<uint16_t>(std::clamp(std::round(raw), 0.0, 65535.0));
}
