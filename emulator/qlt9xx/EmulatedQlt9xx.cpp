/*
 * Emulates the QLT9xx family on top of EmulatedUnit. The constructor registers one handler per
 * vendor IN request; these handlers store mode bits, channel mask, timer, digital output and level
 * code, or start and stop sampling. StartSampling turns the stored state into a scan layout and a
 * rate and starts the base stream, whose scans ProduceScans then fills. Bulk OUT packets are
 * decoded, logged and kept as the loaded packet, which request 0x07 or the packet's own fire byte
 * plays. Public getters and setters take the base class mutex.
 */
#include "emulator/qlt9xx/EmulatedQlt9xx.h"

#include "emulator/ClassicReplies.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>
#include <numbers>

namespace qlt::emu {

namespace {
constexpr uint8_t kVendorIn = 0xC0;

struct Model {
  const char* name;
  uint16_t productId;
  int inputs;
};
// Searched linearly by product id or by name; the input count bounds the scan layout built in
// StartSampling.
constexpr Model kModels[] = {
    {"QLT918", 0x0105, 8},  {"QLT926", 0x0106, 16}, {"QLT942", 0x8007, 32},
    {"QLT960", 0x8008, 50}, {"QLT418", 0x0107, 8},  {"QLT426", 0x0108, 16},
};

// Returns nullptr for an unknown id, and callers then fall back to 8 inputs and the name QLT918.
const Model* FindModel(uint16_t productId) {
  for (const Model& m : kModels)
    if (m.productId == productId) return &m;
  return nullptr;
}

// Little-endian: 0x1234 is written as 0x34, 0x12.
void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v & 0xFF);
  p[1] = static_cast<uint8_t>(v >> 8);
}
}  // namespace

// An unknown product id still builds a working unit with 8 inputs. SetFirmwareRevision(2) gives
// the default serial "<model>-0001F2".
EmulatedQlt9xx::EmulatedQlt9xx(uint16_t productId) : EmulatedUnit(productId, 64) {
  const Model* m = FindModel(productId);
  m_inputs = m ? m->inputs : 8;
  SetFirmwareRevision(2);

  OnControl(kVendorIn, 0x00,
            [this](const usb::UsbSetupPacket& s, uint8_t* data) { return IdentityReply(m_serial, s, data); });
  // Mode bits and mask are only stored here; they take effect at the next request 0x04, because
  // only StartSampling reads them.
  OnControl(kVendorIn, 0x01, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    m_modeBits = s.wValue;
    m_mask = s.wIndex;
    return Ack(s, data);
  });
  // The timer is kept raw and read as signed 16-bit when the rate is computed.
  OnControl(kVendorIn, 0x02, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    m_timer = s.wIndex;
    return Ack(s, data);
  });
  OnControl(kVendorIn, 0x03, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    m_sampling = false;
    StopStream();
    return Ack(s, data);
  });
  OnControl(kVendorIn, 0x04, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    StartSampling();
    return Ack(s, data);
  });
  OnControl(kVendorIn, 0x05, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    m_digitalOut = static_cast<uint8_t>(s.wValue & 0xFF);
    return Ack(s, data);
  });
  OnControl(kVendorIn, 0x06, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    m_levelCode = s.wValue;
    return Ack(s, data);
  });
  // Fires the packet from the last bulk OUT. Before any packet arrives, or after an unplug, it
  // only acknowledges.
  OnControl(kVendorIn, 0x07, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    if (m_loaded) Fire(*m_loaded);
    return Ack(s, data);
  });
}

// Exact, case-sensitive match against the model table.
uint16_t EmulatedQlt9xx::ProductIdOf(const std::string& modelName) {
  for (const Model& m : kModels)
    if (modelName == m.name) return m.productId;
  return 0;
}

std::shared_ptr<EmulatedUnit> EmulatedQlt9xx::Make(uint16_t productId) {
  return std::make_shared<EmulatedQlt9xx>(productId);
}

std::string EmulatedQlt9xx::ModelName() const {
  const Model* m = FindModel(ProductId());
  return m ? m->name : "QLT918";
}

