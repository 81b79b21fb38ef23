#pragma once
// A VX2 link for the output engine's and the firmware update's tests: every request and bulk
// chunk is recorded and handed to the emulated outputs and peripheral controller, as the
// emulated VX2 hands them on. Faults: a request letter or the nth request refused, the nth bulk
// chunk failing.
#include <cstdint>
#include <string>
#include <vector>

#include "emulator/vx2/EmulatedM451.h"
#include "emulator/vx2/EmulatedVX2Outputs.h"
#include "qltBase/devices/vx2/VX2Link.h"

namespace vx2test {

struct Sent {
  uint8_t request;
  uint16_t value;
  uint16_t index;
  std::vector<uint8_t> data;
};

class LoopLink : public vx2::UnitLink {
 public:
  qlt::emu::EmulatedVX2Outputs outputs;
  qlt::emu::EmulatedM451 m451;
  std::vector<Sent> sent;
  std::vector<std::vector<uint8_t>> chunks;
  bool open = true;
  uint8_t refuse = 0;       // a request letter the unit refuses
  int refuseAt = -1;        // index of the request the unit refuses (from the last Clear)
  int failChunk = -1;       // index of the bulk chunk that fails (from the start)
  int corruptChunk = -1;    // index of a chunk whose first byte arrives altered
  double now = 0;           // stream time of the requests

  bool IsOpen() const override { return open; }
  qlt::CheckedBool VendorOut(uint8_t request, uint16_t value, uint16_t index, const uint8_t* data, uint16_t length) override {
    sent.push_back({request, value, index, std::vector<uint8_t>(data, data + length)});
    if (request == refuse || static_cast<int>(sent.size()) - 1 == refuseAt) return false;
    if (request == 'H') return true;  // the wireless update's start: the unit takes it
    qlt::usb::UsbSetupPacket setup{0x40, request, value, index, length};
    if (const auto taken = m451.HandleOut(setup, data)) return *taken;
    return outputs.HandleOut(setup, data, now);
  }
  qlt::CheckedBool BulkOut(const uint8_t* data, size_t length) override {
    const int n = static_cast<int>(chunks.size());
    chunks.emplace_back(data, data + length);
    if (n == failChunk) return false;
    std::vector<uint8_t> arrived(data, data + length);
    if (n == corruptChunk && !arrived.empty()) arrived[0] ^= 0x5A;
    if (m451.Receiving())
      m451.HandleBulk(arrived.data(), arrived.size());
    else
      outputs.HandleBulk(arrived.data(), arrived.size());
    return true;
  }

  // The request letters sent, in order.
  std::string Letters() const {
    std::string s;
    for (const Sent& x : sent) s += static_cast<char>(x.request);
    return s;
  }
  const Sent* Last(uint8_t request) const {
    for (auto it = sent.rbegin(); it != sent.rend(); ++it)
      if (it->request == request) return &*it;
    return nullptr;
  }
  void Clear() {
    sent.clear();
    chunks.clear();
  }
};

inline uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
inline uint16_t Le16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

}  // namespace vx2test
