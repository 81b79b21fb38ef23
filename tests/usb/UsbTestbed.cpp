#include "usb/UsbTestbed.h"

#include <linux/capability.h>
#include <sys/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <sys/syscall.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace qlt::test {

namespace {

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  char b[3];
  for (uint8_t v : bytes) {
    std::snprintf(b, sizeof b, "%02X", v);  // umockdev reads upper-case hex only
    out += b;
  }
  return out;
}

// Device descriptor, then one configuration with interface 0 holding the unit's two bulk pipes.
std::vector<uint8_t> Descriptors(const emu::EmulatedUnit& unit) {
  const usb::DeviceDescriptor d = unit.Descriptor();
  std::vector<uint8_t> out(d.bytes, d.bytes + 18);
  const emu::BulkPipes pipes = unit.Pipes();
  const uint16_t mps = unit.MaxPacketSize();
  const uint8_t config[] = {
      9, 2, 32, 0, 1, 1, 0, 0x80, 50,                                // configuration 1, 32 bytes
      9, 4, 0, 0, 2, 0xFF, 0, 0, 0,                                  // interface 0, vendor class
      7, 5, pipes.in, 2, uint8_t(mps), uint8_t(mps >> 8), 0,         // bulk IN
      7, 5, pipes.out, 2, uint8_t(mps), uint8_t(mps >> 8), 0};       // bulk OUT
  out.insert(out.end(), std::begin(config), std::end(config));
  return out;
}

// What umockdev_ioctl_data_resolve hands over: a reference of the caller's (the parent keeps its
// own until the ioctl completes), dropped here so that no transfer leaves an object behind.
struct Resolved {
  UMockdevIoctlData* data = nullptr;
  Resolved(UMockdevIoctlData* parent, size_t offset, size_t length)
      : data(umockdev_ioctl_data_resolve(parent, offset, length, nullptr)) {}
  ~Resolved() {
    if (data != nullptr) g_object_unref(data);
  }
  Resolved(const Resolved&) = delete;
  Resolved& operator=(const Resolved&) = delete;
  explicit operator bool() const { return data != nullptr; }
  UMockdevIoctlData* operator->() const { return data; }
};

}  // namespace

// The usbdevfs side of one unit: answers the node's ioctls. umockdev's one worker thread handles
// every node's ioctls, so nothing the unit takes time over runs there: control and bulk OUT URBs
// go out in order on a thread of the node's own (a unit that takes long over a write holds no
// other unit), and bulk IN URBs wait in order for the unit's data on another, so the ioctl
// handler never blocks.
class UsbdevfsBridge {
 public:
  explicit UsbdevfsBridge(std::shared_ptr<emu::EmulatedUnit> unit)
      : m_unit(std::move(unit)),
        m_generation(m_unit->Generation()),
        m_reader([this] { ReadLoop(); }),
        m_writer([this] { WriteLoop(); }) {}

  ~UsbdevfsBridge() {
    // The testbed detached the node first: an ioctl umockdev's worker is still handling ends
    // before the bridge goes (glib's own locks are not ones the thread checker sees).
    { std::lock_guard handling(m_handling); }
    {
      std::lock_guard lock(m_mutex);
      m_stop = true;
      for (auto& a : m_host.aborted) a.store(true);
      m_cancelWrite.store(true);
    }
    m_unit->WakeReaders();
    m_wake.notify_all();
    m_reader.join();
    m_writer.join();
    ReleaseLocked();
    for (UMockdevIoctlClient* file : m_files) g_object_unref(file);
  }

  void HoldElsewhere(bool held) { m_heldElsewhere.store(held); }
  void LeaveNextDiscardOpen() { m_leaveDiscardOpen.store(true); }

