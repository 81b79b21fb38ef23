/*
 * Serialises the sensor hub's command blocks into fixed-size byte arrays. Each 32-bit word is
 * written low byte first through PutLe32, and every byte not written stays zero because each array
 * is value-initialised.
 */
#include "qltBase/devices/ppg/HubBlocks.h"

namespace {

// Writes `v` low byte first; `p` needs four bytes of room.
void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

std::array<uint8_t, HubStreamConfig::kBytes> HubStreamConfig::Bytes() const {
  std::array<uint8_t, kBytes> b{};
  PutLe32(&b[0], rate);
  PutLe32(&b[4], mask);
  return b;
}

std::array<uint8_t, HubClockBlock::kBytes> HubClockBlock::Make(const BloodPressureCalibrationTable& table,
                                                               const std::tm& local) {
  std::array<uint8_t, kBytes> b{};
  PutLe32(&b[0], static_cast<uint32_t>(table.headerA));
  PutLe32(&b[4], static_cast<uint32_t>(table.headerB));
  // tm_year counts from 1900 and tm_mon from 0, which is why both are offset before they are
  // packed into decimal YYYYMMDD.
  const uint32_t date = uint32_t(local.tm_year + 1900) * 10000u + uint32_t(local.tm_mon + 1) * 100u + uint32_t(local.tm_mday);
  // The time is packed the same way, for example 14:07:09 becomes 14*10000 + 7*100 + 9 = 140709.
  const uint32_t time = uint32_t(local.tm_hour) * 10000u + uint32_t(local.tm_min) * 100u + uint32_t(local.tm_sec);
  PutLe32(&b[8], date);
  PutLe32(&b[12], time);
  return b;
}

std::array<uint8_t, BloodPressureReference::kBytes> BloodPressureReference::Bytes() const {
  std::array<uint8_t, kBytes> b{};
  PutLe32(&b[0], static_cast<uint32_t>(systolic));
  PutLe32(&b[4], static_cast<uint32_t>(diastolic));
  return b;
}
