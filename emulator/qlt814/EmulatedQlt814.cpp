/*
 * Emulates the 24-bit stimulator units. The constructor registers vendor IN control handlers that
 * set or report the unit's state, and bulk OUT blocks are decoded and kept per output. Request
 * 0x05 fires the loaded blocks, setting each fired output's level, and 0x09 takes the scan layout
 * from the loaded blocks and starts the stream. ProduceScans then writes each scan: a sine per
 * input and each output's level code. Blocks must arrive before 0x09 for their layout to be used,
 * and the public accessors take Mutex() around every field they touch.
 */
#include "emulator/qlt814/EmulatedQlt814.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <numbers>

namespace qlt::emu {

namespace {
// Standard USB request type: device-to-host, vendor, device recipient.
constexpr uint8_t kVendorIn = 0xC0;
// Requests 0x00 and 0x01 stall on any other value, and 0x0C chooses its answer by it.
constexpr uint16_t kIdentityValue = 0x0BF0;
// Output level code for 0 V, restored whenever an output is stopped or the unit is unplugged.
constexpr uint16_t kZeroVoltCode = 0x7FFF;
// Input word for a conversion result of 0; results are added to it in steps of 32.
constexpr uint32_t kZeroVoltWord = 0x20000000;

struct Model {
  const char* name;
  uint16_t productId;
  int inputs;
};
// Searched in order by FindModel and ProductIdOf; the first matching entry wins.
constexpr Model kModels[] = {
    {"QLT814", 0x0130, 4},       {"QLT818", 0x0134, 8},       {"QLT826", 0x013C, 16},
    {"Vantrel4_24T", 0x8002, 4}, {"Vantrel8_24T", 0x8003, 8}, {"Vantrel16_24T", 0x8005, 16},
};

const Model* FindModel(uint16_t productId) {
  for (const Model& m : kModels)
    if (m.productId == productId) return &m;
  return nullptr;
}

// Writes v as four little-endian bytes.
void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
}  // namespace

EmulatedQlt814::EmulatedQlt814(uint16_t productId) : EmulatedUnit(productId, 64) {
  const Model* m = FindModel(productId);
  // An unknown product id gets 4 inputs and, from ModelName, the name "QLT814".
  m_inputs = m ? m->inputs : 4;
  // One bit per input: 8 inputs give 0x00FF, 16 give 0xFFFF.
  m_channelsAvailable = static_cast<uint16_t>((1u << m_inputs) - 1u);
  char serial[16];
  // For product id 0x0130 this gives "SN0130-0001F1", 13 characters, which fits the 16-byte
  // buffer.
  std::snprintf(serial, sizeof serial, "SN%04X-0001F1", unsigned(productId));
  m_serial = serial;
  // -1 means no scan word; the real layout is set by StartSampling.
  m_inputWord.fill(-1);
  m_outputWord.fill(-1);
  m_level.fill(kZeroVoltCode);

  OnControl(kVendorIn, 0x00, [this](const usb::UsbSetupPacket& s, uint8_t* data) -> int32_t {
    if (s.wValue != kIdentityValue) return kStall;
    // String descriptor: a leading character the host skips, then the serial text.
    uint8_t block[64] = {};
    const std::string text = "S" + m_serial;
    // At most 31 characters, so the length byte 2 + 2 x 31 = 64 never exceeds the block.
    const size_t chars = std::min<size_t>(text.size(), 31);
    block[0] = static_cast<uint8_t>(2 + 2 * chars);
    block[1] = 3;
    // Each character becomes a two-byte unit, its low byte the character and its high byte left at
    // 0.
    for (size_t i = 0; i < chars; ++i) block[2 + 2 * i] = static_cast<uint8_t>(text[i]);
    return Reply(s, data, block, sizeof block);
  });
  OnControl(kVendorIn, 0x01, [this](const usb::UsbSetupPacket& s, uint8_t* data) -> int32_t {
    if (s.wValue != kIdentityValue) return kStall;
    // With 4 inputs the word 0x000F is sent as 0xFFF0, reply bytes F0 FF.
    const uint16_t inverted = static_cast<uint16_t>(~m_channelsAvailable);
    const uint8_t reply[8] = {static_cast<uint8_t>(inverted & 0xFF), static_cast<uint8_t>(inverted >> 8)};
    return Reply(s, data, reply, sizeof reply);
  });
  OnControl(kVendorIn, 0x03, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    // Runs over all 16 channels, not only the model's inputs: wValue 0xFFFE stops output 0 only.
    for (int i = 0; i < kMaxChannels; ++i)
      if (((s.wValue >> i) & 1u) == 0) {
        m_level[size_t(i)] = kZeroVoltCode;
        m_running[size_t(i)] = false;
      }
    return Ack(s, data);
  });
  OnControl(kVendorIn, 0x05, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    for (int i = 0; i < m_inputs; ++i) {
      // A clear bit fires the output; outputs with no loaded block are skipped, and each fire adds
      // to its count again.
      if (((s.wIndex >> i) & 1u) != 0 || !m_loaded[size_t(i)]) continue;
      m_level[size_t(i)] = m_loaded[size_t(i)]->holdingLevel;
      m_running[size_t(i)] = true;
      ++m_fires[size_t(i)];
    }
    return Ack(s, data);
  });
  OnControl(kVendorIn, 0x07, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    m_digitalOut = static_cast<uint8_t>(s.wValue & 0xFF);
    return Ack(s, data);
  });
  OnControl(kVendorIn, 0x09, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    // StartSampling reads m_divider, so it has to be stored first.
    m_divider = s.wValue;
    m_disabled = s.wIndex;
    StartSampling();
    return Ack(s, data);
  });
  OnControl(kVendorIn, 0x0A, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    // Only the sampling flag and the stream stop; the layout and words per scan stay as they were.
    m_sampling = false;
    StopStream();
    return Ack(s, data);
  });
  OnControl(kVendorIn, 0x0B, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    m_scanSetupValue = s.wValue;
    m_scanSetupWords = s.wIndex;
    return Ack(s, data);
  });
  OnControl(kVendorIn, 0x0C, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    // Bytes 1-7 of the reply are zero.
    const uint8_t reply[8] = {s.wValue == kIdentityValue ? m_probeAnswer : uint8_t(m_syncInput ? 1 : 0)};
    return Reply(s, data, reply, sizeof reply);
  });
  OnControl(kVendorIn, 0x0D, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    m_syncOutput = s.wValue;
    return Ack(s, data);
  });
}

