#include "qltBase/devices/classic/StimulusPacket.h"

#include <algorithm>
#include <cmath>

#include "qltBase/devices/classic/PacketFields.h"
#include "qltBase/devices/classic/PointList.h"
#include "util/Saturate.h"

using classic::PutCount;
using classic::PutStep;
using classic::PutU16;

namespace {
// A period in ms over a tick in seconds.
double PeriodTicks(float ms, float tick) { return static_cast<double>(ms) * 0.001 / tick; }
}  // namespace

StimulusPacket::Bytes StimulusPacket::Build(CDacChannelSettings& s, int fire, const Dialect& d) {
  Bytes p{};
  const float h = d.halfRange;
  const double span = 2.0 * static_cast<double>(h);
  const float g = d.tick;
  // Judged (CountKind): every tick count fits its field.
  auto ticks = [g](float t) { return qlt::SaturateCast<uint16_t>(static_cast<double>(t / g)); };
  auto level = [h](float v) { return PointList::LevelCode(v, h); };

  s.m_amplitudeStep = s.m_stepCount > 1 ? (s.m_stopAmplitude - s.m_amplitude) / static_cast<float>(s.m_stepCount - 1)
                                         : 0.0f;
  const bool pulse = s.m_waveform == kDacPulse;
  const bool trainPeriods = d.trainPeriods && s.m_waveform == kDacTrain;

  PutU16(&p[1], std::max<uint16_t>(ticks(s.m_pulseWidth), 1));
  PutU16(&p[3], ticks(s.m_interval));
  if (trainPeriods) {
    PutU16(&p[5], qlt::SaturateCast<uint16_t>(PeriodTicks(s.m_s1s2Period, g)));
    PutU16(&p[7], qlt::SaturateCast<uint16_t>(PeriodTicks(s.m_s2s3Period, g)));
  }
  uint16_t delay = ticks(s.m_repeatDelay);
  if (pulse && delay == 0) delay = 1;
  PutU16(&p[9], delay);

  uint16_t pre = ticks(s.m_preTime);
  if (d.firstPhaseForSteps && pre == 0 && s.m_amplitudeStep != 0.0f) pre = 1;
  uint16_t first = level(s.m_amplitude);
  if (pre != 0) {
    // The unit adds one step before the first pulse, so the first level is one step lower; a
    // level at or below the bottom of the range, or past its top (a falling triangle from the
    // top), goes out in the 16-bit wrap-around form the unit steps back from.
    const float a = s.m_amplitude + h - s.m_amplitudeStep;
    if (a > 0.0f) {
      first = static_cast<uint16_t>(qlt::SaturateCast<int64_t>(static_cast<double>(a * 65535.0f) / span) & 0xFFFF);
    } else if (a + 2.0f * h > 0.0f) {
      const int64_t wrapped = qlt::SaturateCast<int64_t>(static_cast<double>((a + 2.0f * h) * 65536.0f) / span + 1.0);
      first = static_cast<uint16_t>(wrapped & 0xFFFF);
    } else {
      first = 0;
    }
  }
  int64_t rising = qlt::SaturateCast<int64_t>(static_cast<double>(s.m_amplitudeStep * 256.0f * 65535.0f) / span);
  if (!trainPeriods && s.m_waveform != kDacTriangle && !pulse && s.m_stepCount > 1 && s.m_amplitudeStep != 0.0f) {
    // Steps from the amplitude to the stop level end at the stop level (classic::StepsTo); the
    // unit adds one step ahead of the first when there is a first phase.
    const auto code = [h, span](float v) { return (static_cast<double>(v) + h) * 65535.0 / span; };
    const classic::SteppedLevels run =
        classic::StepsTo(code(s.m_amplitude), code(s.m_stopAmplitude), s.m_stepCount, pre != 0 ? 1 : 0);
    rising = run.increment;
    first = run.first;
  }
  PutU16(&p[12], first);
  PutU16(&p[15], level(s.m_offLevel));
  if (!trainPeriods) {
    const bool back = d.triangleStepsBack && s.m_waveform == kDacTriangle;
    const int64_t falling =
        back ? qlt::SaturateCast<int64_t>(static_cast<double>(s.m_amplitudeStep * -256.0f * 65535.0f) / span) : rising;
    PutStep(&p[17], rising);
    PutStep(&p[20], falling);
  }
  const uint16_t holding = level(s.m_holdingLevel);
  PutU16(&p[23], holding);
  PutU16(&p[25], holding);
  PutCount(&p[27], pulse ? s.m_repeatCount : s.m_stepCount);
  PutCount(&p[29], pulse ? 1 : s.m_repeatCount);
  PutU16(&p[31], pre);
  if (pre != 0 || !d.auxOnlyWithFirstPhase) PutU16(&p[33], level(s.m_auxLevel));
  PutCount(&p[35], qlt::SaturateCast<int32_t>(std::ceil(g * 200000.0f)));
  p[37] = s.m_waveform == kDacTriangle ? 8 : (s.m_interval >= g ? 0 : 3);
  p[38] = static_cast<uint8_t>(fire & 0xFF);
  return p;
}

