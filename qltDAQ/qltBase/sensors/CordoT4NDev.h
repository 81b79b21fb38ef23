#pragma once
#include "qltBase/sensors/CordoDev.h"

// The biopotential sensor modules ('d' "Cordo-T4N", 'e' "Cordo-ECG12", 'f' "Cordo-BIO8",
// 'g' "Cordo-BIO4", 'k' "Cordo-AM"): an ADS1298-class front end whose register image
// (m_parameters in the by-register layout of FrontEndRegisterImage) is rebuilt from the scan
// rate and the channels' modes before every start and sent as parameter block 35.
class CCordoT4NDev : public CCordoDev {
 public:
  static constexpr uint16_t kHeaderWord = 0x8023;
  static constexpr uint16_t kBlockId = 35;

  using CCordoDev::CCordoDev;

  int ConfigureChannels(std::vector<CAnalogInChannel>& analog, std::vector<CDacChannel>& outputs) override;
  qlt::CheckedStatus PreStartSetup(int scanRate, int speed, std::vector<CAnalogInChannel>& analog, std::vector<CDacChannel>& outputs,
                    uint64_t analogEnableMask, uint32_t outputEnableMask) override;
  // The image as channel set-up leaves it before the letter's changes.
  void InitRegisterImage();
};
