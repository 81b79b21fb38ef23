#include "qltBase/devices/qlt814/Qlt814Device.h"

#include "qltBase/devices/classic/StimulusPacket.h"

#include <wx/statusbr.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

#include "platform/Clock.h"
#include "platform/Trace.h"
#include "platform/ui/OperatorUi.h"
#include "qltBase/config/AcquisitionSettings.h"
#include "qltBase/devices/classic/PacketFields.h"
#include "util/FirstFailure.h"
#include "util/Saturate.h"
#include "util/Status.h"
#include "util/Text.h"

namespace {


constexpr const char* kClass = "CQlt814Device";

struct ModelEntry {
  int model;
  const char* name;
  int inputs;
  uint16_t channelsWord;  // the channels-available word of a unit with all channels working
};
constexpr ModelEntry kModels[] = {
    {7, "QLT814", 4, 0x000F},         {8, "QLT818", 8, 0x00FF},         {9, "QLT826", 16, 0xFFFF},
    {202, "Vantrel4_24T", 4, 0x000F}, {203, "Vantrel8_24T", 8, 0x00FF}, {204, "Vantrel16_24T", 16, 0xFFFF},
    {206, "MALORN 9610", 4, 0x000F},
};
// The one model with selectable input gains (the unit is sent no request for them).
constexpr int kGainModel = 206;

const ModelEntry* FindModel(int model) {
  for (const ModelEntry& m : kModels)
    if (m.model == model) return &m;
  return nullptr;
}


using classic::PutCount;
using classic::PutStep;
using classic::PutU16;

// A +-10 V display range through two calibration points: +10 V at `upperRaw` and
// `lowerUnits` at `lowerRaw`.
ChannelModeSpec VoltsMode(float upperRaw, float lowerUnits, float lowerRaw) {
  ChannelModeSpec spec;
  spec.m_displayMax = 10.0f;
  spec.m_displayMin = -10.0f;
  spec.m_upperUnits = 10.0f;
  spec.m_upperRaw = upperRaw;
  spec.m_lowerUnits = lowerUnits;
  spec.m_lowerRaw = lowerRaw;
  return spec;
}

// Set bits of `mask` among the `count` bits from bit `first` on.
template <size_t N>
int CountBelow(const std::bitset<N>& mask, size_t first, size_t count) {
  int n = 0;
  for (size_t i = first; i < first + count; ++i)
    if (mask.test(i)) ++n;
  return n;
}

constexpr size_t kAnalogBit = 0;
constexpr size_t kOutputBit = 64;

void ShowStatus(wxStatusBar* statusBar, const std::string& text) {
  if (statusBar != nullptr) statusBar->SetStatusText(wxString::FromUTF8(text), 0);
}

}  // namespace

bool CQlt814Device::IsFamilyModel(int model) { return FindModel(model) != nullptr; }

uint16_t CQlt814Device::ExpectedChannelsWord(int model) {
  const ModelEntry* m = FindModel(model);
  return m ? m->channelsWord : 0;
}

CQlt814Device::RateChoice CQlt814Device::ChooseRate(int scanRate) {
  if (scanRate < 10) return {120, 1};
  switch (scanRate) {
    case 10:
      return {40, 20};
    case 20:
      return {40, 10};
    case 50:
      return {40, 4};
    case 100:
    case 200:
      return {40, 1};
    case 500:
      return {32, 1};
    case 1000:
      return {24, 1};
    case 2000:
      return {16, 1};
    default:
      return {8, 1};
  }
}

// ---- Channel table ----

