#include "qltBase/devices/qlt610/Qlt610Device.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/Clock.h"
#include "platform/Trace.h"
#include "util/Saturate.h"
#include "util/Status.h"
#include "util/Text.h"

namespace {

void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v & 0xFF);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// A count field: the low byte, then the value divided by 256.
void PutCount(uint8_t* p, int32_t value) {
  const uint16_t v = qlt::ClampTo<uint16_t>(value);
  p[0] = static_cast<uint8_t>(v & 0xFF);
  p[1] = static_cast<uint8_t>(v / 256);
}

void PutStep(uint8_t* p, int64_t step) {
  p[0] = static_cast<uint8_t>(step & 0xFF);
  p[1] = static_cast<uint8_t>((step >> 8) & 0xFF);
  p[2] = static_cast<uint8_t>((step >> 16) & 0xFF);
}

// Low-pass corners in Hz, indices 0 to 30.
constexpr int kLowPassCorners[] = {5,    10,   20,   30,   40,   50,   60,   70,   80,   90,    100,
                                   150,  200,  300,  400,  500,  600,  700,  800,  900,  1000,  2000,
                                   3000, 4000, 5000, 6000, 7000, 8000, 9000, 10000, 20000};

// The decimal number at the start of `text` (0 when it begins with no digit; saturates).
int32_t LeadingNumber(std::string_view text) {
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    v = std::min<int64_t>(v * 10 + (c - '0'), INT32_MAX);
  }
  return static_cast<int32_t>(v);
}

// Tick of the stimulator packet: 10 to the power of the time unit, as an integer, times the
// output's smallest time step.
float PacketTick(const CDacChannelSettings& s) {
  int64_t factor = 1;
  for (int i = 0; i < s.m_timeUnit && i < 18; ++i) factor *= 10;
  if (s.m_timeUnit < 0) factor = 0;  // the integer power of a negative unit
  return static_cast<float>(factor) * s.m_limits.m_minTimeStep;
}

}  // namespace

// ---- Channel table ----

void CQlt610Device::BuildCommonChannels() {
  m_syncGroup = 2;
  m_bytesPerSample = 2;
  m_maxSpeed = 200000.0f;
  m_maxSpeedIsAggregate = 1;
  m_oversampleRate = 10000.0f;
  m_chainedOversampleRate = 100.0f;
  m_numDigitalInputs = 1;
  m_numDigitalOutputs = 0;
  m_bytesPerSecond = 100;
  m_interSampleDelay = 1;
  m_channelMaskWord = 10;
  m_dacPacketCache = DacPacketCache(DacPacketCache::kMaxBytes);  // packets and point lists
  m_dacParametersSent = false;

  const int oneMode = 1;
  const int noAux = 0;
  m_digInChannels.resize(1);

  ChannelModeSpec record;
  record.m_displayMax = 5.0f;
  record.m_displayMin = -5.0f;
  record.m_upperUnits = 5.0f;
  record.m_upperRaw = 65535.0f;
  record.m_lowerUnits = -5.0f;
  record.m_lowerRaw = 0.0f;
  record.m_gainCode = 1;
  record.m_settingCode = 0;
  m_dacChannels.resize(1);
  CDacChannel& dac = m_dacChannels[0];
  dac.ClearModes(&oneMode, &noAux);
  dac.AddMode(record, qlt::Tr("Volts"), qlt::Tr("Record"), -1, -1, 0, 0);
  DacChannelLimits limits;
  limits.m_maxPreTime = 0.6f;
  limits.m_minLevel = -5.0f;
  limits.m_maxLevel = 5.0f;
  limits.m_levelResolution = 0.001f;
  limits.m_maxPulses = 65000;
  limits.m_minTimeStep = 0.00004f;
  limits.m_maxWidth = 1.2f;
  limits.m_maxPulseWidth = 1.2f;
  limits.m_maxRepeat = 30000;
  limits.m_maxRepeatDelay = 0.6f;
  limits.m_bufferLength = 0;
  limits.m_reserved = 127;
  limits.m_limitFlags = 879;
  dac.SetLimits(limits);
}

