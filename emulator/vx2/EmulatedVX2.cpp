/*
 * Emulates the high-speed recorder family, its firmware-download variants included, on top of
 * EmulatedUnit. A control request meets the download-mode gate first, then the module port bank,
 * then the vendor IN and OUT handlers. The OUT '2' request fills the 16-byte stream configuration,
 * which the scan rate, frame size, wireless link timing and ProduceScans all read. Each scan takes
 * words from InputWord, from the bank for module places, from EmulatedVX2Outputs for read-backs,
 * and from the digital input lines. Image-upload requests, and bulk OUT data while an image is
 * open, go to the hosted EmulatedM451.
 */
#include "emulator/vx2/EmulatedVX2.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <numbers>
#include <type_traits>

#include "emulator/UnitSignals.h"
#include "emulator/wireless/TransmitterSignal.h"
#include "platform/Clock.h"

namespace qlt::emu {

namespace {

constexpr uint8_t kVendorIn = 0xC0;
constexpr uint8_t kVendorOut = 0x40;
constexpr double kTwoPi = 2.0 * std::numbers::pi;
// Places below this value are the unit's own inputs and places from it up are module channels;
// both stream loops cap places at 48, the six mask bytes.
constexpr int kModulePlace = 18;
// Places 10 to 14 are the wireless inputs; a '2' that sets any of them starts the link timer.
constexpr int kWirelessFirst = 10;

// A first-mode scale: v1 at raw1, v2 at raw2.
using Scale = TwoPointScale;
constexpr Scale kVolts{-10, 0, 10, 65535};
constexpr Scale kSpirometer{0, 32768, 8, 58982};
constexpr Scale kPressure{0, 20000, 100, 21500};
constexpr Scale kAxis{-8, 0, 8, 65536};

// Input k's default sine runs at k + 1 Hz with unit amplitude, so input 2 runs at 3 Hz.
double Sine(int k, double t) { return std::sin(kTwoPi * (k + 1) * t); }

// The pulse sensor's wave and the two photo signals of the saturation sensor: a pulse of
// 1.2 Hz (72 a minute). Signal A (infrared) swings 5 % of its mean, B (red) 2.5 %: a ratio
// of 0.5, which the host's saturation converter reads as 97 %.
double PulseWave(double t) { return 750.0 * std::sin(kTwoPi * 1.2 * t); }
// Bit 15 marks the red sample so the two alternating signals can be told apart; the values, 15600
// to 16400 at most, never set that bit themselves.
uint16_t PhotoWord(bool red, double t) {
  const double swing = red ? 200.0 : 400.0;
  const auto value = static_cast<uint16_t>(std::lround(16000.0 + swing * std::sin(kTwoPi * 1.2 * t)));
  return red ? static_cast<uint16_t>(0x8000 | value) : value;
}

}  // namespace

// The serial holds the product id as four hex digits: 0x0203 gives VX0203-000123, 13 characters
// plus the terminator in the 16-byte buffer.
EmulatedVX2::EmulatedVX2(uint16_t productId) : EmulatedUnit(productId, 512), m_bank(2) {
  char serial[16];
  std::snprintf(serial, sizeof serial, "VX%04X-000123", unsigned(productId));
  m_serial = serial;
  for (int d = 0; d < 2; ++d) m_outputs.SetRestWord(d, kDacZero[d]);
}

std::shared_ptr<EmulatedUnit> EmulatedVX2::Make(uint16_t productId) { return std::make_shared<EmulatedVX2>(productId); }

bool EmulatedVX2::Dfu() const {
  const uint16_t p = ProductId();
  return p == kDfuSkev || p == kDfuRa9 || p == kDfuRa9S;
}
// Only a unit in download mode takes an image, and only a non-empty one; it then replugs as the
// recording model that matches its download id.
bool EmulatedVX2::TakeFirmwareImage(const std::vector<uint8_t>& image) {
  if (!Dfu() || image.empty()) return false;
  ++m_imagesTaken;
  // The new firmware starts the unit as its recording model.
  const uint16_t p = ProductId();
  Replug(p == kDfuRa9 ? kRa9 : p == kDfuRa9S ? kRa9S : kSkev);
  return true;
}

bool EmulatedVX2::Skev() const { return ProductId() == kSkev; }
int EmulatedVX2::Inputs() const { return Skev() ? 18 : 7; }

// ---- Signals ----

double EmulatedVX2::InputValue(int k, double t) const {
  // On the seven-input models, inputs 0-3 are sines in volts, input 4 is a value near 5 rounded to
  // a whole number, and inputs 5 and 6 are 0.
  if (!Skev()) {
    if (k <= 3) return Sine(k, t);                          // BNC, DIN8
    if (k == 4) return std::round(5.0 + Sine(k, t));         // sensor input
    return 0.0;                                              // EM1, EM2
  }
  switch (k) {
    // In heart-sound mode the value is a 40 Hz sine of 5 word steps, which InputWord adds to 32768
    // directly instead of scaling.
    case 0: return HeartSounds() ? 5.0 * std::sin(kTwoPi * 40.0 * t) : Sine(0, t);
    case 1: return 1000.0 * Sine(1, t);
    case 2: case 3: case 4: case 5: return Sine(k, t);
    case 6: return std::round(5.0 + Sine(k, t));
    case 7: return PulseWave(t);
    case 8: return 97.0;
    case 9: return 37.0 + Sine(k, t);
    case 10: case 11: return LinkedNow() ? BiopotentialMv(k, t) : 0.0;
    case 12: case 13: case 14: return LinkedNow() ? Sine(k, t) : 0.0;
    case 17: return 100.0;
    default: return 0.0;                                     // EM1, EM2
  }
}

uint16_t EmulatedVX2::InputWord(int k, double t) const {
  // A steady word skips both the signal and the scale; inputs from 18 up always compute.
  if (k >= 0 && size_t(k) < m_steady.size() && m_steady[size_t(k)]) return *m_steady[size_t(k)];
  const double v = InputValue(k, t);
  // On the seven-input models inputs 0-3 go through the ±10 V scale (-10 V at 0, 10 V at 65535);
  // the sensor input's value is its word.
  if (!Skev()) return k <= 3 ? kVolts.Word(v) : static_cast<uint16_t>(v);
  switch (k) {
    case 0: return HeartSounds() ? static_cast<uint16_t>(32768 + std::lround(v)) : kSpirometer.Word(v);
    case 1: return kPressure.Word(v);
    case 2: case 3: case 4: case 5: return kVolts.Word(v);
    case 7: return static_cast<uint16_t>(32768 + std::lround(v));
    case 8: {
      // The photo signals take turns, A on even scans of the stream, B on odd ones.
      const auto scan = static_cast<uint64_t>(std::llround(t * m_rate));
      return PhotoWord(scan % 2 == 1, t);
    }
    // At 128 words per degree, 37 degC gives 4736.
    case 9: return static_cast<uint16_t>(std::lround(v * 128.0));
    case 10: case 11: {
      // 0 and 32768 mark a sample lost on the radio link; a real sample never carries them.
      if (!LinkedNow()) return 32768;
      const uint16_t w = BiopotentialScale(k).Word(v);
      // Example: a value that scales to 32768 goes out as 32767, and one that scales to 0 goes out
      // as 1.
      return w == 32768 ? 32767 : (w == 0 ? 1 : w);
    }
    case 12: case 13: case 14: return LinkedNow() ? kAxis.Word(v) : 32768;
    // The encoder word is twice its value of 100.
    case 17: return 200;
    default: return static_cast<uint16_t>(v);
  }
}

// Byte 7 of the stream configuration at 0x1C selects the microphone for input 0.
bool EmulatedVX2::HeartSounds() const { return m_stream[7] == 0x1C; }

// The peripheral's block gives each biopotential input its channel setting (CH2SET, byte 10,
// for input 10; CH1SET, byte 9, for input 11) and its transmitter gain code (byte 17 for input
// 10, 18 for input 11). Before the block arrives its defaults hold: electrodes, code 6.
TwoPointScale EmulatedVX2::BiopotentialScale(int k) const {
  // Before a wireless block arrives the gain code is 6. The scale is inverted, with -span at 65535
  // and +span at 0: code 5 gives ±25 mV, code 6 ±50 mV, and any other ±200 mV.
  const uint8_t code = m_wireless ? (*m_wireless)[k == 10 ? 17 : 18] : 6;
  const double span = code == 5 ? 25.0 : (code == 6 ? 50.0 : 200.0);
  return {-span, 65535, span, 0};
}

double EmulatedVX2::BiopotentialMv(int k, double t) const {
  // Only the low four bits of the channel setting choose the mux; with no block it is 0, the
  // normal 5 mV sine.
  const uint8_t mux = m_wireless ? ((*m_wireless)[k == 10 ? 10 : 9] & 0x0F) : 0;
  if (mux == 0) return 5.0 * Sine(k, t);
  if (mux == 5) return transmitter::TestSignalMv((*m_wireless)[transmitter::kConfig2], t);  // CONFIG2 drives it
  return 0.0;  // shorted input, RLD, supply and temperature measurements: mid-scale
}

int EmulatedVX2::InputAtPlace(int place) const {
  // The 18-input model maps places 0-17 straight to inputs.
  if (Skev()) return place < kModulePlace ? place : -1;
  // Other places below 18 give -1, and ProduceScans still sends a 0 word for such a place when its
  // mask bit is set.
  if (place >= 2 && place <= 6) return place - 2;
  if (place == 15) return 5;
  if (place == 16) return 6;
  return -1;
}

bool EmulatedVX2::LinkedNow() const {
  // Links only on the 18-input model, with a delay set and after a '2' enabled a wireless input: a
  // 500 ms delay ends 500000 microseconds after that request.
  if (!Skev() || !m_peripheralDelayMs || !m_linkRequestedUs) return false;
  return platform::NowUs() >= *m_linkRequestedUs + *m_peripheralDelayMs * 1000;
}

// ---- Test controls and views ----

void EmulatedVX2::SetPeripheralDelayMs(std::optional<uint64_t> delayMs) {
  std::lock_guard lock(Mutex());
  m_peripheralDelayMs = delayMs;
}
void EmulatedVX2::SetDigitalInputs(uint16_t lines) {
  std::lock_guard lock(Mutex());
  m_digitalInputs = lines;
}
void EmulatedVX2::SetSyncInput(bool present) {
  std::lock_guard lock(Mutex());
  m_syncInput = present;
}
void EmulatedVX2::SetSteadyWord(int k, std::optional<uint16_t> word) {
  std::lock_guard lock(Mutex());
  if (k >= 0 && size_t(k) < m_steady.size()) m_steady[size_t(k)] = word;
}
void EmulatedVX2::SetSerial(const std::string& serial) {
  std::lock_guard lock(Mutex());
  // A longer serial is cut to its first 15 characters.
  m_serial = serial.substr(0, 15);
}
void EmulatedVX2::SetStatusByte(size_t at, uint8_t value) {
  std::lock_guard lock(Mutex());
  if (at < m_statusOverride.size()) m_statusOverride[at] = value;
}

void EmulatedVX2::SetCalibrationPair(int input, uint16_t a, uint16_t b) {
  std::lock_guard lock(Mutex());
  if (input >= 0 && input < int(m_pairs.size())) m_pairs[size_t(input)] = {a, b};
}
void EmulatedVX2::SetCalibrationValid(bool valid) {
  std::lock_guard lock(Mutex());
  m_calibrationValid = valid;
}
void EmulatedVX2::SetCalibrationBlock(std::optional<std::vector<uint8_t>> bytes) {
  std::lock_guard lock(Mutex());
  m_calibrationReply = std::move(bytes);
}

QLT_EMU_GETTER(EmulatedVX2, bool, Streaming, m_streaming)
QLT_EMU_GETTER(EmulatedVX2, double, ScanRate, m_rate)
QLT_EMU_GETTER(EmulatedVX2, bool, PeripheralLinked, LinkedNow())
QLT_EMU_GETTER(EmulatedVX2, uint8_t, OutputByte, m_stream[10])
QLT_EMU_GETTER(EmulatedVX2, uint16_t, DigitalOutputs, m_digitalOutputs)
QLT_EMU_GETTER(EmulatedVX2, uint32_t, Restarts, m_restarts)

std::array<uint8_t, 16> EmulatedVX2::StreamConfig() const {
  std::lock_guard lock(Mutex());
  return m_stream;
}

uint64_t EmulatedVX2::ChannelMask() const {
  std::lock_guard lock(Mutex());
  uint64_t mask = 0;
  // Bytes 0-5 form a 48-bit mask in which byte i gives bits 8i to 8i+7, so place p is bit p.
  for (size_t i = 0; i < 6; ++i) mask |= uint64_t(m_stream[i]) << (8 * i);
  return mask;
}
std::optional<std::array<uint8_t, 64>> EmulatedVX2::FrontEndBlock() const {
  std::lock_guard lock(Mutex());
  return m_frontEnd;
}
std::optional<std::array<uint8_t, 16>> EmulatedVX2::InputFlags() const {
  std::lock_guard lock(Mutex());
  return m_flags;
}
std::optional<std::array<uint8_t, 64>> EmulatedVX2::WirelessBlock() const {
  std::lock_guard lock(Mutex());
  return m_wireless;
}

// ---- Blocks ----

std::vector<uint8_t> EmulatedVX2::StatusBlock() const {
  std::vector<uint8_t> b(16, 0);
  const bool skev = Skev();
  b[0] = 0x18;   // USB high speed, peripheral-controller link
  b[2] = 100;    // knob at rest
  b[3] = 18;     // main controller
  const uint16_t pressure = 760;
  b[4] = static_cast<uint8_t>(pressure & 0xFF);
  // Pressure 760 is 0x2F8: byte 4 gets 0xF8, and byte 5 gets the high part 0x02 with 5 in bits
  // 3-7, making 0x2A.
  b[5] = static_cast<uint8_t>((pressure >> 8) | (5 << 3));  // barometer at 25 degC
  b[6] = 14;     // peripheral controller
  // 13 in the low nibble and 10 in the high one give 0xAD.
  b[7] = skev ? static_cast<uint8_t>(13 | (10 << 4)) : 0;
  b[8] = 87;
  b[9] = skev ? 'D' : 0;
  b[10] = 0x40;  // differential-pressure sensor OK
  b[11] = LinkedNow() ? 0x01 : 0x00;
  b[12] = 5;
  // Overrides a test set are applied last, so they win over computed bytes such as the link bit.
  for (size_t i = 0; i < b.size(); ++i)
    if (m_statusOverride[i]) b[i] = *m_statusOverride[i];
  return b;
}

std::vector<uint8_t> EmulatedVX2::CalibrationBlock() const {
  // A reply a test sets replaces the whole block, at whatever length it has.
  if (m_calibrationReply) return *m_calibrationReply;
  std::vector<uint8_t> b(64, 0);
  b[0] = m_calibrationValid ? 'T' : 0;
  for (size_t i = 0; i < m_pairs.size(); ++i) {
    // The seven input pairs fill bytes 1-28, four bytes each, and the two DAC pairs fill bytes
    // 30-37.
    PutLE16(&b[1 + 4 * i], m_pairs[i][0]);
    PutLE16(&b[3 + 4 * i], m_pairs[i][1]);
  }
  for (size_t d = 0; d < 2; ++d) {
    PutLE16(&b[30 + 4 * d], kDacZero[d]);
    PutLE16(&b[32 + 4 * d], kDacHigh[d]);
  }
  return b;
}

// ---- Stream ----

uint32_t EmulatedVX2::FrameWords() const {
  uint32_t words = 0;
  // Counts set places up to the end of the module layout, then one word per set bit of byte 8.
  // Example: places 0 and 1 with byte 8 = 0x81 give four words, eight bytes per scan.
  const int places = kModulePlace + int(m_moduleLayout.size());
  for (int p = 0; p < places && p < 48; ++p)
    if ((m_stream[size_t(p / 8)] >> (p % 8)) & 1u) ++words;
  return words + uint32_t(std::popcount(unsigned(m_stream[8])));
}

void EmulatedVX2::ProduceScans(uint64_t firstScan, size_t count, uint8_t* out) {
  // This uses the same cap as FrameWords, so the bytes written always match the frame size the
  // stream was started with.
  const int places = std::min(kModulePlace + int(m_moduleLayout.size()), 48);
  for (size_t j = 0; j < count; ++j) {
    const double t = static_cast<double>(firstScan + j) / m_rate;
    for (int p = 0; p < places; ++p) {
      if (((m_stream[size_t(p / 8)] >> (p % 8)) & 1u) == 0) continue;
      const int input = InputAtPlace(p);
      uint16_t w = 0;
      if (p >= kModulePlace)
        w = m_bank.LayoutWord(m_moduleLayout, p - kModulePlace, t);
      else if (input >= 0)
        w = InputWord(input, t);
      PutLE16(out, w);
      out += 2;
    }
    for (int o = 0; o < 7; ++o) {
      if (((m_stream[8] >> o) & 1u) == 0) continue;
      // Output bits past the engine's outputs send mid-scale 32768.
      PutLE16(out, o < EmulatedVX2Outputs::kOutputs ? m_outputs.Word(o, t) : 32768);
      out += 2;
    }
    if (m_stream[8] & 0x80) {
      PutLE16(out, m_digitalInputs);
      out += 2;
    }
  }
}

// ---- Requests ----

int32_t EmulatedVX2::HandleControl(const usb::UsbSetupPacket& s, uint8_t* data) {
  // A unit in download mode answers only the restart and stalls every other request, including
  // those of the module bank.
  if (Dfu()) {
    // The firmware-download mode knows only the restart.
    if (s.bmRequestType == kVendorOut && s.bRequest == '?') {
      ++m_restarts;
      return s.wLength;
    }
    return kStall;
  }
  // The port bank sees each request first and answers its module requests; everything else falls
  // through.
  if (const auto r = m_bank.Control(s, data)) return *r;
  if (s.bmRequestType == kVendorIn) return HandleIn(s, data);
  if (s.bmRequestType == kVendorOut) return HandleOut(s, data);
  return kStall;
}

int32_t EmulatedVX2::HandleIn(const usb::UsbSetupPacket& s, uint8_t* data) {
  switch (s.bRequest) {
    case 0x00:
      if (s.wValue != 0x0BF0) return kStall;
      return Reply(s, data, StringDescriptor(m_serial));
    case 0x03:
      return Reply(s, data, {uint8_t(m_syncInput ? 1 : 0), 0, 0, 0, 0, 0, 0, 0});
    case 0x05:
      return Reply(s, data, StatusBlock());
    case 0x06:
      return Reply(s, data, CalibrationBlock());
    // Resumes with the layout and rate already held. Unlike '6', it neither lays out the modules
    // again nor drops queued IN data, and it only acknowledges when the rate or the frame is zero.
    case 0x36: {
      const uint32_t words = FrameWords();
      if (m_rate > 0 && words > 0) {
        m_streaming = true;
        StartStream(2 * words, m_rate);
        m_outputs.Fire(m_stream[10], StreamSeconds());
      }
      return AckSet(s, data);
    }
    case 0x37:
      return AckSet(s, data);
    default:
      return kStall;
  }
}

int32_t EmulatedVX2::HandleOut(const usb::UsbSetupPacket& s, const uint8_t* data) {
  // Copies the first size bytes into a fresh array and sets the optional; a shorter data stage
  // stalls and keeps the block held before.
  const auto take = [&](auto& field, size_t size) {
    if (s.wLength < size) return false;
    std::remove_reference_t<decltype(*field)> bytes{};
    std::memcpy(bytes.data(), data, size);
    field = bytes;
    return true;
  };
  switch (s.bRequest) {
    case '2': {
      if (s.wLength < 12) return kStall;
      // Copies up to 16 bytes; when only 12 arrive, bytes 12-15 keep their earlier values.
      std::memcpy(m_stream.data(), data, std::min<size_t>(s.wLength, m_stream.size()));
      const int divider = m_stream[9];
      // Divider 100 gives 1000 scans per second; divider 0 gives rate 0, on which '6' stalls and
      // 0x36 starts nothing.
      m_rate = divider > 0 ? 100000.0 / divider : 0.0;
      const bool wireless = Skev() && ((ChannelMask() >> kWirelessFirst) & 0x1F) != 0;
      // The link time is set only once, so later '2' requests keep the first time until an unplug
      // clears it.
      if (wireless && !m_linkRequestedUs) m_linkRequestedUs = platform::NowUs();
      return s.wLength;
    }
    case '3':
      return take(m_frontEnd, 64) ? int32_t(s.wLength) : kStall;
    case '=':
      return take(m_flags, 16) ? int32_t(s.wLength) : kStall;
    case '>':
      if (!Skev() || !LinkedNow()) return kStall;
      return take(m_wireless, 64) ? int32_t(s.wLength) : kStall;
    case '4':
    case 'F':
    case 'G':
    case 'H':  // starts a wireless update: the wireless link goes on as it was
      return s.wLength;
    case '5':
      m_streaming = false;
      StopStream();
      return s.wLength;
    case '6': {
      // The layout is taken before FrameWords so that the frame counts the modules plugged now.
      m_moduleLayout = m_bank.Layout();
      const uint32_t words = FrameWords();
      if (m_rate <= 0 || words == 0) return kStall;
      m_streaming = true;
      // Queued IN data from an earlier stream is dropped before the sync start, so none of it
      // arrives after the new start.
      DropQueuedIn();
      StartInSyncMode(s.wValue, 2 * words, m_rate);
      m_outputs.Fire(m_stream[10], StreamSeconds());
      return s.wLength;
    }
    case '9':
      // Index 3 also records the digital output lines, and every '9' still goes to the output
      // engine.
      if (s.wIndex == 3) m_digitalOutputs = s.wValue;
      m_outputs.HandleOut(s, data, StreamSeconds());
      return s.wLength;
    case '?':
      ++m_restarts;
      m_streaming = false;
      StopStream();
      return s.wLength;
    default:
      // Requests the M451 recognises go to it; all others go to the output engine, and a request
      // it rejects stalls.
      if (const auto taken = m_m451.HandleOut(s, data)) return *taken ? int32_t(s.wLength) : kStall;
      return m_outputs.HandleOut(s, data, StreamSeconds()) ? int32_t(s.wLength) : kStall;
  }
}

// Example: the stream at scan 2500 at 1000 scans per second is at 2.5 s; a zero rate gives 0
// instead of a division by zero.
double EmulatedVX2::StreamSeconds() const { return m_rate > 0 ? static_cast<double>(StreamNow()) / m_rate : 0.0; }

void EmulatedVX2::OnBulkOut(uint8_t, const uint8_t* data, size_t length) {
  // Bulk data belongs to the M451 only while an image is open.
  if (m_m451.Receiving())
    m_m451.HandleBulk(data, length);
  else
    m_outputs.HandleBulk(data, length);
}

void EmulatedVX2::OnUnplug() {
  m_streaming = false;
  // With the request time cleared, the peripheral links again only after the next '2' that enables
  // a wireless input.
  m_linkRequestedUs.reset();
}

}  // namespace qlt::emu
