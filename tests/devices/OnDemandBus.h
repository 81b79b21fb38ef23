#pragma once
// An emulated bus of QLT9xx units named as in QLTDAQ_EMULATE, every unit streaming on demand,
// installed as the process's USB backend for the fixture's lifetime.
#include <memory>
#include <string_view>
#include <vector>

#include "emulator/EmulatedBus.h"
#include "emulator/qlt9xx/EmulatedQlt9xx.h"

namespace qlt::test {

class OnDemandQlt9xxBus {
 public:
  explicit OnDemandQlt9xxBus(std::string_view names);
  ~OnDemandQlt9xxBus();
  OnDemandQlt9xxBus(const OnDemandQlt9xxBus&) = delete;
  OnDemandQlt9xxBus& operator=(const OnDemandQlt9xxBus&) = delete;

  std::shared_ptr<emu::EmulatedBus> bus;                   // null when a name is not a QLT9xx model
  std::vector<std::shared_ptr<emu::EmulatedQlt9xx>> units;  // in bus order
};

}  // namespace qlt::test
