#pragma once
#include <array>
#include <cstdint>
#include <memory>

#include "emulator/uwk/EmulatedUwkDialect.h"

namespace qlt::emu {

// An emulated UWK910 (product id 0x8000) or 914 (0x0101): four analog inputs of +-10 V, a
// digital-input word and four digital output lines.
//
// Beyond the dialect (EmulatedUwkDialect; serial text "UWK910-0001F1" or "914-000001F1"):
//   0x55 value = 1 shorts the inputs (zero mode), 0 opens them; index 0xFF; the one reply
//        byte is 0 (accepted)
//   0x53 value = digital outputs (4 bits)
// In zero mode a start request sends one burst of shorted-input scans of all four inputs
// (64 scans, 512 bytes, unless a test sets another count; a burst that is not a whole number
// of 64-byte packets ends with a short packet) instead of streaming.
//
// Signals: each input has its own zero offset in raw counts (by default +120, -80, +40, -160),
// added to every word: raw = round((v + 10) x 65535 / 20) + offset. Input k (0-based) carries
// a sine of k + 1 Hz with an amplitude of 1 V (10 % of +-10 V), centred on 0, so that the
// driver's zero calibration brings it back to 0 V; shorted, an input reads 32768 + offset.
// The digital-input word reads back the digital outputs.
class EmulatedUwk : public EmulatedUwkDialect {
 public:
  static constexpr uint16_t kProductIdUwk910 = 0x8000;
  static constexpr uint16_t kProductId914 = 0x0101;

  explicit EmulatedUwk(uint16_t productId = kProductIdUwk910);
  static std::shared_ptr<EmulatedUnit> Make(uint16_t productId);

  void SetZeroOffsets(const std::array<int, 4>& counts);
  std::array<int, 4> ZeroOffsets() const;
  void SetZeroScans(size_t scans);  // scans of the zero-mode burst
  bool ZeroMode() const;
  uint8_t DigitalOutputs() const;

 protected:
  uint16_t InputWord(int k, uint64_t scan) override;
  uint16_t DigitalWord() override { return m_digitalOut; }
  bool OnStart(uint16_t code, uint16_t reload) override;

 private:
  std::array<int, 4> m_offsets{120, -80, 40, -160};
  size_t m_zeroScans = 64;
  bool m_zeroMode = false;
  uint8_t m_digitalOut = 0;
};

}  // namespace qlt::emu
