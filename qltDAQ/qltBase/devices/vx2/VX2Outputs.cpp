// The output engine of the high-speed recorder (S1, S2, HVS, digital pattern, ECG simulator,
// audio) and the knob poll. Not built yet: the operations answer "not supported" and send
// nothing, so that a start runs without outputs.
#include "qltBase/devices/vx2/VX2Device.h"
#include "util/Status.h"

int CqltVX2Device::SendDacParameters(int, int, bool, bool) { return qlt::kNotSupported; }

int CqltVX2Device::StartDacs(uint32_t, int, bool) { return qlt::kNotSupported; }

int CqltVX2Device::StopDacs(uint32_t) { return qlt::kNotSupported; }

int CqltVX2Device::PollDeviceStatus() { return qlt::kOk; }