void CQlt814Device::BuildChannelTable(int model) {
  const ModelEntry* entry = FindModel(model);
  if (entry == nullptr) return;
  m_modelName = entry->name;
  m_syncGroup = 1;
  m_bytesPerSample = 4;
  m_maxSpeed = 5000.0f;
  m_maxSpeedIsAggregate = 0;
  m_oversampleRate = 1000.0f;
  m_chainedOversampleRate = 200.0f;
  m_numDigitalInputs = 0;
  m_numDigitalOutputs = 8;
  m_bytesPerSecond = 100;
  m_samplePeriod = 1;
  m_dividerWord = 2;
  m_filterCode = 8;
  m_disabledMask = 10;
  m_probeFlag = 1;

  const std::string volts = qlt::Tr("Volts");
  const size_t count = static_cast<size_t>(entry->inputs);
  m_digInChannels.clear();

  // Analog inputs: 0x20000000 is 0 V, 0x10000000 per 10 V.
  ChannelModeSpec input = VoltsMode(805306368.0f, -10.0f, 268435456.0f);
  struct Gain {
    const char* label;
    int32_t settingCode;
  };
  static constexpr Gain kRecordOnly[] = {{"Record", 0}};
  static constexpr Gain kGains[] = {{"Gain x1", 96},    {"Gain x10", 160},  {"Gain x100", 224}, {"Gain x1000", 192},
                                    {"Bit2 x100", 226}, {"Bit3 x100", 228}, {"Bit4 x100", 232}};
  const Gain* modes = model == kGainModel ? kGains : kRecordOnly;
  const int modeCount = model == kGainModel ? static_cast<int>(std::size(kGains)) : 1;
  const int noAux = 0;
  m_analogChannels.resize(count);
  for (CAnalogInChannel& ch : m_analogChannels) {
    ch.ClearModes(&modeCount, &noAux);
    for (int k = 0; k < modeCount; ++k) {
      input.m_settingCode = modes[k].settingCode;
      ch.AddMode(input, volts, qlt::Tr(modes[k].label), -1, -1, 0, 0);
    }
  }

  // Outputs, recorded as their level: 32767 is 0 V, 65535 is +10 V.
  const ChannelModeSpec output = VoltsMode(65535.0f, 0.0f, 32767.0f);
  // Pre-time, lowest and highest level, level step, pulses, time step, width, pulse width,
  // repeats, repeat delay, buffer, reserved word, flags.
  const DacChannelLimits limits{0.6f, -10.0f, 10.0f, 0.001f, 65000, 0.00004f, 1.2f, 1.2f, 30000, 0.6f, 0, 127, 0x6D7F};
  const int oneMode = 1;
  const std::string record = qlt::Tr("Record");
  m_dacChannels.resize(count);
  for (CDacChannel& dac : m_dacChannels) {
    dac.ClearModes(&oneMode, &noAux);
    dac.AddMode(output, volts, record, -1, -1, 0, 0);
    dac.SetLimits(limits);
  }
}

// ---- Initialisation ----

qlt::CheckedStatus CQlt814Device::InitializeDevice() {
  ReopenForInitialization();
  m_requestLength = 8;  // every request of the family carries 8 bytes
  for (DacPacketCache& cache : m_dacBlockCache) cache.Clear();
  if (!IsFamilyModel(m_model)) return RejectUnit();
  BuildChannelTable(m_model);
  // A unit that does not take its stop may still be streaming: its identity is not read.
  if (Stop() != qlt::kOk) return IdentityUnreadable();
  qlt::platform::SleepMs(10);
  if (const int r = ReadIdentity(kReqIdentity, DeviceIdBlock::kSkipFirstUnit13); r != qlt::kOk) return r;

  // The unit answers the channels it has as an inverted word; bytes it does not send read as
  // no channel.
  uint8_t reply[kScratchBytes] = {0xFF, 0xFF};
  // The answer only feeds the log line below; nothing else depends on it.
  (void)m_usb.UsbVendorCmdRead(kReqChannelsAvailable, kProbeValue, 0, m_requestLength, reply);
  const uint16_t available = static_cast<uint16_t>(~((reply[1] << 8) | reply[0]));
  if (available != ExpectedChannelsWord(m_model))
    qlt::ui::Ui().LogMessage(qlt::FormatC("Channels available %x", static_cast<unsigned>(available)));
  m_enabledMask.reset();
  for (size_t i = 0; i < 16; ++i) {
    if ((available >> i) & 1u) {
      m_enabledMask.set(kAnalogBit + i);
      m_enabledMask.set(kOutputBit + i);
    }
  }

  // Every start loads each output's block again and stops on a block the unit misses (the
  // cache keeps the old one), so a block missed here changes nothing a recording or a fire gets.
  for (size_t i = 0; i < m_dacChannels.size(); ++i) {
    qlt::platform::SleepMs(5);
    (void)SendDacParameterBlock(static_cast<int>(i), false);
  }

  qlt::platform::SleepMs(5);
  uint8_t probe[kScratchBytes] = {};
  if (VendorRequest(kReqSyncIn, kProbeValue, 0, m_requestLength, probe, sizeof probe) && probe[0] != 0)
    m_probeFlag = 0;
  m_usb.CloseUsbDev();
  return qlt::kOk;
}

