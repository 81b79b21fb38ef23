/*
 * Drives a one-input unit that records signed 16-bit words through the classic-device base.
 * InitializeDevice checks the model, builds the three-mode channel table, reads the identity and
 * serial number, then sends a pause and the current input mode before closing the link.
 * PreStartSetup derives the channel word, mode bits, scan timer and byte rate from the enabled
 * mask. It then sends the input mode, channels and delay in that order, flushes the pipe and hands
 * the start request to HoldStart. Stop, pause and resume run the base sequences over this unit's
 * own requests.
 */
#include "qltBase/devices/qlt710z/Qlt710ZDevice.h"

#include <algorithm>
#include <bit>

#include "platform/Clock.h"
#include "platform/Trace.h"
#include "util/Saturate.h"
#include "util/Status.h"
#include "util/Text.h"

namespace {

constexpr const char* kClass = "CQlt710ZDevice";

}  // namespace

// ---- Channel table ----

void CQlt710ZDevice::BuildChannelTable(int model) {
  // Any other model leaves the table untouched; InitializeDevice rejects such a unit before
  // calling here.
  if (model != kModel) return;
  SetUnitTable({"QX-610F", 100000.0f, 10000.0f, 100.0f, true, 0, 0});
  // PreStartSetup later replaces this with bit 0 of the enabled mask.
  m_channelMaskWord = 10;

  struct Mode {
    const char* label;
    const char* units;
    float upperUnits, upperRaw, lowerUnits, lowerRaw;
    int code;
    int highPass;
  };
  // ZebraFish and Grounded share one scale, raw 0 at 0 uV and raw 65535 at -5000 uV, and differ
  // only in the setting code sent to the unit and nothing else.
  static constexpr Mode kModes[] = {
      {"ZebraFish", "uV", -5000.0f, 65535.0f, 0.0f, 0.0f, 0, 500},
      {"Impedance", "kOhm", 0.6228418f, 1.0f, 0.6197979f, 0.0f, 1, 0},
      {"Grounded", "uV", -5000.0f, 65535.0f, 0.0f, 0.0f, 4, 500},
  };
  const int modeCount = 3;
  const int noAux = 0;
  m_analogChannels.resize(1);
  CAnalogInChannel& ch = m_analogChannels[0];
  ch.ClearModes(&modeCount, &noAux);
  for (const Mode& m : kModes) {
    ChannelModeSpec spec;
    spec.m_displayMax = 200.0f;
    spec.m_displayMin = -200.0f;
    spec.m_upperUnits = m.upperUnits;
    spec.m_upperRaw = m.upperRaw;
    spec.m_lowerUnits = m.lowerUnits;
    spec.m_lowerRaw = m.lowerRaw;
    spec.m_gainCode = 0;
    spec.m_settingCode = m.code;
    ch.AddMode(spec, qlt::Tr(m.units), qlt::Tr(m.label), m.highPass, 2000, 0, 0);
  }
  // The unit has no stimulator output and no digital inputs, so both lists stay empty.
  m_dacChannels.clear();
  m_digInChannels.clear();
}

// ---- Initialisation ----

int CQlt710ZDevice::SerialNumberOf(std::string_view serial) {
  // For "xB0345N", b is 1 and n is 6, so the digits "0345" give 345. "B12xN" gives 12 because the
  // first non-digit ends the number, and an 'N' before the last 'B' gives 0.
  const size_t b = serial.rfind('B');
  const size_t n = serial.rfind('N');
  if (b == std::string_view::npos || n == std::string_view::npos || n <= b) return 0;
  long long value = 0;
  for (char c : serial.substr(b + 1, n - b - 1)) {
    if (c < '0' || c > '9') break;
    // The cap at each step stops a long run of digits from overflowing; once reached, the value
    // stays at INT32_MAX.
    value = std::min<long long>(value * 10 + (c - '0'), INT32_MAX);
  }
  return static_cast<int>(value);
}

qlt::CheckedStatus CQlt710ZDevice::InitializeDevice() {
  TraceEntered(kClass, "InitializeDevice");
  ReopenForInitialization();
  if (m_model != kModel) return RejectUnit();
  BuildChannelTable(m_model);
  qlt::platform::SleepMs(10);
  // m_serial and m_firmwareRevision are used only after this read, so it must come first.
  if (const int r = ReadIdentity(kReqIdentity, DeviceIdBlock::kFromStart14); r != qlt::kOk) return r;
  m_serialNumber = SerialNumberOf(m_serial);
  if (m_firmwareRevision > 2) m_requestLength = 8;
  // Bits 0 to 7 end up set and bits 8 to 95 cleared; bits from 96 up, such as the mode bit
  // PreStartSetup tests, keep their state.
  for (size_t i = 0; i < 64; ++i) m_enabledMask.set(i, i < 8);
  for (size_t i = 64; i < 96; ++i) m_enabledMask.reset(i);
  if (!SetRequest(kReqStop, 0x7FFF, 0))
    return (void)RequestFailed(kClass, "InitializeDevice", kReqStop, "stop"), IdentityUnreadable();
  if (SetInputMode() != qlt::kOk) return IdentityUnreadable();
  m_usb.CloseUsbDev();
  return qlt::kOk;
}

