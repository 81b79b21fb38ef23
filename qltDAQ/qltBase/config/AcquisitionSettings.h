#pragma once
#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qltBase/config/ChannelUnitsSettings.h"
#include "qltBase/config/CompChannelSettings.h"
#include "qltBase/config/DacChannelSettings.h"

// A fixed-width bit set whose operations ignore indexes at or past its width (and negative
// ones) instead of throwing: unit-end marks are set from counts that come from the units.
template <size_t N>
class SettingsBitSet {
 public:
  static constexpr size_t kWidth = N;
  bool Test(long long index) const { return InRange(index) && m_bits.test(static_cast<size_t>(index)); }
  void Set(long long index, bool on = true) {
    if (InRange(index)) m_bits.set(static_cast<size_t>(index), on);
  }
  void Reset(long long index) { Set(index, false); }
  void Clear() { m_bits.reset(); }
  size_t Count() const { return m_bits.count(); }
  bool None() const { return m_bits.none(); }
  friend bool operator==(const SettingsBitSet&, const SettingsBitSet&) = default;

 private:
  static bool InRange(long long index) { return index >= 0 && index < static_cast<long long>(N); }
  std::bitset<N> m_bits;
};

// A recording start time as stored from a settings member (local time, stored only).
struct SettingsDateTime {
  bool m_valid = false;  // false: no time
  int m_year = 0;
  int m_month = 0;  // 1..12
  int m_day = 0;
  int m_hour = 0;
  int m_minute = 0;
  int m_second = 0;
  int m_millisecond = 0;  // 0..999; a member's larger milliseconds carry into the seconds
  friend bool operator==(const SettingsDateTime&, const SettingsDateTime&) = default;
};

// The acquisition configuration of the whole library: filled from settings archive members
// (after ResetToDefaults), by the units after discovery, and written back at start.
class CAcquisitionSettings {
 public:
  CAcquisitionSettings();
  CAcquisitionSettings(const CAcquisitionSettings&) = default;
  CAcquisitionSettings& operator=(const CAcquisitionSettings&) = default;
  CAcquisitionSettings(CAcquisitionSettings&&) noexcept = default;
  CAcquisitionSettings& operator=(CAcquisitionSettings&&) noexcept = default;
  virtual ~CAcquisitionSettings();

  // Default state of every field except the unit counts, the speed limit and its aggregate
  // flag, the unit-end sets and the hardware set-up word, which are left as they are.
  void ResetToDefaults();

  // Grows the analog-input, stimulator-output and stimulator lists to the unit counts (with
  // `trim`, also shrinks them); gives an empty digital-input list its one default record when
  // the units have digital inputs and empties it when they have none. Always 0.
  int32_t AdjustChannelLists(bool trim);

  // Drops every channel record's link to its channel object; called before the objects go.
  void ClearChannelLinks();

  double m_version = 24.1028;
  double m_samplingSpeed = 100.0;         // per channel, Hz
  uint64_t m_analogMask = 31;             // bit n = global analog input n
  // ANALOG_CH_USED came from a settings archive. The default mask was made for no unit: the
  // inputs it enables that the units lack are dropped without the settings warning.
  bool m_analogMaskLoaded = false;
  uint32_t m_dacMask = 0;                 // bit n = global stimulator output n
  uint32_t m_digInMask = 0;               // 4 digital-input bits, held in a 32-bit word
  SettingsBitSet<96> m_analogUnitEnds;    // index just past each unit's analog inputs
  SettingsBitSet<33> m_dacUnitEnds;       // ... stimulator outputs
  SettingsBitSet<5> m_digInUnitEnds;      // ... digital inputs
  int32_t m_startMode = 0;
  int32_t m_startChannel = -1;
  int32_t m_stopMode = 0;
  float m_stopValue = 0.0f;
  int32_t m_triggerMode = 4;
  float m_startLevel1 = 10.0f;
  float m_startLevel2 = -10.0f;
  float m_triggerValue = 0.0f;
  int32_t m_fireAtStart = 1;
  int32_t m_acquisitionMode = 0;
  std::string m_acquisitionModeName;
  int32_t m_sweepInfo1 = 1;
  float m_sweepInfo2 = 0.0f;
  int32_t m_audioChannel = -1;
  int32_t m_sweepInfo3 = 0;
  int32_t m_sweepInfo4 = 0;
  SettingsDateTime m_startTime;
  int32_t m_numAnalogInputs = 0;
  int32_t m_numDacOutputs = 0;
  int32_t m_numDigitalInputs = 0;
  int32_t m_numDigitalOutputs = 0;
  float m_maxSamplingSpeed = 0.0f;
  bool m_maxIsAggregate = false;
  std::string m_deviceName;
  std::string m_deviceSerial;
  std::string m_pcUserName;
  int32_t m_numChannelPoints = 0;
  int32_t m_binaryData = 0;
  int32_t m_startBarometricPressure = -1;
  bool m_optionFlag = false;
  std::vector<CChannelUnitsSettings> m_analogInputSettings;
  std::vector<CChannelUnitsSettings> m_dacOutputSettings;
  std::vector<CChannelUnitsSettings> m_digitalInputSettings;
  std::vector<CChannelUnitsSettings> m_compChannelUnitsSettings;
  std::vector<CCompChannelSettings> m_compChannelSettings;
  std::vector<CDacChannelSettings> m_stimulatorSettings;
  uint32_t m_deviceHardwareSetup = 0;
};

// The 34 channel colours; only entries 0 to 31 are ever taken by default records.
const std::array<ChannelColour, 34>& ChannelColourPalette();
// Colour of the default record at list position `index`: palette entry 0..31, else the stock blue.
ChannelColour DefaultChannelColour(size_t index);
// Translated trigger-mode names "User", "Timed", "Trigger ", "Channel", "Dig Input".
const std::vector<std::string>& TriggerModeNames();
// Translated "Stim 1" .. "Stim 32"; the unit export overwrites entries with output titles.
std::vector<std::string>& StimOutputNames();
