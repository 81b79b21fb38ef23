/*
 * Emulates the recorder units on EmulatedUnit. HandleControl first offers every setup packet to
 * m_bank, then dispatches the vendor IN requests: these set channel masks, start and stop
 * synchronized streaming, set or fire the four outputs, and arm table uploads. OnBulkOut completes
 * an armed upload in two transfers, a header and then the entries, into m_pending; request 0x69
 * then commits it to the output. ProduceScans builds each frame from the analog mask, the output
 * mask and the digital-input bit, and reads output words through LevelAt at the scan's time.
 * Getters and setters lock the base mutex.
 */
#include "emulator/recorder/EmulatedRecorder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <numbers>

#include "emulator/UnitSignals.h"

namespace qlt::emu {

namespace {
constexpr uint8_t kVendorIn = 0xC0;
constexpr double kTwoPi = 2.0 * std::numbers::pi;

// An input's first-mode scale: `value` at `raw1`, `value2` at `raw2`.
using Scale = TwoPointScale;
// kVolts maps -10 V to raw 0 and +10 V to 65535; kEm maps 0 to raw 0 and 1 to 32767.
constexpr Scale kVolts{-10, 0, 10, 65535};
constexpr Scale kEm{0, 0, 1, 32767};

// The raw points of the calibration block, pairs 0-7.
constexpr uint16_t kPairs[8][2] = {{32768, 58982}, {13895, 19283}, {0, 65535},     {0, 65535},
                                   {0, 65535},     {0, 65535},     {33267, 43768}, {47889, 40385}};

// Little-endian: bytes 0x34, 0x12 read as 0x1234.
uint16_t Word16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
}  // namespace

// The serial is "SN", the product id as four hex digits, and "-0001F12"; product id 0x1234 gives
// "SN1234-0001F12". The 16-byte buffer holds up to 15 characters plus the terminator.
EmulatedRecorder::EmulatedRecorder(uint16_t productId)
    : EmulatedUnit(productId, 64), m_bank(productId == kQxVx ? 2 : 4) {
  char serial[16];
  std::snprintf(serial, sizeof serial, "SN%04X-0001F12", unsigned(productId));
  m_serial = serial;
}

// Byte 0 is 'Y'. Pair k sits at bytes 15 + 4k (first raw) and 17 + 4k (second raw), filling bytes
// 15-46. The DAC zero and high words of outputs 0 and 1 sit at 48/50 and 52/54, which OutputVolts
// reads back.
EmulatedRecorder::CalibrationBlock EmulatedRecorder::DefaultCalibrationBlock() {
  CalibrationBlock block{};
  block[0] = 'Y';
  for (int k = 0; k < 8; ++k) {
    PutLE16(&block[size_t(15 + 4 * k)], kPairs[k][0]);
    PutLE16(&block[size_t(17 + 4 * k)], kPairs[k][1]);
  }
  for (int d = 0; d < 2; ++d) {
    PutLE16(&block[size_t(48 + 4 * d)], kDacZero[d]);
    PutLE16(&block[size_t(50 + 4 * d)], kDacHigh[d]);
  }
  return block;
}

void EmulatedRecorder::SetSerial(const std::string& serial) {
  std::lock_guard lock(Mutex());
  // Cut to 15 characters, the same limit as the constructor's buffer.
  m_serial = serial.substr(0, 15);
}
void EmulatedRecorder::SetCalibrationBlock(const CalibrationBlock& block) {
  SetCalibrationBlock(std::vector<uint8_t>(block.begin(), block.end()));
}
void EmulatedRecorder::SetBarometer(const std::array<uint8_t, 8>& reading, const std::array<uint8_t, 16>& coefficients) {
  std::lock_guard lock(Mutex());
  m_barometer = reading;
  m_barometerCoefficients = coefficients;
}

std::shared_ptr<EmulatedUnit> EmulatedRecorder::Make(uint16_t productId) {
  return std::make_shared<EmulatedRecorder>(productId);
}

// Module inputs (k >= 8) swing 0.5 +- 0.1. Other inputs are 1-amplitude sines at k + 1 Hz, except
// on the two-port model: there input 1 is 760 +- 10 at 2 Hz and input 7 is 7000 +- 500 at 1 Hz.
double EmulatedRecorder::InputValue(bool twoPort, int k, double t) {
  if (k >= 8) return 0.5 + 0.1 * std::sin(kTwoPi * (k + 1) * t);
  if (!twoPort) return std::sin(kTwoPi * (k + 1) * t);
  switch (k) {
    case 1:
      return 760.0 + 10.0 * std::sin(kTwoPi * 2 * t);
    case 7:
      return 7000.0 + 500.0 * std::sin(kTwoPi * t);
    default:
      return std::sin(kTwoPi * (k + 1) * t);  // spirometer, BNC, DIN8, DO2
  }
}

uint16_t EmulatedRecorder::InputWord(bool twoPort, int k, double t) {
  const double v = InputValue(twoPort, k, t);
  if (k >= 8) return kEm.Word(v);
  // On the two-port model, inputs 0, 1, 6 and 7 scale through their calibration pair. For input 1,
  // 760 maps to raw 13895 and 860 to 19283, so its value of 760 at t = 0 gives 13895.
  if (twoPort && (k == 0 || k == 1 || k == 6 || k == 7)) {
    static constexpr double kValues[8][2] = {{0, 8}, {760, 860}, {}, {}, {}, {}, {0, 1.6}, {4990, 10000}};
    const Scale s{kValues[k][0], double(kPairs[k][0]), kValues[k][1], double(kPairs[k][1])};
    return s.Word(v);
  }
  return kVolts.Word(v);
}

void EmulatedRecorder::SetDigitalInputs(uint8_t lines) {
  std::lock_guard lock(Mutex());
  m_digitalInputs = lines;
}
void EmulatedRecorder::SetSyncInput(bool present) {
  std::lock_guard lock(Mutex());
  m_syncInput = present;
}
void EmulatedRecorder::SetSelfTestCodes(const std::array<uint8_t, 8>& codes) {
  std::lock_guard lock(Mutex());
  m_selfTest = codes;
}
void EmulatedRecorder::SetCalibrationBlock(std::vector<uint8_t> bytes) {
  std::lock_guard lock(Mutex());
  m_calibration = std::move(bytes);
}
// An output outside 0 to kOutputs - 1 gives no table.
std::optional<EmulatedRecorder::Table> EmulatedRecorder::LoadedTable(int output) const {
  std::lock_guard lock(Mutex());
  return output >= 0 && output < kOutputs ? m_outputs[size_t(output)].table : std::nullopt;
}
std::optional<EmulatedRecorder::Table> EmulatedRecorder::TakenTable(int output) const {
  std::lock_guard lock(Mutex());
  return output >= 0 && output < kOutputs ? m_outputs[size_t(output)].taken : std::nullopt;
}
uint32_t EmulatedRecorder::Fires(int output) const {
  std::lock_guard lock(Mutex());
  return output >= 0 && output < kOutputs ? m_outputs[size_t(output)].fires : 0;
}
// DigitalOutput reports output 3's static level, which request 0x09 sets.
QLT_EMU_GETTER(EmulatedRecorder, bool, Streaming, m_streaming)
QLT_EMU_GETTER(EmulatedRecorder, double, ScanRate, m_rate)
QLT_EMU_GETTER(EmulatedRecorder, uint16_t, StartFlags, m_startFlags)
QLT_EMU_GETTER(EmulatedRecorder, uint16_t, DigitalOutput, m_outputs[3].level)

double EmulatedRecorder::OutputVolts(int output) const {
  std::lock_guard lock(Mutex());
  // Only outputs 0 and 1 have DAC calibration words.
  if (output < 0 || output > 1) return 0.0;
  const auto word = [this](size_t at) { return double(m_calibration[at] | (m_calibration[at + 1] << 8)); };
  const double zero = word(size_t(48 + 4 * output)), high = word(size_t(50 + 4 * output));
  // Equal zero and high words would divide by zero, so 0 V is returned instead.
  if (high == zero) return 0.0;
  // A level equal to the zero word gives 0 V, and one equal to the high word gives 7.5 V.
  return (double(m_outputs[size_t(output)].level) - zero) * 7.5 / (high - zero);
}

uint8_t EmulatedRecorder::DigitalLines(double t) const {
  std::lock_guard lock(Mutex());
  const auto wire = static_cast<uint8_t>(LevelAt(m_outputs[3], t) & 0xFF);
  return TwoPort() ? static_cast<uint8_t>((wire & 0x0F) << 4 | wire >> 4) : wire;
}

uint16_t EmulatedRecorder::OutputWordAt(int output, double t) const {
  std::lock_guard lock(Mutex());
  return output >= 0 && output < kOutputs ? LevelAt(m_outputs[size_t(output)], t) : 0;
}

// Stream time in seconds from the scans produced so far; it is 0 until request 0x05 sets a rate.
double EmulatedRecorder::Now() const { return m_rate > 0 ? static_cast<double>(ScansProduced()) / m_rate : 0.0; }

void EmulatedRecorder::Fire(int output, double at) {
  Output& o = m_outputs[size_t(output)];
  // Without a loaded table, firing changes nothing and is not counted.
  if (!o.table) return;
  o.playing = true;
  o.fireTime = at;
  ++o.fires;
}

// Before the fire time, or with no table or nothing playing, the static level holds. After
// startTicks of the initial code, the points cycle as (code, duration in ticks). After `repeats`
// full passes the hold code follows; repeats 0 cycles forever. For example, points (A, 2), (B, 3)
// give a period of 5, and tick 7 falls in pass 1 at offset 2, which is B.
uint16_t EmulatedRecorder::LevelAt(const Output& o, double t) const {
  if (!o.playing || !o.table || t < o.fireTime) return o.level;
  const Table& tb = *o.table;
  // A multiplier of 0 counts as 1, so the tick is never shorter than kTickSeconds.
  const double tick = kTickSeconds * std::max<uint16_t>(tb.multiplier, 1);
  // The small epsilon keeps a time that lands exactly on a tick boundary from rounding down to the
  // tick before.
  uint64_t ticks = static_cast<uint64_t>((t - o.fireTime) / tick + 1e-9);
  if (ticks < tb.startTicks) return tb.initialCode;
  ticks -= tb.startTicks;
  uint64_t period = 0;
  for (const auto& p : tb.points) period += p.second;
  // A table with no points, or with only zero durations, goes straight to the hold code after the
  // start ticks.
  if (period == 0) return tb.holdCode;
  const uint64_t pass = ticks / period;
  if (tb.repeats != 0 && pass >= tb.repeats) return tb.holdCode;
  uint64_t in = ticks % period;
  for (const auto& p : tb.points) {
    if (in < p.second) return p.first;
    in -= p.second;
  }
  return tb.holdCode;
}

// Must count the same words, in the same order, that ProduceScans writes: set analog bits over at
// most 32 built-in and module inputs, set output bits, and the digital-input bit.
uint32_t EmulatedRecorder::FrameWords() const {
  uint32_t n = 0;
  const int analog = kInputs + int(m_moduleLayout.size());
  for (int i = 0; i < analog && i < 32; ++i) n += (m_analogMask[size_t(i / 16)] >> (i % 16)) & 1u;
  for (int i = 0; i < kOutputs; ++i) n += (m_outputMask >> i) & 1u;
  return n + (m_digInMask & 1u);
}

void EmulatedRecorder::ProduceScans(uint64_t firstScan, size_t count, uint8_t* out) {
  // Inputs past kInputs come from the module layout through m_bank, indexed from 0.
  const bool two = ProductId() == kQxVx;
  const int analog = std::min(kInputs + int(m_moduleLayout.size()), 32);
  for (size_t j = 0; j < count; ++j) {
    const double t = static_cast<double>(firstScan + j) / m_rate;
    for (int i = 0; i < analog; ++i) {
      if (((m_analogMask[size_t(i / 16)] >> (i % 16)) & 1u) == 0) continue;
      PutLE16(out, i < kInputs ? InputWord(two, i, t) : m_bank.LayoutWord(m_moduleLayout, i - kInputs, t));
      out += 2;
    }
    for (int i = 0; i < kOutputs; ++i) {
      if (((m_outputMask >> i) & 1u) == 0) continue;
      PutLE16(out, LevelAt(m_outputs[size_t(i)], t));
      out += 2;
    }
    if (m_digInMask & 1u) {
      // The digital-input word carries 0x12 in its high byte and the set lines in its low byte.
      PutLE16(out, static_cast<uint16_t>(0x1200 | m_digitalInputs));
      out += 2;
    }
  }
}

int32_t EmulatedRecorder::HandleControl(const usb::UsbSetupPacket& s, uint8_t* data) {
  // m_bank gets the first pick; any answer it gives is returned as is.
  if (const auto r = m_bank.Control(s, data)) return *r;
  // Every request below must be vendor IN; anything else stalls.
  if (s.bmRequestType != kVendorIn) return kStall;
  const bool two = ProductId() == kQxVx;
  switch (s.bRequest) {
    case 0x00:
      if (s.wValue != 0x0BF0) return kStall;
      return Reply(s, data, StringDescriptor(m_serial));
    case 0x02:
      // wIndex selects the target: 0 or 1 for the two 16-input halves of the analog mask, 0x10 for
      // the four output bits, 0x20 for the digital-input bit. Other values are acknowledged but
      // ignored.
      if (s.wIndex == 0 || s.wIndex == 1) m_analogMask[s.wIndex] = s.wValue;
      if (s.wIndex == 0x10) m_outputMask = s.wValue & 0x0F;
      if (s.wIndex == 0x20) m_digInMask = s.wValue & 1;
      return AckSet(s, data);
    case 0x03:
      m_divider = static_cast<uint16_t>(s.wValue + 1u);
      // Bit i of the start flags fires output i at time 0 when streaming starts with 0x05.
      m_startFlags = s.wIndex;
      QueueIn({});  // the host's flush read ends on this short packet
      return AckSet(s, data);
    case 0x04:
      m_streaming = false;
      StopStream();
      return AckSet(s, data);
    case 0x05: {
      // Widened to 32 bits before adding 1, so 0xFFFF gives 65536 rather than 0; wIndex 199 gives
      // 1000 scans per second.
      const uint32_t divider = uint32_t(s.wIndex) + 1u;
      m_rate = 200000.0 / divider;
      m_streaming = true;
      DropQueuedIn();
      // Outputs are stopped and the flagged ones fired again at 0, and the module layout is read
      // before FrameWords because module inputs count toward the frame.
      for (auto& o : m_outputs) o.playing = false;
      for (int i = 0; i < kOutputs; ++i)
        if ((m_startFlags >> i) & 1u) Fire(i, 0.0);
      m_moduleLayout = m_bank.Layout();
      const uint32_t words = FrameWords();
      // wValue is passed on as the sync mode, and the frame size in bytes as two per word.
      StartInSyncMode(s.wValue, 2 * words, m_rate);
      return AckSet(s, data);
    }
    case 0x06:
      // An 8-byte reply whose first byte is 1 when a sync input is present.
      return Reply(s, data, {uint8_t(m_syncInput ? 1 : 0), 0, 0, 0, 0, 0, 0, 0});
    case 0x0A:
      // The barometer reading is served only by the two-port model, while its coefficients (0x0B)
      // are served by every model.
      if (!two) return kStall;
      return Reply(s, data, std::vector<uint8_t>(m_barometer.begin(), m_barometer.end()));
    case 0x0B:
      return Reply(s, data, std::vector<uint8_t>(m_barometerCoefficients.begin(), m_barometerCoefficients.end()));
    case 0x0E: {
      // The 8 self-test codes, padded with zeros to 64 bytes.
      std::vector<uint8_t> reply(64, 0);
      std::copy(m_selfTest.begin(), m_selfTest.end(), reply.begin());
      return Reply(s, data, reply);
    }
    case 0x09:
      // Setting the digital output directly stops any table playing on output 3 and drops that
      // table.
      m_outputs[3].level = s.wValue & 0xFF;
      m_outputs[3].playing = false;
      m_outputs[3].table.reset();
      return AckSet(s, data);
    case 0x0F: {
      const int n = s.wIndex & 0xFF;
      const int kind = s.wIndex >> 8;
      // wIndex 0x0301 is kind 3, output 1. Kind 0 reaches outputs 0-2 and kind 3 outputs 0-1;
      // other combinations are acknowledged without effect.
      if ((kind == 0 && n <= 2) || (kind == 3 && n <= 1)) {
        m_outputs[size_t(n)].level = s.wValue;
        m_outputs[size_t(n)].playing = false;
        m_outputs[size_t(n)].table.reset();
      }
      return AckSet(s, data);
    }
    case 0x10: {
      // Fires each output whose bit is set in wIndex at the current stream time.
      const double now = Now();
      for (int i = 0; i < kOutputs; ++i)
        if ((s.wIndex >> i) & 1u) Fire(i, now);
      return AckSet(s, data);
    }
    case 0x12:
      return Reply(s, data, m_calibration);
    case 0x68: {
      // wIndex 3 or 4 arms output 3's pattern, with 3 for entries and 4 for the header. Otherwise
      // the high byte picks the output and a low byte of 1 means entries. wValue is the byte
      // count; an output of kOutputs or more disarms.
      const bool pattern = s.wIndex == 3 || s.wIndex == 4;
      m_armedOutput = pattern ? 3 : (s.wIndex >> 8);
      m_armedEntries = pattern ? s.wIndex == 3 : (s.wIndex & 0xFF) == 1;
      m_armedBytes = s.wValue;
      if (m_armedOutput >= kOutputs) m_armedOutput = -1;
      return AckSet(s, data);
    }
    case 0x69: {
      const bool pattern = s.wIndex == 3 || s.wIndex == 4;
      const int n = pattern ? 3 : (s.wIndex >> 8);
      const bool entries = pattern ? s.wIndex == 3 : (s.wIndex & 0xFF) == 1;
      // Only an entries commit with a pending table loads anything. Both the loaded and the taken
      // table receive it, and the upload is disarmed either way.
      if (entries && n < kOutputs && m_pending[n]) m_outputs[size_t(n)].table = m_outputs[size_t(n)].taken = m_pending[n];
      m_armedOutput = -1;
      return AckSet(s, data);
    }
    case 0x07:
    case 0x08:
    case 0x0D:
    case 0x11:
      // Acknowledged with no state change.
      return AckSet(s, data);
    default:
      return kStall;
  }
}

void EmulatedRecorder::OnBulkOut(uint8_t pipe, const uint8_t* data, size_t length) {
  // Only the unit's own OUT pipe counts, and m_bank consumes any transfer it claims first.
  if (pipe != Pipes().out) return;
  if (m_bank.BulkOut(data, length)) return;
  if (m_armedOutput < 0) return;
  const int n = m_armedOutput;
  if (!m_armedEntries) {
    // A header shorter than 16 bytes returns before the disarm at the end, so the upload stays
    // armed.
    if (length < 16) return;
    Table t;
    // The start tick count is 32 bits, high word first: words 1 and 2 give 65538.
    t.startTicks = (uint32_t(Word16(data)) << 16) | Word16(data + 2);
    t.initialCode = Word16(data + 4);
    t.entries = Word16(data + 6);
    t.repeats = Word16(data + 8);
    t.holdCode = Word16(data + 10);
    t.multiplier = Word16(data + 12);
    m_pending[n] = t;
  } else if (m_pending[n]) {
    // The entry count is the smallest of armed bytes / 4, transfer bytes / 4 and the header's
    // entry count. Each entry is a (code, ticks) pair of 16-bit words.
    const size_t count = std::min<size_t>({size_t(m_armedBytes) / 4, length / 4, m_pending[n]->entries});
    m_pending[n]->points.clear();
    for (size_t i = 0; i < count; ++i) m_pending[n]->points.emplace_back(Word16(data + 4 * i), Word16(data + 4 * i + 2));
  }
  // Each transfer disarms, so the header and the entries each need their own request 0x68.
  m_armedOutput = -1;
}

// Every output returns to its defaults, losing its level, tables and fire count. Masks, pending
// uploads and rate are kept.
void EmulatedRecorder::OnUnplug() {
  m_streaming = false;
  for (auto& o : m_outputs) o = Output{};
}

}  // namespace qlt::emu
