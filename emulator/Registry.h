#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "emulator/EmulatedBus.h"
#include "emulator/EmulatedUnit.h"

namespace qlt::emu {

// Builds a family's emulated unit for one of its product ids.
using UnitFactory = std::shared_ptr<EmulatedUnit> (*)(uint16_t productId);

// The product id of a model name of the model catalog (the lowest model code with that
// name that has a product id); none for a name without one.
std::optional<uint16_t> ProductIdForModel(std::string_view modelName);

// An emulated unit for a model name: the family's unit, or a generic test unit with the
// model's product id while the family has none. Null for an unknown name.
std::shared_ptr<EmulatedUnit> MakeUnit(std::string_view modelName);

// A bus holding the units named in a comma-separated list, in order ("QLT918,QLT926").
// Blanks around names are ignored; an unknown name is skipped with a trace line. An entry
// "FILE:<path>" is a playback source replaying the recording at <path> (up to the next comma).
std::shared_ptr<EmulatedBus> MakeBusFromNames(std::string_view names);

}  // namespace qlt::emu
