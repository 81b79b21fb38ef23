#include "qltBase/devices/qlt738/Qlt738Device.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/Trace.h"
#include "qltBase/devices/classic/ChannelTable.h"
#include "qltBase/devices/classic/PacketFields.h"
#include "platform/ui/OperatorUi.h"
#include "util/FirstFailure.h"
#include "util/Saturate.h"
#include "util/Status.h"
#include "util/Text.h"

using classic::PutCount;
using classic::PutU16;
using classic::PutU24;

namespace {

constexpr const char* kClass = "CQlt738Device";

// Low-pass clock thresholds (100 x corner in Hz) of clock codes 0 to 15.
constexpr double kClockThresholds[] = {2076,     4152,     8304,     16610,    33220,   66430,
                                       132900,   265700,   531400,   1063000,  2126000, 4252000,
                                       8503000,  17010000, 34010000, 68030000};

// Offset measurement: scans 50 to 249 of channel 0 (even words) and channel 1 (odd words).
constexpr int kFirstMeasuredWord = 100;
constexpr int kLastMeasuredWord = 499;

}  // namespace

// ---- Channel table ----

void CQlt738Device::BuildChannelTable() {
  m_modelName = "QLT738";
  classic::ApplyRates(*this, {2, 200000.0f, true, 1000.0f, 1000.0f, 8, 8});
  m_channelMaskWord = 10;
  m_stimLevels.Clear();
  m_dacPacketCache = DacPacketCache(DacPacketCache::kMaxBytes);
  m_stimBlockCache.Clear();
  m_dacParametersSent = false;

  m_digInChannels.resize(1);
  m_analogChannels.resize(10);
  for (size_t c = 0; c < 2; ++c) {
    classic::SetRangeModes(m_analogChannels[c],
                           {
                               {"DC", 1000.0f, 1000.0f, 0, 37, 0, 10000},
                               {"0.3-30Hz 5mV", 20.0f, 20.0f, 6, 155, 300, 30},
                               {"0.03-150Hz  5mV", 20.0f, 20.0f, 6, 153, 30, 150},
                               {"3-10KHz  5mV", 20.0f, 20.0f, 6, 155, 3000, 10000},
                               {"0.3-30Hz  2.5mV", 10.0f, 10.0f, 7, 163, 300, 30},
                           },
                           "mV", 2);
  }
  const classic::RangeMode record{"Record", 10.0f, 10.0f, 1, 0, -1, -1};
  for (size_t c = 2; c < 10; ++c) classic::SetRangeModes(m_analogChannels[c], {record}, "Volts", 0);

  m_dacChannels.resize(2);
  CDacChannel& lv = m_dacChannels[0];
  classic::SetRangeModes(lv, {record}, "Volts", 0);
  lv.SetLimits(DacChannelLimits{0.6f, -10.0f, 10.0f, 0.001f, 65000, 0.00004f, 1.2f, 1.2f, 30000, 1.2f, -256, 1791,
                                0xFF6F});

  // The current stimulator's read-back: 0 mA at raw 2048, 10 mA at raw 4096.
  ChannelModeSpec current;
  current.m_displayMax = 20.0f;
  current.m_displayMin = 0.0f;
  current.m_upperUnits = 10.0f;
  current.m_upperRaw = 4096.0f;
  current.m_lowerUnits = 0.0f;
  current.m_lowerRaw = 2048.0f;
  current.m_gainCode = 1;
  current.m_settingCode = 0;
  const int oneMode = 1;
  const int noAux = 0;
  CDacChannel& stim = m_dacChannels[1];
  stim.ClearModes(&oneMode, &noAux);
  stim.AddMode(current, qlt::Tr("mA"), qlt::Tr("Record"), -1, -1, 0, 0);
  stim.SetLimits(DacChannelLimits{335.0f, 0.0f, 20.0f, 0.01f, 65000, 0.00002f, 160.0f, 0.01f, 30000, 160.0f, 0, 257,
                                  0x0300});
}

// ---- Initialisation ----

qlt::CheckedStatus CQlt738Device::InitializeDevice() {
  TraceEntered(kClass, "InitializeDevice");
  ReopenForInitialization();
  m_dacParametersSent = false;
  if (m_model != kModel) return RejectUnit();
  BuildChannelTable();
  qlt::platform::SleepMs(10);
  if (const int r = ReadIdentity(kReqIdentity, DeviceIdBlock::kSkipFirstUnit13); r != qlt::kOk) return r;
  if (m_firmwareRevision > 3) m_requestLength = 8;

  m_enabledMask.reset();
  for (size_t i = 0; i < 8; ++i) m_enabledMask.set(i);
  if (!SetRequest(kReqLevel, kZeroVoltCode, 0))
    return (void)RequestFailed(kClass, "InitializeDevice", kReqLevel, "output level"), IdentityUnreadable();
  if (!SetRequest(kReqLevel, 0, 1))
    return (void)RequestFailed(kClass, "InitializeDevice", kReqLevel, "second output level"), IdentityUnreadable();
  if (m_firmwareRevision == 1 && (TrimBioOffsets() != qlt::kOk || TrimBioOffsets() != qlt::kOk))
    return IdentityUnreadable();
  if (SetInputMode() != qlt::kOk) return IdentityUnreadable();
  m_usb.CloseUsbDev();
  return qlt::kOk;
}

