/*
 * Emulates the stimulator. Vendor-OUT commands reach OnCommand, which keeps a program per output
 * (header, words, codes), the supply state, and a fire scan per output. Vendor-IN requests answer
 * identity, two fixed blocks and self-check. A fire stamps each chosen output with the stream's
 * current scan. CodeAt replays that output's program from the stamp in ticks of 1/20000 s to give
 * the code the output holds. ProduceScans streams those codes for the monitored outputs, and
 * OutputCode returns them under the mutex. Supply off, a stop or a new start clears stamps, which
 * returns outputs to kRest.
 */
#include "emulator/morva/EmulatedMorvaStim.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "emulator/ClassicReplies.h"

namespace qlt::emu {

namespace {
constexpr uint8_t kVendorIn = 0xC0;
constexpr uint8_t kVendorOut = 0x40;
constexpr double kTicksPerSecond = 20000.0;
constexpr uint32_t kTickBits = 0x3FFFFFFF;

using morva::CopyReply;
}  // namespace

std::vector<uint32_t> EmulatedMorvaStim::Program::Words() const {
  // header[1] is the word count, clamped to the words held.
  const size_t n = std::min<size_t>(header[1], words.size());
  return {words.begin(), words.begin() + static_cast<std::ptrdiff_t>(n)};
}

EmulatedMorvaStim::EmulatedMorvaStim(uint16_t productId) : EmulatedUnit(productId, 64) {
  for (uint8_t c : {'2', '4', '5', '6', '8', '9', ':', '?', '@', 'A', 'B', 'E', 'F'})
    OnControl(kVendorOut, c, [this](const usb::UsbSetupPacket& s, uint8_t* data) { return OnCommand(s, data); });
  OnControl(kVendorIn, 0x00, [](const usb::UsbSetupPacket& s, uint8_t* data) {
    return IdentityReply("MV44-000001F03", s, data, "");
  });
  OnControl(kVendorIn, 0x01, [](const usb::UsbSetupPacket& s, uint8_t* data) {
    // The first byte is 3 and the rest are zero.
    const uint8_t block[64] = {3};
    return CopyReply(block, sizeof block, s, data);
  });
  OnControl(kVendorIn, 0x02, [](const usb::UsbSetupPacket& s, uint8_t* data) {
    return CopyReply(morva::kSelfCheckReply, sizeof morva::kSelfCheckReply, s, data);
  });
  OnControl(kVendorIn, 0x08, [](const usb::UsbSetupPacket& s, uint8_t* data) {
    uint8_t block[64] = {};
    // Byte 24 + 2k is 10 for each output k; all other bytes are zero.
    for (int k = 0; k < kOutputs; ++k) block[24 + 2 * k] = 10;
    return CopyReply(block, sizeof block, s, data);
  });
}

std::shared_ptr<EmulatedUnit> EmulatedMorvaStim::Make(uint16_t productId) {
  return std::make_shared<EmulatedMorvaStim>(productId);
}

int32_t EmulatedMorvaStim::OnCommand(const usb::UsbSetupPacket& s, const uint8_t* data) {
  const int k = s.wIndex;
  // An index outside the outputs makes the per-output commands below do nothing.
  const bool output = k >= 0 && k < kOutputs;
  const auto word = [data](size_t i) { return morva::StreamConfig::U32(data + 4 * i); };
  switch (s.bRequest) {
    case 'E': m_opened = true; break;
    case 'F': m_closed = true; break;
    case '2': m_config = morva::StreamConfig::Decode(data, s.wLength); break;
    case '5':
      m_sampling = false;
      StopStream();
      break;
    case '6':
      m_rate = m_config.ScanRate();
      m_monitors.clear();
      for (int m = 0; m < kOutputs; ++m)
        if (m_config.mask & (1u << m)) m_monitors.push_back(m);
      m_sampling = true;
      // Clearing the stamps keeps outputs from replaying against scan numbers from an earlier run.
      m_firedAt.fill(std::nullopt);
      // The stimulator heads a chain: it starts at once and sends the sync, also when it
      // streams no monitor.
      StartInSyncMode(0, !m_monitors.empty() && m_rate > 0 ? uint32_t(2 * m_monitors.size()) : 0, m_rate);
      break;
    case '8':
      m_supply = true;
      ++m_switches;
      break;
    case '9':
      m_supply = false;
      ++m_switches;
      // Switching the supply off cancels every pending fire.
      m_firedAt.fill(std::nullopt);
      break;
    case ':':
      for (int m = 0; m < kOutputs; ++m)
        if (s.wIndex & (1u << m)) {
          m_firedAt[size_t(m)].reset();
          m_programs[size_t(m)].off = true;
        }
      break;
    case '?':
      // Fires are dropped while the supply is off.
      if (!m_supply) break;
      for (int m = 0; m < kOutputs; ++m)
        if (s.wIndex & (1u << m)) {
          // The stamp is a scan index, comparable with the scan numbers CodeAt receives.
          m_firedAt[size_t(m)] = StreamNow();
          ++m_programs[size_t(m)].fired;
          m_programs[size_t(m)].off = false;
        }
      break;
    case '@':
      if (output && data != nullptr && s.wLength >= 32)
        for (size_t i = 0; i < 8; ++i) m_programs[size_t(k)].header[i] = word(i);
      break;
    case 'A':
      if (output && data != nullptr && s.wLength >= 64) {
        // Value bit 15 selects words 16-31, otherwise 0-15, so two chunks fill the program.
        const size_t first = (s.wValue & 0x8000) ? 16 : 0;
        for (size_t i = 0; i < 16; ++i) m_programs[size_t(k)].words[first + i] = word(i);
        ++m_programs[size_t(k)].chunks;
      }
      break;
    case 'B':
      if (output && data != nullptr && s.wLength >= 6)
        for (int c = 0; c < 3; ++c) m_programs[size_t(k)].codes[c] = uint16_t(data[2 * c] | (data[2 * c + 1] << 8));
      if (output) {
        // Codes 0 and 1 are mirrored into header[5] and header[6], the two codes CodeAt plays.
        // This runs even without a data stage, copying the codes already held.
        m_programs[size_t(k)].header[5] = m_programs[size_t(k)].codes[0];
        m_programs[size_t(k)].header[6] = m_programs[size_t(k)].codes[1];
      }
      break;
    default:
      break;
  }
  return s.wLength;
}

EmulatedMorvaStim::Program EmulatedMorvaStim::GetProgram(int output) const {
  std::lock_guard lock(Mutex());
  return output >= 0 && output < kOutputs ? m_programs[size_t(output)] : Program{};
}
bool EmulatedMorvaStim::SupplyOn() const {
  std::lock_guard lock(Mutex());
  return m_supply;
}
uint32_t EmulatedMorvaStim::SupplySwitches() const {
  std::lock_guard lock(Mutex());
  return m_switches;
}
bool EmulatedMorvaStim::Opened() const {
  std::lock_guard lock(Mutex());
  return m_opened;
}
bool EmulatedMorvaStim::Closed() const {
  std::lock_guard lock(Mutex());
  return m_closed;
}
bool EmulatedMorvaStim::Sampling() const {
  std::lock_guard lock(Mutex());
  return m_sampling;
}
morva::StreamConfig EmulatedMorvaStim::Config() const {
  std::lock_guard lock(Mutex());
  return m_config;
}
uint16_t EmulatedMorvaStim::OutputCode(int output, uint64_t scan) const {
  std::lock_guard lock(Mutex());
  return output >= 0 && output < kOutputs ? CodeAt(output, scan) : kRest;
}

uint16_t EmulatedMorvaStim::CodeAt(int output, uint64_t scan) const {
  const auto& fired = m_firedAt[size_t(output)];
  // An output that has not fired, a scan before its fire, or no rate gives kRest.
  if (!fired || scan < *fired || m_rate <= 0) return kRest;
  const Program& p = m_programs[size_t(output)];
  // Ticks elapsed since the fire. For example, at 1000 scans per second, 50 scans later is 1000
  // ticks.
  const double ticks = std::floor(double(scan - *fired) * kTicksPerSecond / m_rate);
  double at = p.header[0];
  // header[0] is the delay before the first word.
  if (ticks < at) return kRest;
  const std::vector<uint32_t> words = p.Words();
  // A repeat count of 0 plays the words once.
  const uint32_t repeats = std::max<uint32_t>(p.header[2], 1);
  for (uint32_t r = 0; r < repeats && !words.empty(); ++r)
    for (uint32_t w : words) {
      // The low 30 bits are a word's duration, and `at` becomes its end tick. Top bits 11 give
      // header[5], 10 give header[6], and others give kRest. For example, with header[0] = 100 and
      // words 0xC0000064 and 0x000000C8, ticks 100-199 give header[5], 200-399 give kRest, and so
      // does everything after.
      at += w & kTickBits;
      if (ticks >= at) continue;
      if ((w & 0xC0000000u) == 0xC0000000u) return static_cast<uint16_t>(p.header[5]);
      if ((w & 0xC0000000u) == 0x80000000u) return static_cast<uint16_t>(p.header[6]);
      return kRest;
    }
  return kRest;
}

void EmulatedMorvaStim::ProduceScans(uint64_t firstScan, size_t count, uint8_t* out) {
  for (size_t i = 0; i < count; ++i)
    for (int m : m_monitors) {
      // Each monitored output adds its code to the scan, low byte first.
      const uint16_t code = CodeAt(m, firstScan + i);
      *out++ = static_cast<uint8_t>(code & 0xFF);
      *out++ = static_cast<uint8_t>(code >> 8);
    }
}

}  // namespace qlt::emu
