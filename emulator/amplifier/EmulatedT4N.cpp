#include "emulator/amplifier/EmulatedT4N.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace qlt::emu {

namespace {
constexpr uint8_t kVendorIn = 0xC0;

struct Entry {
  EmulatedAmplifier::Model model;
  int code;
};
constexpr Entry kModels[] = {
    {{"QX-T4N", 0x010E, 4, 8}, 24},    {{"QX-ECG12v2", 0x010F, 8, 8}, 25}, {{"QX-BIO8v2", 0x0110, 8, 8}, 26},
    {{"QX-BIO4v2", 0x0111, 4, 8}, 27}, {{"QX-GSR", 0x011A, 1, 8}, 34},     {{"QX-ECG6", 0x011D, 2, 8}, 36},
};

const Entry& FindModel(uint16_t productId) {
  for (const Entry& e : kModels)
    if (e.model.productId == productId) return e;
  return kModels[0];
}
}  // namespace

EmulatedT4N::EmulatedT4N(uint16_t productId) : EmulatedAmplifier(FindModel(productId).model, Layout::kByRegister) {
  char serial[32];
  std::snprintf(serial, sizeof serial, "QX%02d-000001F1", FindModel(productId).code);
  SetSerialText(serial);

  OnControl(kVendorIn, 0x00, [this](const usb::UsbSetupPacket& s, uint8_t* data) { return Identity(s, data); });
  OnControl(kVendorIn, 0x01, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    LogRequest(0x01);
    SetDivider(s.wValue);
    SelectChannels(s.wIndex);
    QueueIn({});
    return Ack(s, data);
  });
  OnControl(kVendorIn, 0x02, [this](const usb::UsbSetupPacket& s, uint8_t* data) -> int32_t {
    const auto block = ReadBack();
    const size_t n = std::min<size_t>(s.wLength, block.size());
    if (data != nullptr) std::memcpy(data, block.data(), n);
    return static_cast<int32_t>(n);
  });
  OnControl(kVendorIn, 0x03, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    LogRequest(0x03);
    StopSampling();
    return Ack(s, data);
  });
  OnControl(kVendorIn, 0x04, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    StartSampling(s.wValue);
    return Ack(s, data);
  });
  OnControl(kVendorIn, 0x05, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    SetSyncOutput((s.wValue & 1) != 0);
    return SyncReply(s, data);
  });
}

std::shared_ptr<EmulatedUnit> EmulatedT4N::Make(uint16_t productId) { return std::make_shared<EmulatedT4N>(productId); }

uint16_t EmulatedT4N::ProductIdOf(const std::string& modelName) {
  for (const Entry& e : kModels)
    if (modelName == e.model.name) return e.model.productId;
  return 0;
}

double EmulatedT4N::FirstModeDisplayMax(int input) const {
  const uint16_t pid = ProductId();
  const bool sensorInput = input == 0 && (pid == 0x010E || pid == 0x011A);
  return sensorInput ? 50.0 : 25.0;
}

}  // namespace qlt::emu
