#include <libusb.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/Trace.h"
#include "platform/usb/UsbBackend.h"

namespace qlt::usb {

namespace {

// One libusb session, shared by the backend and every handle it opened.
struct Session {
  libusb_context* ctx = nullptr;
  ~Session() {
    if (ctx) libusb_exit(ctx);
  }
};

// One transfer with everything libusb and the bus may still write into: the transfer, its end
// flag (set by Done on whichever thread handles the events) and a buffer of its own. Its caller
// frees it once it ended; one the library gave up is kept by its device until libusb ends it or
// the handle closes.
struct Flight {
  libusb_transfer* t = nullptr;
  int done = 0;
  std::vector<uint8_t> buffer;
  Flight() = default;
  Flight(const Flight&) = delete;
  Flight& operator=(const Flight&) = delete;
  ~Flight() {
    if (t != nullptr) libusb_free_transfer(t);
  }
  bool Ended() const { return __atomic_load_n(&done, __ATOMIC_ACQUIRE) != 0; }
};

class LibusbDevice final : public UsbDevice {
 public:
  LibusbDevice(std::shared_ptr<Session> session, libusb_device* dev, libusb_device_handle* handle)
      : m_session(std::move(session)), m_dev(libusb_ref_device(dev)), m_handle(handle) {
    for (auto& t : m_timeoutMs) t.store(0, std::memory_order_relaxed);
    for (auto& a : m_aborted) a.store(false, std::memory_order_relaxed);
    for (auto& p : m_packetSize) p.store(0, std::memory_order_relaxed);
  }

  ~LibusbDevice() override {
    libusb_release_interface(m_handle, 0);
    // The close takes every transfer of the handle off libusb's list and the kernel ends them
    // with the node's file: only then are the ones given up freed.
    libusb_close(m_handle);
    {
      std::lock_guard lock(m_givenUpMutex);
      m_givenUp.clear();
    }
    libusb_unref_device(m_dev);
  }

  // libusb keeps the descriptor it read at enumeration after the unit has gone, so the device
  // node is asked first: a unit that has left the bus (or whose port another unit took) fails
  // the read as the emulated bus does. The node's driver query is answered by the kernel at
  // once, with no request on the unit's bus, and fails with "no device" only when it has gone.
  // A request of this handle the unit already answered with "no device" says so too.
  qlt::CheckedBool GetDeviceDescriptor(DeviceDescriptor& out) override {
    if (m_noDevice.load(std::memory_order_acquire)) return false;
    if (Note(libusb_kernel_driver_active(m_handle, 0)) == LIBUSB_ERROR_NO_DEVICE) return false;
    libusb_device_descriptor d{};
    if (libusb_get_device_descriptor(m_dev, &d) != 0) return false;
    const uint8_t bytes[18] = {d.bLength,
                               d.bDescriptorType,
                               uint8_t(d.bcdUSB),
                               uint8_t(d.bcdUSB >> 8),
                               d.bDeviceClass,
                               d.bDeviceSubClass,
                               d.bDeviceProtocol,
                               d.bMaxPacketSize0,
                               uint8_t(d.idVendor),
                               uint8_t(d.idVendor >> 8),
                               uint8_t(d.idProduct),
                               uint8_t(d.idProduct >> 8),
                               uint8_t(d.bcdDevice),
                               uint8_t(d.bcdDevice >> 8),
                               d.iManufacturer,
                               d.iProduct,
                               d.iSerialNumber,
                               d.bNumConfigurations};
    std::memcpy(out.bytes, bytes, sizeof bytes);
    return true;
  }

  qlt::CheckedBool SetPipeTimeout(uint8_t pipe, uint32_t ms) override {
    m_timeoutMs[pipe].store(ms, std::memory_order_relaxed);
    return true;
  }

