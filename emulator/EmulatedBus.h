#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "emulator/EmulatedUnit.h"
#include "platform/usb/UsbBackend.h"

namespace qlt::emu {

// A USB backend whose units are emulated. Units keep the order they were added in; the
// backend's indexes count the plugged units only, as a real enumeration would.
class EmulatedBus final : public usb::UsbBackend {
 public:
  EmulatedBus() = default;
  explicit EmulatedBus(std::vector<std::shared_ptr<EmulatedUnit>> units);

  // Appends a unit; returns its position on the bus (plugged or not).
  size_t Add(std::shared_ptr<EmulatedUnit> unit);
  // Takes the unit at `position` off the bus (it is unplugged first). False when none.
  bool Remove(size_t position);
  // Unplugs or replugs the unit at `position` (see EmulatedUnit::Unplug / Replug).
  bool Unplug(size_t position);
  bool Replug(size_t position, std::optional<uint16_t> productId = std::nullopt);
  // Another program holds the unit at `position` (held), or lets it go: while held the unit
  // stays plugged and listed, and every open of it is refused, as its interface cannot be
  // claimed. False when there is no unit there.
  bool HoldElsewhere(size_t position, bool held);
  // The unit at `position` (plugged or not), null when none.
  std::shared_ptr<EmulatedUnit> Unit(size_t position) const;
  size_t Size() const;

  size_t CountDevices() override;
  std::unique_ptr<usb::UsbDevice> Open(size_t index) override;
  std::string Name() const override;
  // dfu-util as the bus's units see it: "-l" lists the units waiting in firmware-download
  // mode (devnum = position + 1), "-n <devnum> -D <image>" gives that unit the image file.
  platform::ProcessRunner FirmwareTool() override;
  // A unit's place: its slot (the unit plugged there; a slot is never given to another unit)
  // and the slot's generation, which every unplug and replug bumps.
  std::shared_ptr<const usb::UnitPlace> PlaceOf(size_t index) override;
  std::vector<std::shared_ptr<const usb::UnitPlace>> Places() override;
  std::unique_ptr<usb::UsbDevice> OpenAt(const usb::UnitPlace& place, usb::PlaceOpen* outcome) override;
  bool Holds(const usb::UnitPlace& place) override;

 private:
  // The plugged unit `index` of the enumeration and its slot number; null when none. Lock held.
  std::shared_ptr<EmulatedUnit> PluggedLocked(size_t index, size_t* slot) const;
  // The unit of `place` when it is still on the bus and plugged in the place's generation.
  std::shared_ptr<EmulatedUnit> AtPlace(const usb::UnitPlace& place) const;

  mutable std::mutex m_mutex;
  std::vector<std::shared_ptr<EmulatedUnit>> m_units;
  std::vector<size_t> m_slots;  // each unit's slot number, given at Add
  std::set<size_t> m_heldSlots;  // the slots whose unit another program holds
  std::shared_ptr<SyncLine> m_syncLine = std::make_shared<SyncLine>();
};

// An open handle on an emulated unit, holding its interface; null when the unit is unplugged or
// another handle holds it. Every call fails once the unit was unplugged or replugged after the
// handle was opened.
std::unique_ptr<usb::UsbDevice> OpenEmulated(std::shared_ptr<EmulatedUnit> unit);

}  // namespace qlt::emu
