#include "qltBase/devices/qlt9xx/Qlt9xxDevice.h"

#include "qltBase/devices/classic/StimulusPacket.h"

#include <wx/statusbr.h>

#include <algorithm>
#include <cmath>

#include "platform/Clock.h"
#include "platform/Trace.h"
#include "qltBase/devices/classic/PacketFields.h"
#include "util/Saturate.h"
#include "util/Status.h"
#include "util/Text.h"

using classic::PutCount;
using classic::PutStep;
using classic::PutU16;

namespace {

constexpr const char* kClass = "CQlt9xxDevice";

struct ModelEntry {
  int model;
  const char* name;
  int inputs;
};
constexpr ModelEntry kModels[] = {
    {12, "QLT918", 8}, {13, "QLT926", 16}, {14, "QLT942", 32}, {15, "QLT960", 50}, {52, "QLT418", 8}, {53, "QLT426", 16},
};

const ModelEntry* FindModel(int model) {
  for (const ModelEntry& m : kModels)
    if (m.model == model) return &m;
  return nullptr;
}

}  // namespace

bool CQlt9xxDevice::IsFamilyModel(int model) { return FindModel(model) != nullptr; }

int CQlt9xxDevice::AnalogInputsOf(int model) {
  const ModelEntry* m = FindModel(model);
  return m ? m->inputs : 0;
}

// ---- Channel table ----

void CQlt9xxDevice::BuildChannelTable(int model) {
  const ModelEntry* entry = FindModel(model);
  if (entry == nullptr) return;
  m_modelName = entry->name;
  m_syncGroup = 0;
  m_bytesPerSample = 2;
  m_maxSpeed = 100000.0f;
  m_maxSpeedIsAggregate = 1;
  m_oversampleRate = 1000.0f;
  m_chainedOversampleRate = 1000.0f;
  m_numDigitalInputs = 4;
  m_numDigitalOutputs = 4;
  m_bytesPerSecond = 100;
  m_interSampleDelay = 1;
  m_channelMaskWord = 10;
  m_dacPacketCache.Clear();
  m_dacParametersSent = false;

  const int oneMode = 1;
  const int noAux = 0;
  const std::string volts = qlt::Tr("Volts");
  const std::string record = qlt::Tr("Record");

  ChannelModeSpec input;
  input.m_displayMax = 10.0f;
  input.m_displayMin = -10.0f;
  input.m_upperUnits = 10.0f;
  input.m_upperRaw = 65535.0f;
  input.m_lowerUnits = -10.0f;
  input.m_lowerRaw = 0.0f;
  input.m_gainCode = 1;
  input.m_settingCode = 0;
  m_analogChannels.resize(static_cast<size_t>(entry->inputs));
  for (CAnalogInChannel& ch : m_analogChannels) {
    ch.ClearModes(&oneMode, &noAux);
    ch.AddMode(input, volts, record, -1, -1, 0, 0);
  }

  // The read-back word of the output: 32767 is 0 V, 65535 is +10 V.
  ChannelModeSpec output = input;
  output.m_lowerUnits = 0.0f;
  output.m_lowerRaw = 32767.0f;
  m_dacChannels.resize(1);
  CDacChannel& dac = m_dacChannels[0];
  dac.ClearModes(&oneMode, &noAux);
  dac.AddMode(output, volts, record, -1, -1, 0, 0);
  DacChannelLimits limits;
  limits.m_maxPreTime = 0.6f;
  limits.m_minLevel = -10.0f;
  limits.m_maxLevel = 10.0f;
  limits.m_levelResolution = 0.001f;
  limits.m_maxPulses = 65000;
  limits.m_minTimeStep = 0.00004f;
  limits.m_maxWidth = 1.2f;
  limits.m_maxPulseWidth = 1.2f;
  limits.m_maxRepeat = 30000;
  limits.m_maxRepeatDelay = 1.2f;
  limits.m_bufferLength = -256;
  limits.m_reserved = 127;
  limits.m_limitFlags = 32623;
  dac.SetLimits(limits);

  m_digInChannels.resize(1);
}

// ---- Initialisation ----