  qlt::CheckedBool ControlTransfer(const UsbSetupPacket& setup, uint8_t* data, uint32_t* transferred) override {
    if (transferred) *transferred = 0;
    if (setup.wLength > 0 && data == nullptr) return false;
    const bool in = (setup.bmRequestType & LIBUSB_ENDPOINT_IN) != 0;
    auto f = NewFlight(LIBUSB_CONTROL_SETUP_SIZE + size_t(setup.wLength));
    if (f == nullptr) return false;
    libusb_fill_control_setup(f->buffer.data(), setup.bmRequestType, setup.bRequest, setup.wValue, setup.wIndex,
                              setup.wLength);
    if (!in && setup.wLength > 0) std::memcpy(f->buffer.data() + LIBUSB_CONTROL_SETUP_SIZE, data, setup.wLength);
    libusb_fill_control_transfer(f->t, m_handle, f->buffer.data(), &LibusbDevice::Done, &f->done, kControlTimeoutMs);
    const bool ok = Run(f);
    if (f == nullptr) return false;  // given up: its buffer stays with the device
    const uint32_t got = uint32_t(std::clamp(f->t->actual_length, 0, int(setup.wLength)));
    if (!ok) return false;
    if (in && got > 0) std::memcpy(data, f->buffer.data() + LIBUSB_CONTROL_SETUP_SIZE, got);
    if (transferred) *transferred = got;
    return true;
  }

  // A read ends on a full buffer or a short packet. An ask that is not a whole number of
  // packets is read as whole packets into a side buffer (a packet never overflows the
  // host's buffer); what the host did not ask for is kept for its next read.
  qlt::CheckedBool ReadPipe(uint8_t pipe, uint8_t* buffer, uint32_t length, uint32_t* transferred) override {
    if (transferred) *transferred = 0;
    if (length > 0 && buffer == nullptr) return false;
    if (m_aborted[pipe].load(std::memory_order_acquire)) return false;
    // Nothing asked, nothing to wait for (a zero-length IN transfer would block until the
    // unit's next packet or the timeout).
    if (length == 0) return true;
    uint32_t got = 0;
    {
      std::lock_guard lock(m_remainderMutex);
      Remainder& r = m_remainder[RemainderSlot(pipe)];
      if (r.offset < r.bytes.size()) {
        const size_t n = std::min<size_t>(r.bytes.size() - r.offset, length);
        std::memcpy(buffer, r.bytes.data() + r.offset, n);
        r.offset += n;
        got = uint32_t(n);
        const bool drained = r.offset == r.bytes.size();
        const bool endedShort = r.endedShort;
        if (drained) r = Remainder{};
        if (got == length || (drained && endedShort)) {
          if (transferred) *transferred = got;
          return true;
        }
      }
    }
    const uint32_t want = length - got;
    const uint32_t mps = PacketSize(pipe);
    uint32_t n = 0;
    bool ok;
    if (want % mps == 0) {
      ok = Transfer(pipe, buffer + got, want, &n);
      got += n;
    } else {
      const uint32_t ask = (want / mps + 1) * mps;
      std::vector<uint8_t> side(ask, 0);
      ok = Transfer(pipe, side.data(), ask, &n);
      const uint32_t take = std::min(n, want);
      std::memcpy(buffer + got, side.data(), take);
      got += take;
      if (n > want) {
        std::lock_guard lock(m_remainderMutex);
        Remainder& r = m_remainder[RemainderSlot(pipe)];
        r.bytes.assign(side.begin() + want, side.begin() + n);
        r.offset = 0;
        r.endedShort = ok && n < ask;
      }
    }
    if (transferred) *transferred = got;
    return ok;
  }

  qlt::CheckedBool WritePipe(uint8_t pipe, const uint8_t* data, uint32_t length, uint32_t* transferred) override {
    if (transferred) *transferred = 0;
    if (length > 0 && data == nullptr) return false;
    auto f = NewFlight(length);
    if (f == nullptr) return false;
    if (length > 0) std::memcpy(f->buffer.data(), data, length);
    libusb_fill_bulk_transfer(f->t, m_handle, pipe, f->buffer.data(), int(length), &LibusbDevice::Done, &f->done,
                              m_timeoutMs[pipe].load(std::memory_order_relaxed));
    const bool ok = Run(f);
    if (f == nullptr) return false;  // given up: its buffer stays with the device
    const uint32_t n = uint32_t(std::max(f->t->actual_length, 0));
    if (transferred) *transferred = n;
    return ok && n == length;
  }

  qlt::CheckedBool ResetPipe(uint8_t pipe) override {
    m_aborted[pipe].store(false, std::memory_order_release);
    {
      std::lock_guard lock(m_remainderMutex);
      m_remainder[RemainderSlot(pipe)] = Remainder{};
    }
    return Note(libusb_clear_halt(m_handle, pipe)) == 0;
  }

