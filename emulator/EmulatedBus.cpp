/*
 * Puts emulated units on a simulated bus: units sit in slots numbered in the order they were
 * added, host handles pass each transfer to their unit tagged with the generation seen at open,
 * and places identify a unit by object, slot and generation. Open and OpenAt count only plugged
 * units and refuse a slot marked as held elsewhere. FirmwareTool answers a list command line and a
 * download command line against units in firmware download. The bus mutex guards the unit, slot
 * and held-slot lists; Remove and Open release it before unplugging or opening a unit.
 */
#include "emulator/EmulatedBus.h"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "platform/Clock.h"

namespace qlt::emu {

namespace {

// A host's open handle on an emulated unit, holding its interface (HostClaim). It remembers the
// unit's generation at open, so an unplug (or a replug) kills it for good.
class EmulatedDevice final : public usb::UsbDevice {
 public:
  // The time-outs start at zero for every pipe; the 256 entries cover every value of the 8-bit
  // pipe address.
  EmulatedDevice(std::shared_ptr<EmulatedUnit> unit, uint64_t generation)
      : m_unit(std::move(unit)), m_generation(generation) {
    for (auto& t : m_timeoutMs) t.store(0, std::memory_order_relaxed);
  }
  // The claim taken at open is released under the generation it was taken for, so a handle from
  // before a replug does not release the new generation's claim.
  ~EmulatedDevice() override { m_unit->HostRelease(m_generation); }

  qlt::CheckedBool GetDeviceDescriptor(usb::DeviceDescriptor& out) override { return m_unit->HostDescriptor(m_generation, out); }

  qlt::CheckedBool SetPipeTimeout(uint8_t pipe, uint32_t ms) override {
    // A time-out is refused once the unit has been unplugged or replugged since this handle
    // opened.
    if (!m_unit->Plugged() || m_unit->Generation() != m_generation) return false;
    m_timeoutMs[pipe].store(ms, std::memory_order_relaxed);
    return true;
  }

  // A transfer ends at its time-out, as on a real bus: one the unit has not taken by then fails.
  // One the host's bus still holds kCancelGraceMs later is cancelled, as every backend does.
  qlt::CheckedBool ControlTransfer(const usb::UsbSetupPacket& setup, uint8_t* data, uint32_t* transferred) override {
    // Control transfers use the library's fixed control time-out, not the per-pipe values set
    // through SetPipeTimeout.
    return m_unit->HostControl(m_generation, setup, data, transferred, Limit(usb::kControlTimeoutMs));
  }

  qlt::CheckedBool ReadPipe(uint8_t pipe, uint8_t* buffer, uint32_t length, uint32_t* transferred) override {
    // Reads get this handle's pipe state, so AbortPipe and ResetPipe on this handle reach a read
    // in progress; they take the plain time-out, while writes get a Limit with its cancel
    // deadline.
    return m_unit->HostRead(m_generation, m_pipes, pipe, buffer, length,
                            m_timeoutMs[pipe].load(std::memory_order_relaxed), transferred);
  }

  qlt::CheckedBool WritePipe(uint8_t pipe, const uint8_t* data, uint32_t length, uint32_t* transferred) override {
    return m_unit->HostWrite(m_generation, pipe, data, length, transferred,
                             Limit(m_timeoutMs[pipe].load(std::memory_order_relaxed)));
  }

  qlt::CheckedBool ResetPipe(uint8_t pipe) override {
    // The abort flag is cleared before the unit resets the pipe, so reads on the pipe can wait
    // again afterwards.
    m_pipes.aborted[pipe].store(false, std::memory_order_release);
    return m_unit->HostResetPipe(m_generation, pipe);
  }

  void AbortPipe(uint8_t pipe) override {
    // The flag is set before the readers are woken, so a woken read sees the abort.
    m_pipes.aborted[pipe].store(true, std::memory_order_release);
    m_unit->WakeReaders();
  }

  void WakeRead(uint8_t pipe) override { m_unit->HostWakeRead(m_pipes, pipe); }

