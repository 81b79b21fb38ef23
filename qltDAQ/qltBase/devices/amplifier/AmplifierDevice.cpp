/*
 * Shared base of the register-image amplifiers: a family calls ResetAmplifier, BuildInputs and
 * SetSpeedLimits to build its table, then FinishInitialization; each start goes through
 * RegisterImageStart. That start derives the scan divider, sends the register image, sends the
 * channel request and flushes the IN pipe, then hands the start request to HoldStart. SendChannels
 * keeps the channel words in m_configWords and sets m_configSent, so SendChannelRequest can repeat
 * them on resume. StartAcquisition streams at the m_bytesPerSecond of the last start, or at 100
 * after a reset.
 */
#include "qltBase/devices/amplifier/AmplifierDevice.h"

#include <bit>

#include "platform/Clock.h"
#include "util/Saturate.h"
#include "util/Status.h"
#include "util/Text.h"

CAmplifierDevice::CAmplifierDevice(const FoundUnit& unit) : CClassicDevice(unit) {}

// ---- No outputs ----

qlt::CheckedStatus CAmplifierDevice::SetDigitalOutputs(uint32_t) {
  // The amplifier has no outputs, so each output operation ignores its arguments and reports kOk
  // without touching the unit.
  return qlt::kOk;
}
qlt::CheckedStatus CAmplifierDevice::StartDacs(uint32_t, int, bool) {
  return qlt::kOk;
}
qlt::CheckedStatus CAmplifierDevice::StopDacs(uint32_t) {
  return qlt::kOk;
}
qlt::CheckedStatus CAmplifierDevice::ChangeOutputSetting(const OutputChangeRequest&) {
  return qlt::kOk;
}

// ---- Channel table ----

void CAmplifierDevice::ResetAmplifier(const Family& family, FrontEndRegisterImage::Layout layout) {
  m_family = family;
  m_imageLayout = layout;
  Image().Clear();
  m_syncGroup = 2;
  m_interSampleDelay = 1;
  m_bytesPerSecond = 100;
  m_configWords[0] = 0;
  m_configWords[1] = 10;
  m_configSent = false;
  m_dacChannels.clear();
  m_digInChannels.clear();
  m_numDigitalInputs = 0;
  m_numDigitalOutputs = 0;
  // Both 16-bit word kinds take 2 bytes per sample and any other kind takes 4;
  // StreamBytesPerSecond multiplies by this.
  m_bytesPerSample = (family.wordKind == WordKind::kU16 || family.wordKind == WordKind::kS16) ? 2 : 4;
}

void CAmplifierDevice::GiveModes(CHardwareChannel& channel, const std::vector<ModeDef>& modes) {
  const int count = static_cast<int>(modes.size());
  const int noAux = 0;
  // ClearModes gets the table size as the mode count and zero as the second count; the modes are
  // then added in table order.
  channel.ClearModes(&count, &noAux);
  for (const ModeDef& d : modes) {
    ChannelModeSpec spec;
    spec.m_displayMax = d.displayMax;
    spec.m_displayMin = d.displayMin;
    spec.m_upperUnits = d.upperUnits;
    spec.m_upperRaw = d.upperRaw;
    spec.m_lowerUnits = d.lowerUnits;
    spec.m_lowerRaw = d.lowerRaw;
    spec.m_gainCode = d.gainCode;
    spec.m_settingCode = d.settingCode;
    // The label is always translated, but the units only when the entry asks for it.
    const std::string units = d.translateUnits ? qlt::Tr(d.units) : std::string(d.units);
    channel.AddMode(spec, units, qlt::Tr(d.label), d.highPass, d.lowPass, d.subtype, d.converterType);
  }
}

void CAmplifierDevice::BuildInputs(const char* modelName, size_t inputs, const std::vector<ModeDef>& modes) {
  SetModelName(modelName);
  m_analogChannels.clear();
  // Clearing before resizing rebuilds every input from a default channel, so no mode from an
  // earlier table survives.
  m_analogChannels.resize(inputs);
  for (CAnalogInChannel& ch : m_analogChannels) GiveModes(ch, modes);
}

