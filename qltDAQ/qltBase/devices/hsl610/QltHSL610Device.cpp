#include "qltBase/devices/hsl610/QltHSL610Device.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "platform/Clock.h"
#include "platform/Trace.h"
#include "util/Saturate.h"
#include "util/Status.h"
#include "util/Text.h"

namespace {

constexpr const char* kClass = "CQltHSL610Device";
constexpr int kModel = 23;

void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v & 0xFF);
  p[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

// ---- Channel table ----

void CQltHSL610Device::BuildChannelTable(int model) {
  if (model != kModel) return;
  SetUnitTable({"PR-610", 20000.0f, 1000.0f, 1000.0f, false, 4, 4});
  m_channelWord = 10;
  m_dacPacketCache = DacPacketCache(kTableBytes);

  const int oneMode = 1;
  const int noAux = 0;
  const ChannelModeSpec input = BipolarMode(5.0f);
  m_analogChannels.resize(4);
  for (size_t i = 0; i < 4; ++i) {
    CAnalogInChannel& ch = m_analogChannels[i];
    ch.ClearModes(&oneMode, &noAux);
    if (i < 3)
      ch.AddMode(input, qlt::Tr("Volts"), qlt::Tr("Record"), -1, -1, 0, 0);
    else
      ch.AddMode(input, "L/s", "Flow", -1, -1, 0, 0);
  }
  const ChannelModeSpec output = BipolarMode(5.0f, 4095.0f);
  m_dacChannels.resize(1);
  CDacChannel& dac = m_dacChannels[0];
  dac.ClearModes(&oneMode, &noAux);
  dac.AddMode(output, qlt::Tr("Volts"), qlt::Tr("Record"), -1, -1, 0, 0);
  dac.SetLimits(DacChannelLimits{0.6f, -5.0f, 5.0f, 0.001f, 100, 0.0001f, 0.6f, 0.6f, 250, 0.6f, 256, 543, 28163});
  m_digInChannels.resize(1);
}

// ---- Initialisation ----

qlt::CheckedStatus CQltHSL610Device::InitializeDevice() {
  TraceEntered(kClass, "InitializeDevice");
  ReopenForInitialization();
  if (m_model != kModel) return RejectUnit();
  BuildChannelTable(m_model);
  qlt::platform::SleepMs(10);
  if (const int r = ReadIdentity(kReqIdentity, DeviceIdBlock::kSkipFirstUnit13); r != qlt::kOk) return r;
  m_requestLength = 8;  // every set request of the unit carries wLength 8
  m_enabledMask.reset();
  for (size_t i = 0; i < 8; ++i) m_enabledMask.set(i);
  if (!SetRequest(kReqStimOff, kOffWord)) {
    (void)RequestFailed(kClass, "InitializeDevice", kReqStimOff, "output off");
    return IdentityUnreadable();
  }
  m_usb.CloseUsbDev();
  return qlt::kOk;
}

// ---- Start ----

namespace {
// The scan rates the unit's timer makes, with their timer words.
struct TimerRow {
  int rate;
  uint16_t e, d;
};
constexpr TimerRow kTimerRows[] = {{1000, 200, 6}, {2000, 100, 6}, {5000, 40, 5},   {10000, 20, 4},
                                   {20000, 10, 3}, {50000, 4, 2},  {100000, 2, 1}, {200000, 1, 1}};
}  // namespace

double CQltHSL610Device::AchievableScanRate(double rate, int) const {
  // The table's rate nearest the one asked; of two as near, the slower.
  double best = kTimerRows[0].rate;
  for (const TimerRow& r : kTimerRows)
    if (std::abs(r.rate - rate) < std::abs(best - rate)) best = r.rate;
  return best;
}

void CQltHSL610Device::TimerFor(int c, uint16_t& e, uint16_t& d) {
  e = 200;
  d = 6;
  for (const TimerRow& r : kTimerRows)
    if (r.rate == c) {
      e = r.e;
      d = r.d;
    }
}

qlt::CheckedStatus CQltHSL610Device::PreStartSetup(wxStatusBar* statusBar) {
  if (const int r = BeginPreStartSetup(kClass, statusBar); r != qlt::kOk) return r;
  uint16_t word = EnabledAnalogWord(16);
  if (m_enabledMask.test(64)) word |= 0x10;
  if (m_enabledMask.test(96)) word |= 0x20;
  m_channelWord = word;
  m_channelValue = 0;
  const int n = m_numAnalogEnabled;
  const int c = HardwareScanRate();
  // The output starts with the stream unless the fire flag is 0: a request of its table the
  // unit missed fails the start (a record the output cannot play switches it off, traced, and
  // the start goes on).
  if (const int r = SendDacParameters(0, m_fireDacsAtStart != 0 ? 1 : 0);
      r == qlt::kRequestFailed || r == qlt::kBulkWriteFailed) {
    TraceFailure(kClass, "PreStartSetup", "the output's table did not reach the unit; not started");
    return r;
  }
  m_bytesPerSecond = qlt::ClampTo<int32_t>(int64_t(c) * 2 * n);
  uint16_t e = 0, d = 0;
  TimerFor(c, e, d);
  if (!SendChannelRequest()) return RequestFailed(kClass, "PreStartSetup", kReqChannels, "channels");
  if (!SetRequest(kReqTimer, static_cast<uint16_t>(0x8800 + e), d))
    return RequestFailed(kClass, "PreStartSetup", kReqTimer, "scan timer");
  return HoldStart([this] {
    return SetRequest(kReqStart, 0, 0) ? int(qlt::kOk) : RequestFailed(kClass, "PreStartSetup", kReqStart, "start");
  });
}

qlt::CheckedStatus CQltHSL610Device::StartAcquisition(bool) { return StartStreamSequence(kClass); }

qlt::CheckedStatus CQltHSL610Device::ReadData(float* out, int capacity, int* numScans, int*, int* keepWaiting, std::string*) {
  StimWordRule rule;
  rule.keepBits = 0x0FFF;  // the read-back's level; bits 12-15 are the output word's fixed bits
  return ReadScans(out, capacity, numScans, keepWaiting, WordKind::kU16, &rule);
}

// ---- Stimulator table ----

double CQltHSL610Device::TimeScale(int timeUnit) {
  switch (timeUnit) {
    case 4: return 1.0;
    case 5: return 10.0;
    case 6: return 100.0;
    case 7: return 2.0;
    case 8: return 5.0;
    default: return static_cast<double>(0.1f);
  }
}

uint16_t CQltHSL610Device::OutputWord(float volts) {
  const float scaled = (volts + 5.0f) * 4095.0f;
  const int64_t code = qlt::SaturateCast<int64_t>(static_cast<double>(scaled) / 10.0);
  return static_cast<uint16_t>(std::clamp<int64_t>(code, 0, 0xFFF) | 0x3000);
}

uint16_t CQltHSL610Device::Ticks(float time, double scale) {
  const float ms = time * 1000.0f;
  // A time the record holds in single precision is as many ticks as it was given in.
  const int64_t ticks = qlt::SaturateWhole<int64_t>(static_cast<double>(ms) / scale);
  return (ticks < 0 || ticks > 0xFFFF) ? 0xFFFF : static_cast<uint16_t>(ticks);
}

int64_t CQltHSL610Device::ClockCounts(double scale) { return qlt::SaturateCast<int64_t>(scale * 4000.0); }

uint16_t CQltHSL610Device::ClockWord(double scale) {
  return static_cast<uint16_t>(-ClockCounts(scale) & 0xFFFF);
}

CQltHSL610Device::Table CQltHSL610Device::BuildTable(CDacChannelSettings& s) {
  Table t;
  t.repeatWord = s.m_repeatCount;
  const float A = s.m_amplitude;
  const float W = s.m_pulseWidth;
  const float I = s.m_interval;
  const float H = s.m_holdingLevel;
  const float O = s.m_offLevel;
  const float scale = static_cast<float>(TimeScale(s.m_timeUnit));
  auto& e = t.entries;
  switch (s.m_waveform) {
    case kDacPulse: {
      const bool closing = s.m_repeatCount != 0 && s.m_pulseCount != 0;
      if (closing) {
        t.repeatWord = 1;
      } else {
        s.m_pulseCount = 1;
        s.m_repeatCount = 0;
        t.repeatWord = 0;
      }
      // Entries are built one past the table's end; the rest are counted, so that the count
      // tells the judge.
      const int64_t perPulse = 1 + (s.m_biphasic ? 1 : 0) + (I > 0.0f ? 1 : 0);
      for (int p = 0; p < s.m_pulseCount; ++p) {
        if (e.size() > kMaxPlayedEntries) {
          t.unbuilt = static_cast<size_t>((int64_t(s.m_pulseCount) - p) * perPulse);
          break;
        }
        e.push_back({A, W});
        if (s.m_biphasic) e.push_back({-A, W});
        if (I > 0.0f) e.push_back({O, I});
      }
      if (closing) {
        e.push_back({H, scale * 1000.0f});
        t.closingHold = true;
      }
      break;
    }
    case kDacTrain:
    case kDacStep: {
      // The pulse count as asked (judged: 1-100, biphasic 1-50).
      const int n = s.m_pulseCount;
      const float step = n > 1 ? (s.m_stopAmplitude - A) / static_cast<float>(n - 1) : 0.0f;
      const int64_t perPulse = 1 + (s.m_biphasic ? 1 : 0) + (I > 0.0f ? 1 : 0);
      for (int i = 0; i < n; ++i) {
        if (e.size() > kMaxPlayedEntries) {
          t.unbuilt = static_cast<size_t>((int64_t(n) - i) * perPulse);
          break;
        }
        const float level = A + static_cast<float>(i) * step;
        e.push_back({level, W});
        if (s.m_biphasic) e.push_back({-level, W});
        if (I > 0.0f) e.push_back({O, I});
      }
      e.push_back({H, s.m_repeatDelay});
      break;
    }
    case kDacConstant:
      e.push_back({A, 0.5f});
      t.repeatWord = 1;
      break;
    case kDacCustomTimeVoltage:
      for (size_t j = 0; j + 1 < s.m_customPoints.size(); j += 2)
        e.push_back({s.m_customPoints[j + 1], s.m_customPoints[j]});
      break;
    default:
      break;
  }
  return t;
}

int CQltHSL610Device::SendDacParameters(int, int fire) {
  qlt::platform::Trace("CQltHSL610Device::SendDacParameters \n");
  if (m_dacChannels.empty()) return qlt::kOk;
  CDacChannelSettings& s = m_dacChannels[0].m_settings;
  s.NormalizeDacSettings();
  if (s.m_waveform == kDacOff) {
    if (!SetRequest(kReqStimOff, kOffWord)) return RequestFailed(kClass, "SendDacParameters", kReqStimOff, "output off");
    return qlt::kOk;
  }
  // A table the trailer cannot say, or an entry longer than its field, would make the unit play
  // another waveform: the output is switched off and not fired. The refusal is the status, or
  // the switch-off's failure when the unit missed it.
  if (JudgeDacRecord(0, s, "output switched off") != qlt::kOk) {
    if (!SetRequest(kReqStimOff, kOffWord)) return RequestFailed(kClass, "SendDacParameters", kReqStimOff, "output off");
    return qlt::kNotSupported;
  }
  const Table table = BuildTable(s);
  const double scale = TimeScale(s.m_timeUnit);
  TableBytes bytes{};
  for (size_t j = 0; j < kEntries; ++j) {
    const Entry entry = j < table.entries.size() ? table.entries[j] : Entry{0.0f, 1.0f};
    PutU16(&bytes[4 * j], OutputWord(entry.level));
    PutU16(&bytes[4 * j + 2], Ticks(entry.time, scale));
  }
  const size_t used = 4 * table.entries.size();
  const uint16_t auxWord = OutputWord(s.m_auxLevel);
  const uint16_t startTicks = Ticks(s.m_preTime, scale);
  const uint16_t holdWord = OutputWord(s.m_holdingLevel);
  const auto trailer = static_cast<uint16_t>(table.entries.size() * 256 + static_cast<size_t>(table.repeatWord));
  // The unit plays its table with the header's and trailer's words: a table of the same entries
  // under other ones is another table, and goes out whole.
  const uint64_t key = uint64_t{auxWord} | uint64_t{startTicks} << 16 | uint64_t{holdWord} << 32 | uint64_t{trailer} << 48;
  if (used != 0 && !m_dacPacketCache.Matches(bytes.data(), used, key)) {
    if (!SetRequest(kReqTableHeader, auxWord, startTicks))
      return RequestFailed(kClass, "SendDacParameters", kReqTableHeader, "table header");
    if (!m_usb.UsbDataWritePipe(kTableBytes, bytes.data())) return qlt::kBulkWriteFailed;
    // The trailer and the fire go out behind the table (the link plays them in order): ahead of
    // it the unit would play the table it had before. The unit holds the table once its trailer
    // is taken.
    if (!SetRequest(kReqTableTrailer, holdWord, trailer))
      return RequestFailed(kClass, "SendDacParameters", kReqTableTrailer, "table trailer");
    m_dacPacketCache.Store(bytes.data(), bytes.size(), key);
  }
  if (fire != 0 && !SetRequest(kReqFire, ClockWord(scale), 1))
    return RequestFailed(kClass, "SendDacParameters", kReqFire, "fire");
  return qlt::kOk;
}

DacOutputDescription CQltHSL610Device::DescribeDacOutput(size_t) const {
  DacOutputDescription d;
  d.name = "Stimulator";
  // The table's clock is 1, 10, 100, 2 or 5 ms for codes 4-8 and 0.1 ms for any other, and its
  // ticks count the record's times in seconds: codes 0-8 play the record's times at a tick no
  // longer than the record's. A negative code asks a tick shorter than 0.1 ms, which the unit
  // does not have. The table clock below refuses the tick the fire cannot carry.
  d.timeUnit = DacOutputDescription::TimeUnits(0, 8);
  // The table is built for the kinds below only: any other would play an empty table.
  d.namedKindsOnly = true;
  // The trailer gives the entry count and the repeat word a byte each.
  DacWireField entries{"entries", "entries", 0.0, static_cast<double>(kMaxPlayedEntries), 1.0,
                       [](const CDacChannelSettings& record, std::vector<double>& out) {
                         CDacChannelSettings s = record;
                         const Table t = BuildTable(s);
                         out.push_back(static_cast<double>(t.entries.size() + t.unbuilt));
                       },
                       {}};
  DacWireField repeat{"repeat", "times", 0.0, static_cast<double>(kMaxRepeat), 1.0,
                      [](const CDacChannelSettings& record, std::vector<double>& out) {
                        CDacChannelSettings s = record;
                        const Table t = BuildTable(s);
                        if (!t.entries.empty()) out.push_back(t.repeatWord);
                      },
                      // A record gives its repeat count as its train count (NormalizeDacSettings copies it).
                      [](CDacChannelSettings& s, double v) { s.m_trainCount = static_cast<int32_t>(v); }};
  // Ticks as Ticks() takes them: ms / scale before truncation.
  const auto ticks = [](float time, double scale) { return static_cast<double>(time * 1000.0f) / scale; };
  DacWireField duration{"entry duration", "ticks", 0.0, 0xFFFF, 1.0,
                        [ticks](const CDacChannelSettings& record, std::vector<double>& out) {
                          CDacChannelSettings s = record;
                          const Table t = BuildTable(s);
                          const double scale = TimeScale(s.m_timeUnit);
                          const size_t judged = t.entries.size() - (t.closingHold ? 1 : 0);
                          for (size_t j = 0; j < judged; ++j) out.push_back(ticks(t.entries[j].time, scale));
                        },
                        {}};
  DacWireField start{"start delay", "ticks", 0.0, 0xFFFF, 1.0,
                     [ticks](const CDacChannelSettings& s, std::vector<double>& out) {
                       out.push_back(ticks(s.m_preTime, TimeScale(s.m_timeUnit)));
                     },
                     {}};
  DacWireField custom = duration;
  custom.set = [](CDacChannelSettings& s, double v) {
    s.m_customPoints = {static_cast<float>(v * TimeScale(s.m_timeUnit) / 1000.0), 1.0f};
  };
  // A record at a value has time unit 0; times half a tick past it survive rounding.
  const double tickMs = TimeScale(0);
  const auto seconds = [tickMs](double v) { return static_cast<float>((v + 0.5) * tickMs / 1000.0); };
  duration.set = [seconds](CDacChannelSettings& s, double v) {
    s.m_waveform = kDacPulse;
    s.m_biphasic = false;
    s.m_pulseWidth = seconds(v);
  };
  start.set = [seconds](CDacChannelSettings& s, double v) { s.m_preTime = seconds(v); };
  // A train's pulses as asked, one entry each (two biphasic) and its interval's.
  const auto trainPulses = [](bool biphasic) {
    return [biphasic](const CDacChannelSettings& s, std::vector<double>& out) {
      if ((s.m_waveform == kDacTrain || s.m_waveform == kDacStep) && s.m_biphasic == biphasic)
        out.push_back(s.m_pulseCount);
    };
  };
  const auto setTrainPulses = [](bool biphasic) {
    return [biphasic](CDacChannelSettings& s, double v) {
      s.m_waveform = kDacTrain;
      s.m_biphasic = biphasic;
      s.m_pulseCount = static_cast<int32_t>(v);
    };
  };
  DacWireField pulses{"train pulses", "pulses", 1.0, kMaxTrainPulses, 1.0, trainPulses(false), setTrainPulses(false)};
  DacWireField biphasic{"biphasic train pulses", "pulses", 1.0, kMaxBiphasicTrainPulses, 1.0, trainPulses(true),
                        setTrainPulses(true)};
  DacWireField table = entries;
  // Pulses of one, two or three entries (a biphasic pulse and an interval add one each) and
  // the closing hold: `v` entries.
  table.set = [](CDacChannelSettings& s, double v) {
    if (v < 0) throw std::length_error("a table of fewer than no entries");
    const int64_t n = static_cast<int64_t>(v) - 1;
    const int k = n % 3 == 0 && n / 3 > 0 ? 3 : (n % 2 == 0 ? 2 : 1);
    s.m_waveform = kDacPulse;
    s.m_biphasic = k >= 2;
    s.m_interval = k == 3 ? 0.001f : 0.0f;
    s.m_pulseCount = static_cast<int32_t>(n / k);
  };
  DacWireField customEntries = entries;
  customEntries.set = [](CDacChannelSettings& s, double v) {
    s.m_customPoints.clear();
    for (int64_t i = 0; i < static_cast<int64_t>(v); ++i)
      s.m_customPoints.insert(s.m_customPoints.end(), {0.001f, static_cast<float>(i % 2)});
  };
  // A pulse record's pulses, one entry each before the closing hold (judged before the entries
  // they make).
  DacWireField pulseCount{"pulse count", "pulses", 0.0, static_cast<double>(kMaxPlayedEntries - 1), 1.0,
                          [](const CDacChannelSettings& s, std::vector<double>& out) {
                            if (s.m_waveform == kDacPulse) out.push_back(s.m_pulseCount);
                          },
                          [](CDacChannelSettings& s, double v) {
                            s.m_waveform = kDacPulse;
                            s.m_biphasic = false;
                            s.m_interval = 0.0f;
                            s.m_pulseCount = static_cast<int32_t>(v);
                          }};
  // The fire's clock word is the reload of the unit's 16-bit counter at 4 MHz: a tick takes
  // scale x 4000 counts, which the word carries up to 65536 (code 6's 100 ms would wrap to a
  // tick of 1.696 ms). A constant level plays whatever the tick.
  DacWireField clock{"table clock", "counts", 1.0, 65536.0, 1.0,
                     [](const CDacChannelSettings& s, std::vector<double>& out) {
                       if (s.m_waveform != kDacConstant && s.m_waveform != kDacOff)
                         out.push_back(static_cast<double>(ClockCounts(TimeScale(s.m_timeUnit))));
                     },
                     {}};
  d.kinds.push_back({{kDacPulse, kDacTrain, kDacStep, kDacConstant},
                     "table",
                     {clock, pulseCount, table, repeat, duration, start, pulses, biphasic}});
  d.kinds.push_back(
      {{kDacCustomTimeVoltage}, "custom time-level pairs", {clock, customEntries, repeat, custom, start}});
  return d;
}

qlt::CheckedStatus CQltHSL610Device::StartDacs(uint32_t mask, int fire, bool loadOnly) {
  if (!m_usb.IsOpen()) return ClosedLinkStatus();
  int r = qlt::kOk;
  // A load-only call sends the table and fires nothing.
  if (mask & 1u) r = SendDacParameters(0, loadOnly ? 0 : fire);
  qlt::platform::Trace(qlt::FormatC("CQltHSL610Device::StartDacs: dac_fire = %d \n", static_cast<int>(mask)));
  // A refused record and a request the unit missed are both the call's status: a call that
  // returns 0 plays what it took. A failed upload is sent again at the next call.
  return r;
}

// ---- Digital outputs, stop, pause, resume ----

qlt::CheckedStatus CQltHSL610Device::SetDigitalOutputs(uint32_t bits) { return SendDigitalOutputs(bits, 0xFF, kReqDigitalOut); }

qlt::CheckedBool CQltHSL610Device::SendStopRequest() { return SetRequest(kReqStop, kOffWord); }

qlt::CheckedBool CQltHSL610Device::SendChannelRequest() { return SetRequest(kReqChannels, m_channelValue, m_channelWord); }

void CQltHSL610Device::StopCleanup() { m_dacPacketCache.Clear(); }

qlt::CheckedStatus CQltHSL610Device::Stop() {
  TraceEntered(kClass, "Stop");
  return StopSequence();
}

qlt::CheckedStatus CQltHSL610Device::StopRecording() {
  m_dacPacketCache.Clear();
  if (!m_usb.IsOpen()) return ClosedLinkStatus();
  return SendStopRequest() ? 1 : 0;
}

qlt::CheckedStatus CQltHSL610Device::PauseSampling() { return PauseSequence(); }

qlt::CheckedStatus CQltHSL610Device::ResumeSampling() { return ResumeSequence(); }
