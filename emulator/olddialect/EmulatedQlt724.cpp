/*
 * Adds the QLT724/624 extras to the older dialect. A bulk OUT upload replaces the 32-segment
 * table. Request 0x50 counts a start, records its value and index, and, once a table exists,
 * raises the output to segment 0's level with the read-back flag set. LastWaveform rebuilds the
 * start from the recorded value and the table for inspection. Whether a scan carries the read-back
 * word is decided by bit 8 of the dialect's word count.
 */
#include "emulator/olddialect/EmulatedQlt724.h"

#include <mutex>

#include "emulator/UnitSignals.h"

namespace qlt::emu {

namespace {
constexpr uint8_t kVendorOut = 0x40;
}  // namespace

EmulatedQlt724::EmulatedQlt724(uint16_t productId)
    : EmulatedOldDialect(productId, std::vector<uint8_t>(std::begin(kScanRow), std::end(kScanRow)), 5.0) {
  OnControl(kVendorOut, 0x4E, [this](const usb::UsbSetupPacket& s, uint8_t*) {
    // Only the index is kept. The default signals do not depend on it.
    m_inputCodes = s.wIndex;
    return 0;
  });
  OnControl(kVendorOut, 0x50, [this](const usb::UsbSetupPacket& s, uint8_t*) {
    ++m_starts;
    m_lastStart = {s.wValue, s.wIndex};
    // A start before any table upload is only counted and recorded. The output level stays
    // unchanged.
    if (!m_table.empty()) StartWaveform(0, m_table[0].levelCode);
    return 0;
  });
}

std::shared_ptr<EmulatedUnit> EmulatedQlt724::Make(uint16_t productId) {
  return std::make_shared<EmulatedQlt724>(productId);
}

uint16_t EmulatedQlt724::InputCodes() const {
  std::lock_guard lock(Mutex());
  return m_inputCodes;
}
std::vector<EmulatedQlt724::Segment> EmulatedQlt724::Table() const {
  std::lock_guard lock(Mutex());
  return m_table;
}
size_t EmulatedQlt724::TablesReceived() const {
  std::lock_guard lock(Mutex());
  return m_tables;
}
uint32_t EmulatedQlt724::WaveformStarts() const {
  std::lock_guard lock(Mutex());
  return m_starts;
}
std::pair<uint16_t, uint16_t> EmulatedQlt724::LastStart() const {
  std::lock_guard lock(Mutex());
  return m_lastStart;
}

// Example: code 1257 gives (1257 - 257) / 100000 = 0.01 s, and code 0 gives 0.65535 s.
double EmulatedQlt724::SegmentSeconds(uint16_t code) { return code == 0 ? 0.65535 : (code - 257) / 100000.0; }

// Example: 2048 gives 0 V, and 2457 gives 409 / 409.5 ≈ 0.999 V.
double EmulatedQlt724::LevelVolts(uint16_t code) { return (code - 2048) / 409.5; }

std::optional<EmulatedQlt724::Start> EmulatedQlt724::LastWaveform() const {
  std::lock_guard lock(Mutex());
  if (m_starts == 0 || m_table.empty()) return std::nullopt;
  Start start;
  // Example: value 0x0305 means 5 segments played 3 times, and the index is kept as the delay
  // code.
  start.segments = m_lastStart.first & 0xFF;
  start.repeats = m_lastStart.first >> 8;
  start.delayCode = m_lastStart.second;
  // At most the 32 uploaded segments are listed, whatever the segment count says. Level codes are
  // cut to 12 bits here.
  for (size_t j = 0; j < static_cast<size_t>(start.segments) && j < m_table.size(); ++j)
    start.played.steps.push_back({SegmentSeconds(m_table[j].durationCode), LevelVolts(m_table[j].levelCode & 0xFFF)});
  // `after` is the last segment's level. With a segment count of 0 the step list stays empty and
  // `after` keeps its default.
  if (!start.played.steps.empty()) start.played.after = start.played.steps.back().level;
  return start;
}

// Bit 8 of the word count (the +256 of request 0x4D) selects the single read-back word.
size_t EmulatedQlt724::ExtraWordCount() const { return (WordCount() & 0x100) ? 1 : 0; }

void EmulatedQlt724::WriteExtraWords(uint8_t* out) {
  if (WordCount() & 0x100) PutLE16(out, TakeReadBack(0));
}

void EmulatedQlt724::OnBulkOut(uint8_t pipe, const uint8_t* data, size_t length) {
  // Uploads on another pipe, or shorter than 128 bytes, are ignored. Each accepted upload replaces
  // the whole table, and bytes past 128 are not read.
  if (pipe != kOutPipe || length < 128) return;
  ++m_tables;
  m_table.clear();
  for (size_t j = 0; j < 32; ++j) m_table.push_back({GetLE16(data + 4 * j), GetLE16(data + 4 * j + 2)});
}

}  // namespace qlt::emu
