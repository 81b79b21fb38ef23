#include "qltBase/config/DacChannelSettings.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <cstdlib>

#include "qltBase/config/TextLineReader.h"
#include "util/BitSet.h"
#include "util/Saturate.h"
#include "util/Text.h"

namespace {

using qlt::BitTest;
using qlt::SaturateCast;

bool Contains(const std::string& line, const char* key) { return line.find(key) != std::string::npos; }

// Counts stepped by one stop at the ends of their range instead of overflowing.
int32_t AddSaturated(int32_t value, int32_t delta) {
  return qlt::ClampTo<int32_t>(static_cast<int64_t>(value) + delta);
}

}  // namespace

CDacChannelSettings::CDacChannelSettings() {
  s_frequencyStep = 1.0f;
  s_amplitudeStep = 0.1f;
  s_timeStep = 0.1f;
  ResetDacSettings();
}

CDacChannelSettings::CDacChannelSettings(const CDacChannelSettings& other) { CopyFields(other); }

CDacChannelSettings& CDacChannelSettings::operator=(const CDacChannelSettings& other) {
  if (this != &other) CopyFields(other);
  return *this;
}

// Every field but the two that NormalizeDacSettings derives (m_amplitudeStep, m_stepCount).
void CDacChannelSettings::CopyFields(const CDacChannelSettings& other) {
  m_biphasic = other.m_biphasic;
  m_auxFlag = other.m_auxFlag;
  m_preTime = other.m_preTime;
  m_amplitude = other.m_amplitude;
  m_stopAmplitude = other.m_stopAmplitude;
  m_holdingLevel = other.m_holdingLevel;
  m_pulseCount = other.m_pulseCount;
  m_pulseWidth = other.m_pulseWidth;
  m_interval = other.m_interval;
  m_frequency = other.m_frequency;
  m_repeatCount = other.m_repeatCount;
  m_repeatDelay = other.m_repeatDelay;
  m_auxLevel = other.m_auxLevel;
  m_offLevel = other.m_offLevel;
  m_waveform = other.m_waveform;
  m_optionBits = other.m_optionBits;
  m_duration = other.m_duration;
  m_timeUnit = other.m_timeUnit;
  m_followGain = other.m_followGain;
  m_s1s2Period = other.m_s1s2Period;
  m_s2s3Period = other.m_s2s3Period;
  m_followSource = other.m_followSource;
  m_trainCount = other.m_trainCount;
  m_s2Count = other.m_s2Count;
  m_s3Count = other.m_s3Count;
  m_limits = other.m_limits;
  m_label = other.m_label;
  m_customPoints = other.m_customPoints;
  m_unreadWhole = other.m_unreadWhole;
}

void CDacChannelSettings::ResetDacSettings() {
  m_biphasic = false;
  m_preTime = 0.0f;
  m_amplitude = 0.0f;
  m_stopAmplitude = 0.0f;
  m_holdingLevel = 0.0f;
  m_pulseCount = 1;
  m_pulseWidth = 1.0f;
  m_interval = 0.0f;
  m_frequency = 1.0f;
  m_repeatCount = 1;
  m_repeatDelay = 0.0f;
  m_auxLevel = 0.0f;
  m_offLevel = 0.0f;
  m_waveform = kDacOff;
  m_duration = 1.0f;
  m_amplitudeStep = 0.0f;
  m_followGain = 1.0f;
  m_s1s2Period = 0.0f;
  m_s2s3Period = 0.0f;
  m_followSource = 0;
  m_stepCount = 1;
  m_trainCount = 1;
  m_s2Count = 0;
  m_s3Count = 0;
  m_label.clear();
}

