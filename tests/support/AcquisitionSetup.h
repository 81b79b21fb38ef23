#pragma once
// Sets a driver up for acquisition through the settings record, as a start does: the unit's
// channels exported into a record, the speed and the enabled channels set, every channel in
// its first mode, then DeviceSetup for a unit that runs alone.
#include <cstdint>

#include "qltBase/config/AcquisitionSettings.h"
#include "qltBase/core/Device.h"

namespace qlt::test {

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

}  // namespace qlt::test