void CQlt610Device::BuildChannelTable() {
  m_modelName = "QLT610";
  BuildCommonChannels();
  m_lowPassShift = 1;

  struct Mode {
    const char* label;
    float display;
    float range;
    int gainCode;
    int settingCode;
    int highPass;
    int lowPass;
  };
  static constexpr Mode kModes[] = {
      {"ECG1 0.5-30Hz 10mV", 20.0f, 12.5f, 4, 155, 500, 30},
      {"ECG2 0.05-150Hz 10mV", 20.0f, 12.5f, 4, 153, 50, 150},
      {"EMG 5-10kHz 10mV", 20.0f, 12.5f, 4, 155, 5000, 10000},
      {"EEG 0.5-30Hz 5mV", 10.0f, 5.0f, 5, 163, 500, 30},
      {"ERG 0.5-2kHz 2.5mV", 10.0f, 2.5f, 6, 163, 500, 2000},
  };
  const int modes = static_cast<int>(std::size(kModes));
  const int noAux = 0;
  m_analogChannels.resize(1);
  CAnalogInChannel& ch = m_analogChannels[0];
  ch.ClearModes(&modes, &noAux);
  const std::string units = qlt::Tr("mV");
  for (const Mode& m : kModes) {
    ChannelModeSpec spec;
    spec.m_displayMax = m.display;
    spec.m_displayMin = -m.display;
    spec.m_upperUnits = m.range;
    spec.m_upperRaw = 65535.0f;
    spec.m_lowerUnits = -m.range;
    spec.m_lowerRaw = 0.0f;
    spec.m_gainCode = m.gainCode;
    spec.m_settingCode = m.settingCode;
    ch.AddMode(spec, units, qlt::Tr(m.label), m.highPass, m.lowPass, 0, 3);
  }
}

// ---- Initialisation ----

void CQlt610Device::ReadSerialNumbers() {
  m_serialYear = LeadingNumber(std::string_view(m_serial).substr(0, 4));
  if (m_firmwareRevision > 4) m_lowPassShift = 0;
}

void CQlt610Device::AfterInitialInputMode() {
  SetRequest(kReqFilters, 12, 60);  // low-pass index 12, high-pass code 0x20, gain code 6
  qlt::platform::SleepMs(10);
}

int CQlt610Device::InitializeDevice() {
  TraceEntered(ClassName(), "InitializeDevice");
  ReopenForInitialization();
  m_lowPassShift = 0;
  m_dacParametersSent = false;
  if (m_model != ModelCode()) return RejectUnit();
  BuildChannelTable();
  qlt::platform::SleepMs(10);
  if (const int r = ReadIdentity(kReqIdentity, DeviceIdBlock::kSkipFirstUnit13); r != qlt::kOk) return r;

  // The serial number stands between the last 'B' and the last 'N' of the serial text.
  const std::string_view serial(m_serial);
  const size_t b = serial.rfind('B');
  const std::string_view afterB = b == std::string_view::npos ? std::string_view() : serial.substr(b + 1);
  m_serialNumber = LeadingNumber(afterB);
  if (m_firmwareRevision > 2) m_requestLength = 8;
  ReadSerialNumbers();

  m_enabledMask.reset();
  for (size_t i = 0; i < 8; ++i) m_enabledMask.set(i);
  SetRequest(kReqStop, kPauseValue, 0);
  SetRequest(kReqDacZero, kZeroVoltCode, 0);
  SetInputMode();
  AfterInitialInputMode();
  m_usb.CloseUsbDev();
  return qlt::kOk;
}

// ---- Input mode ----

uint16_t CQlt610Device::LowPassIndex(int hertz) {
  for (size_t i = 0; i < std::size(kLowPassCorners); ++i)
    if (kLowPassCorners[i] >= hertz) return static_cast<uint16_t>(i);
  return kNoLowPass;
}

uint16_t CQlt610Device::TableHighPassCode(int h) {
  switch (h) {
    case 500: return 0x20;
    case 2000: return 0xE0;
    case 5000: return 0x60;
    case 30000: return 0xA0;
    case 100000: return 0xE0;
    default: return 0;
  }
}