  static gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    auto* bridge = static_cast<UsbdevfsBridge*>(self);
    std::lock_guard handling(bridge->m_handling);
    bridge->Handle(client);
    return TRUE;
  }

 private:
  // One URB the host submitted: a copy of what the bridge needs, and its result. The client's
  // memory is written back only when the URB is reaped.
  struct Urb {
    const void* owner = nullptr;  // the handle (umockdev's client) that submitted it
    gulong address = 0;  // the URB's address in the client (DISCARDURB and REAPURB name it)
    uint8_t type = 0;
    uint8_t endpoint = 0;
    int length = 0;
    std::vector<uint8_t> data;  // the buffer: OUT and control bytes in, IN bytes out
    int status = 0;
    int actual = 0;
    bool In() const { return type == USBDEVFS_URB_TYPE_BULK && (endpoint & 0x80) != 0; }
  };

  bool Gone() const { return !m_unit->Plugged() || m_unit->Generation() != m_generation; }

  void Handle(UMockdevIoctlClient* client) {
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    auto done = [client](long result, int error) { umockdev_ioctl_client_complete(client, result, error); };
    EndClosedFiles(client);
    if (request == USBDEVFS_REAPURBNDELAY || request == USBDEVFS_REAPURB) return Reap(client, arg, done);
    if (Gone()) return done(-1, ENODEV);
    switch (request) {
      case USBDEVFS_GET_CAPABILITIES: {
        // One URB per transfer, whatever its length.
        const Resolved caps(arg, 0, sizeof(uint32_t));
        if (!caps) return done(-1, EFAULT);
        const uint32_t value = USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
        std::memcpy(caps->data, &value, sizeof value);
        return done(0, 0);
      }
      case USBDEVFS_DISCONNECT_CLAIM:
      case USBDEVFS_CLAIMINTERFACE:
        return Claim(client) ? done(0, 0) : done(-1, EBUSY);
      case USBDEVFS_RELEASEINTERFACE: {
        // Only the handle that holds the interface can release it.
        std::lock_guard lock(m_mutex);
        if (m_claimedBy != client) return done(-1, EINVAL);
        ReleaseLocked();
        return done(0, 0);
      }
      case USBDEVFS_SETINTERFACE:
      case USBDEVFS_SETCONFIGURATION:
        return done(0, 0);
      case USBDEVFS_GETDRIVER:
        return done(-1, ENODATA);  // no kernel driver is bound
      case USBDEVFS_CLEAR_HALT: {
        const Resolved ep(arg, 0, sizeof(unsigned));
        if (!ep) return done(-1, EFAULT);
        unsigned pipe = 0;
        std::memcpy(&pipe, ep->data, sizeof pipe);
        return m_unit->HostResetPipe(m_generation, uint8_t(pipe)) ? done(0, 0) : done(-1, Gone() ? ENODEV : EINVAL);
      }
      case USBDEVFS_SUBMITURB:
        return Submit(client, arg, done);
      case USBDEVFS_DISCARDURB: {
        gulong address = 0;
        std::memcpy(&address, arg->data, std::min<size_t>(sizeof address, size_t(arg->data_len)));
        return Discard(client, address) ? done(0, 0) : done(-1, EINVAL);
      }
      default:
        return done(-1, ENOTTY);
    }
  }

  // The unit's one interface is held by one handle at a time, as usbfs holds it: a claim by
  // another handle (of this process or of another program) is busy. A handle closed lets it go
  // (the bridge keeps a reference to the holder to see that). True when `client` holds it.
  bool Claim(UMockdevIoctlClient* client) {
    std::lock_guard lock(m_mutex);
    if (m_claimedBy != nullptr && m_claimedBy != client && !umockdev_ioctl_client_get_connected(m_claimedBy))
      ReleaseLocked();
    if (m_heldElsewhere.load() || (m_claimedBy != nullptr && m_claimedBy != client)) return false;
    if (m_claimedBy == nullptr) m_claimedBy = static_cast<UMockdevIoctlClient*>(g_object_ref(client));
    return true;
  }

  // usbfs ends every URB of a file as it closes, the one under way too: none of them is reaped,
  // and the unit takes none it had not taken. Done for the files that closed by the next ioctl on
  // the node (the bridge keeps a reference to each file that submitted one, to see that).
  void EndClosedFiles(UMockdevIoctlClient* client) {
    std::unique_lock lock(m_mutex);
    bool woken = false;
    std::erase_if(m_files, [&](UMockdevIoctlClient* file) {
      if (file == client || umockdev_ioctl_client_get_connected(file)) return false;
      woken = EndEveryUrbOfLocked(file) || woken;
      g_object_unref(file);
      return true;
    });
    if (std::find(m_files.begin(), m_files.end(), client) == m_files.end())
      m_files.push_back(static_cast<UMockdevIoctlClient*>(g_object_ref(client)));
    lock.unlock();
    if (woken) m_unit->WakeReaders();
  }

  void ReleaseLocked() {
    if (m_claimedBy != nullptr) g_object_unref(m_claimedBy);
    m_claimedBy = nullptr;
  }

  template <class Done>
  void Submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg, Done done) {
    const Resolved urbData(arg, 0, sizeof(usbdevfs_urb));
    if (!urbData) return done(-1, EFAULT);
    usbdevfs_urb f;
    std::memcpy(&f, urbData->data, sizeof f);
    Urb u;
    u.owner = client;
    u.address = urbData->client_addr;
    u.type = f.type;
    u.endpoint = f.endpoint;
    u.length = f.buffer_length;
    if (u.length < 0) return done(-1, EINVAL);
    if (u.length > 0) {
      const Resolved buffer(urbData.data, offsetof(usbdevfs_urb, buffer), size_t(u.length));
      if (!buffer) return done(-1, EFAULT);
      u.data.assign(buffer->data, buffer->data + u.length);
    }
    const emu::BulkPipes pipes = m_unit->Pipes();
    if (u.type == USBDEVFS_URB_TYPE_CONTROL) {
      if (u.length < 8) return done(-1, EINVAL);
    } else if (u.type != USBDEVFS_URB_TYPE_BULK || (u.endpoint != pipes.in && u.endpoint != pipes.out)) {
      return done(-1, ENOENT);  // no such endpoint on the interface
    } else if (!Claim(client)) {
      return done(-1, EBUSY);  // usbfs claims the endpoint's interface for the handle, if it can
    }
    {
      std::lock_guard lock(m_mutex);
      (u.In() ? m_pendingIn : m_pendingOut).push_back(std::move(u));
    }
    m_wake.notify_all();
    done(0, 0);
  }

  // Hands a completed URB of the handle's own back (each handle reaps what it submitted): its
  // address into the reap argument, its status, length and (for IN) bytes into the client's URB.
  template <class Done>
  void Reap(const void* client, UMockdevIoctlData* arg, Done done) {
    Urb u;
    {
      std::lock_guard lock(m_mutex);
      const auto own = [client](const Urb& v) { return v.owner == client; };
      const auto it = std::find_if(m_done.begin(), m_done.end(), own);
      if (it == m_done.end()) {
        const bool underWay = std::any_of(m_pendingIn.begin(), m_pendingIn.end(), own) ||
                              std::any_of(m_pendingOut.begin(), m_pendingOut.end(), own) ||
                              (m_reading && m_currentOwner == client) || (m_writing && m_writeOwner == client);
        return done(-1, Gone() && !underWay ? ENODEV : EAGAIN);
      }
      u = std::move(*it);
      m_done.erase(it);
    }
    const Resolved slot(arg, 0, sizeof(void*));
    if (!slot) return done(-1, EFAULT);
    std::memcpy(slot->data, &u.address, sizeof(void*));
    const Resolved urbData(slot.data, 0, sizeof(usbdevfs_urb));
    if (!urbData) return done(-1, EFAULT);
    usbdevfs_urb* f = reinterpret_cast<usbdevfs_urb*>(urbData->data);
    f->status = u.status;
    f->actual_length = u.actual;
    const bool controlIn = u.type == USBDEVFS_URB_TYPE_CONTROL && u.length >= 8 && (u.data[0] & 0x80) != 0;
    if ((u.In() || controlIn) && u.actual > 0) {
      const Resolved buffer(urbData.data, offsetof(usbdevfs_urb, buffer), size_t(u.length));
      if (!buffer) return done(-1, EFAULT);
      const size_t at = controlIn ? 8 : 0;
      std::memcpy(buffer->data + at, u.data.data() + at, size_t(u.actual));
    }
    done(0, 0);
  }

  // Cancels a URB that has not completed: one waiting for its turn, or the one under way (a bulk IN
  // read, or a control or OUT transfer the unit has not taken yet, which it then never takes; one
  // it has taken completes as it was). libusb cancels a transfer so at its time-out. False when
  // there is none at that address.
  bool Discard(const void* client, gulong address) {
    std::unique_lock lock(m_mutex);
    for (std::deque<Urb>* pending : {&m_pendingIn, &m_pendingOut})
      for (auto it = pending->begin(); it != pending->end(); ++it) {
        if (it->address != address || it->owner != client) continue;
        Urb u = std::move(*it);
        pending->erase(it);
        u.status = -ENOENT;
        m_done.push_back(std::move(u));
        return true;
      }
    if (m_reading && m_currentAddress == address && m_currentOwner == client) {
      m_discardCurrent = true;
      m_host.aborted[m_currentEndpoint].store(true);
      lock.unlock();
      m_unit->WakeReaders();
      return true;
    }
    if (m_writing && m_writeAddress == address && m_writeOwner == client) {
      // A bus that does not end this cancel (LeaveNextDiscardOpen): the URB stays under way until
      // its file closes or a later discard ends it.
      if (!m_leaveDiscardOpen.exchange(false)) m_cancelWrite.store(true);
      return true;
    }
    return false;
  }

  // Ends every URB of `client`'s file (see Claim); true when its read under way must be woken.
  bool EndEveryUrbOfLocked(const void* client) {
    const auto own = [client](const Urb& v) { return v.owner == client; };
    for (std::deque<Urb>* urbs : {&m_pendingIn, &m_pendingOut, &m_done}) std::erase_if(*urbs, own);
    // Ended here, so no later reap hands it to another file.
    if (m_writing && m_writeOwner == client) {
      m_cancelWrite.store(true);
      m_writeOwner = nullptr;
    }
    const bool reading = m_reading && m_currentOwner == client;
    if (reading) {
      m_discardCurrent = true;
      m_host.aborted[m_currentEndpoint].store(true);
      m_currentOwner = nullptr;
    }
    return reading;
  }

  // Bulk IN URBs in order: each waits for the unit's data (a full buffer or a short packet).
  void ReadLoop() {
    std::unique_lock lock(m_mutex);
    for (;;) {
      m_wake.wait(lock, [this] { return m_stop || !m_pendingIn.empty(); });
      if (m_stop) return;
      Urb u = std::move(m_pendingIn.front());
      m_pendingIn.pop_front();
      m_reading = true;
      m_currentAddress = u.address;
      m_currentOwner = u.owner;
      m_currentEndpoint = u.endpoint;
      m_discardCurrent = false;
      lock.unlock();
      uint32_t n = 0;
      const bool ok = m_unit->HostRead(m_generation, m_host, u.endpoint, u.data.data(), uint32_t(u.length), 0, &n);
      lock.lock();
      u.actual = int(n);
      if (m_currentOwner == nullptr) {  // its file closed meanwhile
        m_host.aborted[u.endpoint].store(false);
        m_reading = false;
        continue;
      }
      if (ok)
        u.status = 0;
      else if (Gone())
        u.status = -ESHUTDOWN;  // the unit left the bus: usbfs ends the URB with "shut down"
      else if (m_discardCurrent || m_stop)
        u.status = -ENOENT;
      else
        u.status = -EPIPE;  // the unit halted the pipe
      m_host.aborted[u.endpoint].store(false);
      m_done.push_back(std::move(u));
      m_reading = false;
    }
  }

  // Control and bulk OUT URBs in order, each as the unit takes it (a slow write takes its time
  // here, not on umockdev's worker).
  void WriteLoop() {
    std::unique_lock lock(m_mutex);
    for (;;) {
      m_wake.wait(lock, [this] { return m_stop || !m_pendingOut.empty(); });
      if (m_stop) return;
      Urb u = std::move(m_pendingOut.front());
      m_pendingOut.pop_front();
      m_writing = true;
      m_writeAddress = u.address;
      m_writeOwner = u.owner;
      m_cancelWrite.store(false);
      lock.unlock();
      uint32_t n = 0;
      bool ok = false;
      // The time-out is libusb's: it cancels the URB (DISCARDURB) when it comes.
      const emu::TransferLimit limit{0, &m_cancelWrite};
      if (u.type == USBDEVFS_URB_TYPE_CONTROL) {
        usb::UsbSetupPacket setup;
        std::memcpy(&setup, u.data.data(), sizeof setup);
        ok = m_unit->HostControl(m_generation, setup, u.data.data() + 8, &n, limit);
      } else {
        ok = m_unit->HostWrite(m_generation, u.endpoint, u.data.data(), uint32_t(u.length), &n, limit);
      }
      lock.lock();
      u.status = ok ? 0 : Gone() ? -ESHUTDOWN : m_cancelWrite.load() ? -ENOENT : -EPIPE;
      u.actual = int(n);
      if (m_writeOwner != nullptr) m_done.push_back(std::move(u));  // else its file closed meanwhile
      m_writing = false;
    }
  }

  std::shared_ptr<emu::EmulatedUnit> m_unit;
  const uint64_t m_generation;
  emu::EmulatedUnit::HostPipeState m_host;
  std::mutex m_handling;  // held while umockdev's worker handles an ioctl
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<Urb> m_pendingIn;
  std::deque<Urb> m_pendingOut;  // control and bulk OUT URBs not yet taken by WriteLoop
  std::deque<Urb> m_done;
  gulong m_currentAddress = 0;
  const void* m_currentOwner = nullptr;
  uint8_t m_currentEndpoint = 0;
  gulong m_writeAddress = 0;            // the control or OUT URB under way
  const void* m_writeOwner = nullptr;
  UMockdevIoctlClient* m_claimedBy = nullptr;  // the handle that holds the interface (referenced)
  std::vector<UMockdevIoctlClient*> m_files;   // the handles that made ioctls (referenced)
  std::atomic<bool> m_cancelWrite{false};  // the host discarded it (or the bridge stops)
  bool m_reading = false;
  bool m_writing = false;
  bool m_discardCurrent = false;
  bool m_stop = false;
  std::atomic<bool> m_heldElsewhere{false};
  std::atomic<bool> m_leaveDiscardOpen{false};  // the next discard of the URB under way is not ended
  std::thread m_reader;
  std::thread m_writer;
};