namespace {
// The value of a record field: 0 for an empty text, NaN for a text that holds no finite number.
float NumberOrNaN(const std::string& text) {
  const std::optional<double> v = ToDouble(text);
  const double parsed = ParseNumber(text);
  if (v.has_value()) return std::isfinite(*v) ? static_cast<float>(parsed) : std::numeric_limits<float>::quiet_NaN();
  // No value: no number at all, or one that overflows (kept as the parser reads it).
  if (text.find_first_not_of(" \t\r\n") == std::string::npos || !std::isfinite(parsed)) return static_cast<float>(parsed);
  return std::numeric_limits<float>::quiet_NaN();
}

// The value of a whole-number field: 0 for an empty text; the number for a text that is one
// whole number and nothing else ("12", " -3", "1e5", "4.0"), saturated to the 32-bit range so
// that a count past it is refused as past its wire field; none for any other text ("abc",
// "12abc", "2.5", "nan"), which no field can hold as asked.
std::optional<int32_t> WholeNumber(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return 0;
  const std::string trimmed = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
  // Decimal notation only: the C conversion would also take hexadecimal and "infinity".
  if (trimmed.find_first_not_of("+-.0123456789eE") != std::string::npos) return std::nullopt;
  double v = 0.0;
  if (!ToDoubleWhole(trimmed, v) || !std::isfinite(v) || v != std::trunc(v)) return std::nullopt;
  return SaturateCast<int32_t>(v);
}
}  // namespace

bool CDacChannelSettings::ReadDacSettings(ByteStream& stream) {
  m_timeUnit = 0;
  ResetDacSettings();
  m_customPoints.clear();
  m_unreadWhole.clear();

  std::string line = TextLineReader(stream).ReadLine();
  if (Contains(line, "DAC_SETTINGS_END")) return false;
  if (Contains(line, "DAC_CUSTOM_PARAMETERS")) {
    // The line's length bounds the number of points; nothing is sized from a count.
    const TextValues points = SplitRecord(line);
    m_customPoints.reserve(points.size() > 1 ? points.size() - 1 : 0);
    for (size_t i = 1; i < points.size(); ++i) m_customPoints.push_back(NumberOrNaN(points[i]));
    line = TextLineReader(stream).ReadLine();
  }
  if (!Contains(line, "DAC_PARAMETERS")) return false;

  const TextValues v = SplitRecord(line);
  const size_t fields = v.size() > 1 ? v.size() - 1 : 0;
  // Field k (from 1) is value k; fields missing at the end keep their reset values.
  // A level, time or frequency whose text is not a number ("abc", "nan", "inf") reads as NaN,
  // which every taker of records refuses; a number too large for its field stays infinite.
  const auto number = [&](size_t k) { return NumberOrNaN(v[k]); };
  // A whole-number field whose text is no whole number keeps its reset value and is noted.
  const auto integer = [&](size_t k, const char* name) {
    const std::optional<int32_t> whole = WholeNumber(v[k]);
    if (!whole && m_unreadWhole.empty()) m_unreadWhole = qlt::FormatC("%s '%s'", name, v[k].c_str());
    return whole;
  };
  const auto read = [&](size_t k, const char* name, int32_t& field) {
    if (const std::optional<int32_t> whole = integer(k, name)) field = *whole;
  };
  float* const leading[] = {&m_preTime,  &m_amplitude, &m_stopAmplitude, &m_auxLevel,  &m_offLevel,
                            &m_holdingLevel, &m_pulseWidth, &m_interval,   &m_frequency, &m_repeatDelay};
  for (size_t k = 1; k <= 10 && k <= fields; ++k) *leading[k - 1] = number(k);
  if (fields >= 11) read(11, "pulse count", m_pulseCount);
  if (fields >= 12) read(12, "train count", m_trainCount);
  if (fields >= 13) m_duration = number(13);
  if (fields >= 14) s_frequencyStep = number(14);
  if (fields >= 15) s_amplitudeStep = number(15);
  if (fields >= 16) s_timeStep = number(16);
  if (fields >= 17) read(17, "waveform", m_waveform);
  if (fields >= 18)
    if (const std::optional<int32_t> bits = integer(18, "option bits")) m_optionBits = static_cast<uint32_t>(*bits) & 0xFu;
  // The time unit is a number truncated to a whole code ("3.7" is code 3); a text that is no
  // number is noted as a whole-number field's.
  if (fields >= 19) {
    const float unit = NumberOrNaN(v[19]);
    if (std::isnan(unit) && m_unreadWhole.empty()) m_unreadWhole = qlt::FormatC("time unit '%s'", v[19].c_str());
    else m_timeUnit = SaturateCast<int32_t>(ParseNumber(v[19]));
  }
  if (fields >= 20)
    if (const std::optional<int32_t> flag = integer(20, "biphasic flag")) m_biphasic = *flag != 0;
  if (fields >= 21) {
    std::string label = v[21];
    std::replace(label.begin(), label.end(), '^', ':');
    const size_t first = label.find_first_not_of(' ');
    const size_t last = label.find_last_not_of(' ');
    m_label = first == std::string::npos ? std::string() : label.substr(first, last - first + 1);
  }
  if (fields >= 22) {
    // Kept as written: an output that follows an input judges its gain against what its wire
    // carries, so a gain it cannot play is refused instead of played as another.
    m_followGain = number(22);
  }
  if (fields >= 23) m_s1s2Period = number(23);
  if (fields >= 24) m_s2s3Period = number(24);
  if (fields >= 25) read(25, "follow source", m_followSource);
  if (fields >= 26) read(26, "S2 count", m_s2Count);
  if (fields >= 27) read(27, "S3 count", m_s3Count);
  return true;
}

