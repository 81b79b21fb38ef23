#include "platform/usb/UsbBackend.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "platform/Trace.h"

namespace qlt::usb {

namespace {

std::atomic<EmulatedBusMaker> g_busMaker{nullptr};

struct Selection {
  std::mutex mutex;
  std::shared_ptr<UsbBackend> backend;  // installed or selected; null = select on next use
};

// Never destroyed, nor the backend it holds: a search or a unit's reader thread may still use it
// while the process exits.
Selection& State() {
  static Selection& s = *new Selection;
  return s;
}

// The default backend: an emulated bus when QLTDAQ_EMULATE names units, else libusb.
std::shared_ptr<UsbBackend> SelectDefault() {
  const char* names = std::getenv("QLTDAQ_EMULATE");
  if (names != nullptr && names[0] != '\0') {
    if (EmulatedBusMaker maker = g_busMaker.load(std::memory_order_acquire)) {
      if (auto bus = maker(names)) return bus;
    }
    platform::Trace("USB: QLTDAQ_EMULATE is set but no emulated bus is available; using libusb\n");
  }
  return MakeLibusbBackend();
}

}  // namespace

void SetEmulatedBusMaker(EmulatedBusMaker maker) { g_busMaker.store(maker, std::memory_order_release); }

std::shared_ptr<UsbBackend> BackendShared() {
  Selection& s = State();
  std::lock_guard lock(s.mutex);
  if (!s.backend) s.backend = SelectDefault();
  return s.backend;
}

UsbBackend& Backend() { return *BackendShared(); }

void SetBackend(std::shared_ptr<UsbBackend> backend) {
  Selection& s = State();
  std::shared_ptr<UsbBackend> old;
  {
    std::lock_guard lock(s.mutex);
    old = std::move(s.backend);
    s.backend = std::move(backend);
  }
  // `old` is released outside the lock: a backend's destructor may take time (libusb exit).
}

}  // namespace qlt::usb