void CAmplifierDevice::SetSpeedLimits(float maxSpeed, bool aggregate, float oversampleRate) {
  m_maxSpeed = maxSpeed;
  m_maxSpeedIsAggregate = aggregate ? 1 : 0;
  m_oversampleRate = oversampleRate;
  m_chainedOversampleRate = oversampleRate;
}

// ---- Initialisation ----

int CAmplifierDevice::FinishInitialization(DeviceIdBlock::Layout layout) {
  // The request length is set before the first SetRequest, so the stop below already uses 8 bytes.
  m_requestLength = kSetRequestLength;
  // At initialisation the stop request carries value 0, not the kStopValue that SendStopRequest
  // uses.
  if (!SetRequest(m_family.stopRequest, 0)) {
    (void)RequestFailed(m_family.className, "InitializeDevice", m_family.stopRequest, "stop");
    return IdentityUnreadable();
  }
  qlt::platform::SleepMs(100);
  if (const int r = ReadIdentity(kReqIdentity, layout); r != qlt::kOk) return r;
  // Bits 0-7 are set and 8-63 cleared, so only inputs 1-8 start enabled; the next loop clears bits
  // 64-95.
  for (size_t i = 0; i < 64; ++i) m_enabledMask.set(i, i < 8);
  for (size_t i = 64; i < 96; ++i) m_enabledMask.reset(i);
  uint8_t block[64];
  // The 64-byte block is read into a local buffer and then dropped; only the request's success
  // matters.
  if (!VendorRequest(kReqRegisterBlock, 0, 0, sizeof block, block, sizeof block)) {
    (void)RequestFailed(m_family.className, "InitializeDevice", kReqRegisterBlock, "register block");
    return IdentityUnreadable();
  }
  // The link is closed only on success; the failure paths above return before reaching this.
  m_usb.CloseUsbDev();
  return qlt::kOk;
}

// ---- Start ----

int32_t CAmplifierDevice::ScanRate() const {
  const float rate = static_cast<float>(m_decimation) * m_speed;
  // For example, decimation 4 at speed 250.5 gives 1002.0 and so 1002; an overflowing product
  // saturates, and a negative one becomes 0.
  return std::max<int32_t>(0, qlt::SaturateCast<int32_t>(rate));
}

uint32_t CAmplifierDevice::AnalogMask() const {
  uint32_t mask = 0;
  for (size_t i = 0; i < 32; ++i)
    if (m_enabledMask.test(i)) mask |= 1u << i;
  return mask;
}

int32_t CAmplifierDevice::StreamBytesPerSecond(uint32_t mask, int32_t scanRate) const {
  // The product is formed in 64 bits, then clamped: 8 inputs of 2 bytes at 1000 scans give 16000.
  return qlt::ClampTo<int32_t>(int64_t(std::popcount(mask)) * m_bytesPerSample * int64_t(scanRate));
}

int CAmplifierDevice::SendImage() {
  if (m_usb.UsbDataWritePipe(FrontEndRegisterImage::kSentBytes, m_frontEndImage)) return qlt::kOk;
  TraceFailure(m_family.className, "PreStartSetup", "Failed to send the register image");
  return qlt::kBulkWriteFailed;
}

int CAmplifierDevice::SendChannels(uint16_t value, uint16_t index) {
  m_configWords[0] = value;
  m_configWords[1] = index;
  // The words are kept and the flag set even when the request then fails, so a later resume still
  // sends them.
  m_configSent = true;
  return SendStartRequest(m_family.channelRequest, value, index, "Failed to set the channels");
}

int CAmplifierDevice::SendStartRequest(uint8_t request, uint16_t value, uint16_t index, const char* what) {
  if (SetRequest(request, value, index)) return qlt::kOk;
  TraceFailure(m_family.className, "PreStartSetup", what);
  return qlt::kRequestFailed;
}

void CAmplifierDevice::FlushInPipe() {
  // Drops what the unit may still hold from an earlier stream or a failed start: an empty pipe
  // is as good.
  (void)m_usb.DrainInPipe();
}

