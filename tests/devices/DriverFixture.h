#pragma once
// Fixture of the classic driver tests: a virtual clock, a fresh emulated bus per case, and the
// set-up a start makes from the settings record.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "config/SettingsTestSupport.h"
#include "emulator/EmulatedBus.h"
#include "platform/Clock.h"
#include "platform/Trace.h"
#include "platform/usb/UsbBackend.h"
#include "qltBase/config/AcquisitionSettings.h"
#include "qltBase/core/Device.h"

namespace qlt::test {

class DriverFixture : public ::testing::Test {
 protected:
  void SetUp() override { NewBus(); }
  void TearDown() override {
    m_dev.reset();
    qlt::usb::SetBackend(nullptr);
  }
  // Drops the driver and installs an empty bus (one per table case).
  void NewBus() {
    m_dev.reset();
    m_bus = std::make_shared<qlt::emu::EmulatedBus>();
    qlt::usb::SetBackend(m_bus);
  }
  template <class Unit, class... Args>
  std::shared_ptr<Unit> Add(Args&&... args) {
    auto unit = std::make_shared<Unit>(std::forward<Args>(args)...);
    m_bus->Add(unit);
    return unit;
  }
  // Builds the driver at USB index 0 and initialises it; expects `status`.
  template <class Driver>
  Driver& Init(int status = 0) {
    auto d = std::make_unique<Driver>(0);
    Driver& ref = *d;
    m_dev = std::move(d);
    EXPECT_EQ(ref.InitializeDevice(), status);
    return ref;
  }
  // The set-up of a start: speed, enabled channels, mode index per analog input (0 for all
  // when `modes` is empty).
  int Setup(CDevice& d, double speed, uint64_t analogMask, uint32_t dacMask, uint32_t digInMask,
            const std::vector<int>& modes = {}) {
    CAcquisitionSettings settings;
    d.GetAcquisitionSettings(settings);
    settings.m_samplingSpeed = speed;
    settings.m_analogMask = analogMask;
    settings.m_dacMask = dacMask;
    settings.m_digInMask = digInMask;
    for (size_t i = 0; i < settings.m_analogInputSettings.size(); ++i)
      settings.m_analogInputSettings[i].m_modeIndex = i < modes.size() ? modes[i] : 0;
    for (auto& rec : settings.m_dacOutputSettings) rec.m_modeIndex = 0;
    return d.DeviceSetup(settings, 1);
  }
  // Reads `scans` scans of `perScan` values with the caller's marker; expects status 0.
  std::vector<float> Read(CDevice& d, int scans, int perScan, int* marker = nullptr, std::string* mark = nullptr) {
    std::vector<float> out(size_t(scans * perScan), -999.0f);
    int got = scans, localMarker = 0, keep = 1;
    EXPECT_EQ(d.ReadData(out.data(), int(out.size()), &got, marker ? marker : &localMarker, &keep, mark), 0);
    EXPECT_EQ(got, scans);
    return out;
  }
  // The trace lines written while `body` runs that start with `prefix`.
  template <class Body>
  std::string TraceLines(const std::string& prefix, Body body) {
    settings_test::TempDir dir;
    const std::string path = dir.Write("trace.txt", "");
    qlt::platform::SetTraceLogPath(path);
    body();
    qlt::platform::SetTraceLogPath("");
    std::ifstream in(path, std::ios::binary);
    std::string mine;
    for (std::string line; std::getline(in, line);)
      if (line.rfind(prefix, 0) == 0) mine += line + "\n";
    return mine;
  }

  qlt::platform::ScopedVirtualClock m_clock;
  std::shared_ptr<qlt::emu::EmulatedBus> m_bus;
  std::unique_ptr<CDevice> m_dev;
};

}  // namespace qlt::test
