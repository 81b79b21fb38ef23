/*
 * Emulates a two-input unit on the UWK dialect: input 1 returns the saturation percentage a test
 * sets, and every other input returns the default signal of input 0, scaled to a bipolar ±10 V
 * word.
 */
#include "emulator/uwk/EmulatedPo2.h"

#include <mutex>

#include "emulator/UnitSignals.h"

namespace qlt::emu {

EmulatedPo2::EmulatedPo2(uint16_t productId) : EmulatedUwkDialect(productId, "PO2-610-001F1", 2) {}

std::shared_ptr<EmulatedUnit> EmulatedPo2::Make(uint16_t productId) { return std::make_shared<EmulatedPo2>(productId); }

void EmulatedPo2::SetSaturation(uint16_t percent) {
  std::lock_guard lock(Mutex());
  m_saturation = percent;
}
QLT_EMU_GETTER(EmulatedPo2, uint16_t, Saturation, m_saturation)

uint16_t EmulatedPo2::InputWord(int k, uint64_t scan) {
  if (k == 1) return m_saturation;
  // Scan index over m_rate gives the scan's time in seconds: scan 500 at 1000 scans per second is
  // t = 0.5.
  return BipolarRaw(DefaultSignal(0, static_cast<double>(scan) / m_rate, 10.0), 10.0);
}

}  // namespace qlt::emu