qlt::CheckedStatus CQlt9xxDevice::InitializeDevice() {
  TraceEntered(kClass, "InitializeDevice");
  ReopenForInitialization();
  if (!IsFamilyModel(m_model)) return RejectUnit();
  BuildChannelTable(m_model);
  qlt::platform::SleepMs(10);
  if (const int r = ReadIdentity(kReqIdentity, DeviceIdBlock::kSkipFirstUnit13); r != qlt::kOk) return r;
  if (m_firmwareRevision > 1) m_requestLength = 8;
  m_enabledMask.reset();
  for (int i = 0; i < 8; ++i) m_enabledMask.set(static_cast<size_t>(i));
  if (!SetRequest(kReqDacLevel, kZeroVoltCode))
    return (void)RequestFailed(kClass, "InitializeDevice", kReqDacLevel, "output level"), IdentityUnreadable();
  m_usb.CloseUsbDev();
  return qlt::kOk;
}

// ---- Start ----

qlt::CheckedStatus CQlt9xxDevice::PreStartSetup(wxStatusBar* statusBar) {
  TraceEntered(kClass, "PreStartSetup");
  m_digitalOutputs = 0;
  if (statusBar != nullptr) statusBar->SetStatusText(wxString::FromUTF8(qlt::Tr("Setting up hardware channels.")), 0);
  if (const int r = CheckDevice(); r != qlt::kOk) return r;

  // Request 0x01 carries inputs 1-16 only; the bits are taken one by one so that any number
  // of enabled inputs is accepted.
  uint16_t maskWord = 0;
  for (size_t i = 0; i < 16; ++i)
    if (m_enabledMask.test(i)) maskWord = static_cast<uint16_t>(maskWord | (1u << i));
  m_channelMaskWord = maskWord;
  m_modeBits = static_cast<uint16_t>((m_enabledMask.test(64) ? 1 : 0) | (m_enabledMask.test(96) ? 2 : 0));

  const int n = m_numAnalogEnabled;
  // Hardware scan rate; a rate below one scan per second would divide by zero.
  const int c = std::max(1, qlt::SaturateCast<int>(static_cast<float>(m_decimation) * m_speed));
  m_interSampleDelay = static_cast<uint16_t>(n - ScanDivider());

  // A request or write the unit misses stops the start. A fire flag of 0 loads the output
  // without firing it.
  if (!m_dacParametersSent)
    if (const int r = SendDacParameters(m_fireDacsAtStart != 0 ? 1 : 0, true);
        r == qlt::kRequestFailed || r == qlt::kBulkWriteFailed) {
      TraceFailure(kClass, "PreStartSetup", "the output's parameters did not reach the unit");
      return r;
    }

  m_bytesPerSecond = qlt::ClampTo<int32_t>(int64_t(c) * 2 * n);

  if (!SendChannelRequest()) return RequestFailed(kClass, "PreStartSetup", kReqChannels, "channels");
  if (!SetRequest(kReqTimer, 0, m_interSampleDelay)) return RequestFailed(kClass, "PreStartSetup", kReqTimer, "scan timer");
  return HoldStart([this] {
    return SetRequest(kReqStart, 0, 0) ? int(qlt::kOk) : RequestFailed(kClass, "PreStartSetup", kReqStart, "start");
  });
}

qlt::CheckedStatus CQlt9xxDevice::StartAcquisition(bool) {
  TraceEntered(kClass, "StartAcquisition");
  if (const int r = CheckDevice(); r != qlt::kOk) return r;
  return m_usb.StartRecordingDataFromDevice(m_bytesPerSecond, 0);
}

qlt::CheckedStatus CQlt9xxDevice::ReadData(float* out, int capacity, int* numScans, int*, int* keepWaiting, std::string*) {
  return ReadScans(out, capacity, numScans, keepWaiting, WordKind::kU16);
}

// ---- Stimulator ----

uint16_t CQlt9xxDevice::LevelCode(float volts) {
  const float product = (volts + 10.0f) * 65535.0f;
  return qlt::SaturateCast<uint16_t>(static_cast<double>(product) / 20.0);
}

