#include "emulator/EmulatedBus.h"

#include <atomic>

namespace qlt::emu {

namespace {

// A host's open handle on an emulated unit. It remembers the unit's generation at open, so
// an unplug (or a replug) kills it for good.
class EmulatedDevice final : public usb::UsbDevice {
 public:
  explicit EmulatedDevice(std::shared_ptr<EmulatedUnit> unit) : m_unit(std::move(unit)), m_generation(m_unit->Generation()) {
    for (auto& t : m_timeoutMs) t.store(0, std::memory_order_relaxed);
  }

  qlt::CheckedBool GetDeviceDescriptor(usb::DeviceDescriptor& out) override { return m_unit->HostDescriptor(m_generation, out); }

  qlt::CheckedBool SetPipeTimeout(uint8_t pipe, uint32_t ms) override {
    if (!m_unit->Plugged() || m_unit->Generation() != m_generation) return false;
    m_timeoutMs[pipe].store(ms, std::memory_order_relaxed);
    return true;
  }

  qlt::CheckedBool ControlTransfer(const usb::UsbSetupPacket& setup, uint8_t* data, uint32_t* transferred) override {
    return m_unit->HostControl(m_generation, setup, data, transferred);
  }

  qlt::CheckedBool ReadPipe(uint8_t pipe, uint8_t* buffer, uint32_t length, uint32_t* transferred) override {
    return m_unit->HostRead(m_generation, m_pipes, pipe, buffer, length,
                            m_timeoutMs[pipe].load(std::memory_order_relaxed), transferred);
  }

  qlt::CheckedBool WritePipe(uint8_t pipe, const uint8_t* data, uint32_t length, uint32_t* transferred) override {
    return m_unit->HostWrite(m_generation, pipe, data, length, transferred);
  }

  qlt::CheckedBool ResetPipe(uint8_t pipe) override {
    m_pipes.aborted[pipe].store(false, std::memory_order_release);
    return m_unit->HostResetPipe(m_generation, pipe);
  }

  void AbortPipe(uint8_t pipe) override {
    m_pipes.aborted[pipe].store(true, std::memory_order_release);
    m_unit->WakeReaders();
  }

  bool NothingToRead(uint8_t pipe) override { return m_unit->HostNothingToRead(m_generation, pipe); }

  std::string PlaybackPath() const override { return m_unit->PlaybackPath(); }

 private:
  std::shared_ptr<EmulatedUnit> m_unit;
  const uint64_t m_generation;
  EmulatedUnit::HostPipeState m_pipes;
  std::atomic<uint32_t> m_timeoutMs[256];
};

}  // namespace

std::unique_ptr<usb::UsbDevice> OpenEmulated(std::shared_ptr<EmulatedUnit> unit) {
  if (!unit || !unit->Plugged()) return nullptr;
  return std::make_unique<EmulatedDevice>(std::move(unit));
}

EmulatedBus::EmulatedBus(std::vector<std::shared_ptr<EmulatedUnit>> units) {
  for (auto& u : units)
    if (u) Add(std::move(u));
}

size_t EmulatedBus::Add(std::shared_ptr<EmulatedUnit> unit) {
  std::lock_guard lock(m_mutex);
  if (unit) {
    m_syncLine->Connect(unit);
    unit->SetSyncLine(m_syncLine);
  }
  m_units.push_back(std::move(unit));
  return m_units.size() - 1;
}

bool EmulatedBus::Remove(size_t position) {
  std::shared_ptr<EmulatedUnit> unit;
  {
    std::lock_guard lock(m_mutex);
    if (position >= m_units.size()) return false;
    unit = m_units[position];
    m_units.erase(m_units.begin() + std::ptrdiff_t(position));
  }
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

std::unique_ptr<usb::UsbDevice> EmulatedBus::Open(size_t index) {
  std::shared_ptr<EmulatedUnit> unit;
  {
    std::lock_guard lock(m_mutex);
    for (const auto& u : m_units) {
      if (!u || !u->Plugged()) continue;
      if (index == 0) {
        unit = u;
        break;
      }
      --index;
    }
  }
  return OpenEmulated(std::move(unit));
}

std::string EmulatedBus::Name() const { return "emulated"; }

}  // namespace qlt::emu