float CDacChannelSettings::GetTimeUnitFactor() const {
  const int32_t u = m_timeUnit;
  const double s = m_limits.m_minTimeStep;
  double factor = 1.0;
  if (u <= 3)
    factor = std::pow(10.0, u);
  else if (u == 4)
    factor = 0.001 / s;
  else if (u == 5)
    factor = 0.01 / s;
  else if (u == 6)
    factor = 0.1 / s;
  else if (u == 7)
    factor = 0.002 / s;
  else if (u == 8)
    factor = 0.005 / s;
  return static_cast<float>(factor);
}

bool CDacChannelSettings::LevelsFinite() const {
  for (float level : {m_amplitude, m_stopAmplitude, m_auxLevel, m_offLevel, m_holdingLevel})
    if (!std::isfinite(level)) return false;
  // Custom time-voltage points are (time, level) pairs; custom voltage points are levels.
  const size_t step = m_waveform == kDacCustomTimeVoltage ? 2 : 1;
  for (size_t i = step - 1; i < m_customPoints.size(); i += step)
    if (!std::isfinite(m_customPoints[i])) return false;
  return true;
}

bool CDacChannelSettings::TimesAreNumbers() const {
  for (float value : {m_preTime, m_pulseWidth, m_interval, m_frequency, m_repeatDelay, m_duration, m_followGain,
                      m_s1s2Period, m_s2s3Period})
    if (std::isnan(value)) return false;
  if (m_waveform == kDacCustomTimeVoltage)
    for (size_t i = 0; i < m_customPoints.size(); i += 2)
      if (std::isnan(m_customPoints[i])) return false;
  return true;
}

