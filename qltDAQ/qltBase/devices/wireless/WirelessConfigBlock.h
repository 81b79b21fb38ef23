#pragma once
#include <array>
#include <cstdint>
#include <optional>

// The 64-byte configuration the wireless biopotential transmitter takes before every
// acquisition: the channels it sends, samples per radio packet, radio and front-end rates, the
// register values of its two-channel front end (bytes 6-16: CONFIG1, CONFIG2, LOFF, CH1SET,
// CH2SET, RLD_SENS, LOFF_SENS, LOFF_STAT, RESP1, RESP2, GPIO) and its accelerometer's rate.
//
// Three callers fill it: the Skev receiver unit and the Talvo receiver unit (sent by bulk OUT)
// and the wireless ECG sensor module (downloaded through its base unit as parameter block 30).
// They share the defaults and the start rules; they differ in the rate table (the module's
// stops at 1000 per second), in which accelerometer bytes the defaults carry and in the
// module's type and test bytes 28 and 29.
class WirelessConfigBlock {
 public:
  static constexpr size_t kBytes = 64;
  enum Byte : size_t {
    kFormat = 0,
    kFixed = 1,
    kChannels = 2,
    kPacketSamples = 3,
    kPacketBytes = 4,
    kRadioRate = 5,
    kConfig1 = 6,
    kConfig2 = 7,
    kLoff = 8,
    kCh1Set = 9,
    kCh2Set = 10,
    kResp1 = 14,
    kFirstInputCode = 17,
    kSecondInputCode = 18,
    kAccelRate = 21,
    kModuleType = 28,
    kModuleTest = 29,
  };
  static constexpr uint8_t kFormatOld = 28;
  static constexpr uint8_t kFormatNew = 30;
  static constexpr uint8_t kAccelA = 'A';
  static constexpr uint8_t kAccelD = 'D';
  static constexpr uint8_t kAccelOff = 0x0F;
  static constexpr uint8_t kTestSetting = 0x65;
  static constexpr uint8_t kTestSignalOn = 0x03;  // CONFIG2: internal test signal, square wave
  static constexpr uint8_t kShortedSetting = 0x61;
  static constexpr uint8_t kNormalSetting = 0x60;
  static constexpr uint8_t kRespirationOn = 0xEA;
  static constexpr uint8_t kRespirationOff = 0x02;
  static constexpr int kRespirationConverter = 107;
  static constexpr int kAccelerometerConverter = 110;

  enum class RateTable { kUnit, kModule };
  enum class AccelDefaults { kNone, kByType };

  struct RateRow {
    uint8_t packetSamples;  // byte 3
    uint8_t radioRate;      // byte 5
    uint8_t config1;        // byte 6
    uint8_t accelA;         // byte 21, type 'A'
    uint8_t accelD;         // byte 21, type 'D'
  };
  // The row of a scan rate (first matching row from the top).
  static RateRow RateFor(int32_t rate, RateTable table);
  // Block format byte: 30 when the transmitter's third version digit is above 2, else 28.
  static uint8_t FormatFor(uint8_t thirdVersionDigit) { return thirdVersionDigit > 2 ? kFormatNew : kFormatOld; }
  static bool KnownAccelerometer(uint8_t type) { return type == kAccelA || type == kAccelD; }

  // Clears the block and writes the defaults with this format byte; the accelerometer bytes
  // 21-26 for type 'A' or 'D' when asked (another type leaves them 0).
  void SetDefaults(uint8_t format, uint8_t accelType, AccelDefaults accel);

  // What a start takes from the unit or module.
  struct Start {
    int32_t rate = 0;  // scan rate (unit) or speed (module)
    RateTable table = RateTable::kUnit;
    uint32_t mask = 0;                   // enabled channels, bit i = channel i of the transmitter
    bool secondChannelInput = false;     // one-input variants: the input is the front end's second channel
    uint8_t accelType = kAccelA;
    uint16_t code0 = 0;                  // mode code of channel 0's current mode
    std::optional<uint16_t> code1 = std::nullopt;  // that of the second channel, when there is one
    bool channel0Respiration = false;    // channel 0's current mode is a respiration mode
    bool accelerometerEnabled = false;   // an enabled channel is in an accelerometer mode
    bool moduleTestByte = false;         // the module form marks the test signal in byte 29
  };
  // Completes the block for a start; the bytes no rule names keep their values. Each input
  // takes the setting and code of its own channel's mode in any combination (an enabled first
  // input in a normal mode reads 0x60, a disabled one is shorted), and an input in the test
  // mode switches the front end's test signal on (CONFIG2 bits 0-1, left set for later starts).
  void ApplyStart(const Start& s);

  // The high-speed recorder's wireless peripheral takes the same layout, filled by rules of its
  // own: format 30, channel 0 (the unit's input 10) on the front end's second channel.
  // Writes its fixed bytes (0-2, 6-18, 28-29); the others keep their values.
  void SetRecorderDefaults();
  struct RecorderStart {
    int32_t speed = 0;          // per-channel speed
    uint8_t mask = 0;           // enabled wireless inputs, bit i = the unit's input 10 + i
    uint8_t accelType = kAccelD;
    bool accelVariant = false;  // the peripheral's accelerometer variant (byte 24 = 0x20 for 'D')
    uint16_t code10 = 0;        // mode codes of the current modes of inputs 10 and 11
    uint16_t code11 = 0;
  };
  // Completes a block that holds the recorder defaults for a start; nothing changes without an
  // enabled wireless input. Each input takes its own mode's setting and code; either one in the
  // test mode switches the test signal on (CONFIG2 bits 0-1, byte 29 = 3).
  void ApplyRecorderStart(const RecorderStart& s);

  uint8_t operator[](size_t i) const { return m_bytes[i]; }
  uint8_t& operator[](size_t i) { return m_bytes[i]; }
  const uint8_t* Data() const { return m_bytes.data(); }
  uint8_t* Data() { return m_bytes.data(); }
  const std::array<uint8_t, kBytes>& Bytes() const { return m_bytes; }

 private:
  std::array<uint8_t, kBytes> m_bytes{};
};