// ---- Front end ----

CQlt738Device::FrontEnd CQlt738Device::FrontEndOf(const CChannelMode& mode, bool enabled) {
  FrontEnd fe;
  // Low-pass clock.
  const double b = static_cast<double>(mode.m_lowPass) * 100.0;
  int c = 0;
  for (int i = 0; i < static_cast<int>(std::size(kClockThresholds)); ++i) {
    if (kClockThresholds[i] >= b) {
      c = i;
      break;
    }
  }
  fe.clockCode = static_cast<uint16_t>(c);
  const double value = 2048.0 - std::ldexp(1.0, c + 10) * 2078.0 / b;
  fe.clockValue = static_cast<uint16_t>(qlt::SaturateCast<int64_t>(value) & 0xFFFF);

  // High-pass and gain register.
  int g = mode.m_gainCode;
  int l = 0;
  double m = 1000.0;
  switch (mode.m_highPass) {
    case 0: l = 4; break;
    case 30: l = g > 0 ? 1 : 0; break;
    case 300: l = g > 0 ? 3 : 2; break;
    case 3000: l = g > 0 ? 5 : 6; break;
    default: l = 0; break;
  }
  if (g > 0 && (l == 1 || l == 3 || l == 5)) {
    m = 250.0;
    g -= 1;
  }
  switch (g) {
    case 1: m /= 2.0; break;
    case 2: m /= 5.0; break;
    case 3: m /= 10.0; break;
    case 4: m /= 20.0; break;
    case 5: m /= 50.0; break;
    case 6: m /= 100.0; break;
    default: break;
  }
  uint8_t t = static_cast<uint8_t>(((g * 4 + 4) | (l << 5)) & 0xFF);
  if (!enabled || mode.m_subtype == 0) t |= 1;
  fe.registerByte = t;
  fe.rangeMv = m;
  return fe;
}

int CQlt738Device::SetInputMode() {
  TraceEntered(kClass, "SetInputMode");
  for (size_t c = 0; c < 2 && c < m_analogChannels.size(); ++c) {
    CAnalogInChannel& ch = m_analogChannels[c];
    if (ch.m_modes.empty()) continue;
    // A mode index from a settings file may lie outside the table: keep it inside.
    ch.m_modeIndex = std::clamp(ch.m_modeIndex, 0, static_cast<int>(ch.m_modes.size()) - 1);
    CChannelMode& mode = ch.m_modes[static_cast<size_t>(ch.m_modeIndex)];
    const FrontEnd fe = FrontEndOf(mode, m_enabledMask.test(c));
    const uint16_t channelIndex = c == 1 ? 0x100 : 0;
    if (!SetRequest(kReqLowPass, fe.clockValue, static_cast<uint16_t>(fe.clockCode | channelIndex)))
      return RequestFailed(kClass, "SetInputMode", kReqLowPass, "low-pass");
    if (!SetRequest(kReqGain, fe.registerByte, channelIndex))
      return RequestFailed(kClass, "SetInputMode", kReqGain, "gain");
    const float m = static_cast<float>(fe.rangeMv);
    if (m_firmwareRevision <= 1) {
      mode.m_upperUnits = m;
      mode.m_upperRaw = 65535.0f;
      mode.m_lowerUnits = -m;
      mode.m_lowerRaw = 0.0f;
    } else {
      mode.m_upperUnits = m * 10.0f / 9.0f;
      mode.m_upperRaw = 65535.0f;
      mode.m_lowerUnits = 0.0f;
      mode.m_lowerRaw = 32768.0f;
    }
    ch.SetMode();
  }
  return qlt::kOk;
}

// ---- Offsets ----

bool CQlt738Device::SelectOffsetMeasuringSetup() {
  if (!SetRequest(kReqLowPass, 913, 10) || !SetRequest(kReqGain, 0xFD, 0) || !SetRequest(kReqLowPass, 913, 266) ||
      !SetRequest(kReqGain, 0xFD, 0x100)) {
    TraceFailure(kClass, "TrimBioOffsets", "the unit missed a request of the measuring set-up");
    return false;
  }
  return true;
}