int CDacChannelSettings::NormalizeDacSettings() {
  const DacChannelLimits& lim = m_limits;
  m_repeatCount = m_trainCount;
  m_stepCount = m_pulseCount;
  if (m_waveform == kDacPulse) {
    m_stepCount = 1;
    m_repeatCount = m_pulseCount;
  }
  if (!BitTest(lim.m_limitFlags, 0)) m_auxLevel = 0.0f;
  if (!BitTest(lim.m_limitFlags, 1)) m_offLevel = m_holdingLevel;

  switch (m_waveform) {
    case kDacOff:
      m_auxLevel = m_offLevel = m_amplitude = m_stopAmplitude = m_holdingLevel = 0.0f;
      m_repeatCount = 1;
      m_repeatDelay = 0.0f;
      m_amplitudeStep = 0.0f;
      m_pulseCount = 1;
      m_stepCount = 1;
      break;
    case kDacPulse:
      m_repeatCount = m_pulseCount;
      m_stepCount = 1;
      m_amplitudeStep = 0.0f;
      m_repeatDelay = 0.0f;
      break;
    case kDacTrain:
      m_amplitudeStep = 0.0f;
      break;
    case kDacConstant:
      m_holdingLevel = m_amplitude;
      m_repeatCount = 1;
      m_repeatDelay = 0.0f;
      m_amplitudeStep = 0.0f;
      m_pulseCount = 1;
      m_stepCount = 1;
      m_pulseWidth = 1.0f;
      m_interval = 0.0f;
      m_biphasic = false;
      break;
    case kDacStep:
      if (BitTest(m_optionBits, 0)) {
        qlt::BitSet(m_optionBits, 0, false);
        qlt::BitSet(m_optionBits, 2, true);
      }
      if (!BitTest(lim.m_limitFlags, 4)) m_biphasic = false;
      // With a single step there is no increment (the division would be by zero). The divisor
      // is formed wide so that the lowest count cannot overflow.
      m_amplitudeStep = m_stepCount == 1 ? 0.0f
                                         : (m_stopAmplitude - m_amplitude) /
                                               static_cast<float>(static_cast<int64_t>(m_stepCount) - 1);
      break;
    case kDacRamp:
    case kDacTriangle: {
      const float t = GetTimeUnitFactor() * lim.m_minTimeStep;
      // A zero time step gives an infinite or undefined quotient: saturate the count.
      m_stepCount = SaturateCast<int32_t>(m_duration / t);
      const float d = m_stepCount > 1 ? (m_stopAmplitude - m_amplitude) / static_cast<float>(m_stepCount - 1) : 0.0f;
      const float q = d / lim.m_levelResolution;
      m_interval = 0.0f;
      m_biphasic = false;
      m_pulseWidth = t;
      // The increment quantised to 1/256 of the level resolution.
      const float whole = std::trunc(q);
      m_amplitudeStep = lim.m_levelResolution * (whole + std::trunc((q - whole) * 256.0f) / 256.0f);
      break;
    }
    case kDacHvTrain:
    case kDacHvTissue:
      m_amplitudeStep = m_auxLevel = m_offLevel = 0.0f;
      if (m_interval < m_pulseWidth) m_interval = m_pulseWidth;
      break;
    case kDacS1S2S3:
      m_amplitudeStep = 0.0f;
      m_trainCount = 1;
      m_repeatCount = 1;
      break;
    case kDacSineWave:
    case kDacSquareWave:
      m_amplitudeStep = 0.0f;
      m_repeatCount = 0;
      m_repeatDelay = 0.0f;
      m_interval = m_pulseWidth = 0.5f / m_frequency;
      break;
    case kDacBurstPacing:
      m_repeatCount = 1;
      break;
    default:
      break;
  }
  return ValidateDacSettings();
}

int CDacChannelSettings::ValidateDacSettings() { return Validate(nullptr); }

std::optional<DacLimitBreach> CDacChannelSettings::LimitBreach() const {
  CDacChannelSettings copy = *this;
  std::optional<DacLimitBreach> first;
  copy.Validate(&first);
  return first;
}

