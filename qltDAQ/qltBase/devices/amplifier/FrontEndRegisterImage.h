#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "qltBase/channels/AnalogInChannel.h"

// The register block of an amplifier's analog front end (an ADS1298-class chip), as the
// driver keeps it in CDevice::m_frontEndImage: 65 bytes, of which bytes 0-63 go to the unit by
// bulk OUT before every start and the 65th is never sent (a self-test saves and restores all
// 65). The unit's firmware loads the chip's registers from it.
//
// Two layouts:
// - by register number (the newer amplifiers): byte n is register n for n = 0 (ID) to 25
//   (WCT2); bytes 26-33 hold bits 8-15 of the mode codes of channels 1-8 (the unit's range
//   selection), byte 34 is 1 when channel 1's mode code is above 0xFFFF (the unit's sensor
//   path), bytes 35-63 are 0;
// - shifted (the older units): byte n is register n + 1 (CONFIG1 first; the ID register has
//   no byte), bytes 25-63 are 0.
//
// The class is a view on the driver's bytes; it owns nothing.
class FrontEndRegisterImage {
 public:
  static constexpr size_t kStoredBytes = 65;
  static constexpr size_t kSentBytes = 64;
  static constexpr size_t kChannels = 8;           // CH1SET-CH8SET
  static constexpr size_t kHighByteBase = 26;      // unit range byte of channel 1 (by-register layout)
  static constexpr size_t kFirstChannelFlag = 34;  // unit sensor-path flag (by-register layout)

  // ADS1298-class register numbers.
  enum Register : uint8_t {
    kId = 0,
    kConfig1 = 1,
    kConfig2 = 2,
    kConfig3 = 3,
    kLoff = 4,
    kCh1Set = 5,  // CH1SET; CHnSET = kCh1Set + n - 1
    kRldSensP = 13,
    kRldSensN = 14,
    kLoffSensP = 15,
    kLoffSensN = 16,
    kLoffFlip = 17,
    kLoffStatP = 18,
    kLoffStatN = 19,
    kGpio = 20,
    kPace = 21,
    kResp = 22,
    kConfig4 = 23,
    kWct1 = 24,
    kWct2 = 25,
  };

  enum class Layout { kByRegister, kShifted };

  // LOFF while a channel is in a lead-off mode: comparators on, DC lead-off current.
  static constexpr uint8_t kLoffActive = 0x13;

  // How a family turns its channels' modes into register bytes at start.
  struct ChannelRules {
    bool leadOff = true;                 // the modes switch lead-off detection (else LOFF and its
                                         // sense bytes keep what the image holds)
    int32_t leadOffConverterType = 105;  // converter type code of the lead-off (impedance) modes
    bool rightLegDrive = true;           // subtype 2 puts a channel into the right-leg drive
    uint8_t loffIdle = 0x03;             // LOFF when no channel is in a lead-off mode
  };

  FrontEndRegisterImage(uint8_t (&bytes)[kStoredBytes], Layout layout) : m_bytes(bytes), m_layout(layout) {}

  // Byte of register `reg` in this layout. In the shifted layout the ID register has no
  // byte: it reads 0 and writes to it go nowhere.
  uint8_t Get(uint8_t reg) const;
  void Set(uint8_t reg, uint8_t value);
  uint8_t* Bytes() { return m_bytes; }
  const uint8_t* Bytes() const { return m_bytes; }
  Layout GetLayout() const { return m_layout; }

  // All 65 bytes to 0.
  void Clear();

  // CONFIG1 for a scan rate: the lowest high-resolution data rate of 500, 1000, 2000, 4000,
  // 8000 or 16000 per second that is not below it (0xC6 to 0xC1), 0xC1 above 8000.
  static uint8_t Config1ForScanRate(int32_t scanRate);
  // The unit's scan divider for a scan rate: the count of 5 us ticks whose rate comes nearest.
  // None when the rate is not positive, is above 200000 or the divider would not fit its
  // 16-bit field.
  static std::optional<uint16_t> ScanDivider(double scanRate);

  // Writes the channels' selected modes into the by-register layout:
  // - each channel n (up to 8, enabled or not): CHnSET = mode code bits 0-7, byte 25+n = bits
  //   8-15; byte 34 = 1 when channel 1's code is above 0xFFFF;
  // - lead-off (when the family has it): LOFF_SENSP / LOFF_SENSN are rebuilt from the channels in the family's lead-off
  //   mode (one bit per channel) and LOFF is kLoffActive when there is one, else the family's
  //   idle value; a channel that left its lead-off mode leaves no bit behind;
  // - right-leg drive (when the family has it): RLD_SENSP / RLD_SENSN rebuilt, one bit per
  //   channel whose mode has subtype 2.
  // A channel whose mode index lies outside its mode list keeps the default bytes of its
  // channel and joins neither the lead-off nor the right-leg drive.
  void ApplyChannelModes(const std::vector<CAnalogInChannel>& channels, const ChannelRules& rules);

 private:
  // Byte index of register `reg`, or -1 when the layout has none.
  int IndexOf(uint8_t reg) const;

  uint8_t* m_bytes;
  Layout m_layout;
};
