/*
 * Builds the byte list that a type-7, -9 or -10 stimulator record uploads, and describes the
 * records such a list can carry whole. Build branches on the record's waveform, turns levels into
 * codes with LevelCode and times into whole ticks, and appends them through a Writer that also
 * counts pairs. It leaves finalCode at the level the output keeps afterwards. Kinds returns, for
 * each of the three types, fields whose readers report the counts, codes and ticks Build would
 * encode and whose writers set a record to a given value.
 */
#include "qltBase/devices/classic/PointList.h"

#include <algorithm>
#include <cmath>

#include "util/Saturate.h"

namespace {

// Appends 16-bit little-endian values and advances length; Put leaves count alone, so type-7
// levels are counted in Build, while Pair counts one pair.
class Writer {
 public:
  explicit Writer(PointList& list) : m_list(list) {}
  void Put(uint16_t v) {
    // Worked caps: 512 levels at 2 bytes fill exactly 1024 bytes, 256 pairs at 4 bytes fill 1024,
    // and an S1-S2-S3 list holds at most 1 + 248 + 1 + 4 = 254 pairs, 1016 bytes.
    if (m_list.length + 2 > PointList::kBytes) return;  // cannot happen with the caps above
    m_list.bytes[m_list.length] = static_cast<uint8_t>(v & 0xFF);
    m_list.bytes[m_list.length + 1] = static_cast<uint8_t>(v >> 8);
    m_list.length += 2;
  }
  void Pair(uint16_t ticks, uint16_t level) {
    Put(ticks);
    Put(level);
    ++m_list.count;
  }

 private:
  PointList& m_list;
};

}  // namespace

// Example on +-5 V: 0 V gives 5 x 65535 / 10 = 32767.5, truncated to 32767.
uint16_t PointList::LevelCode(float volts, float halfRange) {
  const float product = (volts + halfRange) * 65535.0f;
  return qlt::SaturateCast<uint16_t>(static_cast<double>(product) / (2.0 * static_cast<double>(halfRange)));
}

PointList PointList::Build(const CDacChannelSettings& s, float halfRange, size_t maxValues) {
  PointList list;
  const float g = s.GetTimeUnitFactor() * s.m_limits.m_minTimeStep;
  const double tickMs = static_cast<double>(g) * 1000.0;
  // The tick times 200 is the tick in 5 us units: a 0.1 ms tick gives 20, and 0.101 ms gives 20.2,
  // raised to 21.
  list.timeBase = qlt::SaturateCast<uint16_t>(std::ceil(tickMs * 200.0));
  // A time a whole number of ticks long computes a hair short in single precision: it is that
  // number of ticks (SaturateWhole), as the list's description counts it.
  auto ticks = [tickMs](double ms) { return qlt::SaturateWhole<uint16_t>(ms / tickMs); };
  auto level = [halfRange](float v) { return LevelCode(v, halfRange); };

  // The record's points are capped by both the caller's limit and kMaxValues.
  const size_t n = std::min({s.m_customPoints.size(), maxValues, kMaxValues});
  Writer w(list);
  switch (s.m_waveform) {
    case kDacCustomVoltage:
      for (size_t i = 0; i < n; ++i) {
        // finalCode ends as the last level written; with no points it stays 0.
        list.finalCode = level(s.m_customPoints[i]);
        w.Put(list.finalCode);
        ++list.count;
      }
      break;
    case kDacCustomTimeVoltage:
      list.timed = true;
      // With an odd n the last, unpaired time is left out.
      for (size_t i = 0; i + 1 < n; i += 2) {
        list.finalCode = level(s.m_customPoints[i + 1]);
        w.Pair(ticks(s.m_customPoints[i]), list.finalCode);
      }
      break;
    case kDacS1S2S3: {
      list.timed = true;
      // Width, interval and first phase are held in seconds, so they are scaled to ms before the
      // tick division.
      const uint16_t width = ticks(double(s.m_pulseWidth) * 1000.0);
      const uint16_t interval = ticks(double(s.m_interval) * 1000.0);
      const uint16_t on = level(s.m_amplitude);
      const uint16_t off = level(s.m_offLevel);
      if (s.m_preTime > 0) w.Pair(ticks(double(s.m_preTime) * 1000.0), level(s.m_auxLevel));
      // A pulse count of 1 or less gives no repeats but still the one final pulse; more than 125
      // pulses is cut to 125.
      const int repeated = std::clamp(s.m_pulseCount - 1, 0, kMaxRepeatedPulses);
      for (int i = 0; i < repeated; ++i) {
        w.Pair(width, on);
        w.Pair(interval, off);
      }
      w.Pair(width, on);
      // The S1-S2 and S2-S3 periods are in ms already; their counts saturate like the others.
      if (s.m_s1s2Period > 0) {
        w.Pair(ticks(s.m_s1s2Period), off);
        w.Pair(width, on);
      }
      if (s.m_s2s3Period > 0) {
        w.Pair(ticks(s.m_s2s3Period), off);
        w.Pair(width, on);
      }
      // An S1-S2-S3 output keeps the holding level, not the last pulse's level.
      list.finalCode = level(s.m_holdingLevel);
      break;
    }
    // Any other waveform gives an empty list: count 0, length 0, finalCode 0.
    default:
      break;
  }
  return list;
}

