#pragma once
// What an emulated unit decoded from the wire for one of its outputs, so the generated output
// test can compare what a unit plays with the record the library took.
#include <memory>
#include <string>
#include <vector>

#include "qltBase/core/DacOutputDescription.h"

namespace qlt::emu {
class EmulatedUnit;
}

namespace output_playback {

// Fills `played` with the values of `field` in the record the emulated unit that stands for
// output `own` of `model` last received (in the field's unit, one per use, in the order
// DacWireField::values gives them) and returns true; returns false when the unit does not
// decode that kind. `units` are the family's emulated units in bus order. The record has been
// set, the recording started, the output fired and the recording stopped when it is called.
using Decoder = bool (*)(const std::vector<std::shared_ptr<qlt::emu::EmulatedUnit>>& units, const std::string& model,
                         size_t own, const DacRecordKind& kind, const DacWireField& field, std::vector<double>& played);

struct Entry {
  const char* model;  // the unit's model name as the library reports it, before any " & <modules>"
  Decoder decode;
};

// One list per group of families, each in its own file; the test looks a model up in all.
const std::vector<Entry>& ClassicDecoders();  // QLT9xx, QLT814, QLT610, QLT738, QLT724, QLT628
const std::vector<Entry>& TableDecoders();    // PR-610, recorders, VX2, TRELO, Morva

}  // namespace output_playback
