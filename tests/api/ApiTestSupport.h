#pragma once
// Fixture for the export tests: a virtual clock, an emulated bus of test units, and a driver
// factory that builds read-scripted test drivers so a test decides what each unit's read
// delivers.
#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QltDaq.h"
#include "platform/Clock.h"
#include "platform/Trace.h"
#include "qltDAQ.h"
#include "support/TestDevices.h"

namespace qlt::test {

// What one unit's next reads deliver.
struct ReadScript {
  static constexpr int kAsAsked = INT_MIN;
  int scans = kAsAsked;  // scans reported
  int status = 0;
  std::string mark;
  int marker = -1;  // the marked scan reported
};

// The test driver with a scripted read: scan s, channel c of the unit's block holds
// base + 10 * s + c. Writes stay inside the capacity it is given, as a driver's must.
class ScriptedReadDevice : public CTestDevice {
 public:
  ScriptedReadDevice(const FoundUnit& unit, float base) : CTestDevice(unit), m_base(base) {}

  qlt::CheckedStatus ReadData(float* out, int capacity, int* numScans, int* markerScan, int* keepWaiting,
               std::string* markText) override;

  static float Value(float base, int scan, int channel) { return base + 10.0f * scan + channel; }

  float m_base;
  bool m_streamed = false;  // read the unit's stream as the test driver does
  bool m_throw = false;     // the read runs out of memory
  std::function<void()> m_beforeRead;  // runs first in every read (a read that waits for its scans)
  ReadScript m_script;
  bool m_scriptOnce = false;  // after one call the script turns to nothing there (-3, no scan)
  std::vector<int> m_capacities;  // capacity of every read, in order
  std::vector<int> m_asked;       // scans asked by every read
};

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Puts test units with these configurations on the bus, in order.
  void Attach(const std::vector<TestUnitConfig>& configs, uint16_t productId = kPidSyncClass0);
  // Open + FindHardware; expects success.
  void OpenAndFind();
  // Open + FindHardware + StartAcq(scansPerRead); expects success.
  void StartAcquiring(unsigned scansPerRead);

  platform::ScopedVirtualClock m_clock;
  std::unique_ptr<ScopedTestFactory> m_factory;
  std::unique_ptr<ScopedBus> m_bus;
  std::vector<std::shared_ptr<EmulatedTestUnit>> m_units;
  // Drivers built by the last search, in discovery order (owned by the module).
  std::vector<ScriptedReadDevice*> m_drivers;
};

}  // namespace qlt::test