int CQlt738Device::TrimBioOffsets() {
  if (m_firmwareRevision < 1) return qlt::kOk;
  uint8_t block[32] = {};
  if (!VendorRequest(kReqOffsetBlock, 0, 0, sizeof block, block, sizeof block))
    return RequestFailed(kClass, "TrimBioOffsets", kReqOffsetBlock, "offset block");
  int offset0 = block[0];
  int offset1 = block[1];
  if (!SelectOffsetMeasuringSetup()) return qlt::kRequestFailed;
  // A measurement that failed leaves the offsets as read: they go back to the unit unchanged.
  (void)MeasureBioOffsets(offset0, offset1);
  if (!SetRequest(kReqOffsets, static_cast<uint16_t>(offset1 * 256 + offset0), 0))
    return RequestFailed(kClass, "TrimBioOffsets", kReqOffsets, "offsets");
  qlt::platform::SleepMs(25);
  if (m_firmwareRevision > 1) {
    if (!SetRequest(kReqOffsets, static_cast<uint16_t>(offset1), 1))
      return RequestFailed(kClass, "TrimBioOffsets", kReqOffsets, "second offset");
    qlt::platform::SleepMs(25);
  }
  return qlt::kOk;
}

int CQlt738Device::MeasureBioOffsets(int& offset0, int& offset1) {
  if (!SetRequest(kReqLevel, kZeroVoltCode, 0) || !SetRequest(kReqChannels, 0, 3) ||
      !SetRequest(kReqTimer, 0, 0xFF3A) || !SetRequest(kReqStart, 0, 0)) {
    TraceFailure(kClass, "MeasureBioOffsets", "the unit missed a request of the measurement's start");
    return kMeasureFailed;
  }

  std::vector<uint8_t> bytes(kOffsetReadBytes, 0);
  int total = 0;
  // The byte count decides: a read that fails brings fewer than asked.
  (void)m_usb.UsbDataReadPipeChunked(static_cast<unsigned>(bytes.size()), bytes.data(), &total);
  if (total < static_cast<int>(kOffsetReadBytes)) return kMeasureFailed;
  if (!SetRequest(kReqStop, 0x0015, 1) || !SetRequest(kReqLevel, kZeroVoltCode, 0)) {
    TraceFailure(kClass, "MeasureBioOffsets", "the unit missed a request of the measurement's stop");
    return kMeasureFailed;
  }

  double sums[2] = {0.0, 0.0};
  for (int w = kFirstMeasuredWord; w <= kLastMeasuredWord; ++w)
    sums[w & 1] += static_cast<double>(bytes[size_t(2 * w)] | (bytes[size_t(2 * w + 1)] << 8));
  const int perChannel = (kLastMeasuredWord - kFirstMeasuredWord + 1) / 2;

  int* offsets[2] = {&offset0, &offset1};
  const int old[2] = {offset0, offset1};
  float percent[2] = {};
  int steps[2] = {};
  for (int k = 0; k < 2; ++k) {
    const double mean = sums[k] / perChannel;
    percent[k] = static_cast<float>((mean - 32768.0) * 100.0 * (1.0 / 65536.0));
    if (percent[k] > -1.0f && percent[k] < 1.0f) continue;
    int step = std::clamp(static_cast<int>((32768.0 - mean) / 1000.0), -40, 40);
    if (step == 0) step = static_cast<int>((32768.0 - mean) / 450.0);
    steps[k] = step;
  }
  // A channel-0 DAC at 0 far above mid-scale starts again from the top of its range.
  if (old[0] == 0 && percent[0] > 49.0f && steps[0] < 30) steps[0] = 255;
  for (int k = 0; k < 2; ++k) *offsets[k] = std::clamp(old[k] + steps[k], 0, 255);

  m_statusText += qlt::FormatC("\t Mean = %0.3f, %0.3f, new %d, %d\t delta %d, %d\n", static_cast<double>(percent[0]),
                               static_cast<double>(percent[1]), offset0, offset1, steps[0], steps[1]);
  return std::abs(old[1] - offset1) + std::abs(old[0] - offset0);
}

// ---- Start ----

int CQlt738Device::AnalogEnabledCount() const {
  int n = 0;
  for (size_t i = 0; i < 64; ++i) n += m_enabledMask.test(i) ? 1 : 0;
  return n;
}