uint16_t CQlt610Device::HighPassCode(int h) const {
  if (m_serialNumber < 50 && h == 2000) h = 500;  // the first units filter 2 Hz as 0.5 Hz
  if (m_serialYear >= 2019 && h == 2000) return 0x60;
  return TableHighPassCode(h);
}

double CQlt610Device::GainRange(int gainCode) const {
  static constexpr double kRanges[] = {125.0, 50.0, 25.0, 12.5, 5.0, 2.5};
  return gainCode >= 1 && gainCode <= 6 ? kRanges[gainCode - 1] : 250.0;
}

int CQlt610Device::SetInputMode() {
  if (m_analogChannels.empty() || m_analogChannels[0].m_modes.empty()) return qlt::kOk;
  CAnalogInChannel& ch = m_analogChannels[0];
  // A mode index from a settings file may lie outside the table: keep it inside.
  const int last = static_cast<int>(ch.m_modes.size()) - 1;
  ch.m_modeIndex = std::clamp(ch.m_modeIndex, 0, last);
  CChannelMode& mode = ch.m_modes[static_cast<size_t>(ch.m_modeIndex)];

  TraceEntered(ClassName(), "SetInputMode");
  uint16_t lowPass = LowPassIndex(mode.m_lowPass);
  if (m_lowPassShift != 0 && (lowPass == 5 || lowPass == 13)) ++lowPass;
  const uint16_t word = static_cast<uint16_t>(HighPassCode(mode.m_highPass) | ((mode.m_gainCode + 1) << 2));

  qlt::platform::SleepMs(15);
  if (!SetRequest(kReqFilters, lowPass, word)) {
    TraceFailure(ClassName(), "SetInputMode ", "Failed to Set Filter Values. ");
    return qlt::kRequestFailed;
  }
  qlt::platform::SleepMs(15);
  const float r = static_cast<float>(GainRange(mode.m_gainCode));
  const float top = InvertedCalibration() ? -r : r;
  mode.m_upperUnits = top;
  mode.m_upperRaw = 65535.0f;
  mode.m_lowerUnits = -top;
  mode.m_lowerRaw = 0.0f;
  ch.SetMode();
  return qlt::kOk;
}

// ---- Start ----

int CQlt610Device::PreStartSetup(wxStatusBar*) {
  TraceEntered(ClassName(), "PreStartSetup");
  m_digitalOutputs = 0;
  if (const int r = CheckDevice(); r != qlt::kOk) return r;
  if (!SetRequest(kReqStop, kStopValue, kStopValue)) {
    TraceFailure(ClassName(), "PreStartSetup", "Failed to Stop Recording");
    return qlt::kRequestFailed;
  }
  qlt::platform::SleepMs(25);
  m_channelMaskWord = m_enabledMask.test(0) ? 1 : 0;
  m_modeBits = static_cast<uint16_t>((m_enabledMask.test(64) ? 1 : 0) | (m_enabledMask.test(96) ? 2 : 0));

  int n = 0;
  for (size_t i = 0; i < 64; ++i) n += m_enabledMask.test(i) ? 1 : 0;
  const int r = qlt::SaturateCast<int>(static_cast<double>(static_cast<float>(m_decimation) * m_speed));
  if (r < 1) {
    // The timer word divides by the scan rate.
    TraceFailure(ClassName(), "PreStartSetup", "Scan rate below one scan per second");
    return qlt::kSettingsUnreadable;
  }
  m_interSampleDelay = static_cast<uint16_t>(n - 200000 / r);

  if (!m_dacParametersSent) {
    for (size_t i = 0; i < m_dacChannels.size(); ++i) {
      SendDacParameters(static_cast<int>(i), 1, true);
      qlt::platform::SleepMs(25);
    }
  }
  m_bytesPerSecond = qlt::ClampTo<int32_t>(int64_t(r) * 2 * n);

  SetInputMode();
  qlt::platform::SleepMs(25);
  if (!SendChannelRequest()) {
    TraceFailure(ClassName(), "PreStartSetup", "Failed to Setup Hardware Channels");
    return qlt::kRequestFailed;
  }
  qlt::platform::SleepMs(25);
  if (!SetRequest(kReqTimer, 0, m_interSampleDelay)) {
    TraceFailure(ClassName(), "PreStartSetup", "Failed to Set InterSample Delay");
    return qlt::kRequestFailed;
  }
  const uint16_t syncMode = StartSyncMode();
  qlt::platform::SleepMs(100);
  SetRequest(kReqStart, syncMode, 0);
  qlt::platform::SleepMs(25);
  return qlt::kOk;
}

