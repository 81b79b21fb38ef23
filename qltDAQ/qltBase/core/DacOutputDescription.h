#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "qltBase/config/DacChannelSettings.h"

// What an output's wire carries, as data beside a driver's wire code. The driver base class
// judges every record against it (CDevice::JudgeDacRecord) before anything of the record goes
// out, so the send path only converts values its fields carry.

// One wire field of a record kind: the span of values it carries, in its own unit, and the step
// between them.
struct DacWireField {
  std::string name;         // what the field holds ("entry duration", "train pulses")
  std::string unit;         // its unit ("ticks", "entries", "Hz", "ms", "code")
  double min = 0.0;         // lowest value it carries
  double max = 0.0;         // highest value it carries (values below max + resolution go out as max)
  double resolution = 1.0;  // step between carried values
  // The values a normalised record puts into the field, in its unit: one per use (a list has
  // one per entry); none when the record leaves it unused.
  std::function<void(const CDacChannelSettings& record, std::vector<double>& out)> values;
  // Makes a record of the kind put `value` into the field (tests build records at a field's
  // bounds through it); empty where no single record field stands behind it.
  std::function<void(CDacChannelSettings& record, double value)> set;
};

// The fields one record kind (one or more waveform types the output plays alike) fills.
struct DacRecordKind {
  std::vector<int32_t> waveforms;
  std::string name;  // "train", "custom time-level pairs", "tone"
  std::vector<DacWireField> fields;
};

// One output: whether it holds a constant level at all, and the kinds it sends. A waveform no
// kind names goes out as the family maps it, with no field of its own to judge, unless the
// output plays the kinds it names only.
struct DacOutputDescription {
  std::string name;          // the output's name ("S1", "Audio")
  bool constantLevel = true;
  std::vector<DacRecordKind> kinds;
  // True where the output plays no waveform but Off and the kinds it names: a record of any
  // other is refused (the unit would play something else, or nothing).
  bool namedKindsOnly = false;
  // The record's time unit code (CDacChannelSettings::m_timeUnit), judged on every record that
  // plays a time (all but Off and Constant) whatever its kind: the codes whose tick (GetTimeUnitFactor x the minimum time step) the
  // wire plays as the record means it. Without values (an output that describes nothing) no
  // code is judged.
  DacWireField timeUnit;

  // The time unit field of an output whose wire plays the codes from `first` to `last`.
  static DacWireField TimeUnits(int32_t first, int32_t last);

  // The kind of `waveform`, or null.
  const DacRecordKind* Kind(int32_t waveform) const;
  // Why `record` (normalised) cannot go out as asked: "<kind> <field> <value> <unit> outside
  // <min> to <max> <unit>" for the first field value outside its span (the time unit first, as
  // "<kind> time unit ..." or, for a waveform no kind names, "record time unit ..."), or empty
  // when every value is carried. Fields take whole steps, truncated: a value from min to below one step
  // past max is carried; NaN is outside every span.
  std::string Unplayable(const CDacChannelSettings& record) const;
  // Unplayable's answer for the time unit alone: a record's limits are scaled by its time unit,
  // so the judge asks this before the limits.
  // `unnamed` names a waveform no kind names.
  std::string UnplayableTimeUnit(const CDacChannelSettings& record, const char* unnamed = "record") const;
};
