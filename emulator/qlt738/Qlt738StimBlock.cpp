/*
 * Decodes one stimulator block from a bulk OUT packet into its fields, treating the packet as 64
 * bytes, and clears reservedZero when any byte from 19 on is non-zero.
 */
#include "emulator/qlt738/Qlt738StimBlock.h"

#include <cstring>

#include "emulator/ClassicWire.h"

namespace qlt::emu {

namespace {
constexpr size_t kSize = 64;
}

Qlt738StimBlock Qlt738StimBlock::Decode(const uint8_t* data, size_t length) {
  uint8_t p[kSize] = {};
  // A shorter packet is padded with zeros and a longer one is cut to 64 bytes; with null data the
  // block decodes from 64 zero bytes.
  if (data != nullptr) std::memcpy(p, data, length < kSize ? length : kSize);
  using wire::U16;
  using wire::U24;
  Qlt738StimBlock b;
  b.pulseCount = static_cast<uint16_t>(p[1] + 256 * p[2]);
  b.trainCount = static_cast<uint16_t>(p[3] + 256 * p[4]);
  b.amplitudeCode = U16(p, 5);
  b.preSteps = U24(p, 7);
  b.periodSteps = U24(p, 10);
  b.widthSteps = U24(p, 13);
  b.intervalSteps = U24(p, 16);
  for (size_t i = 19; i < kSize; ++i)
    if (p[i] != 0) b.reservedZero = false;
  return b;
}

}  // namespace qlt::emu
