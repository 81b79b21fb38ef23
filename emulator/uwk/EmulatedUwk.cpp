/*
 * Emulates a four-input unit of the UWK dialect that adds a zero mode and digital outputs. The
 * constructor registers two more vendor requests: 0x55 switches zero mode (only with index 0xFF),
 * and 0x53 keeps the low four bits of its value as the outputs. With zero mode on, OnStart answers
 * a start request with one queued burst of shorted-input words instead of a stream. Otherwise each
 * word is the input's default signal plus its offset.
 */
#include "emulator/uwk/EmulatedUwk.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "emulator/UnitSignals.h"

namespace qlt::emu {

namespace {
constexpr uint8_t kVendorIn = 0xC0;

uint16_t WithOffset(uint16_t raw, int offset) {
  // Clamping keeps an offset from wrapping round: raw 65500 + 120 gives 65535, and raw 50 - 80
  // gives 0.
  return static_cast<uint16_t>(std::clamp(int(raw) + offset, 0, 65535));
}
}  // namespace

EmulatedUwk::EmulatedUwk(uint16_t productId)
    : EmulatedUwkDialect(productId, productId == kProductId914 ? "914-000001F1" : "UWK910-0001F1", 4) {
  OnControl(kVendorIn, 0x55, [this](const usb::UsbSetupPacket& s, uint8_t* data) -> int32_t {
    if (s.wIndex != 0xFF) return kStall;
    m_zeroMode = s.wValue != 0;
    return Reply(s, data, {0});
  });
  OnControl(kVendorIn, 0x53, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    m_digitalOut = static_cast<uint8_t>(s.wValue & 0x0F);
    return AckSet(s, data);
  });
}

std::shared_ptr<EmulatedUnit> EmulatedUwk::Make(uint16_t productId) { return std::make_shared<EmulatedUwk>(productId); }

void EmulatedUwk::SetZeroOffsets(const std::array<int, 4>& counts) {
  std::lock_guard lock(Mutex());
  m_offsets = counts;
}
void EmulatedUwk::SetZeroScans(size_t scans) {
  std::lock_guard lock(Mutex());
  m_zeroScans = scans;
}
std::array<int, 4> EmulatedUwk::ZeroOffsets() const {
  std::lock_guard lock(Mutex());
  return m_offsets;
}
QLT_EMU_GETTER(EmulatedUwk, bool, ZeroMode, m_zeroMode)
QLT_EMU_GETTER(EmulatedUwk, uint8_t, DigitalOutputs, m_digitalOut)

uint16_t EmulatedUwk::InputWord(int k, uint64_t scan) {
  const double t = static_cast<double>(scan) / m_rate;
  return WithOffset(BipolarRaw(DefaultSignal(k, t, 10.0), 10.0), m_offsets[size_t(k)]);
}

bool EmulatedUwk::OnStart(uint16_t, uint16_t) {
  if (!m_zeroMode) return false;
  // Each scan takes eight bytes, four little-endian words, so 64 scans make 512 bytes.
  std::vector<uint8_t> burst(8 * m_zeroScans);
  for (size_t s = 0; s < m_zeroScans; ++s)
    for (size_t k = 0; k < 4; ++k) PutLE16(&burst[8 * s + 2 * k], WithOffset(BipolarRaw(0.0, 10.0), m_offsets[k]));
  QueueIn(std::move(burst));
  return true;
}

}  // namespace qlt::emu
