#pragma once
#include <cstdint>

#include "qltBase/devices/wireless/WirelessConfigBlock.h"
#include "qltBase/sensors/CordoDev.h"

// The wireless ECG transmitter seen through a base unit's sensor port (type letters 'o' to
// 'z'). The letters come in pairs: the odd letter reports the sensor with its transmitter, the
// following even letter the same sensor without it. The module queries the transmitter with
// sub-commands on the base unit's link and, before every start, downloads its
// WirelessConfigBlock as parameter block 30.
class CCordoSkevECGDev : public CCordoDev {
 public:
  static constexpr uint16_t kBlockId = 30;
  static constexpr uint16_t kSubWake = 11;
  static constexpr uint16_t kSubVersion = 9;
  static constexpr int32_t kBatteryUnknown = 0x194;

  using CCordoDev::CCordoDev;

  int ConfigureChannels(std::vector<CAnalogInChannel>& analog, std::vector<CDacChannel>& outputs) override;
  qlt::CheckedStatus PreStartSetup(int scanRate, int speed, std::vector<CAnalogInChannel>& analog, std::vector<CDacChannel>& outputs,
                    uint64_t analogEnableMask, uint32_t outputEnableMask) override;

  uint8_t m_variantFlag = 0;
  uint8_t m_accelerometerType = WirelessConfigBlock::kAccelA;
  uint8_t m_wideRangeFrontEnd = 0;
  // The block as it is built; m_parameters carries its bytes.
  WirelessConfigBlock m_config;

 private:
  // A sub-command whose 8-byte reply is read; false when the request failed.
  [[nodiscard]] bool Query(uint16_t subCommand, uint8_t* reply);
  void ReadBattery();
  void StoreBlock();
};