  void AbortPipe(uint8_t pipe) override {
    m_aborted[pipe].store(true, std::memory_order_release);
    std::lock_guard lock(m_activeMutex);
    if (m_active[pipe] != nullptr) libusb_cancel_transfer(m_active[pipe]);
  }

  bool TransfersOut() override {
    std::lock_guard lock(m_givenUpMutex);
    ReapLocked();
    return !m_givenUp.empty();
  }

 private:
  struct Remainder {
    std::vector<uint8_t> bytes;
    size_t offset = 0;
    bool endedShort = false;
  };

  // Keeps a "no device" answer: the unit has left the bus, and this handle reaches it no more.
  int Note(int rc) {
    if (rc == LIBUSB_ERROR_NO_DEVICE) m_noDevice.store(true, std::memory_order_release);
    return rc;
  }

  // One remainder per endpoint number and direction (IN 0x82 and OUT 0x02 are different pipes).
  static size_t RemainderSlot(uint8_t pipe) { return (pipe & 0x0F) | ((pipe & 0x80) >> 3); }

  uint32_t PacketSize(uint8_t pipe) {
    uint16_t size = m_packetSize[pipe].load(std::memory_order_relaxed);
    if (size == 0) {
      const int s = libusb_get_max_packet_size(m_dev, pipe);
      size = s > 0 ? uint16_t(s) : 64;
      m_packetSize[pipe].store(size, std::memory_order_relaxed);
    }
    return size;
  }

  // The transfer completes on whichever thread handles libusb's events (another pipe's caller
  // may), so its flag is stored and read atomically.
  static void LIBUSB_CALL Done(libusb_transfer* t) {
    __atomic_store_n(static_cast<int*>(t->user_data), 1, __ATOMIC_RELEASE);
  }