int CDacChannelSettings::Validate(std::optional<DacLimitBreach>* first) {
  const DacChannelLimits& lim = m_limits;
  const float F = GetTimeUnitFactor();
  const float e = F * lim.m_minTimeStep;
  const float W = F * lim.m_maxWidth;

  // A level or time past the output's limits is kept as asked and reported: every taker of the
  // record refuses it (CDevice::JudgeDacRecord), so it never plays at the limit instead. A value
  // the record's waveform does not play is brought within the limits as before. NaN passes
  // every comparison and is left for the takers, which refuse it.
  bool breached = false;
  const auto report = [&](const char* field, bool level, float value, float bottom, float top) {
    breached = true;
    if (first == nullptr || first->has_value()) return;
    const double scale = level ? 1.0 : 1.0 / static_cast<double>(F);
    *first = DacLimitBreach{field, level, static_cast<double>(value) * scale, static_cast<double>(bottom) * scale,
                            static_cast<double>(top) * scale};
  };
  constexpr float kNoEnd = std::numeric_limits<float>::infinity();
  // A time that has no longest of its own here (the output's description judges its ticks)
  // must still not be negative. `perSecond` is its unit's count per second.
  const auto notNegative = [&](const char* field, bool played, float value, double perSecond) {
    if (!played || !(value < 0.0f)) return;
    breached = true;
    if (first != nullptr && !first->has_value())
      *first = DacLimitBreach{field, false, static_cast<double>(value) / perSecond, 0.0, static_cast<double>(kNoEnd)};
  };
  const auto limit = [&](const char* field, bool level, bool played, float& value, float bottom, float top) {
    if (!(value < bottom) && !(value > top)) return;
    if (played) {
      report(field, level, value, bottom, top);
      return;
    }
    value = std::clamp(value, bottom, top);
  };

  if (m_waveform == kDacCustomTimeVoltage) {
    // |m_bufferLength| taken wide: the most negative length has no 32-bit magnitude.
    const int64_t pairs = std::min<int64_t>(static_cast<int64_t>(m_customPoints.size() / 2),
                                            std::llabs(static_cast<int64_t>(lim.m_bufferLength)));
    // A pair's time is kept as given: the output's description judges it against the tick
    // count its wire carries.
    for (int64_t k = 0; k < pairs; ++k)
      limit("level", true, true, m_customPoints[static_cast<size_t>(2 * k + 1)], lim.m_minLevel, lim.m_maxLevel);
    notNegative("pre time", true, m_preTime, static_cast<double>(F));
    return breached ? 1 : 0;
  }
  if (m_waveform == kDacCustomVoltage) {
    notNegative("pre time", true, m_preTime, static_cast<double>(F));
    return breached ? 1 : 0;
  }
  // A tone's fields (start delay, length, off time, counts, frequency) are its wire's own: none
  // is bounded here, and the output's description judges them; its level lies within the
  // output's range (a volume past 100 % is no volume the unit has). Its pitch follows from its
  // period as every record's rate does, unless the record gives the frequency.
  if (m_waveform == kDacAudio) {
    if (BitTest(m_optionBits, 0))
      m_interval = 1.0f / m_frequency - m_pulseWidth;
    else
      m_frequency = 1.0f / (m_pulseWidth + m_interval);
    limit("amplitude", true, true, m_amplitude, lim.m_minLevel, lim.m_maxLevel);
    return breached ? 1 : 0;
  }

  switch (m_waveform) {
    case kDacPulse:
    case kDacTrain:
    case kDacHvTrain:
    case kDacS1S2S3:
    case kDacHvTissue:
      m_stopAmplitude = m_amplitude;
      break;
    default:
      break;
  }

  // What the waveform plays: an Off record no level or time; a constant level its level alone;
  // widths and intervals the pulse kinds; a duration the ramps and bursts.
  const int32_t w = m_waveform;
  const bool levels = w != kDacOff;
  const bool times = w != kDacOff && w != kDacConstant;
  const bool shape = times;  // the levels besides the amplitude
  const bool widths = w == kDacPulse || w == kDacTrain || w == kDacStep || w == kDacHvTrain || w == kDacHvTissue ||
                      w == kDacS1S2S3 || w == kDacBurstPacing;
  const bool durations = w == kDacRamp || w == kDacTriangle || w == kDacBurstPacing;

  const bool tissue = m_waveform == kDacHvTissue;
  const float bottom = tissue ? -100.0f : lim.m_minLevel;
  const float top = tissue ? 100.0f : lim.m_maxLevel;
  limit("amplitude", true, levels, m_amplitude, bottom, top);
  limit("stop amplitude", true, shape, m_stopAmplitude, bottom, top);
  limit("auxiliary level", true, shape, m_auxLevel, bottom, top);
  limit("holding level", true, levels, m_holdingLevel, bottom, top);
  limit("off level", true, shape, m_offLevel, bottom, top);

  // Times below one time step are rounded at the output's resolution (to 0, or up to one step
  // where the time cannot be 0); a negative time is no time.
  if (m_preTime >= 0.0f && m_preTime < e) m_preTime = 0.0f;
  limit("pre time", false, times, m_preTime, 0.0f, F * lim.m_maxPreTime);

  if (!BitTest(lim.m_limitFlags, 9) && m_repeatDelay >= 0.0f && m_repeatDelay < e) m_repeatDelay = e;
  float longestDelay = F * lim.m_maxRepeatDelay;
  if (lim.m_bufferLength > 0 && m_waveform != kDacPulse) {
    const int64_t entries = m_biphasic ? 2 * static_cast<int64_t>(m_pulseCount) : m_pulseCount;
    const float room = F * lim.m_maxRepeatDelay + static_cast<float>(lim.m_bufferLength - entries) * W;
    // More entries than the buffer holds leave no room: a delay stays >= 0.
    longestDelay = std::min(longestDelay, std::max(room, 0.0f));
  }
  // The shortest delay where the buffer has no room for it is rounding, not a delay asked.
  if (m_repeatDelay > longestDelay && m_repeatDelay <= e) m_repeatDelay = longestDelay;
  limit("repeat delay", false, times, m_repeatDelay, 0.0f, longestDelay);

  const bool frequencyGiven = BitTest(m_optionBits, 0);
  if (frequencyGiven)
    m_interval = 1.0f / m_frequency - m_pulseWidth;
  else
    m_frequency = 1.0f / (m_pulseWidth + m_interval);

  if (m_pulseWidth >= 0.0f && m_pulseWidth < e) m_pulseWidth = e;
  // An interval derived from the frequency may land a rounding below 0.
  if (m_interval > (frequencyGiven ? -e : 0.0f) && m_interval < e) m_interval = 0.0f;

  float longestWidth = m_waveform == kDacPulse ? F * lim.m_maxPulseWidth : W;
  if (m_waveform == kDacHvTrain || tissue) {
    longestWidth = std::min(longestWidth, 0.01f);
    if (m_interval < m_pulseWidth && !(m_pulseWidth > longestWidth)) m_interval = m_pulseWidth;
  }
  limit("pulse width", false, widths, m_pulseWidth, 0.0f, longestWidth);
  limit("interval", false, widths, m_interval, 0.0f, m_waveform == kDacPulse ? F * lim.m_maxPulseWidth : W);

  // Pulse, train and repeat counts are kept as given, also past the limits or below 0: the
  // output's description judges each against the count its wire carries, so that a count the
  // unit cannot play is refused instead of played as another.
  const int32_t G = m_biphasic ? lim.m_maxPulses / 2 : lim.m_maxPulses;
  // The S1-S2 and S2-S3 periods (in ms) of the kinds that play them.
  const bool periods = w == kDacS1S2S3 || w == kDacBurstPacing || w == kDacTrain;
  notNegative("S1-S2 period", periods, m_s1s2Period, 1000.0);
  notNegative("S2-S3 period", periods, m_s2s3Period, 1000.0);
  if (m_duration >= 0.0f && m_duration < e) m_duration = e;
  limit("duration", false, durations, m_duration, 0.0f, static_cast<float>(G) * W);
  return breached ? 1 : 0;
}

