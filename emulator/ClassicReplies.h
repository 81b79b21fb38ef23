#pragma once
#include <cstdint>
#include <string>

#include "platform/usb/UsbBackend.h"

namespace qlt::emu {

// Replies that the classic units and the amplifiers give alike.

// The identity block of request 0x00 (value 0x0BF0): a USB string descriptor whose text is
// `lead` (by default a first character the host skips) followed by the serial text (at most
// 31 characters together), cut to wLength. Stalls for another value.
int32_t IdentityReply(const std::string& serialText, const usb::UsbSetupPacket& setup, uint8_t* data,
                      const char* lead = "S");

// The answer to a set request: up to wLength (at most 8) zero bytes.
int32_t AckSetRequest(const usb::UsbSetupPacket& setup, uint8_t* data);

}  // namespace qlt::emu