int EmulatedQlt9xx::AnalogInputs() const { return m_inputs; }

// For example, a QLT926 at revision 3 gets the serial "QLT926-0001F3".
void EmulatedQlt9xx::SetFirmwareRevision(int revision) {
  std::lock_guard lock(Mutex());
  m_serial = ModelName() + "-0001F" + std::to_string(revision);
}

void EmulatedQlt9xx::SetSerialText(std::string text) {
  std::lock_guard lock(Mutex());
  m_serial = std::move(text);
}

std::string EmulatedQlt9xx::SerialText() const {
  std::lock_guard lock(Mutex());
  return m_serial;
}

void EmulatedQlt9xx::SetUpperInputs(uint64_t mask) {
  std::lock_guard lock(Mutex());
  m_upperInputs = mask;
}

uint16_t EmulatedQlt9xx::ModeBits() const {
  std::lock_guard lock(Mutex());
  return m_modeBits;
}
uint16_t EmulatedQlt9xx::ChannelMask() const {
  std::lock_guard lock(Mutex());
  return m_mask;
}
int16_t EmulatedQlt9xx::Timer() const {
  std::lock_guard lock(Mutex());
  // Stored unsigned, reported signed: 0xFFF8 reads as -8.
  return static_cast<int16_t>(m_timer);
}
bool EmulatedQlt9xx::Sampling() const {
  std::lock_guard lock(Mutex());
  return m_sampling;
}
double EmulatedQlt9xx::ScanRate() const {
  std::lock_guard lock(Mutex());
  return m_rate;
}
// Counted from the layout of the last StartSampling, not from the mask as it stands now.
uint32_t EmulatedQlt9xx::WordsPerScan() const {
  std::lock_guard lock(Mutex());
  return static_cast<uint32_t>(m_layout.size() + (m_stimWord ? 1 : 0) + (m_digWord ? 1 : 0));
}
uint8_t EmulatedQlt9xx::DigitalOutputs() const {
  std::lock_guard lock(Mutex());
  return m_digitalOut;
}
double EmulatedQlt9xx::OutputVolts() const {
  std::lock_guard lock(Mutex());
  return Qlt9xxStimPacket::LevelVolts(m_levelCode);
}
uint32_t EmulatedQlt9xx::FireCount() const {
  std::lock_guard lock(Mutex());
  return m_fires;
}
std::vector<Qlt9xxStimPacket> EmulatedQlt9xx::Packets() const {
  std::lock_guard lock(Mutex());
  return {m_packets.begin(), m_packets.end()};
}

std::optional<Qlt9xxStimPacket> EmulatedQlt9xx::LastFired() const {
  std::lock_guard lock(Mutex());
  return m_fired;
}

// A 1 V sine at k + 1 Hz, so input 0 runs at 1 Hz and input 7 at 8 Hz.
double EmulatedQlt9xx::SignalVolts(int k, double t) {
  return 1.0 * std::sin(2.0 * std::numbers::pi * (k + 1) * t);
}

uint16_t EmulatedQlt9xx::InputRaw(double volts) {
  // 0 V gives round(32767.5) = 32768. The clamp keeps inputs beyond +-10 V at 0 or 65535.
  const double raw = std::round((volts + 10.0) * 65535.0 / 20.0);
  return static_cast<uint16_t>(std::clamp(raw, 0.0, 65535.0));
}

uint16_t EmulatedQlt9xx::StimulatorRaw(double volts) {
  // 0 V gives 32767 and +10 V gives 65535. -10 V gives -1, which the clamp raises to 0.
  const double raw = std::round(32767.0 + volts * 32768.0 / 10.0);
  return static_cast<uint16_t>(std::clamp(raw, 0.0, 65535.0));
}

int32_t EmulatedQlt9xx::Ack(const usb::UsbSetupPacket& setup, uint8_t* data) { return AckSetRequest(setup, data); }

