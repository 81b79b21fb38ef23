#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "emulator/EmulatedBus.h"
#include "emulator/TestUnit.h"
#include "platform/Clock.h"
#include "platform/Trace.h"
#include "platform/usb/UsbBackend.h"
#include "support/FileText.h"

// Waits (yielding, never sleeping) until `done` holds; gives up after 20 s of real time so a
// broken reader fails the test instead of hanging it.
template <class Pred>
bool WaitUntil(Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// An emulated bus installed as the process's backend, a virtual clock and a trace file.
class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_bus = std::make_shared<qlt::emu::EmulatedBus>();
    qlt::usb::SetBackend(m_bus);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    for (char& c : name)
      if (c == '/') c = '_';
    m_tracePath = qlt::test::ProcessTempPath("transport_" + name + ".log");
    qlt::platform::SetTraceLogPath(m_tracePath);
    qlt::platform::TraceTruncate();
  }
  void TearDown() override {
    qlt::platform::SetTraceLogPath("");
    std::remove(m_tracePath.c_str());
    qlt::usb::SetBackend(nullptr);
  }

  std::shared_ptr<qlt::emu::TestUnit> AddUnit(uint16_t productId, uint16_t maxPacketSize = 64) {
    auto unit = std::make_shared<qlt::emu::TestUnit>(productId, maxPacketSize);
    m_bus->Add(unit);
    return unit;
  }

  std::string TraceText() const {
    std::ifstream in(m_tracePath, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void ClearTrace() { qlt::platform::TraceTruncate(); }

  qlt::platform::ScopedVirtualClock m_clock;
  std::shared_ptr<qlt::emu::EmulatedBus> m_bus;
  std::string m_tracePath;
};