int CQlt710ZDevice::SetInputMode() {
  TraceEntered(kClass, "SetInputMode");
  int code = 0;
  if (!m_analogChannels.empty()) {
    const CAnalogInChannel& ch = m_analogChannels[0];
    // A negative or out-of-range index sends code 0, the ZebraFish code, and leaves the index as
    // it is.
    if (ch.m_modeIndex >= 0 && static_cast<size_t>(ch.m_modeIndex) < ch.m_modes.size())
      code = ch.m_modes[static_cast<size_t>(ch.m_modeIndex)].m_settingCode;
  }
  // The impedance mode's excitation follows the scan timer; a timer of 0 (a scan rate above
  // what the unit can do) leaves it at 0 rather than dividing by it.
  uint16_t value = 0;
  // A delay of 4 gives 100000 / 20 = 5000; any delay above 20000 gives 0 through integer division.
  if (code == 1 && m_interSampleDelay != 0) value = static_cast<uint16_t>(100000u / (5u * m_interSampleDelay));
  if (!SetRequest(kReqInputMode, value, static_cast<uint16_t>(code)))
    return RequestFailed(kClass, "SetInputMode", kReqInputMode, "input mode");
  return qlt::kOk;
}

// ---- Start ----

uint16_t CQlt710ZDevice::SyncMode() const {
  // A unit outside a shared group always starts with 0; for the first unit, only the master role
  // gives a nonzero code.
  if (!m_allSameGroup) return 0;
  if (m_isFirst) return m_syncRole == kSyncMaster ? 1 : 0;
  if (m_syncRole == kSyncMiddleSlave) return 3;
  if (m_syncRole == kSyncLastSlave) return 2;
  return 0;
}

void CQlt710ZDevice::FlushPipe() {
  // Only stale bytes (an earlier stream's, a failed start's) are dropped here: an empty pipe is
  // as good.
  (void)m_usb.DrainInPipe();
}

qlt::CheckedStatus CQlt710ZDevice::PreStartSetup(wxStatusBar* statusBar) {
  if (const int r = BeginPreStartSetup(kClass, statusBar); r != qlt::kOk) return r;
  if (!SendStopRequest()) {
    qlt::platform::Trace("CQlt710ZDevice::PreStartSetup: Failed to Stop Recording\n");
    return qlt::kRequestFailed;
  }
  qlt::platform::SleepMs(25);
  // Only bit 0 of the mask reaches the channel word, and bit 96 sets mode bit 2.
  m_channelMaskWord = m_enabledMask.test(0) ? 1 : 0;
  m_modeBits = m_enabledMask.test(96) ? 2 : 0;
  const int n = std::popcount(EnabledAnalogWord(16));
  const int r = HardwareScanRate();
  // With a divider of 50 and one channel, the delay is 50 and a rate of 1000 scans/s gives 2000
  // bytes/s. With no channel enabled, the delay is the divider plus 1 and the byte rate is 0.
  m_interSampleDelay = static_cast<uint16_t>(ScanDivider() - n + 1);
  m_bytesPerSecond = qlt::ClampTo<int32_t>(int64_t(r) * 2 * n);
  // This must follow the delay's update, because the impedance excitation is derived from
  // m_interSampleDelay.
  if (const int status = SetInputMode(); status != qlt::kOk) return status;
  qlt::platform::SleepMs(25);
  if (!SendChannelRequest()) {
    qlt::platform::Trace("CQlt710ZDevice::PreStartSetup: Failed to Setup Hardware Channels\n");
    return qlt::kRequestFailed;
  }
  qlt::platform::SleepMs(25);
  if (!SetRequest(kReqDelay, m_interSampleDelay, 0)) {
    qlt::platform::Trace("CQlt710ZDevice::PreStartSetup: Failed to Set InterSample Delay\n");
    return qlt::kRequestFailed;
  }
  FlushPipe();
  // The sync code is computed now and captured by value in the held start.
  const uint16_t sync = SyncMode();
  qlt::platform::SleepMs(100);
  return HoldStart([this, sync] {
    return SetRequest(kReqStart, sync, 0) ? int(qlt::kOk) : RequestFailed(kClass, "PreStartSetup", kReqStart, "start");
  });
}

qlt::CheckedStatus CQlt710ZDevice::StartAcquisition(bool) {
  qlt::platform::SleepMs(25);  // the unit's pause after its start, before the stream is read
  return StartStreamSequence(kClass);
}

qlt::CheckedStatus CQlt710ZDevice::ReadData(float* out, int capacity, int* numScans, int*, int* keepWaiting, std::string*) {
  // The marker scan and mark text are left untouched.
  return ReadScans(out, capacity, numScans, keepWaiting, WordKind::kS16);
}

// ---- Digital outputs, stop, pause, resume ----

qlt::CheckedStatus CQlt710ZDevice::SetDigitalOutputs(uint32_t bits) { return SendDigitalOutputs(bits, 0xFF, kReqDigitalOut); }

qlt::CheckedBool CQlt710ZDevice::SendStopRequest() { return SetRequest(kReqStop, 0x8000, 0x8000); }

qlt::CheckedBool CQlt710ZDevice::SendPauseRequest() { return SetRequest(kReqStop, 0x7FFF, 0); }

qlt::CheckedBool CQlt710ZDevice::SendChannelRequest() { return SetRequest(kReqChannels, m_modeBits, m_channelMaskWord); }

qlt::CheckedStatus CQlt710ZDevice::Stop() {
  TraceEntered(kClass, "Stop");
  return StopSequence();
}

qlt::CheckedStatus CQlt710ZDevice::StopRecording() {
  if (!m_usb.IsOpen()) return ClosedLinkStatus();
  // The result is 1 when the stop request went through and 0 when it failed.
  return SendStopRequest() ? 1 : 0;
}

qlt::CheckedStatus CQlt710ZDevice::PauseSampling() { return PauseSequence(); }

qlt::CheckedStatus CQlt710ZDevice::ResumeSampling() { return ResumeSequence(); }