// Mask bits 0-15 select the first min(inputs, 16) inputs. The upper mask then adds inputs 17 and
// up (bit 0 = input 17), so the layout stays ascending.
void EmulatedQlt9xx::StartSampling() {
  m_layout.clear();
  for (int k = 0; k < std::min(m_inputs, 16); ++k)
    if (m_mask & (1u << k)) m_layout.push_back(k);
  for (int k = 16; k < m_inputs && k - 16 < 64; ++k)
    if (m_upperInputs & (uint64_t(1) << (k - 16))) m_layout.push_back(k);
  m_stimWord = (m_modeBits & 1) != 0;
  m_digWord = (m_modeBits & 2) != 0;
  // One tick is 5 us. With 8 inputs and timer 0xFFF8 (-8), ticks = 8 + 8 = 16, so the rate is
  // 200000 / 16 = 12500 scans per second. When ticks is zero or negative, the rate falls back to
  // 1000.
  const int ticks = static_cast<int>(m_layout.size()) - static_cast<int16_t>(m_timer);
  m_rate = ticks > 0 ? 200000.0 / ticks : 1000.0;
  const uint32_t words = static_cast<uint32_t>(m_layout.size() + (m_stimWord ? 1 : 0) + (m_digWord ? 1 : 0));
  m_sampling = true;
  // The stream is sized in bytes, two per word. With no words, sampling is flagged as on but no
  // stream starts.
  if (words > 0) StartStream(2 * words, m_rate);
}

void EmulatedQlt9xx::SetInputTable(std::vector<uint16_t> table) { m_inputTable = std::move(table); }

void EmulatedQlt9xx::ProduceScans(uint64_t firstScan, size_t count, uint8_t* out) {
  // Computed once per call, so a level change made during a call first shows in the next batch of
  // scans.
  const double stimRaw = StimulatorRaw(Qlt9xxStimPacket::LevelVolts(m_levelCode));
  const size_t tableSize = m_inputTable.size();
  // The table position carries over between calls. Scan n starts at n x layout size mod size; for
  // example, size 10 with 3 inputs at firstScan 4 gives 12 mod 10 = 2.
  size_t at = tableSize ? static_cast<size_t>((firstScan * m_layout.size()) % tableSize) : 0;
  for (size_t i = 0; i < count; ++i) {
    // Time is taken from the absolute scan index, so the sine stays continuous across calls.
    const double t = static_cast<double>(firstScan + i) / m_rate;
    for (int k : m_layout) {
      if (tableSize) {
        PutU16(out, m_inputTable[at]);
        if (++at == tableSize) at = 0;
      } else {
        PutU16(out, InputRaw(SignalVolts(k, t)));
      }
      out += 2;
    }
    if (m_stimWord) {
      PutU16(out, static_cast<uint16_t>(stimRaw));
      out += 2;
    }
    if (m_digWord) {
      // The digital-input word loops back the digital output byte, with 0 in the high byte.
      PutU16(out, m_digitalOut);
      out += 2;
    }
  }
}

// The pipe number is not checked. Each packet is logged with the oldest dropped past kLogLimit,
// replaces the loaded packet, and fires at once when byte 37 is nonzero.
void EmulatedQlt9xx::OnBulkOut(uint8_t pipe, const uint8_t* data, size_t length) {
  const Qlt9xxStimPacket p = Qlt9xxStimPacket::Decode(data, length);
  m_packets.push_back(p);
  if (m_packets.size() > kLogLimit) m_packets.erase(m_packets.begin());
  m_loaded = p;
  if (p.fire != 0) Fire(p);
}

// The output level becomes the packet's holding level, so both the stimulator word and OutputVolts
// follow the fired packet.
void EmulatedQlt9xx::Fire(const Qlt9xxStimPacket& packet) {
  ++m_fires;
  m_fired = packet;
  m_levelCode = packet.holdingLevel;
}

// Clearing the loaded packet makes a later 0x07 a no-op. Mode, mask, level, fire count and packet
// log are kept.
void EmulatedQlt9xx::OnUnplug() {
  m_sampling = false;
  m_loaded.reset();
}

}  // namespace qlt::emu
