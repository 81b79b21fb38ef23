#include "qltBase/devices/qlt610/Qlt610Device.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/Clock.h"
#include "platform/Trace.h"
#include "qltBase/devices/classic/ChannelTable.h"
#include "util/Saturate.h"
#include "util/Status.h"
#include "util/Text.h"

namespace {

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
  classic::ApplyRates(*this, {2, 200000.0f, true, 10000.0f, 100.0f, 1, 0});
  m_channelMaskWord = 10;
  m_dacPacketCache = DacPacketCache(DacPacketCache::kMaxBytes);  // packets and point lists
  m_dacParametersSent = false;

  m_digInChannels.resize(1);
  m_analogChannels.resize(1);
  m_dacChannels.resize(1);
  CDacChannel& dac = m_dacChannels[0];
  classic::SetRangeModes(dac, {{"Record", 5.0f, 5.0f, 1, 0, -1, -1}}, "Volts", 0);
  dac.SetLimits(DacChannelLimits{0.6f, -5.0f, 5.0f, 0.001f, 65000, 0.00004f, 1.2f, 1.2f, 30000, 0.6f, 0, 127, 879});
}

void CQlt610Device::BuildChannelTable() {
  m_modelName = "QLT610";
  BuildCommonChannels();
  m_lowPassShift = 1;
  classic::SetRangeModes(m_analogChannels[0],
                         {
                             {"ECG1 0.5-30Hz 10mV", 20.0f, 12.5f, 4, 155, 500, 30},
                             {"ECG2 0.05-150Hz 10mV", 20.0f, 12.5f, 4, 153, 50, 150},
                             {"EMG 5-10kHz 10mV", 20.0f, 12.5f, 4, 155, 5000, 10000},
                             {"EEG 0.5-30Hz 5mV", 10.0f, 5.0f, 5, 163, 500, 30},
                             {"ERG 0.5-2kHz 2.5mV", 10.0f, 2.5f, 6, 163, 500, 2000},
                         },
                         "mV", 3);
}

// ---- Initialisation ----

void CQlt610Device::ReadSerialNumbers() {
  m_serialYear = LeadingNumber(std::string_view(m_serial).substr(0, 4));
  if (m_firmwareRevision > 4) m_lowPassShift = 0;
}

qlt::CheckedStatus CQlt610Device::AfterInitialInputMode() {
  // Low-pass index 12, high-pass code 0x20, gain code 6.
  if (!SetRequest(kReqFilters, 12, 60)) return RequestFailed(ClassName(), "InitializeDevice", kReqFilters, "filters");
  qlt::platform::SleepMs(10);
  return qlt::kOk;
}

