#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "emulator/EmulatedUnit.h"

namespace qlt::emu {

// An emulated QX-610F (product id 0x0115): one microvolt input on signed 16-bit words with
// three modes, and eight digital output lines.
//
// Wire protocol (every request is vendor IN, 0xC0, answered with up to wLength zero bytes):
//   0x00 value 0x0BF0: identity block (string descriptor; the host takes 14 characters from
//        the first: "QXB1234N0001F3")
//   0x02 value = mode bits, index = bit 0: the input is sampled
//   0x03 value = delay word D: scan period = (D + n - 1) x 5 us (n inputs sampled)
//   0x04 (0x8000, 0x8000) stop sampling; (0x7FFF, 0) pause (stops too)
//   0x05 value = sync mode: start sampling (a slave's start (value 2 or 3) scans from the sync its master sends when it starts; any other start scans at once and sends the sync)
//   0x06 value = excitation, index = mode code (0 ZebraFish, 1 Impedance, 4 Grounded)
//   0x08 value = digital output byte
// Bulk pipes: OUT 0x02, IN 0x81. On a stop the unit keeps what it had in flight: a short
// packet of three words (0x5555) waits in its IN pipe until the host reads it.
//
// Signals, by mode code: 0 (ZebraFish) a sine of 1 Hz with an amplitude of 20 uV (10 % of the
// mode's 200 uV range), centred on 0: raw = round(-v x 65535 / 5000) (the slope is negative);
// 1 (Impedance) a steady 10 kOhm: raw = round((10 - 0.6197979) / 0.0030439); 4 (Grounded) 0.
class EmulatedQx610F : public EmulatedUnit {
 public:
  static constexpr uint16_t kProductId = 0x0115;
  static constexpr uint8_t kOutPipe = 0x02;
  static constexpr uint8_t kInPipe = 0x81;
  static constexpr double kAmplitudeUv = 20.0;
  static constexpr double kImpedanceKohm = 10.0;

  explicit EmulatedQx610F(uint16_t productId = kProductId);
  static std::shared_ptr<EmulatedUnit> Make(uint16_t productId);

  void SetSerialText(std::string text);
  uint16_t ModeCode() const;
  uint16_t Excitation() const;
  uint16_t DelayWord() const;
  uint16_t SyncMode() const;
  bool Sampling() const;
  double ScanRate() const;
  uint8_t DigitalOutputs() const;

  // The raw word of scan s in a mode.
  static int16_t RawAt(uint16_t modeCode, uint64_t scan, double rate);

 protected:
  void ProduceScans(uint64_t firstScan, size_t count, uint8_t* out) override;
  void OnUnplug() override;

 private:
  std::string m_serial = "QXB1234N0001F3";
  uint16_t m_mask = 0;
  uint16_t m_delay = 0;
  uint16_t m_sync = 0;
  uint16_t m_mode = 0;
  uint16_t m_excitation = 0;
  bool m_sampling = false;
  double m_rate = 1000;
  uint8_t m_digitalOut = 0;
  uint64_t m_staleUntil = 0;  // bytes read when the held packet is gone
};

}  // namespace qlt::emu