uint16_t EmulatedQlt814::ProductIdOf(const std::string& modelName) {
  for (const Model& m : kModels)
    if (modelName == m.name) return m.productId;
  return 0;
}

std::shared_ptr<EmulatedUnit> EmulatedQlt814::Make(uint16_t productId) {
  return std::make_shared<EmulatedQlt814>(productId);
}

std::string EmulatedQlt814::ModelName() const {
  const Model* m = FindModel(ProductId());
  return m ? m->name : "QLT814";
}

int EmulatedQlt814::AnalogInputs() const { return m_inputs; }

void EmulatedQlt814::SetSerialText(std::string text) {
  std::lock_guard lock(Mutex());
  m_serial = std::move(text);
}
std::string EmulatedQlt814::SerialText() const {
  std::lock_guard lock(Mutex());
  return m_serial;
}
void EmulatedQlt814::SetChannelsAvailable(uint16_t word) {
  std::lock_guard lock(Mutex());
  m_channelsAvailable = word;
}
void EmulatedQlt814::SetProbeAnswer(uint8_t answer) {
  std::lock_guard lock(Mutex());
  m_probeAnswer = answer;
}
void EmulatedQlt814::SetSyncInput(bool present) {
  std::lock_guard lock(Mutex());
  m_syncInput = present;
}
void EmulatedQlt814::SetTrigger(uint64_t scan) {
  std::lock_guard lock(Mutex());
  m_triggers.insert(scan);
}

bool EmulatedQlt814::Sampling() const {
  std::lock_guard lock(Mutex());
  return m_sampling;
}
double EmulatedQlt814::ScanRate() const {
  std::lock_guard lock(Mutex());
  return m_rate;
}
uint16_t EmulatedQlt814::Divider() const {
  std::lock_guard lock(Mutex());
  return m_divider;
}
uint16_t EmulatedQlt814::DisabledChannels() const {
  std::lock_guard lock(Mutex());
  return m_disabled;
}
uint16_t EmulatedQlt814::ScanSetupValue() const {
  std::lock_guard lock(Mutex());
  return m_scanSetupValue;
}
uint16_t EmulatedQlt814::ScanSetupWords() const {
  std::lock_guard lock(Mutex());
  return m_scanSetupWords;
}
uint32_t EmulatedQlt814::WordsPerScan() const {
  std::lock_guard lock(Mutex());
  return m_words;
}
int EmulatedQlt814::InputWord(int k) const {
  std::lock_guard lock(Mutex());
  // Out-of-range k reads -1, like an unrecorded input.
  return k >= 0 && k < kMaxChannels ? m_inputWord[size_t(k)] : -1;
}
uint8_t EmulatedQlt814::DigitalOutputs() const {
  std::lock_guard lock(Mutex());
  return m_digitalOut;
}
uint16_t EmulatedQlt814::SyncOutput() const {
  std::lock_guard lock(Mutex());
  return m_syncOutput;
}
double EmulatedQlt814::OutputVolts(int output) const {
  std::lock_guard lock(Mutex());
  // An out-of-range output reads as 0 V.
  const uint16_t code = output >= 0 && output < kMaxChannels ? m_level[size_t(output)] : kZeroVoltCode;
  return Qlt814OutputBlock::LevelVolts(code);
}
uint32_t EmulatedQlt814::FireCount(int output) const {
  std::lock_guard lock(Mutex());
  return output >= 0 && output < kMaxChannels ? m_fires[size_t(output)] : 0;
}
std::vector<Qlt814OutputBlock> EmulatedQlt814::Blocks() const {
  std::lock_guard lock(Mutex());
  return m_blocks;
}
std::optional<Qlt814OutputBlock> EmulatedQlt814::LastBlock(int output) const {
  std::lock_guard lock(Mutex());
  if (output < 0 || output >= kMaxChannels) return std::nullopt;
  return m_loaded[size_t(output)];
}

