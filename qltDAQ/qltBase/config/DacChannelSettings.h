#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

class ByteStream;

// Waveform type codes of a stimulator output (CDacChannelSettings::m_waveform).
enum DacWaveform : int32_t {
  kDacOff = 0,
  kDacPulse = 1,
  kDacTrain = 2,
  kDacConstant = 3,
  kDacStep = 4,
  kDacRamp = 5,
  kDacTriangle = 6,
  kDacCustomVoltage = 7,
  kDacHvTrain = 8,
  kDacCustomTimeVoltage = 9,
  kDacS1S2S3 = 10,
  kDacAnalogChannel = 11,
  kDacDifferential = 12,
  kDacSineWave = 13,
  kDacSquareWave = 14,
  kDacBurstPacing = 15,
  kDacAudio = 16,
  kDacSimulator = 17,
  kDacHvTissue = 18,
  kDacAnalogChannelTtl = 19,
  kDacWaveformCount = 20
};

// Hardware limits of one stimulator output: thirteen 32-bit words in this order (drivers
// fill it word by word). Times in seconds, levels in the output's units.
struct DacChannelLimits {
  float m_maxPreTime = 0.0f;       // largest m_preTime
  float m_minLevel = 0.0f;         // lowest level
  float m_maxLevel = 0.0f;         // highest level
  float m_levelResolution = 0.0f;  // level step of the output
  int32_t m_maxPulses = 0;         // largest pulse count (halved for biphasic pulses)
  float m_minTimeStep = 0.0f;      // smallest time step
  float m_maxWidth = 0.0f;         // largest width and interval; unit of the duration limit
  float m_maxPulseWidth = 0.0f;    // largest width and interval of the Pulse type
  int32_t m_maxRepeat = 0;         // largest repeat count; largest Pulse pulse count
  float m_maxRepeatDelay = 0.0f;   // largest repeat delay
  int32_t m_bufferLength = 0;      // output buffer entries; 0 none
  int32_t m_reserved = 0;          // not read by any operation
  uint32_t m_limitFlags = 0;       // see the kLimit* bits

  // Bits of m_limitFlags.
  static constexpr uint32_t kLimitAuxLevel = 1u << 0;        // m_auxLevel allowed
  static constexpr uint32_t kLimitOffLevel = 1u << 1;        // m_offLevel independent of holding level
  static constexpr uint32_t kLimitStepBiphasic = 1u << 4;    // biphasic allowed for Step
  static constexpr uint32_t kLimitShortRepeatDelay = 1u << 9;  // repeat delay may be below the time step

  // The block of a default-constructed output channel.
  static constexpr DacChannelLimits Defaults() {
    return DacChannelLimits{0.6f, -5.0f, 5.0f, 0.001f, 15, 0.00001f, 0.5f, 5.0f, 250, 0.5f, 0, 31, 0};
  }
};
static_assert(std::is_standard_layout_v<DacChannelLimits> && std::is_trivially_copyable_v<DacChannelLimits>);
static_assert(sizeof(float) == 4 && sizeof(DacChannelLimits) == 52);
static_assert(offsetof(DacChannelLimits, m_maxPreTime) == 0);
static_assert(offsetof(DacChannelLimits, m_minLevel) == 4);
static_assert(offsetof(DacChannelLimits, m_maxLevel) == 8);
static_assert(offsetof(DacChannelLimits, m_levelResolution) == 12);
static_assert(offsetof(DacChannelLimits, m_maxPulses) == 16);
static_assert(offsetof(DacChannelLimits, m_minTimeStep) == 20);
static_assert(offsetof(DacChannelLimits, m_maxWidth) == 24);
static_assert(offsetof(DacChannelLimits, m_maxPulseWidth) == 28);
static_assert(offsetof(DacChannelLimits, m_maxRepeat) == 32);
static_assert(offsetof(DacChannelLimits, m_maxRepeatDelay) == 36);
static_assert(offsetof(DacChannelLimits, m_bufferLength) == 40);
static_assert(offsetof(DacChannelLimits, m_reserved) == 44);
static_assert(offsetof(DacChannelLimits, m_limitFlags) == 48);

// One stimulator parameter change (the driver interface's change list).
struct StimulatorChange {
  int32_t m_output = 0;     // global stimulator output index
  int32_t m_code = 0;       // parameter code (kChange*)
  int32_t m_operation = 0;  // 0 set, 1 add, 2 subtract
  double m_value = 0.0;

