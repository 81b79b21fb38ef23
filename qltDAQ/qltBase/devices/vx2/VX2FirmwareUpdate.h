#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/Process.h"
#include "qltBase/devices/vx2/VX2Link.h"

// The VX2's firmware renewal: the main controller through the system's dfu-util while the unit
// waits in DFU mode, the peripheral controller (M451) through the unit's own requests, and the
// instruction pages of the wireless host and peripheral (updated from a phone app). The library
// ships no images: they are looked up in the firmware folder.
namespace vx2 {

// The firmware folder: "firmware" in the current directory, else in the library's data folder,
// else the folder of the host program; empty when none exists.
std::string GetFirmwareDir();
// The folders a firmware image is looked for in, in that order, whether they exist or not.
std::vector<std::string> FirmwareFolders();
// The path of the image `name` in the first of `folders` that holds it; empty when none does.
std::string FindFirmwareImage(const std::string& name, const std::vector<std::string>& folders);

// A file path as a file URL, every byte but the unreserved ones and '/' percent-encoded.
std::string FileUrl(const std::string& path);

// The unit's side of an update.
struct FirmwareUnit {
  UnitLink* link = nullptr;
  int model = 0;              // model code (DFU or normal mode)
  uint8_t usbFirmware = 0;    // main-controller firmware (status byte 3)
  std::string portPath;              // where the unit is, as dfu-util lists it; empty: not known
  std::function<bool()> reopen;      // finds the unit where it came back and opens its link
  std::function<void()> readStatus;  // reads the status block with a refresh
  // Runs dfu-util on the unit's bus; empty: the system's program (a bus that stands in for the
  // program gives its own, see UsbBackend::FirmwareTool).
  qlt::platform::ProcessRunner tool;
};

// Flashes the main controller with dfu-util: a reset page first for a unit in normal mode, the
// listing searched for this unit's own DFU key (at its port path, when known), the image downloaded to that device number, then
// the unit waited for. The image is the first found in FirmwareFolders(). Missing tool or image:
// a log line each (the image's naming every folder searched) and nothing else. 0.
int UpdateFirmware(const FirmwareUnit& unit);

// Uploads the peripheral controller's image after the operator agreed. 0 when there is no
// firmware folder or the operator did not answer Yes, -1 otherwise (done or failed).
int UpdateM451Firmware(const FirmwareUnit& unit);

// The QR-code pages of the wireless peripheral and host updates; Yes starts the update. 0, or 9
// (traced) when the unit did not take the update request.
[[nodiscard]] int ShowPeripheralUpdateInstructions(UnitLink& link);
[[nodiscard]] int ShowHostUpdateInstructions(UnitLink& link);

}  // namespace vx2