double EmulatedQlt814::SignalVolts(int k, double t) { return 1.0 * std::sin(2.0 * std::numbers::pi * (k + 1) * t); }

uint32_t EmulatedQlt814::InputWordFor(double volts, bool trigger) {
  constexpr double kFullScale = 8388608.0;  // 2^23 counts per 10 V
  // 1 V gives round(838860.8) = 838861; values are clamped to the 24-bit signed range.
  const double result = std::clamp(std::round(volts * kFullScale / 10.0), -kFullScale, kFullScale - 1.0);
  // 838861 x 32 = 0x019999A0, so the word is 0x219999A0; -10 V wraps to 0x10000000 and the top of
  // the range gives 0x2FFFFFE0. The x 32 keeps bit 0 clear for the trigger.
  const uint32_t word = kZeroVoltWord + static_cast<uint32_t>(static_cast<int32_t>(result) * 32);
  return trigger ? (word | 1u) : word;
}

int32_t EmulatedQlt814::Reply(const usb::UsbSetupPacket& setup, uint8_t* data, const uint8_t* bytes, size_t count) {
  // The reply is cut to wLength, and the byte count is still returned when data is null.
  const size_t n = std::min<size_t>(setup.wLength, count);
  if (data != nullptr && n > 0) std::memcpy(data, bytes, n);
  return static_cast<int32_t>(n);
}

int32_t EmulatedQlt814::Ack(const usb::UsbSetupPacket& setup, uint8_t* data) {
  static constexpr uint8_t kZeros[8] = {};
  return Reply(setup, data, kZeros, sizeof kZeros);
}

void EmulatedQlt814::StartSampling() {
  // The layout comes from the blocks: each names its input's and its output's word, and every
  // block carries the words per scan.
  m_inputWord.fill(-1);
  m_outputWord.fill(-1);
  m_words = 0;
  // Words per scan is the largest value any loaded block gives; each block sets its own input's
  // and output's word.
  for (int i = 0; i < m_inputs; ++i) {
    if (!m_loaded[size_t(i)]) continue;
    const Qlt814OutputBlock& b = *m_loaded[size_t(i)];
    m_words = std::max<uint32_t>(m_words, b.wordsPerScan);
    m_inputWord[size_t(i)] = b.InputWord();
    m_outputWord[size_t(i)] = b.OutputWord();
  }
  // Words at or beyond the scan's end are dropped, so ProduceScans never writes past a scan.
  for (int i = 0; i < m_inputs; ++i) {
    if (m_inputWord[size_t(i)] >= int(m_words)) m_inputWord[size_t(i)] = -1;
    if (m_outputWord[size_t(i)] >= int(m_words)) m_outputWord[size_t(i)] = -1;
  }
  // Divider 0 gives 200000 scans per second and divider 9 gives 20000.
  m_rate = 200000.0 / (double(m_divider) + 1.0);
  m_sampling = true;
  // With no loaded blocks the unit reports sampling but no stream runs.
  if (m_words > 0) StartStream(4 * m_words, m_rate);
}

void EmulatedQlt814::ProduceScans(uint64_t firstScan, size_t count, uint8_t* out) {
  // Each scan is 4 bytes per word, the size StartStream was given.
  for (size_t j = 0; j < count; ++j, out += 4 * size_t(m_words)) {
    const uint64_t scan = firstScan + j;
    // Time comes from the scan index, so each sine stays continuous from one call to the next.
    const double t = static_cast<double>(scan) / m_rate;
    // Marked scans are never cleared, and the mark sets bit 0 on every input word of that scan.
    const bool trigger = m_triggers.count(scan) != 0;
    for (int i = 0; i < m_inputs; ++i) {
      if (const int w = m_inputWord[size_t(i)]; w >= 0) PutU32(out + 4 * w, InputWordFor(SignalVolts(i, t), trigger));
      // When an output shares a word with an input, the output's level is written last and is what
      // the scan holds.
      if (const int w = m_outputWord[size_t(i)]; w >= 0) PutU32(out + 4 * w, m_level[size_t(i)]);
    }
  }
}

void EmulatedQlt814::OnBulkOut(uint8_t pipe, const uint8_t* data, size_t length) {
  if (pipe != kOutPipe) return;
  const Qlt814OutputBlock b = Qlt814OutputBlock::Decode(data, length);
  // Every block is logged, including one naming an output the model lacks, before that block is
  // ignored.
  m_blocks.push_back(b);
  if (b.output < 0 || b.output >= m_inputs) return;
  m_loaded[size_t(b.output)] = b;
  // A running output changes over to its new block at once.
  if (m_running[size_t(b.output)]) m_level[size_t(b.output)] = b.holdingLevel;
}

void EmulatedQlt814::OnUnplug() {
  // The block log, fire counts, trigger marks and scan layout are kept across an unplug.
  m_sampling = false;
  for (auto& b : m_loaded) b.reset();
  m_running.fill(false);
  m_level.fill(kZeroVoltCode);
}

}  // namespace qlt::emu