// ---- Start ----

qlt::CheckedStatus CQlt814Device::PreStartSetup(wxStatusBar* statusBar) {
  TraceEntered(kClass, "PreStartSetup");
  if (const int r = CheckDevice(); r != qlt::kOk) return r;

  uint16_t recorded = 0;
  for (size_t i = 0; i < 16; ++i)
    if (m_enabledMask.test(kAnalogBit + i) || m_enabledMask.test(kOutputBit + i)) recorded = uint16_t(recorded | (1u << i));
  m_disabledMask = static_cast<uint16_t>(~recorded);

  // The hardware scan rate from the set-up's decimation (never from one this operation already
  // multiplied, so every start of one set-up scans alike). A rate below one scan per second
  // would divide by zero.
  const int base = std::max(1, m_setupDecimation);
  const int c = std::max(1, qlt::SaturateCast<int>(static_cast<float>(base) * m_speed));
  const RateChoice rate = ChooseRate(c);
  m_filterCode = rate.filterCode;
  m_samplePeriod = qlt::ClampTo<uint16_t>(NearestDivider(ScanClock(), static_cast<double>(base) * m_speed));
  // The unit's timer word holds 16 bits; slower rates than it can count take its slowest.
  const uint16_t ticks = qlt::ClampTo<uint16_t>(2 * int32_t(m_samplePeriod) - 1);
  m_dividerWord = static_cast<uint16_t>(ticks / rate.oversampling);
  m_decimation = qlt::ClampTo<int32_t>(int64_t(base) * rate.oversampling);

  // Every output is loaded with its neutral block before the start.
  for (size_t i = 0; i < m_dacChannels.size(); ++i) {
    qlt::ui::Ui().BusyCursor(true);
    if (statusBar != nullptr) {
      std::string text = qlt::Tr("Setting up hardware channel %d");
      if (const size_t at = text.find("%d"); at != std::string::npos) text.replace(at, 2, std::to_string(i + 1));
      ShowStatus(statusBar, text);
    }
    const int sent = SendDacParameterBlock(static_cast<int>(i), true);
    qlt::ui::Ui().BusyCursor(false);
    if (sent == qlt::kBulkWriteFailed) {
      TraceFailure(kClass, "PreStartSetup", "the unit did not take an output's parameter block");
      return sent;
    }
  }

  const int n = CountBelow(m_enabledMask, kAnalogBit, 16) + CountBelow(m_enabledMask, kOutputBit, 16);
  m_bytesPerSecond = qlt::ClampTo<int32_t>(int64_t(n) * 4 * c);
  if (!SetRequest(kReqScanSetup, m_probeFlag == 0 ? 1 : 0, static_cast<uint16_t>(n)))
    return RequestFailed(kClass, "PreStartSetup", kReqScanSetup, "scan set-up");
  TraceEntered(kClass, "SetInputMode");
  ShowStatus(statusBar, qlt::Tr("Hardware setup completed."));
  return HoldStart([this] {
    return SendChannelRequest() ? int(qlt::kOk) : RequestFailed(kClass, "PreStartSetup", kReqStart, "channels and rate");
  });
}

