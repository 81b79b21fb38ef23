/*
 * Emulates a unit's six outputs. Vendor OUT requests set each output's mode, display line, follow
 * settings and header, and fire or stop outputs. A 'C' request arms one output so that bulk OUT
 * chunks collect in a pending buffer, and the matching 'D' parses that buffer into the output's
 * table. Word turns the fired state, fire time and table into the read-back word for a stream
 * time. Public methods take the one mutex; Header, EndTable and WordLocked expect it to be held
 * already.
 */
#include "emulator/vx2/EmulatedVX2Outputs.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "emulator/WireFields.h"

namespace qlt::emu {

namespace {

// Joins two 16-bit halves, the one at `at` as the low half and the one at `at + 2` as the high
// half.
uint32_t U32(const uint8_t* p, size_t at) { return wire::U16(p, at) | (static_cast<uint32_t>(wire::U16(p, at + 2)) << 16); }

// 'C' clamps the announced byte count to this; HandleBulk buffers up to 512 bytes beyond it.
constexpr size_t kMaxTableBytes = 0x10000;  // what one announced table can carry at the most
constexpr double kAnalogTick = 0.0001;      // S1, S2, pattern
constexpr double kHvTick = 0.00005;         // HVS

// The position in a table that plays `points` (their durations in ticks) after a start delay,
// `repeats` passes (0: for ever): -1 before the start, -2 after the end, else the entry index.
template <typename Duration>
long long Position(uint64_t ticks, uint32_t startTicks, uint32_t repeats, size_t count, const Duration& duration) {
  // Example: durations 3 and 5, startTicks 2, repeats 2, so period 8. Tick 1 gives -1. Tick 7 is 5
  // past the start, which falls 2 ticks into entry 1. Tick 18 is 16 past the start, which is 2
  // full passes, so it gives -2.
  if (ticks < startTicks) return -1;
  ticks -= startTicks;
  uint64_t period = 0;
  for (size_t i = 0; i < count; ++i) period += duration(i);
  // An empty table, or one whose durations are all 0, goes straight to the end state; this also
  // keeps the modulo below from dividing by zero.
  if (period == 0) return -2;
  if (repeats != 0 && ticks / period >= repeats) return -2;
  uint64_t in = ticks % period;
  for (size_t i = 0; i < count; ++i) {
    if (in < duration(i)) return static_cast<long long>(i);
    in -= duration(i);
  }
  return -2;
}

}  // namespace

// Mask bits above bit 5 are ignored. Firing again restarts an output's time base, so a table
// replays from its start delay.
void EmulatedVX2Outputs::Fire(uint32_t mask, double now) {
  for (int o = 0; o < kOutputs; ++o) {
    if (((mask >> o) & 1u) == 0) continue;
    State& s = m_outputs[static_cast<size_t>(o)];
    s.fired = true;
    s.fireTime = now;
    ++s.fires;
  }
}

// A false return means the request is not handled here, including a valid request that names an
// output beyond the six.
bool EmulatedVX2Outputs::HandleOut(const usb::UsbSetupPacket& setup, const uint8_t* data, double now) {
  const uint8_t r = setup.bRequest;
  const int output = setup.wIndex & 0xFF;
  std::lock_guard lock(m_mutex);
  switch (r) {
    case 'E':
      if (output >= kOutputs) return false;
      // strnlen stops at the first zero byte within wLength, so zero padding is not stored.
      m_outputs[static_cast<size_t>(output)].display.assign(reinterpret_cast<const char*>(data),
                                                            strnlen(reinterpret_cast<const char*>(data), setup.wLength));
      return true;
    case '9':
      if (output >= kOutputs || setup.wLength < 1) return false;
      {
        State& s = m_outputs[static_cast<size_t>(output)];
        s.mode = data[0];
        s.value = setup.wValue;
        // In table mode the HVS takes its amplitude word from wValue, replacing the one set by the
        // header.
        if (output == 2 && s.mode == 4) s.amplitudeWord = setup.wValue;
        // Mode 0 clears the waveform flag, so the HVS reads kRestCode until a new header sets it
        // again.
        if (output == 2 && s.mode == 0) s.waveformSet = false;
        // Any mode other than 4 stops the output; a table output must be re-fired after a mode
        // change.
        if (s.mode != 4) s.fired = false;
      }
      return true;
    case 'J': {
      // Only bits 0-2 of wIndex select the output, but the full wIndex, gain byte included, is
      // stored.
      const int target = setup.wIndex & 0x07;
      if (target >= kOutputs) return false;
      m_outputs[static_cast<size_t>(target)].followGainIndex = setup.wIndex;
      m_outputs[static_cast<size_t>(target)].followHold = setup.wValue;
      return true;
    }
    case ';':
      if (output >= kOutputs) return false;
      Header(output, data, setup.wLength);
      return true;
    case 'C':
    case 'D':
      // Both requests need the low byte of wIndex to be 1, the high byte to be a valid output, and
      // at least 4 data bytes.
      if ((setup.wIndex & 0xFF) != 1 || (setup.wIndex >> 8) >= kOutputs || setup.wLength < 4) return false;
      if (r == 'C') {
        m_armed = setup.wIndex >> 8;
        // Clearing here throws away any partial table from an earlier 'C' that never reached its
        // 'D'.
        m_armedBytes = std::min<uint32_t>(U32(data, 0), kMaxTableBytes);
        m_pending.clear();
      } else if (m_armed == (setup.wIndex >> 8)) {
        EndTable(m_armed);
        m_armed = -1;
      }
      return true;
    case ':':
      Fire(setup.wIndex, now);
      return true;
    case '<':
      for (int o = 0; o < kOutputs; ++o)
        if (((setup.wIndex >> o) & 1) != 0) m_outputs[static_cast<size_t>(o)].fired = false;
      return true;
    // Fires output 4, the simulator, and stores its pass count; 0 means it repeats for ever.
    case 'A': {
      State& s = m_outputs[4];
      s.fired = true;
      s.fireTime = now;
      s.simRepeats = setup.wValue;
      ++s.fires;
      return true;
    }
    default:
      return false;
  }
}

void EmulatedVX2Outputs::Header(int output, const uint8_t* data, size_t length) {
  State& s = m_outputs[static_cast<size_t>(output)];
  Table& t = s.table;
  // A header shorter than its output's layout is ignored, and so is a header for output 4; in both
  // cases the earlier settings stay.
  if ((output == 0 || output == 1) && length >= 28) {
    t.startTicks = U32(data, 0);
    t.initialCode = U32(data, 4);
    t.entries = U32(data, 8);
    t.repeats = U32(data, 12);
    // A multiplier of 0 is treated as 1. Example: multiplier 5 gives a tick of 0.0005 s.
    t.tickSeconds = kAnalogTick * std::max<uint32_t>(U32(data, 16), 1);
    t.holdCode = U32(data, 20);
  } else if (output == 2 && length >= 18) {
    t.startTicks = U32(data, 0);
    t.entries = wire::U16(data, 4);
    t.repeats = wire::U16(data, 6);
    s.amplitudeWord = wire::U16(data, 8);
    s.waveformSet = data[11] != 0;
    // Byte 10 is the multiplier times 10. Example: 20 gives 0.00005 × 20 / 10 = 0.0001 s.
    t.tickSeconds = kHvTick * std::max<uint8_t>(data[10], 1) / 10.0;
    s.lowFullScale = wire::U16(data, 14);
    s.highFullScale = wire::U16(data, 16);
  } else if (output == 3 && length >= 15) {
    t.startTicks = U32(data, 0);
    t.initialCode = wire::U16(data, 4);
    t.entries = wire::U16(data, 6);
    t.repeats = wire::U16(data, 8);
    t.holdCode = wire::U16(data, 10);
    t.tickSeconds = kAnalogTick * std::max<uint16_t>(wire::U16(data, 12), 1);
  } else if (output == 5 && length >= 16) {
    Tone& tone = s.tone;
    tone.startMs = wire::U16(data, 0);
    tone.pulses = wire::U16(data, 2);
    tone.widthMs = wire::U16(data, 4);
    tone.offMs = wire::U16(data, 6);
    tone.repeats = wire::U16(data, 8);
    s.frequency = wire::U16(data, 10);
    // Levels are sent as int8 minus 60. Example: byte 0xF6 (-10) is stored as 50 dB.
    tone.levelDb[0] = static_cast<int8_t>(data[12]) + 60;
    tone.levelDb[1] = static_cast<int8_t>(data[13]) + 60;
    s.toneMode = data[14];
    tone.argument = data[15];
  }
}

void EmulatedVX2Outputs::EndTable(int output) {
  State& s = m_outputs[static_cast<size_t>(output)];
  // A short table counts as an error and leaves the output's previous table in place. Bytes beyond
  // the announced count are ignored.
  if (m_pending.size() < m_armedBytes) {
    ++m_tableErrors;
    return;
  }
  const uint8_t* p = m_pending.data();
  const size_t n = m_armedBytes;
  switch (output) {
    case 2:
      s.table.pulses.clear();
      // A trailing partial entry is dropped. Example: 10 bytes give 2 four-byte entries.
      for (size_t i = 0; i + 4 <= n; i += 4) s.table.pulses.push_back(U32(p, i));
      break;
    case 4:
      s.samples.clear();
      for (size_t i = 0; i + 4 <= n; i += 4) s.samples.push_back(U32(p, i));
      break;
    case 5:
      s.samples.clear();
      for (size_t i = 0; i + 2 <= n; i += 2) s.samples.push_back(wire::U16(p, i));
      break;
    default:
      s.table.points.clear();
      // Outputs 0, 1 and 3 store (code, duration-in-ticks) pairs.
      for (size_t i = 0; i + 4 <= n; i += 4) s.table.points.emplace_back(wire::U16(p, i), wire::U16(p, i + 2));
      break;
  }
}

bool EmulatedVX2Outputs::Receiving() const {
  std::lock_guard lock(m_mutex);
  return m_armed >= 0;
}

void EmulatedVX2Outputs::HandleBulk(const uint8_t* data, size_t length) {
  std::lock_guard lock(m_mutex);
  if (m_armed < 0) return;
  // Free space left under the limit; the excess of any chunk is dropped. Example: with 65500 bytes
  // pending the limit is 66048, so 548 bytes more are taken.
  const size_t room = kMaxTableBytes + 512 - std::min(kMaxTableBytes + 512, m_pending.size());
  m_pending.insert(m_pending.end(), data, data + std::min(length, room));
}

void EmulatedVX2Outputs::SetRestWord(int output, uint16_t word) {
  std::lock_guard lock(m_mutex);
  // Calls for any other output are ignored.
  if (output == 0 || output == 1) m_rest[static_cast<size_t>(output)] = word;
}

uint16_t EmulatedVX2Outputs::Word(int output, double t) const {
  std::lock_guard lock(m_mutex);
  return output >= 0 && output < kOutputs ? WordLocked(output, t) : 0;
}

uint16_t EmulatedVX2Outputs::WordLocked(int output, double t) const {
  const State& s = m_outputs[static_cast<size_t>(output)];
  const Table& tb = s.table;
  const double since = t - s.fireTime;
  // The 1e-9 nudge stops an exact tick boundary from flooring one tick short through rounding.
  // Before the fire time, ticks is 0.
  const uint64_t ticks = since > 0 ? static_cast<uint64_t>(since / tb.tickSeconds + 1e-9) : 0;
  switch (output) {
    case 0:
    case 1:
    case 3: {
      // An unfired pattern output shows the low byte of its constant level, whatever its mode.
      if (output == 3 && !s.fired) return s.value & 0xFF;
      if (output != 3 && s.mode == 1) return s.value;
      if (output != 3 && (s.mode != 4 || !s.fired)) return m_rest[static_cast<size_t>(output)];
      // Reading stops at whichever is fewer, the header's entry count or the entries loaded, so a
      // table and its header can arrive in either order.
      const size_t count = std::min<size_t>(tb.entries, tb.points.size());
      const long long at = Position(ticks, tb.startTicks, tb.repeats, count, [&tb](size_t i) { return tb.points[i].second; });
      if (at == -1) return static_cast<uint16_t>(tb.initialCode);
      if (at == -2) return static_cast<uint16_t>(tb.holdCode);
      return tb.points[static_cast<size_t>(at)].first;
    }
    case 2: {
      if (!s.waveformSet || !s.fired) return kRestCode;
      const size_t count = std::min<size_t>(tb.entries, tb.pulses.size());
      const long long at = Position(ticks, tb.startTicks, tb.repeats, count,
                                    [&tb](size_t i) { return static_cast<uint64_t>(tb.pulses[i] & 0x3FFFFFFF); });
      if (at < 0) return kRestCode;
      const uint32_t entry = tb.pulses[static_cast<size_t>(at)];
      if ((entry & 0x80000000u) == 0) return kRestCode;
      const bool high = (s.amplitudeWord & 0x4000) != 0;
      const double fullScale = (high ? s.highFullScale : s.lowFullScale) / 10.0;
      // Example: amplitude word 0x4800 selects the high range with magnitude 2048. With a high
      // full scale of 1020 (102 mA), 2048 × 102 / 4096 = 51 mA, read back as 32768 + 5100 = 37868.
      const double ma = (s.amplitudeWord & 0x0FFF) * fullScale / 4096.0;
      const double signedMa = (entry & 0x40000000u) ? ma : -ma;
      return static_cast<uint16_t>(std::clamp<long>(kRestCode + std::lround(signedMa * 100.0), 0, 65535));
    }
    case 4: {
      if (!s.fired || s.samples.empty() || since < 0) return kRestCode;
      // The sample index is the number of milliseconds since the fire. Example: 2.5 s with 1000
      // samples and 2 repeats gives index 2500; 2500 / 1000 = 2 passes are done, so the word is
      // kRestCode.
      const uint64_t index = static_cast<uint64_t>(since * 1000.0 + 1e-9);
      if (s.simRepeats != 0 && index / s.samples.size() >= s.simRepeats) return kRestCode;
      return static_cast<uint16_t>(s.samples[index % s.samples.size()] & 0xFFFF);
    }
    case 5:
      return s.fired && since >= 0 && (s.toneMode == 0xFD || s.toneMode == 0xFC) ? s.frequency : 0;
    default:
      return 0;
  }
}

EmulatedVX2Outputs::State EmulatedVX2Outputs::Output(int output) const {
  std::lock_guard lock(m_mutex);
  // Returns a copy, or a default State for an output number out of range.
  return output >= 0 && output < kOutputs ? m_outputs[static_cast<size_t>(output)] : State{};
}

uint32_t EmulatedVX2Outputs::TableErrors() const {
  std::lock_guard lock(m_mutex);
  return m_tableErrors;
}

}  // namespace qlt::emu
