/*
 * Emulates the QLT610 and QLT610Z on top of EmulatedBioUnit. The constructor registers vendor IN
 * handlers that store the digital outputs, the stimulator level, fires and the filter words, and
 * the public getters read that state under Mutex(). OnStart decides from the mask and mode bits
 * which of the three words each scan carries, and ProduceScans writes them. The input word is zero
 * when shorted. On the QLT610Z with the stimulator wired, it is the loaded pulse run through the
 * filter model of WiredInputAt, whose state carries from scan to scan; otherwise it is the default
 * sine. Each bulk packet is decoded, logged and loaded, and it fires at once when its fire byte is
 * set.
 */
#include "emulator/qlt610/EmulatedQlt610.h"
#include "emulator/ClassicReplies.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numbers>

namespace qlt::emu {

namespace {
constexpr uint8_t kVendorIn = 0xC0;
// Indexed by the value of request 0x0B; WiredInputAt clamps any index above 30 to the last entry,
// 20 kHz.
constexpr double kLowPassHz[] = {5,    10,   20,   30,   40,   50,   60,   70,   80,   90,   100,
                                 150,  200,  300,  400,  500,  600,  700,  800,  900,  1000, 2000,
                                 3000, 4000, 5000, 6000, 7000, 8000, 9000, 10000, 20000};
// Indexed by bits 5-7 of the filter word; the even codes all sit at 0.05 Hz.
constexpr double kHighPassStageHz[8] = {0.05, 0.3, 0.05, 5.0, 0.05, 30.0, 0.05, 100.0};
// At a 1000 Hz scan rate each sub-step is 50 us, so the forward-Euler high-pass steps stay small
// against its corner.
constexpr int kSubsteps = 20;  // filter steps per scan

// Writes little-endian, low byte first.
void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v & 0xFF);
  p[1] = static_cast<uint8_t>(v >> 8);
}
}  // namespace

EmulatedQlt610::EmulatedQlt610(uint16_t productId) : EmulatedBioUnit(productId, "2018B0123NF03") {
  using emu::AckSetRequest;
  // Only the low byte of the value is kept; ProduceScans sends it back as the digital-input word.
  OnControl(kVendorIn, 0x05, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    m_digitalOut = static_cast<uint8_t>(s.wValue & 0xFF);
    return AckSetRequest(s, data);
  });
  // A direct level overrides whatever the last fire or point list set.
  OnControl(kVendorIn, 0x06, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    m_level = s.wValue;
    return AckSetRequest(s, data);
  });
  // Index 1 replays the point list and applies its final level as a fire. Any other index fires
  // the loaded packet's holding level; with no packet loaded, only the ack happens.
  OnControl(kVendorIn, 0x07, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    if (s.wIndex == 1) {
      if (const auto level = m_lists.Replay()) OnListLevel(*level);
    } else if (m_loaded) {
      m_level = m_loaded->holdingLevel;
      ++m_fires;
    }
    return AckSetRequest(s, data);
  });
  // Bits 2-4 of the index hold the gain code plus one, and bits 5-7 hold the high-pass code.
  OnControl(kVendorIn, 0x0B, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    m_lowPass = s.wValue;
    m_filterWord = s.wIndex;
    return AckSetRequest(s, data);
  });
}

std::shared_ptr<EmulatedUnit> EmulatedQlt610::Make(uint16_t productId) {
  return std::make_shared<EmulatedQlt610>(productId);
}

bool EmulatedQlt610::IsZ() const { return ProductId() == kProductId610Z; }

uint16_t EmulatedQlt610::LowPassIndex() const {
  std::lock_guard lock(Mutex());
  return m_lowPass;
}
uint16_t EmulatedQlt610::FilterWord() const {
  std::lock_guard lock(Mutex());
  return m_filterWord;
}
uint16_t EmulatedQlt610::OutputLevel() const {
  std::lock_guard lock(Mutex());
  return m_level;
}
uint32_t EmulatedQlt610::FireCount() const {
  std::lock_guard lock(Mutex());
  return m_fires;
}
std::vector<BioStimPacket> EmulatedQlt610::Packets() const {
  std::lock_guard lock(Mutex());
  return m_packets;
}

// The unit is mV on the QLT610 and uV on the QLT610Z; at t = 0.25 s this gives 2 or 20.
double EmulatedQlt610::SignalValue(double t) const {
  const double amplitude = IsZ() ? 20.0 : 2.0;  // 10 % of +-200 uV or +-20 mV
  return amplitude * std::sin(2.0 * std::numbers::pi * t);
}

// Any code outside 1-6 gets the widest range. That includes -1, which ProduceScans passes when the
// gain field is 0.
double EmulatedQlt610::RangeOf(int gainCode) const {
  static constexpr double kMv[] = {125.0, 50.0, 25.0, 12.5, 5.0, 2.5};
  static constexpr double kUv[] = {25000.0, 10000.0, 5000.0, 2500.0, 1000.0, 500.0};
  const bool known = gainCode >= 1 && gainCode <= 6;
  if (IsZ()) return known ? kUv[gainCode - 1] : 50000.0;
  return known ? kMv[gainCode - 1] : 250.0;
}