int CDacChannelSettings::StepDacSettings(unsigned mask) {
  if (m_waveform == kDacOff) return 0;
  if (mask & kStepStop) return -1;
  const float a = s_amplitudeStep;
  const float b = s_timeStep;
  const float c = s_frequencyStep;
  const auto step = [mask](float& field, unsigned down, unsigned up, float size) {
    if (mask & down) field -= size;
    if (mask & up) field += size;
  };
  const auto count = [mask](int32_t& field, unsigned down, unsigned up) {
    if (mask & down) field = AddSaturated(field, -1);
    if (mask & up) field = AddSaturated(field, 1);
  };
  step(m_amplitude, kStepAmplitudeDown, kStepAmplitudeUp, a);
  step(m_holdingLevel, kStepHoldingDown, kStepHoldingUp, a);
  step(m_offLevel, kStepOffLevelDown, kStepOffLevelUp, a);
  step(m_amplitude, kStepStartAmplitudeDown, kStepStartAmplitudeUp, a);
  step(m_stopAmplitude, kStepStopAmplitudeDown, kStepStopAmplitudeUp, a);
  step(m_pulseWidth, kStepWidthDown, kStepWidthUp, b);
  step(m_pulseWidth, kStepPulseWidthDown, kStepPulseWidthUp, b);
  step(m_interval, kStepIntervalDown, kStepIntervalUp, b);
  step(m_repeatDelay, kStepRepeatDelayDown, kStepRepeatDelayUp, b);
  count(m_pulseCount, kStepPulseCountDown, kStepPulseCountUp);
  count(m_pulseCount, kStepCountDown, kStepCountUp);
  count(m_repeatCount, kStepRepeatCountDown, kStepRepeatCountUp);
  // The frequency pair runs the other way: the lower bit raises it, and is applied first.
  if (mask & kStepFrequencyUp) m_frequency += c;
  if (mask & kStepFrequencyDown) m_frequency -= c;
  NormalizeDacSettings();
  return static_cast<int>(mask & kStepFire);
}

