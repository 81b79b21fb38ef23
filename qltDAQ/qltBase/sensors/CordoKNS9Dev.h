#pragma once
#include "qltBase/sensors/CordoDev.h"

// The inertial modules: 'l' "Cordo-KNS3" (acceleration), 'n' "Cordo-KNS6" (and roll, pitch,
// yaw), 'm' "Cordo-KNS9" (and the magnetometer); 16-bit words centred on 32768.
class CCordoKNS9Dev : public CCordoDev {
 public:
  using CCordoDev::CCordoDev;
  int ConfigureChannels(std::vector<CAnalogInChannel>& analog, std::vector<CDacChannel>& outputs) override;
  // Writes its trace line only; 0.
  qlt::CheckedStatus PreStartSetup(int scanRate, int speed, std::vector<CAnalogInChannel>& analog, std::vector<CDacChannel>& outputs,
                    uint64_t analogEnableMask, uint32_t outputEnableMask) override;
};