qlt::CheckedStatus CQlt738Device::PreStartSetup(wxStatusBar*) {
  TraceEntered(kClass, "PreStartSetup");
  if (const int r = CheckDevice(); r != qlt::kOk) return r;
  if (m_firmwareRevision == 1) {
    uint8_t head[8] = {};
    if (!VendorRequest(kReqOffsetBlock, 0, 0, sizeof head, head, sizeof head))
      return RequestFailed(kClass, "PreStartSetup", kReqOffsetBlock, "offset block");
    if (head[0] == '.' && head[1] == '/')  // the unit asks for a trim
      if (const int r = TrimBioOffsets(); r != qlt::kOk) return r;
  }

  uint16_t maskWord = 0;
  for (size_t i = 0; i < 16; ++i)
    if (m_enabledMask.test(i)) maskWord = static_cast<uint16_t>(maskWord | (1u << i));
  m_channelMaskWord = maskWord;
  m_modeBits = static_cast<uint16_t>((m_enabledMask.test(64) ? 1 : 0) |
                                     ((m_enabledMask.test(65) || m_enabledMask.test(96)) ? 2 : 0));

  int n = 0;
  int c = 0;
  if (const int status = ComputeScanTimer(kClass, &n, &c); status != qlt::kOk) return status;

  // A record an output cannot play leaves it off (traced); a request or write the unit misses stops the start.
  for (int i = 0; i < 2; ++i)
    if (const int r = SendDacParameters(i, (m_fireDacsAtStart >> i) & 1, true);
        r == qlt::kRequestFailed || r == qlt::kBulkWriteFailed)
      return r;
  m_bytesPerSecond = qlt::ClampTo<int32_t>(int64_t(c) * 2 * n);

  if (const int r = SetInputMode(); r != qlt::kOk) return r;
  if (!SendChannelRequest()) return RequestFailed(kClass, "PreStartSetup", kReqChannels, "channels");
  if (!SetRequest(kReqTimer, 0, m_interSampleDelay)) return RequestFailed(kClass, "PreStartSetup", kReqTimer, "scan timer");
  return HoldStart([this, sync = StartSyncMode()] {
    return SetRequest(kReqStart, sync, 0) ? int(qlt::kOk) : RequestFailed(kClass, "PreStartSetup", kReqStart, "start");
  });
}

qlt::CheckedStatus CQlt738Device::StartAcquisition(bool) {
  TraceEntered(kClass, "StartAcquisition");
  if (const int r = CheckDevice(); r != qlt::kOk) return r;
  // The first hardware scan of the stream is skipped.
  const int words = AnalogEnabledCount() + ((m_modeBits & 2) ? 1 : 0) + ((m_modeBits & 1) ? 1 : 0);
  m_stimLevels.Restart();
  return m_usb.StartRecordingDataFromDevice(m_bytesPerSecond, 2 * words);
}

qlt::CheckedStatus CQlt738Device::ReadData(float* out, int capacity, int* numScans, int* markerScan, int* keepWaiting,
                            std::string* markText) {
  const bool lvWord = m_enabledMask.test(64);
  const bool statusWord = m_enabledMask.test(65);
  // The status word carries the digital inputs too.
  const size_t words = static_cast<size_t>(m_numEnabled) - ((statusWord && !m_activeDigIn.empty()) ? 1 : 0);
  uint32_t scans = 0;
  const int r = TakeScans(out != nullptr ? capacity : 0, numScans, keepWaiting, words,
                          static_cast<size_t>(m_numEnabled), 2, &scans);
  if (r != qlt::kOk || scans == 0) return r;

  const uint8_t* in = m_workBuffer.get();
  auto next = [&in]() {
    const uint16_t w = static_cast<uint16_t>(in[0] | (in[1] << 8));
    in += 2;
    return w;
  };
  // A block's place the link learns only after it went out is looked up once the scans are
  // taken: while it is unknown, it lies past every byte received, so past every scan taken.
  if (m_stimLevels.Unsettled())
    if (const std::optional<int64_t> at = m_usb.LastWriteStreamBytes()) m_stimLevels.Settle(*at);
  const int decimation = std::max(1, m_decimation);
  CHardwareChannel* lv = (lvWord && !m_activeDacs.empty()) ? m_activeDacs.front() : nullptr;
  // The stream byte at which each hardware scan starts: the copy moved the read side past the
  // scans taken.
  const int64_t scanBytes = static_cast<int64_t>(words) * 2;
  int64_t at = m_usb.m_bytesConsumed.load(std::memory_order_acquire) - int64_t(scans) * decimation * scanBytes;
  for (uint32_t s = 0; s < scans; ++s) {
    bool stimulusOn = false;
    float readback = 0.0f;  // the level of the last hardware scan with the stimulus on
    for (int d = 0; d < decimation; ++d, at += scanBytes) {
      for (CHardwareChannel* ch : m_activeAnalog) {
        const uint16_t w = next();
        ch->AddSample(&w);
      }
      if (lvWord) {
        const uint16_t w = next();
        if (lv != nullptr) lv->AddSample(&w);
      }
      if (statusWord) {
        const uint16_t status = next();
        if (status & kStatusStimulusOn) {
          stimulusOn = true;
          readback = m_stimLevels.At(at);
        }
        if ((status & (kStatusStimulusOn | kStatusCompliance)) == kStatusStimulusOn && markerScan != nullptr &&
            *markerScan < 0) {
          *markerScan = static_cast<int>(s);
          if (markText != nullptr) *markText = qlt::Tr("Out of Compliance");
        }
        const uint16_t digital = status & 0xFF;
        for (CHardwareChannel* ch : m_activeDigIn) ch->AddSample(&digital);
      } else {
        for (CHardwareChannel* ch : m_activeDigIn) {
          const uint16_t digital = next() & 0xFF;
          ch->AddSample(&digital);
        }
      }
    }
    for (CHardwareChannel* ch : m_activeAnalog) *out++ = static_cast<float>(ch->GetValue());
    if (lvWord && lv != nullptr) *out++ = static_cast<float>(lv->GetValue());
    if (statusWord) *out++ = stimulusOn ? readback : 0.0f;
    for (CHardwareChannel* ch : m_activeDigIn) {
      auto* dig = static_cast<CDigInputChannel*>(ch);
      *out++ = static_cast<float>(dig->m_bits);
      dig->m_bits = 0;
    }
  }
  return qlt::kOk;
}