int CDacChannelSettings::ApplyDacParameterChange(const StimulatorChange& change) {
  float* realField = nullptr;
  int32_t* intField = nullptr;
  switch (change.m_code) {
    case StimulatorChange::kChangePulseAmplitude:
    case StimulatorChange::kChangeStartAmplitude: realField = &m_amplitude; break;
    case StimulatorChange::kChangeStopAmplitude: realField = &m_stopAmplitude; break;
    case StimulatorChange::kChangeHoldingPotential: realField = &m_holdingLevel; break;
    case StimulatorChange::kChangeOffAmplitude: realField = &m_offLevel; break;
    case StimulatorChange::kChangeStepCount: intField = &m_stepCount; break;
    case StimulatorChange::kChangePulseCount: intField = &m_pulseCount; break;
    case StimulatorChange::kChangeStepWidth:
    case StimulatorChange::kChangePulseWidth: realField = &m_pulseWidth; break;
    case StimulatorChange::kChangePulseFrequency: realField = &m_frequency; break;
    case StimulatorChange::kChangeInterstepWidth: realField = &m_interval; break;
    case StimulatorChange::kChangeS1S2Period: realField = &m_s1s2Period; break;
    case StimulatorChange::kChangeS2S3Period: realField = &m_s2s3Period; break;
    case StimulatorChange::kChangeRepeatDelay: realField = &m_repeatDelay; break;
    case StimulatorChange::kChangeRepeatCount: intField = &m_repeatCount; break;
    default: break;
  }
  const bool knownOperation = change.m_operation >= StimulatorChange::kSet && change.m_operation <= StimulatorChange::kSubtract;
  if (knownOperation && (realField || intField)) {
    const double old = realField ? static_cast<double>(*realField) : static_cast<double>(*intField);
    double result = change.m_value;
    if (change.m_operation == StimulatorChange::kAdd) result = old + change.m_value;
    if (change.m_operation == StimulatorChange::kSubtract) result = old - change.m_value;
    if (realField)
      *realField = static_cast<float>(result);
    else
      *intField = SaturateCast<int32_t>(result);  // truncated; NaN and out-of-range values saturate
  }
  ValidateDacSettings();
  if (change.m_code == StimulatorChange::kChangeFire) return 1;
  if (change.m_code == StimulatorChange::kChangeStop) return -1;
  return 0;
}