// Maps [-r, r] linearly onto 0..65535, then rounds and clamps. Example: QLT610, code 1 (r = 125),
// 2 mV gives 127 x 65535 / 250 = 33291.78, so 33292. The QLT610Z negates first, so +r lands at raw
// 0.
uint16_t EmulatedQlt610::InputRaw(double value, int gainCode) const {
  const double r = RangeOf(gainCode);
  const double v = IsZ() ? -value : value;
  return static_cast<uint16_t>(std::clamp(std::round((v + r) * 65535.0 / (2.0 * r)), 0.0, 65535.0));
}

// Example: mask 1 and mode bits 3 give one input and three words per scan.
void EmulatedQlt610::OnStart() {
  m_inputWord = (m_mask & 1) != 0;
  m_stimWord = (m_modeBits & 1) != 0;
  m_digWord = (m_modeBits & 2) != 0;
  StartSampling(m_inputWord ? 1 : 0, (m_inputWord ? 1u : 0u) + (m_stimWord ? 1u : 0u) + (m_digWord ? 1u : 0u));
}

// A list's final level counts as a fire, like a packet fire.
void EmulatedQlt610::OnListLevel(uint16_t level) {
  m_level = level;
  ++m_fires;
}

void EmulatedQlt610::SetInputShorted(bool shorted) {
  std::lock_guard lock(Mutex());
  m_shorted = shorted;
}

void EmulatedQlt610::SetStimulatorWired(bool wired) {
  std::lock_guard lock(Mutex());
  m_stimWired = wired;
}

// With no packet loaded this returns the current level code. Example: divider 2 gives a 10 us
// tick, so with preTicks 100 the off level holds until 1 ms, the first level holds for the pulse
// width, then the holding level follows. t counts from scan 0 of sampling.
uint16_t EmulatedQlt610::PulseLevelAt(double t) const {
  if (!m_loaded) return m_level;
  const BioStimPacket& p = *m_loaded;
  const double tick = p.clockDivider * 5e-6;
  if (t < p.preTicks * tick) return p.offLevel;
  if (t < (p.preTicks + p.pulseWidthTicks) * tick) return p.firstLevel;
  return p.holdingLevel;
}

// The stimulator drives the input with twice its voltage, in uV. The state resets only at scan 0,
// so scans must be produced in order from 0.
double EmulatedQlt610::WiredInputAt(uint64_t scan) {
  auto input = [this](double t) { return 2.0 * LevelVoltsOf(PulseLevelAt(t)) * 1e6; };  // uV
  Filters& f = m_filters;
  // The start is settled: both low-pass stages and the first high-pass memory sit on the starting
  // input, so y1 and the output begin at 0.
  if (scan == 0) f = Filters{input(0.0), input(0.0), input(0.0), 0.0};
  const double dt = 1.0 / (m_rate * kSubsteps);
  // This is the exponential smoothing factor of one RC stage over dt.
  const double lowPass = 1.0 - std::exp(-2.0 * std::numbers::pi * kLowPassHz[std::min<size_t>(m_lowPass, 30)] * dt);
  const double w = 2.0 * std::numbers::pi * kHighPassStageHz[(m_filterWord >> 5) & 7];
  double y = 0;
  // Each high-pass stage tracks its input at rate w and outputs the input minus the tracker. Only
  // the last sub-step's output is returned.
  for (int k = 0; k < kSubsteps; ++k) {
    const double x = input((static_cast<double>(scan) + double(k) / kSubsteps) / m_rate);
    f.lp1 += (x - f.lp1) * lowPass;
    f.lp2 += (f.lp1 - f.lp2) * lowPass;
    f.hp1 += w * (f.lp2 - f.hp1) * dt;
    const double y1 = f.lp2 - f.hp1;
    f.hp2 += w * (y1 - f.hp2) * dt;
    y = y1 - f.hp2;
  }
  return y;
}

void EmulatedQlt610::ProduceScans(uint64_t firstScan, size_t count, uint8_t* out) {
  // This is the gain field minus one; a field of 0 gives -1, the widest range.
  const int gainCode = ((m_filterWord >> 2) & 7) - 1;
  for (size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(firstScan + i) / m_rate;
    if (m_inputWord) {
      // Shorting takes precedence, and wiring applies only on the QLT610Z. Only the wired path
      // advances the filter state.
      const double value = m_shorted ? 0.0 : m_stimWired && IsZ() ? WiredInputAt(firstScan + i) : SignalValue(t);
      PutU16(out, InputRaw(value, gainCode));
      out += 2;
    }
    if (m_stimWord) {
      PutU16(out, m_level);
      out += 2;
    }
    if (m_digWord) {
      PutU16(out, m_digitalOut);
      out += 2;
    }
  }
}

// Every packet replaces the loaded one, even when it does not fire. A later 0x07 fires the newest
// packet.
void EmulatedQlt610::OnPacket(const uint8_t* data, size_t length) {
  const BioStimPacket p = BioStimPacket::Decode(data, length);
  m_packets.push_back(p);
  m_loaded = p;
  if (p.fire != 0) {
    m_level = p.holdingLevel;
    ++m_fires;
  }
}

// Dropping the loaded packet makes a later 0x07 do nothing and makes PulseLevelAt return the plain
// level code.
void EmulatedQlt610::OnUnplug() {
  EmulatedBioUnit::OnUnplug();
  m_loaded.reset();
}

}  // namespace qlt::emu
