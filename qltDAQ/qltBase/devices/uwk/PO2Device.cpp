/*
 * Sets up the PO2-610 on top of the four-input recorder base. InitializeDevice reopens the link,
 * builds a two-channel table (pulse in volts, saturation in percent), rejects any other model,
 * reads the identity and closes the link. Start and stop go through the base's StartUnit and
 * StopSequence.
 */
#include "qltBase/devices/uwk/PO2Device.h"

#include "platform/Clock.h"
#include "util/Status.h"
#include "util/Text.h"

void CPO2Device::BuildChannelTable(int model) {
  // For any other model the table is left untouched, and InitializeDevice then rejects the unit.
  if (model != kModel) return;
  SetUnitTable({"PO2-610", 1000.0f, 1000.0f, 400.0f, false, 0, 0});

  const int oneMode = 1;
  const int noAux = 0;
  m_analogChannels.resize(2);
  m_analogChannels[0].ClearModes(&oneMode, &noAux);
  m_analogChannels[0].AddMode(BipolarMode(10.0f), qlt::Tr("Volts"), qlt::Tr("Pulse"), -1, -1, 0, 0);
  // The saturation word is the percentage itself.
  ChannelModeSpec spo2;
  spo2.m_displayMax = 101.0f;
  spo2.m_displayMin = 0.0f;
  spo2.m_upperUnits = 100.0f;
  // Raw 100 maps to 100 % and raw 0 to 0 %, while the display reaches up to 101.
  spo2.m_upperRaw = 100.0f;
  spo2.m_lowerUnits = 0.0f;
  spo2.m_lowerRaw = 0.0f;
  spo2.m_gainCode = 1;
  m_analogChannels[1].ClearModes(&oneMode, &noAux);
  m_analogChannels[1].AddMode(spo2, "% " + qlt::Tr("SpO2"), qlt::Tr("SpO2"), -1, -1, 0, 0);
  m_dacChannels.clear();
  m_digInChannels.clear();
}

qlt::CheckedStatus CPO2Device::InitializeDevice() {
  ReopenForInitialization(false);
  BuildChannelTable(m_model);
  // The model is checked after BuildChannelTable, which has already returned without a table for a
  // wrong model.
  if (m_model != kModel) return RejectUnit();
  qlt::platform::SleepMs(10);
  if (const int r = ReadIdentity(kReqIdentity, DeviceIdBlock::kSkipFirstUnit13); r != qlt::kOk) return r;
  m_usb.CloseUsbDev();
  return qlt::kOk;
}

qlt::CheckedStatus CPO2Device::StartAcquisition(bool) { return StartUnit(); }

qlt::CheckedStatus CPO2Device::Stop() {
  TraceEntered(ClassName(), "Stop");
  return StopSequence();
}
