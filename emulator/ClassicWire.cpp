#include "emulator/ClassicWire.h"

#include <algorithm>
#include <cstring>

namespace qlt::emu::wire {

int32_t IdentityReply(const std::string& serial, const usb::UsbSetupPacket& setup, uint8_t* data) {
  uint8_t block[64] = {};
  const std::string text = "S" + serial;
  const size_t chars = std::min<size_t>(text.size(), 31);
  block[0] = static_cast<uint8_t>(2 + 2 * chars);
  block[1] = 3;
  for (size_t i = 0; i < chars; ++i) block[2 + 2 * i] = static_cast<uint8_t>(text[i]);
  const size_t n = std::min<size_t>(setup.wLength, sizeof block);
  if (data != nullptr) std::memcpy(data, block, n);
  return static_cast<int32_t>(n);
}

int32_t AckSet(const usb::UsbSetupPacket& setup, uint8_t* data) {
  const uint16_t n = std::min<uint16_t>(setup.wLength, 8);
  if (data != nullptr && n > 0) std::memset(data, 0, n);
  return n;
}

PointListUpload PointListUpload::Decode(uint16_t value, uint16_t index, const uint8_t* data, size_t length) {
  uint8_t b[kBytes] = {};
  if (data != nullptr) std::memcpy(b, data, std::min(length, kBytes));
  PointListUpload list;
  list.timed = (value & 0x8000) != 0;
  list.count = value & 0x7FFF;
  list.tick5us = index;
  const size_t entryBytes = list.timed ? 4 : 2;
  const size_t entries = std::min<size_t>(list.count, kBytes / entryBytes);
  for (size_t i = 0; i < entries; ++i) {
    if (list.timed)
      list.pairs.emplace_back(U16(b, 4 * i), U16(b, 4 * i + 2));
    else
      list.levels.push_back(U16(b, 2 * i));
  }
  for (size_t at = entries * entryBytes; at < kBytes; ++at)
    if (b[at] != 0) list.trailingZero = false;
  return list;
}

void PointListReceiver::Announce(const usb::UsbSetupPacket& setup) { m_announced = setup; }

bool PointListReceiver::TakeBlock(const uint8_t* data, size_t length) {
  if (!m_announced) return false;
  m_lists.push_back(PointListUpload::Decode(m_announced->wValue, m_announced->wIndex, data, length));
  m_announced.reset();
  return true;
}

std::optional<uint16_t> PointListReceiver::Play(uint16_t finalLevel) {
  if (m_lists.empty()) return std::nullopt;
  m_lists.back().finalLevel = finalLevel;
  m_lists.back().played = true;
  return finalLevel;
}

std::optional<uint16_t> PointListReceiver::Replay() {
  if (m_lists.empty()) return std::nullopt;
  m_lists.back().played = true;
  return m_lists.back().finalLevel;
}

}  // namespace qlt::emu::wire
