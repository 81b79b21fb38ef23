/*
 * Builds an emulated bus from the names, sets every unit to on-demand streaming and installs the
 * bus as the USB backend. If any unit is not a QLT9xx, no bus is installed.
 */
#include "devices/OnDemandBus.h"

#include "emulator/Registry.h"
#include "platform/usb/UsbBackend.h"

namespace qlt::test {

OnDemandQlt9xxBus::OnDemandQlt9xxBus(std::string_view names) : bus(emu::MakeBusFromNames(names)) {
  if (!bus) return;
  for (size_t i = 0; i < bus->Size(); ++i) {
    auto unit = std::dynamic_pointer_cast<emu::EmulatedQlt9xx>(bus->Unit(i));
    // A non-QLT9xx unit drops the bus and the units gathered so far, so the backend is never set.
    if (!unit) {
      bus.reset();
      units.clear();
      return;
    }
    unit->SetPacing(emu::StreamPacing::kOnDemand);
    units.push_back(unit);
  }
  usb::SetBackend(bus);
}

OnDemandQlt9xxBus::~OnDemandQlt9xxBus() {
  // Clears the backend only when this fixture installed one.
  if (bus) usb::SetBackend(nullptr);
}

}  // namespace qlt::test
