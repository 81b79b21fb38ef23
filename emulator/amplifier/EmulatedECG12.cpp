/*
 * Emulates three older models with one class in the shifted layout, where Pick chooses the model
 * row by product id. The handlers set the channel mask (0x01), the scan divider (0x02) and the
 * sync output (0x0E), and answer the sync state (0x0D). The scan rate follows from the divider
 * through ScanRateOf.
 */
#include "emulator/amplifier/EmulatedECG12.h"

namespace qlt::emu {

namespace {
constexpr uint8_t kVendorIn = 0xC0;

constexpr EmulatedAmplifier::Model kModels[] = {
    {"QX-ECG12", 0x010B, 18, 8, 8}, {"QX-BIO8", 0x010C, 19, 8, 8}, {"QX-BIO4", 0x010D, 20, 4, 4}};
}  // namespace

EmulatedECG12::EmulatedECG12(uint16_t productId) : EmulatedAmplifier(Pick(kModels, productId), Layout::kShifted) {
  OnControl(kVendorIn, 0x01, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    LogRequest(0x01);
    // The mask comes from wIndex; wValue is not read here.
    SelectChannels(s.wIndex);
    return Ack(s, data);
  });
  OnControl(kVendorIn, 0x02, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    LogRequest(0x02);
    // This family takes the divider from wIndex, not wValue as the register-image units do.
    SetDivider(s.wIndex);
    return Ack(s, data);
  });
  OnControl(kVendorIn, 0x0E, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    SetSyncOutput((s.wValue & 1) != 0);
    return Ack(s, data);
  });
  OnControl(kVendorIn, 0x0D, [this](const usb::UsbSetupPacket& s, uint8_t* data) { return SyncReply(s, data); });
}

std::shared_ptr<EmulatedUnit> EmulatedECG12::Make(uint16_t productId) {
  return std::make_shared<EmulatedECG12>(productId);
}

uint16_t EmulatedECG12::ProductIdOf(const std::string& modelName) {
  return ProductIdIn(kModels, modelName);
}

double EmulatedECG12::FirstModeDisplayMax(int) const {
  // Every input of all three models shares the 200 mV first mode.
  return 200.0;
}

}  // namespace qlt::emu
