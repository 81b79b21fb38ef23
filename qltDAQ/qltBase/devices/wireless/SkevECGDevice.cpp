/*
 * Builds the channel tables of the six wireless ECG transmitter variants and hands initialisation
 * and start to the shared receiver base. CommonInitialization finds the model in kVariants, resets
 * the receiver's configuration, sizes the input list and then gives the respiration and
 * accelerometer inputs their own mode tables in place of the biopotential default.
 * InitializeDevice and PreStartSetup pass this class's name and receiver flags to the base. The
 * base's InitializeReceiver reaches CommonInitialization through BuildTables.
 */
#include "qltBase/devices/wireless/SkevECGDevice.h"

#include "platform/ui/OperatorUi.h"
#include "util/Status.h"

namespace {

constexpr const char* kClass = "CqltSkevECGDevice";

// Both flags are false, so this receiver never adds the " USB Only" suffix and keeps the battery
// in m_batteryLevel rather than in the status word.
const CWirelessReceiverDevice::Receiver kReceiver = {kClass, false, false};

struct Variant {
  int model;
  const char* name;
  bool respiration;   // channel 0 is the respiration channel
  int biopotential;   // biopotential channels
  bool alwaysAccel;   // accelerometer channels whatever the keys
};
// The model codes span 37-42, the same range that IsFamilyModel accepts.
constexpr Variant kVariants[] = {
    {37, "QXR-ECG", true, 1, false}, {38, "QXR-ECGA", true, 1, true},  {39, "QXR-B1", false, 1, false},
    {40, "QXR-B1A", false, 1, true}, {41, "QXR-B2", false, 2, false}, {42, "QXR-B2A", false, 2, true},
};

using ModeDef = CAmplifierDevice::ModeDef;
// The respiration input comes as an unsigned 16-bit word, mid-scale (32768) at rest, read at
// half a unit per count.
// Never destroyed: a search may still run while the process exits.
const std::vector<ModeDef>& RespirationModes() {
  // The reference is bound once, on the first call, so every caller gets the same vector.
  static const std::vector<ModeDef>& modes = *new std::vector<ModeDef>{
      {"Respiration ", "#", 1200, -1200, 1, 32770, 0, 32768, 1, 0x0010, 0, 10, 0, 107},
      {"25 ADC", "#", 25, -25, 1, 1, 0, 0, 1, 0x0560, 0, 10000, 0, 107},
  };
  return modes;
}

}  // namespace

int CqltSkevECGDevice::CommonInitialization(int model) {
  const Variant* v = nullptr;
  // There is no break, but the codes in the table are unique, so at most one entry matches.
  for (const Variant& x : kVariants)
    if (x.model == model) v = &x;
  // The reset and config word 1 = 10 happen even for a model not in the table. Such a model then
  // returns kOk without any inputs being built here.
  ResetReceiver(kClass, WirelessConfigBlock::AccelDefaults::kByType);
  m_configWords[1] = 10;
  if (v == nullptr) return qlt::kOk;

  const bool keys = qlt::ui::Ui().KeyDown(qlt::ui::Key::kShift) && qlt::ui::Ui().KeyDown(qlt::ui::Key::kControl);
  const bool accel = v->alwaysAccel || keys;
  // Only B1 and B1A (codes 39 and 40) set the flag. WirelessStart passes it on as
  // secondChannelInput, which moves their single input to the front end's second channel.
  m_variantFlag = (model == 39 || model == 40) ? 1 : 0;
  // QXR-ECGA gives 1 + 1 + 3 = 5 inputs. QXR-B2 without the keys held gives 0 + 2 + 0 = 2.
  const size_t count = size_t(v->respiration ? 1 : 0) + size_t(v->biopotential) + (accel ? 3 : 0);
  // Every input starts with the biopotential modes; the respiration and accelerometer inputs are
  // overridden below.
  BuildInputs(v->name, count, BiopotentialModes());
  size_t next = 0;
  // Respiration is always channel 0, which is where WirelessStart looks for a respiration
  // converter.
  if (v->respiration) GiveModes(m_analogChannels[next++], RespirationModes());
  // The biopotential inputs keep their modes; skipping them places the accelerometer axes after
  // them.
  next += size_t(v->biopotential);
  if (accel) {
    static const char* const kLabels[] = {"Ax", "Ay", "Az"};
    for (int axis = 0; axis < 3; ++axis, ++next) {
      m_analogChannels[next].SetLabel(kLabels[axis]);
      GiveModes(m_analogChannels[next], AccelerometerModes(axis, "Acc"));
    }
  }
  return qlt::kOk;
}

qlt::CheckedStatus CqltSkevECGDevice::InitializeDevice() {
  return InitializeReceiver(kReceiver, &IsFamilyModel);
}

qlt::CheckedStatus CqltSkevECGDevice::PreStartSetup(wxStatusBar*) {
  return WirelessStart(kClass);
}
