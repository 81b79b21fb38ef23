#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

#include "qltBase/config/DacChannelSettings.h"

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

// How an output turns a level into its 16-bit code.
struct OutputScale {
  int output = 0;          // 0 S1, 1 S2, 2 HVS
  double dacGain = 1.0;    // outputs 0 and 1: the unit's DAC calibration
  double dacOffset = 0.0;
  uint16_t zeroCode = 32768;  // outputs 0 and 1: the code that gives 0 V
  size_t tableEntries = kTableEntries;  // entries the unit's table holds (at most kTableEntries)
  double sinePointMs = 0.05;            // a sine's point spacing in ms: the output's time step
  // The code of level v: (v - g) x f in single precision, limited to 0 ... 65535, truncated.
  uint16_t Code(const DacChannelLimits& limits, float v) const;
};

// What a builder leaves: the header and the number of entries written.
struct BuiltTable {
  OutputTableHeader header;
  size_t count = 0;
};

// Builds the table of analog output `scale.output` (0 to 2) from its normalised record into
// `entries`. `stepCountOverride`: the high-voltage output's record without steps builds one
// step, no repeat and no trailing hold. Sets a negative start delay to 0 in the record. 0; 16
// when the record asks for what no table can play (a sine of no positive frequency).
int BuildAnalogTable(CDacChannelSettings& s, const OutputScale& scale, OutputTableEntries& entries, BuiltTable& out);

// The digital pattern output's byte for a level: limited to 0 ... 255 and truncated, the two
// nibbles exchanged when `swapNibbles`.
uint16_t PatternCode(float level, bool swapNibbles);

// Builds the digital pattern table from its normalised record (custom points only make
// entries; every type gets the trailing hold). Sets a negative start delay to 0 in the record.
// `tableEntries`: entries the unit's table holds (at most kTableEntries).
int BuildPatternTable(CDacChannelSettings& s, bool swapNibbles, OutputTableEntries& entries, BuiltTable& out,
                      size_t tableEntries = kTableEntries);

// Bytes of the entry block that carries `count` entries: padded to whole 64-byte packets with
// one packet more when the entries fill their last one, never more than the whole table.
size_t EntryBlockBytes(size_t count);

}  // namespace recorder