struct UsbTestbed::Impl {
  UMockdevTestbed* testbed = nullptr;
  std::set<std::string> devices;  // sysfs paths added
  std::vector<std::string> nodes;
  std::vector<std::string> paths;  // each unit's sysfs path, as nodes
  std::vector<std::shared_ptr<emu::EmulatedUnit>> units;
  std::vector<std::unique_ptr<UsbdevfsBridge>> bridges;
  std::vector<UMockdevIoctlBase*> handlers;

  void AddDevice(const std::string& path, const std::string& node, int bus, int address, const std::vector<uint8_t>& desc,
                 const std::string& speed) {
    char busText[8], addrText[8];
    std::snprintf(busText, sizeof busText, "%03d", bus);
    std::snprintf(addrText, sizeof addrText, "%03d", address);
    std::string s = "P: " + path + "\n" +
                    "N: " + node.substr(5) + "=" + Hex(desc) + "\n" +
                    "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n" +
                    "E: DEVNAME=" + node + "\n" +
                    "E: BUSNUM=" + busText + "\nE: DEVNUM=" + addrText + "\n" +
                    "A: busnum=" + std::to_string(bus) + "\\n\n" +
                    "A: devnum=" + std::to_string(address) + "\\n\n" +
                    "A: speed=" + speed + "\\n\n" +
                    "A: bConfigurationValue=1\\n\n" +
                    "H: descriptors=" + Hex(desc) + "\n";
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(testbed, s.c_str(), &error)) {
      std::fprintf(stderr, "umockdev: %s\n%s", error ? error->message : "add failed", s.c_str());
      if (error) g_error_free(error);
      return;
    }
    devices.insert(path);
  }

  // A hub (root hub when `ports` is empty) so that the port path can be followed upwards.
  void AddHub(int bus, const std::vector<int>& ports, int& nextAddress) {
    const std::string path = SysPath(bus, ports);
    if (devices.count(path)) return;
    if (!ports.empty()) AddHub(bus, std::vector<int>(ports.begin(), ports.end() - 1), nextAddress);
    const std::vector<uint8_t> desc = {18, 1, 0x00, 0x02, 9, 0, 1, 64, 0x6b, 0x1d, 0x02, 0x00, 0x00, 0x01, 0, 0, 0, 1,
                                       9,  2, 25,   0,    1, 1, 0, 0xE0, 0,
                                       9,  4, 0,    0,    1, 9, 0, 0, 0,
                                       7,  5, 0x81, 3,    4, 0, 12};
    const int address = ports.empty() ? 1 : nextAddress++;
    char node[32];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", bus, address);
    AddDevice(path, node, bus, address, desc, "480");
  }

  static std::string SysPath(int bus, const std::vector<int>& ports) {
    std::string path = "/devices/pci0000:00/0000:00:14.0/usb" + std::to_string(bus);
    std::string name = std::to_string(bus);
    for (size_t i = 0; i < ports.size(); ++i) {
      name += (i == 0 ? "-" : ".") + std::to_string(ports[i]);
      path += "/" + name;
    }
    return path;
  }
};