// ---- Stimulator ----

uint16_t CQlt738Device::LevelCode(float volts) { return PointList::LevelCode(volts, 10.0f); }

CQlt738Device::Packet CQlt738Device::BuildDacPacket(CDacChannelSettings& s, int fire, int revision) {
  StimulusPacket::Dialect dialect;
  dialect.halfRange = 10.0f;
  dialect.tick = StimulusPacket::Tick(s);
  dialect.firstPhaseForSteps = true;
  dialect.auxOnlyWithFirstPhase = true;
  dialect.triangleStepsBack = true;
  dialect.trainPeriods = revision >= 3;
  return StimulusPacket::Build(s, fire, dialect);
}

namespace {
// The current stimulator's 12-bit level code of a level in mA (20 mA full scale), untruncated.
double StimulatorCode(float mA) { return static_cast<double>(mA * 4095.0f) / 20.0; }
}  // namespace

CQlt738Device::Packet CQlt738Device::BuildStimulatorBlock(const CDacChannelSettings& s, bool q) {
  Packet p{};
  const double step = s.m_limits.m_minTimeStep;
  p[0] = 1;
  PutCount(&p[1], q ? 1 : s.m_pulseCount);
  PutCount(&p[3], q ? 1 : s.m_trainCount);
  // Judged (DescribeDacOutput): the level code and every duration fit their fields, so the
  // bounds here change no judged value.
  const uint16_t amplitude =
      q ? 0 : std::min<uint16_t>(qlt::SaturateCast<uint16_t>(StimulatorCode(s.m_amplitude)), 4095);
  PutU16(&p[5], amplitude);
  PutU24(&p[7], s.m_preTime / step);
  PutU24(&p[10], (static_cast<double>(s.m_interval) + s.m_repeatDelay) / step);
  // A width is normalised to a tick at least (the bound lifts only a tick's rounding); an
  // interval below a tick is judged where it plays, between pulses, and goes out as the
  // field's one tick where a single pulse plays none.
  PutU24(&p[13], q ? 1.0 : std::max(1.0, std::trunc(s.m_pulseWidth / step)));
  PutU24(&p[16], std::max(1.0, std::trunc(s.m_interval / step)));
  return p;
}

