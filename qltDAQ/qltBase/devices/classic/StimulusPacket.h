#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "qltBase/config/DacChannelSettings.h"
#include "qltBase/core/DacOutputDescription.h"

// The 64-byte stimulator packet of the biopotential families (the QLT610's output and the
// QLT738's LV DAC), little-endian:
//   0 zero; 1-2 width ticks (at least 1); 3-4 interval ticks; 5-8 zero, or the train's S1-S2
//   and S2-S3 periods; 9-10 repeat-delay ticks (at least 1 for a pulse); 11 zero; 12-13 first
//   level; 14 zero; 15-16 off level; 17-19 and 20-22 rising and falling step (level code x 256
//   per step, 24 bits); 23-26 holding level twice; 27-28 and 29-30 counts; 31-32 first-phase
//   ticks; 33-34 first-phase level; 35-36 clock divider (5 us units per tick); 37 timing mode;
//   38 fire; 39-63 zero.
// Level codes saturate to their fields; counts and ticks are judged (CountKind) before a
// packet is built.
struct StimulusPacket {
  static constexpr size_t kBytes = 64;
  using Bytes = std::array<uint8_t, kBytes>;

  // Where the families differ.
  struct Dialect {
    float halfRange = 5.0f;              // levels from -halfRange (code 0) to +halfRange (65535)
    float tick = 0.0f;                   // seconds per tick
    bool firstPhaseForSteps = false;     // a stepped record without a first phase gets 1 tick of it
    bool auxOnlyWithFirstPhase = false;  // bytes 33-34 are 0 without a first phase
    bool triangleStepsBack = false;      // a triangle's falling step is the negated rising step
    bool trainPeriods = false;           // a train carries its S1-S2 and S2-S3 periods, no steps
  };

  // Builds the packet of a normalised record; sets the record's m_amplitudeStep to the
  // per-step change first, as the unit expects it.
  static Bytes Build(CDacChannelSettings& settings, int fire, const Dialect& dialect);
  // One 16-bit tick field of a family's packet: the tick count the packet computes from a
  // record (before truncation), for records that use the field.
  struct TickField {
    const char* name;
    std::function<double(const CDacChannelSettings& record)> ticks;
    float CDacChannelSettings::*time;  // the record's time behind it
    double tick;                       // that time's size of one tick at time unit 0
    int32_t waveform = kDacPulse;      // a record of this type uses the field
    bool (*used)(const CDacChannelSettings& record) = nullptr;  // null: every record
  };
  using TickOf = float (*)(const CDacChannelSettings& record);
  // The record's tick (Dialect::tick) as most families take it: time unit factor x minimum
  // time step.
  static float Tick(const CDacChannelSettings& record) {
    return record.GetTimeUnitFactor() * record.m_limits.m_minTimeStep;
  }
  // The tick fields of this packet for an output of minimum time step `step` whose records'
  // tick is `tick`: width, interval, repeat delay and first phase, and with `trainPeriods` a
  // train's S1-S2 and S2-S3 periods.
  static std::vector<TickField> TickFields(double step, TickOf tick, bool trainPeriods);
  // What a classic stimulator packet carries in 16-bit fields, 0-65535 each: the steps of a
  // stepped record (a ramp's steps are its duration in ticks), the repeat count and each of
  // `ticks`; the kind covers every packet waveform.
  static DacRecordKind CountKind(const std::vector<TickField>& ticks);
};
