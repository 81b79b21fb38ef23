#include "qltBase/devices/recorder/OutputTable.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "platform/Trace.h"
#include "util/Saturate.h"
#include "util/Status.h"
#include "util/Text.h"

void OutputTableHeader::Write(uint8_t* block64) const {
  std::memset(block64, 0, 64);
  const uint16_t words[8] = {startHigh, startLow, initialCode, entries, repeatCount, holdCode, tickMultiplier, reserved};
  for (size_t i = 0; i < 8; ++i) {
    block64[2 * i] = static_cast<uint8_t>(words[i] & 0xFF);
    block64[2 * i + 1] = static_cast<uint8_t>(words[i] >> 8);
  }
}

namespace recorder {

namespace {

// Durations in ticks of h seconds, truncated to the whole ticks they were given in; what no
// tick count can hold saturates.
uint64_t Ticks(double seconds, double h) { return qlt::SaturateWhole<uint64_t>(seconds / h); }

// Appends entries up to the table's end and counts every entry the record asks for, also those
// past the end (`needed`), so that a judge can refuse a record the table cannot hold before it
// goes out. A duration longer than one entry holds is played as several entries of the same
// level, 0xFFFF ticks each but the last. Loops run while Open(): past kCountBound entries the
// count says enough.
class TableWriter {
 public:
  static constexpr size_t kCountBound = size_t{1} << 20;
  TableWriter(OutputTableEntries* entries, size_t end)
      : m_entries(entries), m_end(std::min(end, kTableEntries)) {}
  size_t n = 0;
  size_t needed = 0;
  bool Open() const { return needed < kCountBound; }
  void Add(uint16_t code, uint64_t ticks) {
    while (ticks > kMaxEntryTicks && Open()) {
      Put(code, kMaxEntryTicks);
      ticks -= kMaxEntryTicks;
    }
    Put(code, static_cast<uint16_t>(ticks));
  }
  // Steps back one entry: the next one written replaces the last.
  void StepBack() {
    if (needed > 0) --needed;
    if (n > needed) n = needed;
  }

