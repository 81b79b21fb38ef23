#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "emulator/olddialect/EmulatedOldDialect.h"

namespace qlt::emu {

// An emulated QLT628 (product id 0x0076): eight analog inputs of +-10 V, two stimulator
// outputs with read-back words, a digital-input word and eight digital output lines.
//
// Beyond the dialect (EmulatedOldDialect):
//   IN  0x55 value: bit 0 / bit 1 = output 1 / 2 read-back word in each scan, 0x400 = the
//        digital-input word
//   OUT 0x51 'Q' value = 12-bit level code of output 2; OUT 0x54 'T' value = digital outputs
//   bulk OUT (0x03): the 64-byte stimulator block, one 21-byte group per output (output 2 at
//        byte 21); bytes 14-15 of a group are the output's amplitude level code
// Scan: analog words, then the read-back words of the outputs named by 0x55, then the
// digital-input word.
//
// Signals: the inputs carry the default signal (amplitude 1 V). A read-back word is its
// output's 12-bit level code (0 = -10 V, 2048 = 0 V, 4096 = +10 V). A block whose group
// carries an amplitude other than 0 V starts that output's waveform: the output then reads
// its amplitude level, and its first read-back word after the start has bit 15 set (the
// trigger flag). The digital-input word reads back the digital output byte.
class EmulatedQlt628 : public EmulatedOldDialect {
 public:
  static constexpr uint16_t kProductId = 0x0076;
  static constexpr uint8_t kScanRow[8] = {0x87, 0xC7, 0x97, 0xD7, 0xA7, 0xE7, 0xB7, 0xF7};

  explicit EmulatedQlt628(uint16_t productId = kProductId);
  static std::shared_ptr<EmulatedUnit> Make(uint16_t productId);

  uint16_t ExtraWordsValue() const;
  uint8_t DigitalOutputs() const;
  std::vector<std::array<uint8_t, 64>> Blocks() const;  // every stimulator block received

 protected:
  size_t ExtraWordCount() const override;
  void WriteExtraWords(uint8_t* out) override;
  void OnBulkOut(uint8_t pipe, const uint8_t* data, size_t length) override;

 private:
  uint16_t m_extra = 0;
  uint8_t m_digitalOut = 0;
  std::vector<std::array<uint8_t, 64>> m_blocks;
};

}  // namespace qlt::emu
