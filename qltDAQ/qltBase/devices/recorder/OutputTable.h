#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include <string>

#include "qltBase/config/DacChannelSettings.h"
#include "qltBase/core/DacOutputDescription.h"

// The recorders' output tables: every output plays a table of (level code, duration) entries
// after a header that gives its start delay, the levels before and after it and how often it
// repeats. These are the table builders; the upload lives with the recorder driver.

// One table entry: the level code, then the duration in ticks.
struct OutputTableEntry {
  uint16_t code = 0x7FFF;
  uint16_t ticks = 1;
  bool operator==(const OutputTableEntry&) const = default;
};

// The eight header words of a table (the first 16 bytes of the 64-byte header block).
struct OutputTableHeader {
  uint16_t startHigh = 0;   // start delay in ticks, high 16 bits
  uint16_t startLow = 0;    // start delay in ticks, low 16 bits (at least 1 in all)
  uint16_t initialCode = 0x7FFF;  // level before the start
  uint16_t entries = 1;     // entries used
  uint16_t repeatCount = 1;
  uint16_t holdCode = 0x7FFF;     // level after the table
  uint16_t tickMultiplier = 1;
  uint16_t reserved = 0;
  bool operator==(const OutputTableHeader&) const = default;
  // Writes the 64-byte header block: the eight words little-endian, zeros after.
  void Write(uint8_t* block64) const;
};