qlt::CheckedStatus CQlt814Device::StartAcquisition(bool fire) {
  TraceEntered(kClass, "StartAcquisition");
  (void)TriggerModeNames();  // the marks' name is made here: a recording's reads allocate nothing
  if (const int r = CheckDevice(); r != qlt::kOk) return r;
  if (const int r = StartDacs(fire ? 0xFFFFu : 0u, 1, false); r == qlt::kRequestFailed || r == qlt::kBulkWriteFailed)
    return r;
  return m_usb.StartRecordingDataFromDevice(m_bytesPerSecond, 0);
}

qlt::CheckedStatus CQlt814Device::ReadData(float* out, int capacity, int* numScans, int* markerScan, int* keepWaiting,
                            std::string* markText) {
  const int r = ReadScans(out, capacity, numScans, keepWaiting, WordKind::kU32);
  if (r != qlt::kOk || markerScan == nullptr || *markerScan >= 0 || *numScans <= 0) return r;

  // The first input word of the read with its trigger bit set marks its output scan. The words
  // just decoded are still at the start of the work buffer.
  const size_t inputs = m_activeAnalog.size();
  const size_t words = inputs + m_activeDacs.size() + m_activeDigIn.size();
  const size_t decimation = static_cast<size_t>(std::max(1, m_decimation));
  const uint8_t* scan = m_workBuffer.get();
  for (int s = 0; s < *numScans; ++s) {
    for (size_t d = 0; d < decimation; ++d, scan += 4 * words) {
      for (size_t k = 0; k < inputs; ++k) {
        if ((scan[4 * k] & 1u) == 0) continue;
        *markerScan = s;
        if (markText != nullptr) *markText = TriggerModeNames()[2];
        return r;
      }
    }
  }
  return r;
}

// ---- Outputs ----

namespace {
// The block's time base: a quarter of the record's tick.
float QuarterTick(const CDacChannelSettings& s) {
  return static_cast<float>(static_cast<double>(s.m_limits.m_minTimeStep) * 0.25 *
                            static_cast<double>(s.GetTimeUnitFactor()));
}
// Width and interval count half ticks (twice the quarter), repeat delay and first phase
// quarter ticks.
double HalfTicks(float time, const CDacChannelSettings& s) { return static_cast<double>(time) * 0.5 / QuarterTick(s); }
double QuarterTicks(float time, const CDacChannelSettings& s) { return static_cast<double>(time / QuarterTick(s)); }
}  // namespace

uint16_t CQlt814Device::LevelCode(float volts) {
  const float product = (volts + 10.0f) * 65535.0f;
  return qlt::SaturateCast<uint16_t>(static_cast<double>(product) / 20.0);
}