UsbTestbed::UsbTestbed() : m_impl(std::make_unique<Impl>()) { m_impl->testbed = umockdev_testbed_new(); }

UsbTestbed::~UsbTestbed() {
  for (const std::string& node : m_impl->nodes) umockdev_testbed_detach_ioctl(m_impl->testbed, node.c_str(), nullptr);
  m_impl->bridges.clear();
  for (UMockdevIoctlBase* h : m_impl->handlers) g_object_unref(h);
  g_object_unref(m_impl->testbed);
}

bool UsbTestbed::InMockEnvironment() { return umockdev_in_mock_environment(); }

std::string UsbTestbed::Add(std::shared_ptr<emu::EmulatedUnit> unit, int bus, const std::vector<int>& ports,
                            int address) {
  int hubAddress = 100 + int(m_impl->nodes.size()) * 10;
  m_impl->AddHub(bus, std::vector<int>(ports.begin(), ports.end() - 1), hubAddress);
  char node[32];
  std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", bus, address);
  m_impl->AddDevice(Impl::SysPath(bus, ports), node, bus, address, Descriptors(*unit),
                    unit->MaxPacketSize() >= 512 ? "480" : "12");
  m_impl->paths.push_back(Impl::SysPath(bus, ports));
  m_impl->units.push_back(unit);
  auto bridge = std::make_unique<UsbdevfsBridge>(std::move(unit));
  UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
  g_signal_connect(handler, "handle-ioctl", G_CALLBACK(&UsbdevfsBridge::OnIoctl), bridge.get());
  GError* error = nullptr;
  if (!umockdev_testbed_attach_ioctl(m_impl->testbed, node, handler, &error)) {
    std::fprintf(stderr, "umockdev: %s\n", error ? error->message : "attach failed");
    if (error) g_error_free(error);
  }
  m_impl->handlers.push_back(handler);
  m_impl->bridges.push_back(std::move(bridge));
  m_impl->nodes.push_back(node);
  return node;
}

