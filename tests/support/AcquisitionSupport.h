#pragma once
// Helpers of the driver and end-to-end tests: a driver set up for acquisition as a start does,
// scans pushed on an emulated unit handed to the host's reader before a read, and what the host
// then reads of them.
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "emulator/EmulatedUnit.h"
#include "qltBase/config/AcquisitionSettings.h"
#include "qltBase/core/Device.h"
#include "qltDAQ.h"

namespace qlt::test {

// The unit's channels exported into a settings record, the speed and the enabled channels
// set, every channel in its first mode, then DeviceSetup for a unit that runs alone.
inline int SetUpAlone(CDevice& d, double speed, uint64_t analogMask, uint32_t dacMask, uint32_t digInMask = 0) {
  CAcquisitionSettings settings;
  d.GetAcquisitionSettings(settings);
  settings.m_samplingSpeed = speed;
  settings.m_analogMask = analogMask;
  settings.m_dacMask = dacMask;
  settings.m_digInMask = digInMask;
  for (auto& rec : settings.m_analogInputSettings) rec.m_modeIndex = 0;
  for (auto& rec : settings.m_dacOutputSettings) rec.m_modeIndex = 0;
  return d.DeviceSetup(settings, 1);
}

// Waits until `done` holds, looking every 100 us; false when it did not within 30 s of real
// time, a bound only a hung thread reaches (a loaded machine stretches what a test waits for,
// never what it checks).
template <class Pred>
bool AwaitCondition(Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

// Pushes scans on an on-demand unit until the host's reader thread has taken the unit's first
// `bytes` bulk IN bytes (counted from the unit's making) off the wire and handed them on to its
// ring, which it has done once it comes back for its next read (AwaitCondition's bound). A
// read that follows then finds them without turning the virtual clock, which on a loaded machine
// could run through a wait bound before the reader thread was scheduled. Scans the unit sampled
// but the reader has not read yet (a paced stretch before) count: the pushes only make up what
// the unit holds short of `bytes`. False when the bound ran out.
inline bool PushUntilHandedOn(emu::EmulatedUnit& unit, uint64_t bytes, uint64_t bytesPerScan) {
  const uint64_t read = unit.BytesRead();
  if (bytes > read) unit.PushScans((bytes - read + bytesPerScan - 1) / bytesPerScan);
  return AwaitCondition([&unit, bytes] { return unit.BytesHandedOn() >= bytes; });
}

// Pushes `scans` scans of `bytesPerScan` bytes on an on-demand unit and waits until the host's
// reader thread has handed them on, as PushUntilHandedOn. They are counted from what the reader
// has read: on a unit that holds scans the reader has not read yet, it waits for fewer of the
// scans pushed.
inline bool PushToReader(emu::EmulatedUnit& unit, uint64_t scans, uint64_t bytesPerScan) {
  return PushUntilHandedOn(unit, unit.BytesRead() + scans * bytesPerScan, bytesPerScan);
}

// The second of the two values of every scan the host's reader has received from `unit`
// (`bytesPerScan` bytes a scan), read in one ReadDataFromDevice, by the unit's scan number: the
// driver skips the unit's scan 0, which reads 0. Empty when the read did not give them all.
inline std::vector<float> SecondValueOfEveryScan(const emu::EmulatedUnit& unit, uint64_t bytesPerScan) {
  const int scans = static_cast<int>(unit.BytesRead() / bytesPerScan) - 1;
  if (scans <= 0) return {};
  std::vector<float> values(size_t(2 * scans), -99.0f);
  int got = scans, marker = -1;
  char text[32] = {};
  if (ReadDataFromDevice(&got, &marker, text, sizeof text, values.data(), int(values.size())) != 0 || got != scans)
    return {};
  std::vector<float> byScan{0.0f};
  for (int v = 0; v < scans; ++v) byScan.push_back(values[size_t(2 * v + 1)]);
  return byScan;
}

}  // namespace qlt::test
