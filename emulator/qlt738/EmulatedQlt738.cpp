/*
 * Emulates the QLT738 on EmulatedBioUnit, with ten inputs (two biopotential, eight general), a
 * low-voltage stimulator level, a stimulus-block output and a status word. Handlers store the
 * digital outputs, levels, each input's clock words and register byte, and offset DAC writes. The
 * DAC layout depends on the firmware revision: two DACs up to revision 1, later sixteen slots,
 * eight per biopotential input, picked by the register's filter code. OnStart builds the scan
 * layout, and ProduceScans fixes offsets, full scales and the status once per call before writing
 * each scan. Bulk packets whose first byte is 1 are stimulus blocks; all others are low-voltage
 * packets.
 */
#include "emulator/qlt738/EmulatedQlt738.h"
#include "emulator/ClassicReplies.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <numbers>

namespace qlt::emu {

namespace {
constexpr uint8_t kVendorIn = 0xC0;
constexpr int kInputs = 10;

void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v & 0xFF);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// Offset DAC (of input 1's eight) that a filter code uses; input 2's twin is 8 higher.
int SlotOfFilter(int filterCode) {
  switch (filterCode) {
    case 5: return 6;
    case 4: return 2;
    case 3: return 5;
    case 1: return 4;
    default: return 2;
  }
}
}  // namespace

EmulatedQlt738::EmulatedQlt738(uint16_t productId) : EmulatedBioUnit(productId, "QLT738-0001F4") {
  // The factory value; SetFirmwareRevision below sets it again along with the targets.
  m_slots.fill(46);
  SetFirmwareRevision(4);
  using emu::AckSetRequest;
  OnControl(kVendorIn, 0x05, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    // Swaps the value's two nibbles: 0x12 is stored as 0x21.
    m_digitalOut = static_cast<uint8_t>(((s.wValue & 0x0F) << 4) | ((s.wValue >> 4) & 0x0F));
    return AckSetRequest(s, data);
  });
  OnControl(kVendorIn, 0x06, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    // Index 1 switches the stimulus off instead of setting the level.
    if (s.wIndex == 1)
      m_stimOn = false;
    else
      m_level = s.wValue;
    return AckSetRequest(s, data);
  });
  OnControl(kVendorIn, 0x07, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    // The pair (1, 1) replays the point list. Any other value with index 1 re-arms the stimulus
    // from the loaded block. Any other index with a non-zero value fires the loaded low-voltage
    // packet.
    if (s.wIndex == 1 && s.wValue == 1) {
      if (const auto level = m_lists.Replay()) OnListLevel(*level);
    } else if (s.wIndex == 1) {
      if (m_loadedBlock) m_stimOn = m_loadedBlock->amplitudeCode > 0;
    } else if (s.wValue != 0 && m_loadedLv) {
      m_level = m_loadedLv->holdingLevel;
      ++m_fires;
    }
    return AckSetRequest(s, data);
  });
  OnControl(kVendorIn, 0x0A, [this](const usb::UsbSetupPacket& s, uint8_t* data) -> int32_t {
    // Bytes 0 and 1 report the low byte of each input's DAC in use, and the rest are zero. The
    // reply is min(wLength, 32) bytes, and with no buffer only the length is returned.
    uint8_t block[32] = {};
    block[0] = static_cast<uint8_t>(DacInUse(0));
    block[1] = static_cast<uint8_t>(DacInUse(1));
    const size_t n = std::min<size_t>(s.wLength, sizeof block);
    if (data != nullptr) std::memcpy(data, block, n);
    return static_cast<int32_t>(n);
  });
  OnControl(kVendorIn, 0x0B, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    // Bit 8 of the index picks the input, and its low byte is the clock code.
    const int input = (s.wIndex >> 8) & 1;
    m_clockValue[size_t(input)] = s.wValue;
    m_clockCode[size_t(input)] = s.wIndex & 0xFF;
    return AckSetRequest(s, data);
  });
  OnControl(kVendorIn, 0x0C, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    // In the register byte, bits 5-7 hold the filter code and bits 2-4 hold the gain field that
    // FullScaleOf reads.
    m_register[size_t((s.wIndex >> 8) & 1)] = static_cast<uint8_t>(s.wValue & 0xFF);
    return AckSetRequest(s, data);
  });
  OnControl(kVendorIn, 0x0F, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    // Up to revision 1, index 0 sets both DACs from the value's two bytes and index 1 sets only
    // the second. Later revisions write slot 0-15 and ignore any other index.
    if (m_revision <= 1) {
      if (s.wIndex == 0) {
        m_oldDacs[0] = s.wValue & 0xFF;
        m_oldDacs[1] = s.wValue >> 8;
      } else if (s.wIndex == 1) {
        m_oldDacs[1] = s.wValue & 0xFF;
      }
    } else if (s.wIndex < m_slots.size()) {
      m_slots[s.wIndex] = s.wValue & 0xFF;
    }
    return AckSetRequest(s, data);
  });
}

