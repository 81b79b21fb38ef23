/*
 * Emulates six register-image models with one class, where Pick chooses the model row by product
 * id. The constructor registers request 0x01, which stores the divider and then the mask, request
 * 0x02, the register block, and request 0x05, which sets the sync output from bit 0 before
 * replying with the sync state. The first-mode range singles out the sensor input of two models.
 */
#include "emulator/amplifier/EmulatedT4N.h"

#include <algorithm>
#include <cstring>

namespace qlt::emu {

namespace {
constexpr uint8_t kVendorIn = 0xC0;

constexpr EmulatedAmplifier::Model kModels[] = {
    {"QX-T4N", 0x010E, 24, 4, 8},    {"QX-ECG12v2", 0x010F, 25, 8, 8}, {"QX-BIO8v2", 0x0110, 26, 8, 8},
    {"QX-BIO4v2", 0x0111, 27, 4, 8}, {"QX-GSR", 0x011A, 34, 1, 8},     {"QX-ECG6", 0x011D, 36, 2, 8},
};
}  // namespace

EmulatedT4N::EmulatedT4N(uint16_t productId) : EmulatedAmplifier(Pick(kModels, productId), Layout::kByRegister) {
  OnControl(kVendorIn, 0x01, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    SetDivider(s.wValue);
    return ChannelRequestReply(s, data, s.wIndex);
  });
  OnControl(kVendorIn, 0x02, [this](const usb::UsbSetupPacket& s, uint8_t* data) { return RegisterBlockReply(s, data); });
  OnControl(kVendorIn, 0x05, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    // Only bit 0 of wValue switches the output; SyncReply then reports the sync input.
    SetSyncOutput((s.wValue & 1) != 0);
    return SyncReply(s, data);
  });
}

std::shared_ptr<EmulatedUnit> EmulatedT4N::Make(uint16_t productId) {
  return std::make_shared<EmulatedT4N>(productId);
}

uint16_t EmulatedT4N::ProductIdOf(const std::string& modelName) {
  return ProductIdIn(kModels, modelName);
}

double EmulatedT4N::FirstModeDisplayMax(int input) const {
  const uint16_t pid = ProductId();
  // Only input 0 of the QX-T4N (0x010E) and QX-GSR (0x011A) counts as the sensor: input 0 of a
  // QX-ECG6 gets 25.
  const bool sensorInput = input == 0 && (pid == 0x010E || pid == 0x011A);
  return sensorInput ? 50.0 : 25.0;
}

}  // namespace qlt::emu
