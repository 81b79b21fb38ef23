#include "qltBase/devices/wireless/TalvoWirelessDevice.h"

#include "platform/ui/OperatorUi.h"

namespace {

constexpr const char* kClass = "CqltTalvoWirelessDevice";
// The catalogue name of the receiver; the table build leaves the name alone.
constexpr const char* kModelName = "Talvo Wireless";

const CWirelessReceiverDevice::Receiver kReceiver = {kClass, true, true};

}  // namespace

void CqltTalvoWirelessDevice::CommonInitialization(int) {
  ResetReceiver(kClass, WirelessConfigBlock::AccelDefaults::kNone);
  const bool keys = qlt::ui::Ui().KeyDown(qlt::ui::Key::kShift) && qlt::ui::Ui().KeyDown(qlt::ui::Key::kControl);
  // The inputs the table names get their modes; the others stay as a channel is constructed.
  m_analogChannels.clear();
  m_analogChannels.resize(keys ? kInputsWithAccelerometer : kInputs);
  GiveModes(m_analogChannels[0], BiopotentialModes());
  if (keys) {
    static const char* const kLabels[] = {"Ax", "Ay", "Az"};
    for (int axis = 0; axis < 3; ++axis) {
      CAnalogInChannel& ch = m_analogChannels[size_t(1 + axis)];
      ch.SetLabel(kLabels[axis]);
      GiveModes(ch, AccelerometerModes(axis, "Acc"));
    }
  }
}

qlt::CheckedStatus CqltTalvoWirelessDevice::InitializeDevice() {
  m_modelName = kModelName;
  return InitializeReceiver(kReceiver, &IsFamilyModel);
}

qlt::CheckedStatus CqltTalvoWirelessDevice::PreStartSetup(wxStatusBar*) {
  return WirelessStart(kClass);
}
