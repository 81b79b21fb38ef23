#pragma once
// Fixture of the wireless receiver driver tests: the emulated receiver and transmitter on
// their own bus, the driver over it and a scripted operator UI (keys, message boxes).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "devices/AmplifierTestSupport.h"
#include "emulator/wireless/EmulatedWirelessReceiver.h"
#include "platform/ui/ScriptedUi.h"

namespace wireless_test {

template <class Driver>
class ReceiverFixture : public amplifier_test::AmplifierFixture<Driver, qlt::emu::EmulatedWirelessReceiver> {
  using Base = amplifier_test::AmplifierFixture<Driver, qlt::emu::EmulatedWirelessReceiver>;

 protected:
  void SetUp() override {
    Base::SetUp();
    m_ui = std::make_shared<qlt::ui::ScriptedUi>();
    qlt::ui::SetUi(m_ui);
  }
  void TearDown() override {
    Base::TearDown();
    qlt::ui::SetUi(nullptr);
  }
  Driver& Found(const char* name) {
    this->AddUnit(qlt::emu::EmulatedWirelessReceiver::ProductIdOf(name));
    return this->Initialized();
  }
  void HoldShiftCtrl(bool held) {
    m_ui->SetKeyDown(qlt::ui::Key::kShift, held);
    m_ui->SetKeyDown(qlt::ui::Key::kControl, held);
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& p : m_ui->Prompts(qlt::ui::ScriptedUi::Kind::kMessageBox)) out.push_back(p.text);
    return out;
  }
  std::shared_ptr<qlt::ui::ScriptedUi> m_ui;
};

}  // namespace wireless_test