 private:
  void Put(uint16_t code, uint16_t ticks) {
    if (n == needed && n < m_end) {
      if (m_entries != nullptr) (*m_entries)[n] = {code, ticks};
      ++n;
    }
    ++needed;
  }
  OutputTableEntries* m_entries;
  size_t m_end;
};

void SetStartTicks(OutputTableHeader& h, uint64_t ticks) {
  const uint32_t t = static_cast<uint32_t>(std::min<uint64_t>(ticks, UINT32_MAX));
  const uint32_t start = t == 0 ? 1u : t;
  h.startHigh = static_cast<uint16_t>(start >> 16);
  h.startLow = static_cast<uint16_t>(start & 0xFFFF);
}

// The tick length of a record: its time-unit factor times the output's time step.
double TickSeconds(const CDacChannelSettings& s, double multiplier) {
  return multiplier * static_cast<double>(s.m_limits.m_minTimeStep);
}

// The pulses of one output: every pulse biphasic (two halves) or one level, W ticks long.
void AddPulse(TableWriter& w, const OutputScale& scale, const DacChannelLimits& limits, float a, uint64_t width,
              bool biphasic) {
  if (biphasic) {
    w.Add(scale.Code(limits, a), width / 2);
    w.Add(scale.Code(limits, -a), width / 2);
  } else {
    w.Add(scale.Code(limits, a), width);
  }
}

void AddTrailingHold(TableWriter& w, uint16_t holdCode, uint64_t ticks) {
  if (ticks != 0) w.Add(holdCode, ticks);
}

}  // namespace

std::optional<DacCalibration> DacCalibration::FromCodes(uint16_t low, uint16_t high) {
  constexpr uint16_t kRail = 0xFFFF;
  if (low == 0 || high == 0 || low == kRail || high == kRail) return std::nullopt;
  DacCalibration c;
  c.low = low;
  c.high = high;
  c.gain = (static_cast<double>(high) - static_cast<double>(low)) / 16384.0;
  c.offset = static_cast<double>(low) - c.gain * 32768.0;
  if (!(c.gain >= 0.5 && c.gain <= 2.0)) return std::nullopt;
  if (low < 16384 || low > 49152) return std::nullopt;
  return c;
}

void TakeDacCalibrations(const std::array<uint16_t, 2>& low, const std::array<uint16_t, 2>& high, const char* who,
                         std::array<uint16_t, 2>& codeLow, std::array<uint16_t, 2>& codeHigh,
                         std::array<double, 2>& gain, std::array<double, 2>& offset) {
  for (size_t d = 0; d < 2; ++d) {
    const std::optional<DacCalibration> measured = DacCalibration::FromCodes(low[d], high[d]);
    if (!measured)
      qlt::platform::Trace(qlt::FormatC("%s: S%d calibration codes %d and %d implausible, nominal calibration kept\n",
                                        who, int(d) + 1, int(low[d]), int(high[d])));
    const DacCalibration c = measured.value_or(DacCalibration{});
    codeLow[d] = c.low;
    codeHigh[d] = c.high;
    gain[d] = c.gain;
    offset[d] = c.offset;
  }
}

int64_t SinePoints(const CDacChannelSettings& s, const OutputScale& scale) {
  return qlt::SaturateCast<int64_t>(1000.0 / static_cast<double>(s.m_frequency) / scale.sinePointMs);
}

uint64_t SquareHalfTicks(const CDacChannelSettings& s) {
  const double h = TickSeconds(s, static_cast<double>(s.GetTimeUnitFactor()));
  return Ticks(0.5 / (static_cast<double>(s.m_frequency) * h), 1.0);
}

int64_t SineTickMultiplier(const CDacChannelSettings& s, const OutputScale& scale) {
  const size_t end = std::min({static_cast<size_t>(std::max(s.m_limits.m_bufferLength, 0)), scale.tableEntries, kTableEntries});
  const int64_t points = SinePoints(s, scale);
  if (end > 0 && points > static_cast<int64_t>(end)) return points / static_cast<int64_t>(end) + 1;
  return 1;
}

DacWireField TablePulses(size_t capacity, uint32_t limitFlags) {
  // A table of n pulses holds at least their n entries, and its closing hold where the repeat
  // delay is at least a tick.
  const size_t hold = (limitFlags & DacChannelLimits::kLimitShortRepeatDelay) != 0 ? 0 : 1;
  return {"pulses", "pulses", 0.0, static_cast<double>(capacity > hold ? capacity - hold : 0), 1.0,
          [](const CDacChannelSettings& s, std::vector<double>& out) {
            switch (s.m_waveform) {
              case kDacSineWave:
              case kDacSquareWave:
              case kDacCustomTimeVoltage:
                return;
              case kDacBurstPacing:
                out.push_back(s.m_trainCount);
                return;
              case kDacS1S2S3:
                out.push_back(s.m_stepCount);
                if (s.m_s1s2Period > 0.0f) out.push_back(s.m_s2Count);
                if (s.m_s2s3Period > 0.0f) out.push_back(s.m_s3Count);
                return;
              default:
                out.push_back(s.m_stepCount);
            }
          },
          // A train of `v` single pulses back to back.
          [](CDacChannelSettings& s, double v) {
            s.m_waveform = kDacTrain;
            s.m_biphasic = false;
            s.m_interval = 0.0f;
            s.m_repeatDelay = 0.0f;
            s.m_pulseCount = static_cast<int32_t>(v);
          }};
}

namespace {
// The longest single-precision time below tick `v` + 1 of ticks `h` long; past some millions of
// ticks no such time is `v` whole ticks (a record of it cannot be built).
float TimeOfTicks(double v, double h) {
  float t = static_cast<float>((v + 0.5) * h);
  while (static_cast<double>(t) / h >= v + 1.0) t = std::nextafter(t, -std::numeric_limits<float>::infinity());
  if (static_cast<double>(t) / h < v) throw std::length_error("no single-precision time of that many ticks");
  return t;
}
}  // namespace

DacWireField StepTicks(double maxTicks) {
  const auto tick = [](const CDacChannelSettings& s) { return TickSeconds(s, static_cast<double>(s.GetTimeUnitFactor())); };
  return {"step time", "ticks", 0.0, maxTicks, 1.0,
          [tick](const CDacChannelSettings& s, std::vector<double>& out) {
            if (s.m_waveform != kDacCustomVoltage) return;
            const double h = tick(s);
            for (const float t : {s.m_pulseWidth, s.m_interval, s.m_repeatDelay}) out.push_back(static_cast<double>(t) / h);
          },
          // One step of the longest single-precision width below tick `v` + 1.
          [tick](CDacChannelSettings& s, double v) {
            s.m_waveform = kDacCustomVoltage;
            s.m_pulseCount = 1;
            s.m_biphasic = false;
            s.m_interval = 0.0f;
            s.m_repeatDelay = 0.0f;
            s.m_pulseWidth = TimeOfTicks(v, tick(s));
          }};
}

DacWireField PairTicks(size_t capacity) {
  const auto tick = [](const CDacChannelSettings& s) { return TickSeconds(s, static_cast<double>(s.GetTimeUnitFactor())); };
  // A pair longer than one entry holds plays as several entries: the table's entries hold at
  // most this many ticks.
  return {"pair duration", "ticks", 0.0, static_cast<double>(kMaxEntryTicks) * static_cast<double>(capacity), 1.0,
          [tick](const CDacChannelSettings& s, std::vector<double>& out) {
            if (s.m_waveform != kDacCustomTimeVoltage) return;
            for (size_t i = 0; i + 1 < s.m_customPoints.size(); i += 2)
              out.push_back(static_cast<double>(s.m_customPoints[i]) / tick(s));
          },
          // One pair of the longest single-precision time below tick `v` + 1.
          [tick](CDacChannelSettings& s, double v) {
            s.m_repeatDelay = 0.0f;
            s.m_customPoints = {TimeOfTicks(v, tick(s)), 1.0f};
          }};
}

DacOutputDescription DescribeTableOutput(const std::string& name, const OutputScale& scale, int32_t bufferLength,
                                         uint32_t limitFlags) {
  DacOutputDescription d;
  d.name = name;
  // The header's tick multiplier is the code's factor, whole: codes 0-8 give whole factors, a
  // negative code a factor below 1 that the word would carry as 0.
  d.timeUnit = DacOutputDescription::TimeUnits(0, 8);
  const size_t capacity = std::min({static_cast<size_t>(std::max(bufferLength, 0)), scale.tableEntries, kTableEntries});
  DacWireField entries{"entries", "entries", 0.0, static_cast<double>(capacity), 1.0,
                       [scale](const CDacChannelSettings& s, std::vector<double>& out) {
                         out.push_back(static_cast<double>(NeededEntries(s, scale)));
                       },
                       {}};
  // A stepped table takes an entry a step and one for its closing hold.
  DacWireField steps = entries;
  steps.set = [](CDacChannelSettings& s, double v) {
    if (v < 0) throw std::length_error("a table of fewer than no entries");
    s.m_waveform = kDacCustomVoltage;
    s.m_biphasic = false;
    s.m_interval = 0.0f;
    s.m_repeatDelay = 0.001f;
    s.m_pulseCount = static_cast<int32_t>(v) - 1;
  };
  // A sine's period in points, half a point past `points`; the frequency is given.
  const auto period = [scale](CDacChannelSettings& s, double points) {
    s.m_optionBits |= CDacChannelSettings::kOptionFrequencyGiven;
    s.m_frequency = static_cast<float>(1000.0 / ((points + 0.5) * scale.sinePointMs));
  };
  // A sine plays a point an entry while its period fits the table; a longer period takes a
  // larger tick multiplier instead of more entries, so no sine needs more than the table holds.
  DacWireField sinePoints = entries;
  sinePoints.set = [period, capacity](CDacChannelSettings& s, double v) {
    if (v < 0) throw std::length_error("a sine of fewer than no points");
    if (v > static_cast<double>(capacity)) throw std::length_error("a sine past the table takes a larger tick multiplier");
    period(s, v);
  };
  DacWireField custom = entries;
  custom.set = [](CDacChannelSettings& s, double v) {
    s.m_repeatDelay = 0.0f;
    s.m_customPoints.clear();
    for (int64_t i = 0; i < static_cast<int64_t>(v); ++i) s.m_customPoints.insert(s.m_customPoints.end(), {0.001f, 1.0f});
  };
  DacWireField multiplier{"tick multiplier", "ticks", 1.0, 0xFFFF, 1.0,
                          [scale](const CDacChannelSettings& s, std::vector<double>& out) {
                            if (UnplayableReason(s, scale) == nullptr)
                              out.push_back(static_cast<double>(SineTickMultiplier(s, scale)));
                          },
                          // A period of `v` - 1 tables and a half: its points take `v` ticks each.
                          [period, capacity](CDacChannelSettings& s, double v) {
                            if (v < 0) throw std::length_error("a sine of no period");
                            period(s, (v - 0.5) * static_cast<double>(capacity));
                          }};
  // The header's 16-bit repeat count, where the record gives it (a sine, a square wave and an
  // S1-S2-S3 list have their own).
  DacWireField repeat{"repeat", "times", 0.0, 0xFFFF, 1.0,
                      [scale](const CDacChannelSettings& s, std::vector<double>& out) {
                        if (s.m_waveform == kDacSineWave || s.m_waveform == kDacSquareWave || s.m_waveform == kDacS1S2S3)
                          return;
                        if (!(scale.output == 2 && s.m_stepCount == 0)) out.push_back(s.m_repeatCount);
                      },
                      {}};
  // Every level the table, its header or a constant level asks for, as the word's code: a level
  // within the output's range is limited to the word (Code), so only a level past it is refused
  // here.
  DacWireField level{"level code", "code", 0.0, 0xFFFF, 1.0,
                     [scale](const CDacChannelSettings& record, std::vector<double>& out) {
                       CodeSpan span;
                       OutputScale probe = scale;
                       probe.span = &span;
                       CDacChannelSettings s = record;
                       s.NormalizeDacSettings();
                       BuiltTable table;
                       if (BuildAnalogTable(s, probe, nullptr, table) != qlt::kOk || !span.any) return;
                       out.push_back(span.lowest);
                       out.push_back(span.highest);
                     },
                     {}};
  DacWireField constant = level;
  // A constant level half a code past code `v` (past a code below 0, half a code below it).
  constant.set = [scale](CDacChannelSettings& s, double v) {
    const double range = static_cast<double>(s.m_limits.m_maxLevel) - s.m_limits.m_minLevel;
    const double f = scale.output == 2 ? 400.0 / range : 65535.0 * scale.dacGain / range;
    const double g = scale.output == 2 ? 0.0 : s.m_limits.m_minLevel - scale.dacOffset / (65535.0 / range);
    s.m_waveform = kDacConstant;
    double level = (v < 0 ? v - 0.5 : v + 0.5) / f + g;
    // A code past the word is only asked by a level past the range (Code limits the others).
    const double resolution = s.m_limits.m_levelResolution;
    if (v > 65535.0) level = std::max(level, static_cast<double>(s.m_limits.m_maxLevel) + resolution);
    if (v < 0.0) level = std::min(level, static_cast<double>(s.m_limits.m_minLevel) - resolution);
    s.m_amplitude = static_cast<float>(level);
  };
  d.kinds.push_back({{kDacCustomTimeVoltage},
                     "custom time-level pairs",
                     {custom, PairTicks(capacity), repeat, level}});
  d.kinds.push_back({{kDacSineWave}, "sine", {sinePoints, multiplier, level}});
  d.kinds.push_back({{kDacConstant}, "constant level", {constant}});
  // The pulses a record asks for are judged before the entries they make.
  DacRecordKind table{{},
                      "table",
                      {TablePulses(capacity, limitFlags),
                       StepTicks(static_cast<double>(kMaxEntryTicks) * static_cast<double>(capacity)), steps, repeat,
                       level}};
  for (int32_t w : {kDacPulse, kDacTrain, kDacStep, kDacRamp, kDacTriangle, kDacCustomVoltage, kDacHvTrain, kDacS1S2S3,
                    kDacSquareWave, kDacBurstPacing, kDacHvTissue})
    table.waveforms.push_back(w);
  d.kinds.push_back(std::move(table));
  return d;
}

const char* UnplayableReason(const CDacChannelSettings& s, const OutputScale& scale) {
  const bool sine = s.m_waveform == kDacSineWave;
  if (!sine && s.m_waveform != kDacSquareWave) return nullptr;
  if (!(std::isfinite(s.m_frequency) && s.m_frequency > 0.0f))
    return sine ? "a sine wave of no positive frequency" : "a square wave of no positive frequency";
  if (sine && SinePoints(s, scale) < 3) return "a sine wave too fast for the table (fewer than 3 points a period)";
  if (!sine && SquareHalfTicks(s) < 1) return "a square wave too fast for the table (a half period under one tick)";
  return nullptr;
}

int RefuseUnplayable(const char* who, int output, const CDacChannelSettings& s, const OutputScale& scale) {
  const char* reason = UnplayableReason(s, scale);
  if (reason == nullptr) return qlt::kOk;
  qlt::platform::Trace(qlt::FormatC("%s: output %d record refused: %s\n", who, output, reason));
  return qlt::kSettingsUnreadable;
}

uint16_t OutputScale::Code(const DacChannelLimits& limits, float v) const {
  const double range = static_cast<double>(limits.m_maxLevel) - static_cast<double>(limits.m_minLevel);
  float f;
  float g;
  if (output == 2) {
    f = static_cast<float>(400.0 / range);
    g = 0.0f;
  } else {
    f = static_cast<float>(65535.0 * dacGain / range);
    g = static_cast<float>(static_cast<double>(limits.m_minLevel) - dacOffset / (65535.0 / range));
  }
  const float code = (v - g) * f;
  if (span != nullptr) {
    // A level within the output's range goes out limited to the word: a calibration gain puts
    // the range's ends a few codes past it, which the unit's DAC plays as its last code. A level
    // past the range keeps its code, for the judge.
    double whole = std::trunc(static_cast<double>(code));
    if (v >= limits.m_minLevel && v <= limits.m_maxLevel) whole = std::clamp(whole, 0.0, 65535.0);
    span->lowest = span->any ? std::min(span->lowest, whole) : whole;
    span->highest = span->any ? std::max(span->highest, whole) : whole;
    span->any = true;
  }
  return qlt::SaturateCast<uint16_t>(static_cast<double>(code));
}

int BuildAnalogTable(CDacChannelSettings& s, const OutputScale& scale, OutputTableEntries& entries, BuiltTable& out) {
  return BuildAnalogTable(s, scale, &entries, out);
}

size_t NeededEntries(const CDacChannelSettings& record, const OutputScale& scale) {
  // A copy starts its derived step count at 1: normalising gives it back.
  CDacChannelSettings s = record;
  s.NormalizeDacSettings();
  BuiltTable out;
  if (BuildAnalogTable(s, scale, nullptr, out) != qlt::kOk) return 0;
  return out.needed;
}

int BuildAnalogTable(CDacChannelSettings& s, const OutputScale& scale, OutputTableEntries* entries, BuiltTable& out) {
  const DacChannelLimits& lim = s.m_limits;
  OutputTableHeader& hd = out.header;
  hd = OutputTableHeader{};
  hd.entries = 1;
  hd.reserved = 0;
  const int waveform = s.m_waveform;

  // A sine or square wave is played in whole periods; without a positive frequency there is none.
  // The send refuses such a record, with its trace line, before it builds a table
  // (RefuseUnplayable); a judge that only looks at the table's codes refuses nothing here.
  if (UnplayableReason(s, scale) != nullptr) return qlt::kSettingsUnreadable;

  const float factor = s.GetTimeUnitFactor();
  hd.tickMultiplier = qlt::SaturateCast<uint16_t>(static_cast<double>(factor));
  double h = TickSeconds(s, static_cast<double>(factor));
  if (s.m_preTime < 0.0f) s.m_preTime = 0.0f;
  SetStartTicks(hd, Ticks(s.m_preTime, h));

  hd.initialCode = scale.Code(lim, s.m_auxLevel);
  if (waveform == kDacOff && scale.output < 2) hd.initialCode = scale.zeroCode;

  const bool oneStep = scale.output == 2 && s.m_stepCount == 0;
  int32_t repeatCount = oneStep ? 0 : s.m_repeatCount;
  hd.holdCode = scale.Code(lim, s.m_holdingLevel);
  const size_t end = std::min({static_cast<size_t>(std::max(lim.m_bufferLength, 0)), scale.tableEntries, kTableEntries});
  const uint16_t offCode = scale.Code(lim, s.m_offLevel);
  const uint64_t width = Ticks(s.m_pulseWidth, h);
  const uint64_t interval = Ticks(s.m_interval, h);
  bool trailingHold = !oneStep;

  TableWriter w(entries, end);
  switch (waveform) {
    case kDacSineWave: {
      repeatCount = 0;
      trailingHold = false;
      int64_t points = SinePoints(s, scale);
      // Judged: the multiplier fits its word (DescribeTableOutput).
      const int64_t m = SineTickMultiplier(s, scale);
      points /= m;
      hd.tickMultiplier = qlt::ClampTo<uint16_t>(m);
      h = TickSeconds(s, static_cast<double>(m));
      SetStartTicks(hd, Ticks(s.m_preTime, h));
      for (int64_t i = 0; i < points && w.Open(); ++i) {
        const double v = std::sin(static_cast<double>(i) * 6.2831853 / static_cast<double>(points)) *
                             static_cast<double>(s.m_amplitude) +
                         static_cast<double>(s.m_stopAmplitude);
        w.Add(scale.Code(lim, static_cast<float>(v)), 1);
      }
      break;
    }
    case kDacSquareWave: {
      repeatCount = 0;
      trailingHold = false;
      const uint64_t half = SquareHalfTicks(s);
      w.Add(scale.Code(lim, s.m_stopAmplitude + s.m_amplitude), half);
      w.Add(scale.Code(lim, s.m_stopAmplitude - s.m_amplitude), half);
      break;
    }
    case kDacCustomTimeVoltage: {
      const size_t pairs = s.m_customPoints.size() / 2;
      for (size_t i = 0; i < pairs && w.Open(); ++i)
        w.Add(scale.Code(lim, s.m_customPoints[2 * i + 1]), Ticks(s.m_customPoints[2 * i], h));
      break;
    }
    case kDacBurstPacing: {
      const uint16_t a = scale.Code(lim, s.m_amplitude);
      double gap = s.m_interval;
      for (int32_t b = 0; b < s.m_trainCount && w.Open(); ++b) {
        const int64_t pulses = qlt::SaturateCast<int64_t>(static_cast<double>(s.m_duration) /
                                                          (gap + static_cast<double>(s.m_pulseWidth)));
        for (int64_t p = 0; p < pulses && w.Open(); ++p) {
          w.Add(a, width);
          w.Add(offCode, Ticks(gap, h));
        }
        gap += static_cast<double>(s.m_s2s3Period) / 1000.0;
      }
      break;
    }
    default: {
      const int32_t steps = oneStep ? 1 : s.m_stepCount;
      float a = s.m_amplitude - s.m_amplitudeStep;
      for (int32_t i = 0; i < steps && w.Open(); ++i) {
        a += s.m_amplitudeStep;
        AddPulse(w, scale, lim, a, width, s.m_biphasic);
        if (interval != 0) w.Add(offCode, interval);
      }
      if (waveform == kDacS1S2S3) {
        repeatCount = 1;
        if (s.m_s1s2Period > 0.0f && s.m_s2Count > 0 && w.Open()) {
          w.StepBack();
          const uint64_t gapTicks = Ticks(static_cast<double>(s.m_s1s2Period) * 0.001, h);
          for (int32_t i = 0; i < s.m_s2Count && w.Open(); ++i) {
            w.Add(offCode, gapTicks);
            AddPulse(w, scale, lim, a, width, s.m_biphasic);
          }
        }
        if (s.m_s2s3Period > 0.0f && s.m_s3Count > 0 && w.Open()) {
          const uint64_t gapTicks = Ticks(static_cast<double>(s.m_s2s3Period) * 0.001, h);
          for (int32_t i = 0; i < s.m_s3Count && w.Open(); ++i) {
            w.Add(offCode, gapTicks);
            w.Add(scale.Code(lim, a), width);
          }
        }
      }
      break;
    }
  }
  if (trailingHold) AddTrailingHold(w, hd.holdCode, Ticks(s.m_repeatDelay, h));

  hd.repeatCount = static_cast<uint16_t>(repeatCount);
  hd.entries = static_cast<uint16_t>(w.n);
  out.count = w.n;
  out.needed = w.needed;
  return qlt::kOk;
}

DacOutputDescription DescribePatternOutput(size_t tableEntries, double step) {
  DacOutputDescription d;
  d.name = "Pattern";
  // The header's tick multiplier is the code's factor, whole (as on the analog outputs).
  d.timeUnit = DacOutputDescription::TimeUnits(0, 8);
  // The table is built from time-level pairs only; a pattern byte is a constant level. Any
  // other record would play the closing hold alone.
  d.namedKindsOnly = true;
  const auto tick = [](const CDacChannelSettings& s) { return TickSeconds(s, static_cast<double>(s.GetTimeUnitFactor())); };
  // Bytes are truncated levels: a level from 0 to below 256 is carried.
  const auto byte = [](float CDacChannelSettings::*level) {
    return [level](CDacChannelSettings& s, double v) { s.*level = static_cast<float>(v + 0.25); };
  };
  DacWireField entries{"entries", "entries", 0.0, static_cast<double>(std::min(tableEntries, kTableEntries)), 1.0,
                       [tableEntries](const CDacChannelSettings& record, std::vector<double>& out) {
                         CDacChannelSettings s = record;
                         OutputTableEntries unused;
                         BuiltTable built;
                         BuildPatternTable(s, false, unused, built, tableEntries);
                         out.push_back(static_cast<double>(built.needed));
                       },
                       [](CDacChannelSettings& s, double v) {
                         s.m_repeatDelay = 0.0f;
                         s.m_customPoints.clear();
                         for (int64_t i = 0; i < static_cast<int64_t>(v); ++i)
                           s.m_customPoints.insert(s.m_customPoints.end(), {0.001f, static_cast<float>(i % 2)});
                       }};
  DacWireField pattern{"pattern", "code", 0.0, 255.0, 1.0,
                       [](const CDacChannelSettings& s, std::vector<double>& out) {
                         out.push_back(s.m_auxLevel);
                         out.push_back(s.m_holdingLevel);
                         for (size_t i = 1; i < s.m_customPoints.size(); i += 2) out.push_back(s.m_customPoints[i]);
                       },
                       [](CDacChannelSettings& s, double v) {
                         s.m_customPoints = {0.001f, static_cast<float>(v + 0.25)};
                       }};
  DacWireField repeat{"repeat", "times", 0.0, 0xFFFF, 1.0,
                      [](const CDacChannelSettings& s, std::vector<double>& out) { out.push_back(s.m_repeatCount); },
                      // A record gives its repeat count as its train count (NormalizeDacSettings copies it).
                      [](CDacChannelSettings& s, double v) { s.m_trainCount = static_cast<int32_t>(v); }};
  DacWireField start{"start delay", "ticks", 0.0, 4294967295.0, 1.0,
                     [tick](const CDacChannelSettings& s, std::vector<double>& out) {
                       out.push_back(std::max(static_cast<double>(s.m_preTime), 0.0) / tick(s));
                     },
                     // The longest single-precision time below tick `v` + 1 (at 32-bit counts a
                     // float's step is hundreds of ticks).
                     [step](CDacChannelSettings& s, double v) {
                       float t = static_cast<float>((v + 0.5) * step);
                       while (static_cast<double>(t) / step >= v + 1.0) t = std::nextafter(t, 0.0f);
                       s.m_preTime = t;
                     }};
  // No record field holds the multiplier itself: it follows from the time unit code, whose
  // codes give a handful of factors.
  DacWireField multiplier{"tick multiplier", "times", 0.0, 0xFFFF, 1.0,
                          [](const CDacChannelSettings& s, std::vector<double>& out) {
                            out.push_back(static_cast<double>(s.GetTimeUnitFactor()));
                          },
                          {}};
  DacWireField level{"pattern", "code", 0.0, 255.0, 1.0,
                     [](const CDacChannelSettings& s, std::vector<double>& out) { out.push_back(s.m_amplitude); },
                     byte(&CDacChannelSettings::m_amplitude)};
  d.kinds.push_back({{kDacCustomTimeVoltage},
                     "pattern table",
                     {entries, PairTicks(std::min(tableEntries, kTableEntries)), pattern, repeat, start, multiplier}});
  d.kinds.push_back({{kDacConstant}, "pattern byte", {level}});
  return d;
}

uint16_t PatternCode(float level, bool swapNibbles) {
  const uint8_t b = static_cast<uint8_t>(std::clamp<int>(qlt::SaturateCast<int>(static_cast<double>(level)), 0, 255));
  return swapNibbles ? static_cast<uint16_t>(((b & 0x0F) << 4) | (b >> 4)) : b;
}

int BuildPatternTable(CDacChannelSettings& s, bool swapNibbles, OutputTableEntries& entries, BuiltTable& out,
                      size_t tableEntries) {
  OutputTableHeader& hd = out.header;
  hd = OutputTableHeader{};
  const float factor = s.GetTimeUnitFactor();
  hd.tickMultiplier = qlt::SaturateCast<uint16_t>(static_cast<double>(factor));
  const double h = TickSeconds(s, static_cast<double>(factor));
  if (s.m_preTime < 0.0f) s.m_preTime = 0.0f;
  SetStartTicks(hd, Ticks(s.m_preTime, h));
  // The lines show every byte as asked, the header's too.
  hd.initialCode = PatternCode(s.m_auxLevel, swapNibbles);
  hd.holdCode = PatternCode(s.m_holdingLevel, swapNibbles);
  hd.repeatCount = static_cast<uint16_t>(s.m_repeatCount);

  TableWriter w(&entries, tableEntries);
  if (s.m_waveform == kDacCustomTimeVoltage) {
    const size_t pairs = s.m_customPoints.size() / 2;
    for (size_t i = 0; i < pairs && w.Open(); ++i)
      w.Add(PatternCode(s.m_customPoints[2 * i + 1], swapNibbles), Ticks(s.m_customPoints[2 * i], h));
  }
  AddTrailingHold(w, hd.holdCode, Ticks(s.m_repeatDelay, h));
  hd.entries = static_cast<uint16_t>(w.n);
  out.count = w.n;
  out.needed = w.needed;
  return qlt::kOk;
}

size_t EntryBlockBytes(size_t count) { return std::min((count * 4 / 64 + 1) * 64, kTableBytes); }

}  // namespace recorder