  bool NothingToRead(uint8_t pipe) override { return m_unit->HostNothingToRead(m_generation, pipe); }
  bool HeldWhenWriteTaken(uint8_t pipe, uint64_t* bytes) override {
    return m_unit->HostHeldWhenWriteTaken(m_generation, pipe, bytes);
  }

  std::string PlaybackPath() const override { return m_unit->PlaybackPath(); }

 private:
  // A transfer's limit: its time-out, and the cancel at the library's bound for it (none without one).
  static TransferLimit Limit(uint32_t timeoutMs) {
    TransferLimit limit{timeoutMs};
    // A time-out of 1000 ms, for example, asks the library's bound for 1000000 us; UINT64_MAX
    // means no bound, and cancelAtUs keeps its default.
    if (const uint64_t bound = usb::TransferBoundUs(uint64_t{timeoutMs} * 1000); bound != UINT64_MAX)
      limit.cancelAtUs = platform::NowUs() + bound;
    return limit;
  }

  std::shared_ptr<EmulatedUnit> m_unit;
  const uint64_t m_generation;
  EmulatedUnit::HostPipeState m_pipes;
  std::atomic<uint32_t> m_timeoutMs[256];
};

class SlotPlace final : public usb::UnitPlace {
 public:
  SlotPlace(std::shared_ptr<EmulatedUnit> unit, size_t slot, uint64_t generation)
      : m_unit(std::move(unit)), m_slot(slot), m_generation(generation) {}
  // As a real unit's place reads: bus 1, the port after the slot (a unit plugged in again
  // there is another unit, but its place reads the same).
  std::string Text() const override { return "bus 1 port " + std::to_string(m_slot + 1); }
  // As the bus's dfu-util lists it.
  std::string PortPath() const override { return "1-" + std::to_string(m_slot + 1); }
  bool SameUnit(const usb::UnitPlace& other) const override {
    const auto* at = dynamic_cast<const SlotPlace*>(&other);
    // Slot and object alone are not enough: a unit replugged in the same slot has a new generation
    // and is another unit.
    return at != nullptr && at->m_unit == m_unit && at->m_slot == m_slot && at->m_generation == m_generation;
  }
  const std::shared_ptr<EmulatedUnit> m_unit;
  const size_t m_slot;
  const uint64_t m_generation;
};

}  // namespace

std::unique_ptr<usb::UsbDevice> OpenEmulated(std::shared_ptr<EmulatedUnit> unit) {
  if (!unit) return nullptr;
  // The generation is read before the claim, so the handle stays tied to the generation it claimed
  // and dies with it.
  const uint64_t generation = unit->Generation();
  if (!unit->HostClaim(generation)) return nullptr;
  return std::make_unique<EmulatedDevice>(std::move(unit), generation);
}

EmulatedBus::EmulatedBus(std::vector<std::shared_ptr<EmulatedUnit>> units) {
  for (auto& u : units)
    if (u) Add(std::move(u));
}

size_t EmulatedBus::Add(std::shared_ptr<EmulatedUnit> unit) {
  std::lock_guard lock(m_mutex);
  // A null unit still takes a position and a slot, but is never connected to the sync line.
  if (unit) {
    m_syncLine->Connect(unit);
    unit->SetSyncLine(m_syncLine);
  }
  m_units.push_back(std::move(unit));
  // Slot numbers grow from the last one: slots 0, 1, 2 with position 1 removed become 0, 2, and
  // the next unit gets slot 3.
  m_slots.push_back(m_slots.empty() ? 0 : m_slots.back() + 1);
  return m_units.size() - 1;
}

bool EmulatedBus::Remove(size_t position) {
  std::shared_ptr<EmulatedUnit> unit;
  {
    std::lock_guard lock(m_mutex);
    if (position >= m_units.size()) return false;
    unit = m_units[position];
    m_units.erase(m_units.begin() + std::ptrdiff_t(position));
    m_slots.erase(m_slots.begin() + std::ptrdiff_t(position));
  }
  // The unit is unplugged after the lock is released, so the unit's own unplug work runs without
  // the bus mutex.
  if (unit) unit->Unplug();
  return true;
}

bool EmulatedBus::Unplug(size_t position) {
  auto unit = Unit(position);
  if (!unit) return false;
  unit->Unplug();
  return true;
}

bool EmulatedBus::Replug(size_t position, std::optional<uint16_t> productId) {
  auto unit = Unit(position);
  if (!unit) return false;
  unit->Replug(productId);
  return true;
}

bool EmulatedBus::HoldElsewhere(size_t position, bool held) {
  std::lock_guard lock(m_mutex);
  if (position >= m_units.size() || !m_units[position]) return false;
  // The hold is kept by slot number, so it stays with the slot when removals shift positions.
  if (held)
    m_heldSlots.insert(m_slots[position]);
  else
    m_heldSlots.erase(m_slots[position]);
  return true;
}

std::shared_ptr<EmulatedUnit> EmulatedBus::Unit(size_t position) const {
  std::lock_guard lock(m_mutex);
  return position < m_units.size() ? m_units[position] : nullptr;
}

size_t EmulatedBus::Size() const {
  std::lock_guard lock(m_mutex);
  return m_units.size();
}

size_t EmulatedBus::CountDevices() {
  std::lock_guard lock(m_mutex);
  size_t n = 0;
  for (const auto& u : m_units)
    if (u && u->Plugged()) ++n;
  return n;
}

// The caller holds m_mutex. The index counts plugged units only: with A unplugged and B, C
// plugged, index 1 finds C.
std::shared_ptr<EmulatedUnit> EmulatedBus::PluggedLocked(size_t index, size_t* slot) const {
  for (size_t k = 0; k < m_units.size(); ++k) {
    if (!m_units[k] || !m_units[k]->Plugged()) continue;
    if (index-- == 0) {
      if (slot != nullptr) *slot = m_slots[k];
      return m_units[k];
    }
  }
  return nullptr;
}

std::unique_ptr<usb::UsbDevice> EmulatedBus::Open(size_t index) {
  std::shared_ptr<EmulatedUnit> unit;
  {
    std::lock_guard lock(m_mutex);
    size_t slot = 0;
    unit = PluggedLocked(index, &slot);
    // When the index finds no unit, OpenEmulated gets null and returns null.
    if (m_heldSlots.contains(slot)) return nullptr;
  }
  return OpenEmulated(std::move(unit));
}

std::string EmulatedBus::Name() const { return "emulated"; }

platform::ProcessRunner EmulatedBus::FirmwareTool() {
  return [this](const std::vector<std::string>& argv, uint32_t) {
    // Every command line but the two handled below reports as started with exit status 1.
    platform::ProcessResult r;
    r.started = true;
    r.exitStatus = 1;
    if (argv.size() == 2 && argv[1] == "-l") {
      r.exitStatus = 0;
      for (size_t i = 0; i < Size(); ++i) {
        const std::shared_ptr<EmulatedUnit> unit = Unit(i);
        if (unit == nullptr || !unit->Plugged() || !unit->InFirmwareDownload()) continue;
        size_t slot = i;
        {
          std::lock_guard lock(m_mutex);
          if (i < m_slots.size()) slot = m_slots[i];
        }
        char line[160];
        // devnum is the position plus one, while the path comes from the slot number, so the two
        // can differ after a removal.
        std::snprintf(line, sizeof line,
                      "Found DFU: [%04x:%04x] ver=0200, devnum=%zu, cfg=1, intf=0, path=\"1-%zu\", alt=0, "
                      "name=\"@Flash\"",
                      usb::kVendorId, unit->ProductId(), i + 1, slot + 1);
        r.out.emplace_back(line);
      }
      return r;
    }
    if (argv.size() == 5 && argv[1] == "-n" && argv[3] == "-D") {
      size_t devnum = 0;
      // Any character that is not a digit, or a value already at 100000, sets devnum back to zero,
      // and devnum 0 opens no unit; "3", for example, names position 2.
      for (const char c : argv[2]) devnum = c >= '0' && c <= '9' && devnum < 100000 ? devnum * 10 + size_t(c - '0') : 0;
      const std::shared_ptr<EmulatedUnit> unit = devnum > 0 ? Unit(devnum - 1) : nullptr;
      std::ifstream image(argv[4], std::ios::binary);
      const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(image)), std::istreambuf_iterator<char>());
      // The download succeeds only when the unit is plugged and in firmware download, the image
      // file opened and is not empty, and the unit takes the image.
      if (unit != nullptr && unit->Plugged() && unit->InFirmwareDownload() && image && !bytes.empty() &&
          unit->TakeFirmwareImage(bytes))
        r.exitStatus = 0;
    }
    return r;
  };
}