qlt::CheckedStatus CQlt610Device::InitializeDevice() {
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
  if (!SetRequest(kReqStop, kPauseValue, 0))
    return (void)RequestFailed(ClassName(), "InitializeDevice", kReqStop, "stop"), IdentityUnreadable();
  if (!SetRequest(kReqDacZero, kZeroVoltCode, 0))
    return (void)RequestFailed(ClassName(), "InitializeDevice", kReqDacZero, "output zero"), IdentityUnreadable();
  if (SetInputMode() != qlt::kOk || AfterInitialInputMode() != qlt::kOk) return IdentityUnreadable();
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

qlt::CheckedStatus CQlt610Device::PreStartSetup(wxStatusBar*) {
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
  int r = 0;
  if (const int status = ComputeScanTimer(ClassName(), &n, &r); status != qlt::kOk) return status;

  if (!m_dacParametersSent) {
    // A record the output cannot play leaves it off (traced); a request or write the unit
    // misses stops the start. A fire flag of 0 loads the output without firing it.
    for (size_t i = 0; i < m_dacChannels.size(); ++i) {
      if (const int loaded = SendDacParameters(static_cast<int>(i), m_fireDacsAtStart != 0 ? 1 : 0, true);
          loaded == qlt::kRequestFailed || loaded == qlt::kBulkWriteFailed)
        return loaded;
      qlt::platform::SleepMs(25);
    }
  }
  m_bytesPerSecond = qlt::ClampTo<int32_t>(int64_t(r) * 2 * n);

  if (const int status = SetInputMode(); status != qlt::kOk) return status;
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
  return HoldStart([this, syncMode] {
    return SetRequest(kReqStart, syncMode, 0) ? int(qlt::kOk)
                                              : RequestFailed(ClassName(), "PreStartSetup", kReqStart, "start");
  });
}

qlt::CheckedStatus CQlt610Device::StartAcquisition(bool) {
  TraceEntered(ClassName(), "StartAcquisition");
  if (const int r = CheckDevice(); r != qlt::kOk) return r;
  qlt::platform::SleepMs(25);  // the unit's pause after its start, before the stream is read
  return m_usb.StartRecordingDataFromDevice(m_bytesPerSecond, 0);
}

qlt::CheckedStatus CQlt610Device::ReadData(float* out, int capacity, int* numScans, int*, int* keepWaiting, std::string*) {
  return ReadScans(out, capacity, numScans, keepWaiting, WordKind::kU16);
}

// ---- Stimulator ----

uint16_t CQlt610Device::LevelCode(float volts) { return PointList::LevelCode(volts, 5.0f); }

CQlt610Device::Packet CQlt610Device::BuildDacPacket(CDacChannelSettings& s, int second) {
  StimulusPacket::Dialect dialect;
  dialect.halfRange = 5.0f;
  dialect.tick = PacketTick(s);
  return StimulusPacket::Build(s, second, dialect);
}

int CQlt610Device::SendDacParameters(int output, int second, bool loadOnly) {
  qlt::platform::Trace(std::string(ClassName()) + "::SendDacParameters \n");
  if (output < 0 || static_cast<size_t>(output) >= m_dacChannels.size()) return qlt::kOutputIndexRange;
  CDacChannelSettings& s = m_dacChannels[static_cast<size_t>(output)].m_settings;
  s.NormalizeDacSettings();
  m_dacParametersSent = true;
  // A list the unit cannot hold whole would play another waveform: the output goes to 0 V. The
  // refusal is the status, or the switch-off's failure when the unit missed it.
  if (JudgeDacRecord(static_cast<size_t>(output), s, "output switched off") != qlt::kOk) {
    m_dacPacketCache.Clear();
    if (!SetRequest(kReqDacZero, kZeroVoltCode, 0))
      return RequestFailed(ClassName(), "SendDacParameters", kReqDacZero, "output zero");
    return qlt::kNotSupported;
  }
  switch (s.m_waveform) {
    case kDacOff:
      if (!SetRequest(kReqDacZero, kZeroVoltCode, 0))
        return RequestFailed(ClassName(), "SendDacParameters", kReqDacZero, "output zero");
      return qlt::kOk;
    case kDacCustomVoltage:
    case kDacCustomTimeVoltage:
    case kDacS1S2S3:
      // The unit takes a list while it records: a fire plays the list set, replaying the one
      // it holds only when that is the same list (request 0x07 with value 1, index 1).
      return UploadDacWaveform(s);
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
    m_dacPacketCache.Clear();
    if (!SetRequest(kReqDacZero, kZeroVoltCode, 0))
      return RequestFailed(ClassName(), "SendDacParameters", kReqDacZero, "output zero");
    return qlt::kOk;
  }
  return SendPointList(PointList::Build(s, 5.0f));
}

DacOutputDescription CQlt610Device::DescribeDacOutput(size_t output) const {
  DacOutputDescription d;
  d.name = "Stimulator";
  const double step = m_dacChannels.at(output).m_limits.m_minTimeStep;
  d.kinds = PointList::Kinds(5.0f, step);
  d.kinds.push_back(StimulusPacket::CountKind(StimulusPacket::TickFields(step, PacketTick, false)));
  // The packet's tick is 10 to the power of the code: codes 0-3 only give the record's tick.
  d.timeUnit = DacOutputDescription::TimeUnits(0, 3);
  return d;
}

qlt::CheckedStatus CQlt610Device::StartDacs(uint32_t mask, int second, bool loadOnly) {
  if (!m_usb.IsOpen()) return ClosedLinkStatus();
  int r = qlt::kOk;
  if (mask & 1u) r = SendDacParameters(0, second, loadOnly);
  qlt::platform::Trace(qlt::FormatC("%s::StartDacs: dac_fire = %d \n", ClassName(), static_cast<int>(mask)));
  // A refused record and a request the unit missed are both the call's status: a call that
  // returns 0 plays what it took. A failed upload is sent again at the next call.
  return r;
}

qlt::CheckedStatus CQlt610Device::StopDacs(uint32_t mask) {
  if (!m_usb.IsOpen()) return ClosedLinkStatus();
  if (mask & 1u) {
    m_dacPacketCache.Clear(kPacketBytes);
    if (!SetRequest(kReqDacZero, kZeroVoltCode, 0))
      return RequestFailed(ClassName(), "StopDacs", kReqDacZero, "output zero");
  }
  return qlt::kOk;
}

// ---- Digital outputs, sync ----

qlt::CheckedStatus CQlt610Device::SetDigitalOutputs(uint32_t bits) { return SendDigitalOutputs(bits, 0xFF, kReqDigitalOut); }

bool CQlt610Device::SetupSync(bool out, bool enable, bool queryOnly) {
  return SyncRequests(out, enable, queryOnly, 8);
}

// ---- Stop, pause, resume ----

qlt::CheckedBool CQlt610Device::SendStopRequest() {
  const bool stopped = SetRequest(kReqStop, kStopValue, kStopValue);
  // Sync off whatever the stop request returned; the query's answer (a sync signal present) is
  // of no use to the stop, and the next start sets the sync line afresh; a miss is traced.
  (void)SetupSync(false, false, false);
  return stopped;
}

qlt::CheckedBool CQlt610Device::SendPauseRequest() { return SetRequest(kReqStop, kPauseValue, 0); }

qlt::CheckedBool CQlt610Device::SendChannelRequest() { return SetRequest(kReqChannels, m_modeBits, m_channelMaskWord); }

void CQlt610Device::StopCleanup() {
  m_dacPacketCache.Clear(kPacketBytes);
  m_dacParametersSent = false;
}

qlt::CheckedStatus CQlt610Device::Stop() {
  TraceEntered(ClassName(), "Stop");
  return StopSequence();
}

qlt::CheckedStatus CQlt610Device::StopRecording() {
  m_dacPacketCache.Clear(kPacketBytes);
  if (!m_usb.IsOpen()) return ClosedLinkStatus();
  return SetRequest(kReqStop, kStopValue, kStopValue) ? 1 : 0;
}

qlt::CheckedStatus CQlt610Device::PauseSampling() { return PauseSequence(); }

qlt::CheckedStatus CQlt610Device::ResumeSampling() { return ResumeSequence(); }
