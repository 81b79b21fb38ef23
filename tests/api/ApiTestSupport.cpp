/*
 * Implements the scripted read and the fixture steps. ReadData logs each call's capacity and asked
 * scans, then throws, defers to the streamed test driver, or fills the block from m_script. SetUp
 * installs a factory whose drivers append themselves to m_drivers, which OpenAndFind empties just
 * before the search.
 */
#include "api/ApiTestSupport.h"

#include <algorithm>
#include <new>

#include "util/Status.h"

namespace qlt::test {

qlt::CheckedStatus ScriptedReadDevice::ReadData(float* out, int capacity, int* numScans, int* markerScan, int* keepWaiting,
                                 std::string* markText) {
  m_capacities.push_back(capacity);
  m_asked.push_back(*numScans);
  if (m_beforeRead) m_beforeRead();
  if (m_throw) throw std::bad_alloc();
  if (m_streamed) return CTestDevice::ReadData(out, capacity, numScans, markerScan, keepWaiting, markText);
  // kAsAsked reports the scans asked; any other count is reported as is, even past the block: with
  // 3 channels and capacity 30, a count of 1000 writes only the first 30 floats.
  const int scans = m_script.scans == ReadScript::kAsAsked ? *numScans : m_script.scans;
  for (int s = 0; s < scans; ++s)
    for (int c = 0; c < m_numEnabled; ++c) {
      const long long at = static_cast<long long>(s) * m_numEnabled + c;
      if (at < capacity) out[at] = Value(m_base, s, c);
    }
  *numScans = scans;
  *markerScan = m_script.marker;
  *markText = m_script.mark;
  const int status = m_script.status;
  // A one-shot script turns to no scans and kNoData, so later reads find nothing there.
  if (m_scriptOnce) m_script = {0, qlt::kNoData, "", -1};
  return status;
}

void ApiTest::SetUp() {
  CloseQueltDevice();
  m_factory = std::make_unique<ScopedTestFactory>([this](int, const FoundUnit& unit) -> std::unique_ptr<CDevice> {
    // Bases grow with the drivers built: 100 for the first unit, 200 for the second.
    auto d = std::make_unique<ScriptedReadDevice>(unit, 100.0f * float(m_drivers.size() + 1));
    m_drivers.push_back(d.get());
    return d;
  });
  m_bus = std::make_unique<ScopedBus>();
}

void ApiTest::TearDown() {
  CloseQueltDevice();
  platform::SetTraceLogPath("");
  m_bus.reset();
  m_factory.reset();
}

void ApiTest::Attach(const std::vector<TestUnitConfig>& configs, uint16_t productId) {
  for (const TestUnitConfig& c : configs) {
    auto unit = std::make_shared<EmulatedTestUnit>(productId, c, "U" + std::to_string(m_units.size()));
    m_units.push_back(unit);
    m_bus->bus().Add(unit);
  }
}

void ApiTest::OpenAndFind() {
  ASSERT_TRUE(OpenQueltDevice(nullptr));
  m_drivers.clear();
  int model = 0;
  char name[32], instance[32];
  ASSERT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
  ASSERT_EQ(DaqState.load(), 2);
}

void ApiTest::StartAcquiring(unsigned scansPerRead) {
  OpenAndFind();
  ASSERT_EQ(StartAcq(scansPerRead), 0);
  ASSERT_EQ(DaqState.load(), 3);
}

}  // namespace qlt::test
