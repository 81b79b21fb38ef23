#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Process.h"
#include "util/Checked.h"

namespace qlt::usb {

constexpr uint16_t kVendorId = 0x7C31;
// A control transfer's time-out on every backend: one the unit has not taken by then fails.
constexpr uint32_t kControlTimeoutMs = 5000;
// A transfer not ended this long past its time-out is cancelled by the backend and given up:
// the library's own bound on every backend, whatever the host's bus does with the time-out.
constexpr uint32_t kCancelGraceMs = 1000;

// How long a transfer with a time-out of `timeoutUs` may last on any bus before the library
// gives it up (its time-out and the grace after it); UINT64_MAX for none (a time-out of 0 waits
// for ever). The one rule for the backends and for a wait on a transfer under way.
constexpr uint64_t TransferBoundUs(uint64_t timeoutUs) {
  constexpr uint64_t grace = uint64_t{kCancelGraceMs} * 1000;
  return timeoutUs == 0 || timeoutUs > UINT64_MAX - grace ? UINT64_MAX : timeoutUs + grace;
}

// The 8-byte USB control setup packet, little-endian on the wire.
#pragma pack(push, 1)
struct UsbSetupPacket {
  uint8_t bmRequestType = 0;  // 0x40 vendor OUT, 0xC0 vendor IN
  uint8_t bRequest = 0;
  uint16_t wValue = 0;
  uint16_t wIndex = 0;
  uint16_t wLength = 0;
};
#pragma pack(pop)
static_assert(sizeof(UsbSetupPacket) == 8);

// The 18-byte standard device descriptor.
struct DeviceDescriptor {
  uint8_t bytes[18] = {};
  uint16_t VendorId() const { return uint16_t(bytes[8] | (bytes[9] << 8)); }
  uint16_t ProductId() const { return uint16_t(bytes[10] | (bytes[11] << 8)); }
};

// One opened unit. Methods may be called from the caller's thread and from the link's
// reader thread at the same time (a control request while a bulk read blocks); an
// implementation serves both.
class UsbDevice {
 public:
  virtual ~UsbDevice() = default;
  virtual qlt::CheckedBool GetDeviceDescriptor(DeviceDescriptor& out) = 0;
  // Per-pipe transfer timeout in milliseconds (0 = wait for ever): a bulk transfer on the pipe
  // that has not ended by then fails.
  virtual qlt::CheckedBool SetPipeTimeout(uint8_t pipe, uint32_t ms) = 0;
  // Runs the setup packet; `data` holds wLength bytes (read or written by direction). A request
  // the unit has not taken within kControlTimeoutMs fails.
  virtual qlt::CheckedBool ControlTransfer(const UsbSetupPacket& setup, uint8_t* data, uint32_t* transferred) = 0;
  // Bulk IN with the read semantics the drivers rely on: the read ends on a full buffer or a
  // short packet; a packet larger than what was asked keeps its remainder for the next read.
  virtual qlt::CheckedBool ReadPipe(uint8_t pipe, uint8_t* buffer, uint32_t length, uint32_t* transferred) = 0;
  virtual qlt::CheckedBool WritePipe(uint8_t pipe, const uint8_t* data, uint32_t length, uint32_t* transferred) = 0;
  // Clears a halt on the pipe and drops what is pending on it.
  virtual qlt::CheckedBool ResetPipe(uint8_t pipe) = 0;
  // Makes a ReadPipe blocked on `pipe` (now or until the next ResetPipe) return false soon.
  virtual void AbortPipe(uint8_t pipe) = 0;
  // True when the device side is known to have no byte ready on bulk IN pipe `pipe` now, so a
  // drain ends without waiting for its time-out. The emulated bus knows; a real unit cannot say
  // (false).
  virtual bool NothingToRead(uint8_t /*pipe*/) { return false; }
  // A step waits for the thread blocked in a read of bulk IN pipe `pipe`: where the device side
  // can, a read that has brought nothing ends now with no byte (the emulated bus, whose units
  // streaming on demand stand for units whose next scans would end it). A real unit's read ends
  // with its next transfer, within a scan or so.
  virtual void WakeRead(uint8_t /*pipe*/) {}
  // The bytes the unit held unread on bulk IN pipe `pipe` when it took the last bulk OUT
  // transfer, less those read since: the device side's own count (the emulated bus). False where
  // the device cannot say (a real unit).
  virtual bool HeldWhenWriteTaken(uint8_t /*pipe*/, uint64_t* /*bytes*/) { return false; }
  // A transfer this handle gave up (TransferBoundUs) has not ended yet: the bus may still hold it,
  // and the unit take it, until the handle closes, which ends it. Where it holds a request, the
  // unit's later requests wait behind it.
  virtual bool TransfersOut() { return false; }
  // The recording file that a playback source of the emulated bus replays (QLTDAQ_EMULATE
  // "FILE:<path>"); empty for every unit. The search builds the playback device for a source.
  virtual std::string PlaybackPath() const { return {}; }
};

// Where one unit is plugged, as an enumeration found it: the backend's own key for that unit
// at that place (the emulated bus: its slot and the slot's generation; libusb: bus, port path
// and the device, which a re-attach replaces). A place outlives its unit: it then opens nothing.
class UnitPlace {
 public:
  virtual ~UnitPlace() = default;
  // For trace lines ("bus 1 port 2.3").
  virtual std::string Text() const = 0;
  // `other` names the same unit at the same place (found by this or another enumeration of the
  // same backend): a unit plugged in again there is another unit.
  virtual bool SameUnit(const UnitPlace& other) const = 0;
  // The unit's bus and port path as dfu-util lists it ("1-2.3"); empty where there is none.
  virtual std::string PortPath() const { return {}; }
};

// What an open of a unit's place met.
enum class PlaceOpen {
  kOpened,   // the unit found there, open
  kGone,     // the unit is not there: no longer listed at its place, or it answered "no device"
  kRefused,  // the unit is there but cannot be opened (another program holds it, no access)
};

// Finds the maker's units in a stable order and opens them by index or by place.
class UsbBackend {
 public:
  virtual ~UsbBackend() = default;
  // Number of the maker's units present now (vendor id 0x7C31).
  virtual size_t CountDevices() = 0;
  // Opens unit `index` of the current enumeration; null when there is none or it fails.
  virtual std::unique_ptr<UsbDevice> Open(size_t index) = 0;
  virtual std::string Name() const = 0;
  // Stands in for the firmware-download program (dfu-util) on this bus's units: null on a
  // real bus, where the system's program runs; an emulated bus answers for its own units and
  // runs no program, so that nothing reaches a unit of the machine's real bus.
  virtual platform::ProcessRunner FirmwareTool() { return nullptr; }
  // The place of unit `index` of the current enumeration; null when there is none. An index
  // names a unit only until the next unit leaves or comes: a unit found once is opened by its
  // place.
  virtual std::shared_ptr<const UnitPlace> PlaceOf(size_t index) = 0;
  // The places of every unit of one enumeration, in its order: a search probes these, so that a
  // unit that leaves during the search (or that the list drops once it answered "no device")
  // moves no other unit.
  virtual std::vector<std::shared_ptr<const UnitPlace>> Places() = 0;
  // Opens the unit found at `place` when that same unit is still plugged there; null when it
  // has left, was plugged in again, or the open fails. Never opens another unit. `outcome`, when
  // given, says which: a unit whose open or claim answers "no device" is gone, whatever the
  // backend's list of units still holds.
  virtual std::unique_ptr<UsbDevice> OpenAt(const UnitPlace& place, PlaceOpen* outcome) = 0;
  // The unit found at `place` is still plugged there (nothing is claimed). The unit itself is
  // asked where it can be (one that answers "no device" is not there); the backend's list decides
  // only where it cannot be asked.
  virtual bool Holds(const UnitPlace& place) = 0;
};

// The process's backend: the one a test installed, else an emulated bus when
// QLTDAQ_EMULATE names units, else libusb.
UsbBackend& Backend();
// Installs a backend for the process (tests); null returns to the default selection.
void SetBackend(std::shared_ptr<UsbBackend> backend);
// The process's backend as a shared pointer (selected as Backend() does), for callers that
// keep using it while another thread may install a different one.
std::shared_ptr<UsbBackend> BackendShared();

// Builds an emulated bus from a comma-separated list of model names. The emulator registers
// its maker here at load time; the platform layer does not know the emulator otherwise.
using EmulatedBusMaker = std::shared_ptr<UsbBackend> (*)(const std::string& names);
void SetEmulatedBusMaker(EmulatedBusMaker maker);

// The libusb-1.0 backend for real units.
std::shared_ptr<UsbBackend> MakeLibusbBackend();

}  // namespace qlt::usb