std::shared_ptr<EmulatedUnit> EmulatedQlt738::Make(uint16_t productId) {
  return std::make_shared<EmulatedQlt738>(productId);
}

void EmulatedQlt738::SetFirmwareRevision(int revision) {
  std::lock_guard lock(Mutex());
  m_revision = revision;
  m_serial = "QLT738-0001F" + std::to_string(revision);
  // A fresh unit: its DACs at the factory value, where its inputs sit at mid-scale.
  m_oldDacs = {46, 47};
  m_slots.fill(46);
  // The targets equal the fresh DACs, so a fresh unit's offset word is zero.
  m_targets = revision <= 1 ? std::array<int, 2>{46, 47} : std::array<int, 2>{46, 46};
}

#define QLT738_GETTER(type, name, expr) \
  type EmulatedQlt738::name() const {   \
    std::lock_guard lock(Mutex());      \
    return expr;                        \
  }
QLT738_GETTER(int, FirmwareRevision, m_revision)
QLT738_GETTER(uint16_t, LevelCode, m_level)
QLT738_GETTER(bool, StimulusOn, m_stimOn)
QLT738_GETTER(uint32_t, FireCount, m_fires)
QLT738_GETTER(std::vector<BioStimPacket>, LvPackets, m_lvPackets)
QLT738_GETTER(std::vector<Qlt738StimBlock>, StimBlocks, m_blocks)
QLT738_GETTER(std::vector<uint64_t>, StimBlockScans, m_blockScans)
#undef QLT738_GETTER

uint16_t EmulatedQlt738::ClockValue(int input) const {
  std::lock_guard lock(Mutex());
  return m_clockValue[size_t(input & 1)];
}
uint16_t EmulatedQlt738::ClockCode(int input) const {
  std::lock_guard lock(Mutex());
  return m_clockCode[size_t(input & 1)];
}
uint8_t EmulatedQlt738::RegisterByte(int input) const {
  std::lock_guard lock(Mutex());
  return m_register[size_t(input & 1)];
}

void EmulatedQlt738::SetLoadOhms(double ohms) {
  std::lock_guard lock(Mutex());
  m_loadOhms = ohms;
}
void EmulatedQlt738::SetBioInputsGrounded(bool grounded) {
  std::lock_guard lock(Mutex());
  m_grounded = grounded;
}
void EmulatedQlt738::SetBioOffsetTargets(int input1, int input2) {
  std::lock_guard lock(Mutex());
  m_targets = {input1, input2};
}
int EmulatedQlt738::OffsetDacInUse(int input) const {
  std::lock_guard lock(Mutex());
  // The const_cast exists only because DacInUse returns a mutable reference; the value is only
  // read here.
  return const_cast<EmulatedQlt738*>(this)->DacInUse(input & 1);
}

// Example: revision 4, input 1, register 0xA0 gives filter 5, so slot 6 + 8 = 14.
int& EmulatedQlt738::DacInUse(int input) {
  if (m_revision <= 1) return m_oldDacs[size_t(input)];
  return m_slots[size_t(8 * input + SlotOfFilter(m_register[size_t(input)] >> 5))];
}

// Inputs 0-1 are in mV and the general inputs in volts; input k runs at k + 1 Hz.
double EmulatedQlt738::SignalValue(int k, double t) {
  const double amplitude = k < 2 ? 100.0 : 1.0;  // 10 % of +-1000 mV or +-10 V
  return amplitude * std::sin(2.0 * std::numbers::pi * (k + 1) * t);
}

// Example: register 0x0C has filter 0 and gain field 3, so gain 2 divides 1000 by 5, giving 200
// mV. Fields 0 and 1 keep the undivided scale.
double EmulatedQlt738::FullScaleOf(uint8_t reg) {
  const int filter = reg >> 5;
  const int gain = ((reg >> 2) & 7) - 1;
  double m = (filter == 1 || filter == 3 || filter == 5) ? 250.0 : 1000.0;
  static constexpr double kDivisors[] = {2.0, 5.0, 10.0, 20.0, 50.0, 100.0};
  if (gain >= 1 && gain <= 6) m /= kDivisors[gain - 1];
  return m;
}

uint16_t EmulatedQlt738::BioRaw(double mv, double m) const {
  // From revision 2, +-m spans only 9/10 of the half scale: mv = m gives 32768 + 29490.3, so
  // 62258.
  const double raw = m_revision <= 1 ? (mv + m) * 65535.0 / (2.0 * m) : 32768.0 + mv * 32767.0 / (m * 10.0 / 9.0);
  return static_cast<uint16_t>(std::clamp(std::round(raw), 0.0, 65535.0));
}

// Maps +-10 V onto 0..65535; 0 V gives 32767.5, which rounds to 32768.
uint16_t EmulatedQlt738::GeneralRaw(double volts) {
  return static_cast<uint16_t>(std::clamp(std::round((volts + 10.0) * 65535.0 / 20.0), 0.0, 65535.0));
}

