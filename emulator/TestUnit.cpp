/*
 * A generic emulated unit for tests. It keeps the data of each vendor OUT request by request
 * number and answers vendor IN requests from a scripted reply, else from that stored OUT data,
 * else from the setup bytes themselves. After StartCounting, its stream carries a running byte
 * count. SetReply and StartCounting take the unit's lock before changing the state that the
 * request handler and the stream read.
 */
#include "emulator/TestUnit.h"

#include <algorithm>
#include <cstring>

namespace qlt::emu {

TestUnit::TestUnit(uint16_t productId, uint16_t maxPacketSize) : EmulatedUnit(productId, maxPacketSize) {}

void TestUnit::SetReply(uint8_t request, std::vector<uint8_t> reply) {
  std::lock_guard lock(Mutex());
  m_replies[request] = std::move(reply);
}

void TestUnit::StartCounting(uint32_t bytesPerSecond, uint32_t bytesPerScan) {
  // A zero scan size would divide by zero in the rate below, so it is raised to 1.
  if (bytesPerScan == 0) bytesPerScan = 1;
  std::lock_guard lock(Mutex());
  m_bytesPerScan = bytesPerScan;
  // The scan rate is bytes per second over bytes per scan. For example, 1000 B/s in 4-byte scans
  // gives 250 scans per second.
  StartStream(bytesPerScan, double(bytesPerSecond) / bytesPerScan);
}

int32_t TestUnit::HandleControl(const usb::UsbSetupPacket& setup, uint8_t* data) {
  const uint16_t length = setup.wLength;
  const uint8_t type = setup.bmRequestType;
  if (type == 0x40) {
    m_lastOut[setup.bRequest].assign(data, data + length);
    return length;
  }
  if (type != 0xC0) return kStall;
  const std::vector<uint8_t>* source = nullptr;
  if (auto it = m_replies.find(setup.bRequest); it != m_replies.end()) source = &it->second;
  else if (auto jt = m_lastOut.find(setup.bRequest); jt != m_lastOut.end()) source = &jt->second;
  if (source) {
    const size_t n = std::min<size_t>(source->size(), length);
    if (n) std::memcpy(data, source->data(), n);
    return int32_t(n);
  }
  uint8_t raw[sizeof setup];
  std::memcpy(raw, &setup, sizeof raw);
  // With no stored data, the 8 setup bytes repeat: byte i of the reply is setup byte i mod 8.
  for (uint16_t i = 0; i < length; ++i) data[i] = raw[i % sizeof raw];
  return length;
}

void TestUnit::ProduceScans(uint64_t firstScan, size_t count, uint8_t* out) {
  // Scan s starts at stream byte s × bytesPerScan. For example, scan 2 of 3-byte scans writes 6,
  // 7, 8, and byte 256 wraps to 0 through the uint8_t cast.
  uint64_t byte = firstScan * m_bytesPerScan;
  const size_t n = count * m_bytesPerScan;
  for (size_t i = 0; i < n; ++i) out[i] = uint8_t(byte++);
}

}  // namespace qlt::emu
