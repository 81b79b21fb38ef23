#include "qltBase/devices/qlt610/Qlt610ZDevice.h"

#include "util/Text.h"

void CQlt610ZDevice::BuildChannelTable() {
  m_modelName = "QLT610Z";
  BuildCommonChannels();

  const int oneMode = 1;
  const int noAux = 0;
  ChannelModeSpec spec;
  spec.m_displayMax = 200.0f;
  spec.m_displayMin = -200.0f;
  spec.m_upperUnits = 500.0f;
  spec.m_upperRaw = 65535.0f;
  spec.m_lowerUnits = -500.0f;
  spec.m_lowerRaw = 0.0f;
  spec.m_gainCode = 6;
  spec.m_settingCode = 163;
  m_analogChannels.resize(1);
  CAnalogInChannel& ch = m_analogChannels[0];
  ch.ClearModes(&oneMode, &noAux);
  ch.AddMode(spec, qlt::Tr("uV"), qlt::Tr("ZebraFish"), 500, 2000, 0, 7);
}

void CQlt610ZDevice::ReadSerialNumbers() {}  // no serial year, no low-pass shift

uint16_t CQlt610ZDevice::HighPassCode(int h) const {
  if (m_serialNumber < 50 && h == 2000) return 0x20;
  return TableHighPassCode(h);
}

double CQlt610ZDevice::GainRange(int gainCode) const {
  static constexpr double kRanges[] = {25000.0, 10000.0, 5000.0, 2500.0, 1000.0, 500.0};
  return gainCode >= 1 && gainCode <= 6 ? kRanges[gainCode - 1] : 50000.0;
}
