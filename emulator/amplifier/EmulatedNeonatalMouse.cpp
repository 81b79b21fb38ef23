/*
 * Emulates the NeoNatal Mouse on the shared register-image amplifier. Pick chooses its single
 * model row. The constructor registers request 0x01, which stores the divider from wValue and then
 * the mask from wIndex, and request 0x02, the register block. Input 0, the respiration input, gets
 * the 1200 first mode and a fixed 5.6 mV sine. The others keep the base amplitude and the 200 mV
 * mode. Each word is encoded against its channel's range.
 */
#include "emulator/amplifier/EmulatedNeonatalMouse.h"

namespace qlt::emu {

namespace {
constexpr uint8_t kVendorIn = 0xC0;

// The respiration input's sine: its rate of change reads +-120 in "Respiration " at 4000
// scans a second.
constexpr double kRespirationMv = 5.6;
constexpr EmulatedAmplifier::Model kModels[] = {{"NeoNatal Mouse", 0x011C, 35, 4, 8}};
}  // namespace

EmulatedNeonatalMouse::EmulatedNeonatalMouse(uint16_t productId)
    : EmulatedAmplifier(Pick(kModels, productId), Layout::kByRegister) {
  OnControl(kVendorIn, 0x01, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    SetDivider(s.wValue);
    return ChannelRequestReply(s, data, s.wIndex);
  });
  OnControl(kVendorIn, 0x02, [this](const usb::UsbSetupPacket& s, uint8_t* data) { return RegisterBlockReply(s, data); });
}

std::shared_ptr<EmulatedUnit> EmulatedNeonatalMouse::Make(uint16_t productId) {
  return std::make_shared<EmulatedNeonatalMouse>(productId);
}

uint16_t EmulatedNeonatalMouse::ProductIdOf(const std::string& modelName) {
  return ProductIdIn(kModels, modelName);
}

double EmulatedNeonatalMouse::FirstModeDisplayMax(int input) const {
  // Input 0 is the respiration mode; the others are ECG.
  return input == 0 ? 1200.0 : 200.0;
}

double EmulatedNeonatalMouse::InputAmplitude(int input) const {
  // Input 0's amplitude is fixed in millivolts rather than taken from its display range.
  return input == 0 ? kRespirationMv : EmulatedAmplifier::InputAmplitude(input);
}

void EmulatedNeonatalMouse::PutChannelWord(int channel, double t, uint8_t* out) const {
  // Unlike the Corpella, no input is inverted here.
  PutWord24In32(ChannelMv(channel, t), RangeMv(channel), out);
}

}  // namespace qlt::emu