  enum Code : int32_t {
    kChangeFire = 0,
    kChangeStop = 1,
    kChangeLoadFromFile = 2,
    kChangePulseAmplitude = 3,
    kChangeStartAmplitude = 4,
    kChangeStopAmplitude = 5,
    kChangeHoldingPotential = 6,
    kChangeOffAmplitude = 7,
    kChangeStepCount = 8,
    kChangePulseCount = 9,
    kChangeStepWidth = 10,
    kChangePulseWidth = 11,
    kChangePulseFrequency = 12,
    kChangeInterstepWidth = 13,
    kChangeS1S2Period = 14,
    kChangeS2S3Period = 15,
    kChangeRepeatDelay = 16,
    kChangeRepeatCount = 17
  };
  enum Operation : int32_t { kSet = 0, kAdd = 1, kSubtract = 2 };
};

// A level or time of a record past its output's limits (CDacChannelSettings::LimitBreach): the
// field, the value asked and the limits, levels in the output's units, times in seconds.
struct DacLimitBreach {
  std::string field;  // "amplitude", "pulse width"
  bool level = false;
  double value = 0.0;
  double min = 0.0;
  double max = 0.0;
};

// What one stimulator output produces, normalised against the output's limit block.
class CDacChannelSettings {
 public:
  // Option bit 0: the frequency is the given quantity and the interval is derived from it.
  static constexpr uint32_t kOptionFrequencyGiven = 1u << 0;

  // Bits of StepDacSettings' mask (down / up pairs).
  enum StepBits : uint32_t {
    kStepFire = 0x1,
    kStepStop = 0x2,
    kStepAmplitudeUp = 0x4,
    kStepAmplitudeDown = 0x8,
    kStepStartAmplitudeUp = 0x10,
    kStepStartAmplitudeDown = 0x20,
    kStepStopAmplitudeUp = 0x40,
    kStepStopAmplitudeDown = 0x80,
    kStepHoldingUp = 0x100,
    kStepHoldingDown = 0x200,
    kStepOffLevelUp = 0x400,
    kStepOffLevelDown = 0x800,
    kStepCountUp = 0x1000,
    kStepCountDown = 0x2000,
    kStepPulseCountUp = 0x4000,
    kStepPulseCountDown = 0x8000,
    kStepWidthUp = 0x10000,
    kStepWidthDown = 0x20000,
    kStepPulseWidthUp = 0x40000,
    kStepPulseWidthDown = 0x80000,
    kStepFrequencyUp = 0x100000,
    kStepFrequencyDown = 0x200000,
    kStepIntervalUp = 0x400000,
    kStepIntervalDown = 0x800000,
    kStepRepeatDelayUp = 0x1000000,
    kStepRepeatDelayDown = 0x2000000,
    kStepRepeatCountUp = 0x4000000,
    kStepRepeatCountDown = 0x8000000
  };

  // Bits of CompareDacSettings' result.
  enum CompareBits : uint32_t {
    kDiffBiphasic = 0x1,
    kDiffPreTime = 0x2,
    kDiffHoldingLevel = 0x4,
    kDiffPulseCount = 0x8,
    kDiffPulseWidth = 0x10,
    kDiffInterval = 0x20,
    kDiffFrequency = 0x40,
    kDiffTrainCount = 0x80,
    kDiffS2Count = 0x100,
    kDiffS3Count = 0x200,
    kDiffRepeatDelay = 0x400,
    kDiffRepeatCount = 0x800,
    kDiffWaveform = 0x1000,
    kDiffAuxLevel = 0x2000,
    kDiffOffLevel = 0x4000,
    kDiffDuration = 0x8000,
    kDiffLabel = 0x10000,
    kDiffCustomPoints = 0x20000,
    kDiffFollowGain = 0x40000,
    kDiffS1S2Period = 0x80000,
    kDiffS2S3Period = 0x100000,
    kDiffAuxFlag = 0x200000,
    kDiffFollowSource = 0x400000,
    kDiffStopAmplitude = 0x800000,
    kDiffAmplitude = 0x1000000,
    kDiffTimeUnit = 0x2000000  // the unit of the time fields: the same numbers are other times
  };

  // Empty label and points, option bits and time unit 0, zero limits, the shared step sizes
  // back at their defaults, then ResetDacSettings.
  CDacChannelSettings();
  // Copy every field but the derived m_amplitudeStep and m_stepCount: a copy starts them at
  // 0 and 1, an assignment keeps the target's. Neither touches the shared step sizes.
  CDacChannelSettings(const CDacChannelSettings& other);
  CDacChannelSettings& operator=(const CDacChannelSettings& other);
  ~CDacChannelSettings() = default;