  // A transfer with a zeroed buffer of `length` bytes of its own; null when there is no memory.
  // The transfers given up that have ended since are freed first.
  std::unique_ptr<Flight> NewFlight(size_t length) {
    {
      std::lock_guard lock(m_givenUpMutex);
      ReapLocked();
    }
    try {
      auto f = std::make_unique<Flight>();
      f->buffer.assign(length, 0);
      f->t = libusb_alloc_transfer(0);
      return f->t != nullptr ? std::move(f) : nullptr;
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }

  // Frees the transfers given up that libusb has ended: it touches none after its callback.
  void ReapLocked() {
    std::erase_if(m_givenUp, [](const std::unique_ptr<Flight>& f) { return f->Ended(); });
  }

  // One bulk IN transfer into a buffer of its own, cancelled when the pipe is aborted: a read
  // given up leaves nothing of the caller's for the bus to write into.
  bool Transfer(uint8_t pipe, uint8_t* buffer, uint32_t length, uint32_t* n) {
    *n = 0;
    auto f = NewFlight(length);
    if (f == nullptr) return false;
    libusb_transfer* t = f->t;
    libusb_fill_bulk_transfer(t, m_handle, pipe, f->buffer.data(), int(length), &LibusbDevice::Done, &f->done,
                              m_timeoutMs[pipe].load(std::memory_order_relaxed));
    if (Note(libusb_submit_transfer(t)) != 0) return false;
    {
      std::lock_guard lock(m_activeMutex);
      m_active[pipe] = t;
      if (m_aborted[pipe].load(std::memory_order_acquire)) libusb_cancel_transfer(t);
    }
    const bool ok = Await(f);
    {
      std::lock_guard lock(m_activeMutex);
      m_active[pipe] = nullptr;
    }
    if (f == nullptr) return false;  // given up
    *n = std::min(uint32_t(std::max(t->actual_length, 0)), length);
    if (*n > 0) std::memcpy(buffer, f->buffer.data(), *n);
    return ok;
  }

  // Every transfer goes out asynchronously and is waited for here, never through libusb's
  // synchronous calls: those mark their end in a plain int that the thread handling the events
  // (another pipe's or another unit's caller may) writes and the caller reads unordered, so the
  // caller could free a transfer that thread still releases. Done's flag is atomic: what that
  // thread did to the transfer is seen before the caller reads or frees it.
  // Submits the transfer of `f` (its user data f->done, its callback Done) and waits for its end;
  // true when it completed. A transfer given up goes to the device and `f` is null after.
  bool Run(std::unique_ptr<Flight>& f) {
    if (Note(libusb_submit_transfer(f->t)) != 0) return false;
    return Await(f);
  }

  // Handles libusb's events until the submitted transfer of `f` ended; true when it completed.
  // The wait keeps the library's bound whatever libusb's event handling and the bus meet: libusb
  // cancels the transfer at its time-out; one not ended half the grace past it (an event loop
  // whose time-out did not act) is cancelled here, as one whose event handling fails is at once;
  // one still not ended at the bound (TransferBoundUs: a bus that does not end the cancel) is
  // given up. The call fails then, and the transfer with its buffer stays with the device, which
  // frees it once libusb ended it or the handle closed; `f` is null after.
  bool Await(std::unique_ptr<Flight>& f) {
    libusb_transfer* t = f->t;
    const auto start = std::chrono::steady_clock::now();
    // A transfer set to wait for ever (a pipe time-out of 0) has no bound but its event handling.
    const uint64_t boundUs = TransferBoundUs(uint64_t{t->timeout} * 1000);
    const bool bounded = boundUs != UINT64_MAX;
    const auto bound = std::chrono::microseconds(bounded ? boundUs : 0);
    const auto cancelAt = bound - std::chrono::milliseconds(kCancelGraceMs / 2);
    bool cancelled = false;
    while (!f->Ended()) {
      timeval tv{0, 100000};
      const int rc = libusb_handle_events_timeout_completed(m_session->ctx, &tv, &f->done);
      if (f->Ended()) break;
      const bool failing = rc < 0 && rc != LIBUSB_ERROR_INTERRUPTED;
      const auto waited = std::chrono::steady_clock::now() - start;
      if (failing || (bounded && !cancelled && waited >= cancelAt)) {
        if (!cancelled) platform::Trace("USB: a transfer outlasted its time-out or its event handling failed: cancelled\n");
        libusb_cancel_transfer(t);
        cancelled = true;
      }
      if (bounded && waited >= bound) {
        platform::Trace("USB: a transfer did not end after its cancel: given up, still out until the unit's link closes\n");
        std::lock_guard lock(m_givenUpMutex);
        m_givenUp.push_back(std::move(f));
        return false;
      }
      // An event loop that keeps failing is not spun on.
      if (failing) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (t->status == LIBUSB_TRANSFER_NO_DEVICE) Note(LIBUSB_ERROR_NO_DEVICE);
    return t->status == LIBUSB_TRANSFER_COMPLETED;
  }

  std::shared_ptr<Session> m_session;
  libusb_device* m_dev;
  libusb_device_handle* m_handle;
  std::atomic<uint32_t> m_timeoutMs[256];
  std::atomic<bool> m_aborted[256];
  std::atomic<uint16_t> m_packetSize[256];
  std::mutex m_activeMutex;
  libusb_transfer* m_active[256] = {};
  std::mutex m_remainderMutex;
  Remainder m_remainder[32];
  std::atomic<bool> m_noDevice{false};  // a request was answered "no device"
  std::mutex m_givenUpMutex;
  std::vector<std::unique_ptr<Flight>> m_givenUp;  // transfers given up, not yet ended
};

// Bus and port path of a device ("bus 1 port 2.3").
std::string Where(libusb_device* dev) {
  std::string where = "bus " + std::to_string(libusb_get_bus_number(dev)) + " port ";
  uint8_t ports[8] = {};
  const int depth = libusb_get_port_numbers(dev, ports, int(sizeof ports));
  for (int i = 0; i < depth; ++i) where += (i ? "." : "") + std::to_string(ports[i]);
  return where;
}

// A unit's place: its bus and port path, and the device libusb made for it there (referenced,
// so no later device takes its address). A unit pulled and plugged in again is a new device.
class PortPlace final : public UnitPlace {
 public:
  PortPlace(std::shared_ptr<Session> session, libusb_device* dev)
      : m_session(std::move(session)), m_dev(libusb_ref_device(dev)), m_where(Where(dev)) {
    uint8_t ports[8] = {};
    const int depth = libusb_get_port_numbers(dev, ports, int(sizeof ports));
    m_portPath = std::to_string(libusb_get_bus_number(dev)) + "-";
    for (int i = 0; i < depth; ++i) m_portPath += (i ? "." : "") + std::to_string(ports[i]);
  }
  ~PortPlace() override { libusb_unref_device(m_dev); }
  PortPlace(const PortPlace&) = delete;
  PortPlace& operator=(const PortPlace&) = delete;
  std::string Text() const override { return m_where; }
  std::string PortPath() const override { return m_portPath; }
  bool SameUnit(const UnitPlace& other) const override {
    const auto* at = dynamic_cast<const PortPlace*>(&other);
    return at != nullptr && at->m_session == m_session && at->m_dev == m_dev && at->m_where == m_where;
  }
  // `dev` is this place's device, still at its bus and port path.
  bool Is(const Session& session, libusb_device* dev) const {
    return &session == m_session.get() && dev == m_dev && Where(dev) == m_where;
  }

 private:
  std::shared_ptr<Session> m_session;
  libusb_device* m_dev;
  std::string m_where;
  std::string m_portPath;
};

class LibusbBackend final : public UsbBackend {
 public:
  size_t CountDevices() override {
    auto session = GetSession();
    if (!session) return 0;
    auto list = Units(*session);
    const size_t n = list.size();
    for (auto* d : list) libusb_unref_device(d);
    return n;
  }

  std::unique_ptr<UsbDevice> Open(size_t index) override {
    auto session = GetSession();
    if (!session) return nullptr;
    auto list = Units(*session);
    PlaceOpen met = PlaceOpen::kGone;
    std::unique_ptr<UsbDevice> out = index < list.size() ? OpenDevice(session, list[index], met) : nullptr;
    for (auto* d : list) libusb_unref_device(d);
    return out;
  }

  std::string Name() const override { return "libusb"; }

  std::shared_ptr<const UnitPlace> PlaceOf(size_t index) override {
    auto session = GetSession();
    if (!session) return nullptr;
    auto list = Units(*session);
    std::shared_ptr<const UnitPlace> out = index < list.size() ? std::make_shared<PortPlace>(session, list[index]) : nullptr;
    for (auto* d : list) libusb_unref_device(d);
    return out;
  }

  std::vector<std::shared_ptr<const UnitPlace>> Places() override {
    std::vector<std::shared_ptr<const UnitPlace>> out;
    auto session = GetSession();
    if (!session) return out;
    auto list = Units(*session);
    for (auto* d : list) out.push_back(std::make_shared<PortPlace>(session, d));
    for (auto* d : list) libusb_unref_device(d);
    return out;
  }

  std::unique_ptr<UsbDevice> OpenAt(const UnitPlace& place, PlaceOpen* outcome) override {
    PlaceOpen met = PlaceOpen::kGone;
    std::unique_ptr<UsbDevice> out;
    if (auto session = GetSession()) {
      auto list = Units(*session);
      if (libusb_device* dev = Find(*session, list, place)) out = OpenDevice(session, dev, met);
      for (auto* d : list) libusb_unref_device(d);
    }
    if (outcome != nullptr) *outcome = met;
    return out;
  }

  // libusb's list changes only when its event thread has handled a unit's removal, so a unit
  // still listed is asked through its node, which the kernel answers at once and without a
  // request on the unit's bus: "no device" when it has gone. A node that cannot be opened (no
  // access) cannot be asked: the list decides.
  bool Holds(const UnitPlace& place) override {
    auto session = GetSession();
    if (!session) return false;
    auto list = Units(*session);
    bool held = false;
    if (libusb_device* dev = Find(*session, list, place)) {
      libusb_device_handle* h = nullptr;
      const int opened = libusb_open(dev, &h);
      held = opened != LIBUSB_ERROR_NO_DEVICE;
      if (opened == 0) {
        held = libusb_kernel_driver_active(h, 0) != LIBUSB_ERROR_NO_DEVICE;
        libusb_close(h);
      }
    }
    for (auto* d : list) libusb_unref_device(d);
    return held;
  }

 private:
  // The device of `place` in `list`; null when it is not there.
  static libusb_device* Find(const Session& session, const std::vector<libusb_device*>& list, const UnitPlace& place) {
    const auto* at = dynamic_cast<const PortPlace*>(&place);
    if (at == nullptr) return nullptr;
    for (libusb_device* dev : list)
      if (at->Is(session, dev)) return dev;
    return nullptr;
  }

  // Opens and claims `dev`; `outcome` says what the open met (gone when the unit answered the
  // open or the claim with "no device").
  static std::unique_ptr<UsbDevice> OpenDevice(const std::shared_ptr<Session>& session, libusb_device* dev,
                                               PlaceOpen& outcome) {
    libusb_device_handle* h = nullptr;
    const int opened = libusb_open(dev, &h);
    if (opened != 0) {
      outcome = opened == LIBUSB_ERROR_NO_DEVICE ? PlaceOpen::kGone : PlaceOpen::kRefused;
      TraceOpenFailure(dev, "opening", opened);
      return nullptr;
    }
    libusb_set_auto_detach_kernel_driver(h, 1);
    const int claimed = libusb_claim_interface(h, 0);
    if (claimed != 0) {
      outcome = claimed == LIBUSB_ERROR_NO_DEVICE ? PlaceOpen::kGone : PlaceOpen::kRefused;
      TraceOpenFailure(dev, "claiming the interface of", claimed);
      libusb_close(h);
      return nullptr;
    }
    outcome = PlaceOpen::kOpened;
    return std::make_unique<LibusbDevice>(session, dev, h);
  }

  // A unit that was found but cannot be used: where it is, why, and for missing access rights
  // the rule that grants them.
  static void TraceOpenFailure(libusb_device* dev, const char* step, int error) {
    const std::string where = Where(dev);
    std::string line;
    if (error == LIBUSB_ERROR_NO_DEVICE)
      line = "USB: the unit on " + where + " answers \"no device\": it has left the bus\n";
    else if (error == LIBUSB_ERROR_BUSY)
      line = "USB: the unit on " + where + " is in use by another program; close that program and search again\n";
    else if (error == LIBUSB_ERROR_ACCESS)
      line = "USB: " + std::string(step) + " the unit on " + where +
             " failed: permission denied; install the udev rule 70-qltdaq.rules into /etc/udev/rules.d or "
             "/usr/lib/udev/rules.d (cmake --install does), reload the rules and plug the unit in again (the rule "
             "opens the unit to the user at the local seat and to members of the plugdev group)\n";
    else
      line = "USB: " + std::string(step) + " the unit on " + where + " failed: " + libusb_error_name(error) + "\n";
    platform::Trace(line);
  }

  std::shared_ptr<Session> GetSession() {
    std::lock_guard lock(m_mutex);
    if (!m_session && !m_initFailed) {
      auto s = std::make_shared<Session>();
      if (libusb_init(&s->ctx) == 0) {
        libusb_set_option(s->ctx, LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LOG_LEVEL_NONE);
        m_session = std::move(s);
      } else {
        s->ctx = nullptr;
        m_initFailed = true;
        platform::Trace("USB: libusb could not be initialised; no unit can be found\n");
      }
    }
    return m_session;
  }

  // The maker's units (referenced), ordered by bus number and port path.
  static std::vector<libusb_device*> Units(Session& session) {
    struct Entry {
      libusb_device* dev;
      uint8_t bus;
      std::vector<uint8_t> ports;
    };
    std::vector<Entry> found;
    libusb_device** all = nullptr;
    const ssize_t count = libusb_get_device_list(session.ctx, &all);
    for (ssize_t i = 0; i < count; ++i) {
      libusb_device_descriptor d{};
      if (libusb_get_device_descriptor(all[i], &d) != 0 || d.idVendor != kVendorId) continue;
      uint8_t ports[8] = {};
      const int depth = libusb_get_port_numbers(all[i], ports, int(sizeof ports));
      found.push_back({libusb_ref_device(all[i]), libusb_get_bus_number(all[i]),
                       std::vector<uint8_t>(ports, ports + std::max(depth, 0))});
    }
    if (all != nullptr) libusb_free_device_list(all, 1);
    std::sort(found.begin(), found.end(),
              [](const Entry& a, const Entry& b) { return a.bus != b.bus ? a.bus < b.bus : a.ports < b.ports; });
    std::vector<libusb_device*> out;
    out.reserve(found.size());
    for (auto& e : found) out.push_back(e.dev);
    return out;
  }

  std::mutex m_mutex;
  std::shared_ptr<Session> m_session;
  bool m_initFailed = false;
};

}  // namespace

std::shared_ptr<UsbBackend> MakeLibusbBackend() {
  return std::make_shared<LibusbBackend>();
}

}  // namespace qlt::usb