std::shared_ptr<const usb::UnitPlace> EmulatedBus::PlaceOf(size_t index) {
  std::lock_guard lock(m_mutex);
  size_t slot = 0;
  std::shared_ptr<EmulatedUnit> unit = PluggedLocked(index, &slot);
  if (!unit) return nullptr;
  // The place pins the generation seen now, so it stops matching after an unplug or replug.
  const uint64_t generation = unit->Generation();
  return std::make_shared<SlotPlace>(std::move(unit), slot, generation);
}

std::vector<std::shared_ptr<const usb::UnitPlace>> EmulatedBus::Places() {
  std::lock_guard lock(m_mutex);
  std::vector<std::shared_ptr<const usb::UnitPlace>> out;
  for (size_t k = 0; k < m_units.size(); ++k)
    if (m_units[k] && m_units[k]->Plugged())
      out.push_back(std::make_shared<SlotPlace>(m_units[k], m_slots[k], m_units[k]->Generation()));
  return out;
}

std::shared_ptr<EmulatedUnit> EmulatedBus::AtPlace(const usb::UnitPlace& place) const {
  const auto* at = dynamic_cast<const SlotPlace*>(&place);
  if (at == nullptr) return nullptr;
  std::lock_guard lock(m_mutex);
  // A place is held only when its unit is still in the same slot, still plugged, and still in the
  // generation the place was made in.
  for (size_t k = 0; k < m_units.size(); ++k)
    if (m_slots[k] == at->m_slot && m_units[k] == at->m_unit && at->m_unit->Plugged() &&
        at->m_unit->Generation() == at->m_generation)
      return at->m_unit;
  return nullptr;
}

