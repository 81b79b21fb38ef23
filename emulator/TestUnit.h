#pragma once
#include <cstdint>
#include <map>
#include <vector>

#include "emulator/EmulatedUnit.h"

namespace qlt::emu {

// A generic unit for the foundation's own tests.
// - Vendor OUT requests (0x40) are accepted in full and their data kept per request number.
// - Vendor IN requests (0xC0) answer a scripted reply for their request number when one is
//   set (cut to wLength), else the data of the last OUT request with that number, else the
//   8 setup bytes repeated up to wLength.
// - StartCounting streams the counting pattern (stream byte i is i modulo 256).
class TestUnit : public EmulatedUnit {
 public:
  explicit TestUnit(uint16_t productId, uint16_t maxPacketSize = 64);

  void SetReply(uint8_t request, std::vector<uint8_t> reply);
  void StartCounting(uint32_t bytesPerSecond, uint32_t bytesPerScan = 1);

 protected:
  int32_t HandleControl(const usb::UsbSetupPacket& setup, uint8_t* data) override;
  void ProduceScans(uint64_t firstScan, size_t count, uint8_t* out) override;

 private:
  std::map<uint8_t, std::vector<uint8_t>> m_replies;
  std::map<uint8_t, std::vector<uint8_t>> m_lastOut;
  uint32_t m_bytesPerScan = 1;
};

}  // namespace qlt::emu
