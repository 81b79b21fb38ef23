#include "platform/usb/UsbBackend.h"

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "platform/Lifetime.h"
#include "platform/Trace.h"

namespace qlt::usb {

namespace {

std::atomic<EmulatedBusMaker> g_busMaker{nullptr};

struct Selection {
  std::mutex mutex;
  std::shared_ptr<UsbBackend> backend;  // installed or selected; null = select on next use
};

// Never destroyed, nor the backend it holds: a search or a unit's reader thread may still use it
// while the process exits. A forked child selects a backend of its own: the one it inherited
// holds the parent's session and open units, which the child must not touch.
Selection* g_state = new Selection;
Selection& State() { return *g_state; }

void AfterForkInChild() {
  platform::KeepInherited(g_state);
  g_state = new Selection;
}
[[maybe_unused]] const int g_forksWatched = pthread_atfork(nullptr, nullptr, &AfterForkInChild);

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
