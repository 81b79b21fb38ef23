/*
 * Adapts the QLT610 driver to the Z unit: one input mode on channel 0, no serial reads, a separate
 * high-pass code for units below serial 50 and its own gain ranges.
 */
#include "qltBase/devices/qlt610/Qlt610ZDevice.h"

#include "qltBase/devices/classic/ChannelTable.h"

void CQlt610ZDevice::BuildChannelTable() {
  m_modelName = "QLT610Z";
  BuildCommonChannels();
  classic::SetRangeModes(m_analogChannels[0], {{"ZebraFish", 200.0f, 500.0f, 6, 163, 500, 2000}}, "uV", 7);
}

void CQlt610ZDevice::ReadSerialNumbers() {}  // no serial year, no low-pass shift

uint16_t CQlt610ZDevice::HighPassCode(int h) const {
  if (m_serialNumber < 50 && h == 2000) return 0x20;
  return TableHighPassCode(h);
}

double CQlt610ZDevice::GainRange(int gainCode) const {
  static constexpr double kRanges[] = {25000.0, 10000.0, 5000.0, 2500.0, 1000.0, 500.0};
  // Code 3 gives 5000.0; any code outside 1 to 6 gives 50000.0.
  return gainCode >= 1 && gainCode <= 6 ? kRanges[gainCode - 1] : 50000.0;
}