CQlt9xxDevice::Packet CQlt9xxDevice::BuildDacPacket(CDacChannelSettings& s, int fire) {
  Packet p{};
  const bool off = s.m_waveform == kDacOff;
  const float g = StimulusPacket::Tick(s);
  // Judged (DescribeDacOutput): every tick count fits its field.
  auto ticks = [g](float t) { return qlt::SaturateCast<uint16_t>(static_cast<double>(t / g)); };

  s.m_amplitudeStep = s.m_stepCount > 1 ? (s.m_stopAmplitude - s.m_amplitude) / static_cast<float>(s.m_stepCount - 1)
                                         : 0.0f;

  uint16_t width = ticks(s.m_pulseWidth);
  PutU16(&p[0], width == 0 ? 1 : width);
  PutU16(&p[2], ticks(s.m_interval));
  uint16_t delay = ticks(s.m_repeatDelay);
  if (s.m_waveform == kDacPulse && delay == 0) delay = 1;
  PutU16(&p[8], delay);

  const uint16_t pre = ticks(s.m_preTime);
  float a = s.m_amplitude + 10.0f;
  uint16_t first;
  if (pre != 0) {
    // The unit adds one step before the first pulse, so the first level is one step lower; a
    // level at or below -10 V, or past +10 V (a falling triangle from the top), is sent in the
    // 16-bit wrap-around form the unit steps back from.
    a = a - s.m_amplitudeStep;
    if (a > 0.0f) {
      first = static_cast<uint16_t>(qlt::SaturateCast<int64_t>(static_cast<double>(a * 65535.0f) / 20.0) & 0xFFFF);
    } else if (a + 20.0f > 0.0f) {
      const int64_t wrapped = qlt::SaturateCast<int64_t>(static_cast<double>((a + 20.0f) * 65536.0f) / 20.0 + 1.0);
      first = static_cast<uint16_t>(wrapped & 0xFFFF);
    } else {
      first = 0;
    }
  } else {
    first = qlt::SaturateCast<uint16_t>(static_cast<double>(a * 65535.0f) / 20.0);
  }
  int64_t rising = qlt::SaturateCast<int64_t>(static_cast<double>(s.m_amplitudeStep * 256.0f * 65535.0f) / 20.0);
  if (s.m_waveform != kDacTriangle && s.m_waveform != kDacPulse && s.m_stepCount > 1 && s.m_amplitudeStep != 0.0f) {
    // Steps from the amplitude to the stop level end at the stop level (classic::StepsTo); the
    // unit adds one step ahead of the first when there is a pre time.
    const auto code = [](float v) { return (static_cast<double>(v) + 10.0) * 65535.0 / 20.0; };
    const classic::SteppedLevels run =
        classic::StepsTo(code(s.m_amplitude), code(s.m_stopAmplitude), s.m_stepCount, pre != 0 ? 1 : 0);
    rising = run.increment;
    first = run.first;
  }
  PutU16(&p[11], first);

  PutU16(&p[14], off ? kZeroVoltCode : LevelCode(s.m_offLevel));
  const int64_t falling =
      s.m_waveform == kDacTriangle
          ? qlt::SaturateCast<int64_t>(static_cast<double>(s.m_amplitudeStep * -256.0f * 65535.0f) / 20.0)
          : rising;
  PutStep(&p[16], rising);
  PutStep(&p[19], falling);
  const uint16_t holding = off ? kZeroVoltCode : LevelCode(s.m_holdingLevel);
  PutU16(&p[22], holding);
  PutU16(&p[24], holding);
  const bool pulse = s.m_waveform == kDacPulse;
  PutCount(&p[26], pulse ? s.m_repeatCount : s.m_stepCount);
  PutCount(&p[28], pulse ? 1 : s.m_repeatCount);
  PutU16(&p[30], pre);
  PutU16(&p[32], off ? kZeroVoltCode : LevelCode(s.m_auxLevel));
  const uint16_t divider = qlt::SaturateCast<uint16_t>(static_cast<double>(std::ceil(g * 200000.0f)));
  p[34] = static_cast<uint8_t>(divider & 0xFF);
  p[35] = static_cast<uint8_t>(divider / 256);
  p[36] = s.m_waveform == kDacTriangle ? 8 : (s.m_interval >= g ? 0 : 3);
  p[37] = static_cast<uint8_t>(fire & 0xFF);
  return p;
}

