/*
 * Emulates the Corpella on the shared register-image amplifier with one fixed model row, whatever
 * product id the constructor is given. The constructor sets the serial text and registers two
 * vendor handlers: request 0x01 stores the divider and the channel mask, and request 0x02 returns
 * the register block. Input 0 gets an amplitude fixed in codes rather than millivolts. Channel
 * kInvertedInput is negated before it is encoded.
 */
#include "emulator/amplifier/EmulatedCorpella.h"

namespace qlt::emu {

namespace {
constexpr uint8_t kVendorIn = 0xC0;
constexpr EmulatedAmplifier::Model kModel = {"Corpella", EmulatedCorpella::kProductId, 500, 4, 8};
}  // namespace

EmulatedCorpella::EmulatedCorpella(uint16_t) : EmulatedAmplifier(kModel, Layout::kByRegister) {
  SetSerialText("QX500-00001F1");
  // The divider from wValue is stored first; ChannelRequestReply then applies the mask from wIndex
  // and builds the reply.
  OnControl(kVendorIn, 0x01, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    SetDivider(s.wValue);
    return ChannelRequestReply(s, data, s.wIndex);
  });
  OnControl(kVendorIn, 0x02, [this](const usb::UsbSetupPacket& s, uint8_t* data) { return RegisterBlockReply(s, data); });
}

std::shared_ptr<EmulatedUnit> EmulatedCorpella::Make(uint16_t productId) {
  return std::make_shared<EmulatedCorpella>(productId);
}

double EmulatedCorpella::FirstModeDisplayMax(int input) const {
  return input == 0 ? 1200.0 : 200.0;
}

double EmulatedCorpella::InputAmplitude(int input) const {
  if (input != 0) return EmulatedAmplifier::InputAmplitude(input);
  // kRespirationCodes codes of the channel's span.
  return kRespirationCodes * 2.0 * RangeMv(0) / double(kFullScale24);
}

void EmulatedCorpella::PutChannelWord(int channel, double t, uint8_t* out) const {
  const double mv = ChannelMv(channel, t);
  // Negating the voltage makes this channel's code fall as its input rises.
  PutWord24In32(channel == kInvertedInput ? -mv : mv, RangeMv(channel), out);
}

}  // namespace qlt::emu
