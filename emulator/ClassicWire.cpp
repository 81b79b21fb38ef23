/*
 * Decodes an announced point-list block into levels or timed pairs, turns a list into timed
 * voltage steps, and keeps the unit's side of announce, upload and play in PointListReceiver. An
 * announcement arms the receiver for one bulk block only, and play and replay act on the last list
 * received.
 */
#include "emulator/ClassicWire.h"

#include <algorithm>
#include <cstring>

namespace qlt::emu::wire {

PointListUpload PointListUpload::Decode(uint16_t value, uint16_t index, const uint8_t* data, size_t length) {
  uint8_t b[kBytes] = {};
  if (data != nullptr) std::memcpy(b, data, std::min(length, kBytes));
  PointListUpload list;
  list.timed = (value & 0x8000) != 0;
  list.count = value & 0x7FFF;
  list.tick5us = index;
  const size_t entryBytes = list.timed ? 4 : 2;
  // The entries decoded are capped by what fits in the 1024-byte block, 512 untimed or 256 timed,
  // while count keeps the announced value.
  const size_t entries = std::min<size_t>(list.count, kBytes / entryBytes);
  for (size_t i = 0; i < entries; ++i) {
    if (list.timed)
      list.pairs.emplace_back(U16(b, 4 * i), U16(b, 4 * i + 2));
    else
      list.levels.push_back(U16(b, 2 * i));
  }
  // Only bytes after the decoded entries are checked; for example 3 untimed entries leave bytes 6
  // to 1023 to be zero.
  for (size_t at = entries * entryBytes; at < kBytes; ++at)
    if (b[at] != 0) list.trailingZero = false;
  return list;
}

Played PointListUpload::Play(double halfRange) const {
  Played played;
  // Index 20, for example, gives a tick of 100 us.
  const double tick = tick5us * 5e-6;
  for (uint16_t level : levels) played.steps.push_back({tick, LevelVolts(level, halfRange)});
  for (const auto& [ticks, level] : pairs) played.steps.push_back({ticks * tick, LevelVolts(level, halfRange)});
  played.after = LevelVolts(finalLevel, halfRange);
  return played;
}

void PointListReceiver::Announce(const usb::UsbSetupPacket& setup) { m_announced = setup; }

bool PointListReceiver::TakeBlock(const uint8_t* data, size_t length) {
  if (!m_announced) return false;
  m_lists.push_back(PointListUpload::Decode(m_announced->wValue, m_announced->wIndex, data, length));
  // The announcement is used once, so the following bulk block goes to OnPacket unless another
  // 0x08 comes first.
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
