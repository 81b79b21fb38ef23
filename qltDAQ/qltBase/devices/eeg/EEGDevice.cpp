/*
 * Builds the 24-input channel table of one EEG model and rebuilds its front-end register image at
 * each start. CommonInitialization resets the base for signed 32-bit words in the by-register
 * layout, writes the fixed register values, gives every input three modes and then replaces the
 * mode lists of inputs 1, 23 and 24. PreStartSetup caps the rate at m_maxSpeed, derives the
 * divider and writes the normal or lead-off image. It then stores the analog inputs in
 * m_channelMask and sends channels and scan timer before holding the start. SendChannelRequest
 * reuses m_channelMask and m_interSampleDelay to send both again on resume.
 */
#include "qltBase/devices/eeg/EEGDevice.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/Clock.h"
#include "util/Status.h"

namespace {

constexpr const char* kClass = "CqltEEGDevice";

using ModeDef = CAmplifierDevice::ModeDef;

// Calibration: the front end's 24-bit conversion sits in bits 8-31 of the word, so full scale
// is 2^31 - 256. At gain 24 the electrode inputs span +-187.5 mV.
constexpr float kFullScale = 2147483392.0f;

constexpr ModeDef kDc250 = {"DC-250Hz", "mV", 180, -180, 187.5f, kFullScale, 0, 0, 1, 0, 0, 25000, 0, 101};
constexpr ModeDef kBand = {"0.5-30Hz", "mV", 180, -180, 187.5f, kFullScale, 0, 0, 1, 0, 500, 30, 0, 114};
constexpr ModeDef LeadOff(const char* label) {
  return {label, "kohm", 180, -180, 1, 1000000, 0, 0, 1, 1, 0, 10000, 0, 103};
}
constexpr ModeDef kGsr = {"GSR", "kohm", 180, -180, 833.3330078125f, kFullScale, 0, 0, 1, 1, 0, 10, 0, 114};
constexpr ModeDef kEmBio = {"EM-BIO", "#", 25, -25, 1, 13135766, 0, 2147483648.0f, 1, 1, 0, 10000, 0, 105};
constexpr ModeDef kEm = {"EM", "V", 180, -180, 2, kFullScale, 0, 0, 1, 0, 0, 10000, 0, 101};

// Labels go by input position: the 22 electrode names come first, then the labels of inputs 23 and
// 24, whose mode lists CommonInitialization replaces.
constexpr const char* kLabels[CqltEEGDevice::kInputs] = {
    "FP1", "FP2", "F7", "F3", "Fz", "F4", "F8", "T3", "C3", "Cz", "C4", "T4",
    "T5",  "P3",  "Pz", "P4", "T6", "O1", "O2", "Oz", "B1", "B2", "GSR", "EM"};

// The selected mode of a channel, or null when its index lies outside its list.
const CChannelMode* Selected(const CAnalogInChannel& ch) {
  const int32_t k = ch.m_modeIndex;
  // A negative index, or one past the end (for example index 3 with three modes), gives null.
  if (k < 0 || static_cast<size_t>(k) >= ch.m_modes.size()) return nullptr;
  return &ch.m_modes[static_cast<size_t>(k)];
}

}  // namespace

// ---- Channel table ----

void CqltEEGDevice::CommonInitialization() {
  ResetAmplifier({kClass, kReqChannels, kReqStop, WordKind::kS32}, FrontEndRegisterImage::Layout::kByRegister);
  using R = FrontEndRegisterImage;
  FrontEndRegisterImage image = Image();
  image.Set(R::kConfig1, kConfig1);
  image.Set(R::kConfig2, kConfig2);
  image.Set(R::kConfig3, kConfig3);
  for (uint8_t n = 0; n < R::kChannels; ++n) image.Set(static_cast<uint8_t>(R::kCh1Set + n), kChannelSet);
  image.Set(R::kGpio, kGpio);
  SetSpeedLimits(500.0f, false, 500.0f);
  BuildInputs("QX-EEG", kInputs, {kDc250, kBand, LeadOff("Lead OFF")});
  // Input 1 gets its own list because choosing its lead-off mode switches every electrode input,
  // which WriteFrontEndRegisters carries out.
  GiveModes(m_analogChannels[0], {kDc250, kBand, LeadOff("Lead OFF All Channels")});
  GiveModes(m_analogChannels[22], {kGsr, kEmBio});
  GiveModes(m_analogChannels[23], {kEm});
  for (size_t i = 0; i < kInputs; ++i) m_analogChannels[i].SetLabel(kLabels[i]);
  // No channel request has gone out yet, so the resume path has no mask to send again.
  m_channelMask = 0;
}

// ---- Initialisation ----

qlt::CheckedStatus CqltEEGDevice::InitializeDevice() {
  TraceEntered(kClass, "InitializeDevice");
  ReopenForInitialization();
  if (m_model != kModel) return RejectUnit();
  CommonInitialization();
  return FinishInitialization(DeviceIdBlock::kFromStart14);
}

// ---- Start ----

