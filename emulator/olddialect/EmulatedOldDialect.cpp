/*
 * Implements the request handling that the older-dialect units share. The constructor registers
 * vendor handlers that fill an 8-byte scan list, store the scan timer and word count, start the
 * stream and set output 1's level. StartStreaming turns the list bytes into input indices by
 * finding each one in the family's scan row, and it derives the scan rate. ProduceScans then
 * writes each listed input's default signal, followed by the words the subclass appends.
 * Subclasses drive their outputs through StartWaveform, and TakeReadBack reports each start
 * exactly once. The public getters take the unit's mutex.
 */
#include "emulator/olddialect/EmulatedOldDialect.h"

#include <algorithm>
#include <mutex>

#include "emulator/UnitSignals.h"

namespace qlt::emu {

namespace {
constexpr uint8_t kVendorIn = 0xC0;
constexpr uint8_t kVendorOut = 0x40;
}  // namespace

EmulatedOldDialect::EmulatedOldDialect(uint16_t productId, std::vector<uint8_t> scanRow, double inputRange)
    : EmulatedUnit(productId, 64), m_row(std::move(scanRow)), m_range(inputRange) {
  // Default information block (revision 3, date fields 24, 6, 15), which a family or test can
  // replace with SetInformation.
  SetInformation(3, 24, 6, 15);
  OnControl(kVendorIn, 0x48, [this](const usb::UsbSetupPacket& s, uint8_t* data) -> int32_t {
    // Only value 0x0BF0 is answered. Any other value stalls.
    if (s.wValue != 0x0BF0) return kStall;
    return Reply(s, data, std::vector<uint8_t>(m_info.begin(), m_info.end()));
  });
  // list(at) makes a handler that fills four list positions from `at`: wValue low byte, wValue
  // high byte, wIndex low byte, wIndex high byte. For example, value 0xC787 with index 0xD797
  // stores 87 C7 97 D7.
  const auto list = [this](size_t at) {
    return [this, at](const usb::UsbSetupPacket& s, uint8_t* data) {
      m_list[at] = static_cast<uint8_t>(s.wValue & 0xFF);
      m_list[at + 1] = static_cast<uint8_t>(s.wValue >> 8);
      m_list[at + 2] = static_cast<uint8_t>(s.wIndex & 0xFF);
      m_list[at + 3] = static_cast<uint8_t>(s.wIndex >> 8);
      return AckSet(s, data);
    };
  };
  OnControl(kVendorIn, 0x4B, list(0));
  // Positions 4-7 exist only for families whose scan row is longer than four bytes, so a
  // four-input unit does not handle request 0x4C at all.
  if (m_row.size() > 4) OnControl(kVendorIn, 0x4C, list(4));
  OnControl(kVendorIn, 0x4D, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    // The new timer and count only take effect at the next 0x4A, because StartStreaming is the
    // only place that reads them.
    m_timer = s.wValue;
    m_count = s.wIndex;
    m_streaming = false;
    StopStream();
    return AckSet(s, data);
  });
  OnControl(kVendorOut, 0x4A, [this](const usb::UsbSetupPacket&, uint8_t*) {
    StartStreaming();
    return 0;
  });
  OnControl(kVendorOut, 0x4F, [this](const usb::UsbSetupPacket& s, uint8_t*) {
    // Output 1's level is replaced directly and does not set the read-back flag, unlike
    // StartWaveform.
    m_level[0] = s.wValue;
    return 0;
  });
}

void EmulatedOldDialect::SetInformation(uint8_t revision, uint8_t yearSince2000, uint8_t month, uint8_t day) {
  std::lock_guard lock(Mutex());
  m_info = {0, 0, 0, 0, revision, yearSince2000, month, day};
}

std::array<uint8_t, 8> EmulatedOldDialect::ScanListBytes() const {
  std::lock_guard lock(Mutex());
  return m_list;
}
std::vector<int> EmulatedOldDialect::ScanInputs() const {
  std::lock_guard lock(Mutex());
  return m_layout;
}
uint16_t EmulatedOldDialect::ScanTimer() const {
  std::lock_guard lock(Mutex());
  return m_timer;
}
uint16_t EmulatedOldDialect::WordCount() const {
  std::lock_guard lock(Mutex());
  return m_count;
}
bool EmulatedOldDialect::Sampling() const {
  std::lock_guard lock(Mutex());
  return m_streaming;
}
double EmulatedOldDialect::ScanRate() const {
  std::lock_guard lock(Mutex());
  return m_rate;
}
uint16_t EmulatedOldDialect::OutputLevel(int output) const {
  std::lock_guard lock(Mutex());
  return m_level.at(size_t(output));
}

void EmulatedOldDialect::StartWaveform(int output, uint16_t level) {
  m_level.at(size_t(output)) = level;
  m_flag.at(size_t(output)) = true;
}

uint16_t EmulatedOldDialect::TakeReadBack(int output) {
  const size_t k = size_t(output);
  // Example: a level of 3000 (0x0BB8) that was just started reads 0x8BB8 once, and 0x0BB8 on every
  // later read.
  const uint16_t word = static_cast<uint16_t>(m_level[k] | (m_flag[k] ? 0x8000 : 0));
  m_flag[k] = false;
  return word;
}

void EmulatedOldDialect::StartStreaming() {
  // The converter control bytes name the inputs; a byte that names none is skipped.
  m_layout.clear();
  // Only the low byte of the word count is used, and it is capped at the 8 list bytes. Bytes that
  // match no entry in the row are dropped, so the layout can be shorter than n while the tick
  // count below still uses n.
  const size_t n = std::min<size_t>(m_count & 0xFF, m_list.size());
  for (size_t p = 0; p < n; ++p) {
    const auto it = std::find(m_row.begin(), m_row.end(), m_list[p]);
    if (it != m_row.end()) m_layout.push_back(static_cast<int>(it - m_row.begin()));
  }
  // Example: T = 10 and n = 4 give 13 ticks of 10 us, which is 100000 / 13 ≈ 7692.3 scans per
  // second. T = 0 with n ≤ 1 gives no positive tick count, so the rate falls back to 1000.
  const int ticks = int(m_timer) + int(n) - 1;
  m_rate = ticks > 0 ? 100000.0 / ticks : 1000.0;
  m_streaming = true;
  const size_t words = m_layout.size() + ExtraWordCount();
  // Each word is 2 bytes per scan. With no words at all, no stream is started, although Sampling
  // still reports true.
  if (words > 0) StartStream(static_cast<uint32_t>(2 * words), m_rate);
}

void EmulatedOldDialect::ProduceScans(uint64_t firstScan, size_t count, uint8_t* out) {
  const size_t extra = ExtraWordCount();
  for (size_t i = 0; i < count; ++i) {
    // t counts seconds from the first scan of the stream, so every input's sine starts at phase 0
    // when streaming starts.
    const double t = static_cast<double>(firstScan + i) / m_rate;
    for (int k : m_layout) {
      PutLE16(out, BipolarRaw(DefaultSignal(k, t, m_range), m_range));
      out += 2;
    }
    WriteExtraWords(out);
    out += 2 * extra;
  }
}

void EmulatedOldDialect::OnUnplug() {
  m_streaming = false;
  // Unplugging clears pending start flags but keeps the output levels.
  m_flag = {false, false};
}

}  // namespace qlt::emu