int CQlt610Device::StartAcquisition(bool) {
  TraceEntered(ClassName(), "StartAcquisition");
  if (const int r = CheckDevice(); r != qlt::kOk) return r;
  return m_usb.StartRecordingDataFromDevice(m_bytesPerSecond, 0);
}

int CQlt610Device::ReadData(float* out, int capacity, int* numScans, int*, int* keepWaiting, std::string*) {
  return ReadScans(out, capacity, numScans, keepWaiting, WordKind::kU16);
}

// ---- Stimulator ----

uint16_t CQlt610Device::LevelCode(float volts) { return PointList::LevelCode(volts, 5.0f); }

CQlt610Device::Packet CQlt610Device::BuildDacPacket(CDacChannelSettings& s, int second) {
  Packet p{};
  const float t = PacketTick(s);
  auto ticks = [t](float d) { return qlt::SaturateCast<uint16_t>(static_cast<double>(d / t)); };

  s.m_amplitudeStep = s.m_stepCount > 1 ? (s.m_stopAmplitude - s.m_amplitude) / static_cast<float>(s.m_stepCount - 1)
                                         : 0.0f;
  const bool pulse = s.m_waveform == kDacPulse;

  PutU16(&p[1], std::max<uint16_t>(ticks(s.m_pulseWidth), 1));
  PutU16(&p[3], ticks(s.m_interval));
  uint16_t delay = ticks(s.m_repeatDelay);
  if (pulse && delay == 0) delay = 1;
  PutU16(&p[9], delay);

  const uint16_t pre = ticks(s.m_preTime);
  uint16_t first = LevelCode(s.m_amplitude);
  if (pre != 0) {
    // The unit adds one step before the first pulse, so the first level is one step lower; a
    // level at or below -5 V goes out in the 16-bit wrap-around form the unit steps back from.
    const float x = s.m_amplitude + 5.0f - s.m_amplitudeStep;
    if (x > 0.0f) {
      first = qlt::SaturateCast<uint16_t>(static_cast<double>(x * 65535.0f) / 10.0);
    } else if (x + 10.0f > 0.0f) {
      const int64_t wrapped = qlt::SaturateCast<int64_t>(static_cast<double>((x + 10.0f) * 65536.0f) / 10.0 + 1.0);
      first = static_cast<uint16_t>(wrapped & 0xFFFF);
    } else {
      first = 0;
    }
  }
  PutU16(&p[12], first);
  PutU16(&p[15], LevelCode(s.m_offLevel));
  const int64_t step = qlt::SaturateCast<int64_t>(static_cast<double>(s.m_amplitudeStep * 256.0f * 65535.0f) / 10.0);
  PutStep(&p[17], step);
  PutStep(&p[20], step);
  const uint16_t holding = LevelCode(s.m_holdingLevel);
  PutU16(&p[23], holding);
  PutU16(&p[25], holding);
  PutCount(&p[27], pulse ? s.m_repeatCount : s.m_stepCount);
  PutCount(&p[29], pulse ? 1 : s.m_repeatCount);
  PutU16(&p[31], pre);
  PutU16(&p[33], LevelCode(s.m_auxLevel));
  PutCount(&p[35], qlt::SaturateCast<int32_t>(std::ceil(static_cast<double>(t) * 200000.0)));
  p[37] = s.m_waveform == kDacTriangle ? 8 : (s.m_interval >= t ? 0 : 3);
  p[38] = static_cast<uint8_t>(second & 0xFF);
  return p;
}

