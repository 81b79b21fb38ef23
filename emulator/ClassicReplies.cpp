/*
 * Builds the two control replies shared by the classic units: the identity string descriptor and
 * the zero-filled acknowledgement of a set request.
 */
#include "emulator/ClassicReplies.h"

#include <algorithm>
#include <cstring>

#include "emulator/EmulatedUnit.h"

namespace qlt::emu {

int32_t IdentityReply(const std::string& serialText, const usb::UsbSetupPacket& s, uint8_t* data, const char* lead) {
  if (s.wValue != 0x0BF0) return kStall;
  uint8_t block[64] = {};
  const std::string text = std::string(lead) + serialText;
  const size_t chars = std::min<size_t>(text.size(), 31);
  // Byte 0 is the descriptor length, byte 1 the string type 3, and each character takes two bytes
  // with the high byte zero; for example lead "S" with serial "1234" gives 5 characters and a
  // length of 12.
  block[0] = static_cast<uint8_t>(2 + 2 * chars);
  block[1] = 3;
  for (size_t i = 0; i < chars; ++i) block[2 + 2 * i] = static_cast<uint8_t>(text[i]);
  const size_t n = std::min<size_t>(s.wLength, sizeof block);
  if (data != nullptr) std::memcpy(data, block, n);
  return static_cast<int32_t>(n);
}

int32_t AckSetRequest(const usb::UsbSetupPacket& setup, uint8_t* data) {
  const uint16_t n = std::min<uint16_t>(setup.wLength, 8);
  if (data != nullptr && n > 0) std::memset(data, 0, n);
  return n;
}

}  // namespace qlt::emu