int CQlt738Device::SendDacParameters(int index, int fire, bool loadOnly) {
  qlt::platform::Trace("CQlt738Device::SendDacParameters \n");
  if (index < 0 || static_cast<size_t>(index) >= m_dacChannels.size()) return qlt::kOutputIndexRange;
  CDacChannelSettings& s = m_dacChannels[static_cast<size_t>(index)].m_settings;
  s.NormalizeDacSettings();
  // A record its fields cannot carry would play another waveform: the output is switched off.
  // The refusal is the status, or the switch-off's failure when the unit missed it.
  if (JudgeDacRecord(static_cast<size_t>(index), s, "output switched off") != qlt::kOk) {
    if (index == 1) {
      m_stimBlockCache.Clear();
      if (!SetRequest(kReqLevel, 0, 1)) return RequestFailed(kClass, "SendDacParameters", kReqLevel, "output off");
    } else {
      m_dacPacketCache.Clear();
      if (!SetRequest(kReqLevel, kZeroVoltCode, 0))
        return RequestFailed(kClass, "SendDacParameters", kReqLevel, "output level");
    }
    return qlt::kNotSupported;
  }
  if (index == 1) return SendDacBlock(s, fire, loadOnly);

  // A fire of a custom list during a recording replays the list from where the output stands:
  // a level request first would end the list and leave the output at 0 V.
  const bool custom =
      s.m_waveform == kDacCustomVoltage || s.m_waveform == kDacCustomTimeVoltage || s.m_waveform == kDacS1S2S3;
  if (!(custom && !loadOnly) && !SetRequest(kReqLevel, kZeroVoltCode, 0))
    return RequestFailed(kClass, "SendDacParameters", kReqLevel, "output level");
  if (s.m_waveform == kDacOff || (loadOnly && fire == 0)) return qlt::kOk;
  switch (s.m_waveform) {
    case kDacConstant:
      if (!SetRequest(kReqLevel, LevelCode(s.m_amplitude), 0))
        return RequestFailed(kClass, "SendDacParameters", kReqLevel, "output level");
      return qlt::kOk;
    case kDacCustomVoltage:
    case kDacCustomTimeVoltage:
    case kDacS1S2S3:
      // The unit takes a list while it records: a fire plays the list set, replaying the one it
      // holds (value 1, index 1) only when that is the same list.
      return SendCustomDacParameters(s);
    default:
      break;
  }
  const Packet packet = BuildDacPacket(s, fire, m_firmwareRevision);
  if (!m_dacPacketCache.Matches(packet.data(), kPacketCompareBytes)) {
    if (!m_usb.UsbDataWritePipe(static_cast<unsigned>(packet.size()), packet.data())) return qlt::kBulkWriteFailed;
    m_dacPacketCache.Store(packet.data(), packet.size());
  }
  // The fire plays the packet just sent: the link sends it behind the packet.
  if (!SetRequest(kReqFire, static_cast<uint16_t>(fire), 0)) return RequestFailed(kClass, "SendDacParameters", kReqFire, "fire");
  return qlt::kOk;
}

int CQlt738Device::SendDacBlock(CDacChannelSettings& s, int fire, bool loadOnly) {
  // A block or packet the link still has queued goes out before this call's requests: the link
  // plays them in order.
  if (s.m_waveform == kDacOff) {
    s.m_amplitude = 0.0f;
    m_stimBlockCache.Clear();
    if (!SetRequest(kReqLevel, 0, 1)) return RequestFailed(kClass, "SendDacParameters", kReqLevel, "stimulator level");
    return qlt::kOk;
  }
  const bool q = loadOnly && fire == 0;
  const Packet block = BuildStimulatorBlock(s, q);
  // The unit holds this block: the fire plays it at the level it already has.
  if (!q && m_stimBlockCache.Matches(block.data(), kBlockCompareBytes)) {
    if (!SetRequest(kReqFire, 0, 1)) return RequestFailed(kClass, "SendDacParameters", kReqFire, "stimulator fire");
    return qlt::kOk;
  }
  if (q && !SetRequest(kReqLevel, 0, 1))
    return RequestFailed(kClass, "SendDacParameters", kReqLevel, "stimulator level");
  if (!m_usb.UsbDataWritePipe(static_cast<unsigned>(block.size()), block.data())) return qlt::kBulkWriteFailed;
  m_stimBlockCache.Store(block.data(), block.size());
  // The read-back takes the block's level from where in the stream it went out, once its call
  // has ended: at the output call's end, or now for a write that was a call of its own.
  m_pendingStimLevel = q ? 0.0f : static_cast<float>(static_cast<double>(s.m_amplitude) * 1.005);
  if (!m_usb.OutputCallOpen()) OutputCallWentOut();
  return qlt::kOk;
}

int CQlt738Device::SendCustomDacParameters(CDacChannelSettings& s) {
  size_t values = std::min(s.m_customPoints.size(), PointList::kMaxValues);
  const bool timed = s.m_waveform == kDacCustomTimeVoltage || s.m_waveform == kDacS1S2S3;
  if (m_firmwareRevision < 3 && timed) {
    qlt::ui::Ui().LogMessage(qlt::Tr("These protocols are supported by Firmware v3.0 and up."));
    values = 0;
  }
  if (values < 2 && s.m_waveform != kDacS1S2S3) {
    m_dacPacketCache.Clear();
    if (!SetRequest(kReqLevel, kZeroVoltCode, 0)) return RequestFailed(kClass, "SendDacParameters", kReqLevel, "output level");
    return qlt::kOk;
  }
  return SendPointList(PointList::Build(s, 10.0f, values));
}