std::unique_ptr<usb::UsbDevice> EmulatedBus::OpenAt(const usb::UnitPlace& place, usb::PlaceOpen* outcome) {
  // An emulated unit opens whenever it is plugged and no other program or handle holds it.
  if (outcome != nullptr) *outcome = usb::PlaceOpen::kGone;
  std::shared_ptr<EmulatedUnit> unit = AtPlace(place);
  if (!unit) return nullptr;
  const auto& at = static_cast<const SlotPlace&>(place);
  {
    // A unit another program holds is there, but its interface cannot be claimed.
    std::lock_guard lock(m_mutex);
    if (m_heldSlots.contains(at.m_slot)) {
      if (outcome != nullptr) *outcome = usb::PlaceOpen::kRefused;
      return nullptr;
    }
  }
  std::unique_ptr<usb::UsbDevice> device = OpenEmulated(unit);
  // A handle opened across an unplug and replug belongs to the new generation: not this place.
  const bool here = unit->Plugged() && unit->Generation() == at.m_generation;
  if (!device || !here) {
    // Still here, its interface held by another handle: busy, as usbfs answers.
    if (!device && here && outcome != nullptr) *outcome = usb::PlaceOpen::kRefused;
    return nullptr;
  }
  if (outcome != nullptr) *outcome = usb::PlaceOpen::kOpened;
  return device;
}

// Holds uses the same test as AtPlace: same slot, same unit, still plugged, same generation.
bool EmulatedBus::Holds(const usb::UnitPlace& place) { return AtPlace(place) != nullptr; }

}  // namespace qlt::emu