std::vector<StimulusPacket::TickField> StimulusPacket::TickFields(double step, TickOf tick, bool trainPeriods) {
  // As Build computes them: the time over the tick in single precision.
  const auto over = [tick](float CDacChannelSettings::*time) {
    return [tick, time](const CDacChannelSettings& s) { return static_cast<double>(s.*time / tick(s)); };
  };
  std::vector<TickField> fields = {
      {"width", over(&CDacChannelSettings::m_pulseWidth), &CDacChannelSettings::m_pulseWidth, step},
      {"interval", over(&CDacChannelSettings::m_interval), &CDacChannelSettings::m_interval, step},
      {"repeat delay", over(&CDacChannelSettings::m_repeatDelay), &CDacChannelSettings::m_repeatDelay, step, kDacTrain},
      {"first phase", over(&CDacChannelSettings::m_preTime), &CDacChannelSettings::m_preTime, step},
  };
  if (trainPeriods) {
    const auto period = [tick](float CDacChannelSettings::*time) {
      return [tick, time](const CDacChannelSettings& s) { return PeriodTicks(s.*time, tick(s)); };
    };
    const auto train = [](const CDacChannelSettings& s) { return s.m_waveform == kDacTrain; };
    fields.push_back({"S1-S2 period", period(&CDacChannelSettings::m_s1s2Period), &CDacChannelSettings::m_s1s2Period,
                      step * 1000.0, kDacTrain, train});
    fields.push_back({"S2-S3 period", period(&CDacChannelSettings::m_s2s3Period), &CDacChannelSettings::m_s2s3Period,
                      step * 1000.0, kDacTrain, train});
  }
  return fields;
}

DacRecordKind StimulusPacket::CountKind(const std::vector<TickField>& ticks) {
  // Every record but Off goes out with both counts (its own or the ones normalising gives it).
  DacRecordKind kind{{kDacPulse, kDacTrain, kDacStep, kDacRamp, kDacTriangle}, "stimulus packet", {}};
  for (int32_t w = kDacConstant; w < kDacWaveformCount; ++w)
    if (w != kDacStep && w != kDacRamp && w != kDacTriangle) kind.waveforms.push_back(w);
  kind.fields.push_back({"steps", "steps", 0.0, 0xFFFF, 1.0,
                         [](const CDacChannelSettings& s, std::vector<double>& out) {
                           if (s.m_waveform != kDacPulse) out.push_back(s.m_stepCount);
                         },
                         // A step record's steps are its pulse count (NormalizeDacSettings copies it).
                         [](CDacChannelSettings& s, double v) {
                           s.m_waveform = kDacStep;
                           s.m_pulseCount = static_cast<int32_t>(v);
                         }});
  kind.fields.push_back({"repeat", "times", 0.0, 0xFFFF, 1.0,
                         [](const CDacChannelSettings& s, std::vector<double>& out) { out.push_back(s.m_repeatCount); },
                         // A record gives its repeat count as its train count (NormalizeDacSettings copies it).
                         [](CDacChannelSettings& s, double v) {
                           s.m_waveform = kDacTrain;
                           s.m_trainCount = static_cast<int32_t>(v);
                         }});
  for (const TickField& t : ticks) {
    // Ticks go out truncated: the field carries the whole ticks of a time.
    kind.fields.push_back({t.name, "ticks", 0.0, 0xFFFF, 1.0,
                           [t](const CDacChannelSettings& s, std::vector<double>& out) {
                             if (t.used == nullptr || t.used(s)) out.push_back(std::trunc(t.ticks(s)));
                           },
                           // Half a tick past the count, so that the count survives rounding.
                           [t](CDacChannelSettings& s, double v) {
                             s.m_waveform = t.waveform;
                             s.*t.time = static_cast<float>((v + 0.5) * t.tick);
                           }});
  }
  return kind;
}
