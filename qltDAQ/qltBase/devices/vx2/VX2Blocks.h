#pragma once
// The fixed-layout blocks the high-speed recorder exchanges with the host: the 16-byte status
// block (vendor IN 0x05) and the 64-byte calibration block (vendor IN 0x06). Multi-byte
// values are little-endian and unaligned.
#include <array>
#include <cstddef>
#include <cstdint>

// The status block, read as four little-endian 32-bit words (word 0 = bytes 0-3).
struct RecorderStatusBlock {
  static constexpr size_t kSize = 16;
  std::array<uint8_t, kSize> bytes{};

  uint32_t Word(int w) const {
    const size_t at = size_t(w) * 4;
    return uint32_t(bytes[at]) | (uint32_t(bytes[at + 1]) << 8) | (uint32_t(bytes[at + 2]) << 16) |
           (uint32_t(bytes[at + 3]) << 24);
  }
  int Bit(int w, int n) const { return int((Word(w) >> n) & 1u); }

  int EncoderValue() const { return bytes[2]; }             // 100 = knob at rest
  int UsbFirmware() const { return bytes[3]; }              // main controller
  int PeripheralFirmware() const { return bytes[6]; }       // peripheral controller
  int HostFirmware() const { return bytes[7] & 0x0F; }      // wireless host
  int WirelessFirmware() const { return bytes[7] >> 4; }    // wireless peripheral
  int BatteryLevel() const { return bytes[8]; }             // percent; above 100 unknown
  int AccelerometerByte() const { return bytes[9]; }        // bit 7 flag, bits 0-6 letter
  int HvsFirmware() const { return bytes[12]; }
  int BarometricPressure() const { return int(Word(1) & 0x3FF); }  // mmHg
  bool Sp620Sensor() const { return Bit(1, 10) != 0; }      // differential-pressure sensor kind
  int BarometerTemperature() const { return int((Word(1) >> 11) & 0x1F) * 2 + 15; }  // deg C
  bool PpgSensor() const { return Bit(0, 0) != 0; }
  bool WirelessConnected() const { return Bit(2, 24) != 0; }
};

// The calibration block; valid when byte 0 is 'T'.
struct HighSpeedCalibrationBlock {
  static constexpr size_t kSize = 64;
  static constexpr int kInputs = 7;
  std::array<uint8_t, kSize> bytes{};

  bool Valid() const { return bytes[0] == 'T'; }
  uint16_t Word(size_t at) const { return uint16_t(bytes[at] | (bytes[at + 1] << 8)); }
  uint16_t RawA(int input) const { return Word(1 + 4 * size_t(input)); }
  uint16_t RawB(int input) const { return Word(3 + 4 * size_t(input)); }
  uint16_t DacCodeLow(int dac) const { return Word(30 + 4 * size_t(dac)); }   // S1, S2 at the low level
  uint16_t DacCodeHigh(int dac) const { return Word(32 + 4 * size_t(dac)); }  // at the high level
  uint16_t HvsValue(int k) const { return Word(38 + 2 * size_t(k)); }
};