DacOutputDescription CQlt738Device::DescribeDacOutput(size_t output) const {
  DacOutputDescription d;
  if (output == 0) {
    d.name = "LV";
    const double step = m_dacChannels.at(output).m_limits.m_minTimeStep;
    d.kinds = PointList::Kinds(10.0f, step);
    d.kinds.push_back(
        StimulusPacket::CountKind(StimulusPacket::TickFields(step, StimulusPacket::Tick, m_firmwareRevision >= 3)));
    // The packet's clock divider counts 5 us: codes 0-8 give whole dividers.
    d.timeUnit = DacOutputDescription::TimeUnits(0, 8);
    return d;
  }
  d.name = "Stimulator";
  // The block counts the output's own time step whatever the record's time unit.
  d.timeUnit = DacOutputDescription::TimeUnits(0, 0);
  const auto count = [](int32_t CDacChannelSettings::*field) {
    return [field](const CDacChannelSettings& s, std::vector<double>& out) { out.push_back(s.*field); };
  };
  const auto setCount = [](int32_t CDacChannelSettings::*field) {
    return [field](CDacChannelSettings& s, double v) { s.*field = static_cast<int32_t>(v); };
  };
  DacRecordKind block{{}, "stimulator block", {}};
  for (int32_t w = kDacPulse; w < kDacWaveformCount; ++w) block.waveforms.push_back(w);
  block.fields.push_back({"pulses", "pulses", 0.0, 0xFFFF, 1.0, count(&CDacChannelSettings::m_pulseCount),
                          setCount(&CDacChannelSettings::m_pulseCount)});
  block.fields.push_back({"trains", "trains", 0.0, 0xFFFF, 1.0, count(&CDacChannelSettings::m_trainCount),
                          setCount(&CDacChannelSettings::m_trainCount)});
  const double step = m_dacChannels.at(output).m_limits.m_minTimeStep;
  block.fields.push_back({"duration", "ticks", 0.0, 0xFFFFFF, 1.0,
                          [](const CDacChannelSettings& s, std::vector<double>& out) {
                            const double step = s.m_limits.m_minTimeStep;
                            out.push_back(s.m_preTime / step);
                            out.push_back((static_cast<double>(s.m_interval) + s.m_repeatDelay) / step);
                            out.push_back(s.m_pulseWidth / step);
                          },
                          // The start delay: the one duration no other is derived from or bound with.
                          [step](CDacChannelSettings& s, double v) {
                            s.m_preTime = static_cast<float>((v + 0.5) * step);
                          }});
  // The gap between a train's pulses: its field carries one tick at least, so a train of more
  // than one pulse with no gap would play gaps of a tick. A single pulse plays no gap.
  block.fields.push_back({"pulse interval", "ticks", 1.0, 0xFFFFFF, 1.0,
                          [](const CDacChannelSettings& s, std::vector<double>& out) {
                            if (s.m_pulseCount > 1) out.push_back(s.m_interval / s.m_limits.m_minTimeStep);
                          },
                          [step](CDacChannelSettings& s, double v) {
                            s.m_pulseCount = std::max(s.m_pulseCount, 2);
                            s.m_interval = static_cast<float>((v + 0.5) * step);
                          }});
  block.fields.push_back({"level code", "code", 0.0, 4095.0, 1.0,
                          [](const CDacChannelSettings& s, std::vector<double>& out) {
                            out.push_back(StimulatorCode(s.m_amplitude));
                          },
                          // Half a code up, so that the code survives rounding.
                          [](CDacChannelSettings& s, double v) {
                            s.m_amplitude = static_cast<float>((v + 0.5) * 20.0 / 4095.0);
                          }});
  d.kinds.push_back(std::move(block));
  return d;
}

qlt::CheckedStatus CQlt738Device::StartDacs(uint32_t mask, int fire, bool loadOnly) {
  if (!m_usb.IsOpen()) return ClosedLinkStatus();
  // Each output is sent whatever the other returned. A refused record and a request the unit
  // missed are both the call's status, the first of them: a call that returns 0 plays what it
  // took. A failed upload is sent again at the next call.
  qlt::FirstFailure status;
  if (mask & 1u) status.Add(SendDacParameters(0, fire, loadOnly));
  if (mask & 2u) status.Add(SendDacParameters(1, fire, loadOnly));
  qlt::platform::Trace(qlt::FormatC("CQlt738Device::StartDacs: dac_fire = %d \n", static_cast<int>(mask)));
  return status.Status();
}

void CQlt738Device::ForgetSentOutputs() {
  CClassicDevice::ForgetSentOutputs();
  m_stimBlockCache.Clear();
  m_pendingStimLevel.reset();
}

void CQlt738Device::OutputCallWentOut() {
  // The block is the call's last write to the unit: the stamp is where it went out.
  if (m_pendingStimLevel) m_stimLevels.Set(m_usb.LastWriteStreamBytes(), *m_pendingStimLevel);
  m_pendingStimLevel.reset();
}