namespace recorder {

constexpr size_t kTableEntries = 2240;         // entries of one output's table
constexpr size_t kTableBytes = kTableEntries * 4;
constexpr uint16_t kMaxEntryTicks = 0xFFFF;    // longest duration one entry holds

using OutputTableEntries = std::array<OutputTableEntry, kTableEntries>;

// The lowest and highest level code a table asked for, truncated but not limited to the word.
struct CodeSpan {
  bool any = false;
  double lowest = 0.0;
  double highest = 0.0;
};

// How an output turns a level into its 16-bit code.
struct OutputScale {
  int output = 0;          // 0 S1, 1 S2, 2 HVS
  double dacGain = 1.0;    // outputs 0 and 1: the unit's DAC calibration
  double dacOffset = 0.0;
  uint16_t zeroCode = 32768;  // outputs 0 and 1: the code that gives 0 V
  size_t tableEntries = kTableEntries;  // entries the unit's table holds (at most kTableEntries)
  double sinePointMs = 0.05;            // a sine's point spacing in ms: the output's time step
  // Where set, every code asked for widens it (the description reads a record's codes so).
  CodeSpan* span = nullptr;
  // The code of level v: (v - g) x f in single precision, limited to 0 ... 65535, truncated.
  // With a calibration gain the range's ends may lie a few codes past the word: they go out as
  // its ends. The description judges the codes of levels past the range (DescribeTableOutput).
  uint16_t Code(const DacChannelLimits& limits, float v) const;
};

// The calibration of S1 or S2 from the DAC codes a unit measured at 0 V (`low`) and at 7.5 V
// (`high`). Nominal (an uncalibrated unit): 32768 and 49152, gain 1, offset 0.
struct DacCalibration {
  uint16_t low = 32768;
  uint16_t high = 49152;
  double gain = 1.0;    // (high - low) / 16384
  double offset = 0.0;  // low - gain x 32768
  // The calibration of a measured pair, or none when the pair is implausible: a code at a rail
  // (0 or 65535), a gain that is not between 0.5 and 2 (the codes equal or reversed among
  // them), or a 0 V code farther than a quarter of the scale from mid-scale. Such a pair would
  // put every level the host asks for near one end of the scale.
  static std::optional<DacCalibration> FromCodes(uint16_t low, uint16_t high);
};

// S1's and S2's calibration from the codes a unit measured (`low`, `high`, one pair per
// output) into a driver's fields: an implausible pair leaves its output at the nominal
// calibration, with the trace line "<who>: S1 calibration codes <low> and <high> implausible,
// nominal calibration kept".
void TakeDacCalibrations(const std::array<uint16_t, 2>& low, const std::array<uint16_t, 2>& high, const char* who,
                         std::array<uint16_t, 2>& codeLow, std::array<uint16_t, 2>& codeHigh,
                         std::array<double, 2>& gain, std::array<double, 2>& offset);

// Points of one period of a sine table before it is fitted to the table: trunc(1000 / frequency
// / point spacing in ms).
int64_t SinePoints(const CDacChannelSettings& s, const OutputScale& scale);
// The tick multiplier of a sine table: 1, or as many ticks a point as fold one period into the
// table.
int64_t SineTickMultiplier(const CDacChannelSettings& s, const OutputScale& scale);
// The pulse counts a table builder plays for a record (steps, the S1-S2-S3 extra pulses, a
// burst's trains), none negative and at most as many as `capacity` entries hold beside the
// closing hold (none where `limitFlags` let the repeat delay be 0).
DacWireField TablePulses(size_t capacity, uint32_t limitFlags);
// The durations of a custom time-level record's pairs, in ticks of its time unit: none
// negative, and none past what `capacity` entries hold.
DacWireField PairTicks(size_t capacity);
// The times a custom-levels record's steps take (its width, interval and closing repeat delay),
// in ticks of its time unit: a table builder plays the steps as pulses of them, so none may be
// negative, and none past `maxTicks`. The other table kinds' times are held by their limits.
DacWireField StepTicks(double maxTicks);
// What a table output of `scale` carries: every table kind at most as many entries as the table
// and the output's buffer length (`bufferLength`) hold, a sine's tick multiplier in 16 bits.
DacOutputDescription DescribeTableOutput(const std::string& name, const OutputScale& scale, int32_t bufferLength,
                                         uint32_t limitFlags);
// What the digital pattern output carries: a custom time-level record's entries (at most
// `tableEntries`, its trailing hold with them), pattern bytes 0-255, the repeat count and tick
// multiplier in 16 bits and the start delay in 32-bit ticks; a constant record's byte.
DacOutputDescription DescribePatternOutput(size_t tableEntries, double step);
// Ticks of each half period of a square table: trunc(0.5 / (frequency x tick length)).
uint64_t SquareHalfTicks(const CDacChannelSettings& s);

// Why no table of an output of `scale` can play the record, or null when one can: a sine or
// square wave needs a finite positive frequency, a sine at least 3 table points a period (fewer
// make a flat line or nothing) and a square a half period of at least one tick.
const char* UnplayableReason(const CDacChannelSettings& s, const OutputScale& scale);
// The refusal of a record no table can play: the trace line "<who>: output <n> record refused:
// <why>" and 16; 0 (and no line) when a table can play it.
int RefuseUnplayable(const char* who, int output, const CDacChannelSettings& s, const OutputScale& scale);

// What a builder leaves: the header and the number of entries written.
struct BuiltTable {
  OutputTableHeader header;
  size_t count = 0;   // entries written
  size_t needed = 0;  // entries the record asks for (more than written when the table is too short)
};

// Builds the table of analog output `scale.output` (0 to 2) from its normalised record into
// `entries`. `stepCountOverride`: the high-voltage output's record without steps builds one
// step, no repeat and no trailing hold. Sets a negative start delay to 0 in the record. 0; 16
// when the record asks for what no table can play (UnplayableReason).
int BuildAnalogTable(CDacChannelSettings& s, const OutputScale& scale, OutputTableEntries& entries, BuiltTable& out);
// The same with no table to write (null): counts only.
int BuildAnalogTable(CDacChannelSettings& s, const OutputScale& scale, OutputTableEntries* entries, BuiltTable& out);
// The entries the table of analog output `scale.output` needs for the normalised record (0 for
// a record no table can play): the table holds it whole when it needs at most
// scale.tableEntries and the output's buffer length.
size_t NeededEntries(const CDacChannelSettings& record, const OutputScale& scale);

// The digital pattern output's byte for a level: limited to 0 ... 255 and truncated, the two
// nibbles exchanged when `swapNibbles`.
uint16_t PatternCode(float level, bool swapNibbles);

// Builds the digital pattern table from its normalised record (custom points only make
// entries; every type gets the trailing hold). Sets a negative start delay to 0 in the record.
// With `swapNibbles` (the two-port unit's lines) every byte, the header's too, goes out with its
// halves exchanged.
// `tableEntries`: entries the unit's table holds (at most kTableEntries).
int BuildPatternTable(CDacChannelSettings& s, bool swapNibbles, OutputTableEntries& entries, BuiltTable& out,
                      size_t tableEntries = kTableEntries);

// Bytes of the entry block that carries `count` entries: padded to whole 64-byte packets with
// one packet more when the entries fill their last one, never more than the whole table.
size_t EntryBlockBytes(size_t count);

}  // namespace recorder
