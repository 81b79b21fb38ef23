#pragma once
#include <cstdint>
#include <memory>

#include "emulator/uwk/EmulatedUwkDialect.h"

namespace qlt::emu {

// An emulated PO2-610 pulse oximeter (product id 0x0100): input 1 streams the pulse waveform,
// input 2 the oxygen saturation, in the dialect of EmulatedUwkDialect (serial text
// "PO2-610-001F1").
//
// Signals: the pulse waveform is a sine of 1 Hz with an amplitude of 1 V (10 % of its +-10 V
// range), centred on 0: raw = round((v + 10) x 65535 / 20). The saturation word is the
// percentage itself, 97 unless a test sets another value.
class EmulatedPo2 : public EmulatedUwkDialect {
 public:
  static constexpr uint16_t kProductId = 0x0100;

  explicit EmulatedPo2(uint16_t productId = kProductId);
  static std::shared_ptr<EmulatedUnit> Make(uint16_t productId);

  void SetSaturation(uint16_t percent);
  uint16_t Saturation() const;

 protected:
  uint16_t InputWord(int k, uint64_t scan) override;

 private:
  uint16_t m_saturation = 97;
};

}  // namespace qlt::emu
