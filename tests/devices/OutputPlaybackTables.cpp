// How the table-driven output units' emulations show what they play.
#include <algorithm>

#include "devices/OutputPlayback.h"
#include "emulator/hsl610/EmulatedHsl610.h"
#include "emulator/morva/EmulatedMorvaStim.h"
#include "emulator/recorder/EmulatedRecorder.h"
#include "emulator/trelo/EmulatedTrelo.h"
#include "emulator/vx2/EmulatedVX2.h"

namespace output_playback {

namespace {

using Units = std::vector<std::shared_ptr<qlt::emu::EmulatedUnit>>;

// The first of `units` that is a T.
template <typename T>
std::shared_ptr<T> Find(const Units& units) {
  for (const auto& u : units)
    if (auto t = std::dynamic_pointer_cast<T>(u)) return t;
  return nullptr;
}

// PR-610: one table (entries of an output word and ticks), its header's start delay and its
// trailer's entry count and repeat word.
bool Hsl610(const Units& units, const std::string&, size_t, const DacRecordKind&, const DacWireField& field,
            std::vector<double>& played) {
  const auto unit = Find<qlt::emu::EmulatedHsl610>(units);
  if (unit == nullptr || unit->Fires() == 0) return false;
  const std::vector<qlt::emu::EmulatedHsl610::Entry> entries = unit->PlayedEntries();
  if (field.name == "entries") {
    played.push_back(static_cast<double>(entries.size()));
  } else if (field.name == "repeat") {
    if (!entries.empty()) played.push_back(unit->RepeatWord());
  } else if (field.name == "entry duration") {
    // A pulse played once closes with the holding level for the longest entry: the library's
    // own entry, no record's duration.
    size_t judged = entries.size();
    if (unit->RepeatWord() == 1 && judged >= 2 && entries.back().ticks == 0xFFFF) --judged;
    for (size_t j = 0; j < judged; ++j) played.push_back(entries[j].ticks);
  } else if (field.name == "start delay") {
    played.push_back(unit->StartTicks());
  } else {
    return false;
  }
  return true;
}

// QX-VX: S1, S2 and HVS each a table of (code, ticks) entries behind a header.
bool Recorder(const Units& units, const std::string&, size_t own, const DacRecordKind&, const DacWireField& field,
              std::vector<double>& played) {
  const auto unit = Find<qlt::emu::EmulatedRecorder>(units);
  if (unit == nullptr) return false;
  // The stop's level requests drop the tables the unit holds: the table the output last took.
  const auto table = unit->TakenTable(static_cast<int>(own));
  if (!table) return false;
  if (field.name == "entries")
    played.push_back(static_cast<double>(std::min<size_t>(table->entries, table->points.size())));
  else if (field.name == "tick multiplier")
    played.push_back(table->multiplier);
  else
    return false;
  return true;
}

// QX-VX-SKEV: S1 and S2 tables, the HVS pulse table, the simulator's samples and the audio
// header's tone.
bool Vx2(const Units& units, const std::string&, size_t own, const DacRecordKind& kind, const DacWireField& field,
         std::vector<double>& played) {
  const auto unit = Find<qlt::emu::EmulatedVX2>(units);
  if (unit == nullptr) return false;
  const qlt::emu::EmulatedVX2Outputs::State s = unit->Outputs().Output(static_cast<int>(own));
  const auto& t = s.table;
  if (kind.name == "follow") {
    // The whole gain in the high byte, the output in the low one.
    if (field.name != "follow gain") return false;
    played.push_back(static_cast<double>(s.followGainIndex >> 8));
  } else if (own <= 1) {
    if (field.name == "entries")
      played.push_back(static_cast<double>(std::min<size_t>(t.entries, t.points.size())));
    else if (field.name == "tick multiplier")
      played.push_back(t.tickSeconds / 0.0001);
    else
      return false;
  } else if (own == 2) {
    if (field.name == "entries")
      played.push_back(static_cast<double>(std::min<size_t>(t.entries, t.pulses.size())));
    else if (field.name == "tick multiplier")
      played.push_back(t.tickSeconds / 0.00005 * 10.0);
    else
      return false;
  } else if (own == 4 && field.name == "segment") {
    played.push_back(static_cast<double>(s.samples.size()));
  } else if (own == 5 && kind.name == "tone") {
    const auto& tone = s.tone;
    if (field.name == "start delay") played.push_back(tone.startMs);
    else if (field.name == "width") played.push_back(tone.widthMs);
    else if (field.name == "off time") played.push_back(tone.offMs);
    else if (field.name == "pulses") played.push_back(tone.pulses);
    else if (field.name == "repeat") played.push_back(tone.repeats);
    else if (field.name == "frequency") played.push_back(s.frequency);
    else if (field.name == "level") played.insert(played.end(), {double(tone.levelDb[0]), double(tone.levelDb[1])});
    else return false;
  } else {
    return false;
  }
  return true;
}

// TRELO: the tone the last play sounded.
bool Trelo(const Units& units, const std::string&, size_t, const DacRecordKind&, const DacWireField& field,
           std::vector<double>& played) {
  const auto unit = Find<qlt::emu::EmulatedTrelo>(units);
  if (unit == nullptr) return false;
  const qlt::emu::EmulatedTrelo::Tone tone = unit->PlayedTone();
  if (tone.plays == 0) return false;
  if (field.name == "start delay") played.push_back(tone.delayMs);
  else if (field.name == "duration") played.push_back(tone.durationMs);
  else if (field.name == "frequency") played.push_back(tone.frequency);
  else if (field.name == "volume") played.push_back(tone.volume);
  else return false;
  return true;
}

// Morva-Stimulation: each output's pulse program.
bool Morva(const Units& units, const std::string&, size_t own, const DacRecordKind&, const DacWireField& field,
           std::vector<double>& played) {
  const auto unit = Find<qlt::emu::EmulatedMorvaStim>(units);
  if (unit == nullptr || field.name != "words") return false;
  played.push_back(static_cast<double>(unit->GetProgram(static_cast<int>(own)).Words().size()));
  return true;
}

}  // namespace

const std::vector<Entry>& TableDecoders() {
  static const std::vector<Entry> decoders = {
      {"PR-610", &Hsl610}, {"QX-VX", &Recorder}, {"QX-VX-SKEV", &Vx2}, {"TRELO", &Trelo}, {"Morva-Stimulation", &Morva},
  };
  return decoders;
}

}  // namespace output_playback