int CQlt610Device::SendDacParameters(int output, int second, bool loadOnly) {
  qlt::platform::Trace(std::string(ClassName()) + "::SendDacParameters \n");
  if (output < 0 || static_cast<size_t>(output) >= m_dacChannels.size()) return qlt::kOutputIndexRange;
  CDacChannelSettings& s = m_dacChannels[static_cast<size_t>(output)].m_settings;
  s.NormalizeDacSettings();
  m_dacParametersSent = true;
  switch (s.m_waveform) {
    case kDacOff:
      SetRequest(kReqDacZero, kZeroVoltCode, 0);
      return qlt::kOk;
    case kDacCustomVoltage:
    case kDacCustomTimeVoltage:
    case kDacS1S2S3:
      if (loadOnly) return UploadDacWaveform(s);
      SetRequest(kReqFire, static_cast<uint16_t>(second), 0);
      return qlt::kOk;
    default:
      break;
  }
  const Packet packet = BuildDacPacket(s, second);
  DacSendStyle style;
  style.compareBytes = kPacketCompareBytes;
  style.refireRequest = kReqFire;
  style.refireValueMask = 0xFF;
  style.pauseAfterWriteMs = 100;
  style.pauseAfterRefireMs = 20;
  style.traceFailures = true;
  style.traceClass = ClassName();
  return SendDacPacket(packet.data(), packet.size(), second, style);
}

int CQlt610Device::UploadDacWaveform(CDacChannelSettings& s) {
  const size_t values = std::min(s.m_customPoints.size(), PointList::kMaxValues);
  if (values < 2 && s.m_waveform != kDacS1S2S3) {
    SetRequest(kReqDacZero, kZeroVoltCode, 0);
    m_dacPacketCache.Clear();
    return qlt::kOk;
  }
  return SendPointList(PointList::Build(s, 5.0f));
}

int CQlt610Device::StartDacs(uint32_t mask, int second, bool loadOnly) {
  if (!m_usb.IsOpen()) return qlt::kOk;
  if (mask & 1u) SendDacParameters(0, second, loadOnly);
  qlt::platform::Trace(qlt::FormatC("%s::StartDacs: dac_fire = %d \n", ClassName(), static_cast<int>(mask)));
  return qlt::kOk;
}

int CQlt610Device::StopDacs(uint32_t mask) {
  if (m_usb.IsOpen() && (mask & 1u)) {
    SetRequest(kReqDacZero, kZeroVoltCode, 0);
    m_dacPacketCache.Clear(kPacketBytes);
  }
  return qlt::kOk;
}

// ---- Digital outputs, sync ----

int CQlt610Device::SetDigitalOutputs(uint32_t bits) { return SendDigitalOutputs(bits, 0xFF, kReqDigitalOut); }

bool CQlt610Device::SetupSync(bool out, bool enable, bool queryOnly) {
  return SyncRequests(out, enable, queryOnly, 8);
}

// ---- Stop, pause, resume ----

bool CQlt610Device::SendStopRequest() {
  if (!SetRequest(kReqStop, kStopValue, kStopValue)) return false;
  SetupSync(false, false, false);
  return true;
}

bool CQlt610Device::SendPauseRequest() { return SetRequest(kReqStop, kPauseValue, 0); }

bool CQlt610Device::SendChannelRequest() { return SetRequest(kReqChannels, m_modeBits, m_channelMaskWord); }

void CQlt610Device::StopCleanup() {
  m_dacPacketCache.Clear(kPacketBytes);
  m_dacParametersSent = false;
}

int CQlt610Device::Stop() {
  TraceEntered(ClassName(), "Stop");
  return StopSequence();
}

int CQlt610Device::StopRecording() {
  m_dacPacketCache.Clear(kPacketBytes);
  if (!m_usb.IsOpen()) return 0;
  return SetRequest(kReqStop, kStopValue, kStopValue) ? 1 : 0;
}

int CQlt610Device::PauseSampling() { return PauseSequence(); }

int CQlt610Device::ResumeSampling() { return ResumeSequence(); }