qlt::CheckedStatus CQlt738Device::StopDacs(uint32_t mask) {
  if (!m_usb.IsOpen()) return ClosedLinkStatus();
  qlt::FirstFailure status;
  if (mask & 1u) {
    m_dacPacketCache.Clear();
    if (!SetRequest(kReqLevel, kZeroVoltCode, 0)) status.Add(RequestFailed(kClass, "StopDacs", kReqLevel, "output level"));
  }
  if (mask & 2u) {
    m_stimBlockCache.Clear();
    if (!SetRequest(kReqLevel, 0, 1)) status.Add(RequestFailed(kClass, "StopDacs", kReqLevel, "stimulator level"));
  }
  return status.Status();
}

// ---- Digital outputs, sync ----

qlt::CheckedStatus CQlt738Device::SetDigitalOutputs(uint32_t bits) {
  if (!m_usb.IsOpen()) return qlt::kNotOpen;
  m_digitalOutputs = static_cast<uint16_t>(bits & 0xFF);
  const uint16_t swapped = static_cast<uint16_t>(((bits & 0x0F) << 4) | ((bits >> 4) & 0x0F));
  if (SetRequest(kReqDigitalOut, swapped, 0)) return qlt::kOk;
  return RequestFailed(kClass, "SetDigitalOutputs", kReqDigitalOut, "digital outputs");
}

bool CQlt738Device::SetupSync(bool out, bool enable, bool queryOnly) {
  return SyncRequests(out, enable, queryOnly, m_requestLength);
}

// ---- Stop, pause, resume ----

qlt::CheckedBool CQlt738Device::SendStopRequest() {
  const bool outputs = StopDacs(3) == qlt::kOk;  // each miss is traced
  const bool stopped = SetRequest(kReqStop, 0x7FFF, 0);
  if (!stopped) (void)RequestFailed(kClass, "Stop", kReqStop, "stop");
  qlt::platform::SleepMs(10);
  uint8_t identity[DeviceIdBlock::kSize] = {};
  // The identity read ends the unit's stop sequence, whatever the stop request returned; its
  // bytes are not used.
  (void)VendorRequest(kReqIdentity, DeviceIdBlock::kRequestValue, 0, sizeof identity, identity, sizeof identity);
  return outputs && stopped;
}

qlt::CheckedBool CQlt738Device::SendPauseRequest() { return SetRequest(kReqStop, 0x7FFF, 0); }

qlt::CheckedBool CQlt738Device::SendChannelRequest() { return SetRequest(kReqChannels, m_modeBits, m_channelMaskWord); }

void CQlt738Device::StopCleanup() { m_usb.CloseUsbDev(); }

qlt::CheckedStatus CQlt738Device::Stop() {
  TraceEntered(kClass, "Stop");
  return StopSequence();
}

qlt::CheckedStatus CQlt738Device::StopRecording() {
  m_dacPacketCache.Clear();
  m_stimBlockCache.Clear();
  if (!m_usb.IsOpen()) return ClosedLinkStatus();
  return SetRequest(kReqStop, 0x7FFF, 0) ? 1 : 0;
}

qlt::CheckedStatus CQlt738Device::PauseSampling() { return PauseSequence(); }

qlt::CheckedStatus CQlt738Device::ResumeSampling() {
  // The resumed stream counts its bytes from 0 again, and every block sent before it is in force.
  const int r = ResumeSequence();
  if (r == qlt::kOk) m_stimLevels.Restart();
  return r;
}

// ---- Stimulator read-back ----

void CQlt738Device::StimulatorLevels::Set(std::optional<int64_t> streamByte, float level) {
  // A level set anew replaces one whose place is still to come.
  m_unsettled.reset();
  if (!streamByte) {
    m_unsettled = level;
    return;
  }
  // A change at or before one still pending replaces it: the stream restarted under it (a write
  // during a pause), or two writes went out between the same reads.
  while (!m_changes.empty() && m_changes.back().first >= *streamByte) m_changes.pop_back();
  m_changes.emplace_back(*streamByte, level);
}

void CQlt738Device::StimulatorLevels::Settle(int64_t streamByte) {
  if (const std::optional<float> level = std::exchange(m_unsettled, std::nullopt)) Set(streamByte, *level);
}

float CQlt738Device::StimulatorLevels::At(int64_t streamByte) {
  while (!m_changes.empty() && m_changes.front().first <= streamByte) {
    m_base = m_changes.front().second;
    m_changes.pop_front();
  }
  return m_base;
}

void CQlt738Device::StimulatorLevels::Restart() {
  m_base = Last();
  m_changes.clear();
  m_unsettled.reset();
}

void CQlt738Device::StimulatorLevels::Clear() {
  m_base = 0.0f;
  m_changes.clear();
  m_unsettled.reset();
}
