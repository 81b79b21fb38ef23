// Firmware update of the high-speed recorder's controllers and the update instructions. Not
// built yet: the operations answer "not supported" and change nothing on the unit.
#include "qltBase/devices/vx2/VX2Device.h"
#include "util/Status.h"

int CqltVX2Device::UpdateFirmware() { return qlt::kNotSupported; }

int CqltVX2Device::updateM451Firmware() { return qlt::kNotSupported; }

int CqltVX2Device::ShowPeripheralUpdateInstructions() { return qlt::kNotSupported; }

int CqltVX2Device::ShowHostUpdateInstructions() { return qlt::kNotSupported; }

std::string CqltVX2Device::GetFirmwareDir() { return {}; }
