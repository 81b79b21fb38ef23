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
  // This unit is flashed, not the first of its model that dfu-util lists.
  if (m_usb.Place()) unit.portPath = m_usb.Place()->PortPath();
  // The new firmware attaches the unit afresh, as a new unit, wherever it comes back: it is the
  // one unit of its recording model that the bus did not list before the download and that no
  // other driver knows. Nothing else is taken for it; a unit not found is rejected, and the next
  // search finds it.
  const std::shared_ptr<qlt::usb::UsbBackend> bus = qlt::usb::BackendShared();
  if (!bus) return qlt::kOk;
  const std::vector<std::shared_ptr<const qlt::usb::UnitPlace>> before = bus->Places();
  const ModelCode back = static_cast<ModelCode>(
      m_model >= kFirstDfuModel && m_model <= kLastDfuModel ? m_model - kFirstDfuModel + kModelSkev : m_model);
  unit.reopen = [this, before, back] { return m_usb.FindReturned(back, before); };
  // On a bus that stands in for dfu-util (an emulated bus) the download reaches its units only;
  // the bus is kept for the update.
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
