#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

#include "qltBase/config/DacChannelSettings.h"
#include "qltBase/core/DacOutputDescription.h"

// The 1024-byte point list of a custom stimulator waveform, as the biopotential families
// upload it after request 0x08: little-endian 16-bit entries, zero after the last one.
//   type 7 (custom voltage): one level code per value, played at the list's tick;
//   type 9 (custom time-voltage): (tick count, level code) per (time in ms, level) pair;
//   type 10 (S1-S2-S3): (tick count, level code) entries built from the record's fields.
// Tick counts and level codes saturate to their 16-bit fields.
struct PointList {
  static constexpr size_t kBytes = 1024;
  static constexpr size_t kMaxValues = 512;     // custom points used at the most
  static constexpr int kMaxRepeatedPulses = 124;  // S1 pulses before the last one

  std::array<uint8_t, kBytes> bytes{};
  size_t length = 0;       // bytes the entries take (2 per level, 4 per pair)
  uint16_t count = 0;      // levels (type 7) or pairs (types 9 and 10)
  bool timed = false;      // types 9 and 10: the count goes out with bit 15 set
  uint16_t finalCode = 0;  // level the output keeps afterwards
  uint16_t timeBase = 0;   // the list's tick in 5 microsecond units, raised to the next integer

  uint16_t RequestValue() const { return static_cast<uint16_t>(count | (timed ? 0x8000 : 0)); }

  // Level code on an output of +-halfRange: (v + halfRange) x 65535 / (2 x halfRange), the
  // product in single and the division in double precision, truncated; a level below the
  // range gives 0, one above it 65535.
  static uint16_t LevelCode(float volts, float halfRange);
  // The list of a normalised type-7, -9 or -10 record on an output of +-halfRange, from at
  // most `maxValues` (and never more than kMaxValues) of its custom points; the tick is the
  // record's time unit times its minimum time step. Empty for any other type.
  static PointList Build(const CDacChannelSettings& settings, float halfRange, size_t maxValues = kMaxValues);
  // The kinds a list carries whole on an output of +-halfRange and minimum time step `step`
  // (seconds): at most kMaxValues custom levels or kMaxValues / 2 time-level pairs, S1-S2-S3
  // lists of at most kMaxRepeatedPulses + 1 S1 pulses, every duration 0-65535 ticks and every
  // level code 0-65535.
  static std::vector<DacRecordKind> Kinds(float halfRange, double step);
};
