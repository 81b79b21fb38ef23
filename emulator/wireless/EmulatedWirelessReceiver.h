#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "emulator/EmulatedUnit.h"

namespace qlt::emu {

// A USB receiver (dongle) with its wireless biopotential transmitter: the Skev ECG receivers
// ("QXR-ECG", "QXR-ECGA", "QXR-B1", "QXR-B1A", "QXR-B2", "QXR-B2A") and the Talvo receiver
// ("Talvo Wireless").
//
// The dongle answers on its own: 0x00 identity (serial text "QX<code>-000001F1" from byte 2),
// 0x01 stream set-up (value = scan divider: it scans at 200000 / divider per second), 0x02
// stop, 0x03 start (value = sync value; a slave's,
// 2 or 3, scans from its master's sync). It relays the transmitter: 0x06 link check (byte 0 is
// 1 while the transmitter is in range), 0x08 status (byte 0 battery in percent, byte 1 third
// version digit, 0 when out of range), 0x09 version (bytes 0 and 1 the second and first
// version digits, byte 2 the accelerometer type), 0x0A sleep (the transmitter stops
// answering until it is woken again).
//
// The transmitter parses the 64-byte configuration block the host sends by bulk OUT (pipe
// 0x02) while it is in range: byte 2 selects its channels (bit j = channel j), CH1SET and
// CH2SET (bytes 9 and 10) its two front-end inputs, bytes 17 and 18 their ranges, byte 21 the
// accelerometer rate (0x0F: off). Its channels: 0 the front end's first input, 1 its second
// input, 2 to 4 the accelerometer axes X, Y, Z; channels above 4 send mid-scale words. Each
// scan carries one unsigned 16-bit little-endian word per selected channel, in channel order.
//
// Signal: the unit's analog input k (the channel the host's driver gives input k) carries a
// sine of k + 1 Hz at 10 % of its first mode's display maximum:
// - a biopotential input: 5 mV. Its word follows the input's range code (byte 17 or 18):
//   0x06 +-50 mV, 0x05 +-25 mV, anything else +-200 mV, inverted (word 0 is the positive end):
//   word = round((R - v) x 65535 / 2R). A shorted input (CHnSET bits 0-2 = 1) or a powered-down
//   one (bit 7) reads 0 mV; the test signal (bits 0-2 = 5) is a +-1 mV square wave at 1 Hz.
// - the respiration input (channel 0 of "QXR-ECG" and "QXR-ECGA"), measured while the block's
//   RESP1 (byte 14) switches respiration on: 120 units of "Respiration " (display 1200) at 2
//   counts a unit around mid-scale, word = 32768 + round(240 sin); mid-scale while off.
//   InputValue gives that level; the mode shows its rate of change.
// - an accelerometer axis: 1 g around 0 g, word = round((g + 8) x 4096), clamped to
//   0..65535; 0 g while the accelerometer is off.
class EmulatedWirelessReceiver : public EmulatedUnit {
 public:
  static constexpr uint8_t kOutPipe = 0x02;
  static constexpr size_t kBlockBytes = 64;
  static constexpr int kChannels = 9;  // channels a block can select

  explicit EmulatedWirelessReceiver(uint16_t productId);
  static std::shared_ptr<EmulatedUnit> Make(uint16_t productId);
  // Product id of a model name the class emulates; 0 for another name.
  static uint16_t ProductIdOf(const std::string& modelName);

  std::string ModelName() const;

  // ---- The transmitter ----
  void SetInRange(bool inRange);
  bool InRange() const;
  void SetBattery(uint8_t percent);
  // Version digits in display order and the accelerometer type as the version reply sends it.
  void SetVersion(uint8_t first, uint8_t second, uint8_t third);
  void SetAccelerometerType(uint8_t type);

  // ---- State as the unit holds it ----
  std::array<uint8_t, kBlockBytes> Block() const;  // last block received (zeros before)
  size_t BlocksReceived() const;
  uint16_t Divider() const;
  uint16_t StreamIndex() const;  // wIndex of the last stream set-up
  double ScanRate() const;
  bool Sampling() const;
  uint16_t SyncValue() const;
  std::vector<int> ScanChannels() const;  // transmitter channels of the running scan

  // ---- The default signal ----
  // The value input k of the unit carries at time t, in its first mode's units.
  double InputValue(int input, double t) const;
  // The transmitter channel that carries unit input k (-1: none).
  int ChannelOfInput(int input) const;

 protected:
  void ProduceScans(uint64_t firstScan, size_t count, uint8_t* out) override;
  void OnBulkOut(uint8_t pipe, const uint8_t* data, size_t length) override;

 public:
  struct Model;

 private:
  int InputOfChannel(int channel) const;
  uint16_t ChannelWord(int channel, double t) const;
  int32_t Reply(const usb::UsbSetupPacket& s, uint8_t* data, std::initializer_list<uint8_t> bytes) const;

  const Model* m_model;
  bool m_inRange = true;
  uint8_t m_battery = 87;
  uint8_t m_version[3] = {1, 2, 3};
  uint8_t m_accelType = 'A';
  std::array<uint8_t, kBlockBytes> m_block{};
  size_t m_blocks = 0;
  uint16_t m_divider = 0;
  uint16_t m_streamIndex = 0;
  uint16_t m_syncValue = 0;
  double m_scanRate = 0;
  bool m_sampling = false;
  std::vector<int> m_scan;
};

}  // namespace qlt::emu
