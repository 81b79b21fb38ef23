// Firmware update of the high-speed recorder's controllers and the update instructions, over
// this unit's link (the update itself: VX2FirmwareUpdate).
#include "qltBase/devices/vx2/VX2Device.h"
#include "qltBase/devices/vx2/VX2FirmwareUpdate.h"
#include "platform/usb/UsbBackend.h"
#include "util/Status.h"

qlt::CheckedStatus CqltVX2Device::UpdateFirmware() {
  vx2::FirmwareUnit unit;
  unit.link = &EngineLink();
  unit.model = m_model;
  unit.usbFirmware = static_cast<uint8_t>(m_status.UsbFirmware());
  // The unit is back once it opens as a recording model again; a handle still on the unit in
  // firmware-download mode is let go. It comes back as a new device (the new firmware attaches
  // afresh) while the search runs: it is found again at its index, as the search finds units.
  unit.reopen = [this] {
    if (!m_usb.IsOpen()) m_usb.SetPlace(nullptr, kNoModel);
    const int model = m_usb.OpenDevice(m_usbIndex);
    if (model >= kModelSkev && model <= kModelRa9S) return true;
    m_usb.CloseUsbDev();
    return false;
  };
  // On a bus that stands in for dfu-util (an emulated bus) the download reaches its units only;
  // the bus is kept for the update.
  const std::shared_ptr<qlt::usb::UsbBackend> bus = qlt::usb::BackendShared();
  if (qlt::platform::ProcessRunner tool = bus->FirmwareTool())
    unit.tool = [bus, tool](const std::vector<std::string>& argv, uint32_t timeoutMs) { return tool(argv, timeoutMs); };
  return vx2::UpdateFirmware(unit);
}

qlt::CheckedStatus CqltVX2Device::updateM451Firmware() {
  vx2::FirmwareUnit unit;
  unit.link = &EngineLink();
  unit.model = m_model;
  unit.usbFirmware = static_cast<uint8_t>(m_status.UsbFirmware());
  // The update reads the versions from m_status; a missed read is traced and keeps the last.
  unit.readStatus = [this] { (void)ReadStatus(true); };
  return vx2::UpdateM451Firmware(unit);
}

int CqltVX2Device::ShowPeripheralUpdateInstructions() { return vx2::ShowPeripheralUpdateInstructions(EngineLink()); }

int CqltVX2Device::ShowHostUpdateInstructions() { return vx2::ShowHostUpdateInstructions(EngineLink()); }

std::string CqltVX2Device::GetFirmwareDir() { return vx2::GetFirmwareDir(); }