void EmulatedQlt738::SetGeneralInputsGrounded(bool grounded) {
  std::lock_guard lock(Mutex());
  m_generalGrounded = grounded;
}

void EmulatedQlt738::SetTestFixture(bool attached) {
  std::lock_guard lock(Mutex());
  m_fixture = attached;
}

// With the fixture attached, the bits within each nibble are reversed (bit 0 to 3, bit 5 to 6), so
// 0x01 reads 0x08.
uint16_t EmulatedQlt738::StatusWord() const {
  uint16_t status = m_digitalOut;
  if (m_fixture) {
    status = 0;
    for (int bit = 0; bit < 8; ++bit)
      if (m_digitalOut & (1u << bit)) status = static_cast<uint16_t>(status | (1u << ((bit & 4) + 3 - (bit & 3))));
  }
  const double amps = m_loadedBlock ? m_loadedBlock->AmplitudeMilliamps() / 1000.0 : 0.0;
  // Compliant when the stimulus is off, or when the block's current times the load stays within
  // kComplianceVolts.
  const bool compliant = !m_stimOn || amps * m_loadOhms <= kComplianceVolts;
  if (compliant) status |= 0x0100;
  if (m_stimOn) status |= 0x0200;
  return status;
}

void EmulatedQlt738::OnStart() {
  m_layout.clear();
  // Inputs go in ascending order of the set mask bits 0-9.
  for (int k = 0; k < kInputs; ++k)
    if (m_mask & (1u << k)) m_layout.push_back(k);
  m_lvWord = (m_modeBits & 1) != 0;
  m_statusWord = (m_modeBits & 2) != 0;
  StartSampling(static_cast<int>(m_layout.size()),
                static_cast<uint32_t>(m_layout.size() + (m_lvWord ? 1 : 0) + (m_statusWord ? 1 : 0)));
}

void EmulatedQlt738::ProduceScans(uint64_t firstScan, size_t count, uint8_t* out) {
  int offsetWords[2];
  double fullScale[2];
  bool grounded[2];
  for (int c = 0; c < 2; ++c) {
    // Each DAC step away from its target shifts the raw word by kOffsetWordsPerStep.
    offsetWords[c] = (DacInUse(c) - m_targets[size_t(c)]) * kOffsetWordsPerStep;
    fullScale[c] = FullScaleOf(m_register[size_t(c)]);
    // Filter code 7 grounds the input just like SetBioInputsGrounded.
    grounded[c] = m_grounded || (m_register[size_t(c)] >> 5) == 7;
  }
  // The status is taken once per call, so changes during a batch show up only in the next one.
  const uint16_t status = StatusWord();
  for (size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(firstScan + i) / m_rate;
    for (int k : m_layout) {
      uint16_t raw;
      if (k < 2) {
        // With the fixture, input 1 reads +200 and input 2 reads -200 times the stimulator's
        // volts, and the general inputs read twice the volts.
        const double mv = m_fixture ? (k == 0 ? 200.0 : -200.0) * LevelVolts(m_level)
                          : grounded[k] ? 0.0
                                        : SignalValue(k, t);
        // The offset is added after conversion, so it can push the word into the clamp at 0 or
        // 65535.
        raw = static_cast<uint16_t>(std::clamp(BioRaw(mv, fullScale[k]) + offsetWords[k], 0, 65535));
      } else {
        raw = GeneralRaw(m_fixture ? 2.0 * LevelVolts(m_level) : m_generalGrounded ? 0.0 : SignalValue(k, t));
      }
      PutU16(out, raw);
      out += 2;
    }
    if (m_lvWord) {
      PutU16(out, m_level);
      out += 2;
    }
    if (m_statusWord) {
      PutU16(out, status);
      out += 2;
    }
  }
}

void EmulatedQlt738::OnPacket(const uint8_t* data, size_t length) {
  if (length > 0 && data != nullptr && data[0] == 1) {
    const Qlt738StimBlock block = Qlt738StimBlock::Decode(data, length);
    m_blocks.push_back(block);
    // Records the scan count at arrival while streaming, or 0 before it.
    m_blockScans.push_back(Streaming() ? ScansProduced() : 0);
    m_loadedBlock = block;
    m_stimOn = block.amplitudeCode > 0;
    return;
  }
  // Low-voltage packets only load here; unlike on the QLT610 they never fire on arrival.
  const BioStimPacket p = BioStimPacket::Decode(data, length);
  m_lvPackets.push_back(p);
  m_loadedLv = p;
}

// Both loaded packets are dropped, so a later fire or re-arm does nothing.
void EmulatedQlt738::OnUnplug() {
  EmulatedBioUnit::OnUnplug();
  m_stimOn = false;
  m_loadedLv.reset();
  m_loadedBlock.reset();
}

}  // namespace qlt::emu
