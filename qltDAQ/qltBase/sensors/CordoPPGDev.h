#pragma once
#include "qltBase/sensors/CordoDev.h"

// The PPG module '{' "Cordo-PPG": three acceleration axes.
class CCordoPPGDev : public CCordoDev {
 public:
  using CCordoDev::CCordoDev;
  int ConfigureChannels(std::vector<CAnalogInChannel>& analog, std::vector<CDacChannel>& outputs) override;
  // Writes its trace line only; 0.
  qlt::CheckedStatus PreStartSetup(int scanRate, int speed, std::vector<CAnalogInChannel>& analog, std::vector<CDacChannel>& outputs,
                    uint64_t analogEnableMask, uint32_t outputEnableMask) override;
};