int CAmplifierDevice::RegisterImageStart(const FrontEndRegisterImage::ChannelRules& rules) {
  const int32_t scanRate = ScanRate();
  // The divider comes from ExactScanRate, not the truncated scanRate; when none fits, nothing is
  // sent to the unit.
  const auto divider = FrontEndRegisterImage::ScanDivider(ExactScanRate());
  if (!divider) {
    TraceFailure(m_family.className, "PreStartSetup", "Scan rate out of range");
    return qlt::kNotSupported;
  }
  m_interSampleDelay = *divider;

  FrontEndRegisterImage image = Image();
  image.Set(FrontEndRegisterImage::kConfig1, FrontEndRegisterImage::Config1ForScanRate(scanRate));
  image.ApplyChannelModes(m_analogChannels, rules);
  if (const int r = SendImage(); r != qlt::kOk) return r;
  qlt::platform::SleepMs(1);

  const uint32_t mask = AnalogMask();
  m_bytesPerSecond = StreamBytesPerSecond(mask, scanRate);
  // The wValue carries the divider and the wIndex only the low 16 bits of the mask, so inputs
  // 17-32 are not sent.
  if (const int r = SendChannels(m_interSampleDelay, static_cast<uint16_t>(mask & 0xFFFF)); r != qlt::kOk) return r;
  FlushInPipe();
  // The sync value is captured now, and the start request itself runs through the callable given
  // to HoldStart.
  return HoldStart([this, sync = SyncRoleValue()] {
    return SendStartRequest(kReqStart, sync, 0, "Failed to start sampling");
  });
}

qlt::CheckedStatus CAmplifierDevice::StartAcquisition(bool) {
  TraceEntered(m_family.className, "StartAcquisition");
  if (const int r = CheckDevice(); r != qlt::kOk) return r;
  // m_bytesPerSecond is the value the last RegisterImageStart computed.
  return m_usb.StartRecordingDataFromDevice(m_bytesPerSecond, 0);
}

// ---- Sync ----

bool CAmplifierDevice::SyncSettingRequest(uint8_t request, bool out, bool enable, bool queryOnly) {
  // A unit that is gone (7) has its link closed: it answers no sync request.
  if (CheckDevice() != qlt::kOk || !m_usb.IsOpen()) return false;
  // For example, output and enable give 3, enable alone 2; a query always sends 0.
  const uint16_t setting = queryOnly ? 0 : static_cast<uint16_t>((out ? 1 : 0) + (enable ? 2 : 0));
  uint8_t reply[kSetRequestLength] = {};
  if (!VendorRequest(request, setting, 0, kSetRequestLength, reply, sizeof reply)) {
    (void)RequestFailed(m_family.className, "SetupSync", request, "sync setting");
    return false;
  }
  return reply[0] != 0;
}

// ---- Reading ----

qlt::CheckedStatus CAmplifierDevice::ReadData(float* out, int capacity, int* numScans, int*, int* keepWaiting, std::string*) {
  // Marker scan and mark text are left untouched; the family's word kind decides how the ring is
  // read.
  return ReadScans(out, capacity, numScans, keepWaiting, m_family.wordKind);
}

// ---- Stop, pause, resume ----

qlt::CheckedBool CAmplifierDevice::SendStopRequest() {
  return SetRequest(m_family.stopRequest, kStopValue);
}

qlt::CheckedBool CAmplifierDevice::SendChannelRequest() {
  if (!m_configSent) return true;  // no start yet: nothing to send again
  return SetRequest(m_family.channelRequest, m_configWords[0], m_configWords[1]);
}

qlt::CheckedStatus CAmplifierDevice::Stop() {
  TraceEntered(m_family.className, "Stop");
  return StopSequence();
}

qlt::CheckedStatus CAmplifierDevice::StopRecording() {
  if (!m_usb.IsOpen()) return ClosedLinkStatus();
  // The request's result becomes 1 when sent and 0 when not.
  return SendStopRequest() ? 1 : 0;
}

qlt::CheckedStatus CAmplifierDevice::PauseSampling() {
  return PauseSequence();
}

qlt::CheckedStatus CAmplifierDevice::ResumeSampling() {
  return ResumeSequence();
}
