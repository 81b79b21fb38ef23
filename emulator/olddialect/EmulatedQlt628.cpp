/*
 * Adds the QLT628's extras to the older dialect. An IN request chooses which extra words follow
 * the analog words in each scan, and OUT requests set output 2's level and the digital output
 * byte. Each 64-byte bulk block is kept in m_blocks, and it can start a waveform on either output.
 * WriteExtraWords must emit exactly the number of words that ExtraWordCount reports, in the order
 * output 1 read-back, output 2 read-back, then the digital word.
 */
#include "emulator/olddialect/EmulatedQlt628.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "emulator/UnitSignals.h"

namespace qlt::emu {

namespace {
constexpr uint8_t kVendorIn = 0xC0;
constexpr uint8_t kVendorOut = 0x40;
}  // namespace

EmulatedQlt628::EmulatedQlt628(uint16_t productId)
    : EmulatedOldDialect(productId, std::vector<uint8_t>(std::begin(kScanRow), std::end(kScanRow)), 10.0) {
  OnControl(kVendorIn, 0x55, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    // The selector only changes the scan layout at the next 0x4A, because StartStreaming is where
    // ExtraWordCount sizes each scan.
    m_extra = s.wValue;
    return AckSet(s, data);
  });
  OnControl(kVendorOut, 0x51, [this](const usb::UsbSetupPacket& s, uint8_t*) {
    m_level[1] = s.wValue;
    return 0;
  });
  OnControl(kVendorOut, 0x54, [this](const usb::UsbSetupPacket& s, uint8_t*) {
    m_digitalOut = static_cast<uint8_t>(s.wValue & 0xFF);
    return 0;
  });
}

std::shared_ptr<EmulatedUnit> EmulatedQlt628::Make(uint16_t productId) {
  return std::make_shared<EmulatedQlt628>(productId);
}

uint16_t EmulatedQlt628::ExtraWordsValue() const {
  std::lock_guard lock(Mutex());
  return m_extra;
}
uint8_t EmulatedQlt628::DigitalOutputs() const {
  std::lock_guard lock(Mutex());
  return m_digitalOut;
}
std::vector<std::array<uint8_t, 64>> EmulatedQlt628::Blocks() const {
  std::lock_guard lock(Mutex());
  return m_blocks;
}

size_t EmulatedQlt628::ExtraWordCount() const {
  // Counts one word for each of bits 0, 1 and 0x400. For example, 0x403 gives 3 extra words and
  // 0x002 gives 1. Other bits are ignored.
  return size_t((m_extra & 1) ? 1 : 0) + ((m_extra & 2) ? 1 : 0) + ((m_extra & 0x400) ? 1 : 0);
}

void EmulatedQlt628::WriteExtraWords(uint8_t* out) {
  for (int k = 0; k < 2; ++k) {
    if ((m_extra & (1u << k)) == 0) continue;
    PutLE16(out, TakeReadBack(k));
    out += 2;
  }
  // The digital-input word echoes the byte last set by OUT 0x54.
  if (m_extra & 0x400) PutLE16(out, m_digitalOut);
}

void EmulatedQlt628::OnBulkOut(uint8_t pipe, const uint8_t* data, size_t length) {
  // Blocks on another pipe, or shorter than 64 bytes, are ignored. Only the first 64 bytes of a
  // longer one are kept.
  if (pipe != kOutPipe || length < 64) return;
  std::array<uint8_t, 64> block{};
  std::memcpy(block.data(), data, 64);
  m_blocks.push_back(block);
  for (int k = 0; k < 2; ++k) {
    // The amplitude sits at bytes 14-15 for output 1 and at 35-36 for output 2. A code of exactly
    // 2048 leaves that output as it was.
    const uint16_t amplitude = GetLE16(&block[size_t(21 * k + 14)]);
    if (amplitude != kZeroLevel) StartWaveform(k, amplitude);
  }
}

}  // namespace qlt::emu
