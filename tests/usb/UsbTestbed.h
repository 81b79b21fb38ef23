#pragma once
// Emulated units behind the real libusb: a umockdev testbed holds a fake sysfs entry and a
// /dev/bus/usb node for each unit, and a usbdevfs bridge answers the node's ioctls (claim,
// URB submit / reap / discard, clear-halt) from the emulated unit. The library's libusb
// backend then talks to the same emulated units as the emulated-bus tests, through libusb.
//
// The test process runs under umockdev-wrapper (LD_PRELOAD of umockdev's preload library).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "emulator/EmulatedUnit.h"

namespace qlt::test {

class UsbTestbed {
 public:
  UsbTestbed();
  ~UsbTestbed();
  UsbTestbed(const UsbTestbed&) = delete;
  UsbTestbed& operator=(const UsbTestbed&) = delete;

  // True when the process runs in umockdev's mock environment.
  static bool InMockEnvironment();

  // Plugs a unit in at bus `bus`, port path `ports` (hubs on the way are created), with
  // device address `address`. Returns the device node ("/dev/bus/usb/001/005").
  std::string Add(std::shared_ptr<emu::EmulatedUnit> unit, int bus, const std::vector<int>& ports, int address);
  // Pulls the unit added as `index` (0 = first added) as the kernel sees a unit pulled: the
  // unit leaves the bus (its node fails every request with "no device") and its device entry
  // is removed with a "remove" uevent, so that an enumeration no longer lists it.
  void Pull(size_t index);
  // The unit added as `index` leaves the bus and its device node goes before the kernel's
  // "remove" uevent is out: an enumeration still lists the unit, and an open of it finds no node.
  void RemoveNode(size_t index);
  // The device node of the unit added as `index` (0 = first added).
  std::string Node(size_t index) const;
  // Makes the unit behind `node` refuse every claim of its interface, as when another program
  // holds it; with `held` false the other program lets it go again.
  void HoldElsewhere(const std::string& node, bool held = true);
  // The unit added as `index` stands behind a bus that does not end the next cancel of the
  // control or bulk OUT transfer under way: the discard is accepted, and the transfer stays under
  // way until a later discard of it or until the file that made it closes (usbfs ends a closed
  // file's transfers; the testbed does so once another file claims the unit).
  void LeaveNextDiscardOpen(size_t index);
  // The testbed's file behind a device node, for changing its mode.
  std::string NodeFile(const std::string& node) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

// Drops the capabilities that let root open a file whatever its mode (for the test of a unit
// without access rights when the suite runs as root). False when that failed.
bool DropFileAccessOverride();

}  // namespace qlt::test
