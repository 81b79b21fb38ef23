/*
 * Drives the 8- and 4-input models of an older biopotential family through a small model table
 * that gives each code a name and an input count. CommonInitialization resets the amplifier base
 * for unsigned 16-bit words in the shifted image layout, writes the model's fixed register image
 * and builds the inputs. InitializeDevice must run it only after the model check. PreStartSetup
 * restores CONFIG1, sends the image, waits, sends the channel mask and the fixed divider in a
 * timer request of its own, then hands the start request to HoldStart. SetupSync uses a set
 * request and a query request.
 */
#include "qltBase/devices/ecg12/ECG12Device.h"

#include <vector>

#include "platform/Clock.h"
#include "util/Status.h"

namespace {

constexpr const char* kClass = "CqltECG12Device";

struct ModelEntry {
  int model;
  const char* name;
  int inputs;
};
// FindModel returns the first entry whose code matches. For example, 20 gives the 4-input entry,
// while an unknown code gives null, which AnalogInputsOf turns into 0 inputs and IsFamilyModel
// into false.
constexpr ModelEntry kModels[] = {{18, "QX-ECG12", 8}, {19, "QX-BIO8", 8}, {20, "QX-BIO4", 4}};

const ModelEntry* FindModel(int model) {
  for (const ModelEntry& m : kModels)
    if (m.model == model) return &m;
  return nullptr;
}

// Every input's modes: +-200 mV over the word; filters host-side only.
std::vector<CAmplifierDevice::ModeDef> InputModes() {
  using M = CAmplifierDevice::ModeDef;
  return {
      M{"0.5-25Hz", "mV", 200, -200, 200, 65535, -200, 0, 1, 0, 500, 25, 0, 101},
      M{"0.1-25Hz", "mV", 200, -200, 200, 65535, -200, 0, 1, 0, 100, 25, 0, 101},
      M{"0.1-150Hz", "mV", 200, -200, 200, 65535, -200, 0, 1, 0, 100, 150, 0, 101},
      M{"Record", "mV", 200, -200, 200, 65535, -200, 0, 1, 0, -1, -1, 0, 0, false},
  };
}

}  // namespace

bool CqltECG12Device::IsFamilyModel(int model) {
  return FindModel(model) != nullptr;
}

int CqltECG12Device::AnalogInputsOf(int model) {
  const ModelEntry* m = FindModel(model);
  return m ? m->inputs : 0;
}

// Worked cases: units in different groups always send 0. In one group, the first unit sends 1 only
// for role 1. A later unit sends 3 for role 2, 2 for role 3, and 0 for any other role.
uint16_t CqltECG12Device::SyncValue(bool allSameGroup, bool isFirst, int syncRole) {
  if (!allSameGroup) return 0;
  if (isFirst) return syncRole == 1 ? 1 : 0;
  if (syncRole == 2) return 3;
  if (syncRole == 3) return 2;
  return 0;
}

// ---- Channel table ----

void CqltECG12Device::SetImageDefaults(FrontEndRegisterImage image, int model) {
  using R = FrontEndRegisterImage;
  // Models 19 and 20 differ from model 18 only in the LOFF value (0x02 against 0x03) and in
  // leaving kRldSensP and kRldSensN at 0 instead of 0x03. Every other register gets the same value
  // for all three models.
  const bool bio = model == 19 || model == 20;
  image.Clear();
  image.Set(R::kConfig1, kConfig1);
  image.Set(R::kConfig2, 0x23);
  image.Set(R::kConfig3, 0xCE);
  image.Set(R::kLoff, bio ? 0x02 : 0x03);
  for (uint8_t n = 0; n < R::kChannels; ++n) image.Set(static_cast<uint8_t>(R::kCh1Set + n), 0x60);
  image.Set(R::kRldSensP, bio ? 0x00 : 0x03);
  image.Set(R::kRldSensN, bio ? 0x00 : 0x03);
  image.Set(R::kGpio, 0x0F);
  image.Set(R::kWct1, 0x08);
  image.Set(R::kWct2, 0xD1);
}