CQlt814Device::Block CQlt814Device::BuildOutputBlock(size_t output, CDacChannelSettings& s, bool q) const {
  Block b{};
  s.m_amplitudeStep = s.m_stepCount > 1 ? (s.m_stopAmplitude - s.m_amplitude) / static_cast<float>(s.m_stepCount - 1)
                                         : 0.0f;
  // Judged (DescribeDacOutput): the factor and every tick count fit their fields.
  const uint8_t factorByte = static_cast<uint8_t>(qlt::SaturateCast<int32_t>(s.GetTimeUnitFactor()) & 0xFF);
  const bool pulse = s.m_waveform == kDacPulse;
  const bool triangle = s.m_waveform == kDacTriangle;

  uint16_t width = qlt::SaturateCast<uint16_t>(HalfTicks(s.m_pulseWidth, s));
  if (width < 2 || q) width = 2;
  const uint16_t interval = q ? 2 : qlt::SaturateCast<uint16_t>(HalfTicks(s.m_interval, s));
  uint16_t delay = qlt::SaturateCast<uint16_t>(QuarterTicks(s.m_repeatDelay, s));
  if ((pulse && delay < 2) || q) delay = 2;
  const int32_t firstCount = q ? 1 : (pulse ? s.m_repeatCount : s.m_stepCount);
  const int32_t secondCount = q ? 1 : (pulse ? 1 : s.m_repeatCount);

  auto level = [q](float v) { return q ? uint16_t{0x7FFF} : LevelCode(v); };
  const double stepCode = static_cast<double>(s.m_amplitudeStep * 256.0f * 65535.0f) / 20.0;
  int64_t rising = q ? 0 : qlt::SaturateCast<int64_t>(stepCode);
  uint16_t first = level(s.m_amplitude);
  if (!q && !triangle && !pulse && s.m_stepCount > 1 && s.m_amplitudeStep != 0.0f) {
    // Steps from the amplitude to the stop level end at the stop level (classic::StepsTo); the
    // block's amplitude is the first step's level.
    const auto code = [](float v) { return (static_cast<double>(v) + 10.0) * 65535.0 / 20.0; };
    const classic::SteppedLevels run = classic::StepsTo(code(s.m_amplitude), code(s.m_stopAmplitude), s.m_stepCount, 0);
    rising = run.increment;
    first = run.first;
  }
  const int64_t falling =
      triangle ? qlt::SaturateCast<int64_t>(static_cast<double>(s.m_amplitudeStep * -256.0f * 65535.0f) / 20.0) : rising;

  b[0] = static_cast<uint8_t>(output + 16);
  b[1] = 0x2E;
  b[4] = factorByte;
  PutU16(&b[5], width);
  PutU16(&b[7], interval);
  PutU16(&b[13], delay);
  PutU16(&b[15], level(s.m_offLevel));
  PutU16(&b[18], first);
  PutStep(&b[20], rising);
  PutStep(&b[23], falling);
  PutU16(&b[26], level(s.m_auxLevel));
  PutU16(&b[28], level(s.m_holdingLevel));
  PutU16(&b[30], level(s.m_holdingLevel));
  PutCount(&b[32], firstCount);
  PutCount(&b[34], secondCount);

  uint8_t mode = s.m_waveform != kDacOff ? 8 : 0;
  if (s.m_biphasic) mode |= 2;
  if (triangle) mode |= 5;
  if (pulse && s.m_repeatCount == 0) mode |= 0x80;
  if (!q && interval == 0) mode |= 4;
  if (!q && b[34] == 0 && b[35] == 0) mode |= 0x20;
  b[3] = mode;

  PutU16(&b[36], qlt::SaturateCast<uint16_t>(QuarterTicks(s.m_preTime, s)));
  b[38] = factorByte;
  PutU16(&b[39], m_samplePeriod);
  b[41] = 0x29;
  b[42] = static_cast<uint8_t>(m_filterCode & 0xFF);

  // Where the unit puts this index's words in the scan: 255 minus the input's place, 255 minus
  // the output's place, and minus the words per scan.
  const int inputs = CountBelow(m_enabledMask, kAnalogBit, 16);
  if (output < 16 && m_enabledMask.test(kAnalogBit + output))
    b[43] = static_cast<uint8_t>(255 - CountBelow(m_enabledMask, kAnalogBit, output));
  if (output < 16 && m_enabledMask.test(kOutputBit + output))
    b[44] = static_cast<uint8_t>(255 - inputs - CountBelow(m_enabledMask, kOutputBit, output));
  b[45] = static_cast<uint8_t>(-(inputs + CountBelow(m_enabledMask, kOutputBit, 16)) & 0xFF);
  return b;
}

int CQlt814Device::SendDacParameterBlock(int output, bool neutral) {
  if (output < 0 || static_cast<size_t>(output) >= m_dacChannels.size() || static_cast<size_t>(output) >= kMaxOutputs)
    return qlt::kOutputIndexRange;
  CDacChannelSettings& s = m_dacChannels[static_cast<size_t>(output)].m_settings;
  s.NormalizeDacSettings();
  const Block block = BuildOutputBlock(static_cast<size_t>(output), s, neutral);
  DacPacketCache& cache = m_dacBlockCache[static_cast<size_t>(output)];
  if (cache.Matches(block.data(), kBlockCompareBytes)) return qlt::kOk;
  if (!m_usb.UsbDataWritePipe(kBlockBytes, block.data())) return qlt::kBulkWriteFailed;
  cache.Store(block.data(), kBlockCompareBytes);
  return qlt::kOk;
}