int CQlt9xxDevice::SendDacParameters(int fire, bool loadOnly) {
  qlt::platform::Trace("CQlt9xxDevice::SendDacParameters \n");
  if (m_dacChannels.empty()) return qlt::kOk;
  CDacChannelSettings& s = m_dacChannels[0].m_settings;
  s.NormalizeDacSettings();
  m_dacParametersSent = true;
  // A count its field cannot carry would play another waveform: the output goes to 0 V. The
  // refusal is the status, or the switch-off's failure when the unit missed it.
  if (JudgeDacRecord(0, s, "output switched off") != qlt::kOk) {
    m_dacPacketCache.Clear();
    if (!SetRequest(kReqDacLevel, kZeroVoltCode))
      return RequestFailed(kClass, "SendDacParameters", kReqDacLevel, "output level");
    return qlt::kNotSupported;
  }
  if (s.m_waveform == kDacOff && !SetRequest(kReqDacLevel, kZeroVoltCode))
    return RequestFailed(kClass, "SendDacParameters", kReqDacLevel, "output level");
  if (s.m_waveform == kDacCustomVoltage) {
    if (!loadOnly && !SetRequest(kReqFire, static_cast<uint16_t>(fire & 0xFFFF)))
      return RequestFailed(kClass, "SendDacParameters", kReqFire, "fire");
    return qlt::kOk;
  }
  const Packet packet = BuildDacPacket(s, fire);
  DacSendStyle style;
  style.compareBytes = kPacketCompareBytes;
  style.refireRequest = kReqFire;
  style.refireValueMask = 0xFFFF;  // the fire argument is the request's whole value, as for type 7
  style.pauseAfterWriteMs = 0;  // this family neither pauses nor traces after the packet
  style.pauseAfterRefireMs = 0;
  style.traceFailures = false;
  return SendDacPacket(packet.data(), packet.size(), fire, style);
}

DacOutputDescription CQlt9xxDevice::DescribeDacOutput(size_t output) const {
  DacOutputDescription d;
  d.name = "Stimulator";
  const double step = m_dacChannels.at(output).m_limits.m_minTimeStep;
  d.kinds.push_back(StimulusPacket::CountKind(StimulusPacket::TickFields(step, StimulusPacket::Tick, false)));
  // The packet's clock divider counts 5 us: codes 0-8 give whole dividers, a negative code a
  // tick below 5 us that the unit would play at 5 us.
  d.timeUnit = DacOutputDescription::TimeUnits(0, 8);
  return d;
}

qlt::CheckedStatus CQlt9xxDevice::StartDacs(uint32_t mask, int fire, bool loadOnly) {
  if (!m_usb.IsOpen()) return ClosedLinkStatus();
  int r = qlt::kOk;
  if (mask & 1u) r = SendDacParameters(fire, loadOnly);
  qlt::platform::Trace(qlt::FormatC("CQlt9xxDevice::StartDacs: dac_fire = %d \n", static_cast<int>(mask)));
  // A refused record and a request the unit missed are both the call's status: a call that
  // returns 0 plays what it took. A failed upload is sent again at the next call.
  return r;
}

// ---- Digital outputs, sync ----

qlt::CheckedStatus CQlt9xxDevice::SetDigitalOutputs(uint32_t bits) { return SendDigitalOutputs(bits, 0xFF, kReqDigitalOut); }

bool CQlt9xxDevice::SetupSync(bool, bool, bool) {
  // Reopens the link for the search's later requests; the answer is false whether or not the
  // unit is there (a unit that is gone fails its next request).
  (void)CheckDevice();
  return false;  // these units neither drive nor report a sync signal
}

// ---- Stop, pause, resume ----

qlt::CheckedBool CQlt9xxDevice::SendStopRequest() {
  // Sync off whatever the stop request returned; a sync request missed is traced.
  const bool stopped = SetRequest(kReqStop, 0x7FFF);
  SetupSync(false, false, false);
  return stopped;
}

qlt::CheckedBool CQlt9xxDevice::SendPauseRequest() { return SetRequest(kReqStop, 0x7FFF); }

qlt::CheckedBool CQlt9xxDevice::SendChannelRequest() { return SetRequest(kReqChannels, m_modeBits, m_channelMaskWord); }

void CQlt9xxDevice::StopCleanup() {
  m_dacPacketCache.Clear(kPacketCompareBytes);
  m_dacParametersSent = false;
}

qlt::CheckedStatus CQlt9xxDevice::Stop() {
  TraceEntered(kClass, "Stop");
  return StopSequence();
}

qlt::CheckedStatus CQlt9xxDevice::StopRecording() {
  m_dacPacketCache.Clear(kPacketCompareBytes);
  if (!m_usb.IsOpen()) return ClosedLinkStatus();
  return SetRequest(kReqStop, 0x7FFF) ? 1 : 0;
}

qlt::CheckedStatus CQlt9xxDevice::PauseSampling() { return PauseSequence(); }

qlt::CheckedStatus CQlt9xxDevice::ResumeSampling() { return ResumeSequence(); }
