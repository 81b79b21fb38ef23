#pragma once
// Small pieces every family's emulated unit uses: the default input signal, raw words on the
// usual scales, little-endian fields, set-request replies and the identity string descriptor.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/usb/UsbBackend.h"

// Defines a const accessor of an emulated unit that reads `expr` under the unit's lock.
#define QLT_EMU_GETTER(Class, type, name, expr) \
  type Class::name() const {                    \
    std::lock_guard lock(Mutex());              \
    return expr;                                \
  }

namespace qlt::emu {

// The default signal of analog input k (0-based) at t seconds: a sine of k + 1 Hz whose
// amplitude is 10 % of `rangeHigh` (the high end of the input's first mode), centred on 0.
double DefaultSignal(int k, double t, double rangeHigh);

// A first mode's scale: value v1 at raw1, v2 at raw2 (the line through them). Word(v) is the
// raw word of value v, rounded and held to 0 ... 65535.
struct TwoPointScale {
  double v1, raw1, v2, raw2;
  uint16_t Word(double v) const;
};

// The 16-bit word of a value on a scale that spans -range (0) to +range (65535), rounded.
uint16_t BipolarRaw(double value, double range);

void PutLE16(uint8_t* p, uint16_t v);
uint16_t GetLE16(const uint8_t* p);
void PutLE32(uint8_t* p, uint32_t v);
uint32_t GetLE32(const uint8_t* p);

// A set request's reply: up to wLength (at most 8) zero bytes.
int32_t AckSet(const usb::UsbSetupPacket& setup, uint8_t* data);

// A reply of `bytes` into the request's data stage, cut to wLength; returns the count.
int32_t Reply(const usb::UsbSetupPacket& setup, uint8_t* data, const std::vector<uint8_t>& bytes);

// The 64-byte string descriptor of the identity block holding `text` (at most 31 characters,
// one UTF-16 unit each).
std::vector<uint8_t> StringDescriptor(const std::string& text);

}  // namespace qlt::emu
