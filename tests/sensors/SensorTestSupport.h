#pragma once
// A base unit with module ports on an emulated bus and its link, opened as a driver opens it.
// The unit answers nothing of its own: every request is the bank's or stalls.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "emulator/EmulatedBus.h"
#include "emulator/EmulatedUnit.h"
#include "emulator/sensors/ModulePortBank.h"
#include "platform/Clock.h"
#include "platform/usb/UsbBackend.h"
#include "qltBase/core/USB.h"

namespace sensors_test {

class PortUnit : public qlt::emu::EmulatedUnit {
 public:
  PortUnit(int ports, uint16_t packetSize) : EmulatedUnit(0x0200, packetSize), bank(ports) {}
  qlt::emu::ModulePortBank bank;
  std::vector<size_t> ownBulk;  // lengths of bulk OUT packets the bank did not take

 protected:
  int32_t HandleControl(const qlt::usb::UsbSetupPacket& s, uint8_t* data) override {
    return bank.Control(s, data).value_or(qlt::emu::kStall);
  }
  void OnBulkOut(uint8_t, const uint8_t* data, size_t length) override {
    if (!bank.BulkOut(data, length)) ownBulk.push_back(length);
  }
};

class PortFixture : public ::testing::Test {
 protected:
  void SetUp() override { Use(2, 64); }
  void TearDown() override {
    usb.CloseUsbDev();
    qlt::usb::SetBackend(nullptr);
  }
  // A fresh bus with a unit of `ports` ports and this bulk packet size, the link opened on it.
  void Use(int ports, uint16_t packetSize) {
    usb.CloseUsbDev();
    bus = std::make_shared<qlt::emu::EmulatedBus>();
    qlt::usb::SetBackend(bus);
    unit = std::make_shared<PortUnit>(ports, packetSize);
    bus->Add(unit);
    usb.SetPlace(nullptr, kNoModel);  // a new bus: the link finds its unit afresh
    ASSERT_EQ(usb.OpenDevice(0), 22);
    usb.m_maxPacketSize = packetSize;
  }
  // Requests as "0xNN value index" lines.
  std::vector<std::string> Wire() const {
    std::vector<std::string> lines;
    for (const auto& r : unit->Requests()) {
      char text[64];
      std::snprintf(text, sizeof text, "%s 0x%02X 0x%04X 0x%04X", r.requestType == 0x40 ? "OUT" : "IN", r.request,
                    r.value, r.index);
      lines.emplace_back(text);
    }
    return lines;
  }

  qlt::platform::ScopedVirtualClock clock;
  std::shared_ptr<qlt::emu::EmulatedBus> bus;
  std::shared_ptr<PortUnit> unit;
  CUSB usb;
};

}  // namespace sensors_test