std::string CDacChannelSettings::DescribeDacSettings() const {
  const double amplitude = m_amplitude;
  const double width = m_pulseWidth;
  switch (m_waveform) {
    case kDacOff: return "Off";
    case kDacPulse: return qlt::FormatC("Pulse: A= %g N= %d W= %g", amplitude, m_pulseCount, width);
    case kDacTrain:
      return qlt::FormatC("Train: A= %g N= %d W= %g T= %d", amplitude, m_pulseCount, width, m_trainCount);
    case kDacConstant: return qlt::FormatC("Constant: A= %g", amplitude);
    case kDacStep:
      return qlt::FormatC("Step: A= %g,%g W= %g N= %d", amplitude, static_cast<double>(m_stopAmplitude), width,
                          m_stepCount);
    case kDacRamp: return "Ramp";
    case kDacTriangle: return "Triangle";
    case kDacHvTrain:
    case kDacHvTissue: return qlt::FormatC("HVC: A= %g N= %d W= %g", amplitude, m_pulseCount, width);
    case kDacS1S2S3: return "S1-S2-S3:";
    case kDacSineWave: return "Sinewave";
    case kDacSquareWave: return "Squarewave";
    case kDacBurstPacing: return "Burst Pacing:";
    default: return std::string();
  }
}

uint32_t CDacChannelSettings::CompareDacSettings(const CDacChannelSettings& other, bool* amplitudeChanged) const {
  uint32_t diff = 0;
  // Floats compare as values, so a NaN always differs.
  const auto mark = [&diff](bool differs, uint32_t bit) {
    if (differs) diff |= bit;
  };
  mark(m_biphasic != other.m_biphasic, kDiffBiphasic);
  mark(m_preTime != other.m_preTime, kDiffPreTime);
  mark(m_holdingLevel != other.m_holdingLevel, kDiffHoldingLevel);
  mark(m_pulseCount != other.m_pulseCount, kDiffPulseCount);
  mark(m_pulseWidth != other.m_pulseWidth, kDiffPulseWidth);
  mark(m_interval != other.m_interval, kDiffInterval);
  mark(m_frequency != other.m_frequency, kDiffFrequency);
  mark(m_trainCount != other.m_trainCount, kDiffTrainCount);
  mark(m_s2Count != other.m_s2Count, kDiffS2Count);
  mark(m_s3Count != other.m_s3Count, kDiffS3Count);
  mark(m_repeatDelay != other.m_repeatDelay, kDiffRepeatDelay);
  mark(m_repeatCount != other.m_repeatCount, kDiffRepeatCount);
  mark(m_waveform != other.m_waveform, kDiffWaveform);
  mark(m_auxLevel != other.m_auxLevel, kDiffAuxLevel);
  mark(m_offLevel != other.m_offLevel, kDiffOffLevel);
  mark(m_duration != other.m_duration, kDiffDuration);
  mark(m_label != other.m_label, kDiffLabel);
  bool pointsDiffer = m_customPoints.size() != other.m_customPoints.size();
  for (size_t i = 0; !pointsDiffer && i < m_customPoints.size(); ++i)
    pointsDiffer = m_customPoints[i] != other.m_customPoints[i];
  mark(pointsDiffer, kDiffCustomPoints);
  mark(m_followGain != other.m_followGain, kDiffFollowGain);
  mark(m_s1s2Period != other.m_s1s2Period, kDiffS1S2Period);
  mark(m_s2s3Period != other.m_s2s3Period, kDiffS2S3Period);
  mark(m_auxFlag != other.m_auxFlag, kDiffAuxFlag);
  mark(m_followSource != other.m_followSource, kDiffFollowSource);
  mark(m_stopAmplitude != other.m_stopAmplitude, kDiffStopAmplitude);
  mark(m_timeUnit != other.m_timeUnit, kDiffTimeUnit);
  if (m_amplitude != other.m_amplitude) {
    diff |= kDiffAmplitude;
    if (amplitudeChanged) *amplitudeChanged = true;
  }
  return diff;
}