void CqltECG12Device::CommonInitialization(int model) {
  const ModelEntry* entry = FindModel(model);
  // An unknown model leaves the channel table and image untouched, so callers must have checked
  // the model first, as InitializeDevice does.
  if (entry == nullptr) return;
  ResetAmplifier({kClass, kReqChannels, kReqStop, WordKind::kU16}, FrontEndRegisterImage::Layout::kShifted);
  SetImageDefaults(Image(), model);
  SetSpeedLimits(100000.0f, true, 1000.0f);
  BuildInputs(entry->name, static_cast<size_t>(entry->inputs), InputModes());
}

// ---- Initialisation ----

qlt::CheckedStatus CqltECG12Device::InitializeDevice() {
  TraceEntered(kClass, "InitializeDevice");
  ReopenForInitialization();
  if (!IsFamilyModel(m_model)) return RejectUnit();
  CommonInitialization(m_model);
  qlt::platform::SleepMs(10);
  if (const int r = ReadIdentity(kReqIdentity, DeviceIdBlock::kSkipFirstUnit13); r != qlt::kOk) return r;
  // Only inputs 1-8 start enabled and bits 64-95 are cleared, so the stimulator bit that
  // PreStartSetup reads at bit 64 is 0 unless something sets it later.
  for (size_t i = 0; i < 64; ++i) m_enabledMask.set(i, i < 8);
  for (size_t i = 64; i < 96; ++i) m_enabledMask.reset(i);
  m_usb.CloseUsbDev();
  return qlt::kOk;
}

// ---- Start ----

qlt::CheckedStatus CqltECG12Device::PreStartSetup(wxStatusBar*) {
  TraceEntered(kClass, "PreStartSetup");
  m_digitalOutputs = 0;
  if (const int r = CheckDevice(); r != qlt::kOk) return r;

  // CONFIG1 is written back to its fixed value before every send, whatever the image held, and the
  // divider is always kScanDivider regardless of the requested speed.
  Image().Set(FrontEndRegisterImage::kConfig1, kConfig1);
  m_interSampleDelay = kScanDivider;
  const int32_t scanRate = ScanRate();
  if (const int r = SendImage(); r != qlt::kOk) return r;
  qlt::platform::SleepMs(1000);

  const uint32_t mask = AnalogMask();
  // Bit 64 of the enabled set becomes the channel request's value, and only the low 16 bits of the
  // analog mask travel in its index.
  const uint16_t stimulatorBit = m_enabledMask.test(64) ? 1 : 0;
  m_bytesPerSecond = StreamBytesPerSecond(mask, scanRate);
  if (const int r = SendChannels(stimulatorBit, static_cast<uint16_t>(mask & 0xFFFF)); r != qlt::kOk) return r;
  if (const int r = SendStartRequest(kReqTimer, 0, kScanDivider, "Failed to set the scan timer"); r != qlt::kOk)
    return r;
  // The sync value is computed once here and captured by value, so the deferred start request
  // carries the chain position as it stood at setup.
  return HoldStart([this, sync = SyncValue(m_allSameGroup, m_isFirst, m_syncRole)] {
    return SendStartRequest(kReqStart, sync, 0, "Failed to start sampling");
  });
}

// ---- Sync ----

bool CqltECG12Device::SetupSync(bool out, bool enable, bool queryOnly) {
  // A unit that is gone (7) has its link closed: it answers no sync request.
  if (CheckDevice() != qlt::kOk || !m_usb.IsOpen()) return false;
  // Bit 0 carries out and bit 1 carries enable; for example, out and enable together give 3.
  const uint16_t setting = static_cast<uint16_t>((out ? 1 : 0) + (enable ? 2 : 0));
  uint8_t reply[kSyncLength] = {};
  // With queryOnly the set request is skipped, and the query below then carries value 0 instead of
  // the setting.
  if (!queryOnly && !VendorRequest(kReqSyncSet, setting, 0, kSyncLength, reply, sizeof reply)) {
    (void)RequestFailed(kClass, "SetupSync", kReqSyncSet, "sync setting");
    return false;
  }
  // Byte 0 is cleared so that only the query's reply, not a byte left over from the set request,
  // decides the returned presence flag.
  reply[0] = 0;
  if (!VendorRequest(kReqSyncQuery, queryOnly ? 0 : setting, 0, kSyncLength, reply, sizeof reply)) {
    (void)RequestFailed(kClass, "SetupSync", kReqSyncQuery, "sync query");
    return false;
  }
  return reply[0] != 0;
}