std::vector<DacRecordKind> PointList::Kinds(float halfRange, double step) {
  const auto tickMs = [](const CDacChannelSettings& s) {
    return static_cast<double>(s.GetTimeUnitFactor() * s.m_limits.m_minTimeStep) * 1000.0;
  };
  // A record built at a value has time unit 0: its tick is the output's step.
  const double stepMs = step * 1000.0;
  const auto codeOf = [halfRange](float v) {
    return static_cast<double>((v + halfRange) * 65535.0f) / (2.0 * static_cast<double>(halfRange));
  };
  // The level of a code, half a code up so that the code survives rounding; the first and
  // last code are the range's ends.
  const auto levelOf = [halfRange](double code) {
    // Example: code 100 becomes 100.5, and LevelCode truncates its volts back to 100.
    const double c = code <= 0.0 || code == 65535.0 ? code : code + 0.5;
    return static_cast<float>(c * 2.0 * static_cast<double>(halfRange) / 65535.0 - static_cast<double>(halfRange));
  };
  DacWireField levels{"values", "values", 0.0, static_cast<double>(kMaxValues), 1.0,
                      [](const CDacChannelSettings& s, std::vector<double>& out) {
                        // The full point count is reported, not the capped one, so a record of
                        // more than kMaxValues points falls outside the 0 to kMaxValues range.
                        out.push_back(static_cast<double>(s.m_customPoints.size()));
                      },
                      [](CDacChannelSettings& s, double v) {
                        // v points, each at 1 V.
                        s.m_customPoints.assign(static_cast<size_t>(v), 1.0f);
                      }};
  DacWireField levelCodes{"level code", "code", 0.0, 65535.0, 1.0,
                          [codeOf](const CDacChannelSettings& s, std::vector<double>& out) {
                            // In time-level records only the odd-indexed points are levels.
                            const size_t step = s.m_waveform == kDacCustomTimeVoltage ? 2 : 1;
                            for (size_t i = step - 1; i < s.m_customPoints.size(); i += step)
                              out.push_back(codeOf(s.m_customPoints[i]));
                          },
                          // Two entries, both at the level.
                          [levelOf, stepMs](CDacChannelSettings& s, double v) {
                            const float level = levelOf(v);
                            if (s.m_waveform == kDacCustomTimeVoltage)
                              s.m_customPoints = {static_cast<float>(stepMs), level, static_cast<float>(stepMs), level};
                            else
                              s.m_customPoints = {level, level};
                          }};
  DacWireField pairs{"pairs", "pairs", 0.0, static_cast<double>(kMaxValues / 2), 1.0,
                     [](const CDacChannelSettings& s, std::vector<double>& out) {
                       // Rounded up: 5 points count as 3 pairs.
                       out.push_back(static_cast<double>((s.m_customPoints.size() + 1) / 2));
                     },
                     [](CDacChannelSettings& s, double v) {
                       s.m_customPoints.clear();
                       // Each pair is 1 ms long, and the levels alternate 0 V and 1 V.
                       for (int64_t i = 0; i < static_cast<int64_t>(v); ++i)
                         s.m_customPoints.insert(s.m_customPoints.end(), {1.0f, static_cast<float>(i % 2)});
                     }};
  DacWireField pairTicks{"pair duration", "ticks", 0.0, 0xFFFF, 1.0,
                         [tickMs](const CDacChannelSettings& s, std::vector<double>& out) {
                           // Pair durations are divided by the record's own tick, unrounded, so a
                           // fraction past 65535 ticks falls outside the range.
                           for (size_t i = 0; i + 1 < s.m_customPoints.size(); i += 2)
                             out.push_back(static_cast<double>(s.m_customPoints[i]) / tickMs(s));
                         },
                         // Half a tick past the count, so that the count survives rounding.
                         [stepMs](CDacChannelSettings& s, double v) {
                           // A single pair, at 1 V.
                           s.m_customPoints = {static_cast<float>((v + 0.5) * stepMs), 1.0f};
                         }};
  // One to kMaxRepeatedPulses + 1 pulses, the count Build can place (one S1 pulse beyond the
  // repeated ones).
  DacWireField pulses{"S1 pulses", "pulses", 1.0, static_cast<double>(kMaxRepeatedPulses + 1), 1.0,
                      [](const CDacChannelSettings& s, std::vector<double>& out) { out.push_back(s.m_pulseCount); },
                      [](CDacChannelSettings& s, double v) { s.m_pulseCount = static_cast<int32_t>(v); }};
  DacWireField s1Ticks{"duration", "ticks", 0.0, 0xFFFF, 1.0,
                       [tickMs](const CDacChannelSettings& s, std::vector<double>& out) {
                         const double t = tickMs(s);
                         out.push_back(static_cast<double>(s.m_pulseWidth) * 1000.0 / t);
                         out.push_back(static_cast<double>(s.m_interval) * 1000.0 / t);
                         // The optional durations are reported only when present, as Build writes
                         // a pair for them only then.
                         if (s.m_preTime > 0) out.push_back(static_cast<double>(s.m_preTime) * 1000.0 / t);
                         // The S1-S2 and S2-S3 periods are already in ms, so they take no x1000.
                         if (s.m_s1s2Period > 0) out.push_back(static_cast<double>(s.m_s1s2Period) / t);
                         if (s.m_s2s3Period > 0) out.push_back(static_cast<double>(s.m_s2s3Period) / t);
                       },
                       // The S1-S2 period (ms): the one duration no other is derived from or bound with.
                       [stepMs](CDacChannelSettings& s, double v) {
                         s.m_s1s2Period = static_cast<float>((v + 0.5) * stepMs);
                       }};
  // The level-code field is shared by types 7 and 9; each kind pairs its waveform with a label and
  // the fields it is judged by.
  return {{{kDacCustomVoltage}, "custom levels", {levels, levelCodes}},
          {{kDacCustomTimeVoltage}, "custom time-level pairs", {pairs, pairTicks, levelCodes}},
          {{kDacS1S2S3}, "S1-S2-S3", {pulses, s1Ticks}}};
}
