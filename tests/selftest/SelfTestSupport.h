#pragma once
// Fixture of the self-test tests: an emulated unit on its own bus that fills every read at
// once, its driver initialised, virtual time, a scripted operator UI, and every status text
// the test announced.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "emulator/EmulatedBus.h"
#include "platform/Clock.h"
#include "platform/ui/ScriptedUi.h"
#include "platform/usb/UsbBackend.h"
#include "qltBase/core/Device.h"
#include "util/Status.h"

namespace selftest_test {

// How often `part` occurs in `text`.
inline size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

template <class Driver, class Unit>
class SelfTestFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    m_bus = std::make_shared<qlt::emu::EmulatedBus>();
    qlt::usb::SetBackend(m_bus);
    m_ui = std::make_shared<qlt::ui::ScriptedUi>();
    qlt::ui::SetUi(m_ui);
    CDevice::SetEventObserver([this](const CDevice&, wxEventType type, const std::string& text) {
      if (type == EVT_DEVICE_STATUS) m_steps.push_back(text);
    });
  }
  void TearDown() override {
    CDevice::SetEventObserver({});
    if (m_dev) m_dev->m_usb.Stop();
    m_dev.reset();
    qlt::ui::SetUi(nullptr);
    qlt::usb::SetBackend(nullptr);
  }
  // The unit with this product id, and its driver initialised over it.
  Driver& Start(uint16_t productId) {
    m_unit = std::make_shared<Unit>(productId);
    m_unit->SetPacing(qlt::emu::StreamPacing::kUnpaced);
    m_bus->Add(m_unit);
    m_dev = std::make_unique<Driver>(0);
    EXPECT_EQ(m_dev->InitializeDevice(), qlt::kOk);
    m_unit->ClearRequests();
    m_unit->ClearBulkOut();
    return *m_dev;
  }
  // Runs the self-test; it returns 0 whatever the outcome.
  void Run() {
    m_steps.clear();
    EXPECT_EQ(m_dev->RunHardwareTest(), 0);
  }
  // The status text of the first announced step that contains `part`, or empty.
  std::string StepWith(const std::string& part) const {
    for (const auto& s : m_steps)
      if (s.find(part) != std::string::npos) return s;
    return {};
  }
  // From the next run on, every announced status text is kept and `action` runs with the
  // attempt's number (from 1) whenever `attemptText` is announced, before that attempt's capture.
  void OnAttempt(const std::string& attemptText, std::function<void(int attempt)> action) {
    m_attempts = 0;
    CDevice::SetEventObserver([this, attemptText, action](const CDevice&, wxEventType, const std::string& text) {
      m_steps.push_back(text);
      if (text == attemptText) action(++m_attempts);
    });
  }
  // A streaming link (the reader thread runs and the unit sends), as during an acquisition.
  void StartStreaming() {
    ASSERT_EQ(m_dev->CheckDevice(), qlt::kOk);  // opens the link
    m_unit->StartStream(16, 1000.0);
    ASSERT_EQ(m_dev->m_usb.StartRecordingDataFromDevice(16000, 0), qlt::kOk);
  }

  qlt::platform::ScopedVirtualClock m_clock;
  std::shared_ptr<qlt::emu::EmulatedBus> m_bus;
  std::shared_ptr<qlt::ui::ScriptedUi> m_ui;
  std::shared_ptr<Unit> m_unit;
  std::unique_ptr<Driver> m_dev;
  std::vector<std::string> m_steps;
  int m_attempts = 0;  // announcements of OnAttempt's text
};

}  // namespace selftest_test
