// How the classic stimulator units' emulations show what they play: each decoder reads the
// packet, block, point list or segment table the emulated unit last took for the output and
// gives a field's values as the unit plays them.
#include <cmath>
#include <memory>

#include "devices/OutputPlayback.h"
#include "emulator/ClassicWire.h"
#include "emulator/olddialect/EmulatedQlt628.h"
#include "emulator/olddialect/EmulatedQlt724.h"
#include "emulator/qlt610/EmulatedQlt610.h"
#include "emulator/qlt738/EmulatedQlt738.h"
#include "emulator/qlt814/EmulatedQlt814.h"
#include "emulator/qlt9xx/EmulatedQlt9xx.h"

namespace output_playback {

namespace {

using qlt::emu::EmulatedUnit;
using Units = std::vector<std::shared_ptr<EmulatedUnit>>;

template <typename T>
std::shared_ptr<T> First(const Units& units) {
  for (const auto& u : units)
    if (auto t = std::dynamic_pointer_cast<T>(u)) return t;
  return nullptr;
}

// The counts of a classic stimulator packet or output block: count1 steps, played count2
// times; a pulse goes out as count1 pulses played once. The wire does not tell a pulse of n
// repeats from a train of n steps played once (they play alike): such a packet reads as the
// pulse.
bool Counts(uint16_t count1, uint16_t count2, int32_t rising, const DacWireField& field, std::vector<double>& played) {
  const bool pulse = count2 == 1 && rising == 0;
  if (field.name == "steps") {
    if (!pulse) played.push_back(count1);
  } else if (field.name == "repeat") {
    played.push_back(pulse ? count1 : count2);
  } else {
    return false;
  }
  return true;
}

// A custom point list as the unit took and played it.
bool List(const std::vector<qlt::emu::wire::PointListUpload>& lists, const DacRecordKind& kind,
          const DacWireField& field, std::vector<double>& played) {
  // A list the unit took but was never asked to play (its closing request or a replay) plays
  // nothing.
  if (lists.empty() || !lists.back().played) return false;
  const qlt::emu::wire::PointListUpload& list = lists.back();
  if (kind.name == "custom levels" && !list.timed) {
    if (field.name == "values") played.push_back(static_cast<double>(list.levels.size()));
    else if (field.name == "level code") played.assign(list.levels.begin(), list.levels.end());
    else return false;
    return true;
  }
  if (kind.name == "custom time-level pairs" && list.timed) {
    if (field.name == "pairs") {
      played.push_back(static_cast<double>(list.pairs.size()));
    } else if (field.name == "pair duration") {
      for (const auto& pair : list.pairs) played.push_back(pair.first);
    } else if (field.name == "level code") {
      for (const auto& pair : list.pairs) played.push_back(pair.second);
    } else {
      return false;
    }
    return true;
  }
  return false;  // an S1-S2-S3 list holds its pulses as pairs the wire does not mark
}

bool Qlt9xx(const Units& units, const std::string&, size_t, const DacRecordKind&, const DacWireField& field,
            std::vector<double>& played) {
  const auto unit = First<qlt::emu::EmulatedQlt9xx>(units);
  const auto packet = unit ? unit->LastFired() : std::nullopt;
  return packet && Counts(packet->count1, packet->count2, packet->risingStep, field, played);
}

bool Qlt814(const Units& units, const std::string&, size_t own, const DacRecordKind&, const DacWireField& field,
            std::vector<double>& played) {
  const auto unit = First<qlt::emu::EmulatedQlt814>(units);
  const auto block = unit ? unit->LastBlock(static_cast<int>(own)) : std::nullopt;
  return block && Counts(block->count1, block->count2, block->risingStep, field, played);
}

bool Qlt610(const Units& units, const std::string&, size_t, const DacRecordKind& kind, const DacWireField& field,
            std::vector<double>& played) {
  const auto unit = First<qlt::emu::EmulatedQlt610>(units);
  if (!unit) return false;
  if (kind.name != "stimulus packet") return List(unit->PointLists(), kind, field, played);
  const auto packets = unit->Packets();
  return !packets.empty() && Counts(packets.back().count1, packets.back().count2, packets.back().risingStep, field, played);
}

bool Qlt738(const Units& units, const std::string&, size_t own, const DacRecordKind& kind, const DacWireField& field,
            std::vector<double>& played) {
  const auto unit = First<qlt::emu::EmulatedQlt738>(units);
  if (!unit) return false;
  if (own == 0) {
    if (kind.name != "stimulus packet") return List(unit->PointLists(), kind, field, played);
    const auto packets = unit->LvPackets();
    return !packets.empty() &&
           Counts(packets.back().count1, packets.back().count2, packets.back().risingStep, field, played);
  }
  const auto blocks = unit->StimBlocks();
  if (blocks.empty()) return false;
  const qlt::emu::Qlt738StimBlock& b = blocks.back();
  if (field.name == "pulses") played.push_back(b.pulseCount);
  else if (field.name == "trains") played.push_back(b.trainCount);
  else if (field.name == "duration") played.insert(played.end(), {double(b.preSteps), double(b.periodSteps),
                                                                    double(b.widthSteps)});
  else if (field.name == "pulse interval" && b.pulseCount > 1) played.push_back(b.intervalSteps);
  else return false;
  return true;
}

bool Qlt724(const Units& units, const std::string&, size_t, const DacRecordKind& kind, const DacWireField& field,
            std::vector<double>& played) {
  const auto unit = First<qlt::emu::EmulatedQlt724>(units);
  const auto start = unit ? unit->LastWaveform() : std::nullopt;
  if (!start) return false;
  const auto table = unit->Table();
  if (field.name == "repeat") {
    played.push_back(start->repeats);
  } else if (field.name == "start delay") {
    played.push_back(start->delayCode);
  } else if (kind.name == "custom segments" && field.name == "segments") {
    played.push_back(start->segments);
  } else if (kind.name == "custom segments" && field.name == "segment duration") {
    // Code 0 is the longest segment, which the record gives as such.
    for (int j = 0; j < start->segments; ++j)
      if (table[size_t(j)].durationCode != 0) played.push_back(table[size_t(j)].durationCode);
  } else if (kind.name == "train" && (field.name == "pulses" || field.name == "biphasic pulses")) {
    // A train's pulses are its segments away from 0 V (the records these rows build give
    // their pulses a level and their gaps and delay 0 V); a biphasic pulse is two segments of
    // opposite levels.
    const auto& steps = start->played.steps;
    const auto on = [&steps](size_t j) { return std::abs(steps[j].level) > 1.0 / 409.5; };
    const bool biphasic = steps.size() >= 2 && on(0) && std::abs(steps[1].level + steps[0].level) <= 1.0 / 409.5;
    if (biphasic != (field.name == "biphasic pulses")) return true;
    const size_t pulse = biphasic ? 2 : 1;
    int pulses = 0;
    for (size_t j = 0; j < steps.size(); j += on(j) ? pulse : 1)
      if (on(j)) ++pulses;
    played.push_back(pulses);
  } else {
    return false;
  }
  return true;
}

// The QLT628's 64-byte block holds one 21-byte group per output (output 2 at byte 21); a
// group's byte 18 is its step count, byte 19 its repeat count.
bool Qlt628(const Units& units, const std::string&, size_t own, const DacRecordKind&, const DacWireField& field,
            std::vector<double>& played) {
  const auto unit = First<qlt::emu::EmulatedQlt628>(units);
  const auto blocks = unit ? unit->Blocks() : std::vector<std::array<uint8_t, 64>>{};
  if (blocks.empty() || own > 1) return false;
  const uint8_t* g = &blocks.back()[21 * own];
  if (field.name == "steps") played.push_back(g[18]);
  else if (field.name == "repeat") played.push_back(g[19]);
  else return false;
  return true;
}

}  // namespace

const std::vector<Entry>& ClassicDecoders() {
  static const std::vector<Entry> decoders = {
      {"QLT918", Qlt9xx}, {"QLT814", Qlt814}, {"QLT610", Qlt610}, {"QLT738", Qlt738}, {"QLT724", Qlt724},
      {"QLT628", Qlt628},
  };
  return decoders;
}

}  // namespace output_playback