void CQlt814Device::ForgetSentOutputs() {
  CClassicDevice::ForgetSentOutputs();
  for (DacPacketCache& cache : m_dacBlockCache) cache.Clear();
}

qlt::CheckedStatus CQlt814Device::StartDacs(uint32_t mask, int, bool loadOnly) {
  qlt::platform::Trace(qlt::FormatC("CQlt814Device::StartDacs: dac_fire = %d \n", static_cast<int>(mask)));
  const size_t outputs = std::min(m_dacChannels.size(), kMaxOutputs);
  uint16_t m = static_cast<uint16_t>(mask & ((1u << outputs) - 1u));
  // No output asked: nothing goes out (a fire of no output would be a request for nothing).
  if (m == 0) return qlt::kOk;
  if (!m_usb.IsOpen()) return ClosedLinkStatus();
  qlt::FirstFailure status;
  for (size_t i = 0; i < outputs; ++i) {
    if (((m >> i) & 1u) == 0) continue;
    // A count its field cannot carry would play another waveform: the output is not sent, not
    // fired and stopped.
    CDacChannelSettings& s = m_dacChannels[i].m_settings;
    s.NormalizeDacSettings();
    if (JudgeDacRecord(i, s, "output switched off") != qlt::kOk) {
      m = static_cast<uint16_t>(m & ~(1u << i));
      // The refusal is the call's status, or the stop's failure when the unit missed it (traced).
      const int stopped = StopDacs(1u << i);
      status.Add(stopped != qlt::kOk ? stopped : qlt::kNotSupported);
      continue;
    }
    // An output whose block the unit did not take is not fired: it would play its old block.
    if (const int sent = SendDacParameterBlock(static_cast<int>(i), false); sent != qlt::kOk) {
      TraceFailure(kClass, "StartDacs", "the unit did not take an output's parameter block");
      m = static_cast<uint16_t>(m & ~(1u << i));
      status.Add(sent);
    }
  }
  // A load-only call sends the blocks and fires nothing; nor does a call whose every output was
  // left out.
  if (loadOnly || m == 0) return status.Status();
  // During a recording the blocks go out between the reader's reads, and the fire behind them.
  if (!SetRequest(kReqFireOutputs, 1, static_cast<uint16_t>(~m)))
    return status.Add(RequestFailed(kClass, "StartDacs", kReqFireOutputs, "fire"));
  return status.Status();
}

DacOutputDescription CQlt814Device::DescribeDacOutput(size_t output) const {
  DacOutputDescription d;
  d.name = qlt::FormatC("Output %d", static_cast<int>(output) + 1);
  const double step = m_dacChannels.at(output).m_limits.m_minTimeStep;
  const auto half = [](float CDacChannelSettings::*time) {
    return [time](const CDacChannelSettings& s) { return HalfTicks(s.*time, s); };
  };
  const auto quarter = [](float CDacChannelSettings::*time) {
    return [time](const CDacChannelSettings& s) { return QuarterTicks(s.*time, s); };
  };
  DacRecordKind kind = StimulusPacket::CountKind({
      {"width", half(&CDacChannelSettings::m_pulseWidth), &CDacChannelSettings::m_pulseWidth, step / 2.0},
      {"interval", half(&CDacChannelSettings::m_interval), &CDacChannelSettings::m_interval, step / 2.0},
      {"repeat delay", quarter(&CDacChannelSettings::m_repeatDelay), &CDacChannelSettings::m_repeatDelay, step / 4.0,
       kDacTrain},
      {"first phase", quarter(&CDacChannelSettings::m_preTime), &CDacChannelSettings::m_preTime, step / 4.0},
  });
  // The time unit's factor goes out in a byte, whole. No record field holds the factor itself:
  // it follows from the time unit code, whose codes give a handful of factors.
  kind.fields.push_back({"time factor", "times", 1.0, 0xFF, 1.0,
                         [](const CDacChannelSettings& s, std::vector<double>& out) {
                           out.push_back(std::trunc(static_cast<double>(s.GetTimeUnitFactor())));
                         },
                         {}});
  d.kinds.push_back(std::move(kind));
  // Codes 0-8 name factors; those the byte cannot carry whole are refused by the factor.
  d.timeUnit = DacOutputDescription::TimeUnits(0, 8);
  return d;
}