int CqltEEGDevice::WriteFrontEndRegisters() {
  using R = FrontEndRegisterImage;
  FrontEndRegisterImage image = Image();
  // Bytes 1-31 are zeroed before the fixed values, so every register not set below, such as the
  // lead-off registers in the normal form, goes out as 0. Byte 0 is kept.
  std::memset(image.Bytes() + 1, 0, kRewrittenBytes);
  image.Set(R::kConfig1, kConfig1);
  image.Set(R::kConfig2, kConfig2);
  image.Set(R::kConfig3, kConfig3);
  for (uint8_t n = 0; n < R::kChannels; ++n) image.Set(static_cast<uint8_t>(R::kCh1Set + n), kChannelSet);
  image.Set(R::kGpio, kGpio);

  // Input 1 decides; without a valid mode it has no code, and the image keeps its normal form.
  const CChannelMode* first = m_analogChannels.empty() ? nullptr : Selected(m_analogChannels[0]);
  // A nonzero setting code in input 1's selected mode chooses the lead-off form. A missing mode or
  // a code of 0 keeps the normal form.
  if (first != nullptr && first->m_settingCode != 0) {
    image.Set(R::kLoff, kLeadOffLoff);
    for (uint8_t n = 0; n < R::kChannels; ++n) image.Set(static_cast<uint8_t>(R::kCh1Set + n), kLeadOffChannelSet);
    image.Set(R::kLoffSensP, kLeadOffSense);
    image.Set(R::kLoffSensN, kLeadOffSense);
    // Every further input that has input 1's mode index reads in that mode for this
    // acquisition (the electrodes' "Lead OFF"); the settings keep the host's choice.
    const int32_t index = m_analogChannels[0].m_modeIndex;
    // Inputs whose list is too short keep their own mode. With index 2, inputs 2-22 (three modes)
    // switch, while input 23 (two modes) and input 24 (one mode) stay as they are.
    for (size_t i = 1; i < m_analogChannels.size(); ++i) {
      CAnalogInChannel& ch = m_analogChannels[i];
      if (ch.m_modes.size() > static_cast<size_t>(index)) {
        ch.m_modeIndex = index;
        ch.SetMode();
      }
    }
  }
  const int r = SendImage();
  // The 1 ms wait happens even after a failed write, and the send's status is returned afterwards.
  qlt::platform::SleepMs(1);
  return r;
}

int CqltEEGDevice::SendChannelMask() {
  // The value carries mask bits 16-31 and the index carries bits 0-15; with 24 inputs only bits
  // 16-23 of the value can be set.
  return SendChannels(static_cast<uint16_t>(m_channelMask >> 16), static_cast<uint16_t>(m_channelMask & 0xFFFF));
}

int CqltEEGDevice::SendScanTimer() {
  return SendStartRequest(kReqTimer, m_interSampleDelay, 0, "Failed to set the scan timer");
}

qlt::CheckedStatus CqltEEGDevice::PreStartSetup(wxStatusBar*) {
  TraceEntered(kClass, "PreStartSetup");
  m_digitalOutputs = 0;
  if (const int r = CheckDevice(); r != qlt::kOk) return r;

  // The unit scans at most at its front ends' rate.
  int32_t scanRate = ScanRate();
  // Example: a requested 1000 with m_maxSpeed 500 gives 500 both here, for the byte rate, and in
  // the rate passed to ScanDivider.
  if (static_cast<float>(scanRate) > m_maxSpeed) scanRate = static_cast<int32_t>(m_maxSpeed);
  const auto divider = FrontEndRegisterImage::ScanDivider(
      std::min(ExactScanRate(), static_cast<double>(m_maxSpeed)));
  // A rate the divider cannot express stops the start with kNotSupported before any register or
  // request is sent.
  if (!divider) {
    TraceFailure(kClass, "PreStartSetup", "Scan rate out of range");
    return qlt::kNotSupported;
  }
  m_interSampleDelay = *divider;

  // The image goes out before the channel mask and scan timer, and the stale input is flushed only
  // after all three and before the start.
  if (const int r = WriteFrontEndRegisters(); r != qlt::kOk) return r;
  m_channelMask = AnalogMask();
  m_bytesPerSecond = StreamBytesPerSecond(m_channelMask, scanRate);
  if (const int r = SendChannelMask(); r != qlt::kOk) return r;
  if (const int r = SendScanTimer(); r != qlt::kOk) return r;
  FlushInPipe();
  return HoldStart([this, sync = SyncRoleValue()] {
    return SendStartRequest(kReqStart, sync, 0, "Failed to start sampling");
  });
}

// ---- Stop, resume, sync ----

qlt::CheckedBool CqltEEGDevice::SendChannelRequest() {
  // Both requests are attempted even when the first fails, and the result is true only when both
  // succeed.
  if (!m_configSent) return true;  // no start yet: nothing to send again
  const bool channels = CAmplifierDevice::SendChannelRequest();
  const bool timer = SetRequest(kReqTimer, m_interSampleDelay);
  return channels && timer;
}

bool CqltEEGDevice::SetupSync(bool out, bool enable, bool queryOnly) {
  return SyncSettingRequest(kReqSync, out, enable, queryOnly);
}
