#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "emulator/Playback.h"
#include "emulator/WireFields.h"
#include "platform/usb/UsbBackend.h"

// The uploaded point list of the biopotential units' custom waveforms, as the unit holds it.
namespace qlt::emu::wire {


// A point list as the unit holds it after request 0x08 (value: entry count, bit 15 set for
// (ticks, level) pairs; index: the tick in 5 us units), the 1024-byte block on the bulk OUT
// pipe, and request 0x09 (index: the level the output keeps afterwards).
struct PointListUpload {
  static constexpr size_t kBytes = 1024;
  uint16_t count = 0;
  bool timed = false;
  uint16_t tick5us = 0;
  std::vector<uint16_t> levels;                          // untimed lists
  std::vector<std::pair<uint16_t, uint16_t>> pairs;      // timed lists: (ticks, level)
  bool trailingZero = true;                              // the block is zero after the entries
  uint16_t finalLevel = 0;                               // request 0x09
  bool played = false;                                   // request 0x09 or a replay came

  // Decodes a block announced with `value` and `index` of request 0x08.
  static PointListUpload Decode(uint16_t value, uint16_t index, const uint8_t* data, size_t length);
  // What the output plays on a range of +-halfRange volts (level code 0 its bottom, 65535 its
  // top): each level for one tick, or each pair's level for its ticks, then the final level.
  Played Play(double halfRange) const;
  static double LevelVolts(uint16_t code, double halfRange) { return code * 2.0 * halfRange / 65535.0 - halfRange; }
};

// The unit side of the point-list requests: 0x08 announces a list, the next bulk OUT block is
// the list, 0x09 plays it, 0x07 (1, 1) replays it. Each returns the level code the output
// takes, when it takes one.
class PointListReceiver {
 public:
  void Announce(const usb::UsbSetupPacket& setup);
  // Takes a bulk OUT block when a list was announced; false when the block is something else.
  bool TakeBlock(const uint8_t* data, size_t length);
  std::optional<uint16_t> Play(uint16_t finalLevel);
  std::optional<uint16_t> Replay();
  const std::vector<PointListUpload>& Lists() const { return m_lists; }
  void Reset() { m_announced.reset(); }

 private:
  std::optional<usb::UsbSetupPacket> m_announced;
  std::vector<PointListUpload> m_lists;
};

}  // namespace qlt::emu::wire