qlt::CheckedStatus CQlt814Device::StopDacs(uint32_t mask) {
  if (!m_usb.IsOpen()) return ClosedLinkStatus();
  const uint16_t keep = static_cast<uint16_t>(~mask & 0xFFFF);
  if (SetRequest(kReqStopOutputs, keep, keep)) return qlt::kOk;
  return RequestFailed(kClass, "StopDacs", kReqStopOutputs, "output stop");
}

// ---- Digital outputs, sync ----

qlt::CheckedStatus CQlt814Device::SetDigitalOutputs(uint32_t bits) { return SendDigitalOutputs(bits, 0xFF, kReqDigitalOut); }

bool CQlt814Device::SetupSync(bool out, bool enable, bool queryOnly) {
  // A unit that is gone (7) has its link closed: it answers no sync request.
  if (CheckDevice() != qlt::kOk || !m_usb.IsOpen()) return false;
  uint16_t v = 0;
  if (!queryOnly) {
    v = static_cast<uint16_t>((out ? 1 : 0) | (enable ? 2 : 0));
  }
  // Both requests go out whatever the first returns: the sync-in request sets the input side
  // too, which a stop turns off even when the unit missed the sync-out request.
  const bool outTaken = queryOnly || SetRequest(kReqSyncOut, v, 0);
  if (!outTaken) (void)RequestFailed(kClass, "SetupSync", kReqSyncOut, "sync out");
  // The reply starts zeroed: a unit that sends nothing reports no sync signal.
  uint8_t reply[kScratchBytes] = {};
  if (!VendorRequest(kReqSyncIn, v, 0, m_requestLength, reply, sizeof reply))
    return (void)RequestFailed(kClass, "SetupSync", kReqSyncIn, "sync in"), false;
  return outTaken && reply[0] != 0;
}

// ---- Stop, pause, resume ----

qlt::CheckedBool CQlt814Device::SendStopRequest() {
  const bool lines = SetDigitalOutputs(0) == qlt::kOk;
  if (!lines) (void)RequestFailed(kClass, "Stop", kReqDigitalOut, "digital outputs");
  // Every step goes out whatever the one before returned: the outputs stop even when the
  // unit missed the sampling stop.
  const bool sampling = SetRequest(kReqStopSampling, 0);
  if (!sampling) (void)RequestFailed(kClass, "Stop", kReqStopSampling, "stop sampling");
  const bool outputs = SetRequest(kReqStopOutputs, 0, 0);
  if (!outputs) (void)RequestFailed(kClass, "Stop", kReqStopOutputs, "stop outputs");
  // Sync off; the query's answer (a sync signal present) is of no use to the stop, a miss is traced.
  (void)SetupSync(false, false, false);
  return lines && sampling && outputs;
}

qlt::CheckedBool CQlt814Device::SendChannelRequest() { return SetRequest(kReqStart, m_dividerWord, m_disabledMask); }

qlt::CheckedStatus CQlt814Device::Stop() {
  TraceEntered(kClass, "Stop");
  return StopSequence();
}

qlt::CheckedStatus CQlt814Device::StopRecording() {
  if (!m_usb.IsOpen()) return ClosedLinkStatus();
  return SetRequest(kReqStopSampling, 0) ? 1 : 0;
}

qlt::CheckedStatus CQlt814Device::PauseSampling() {
  if (!m_usb.IsOpen()) return ClosedLinkStatus();
  m_usb.PauseStream();
  qlt::platform::SleepMs(1);
  if (!SetRequest(kReqStopSampling, 0)) return RequestFailed(kClass, "PauseSampling", kReqStopSampling, "stop sampling");
  return SetRequest(kReqStopOutputs, 0, 0) ? qlt::kOk : RequestFailed(kClass, "PauseSampling", kReqStopOutputs, "stop outputs");
}

qlt::CheckedStatus CQlt814Device::ResumeSampling() { return ResumeSequence(); }