  // Reset values of the waveform fields; keeps m_auxFlag, m_optionBits, m_timeUnit, the
  // limits and the custom points, and leaves the shared step sizes alone.
  void ResetDacSettings();

  // Reads one stimulator record (an optional "DAC_CUSTOM_PARAMETERS" line, then a
  // "DAC_PARAMETERS" line). False on "DAC_SETTINGS_END" or on any other line, which ends a
  // stimulator section.
  bool ReadDacSettings(ByteStream& stream);

  // True when every level of the record (amplitudes, auxiliary, off and holding levels, the
  // levels of the custom points) is a finite number. A NaN lies inside no output's range, so a
  // record with one is refused before it reaches an output.
  bool LevelsFinite() const;
  // True when no time of the record (pre time, width, interval, repeat delay, duration, the
  // S1-S2 and S2-S3 periods, the times of custom time-voltage points), its frequency or its
  // follow gain is NaN. A NaN passes every limit and would reach the unit as an arbitrary tick
  // count.
  bool TimesAreNumbers() const;
  // The first whole-number field (a count, the waveform type, the option bits, the time unit,
  // the biphasic flag, the follow source) whose text ReadDacSettings found to be no whole
  // number, as "<field> '<text>'"; empty when every one read. A record with one is refused (or
  // switched off) before it reaches an output, as one whose level is not a number.
  const std::string& UnreadWholeNumber() const { return m_unreadWhole; }

  // Derives the dependent fields for the waveform type, then ValidateDacSettings.
  int NormalizeDacSettings();
  // Derives the frequency or interval and rounds times below one time step at the output's
  // resolution. A level or time the waveform plays that lies past the output's limits (a level
  // outside its range, a negative time, a time past its longest, a repeat delay past the
  // buffer's room, a duration past pulses x longest width) is kept as asked: 1 then, and
  // LimitBreach names it; every taker refuses such a record. A value the waveform does not play
  // is brought within the limits. Else 0.
  int ValidateDacSettings();
  // The first level or time ValidateDacSettings finds past the output's limits, or none.
  std::optional<DacLimitBreach> LimitBreach() const;
  // Number of time-field units per second for m_timeUnit.
  float GetTimeUnitFactor() const;
  // Applies a mask of up and down steps (kStep* bits) and normalises. 0 for an Off record
  // and -1 for the stop bit (nothing changes in both cases), else the fire bit.
  int StepDacSettings(unsigned mask);
  // Applies one parameter change, then ValidateDacSettings. 1 for code 0 (fire), -1 for
  // code 1 (stop), else 0.
  int ApplyDacParameterChange(const StimulatorChange& change);
  // One-line description of the waveform and its main parameters.
  std::string DescribeDacSettings() const;
  // Mask of the fields that differ (kDiff* bits); sets *amplitudeChanged when m_amplitude
  // differs and leaves it alone otherwise.
  uint32_t CompareDacSettings(const CDacChannelSettings& other, bool* amplitudeChanged) const;

  // Step sizes shared by all records; every default construction resets them, a
  // DAC_PARAMETERS line sets them, StepDacSettings uses them.
  static inline float s_frequencyStep = 1.0f;
  static inline float s_amplitudeStep = 0.1f;
  static inline float s_timeStep = 0.1f;

  bool m_biphasic = false;
  bool m_auxFlag = false;
  float m_preTime = 0.0f;
  float m_amplitude = 0.0f;
  float m_stopAmplitude = 0.0f;
  float m_holdingLevel = 0.0f;
  int32_t m_pulseCount = 1;
  float m_pulseWidth = 1.0f;
  float m_interval = 0.0f;
  float m_frequency = 1.0f;
  int32_t m_repeatCount = 1;
  float m_repeatDelay = 0.0f;
  float m_auxLevel = 0.0f;
  float m_offLevel = 0.0f;
  int32_t m_waveform = kDacOff;
  uint32_t m_optionBits = 0;
  float m_duration = 1.0f;
  float m_amplitudeStep = 0.0f;
  int32_t m_timeUnit = 0;
  float m_followGain = 1.0f;
  float m_s1s2Period = 0.0f;
  float m_s2s3Period = 0.0f;
  int32_t m_followSource = 0;
  int32_t m_stepCount = 1;
  int32_t m_trainCount = 1;
  int32_t m_s2Count = 0;
  int32_t m_s3Count = 0;
  DacChannelLimits m_limits;
  std::string m_label;
  std::vector<float> m_customPoints;

 private:
  std::string m_unreadWhole;  // see UnreadWholeNumber
  void CopyFields(const CDacChannelSettings& other);
  int Validate(std::optional<DacLimitBreach>* first);
};
