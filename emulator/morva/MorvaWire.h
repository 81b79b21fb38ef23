#pragma once
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/usb/UsbBackend.h"

namespace qlt::emu::morva {

// The stream configuration both Morva units take with command '2' (64 bytes, little-endian):
// bytes 0-3 the scan divider (scans per second = 400000 / divider), 8-11 the channel mask,
// 24-27 the recording length in scans (0: unlimited).
struct StreamConfig {
  uint32_t divider = 0;
  uint32_t mask = 0;
  uint32_t length = 0;
  double ScanRate() const { return divider > 0 ? 400000.0 / divider : 0.0; }

  static uint32_t U32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
  }
  static StreamConfig Decode(const uint8_t* data, size_t length) {
    StreamConfig c;
    if (data == nullptr || length < 28) return c;
    c.divider = U32(data);
    c.mask = U32(data + 8);
    c.length = U32(data + 24);
    return c;
  }
};

// Answers an IN request with `bytes`, cut to wLength.
inline int32_t CopyReply(const uint8_t* bytes, size_t size, const usb::UsbSetupPacket& s, uint8_t* data) {
  const size_t n = std::min<size_t>(s.wLength, size);
  if (data != nullptr && n > 0) std::memcpy(data, bytes, n);
  return static_cast<int32_t>(n);
}

// The self-check reply both units give to IN request 0x02.
constexpr uint8_t kSelfCheckReply[8] = {0x01, 0x00, 0xFF, 0x10, 0x00, 0x00, 0x00, 0x0A};

}  // namespace qlt::emu::morva