void UsbTestbed::HoldElsewhere(const std::string& node, bool held) {
  for (size_t i = 0; i < m_impl->nodes.size(); ++i)
    if (m_impl->nodes[i] == node) m_impl->bridges[i]->HoldElsewhere(held);
}

void UsbTestbed::LeaveNextDiscardOpen(size_t index) {
  if (index < m_impl->bridges.size()) m_impl->bridges[index]->LeaveNextDiscardOpen();
}

void UsbTestbed::Pull(size_t index) {
  if (index >= m_impl->units.size()) return;
  m_impl->units[index]->Unplug();
  const std::string sys = "/sys" + m_impl->paths[index];
  // The uevent first, while the entry still holds the properties a listener reads from it.
  umockdev_testbed_uevent(m_impl->testbed, sys.c_str(), "remove");
  umockdev_testbed_remove_device(m_impl->testbed, sys.c_str());
}

void UsbTestbed::RemoveNode(size_t index) {
  if (index >= m_impl->units.size()) return;
  m_impl->units[index]->Unplug();
  std::remove(NodeFile(m_impl->nodes[index]).c_str());
}

std::string UsbTestbed::Node(size_t index) const { return index < m_impl->nodes.size() ? m_impl->nodes[index] : ""; }

std::string UsbTestbed::NodeFile(const std::string& node) const {
  gchar* root = umockdev_testbed_get_root_dir(m_impl->testbed);
  std::string out = std::string(root) + node;
  g_free(root);
  return out;
}

bool DropFileAccessOverride() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) data[cap / 32].effective &= ~(1u << (cap % 32));
  return syscall(SYS_capset, &header, data) == 0;
}

}  // namespace qlt::test
