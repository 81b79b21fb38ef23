/*
 * Emulates the TRELO's command and stream side. The constructor routes all nine vendor OUT command
 * characters to OnCommand and answers the identity and firmware IN requests directly. OnCommand
 * keeps the register image, rate, channel word, digital outputs and tone state. Only '5' turns the
 * channel word into the scan layout (m_inputs plus the two optional words) and starts a stream of
 * 4 bytes per word. ProduceScans then builds each scan from InputWord at t = scan / rate. The
 * tone's scan window is set by '>' and '=' and read by both ProduceScans and Sounding.
 */
#include "emulator/trelo/EmulatedTrelo.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <numbers>

#include "emulator/ClassicReplies.h"

namespace qlt::emu {

namespace {
constexpr uint8_t kVendorIn = 0xC0;
constexpr uint8_t kVendorOut = 0x40;
constexpr double kTwoPi = 2.0 * std::numbers::pi;
// Register numbers of the chip.
constexpr uint8_t kConfig2 = 2, kCh1Set = 4, kGpio = 11;

void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// Maps -200 to +200 mV linearly onto 0 to 16777215, clamping outside that span: 0 mV gives
// round(8388607.5) = 8388608, and 1 mV gives 8430551.
uint32_t OffsetBinary24(double mv) {
  return static_cast<uint32_t>(std::clamp(std::round((mv + 200.0) / 400.0 * 16777215.0), 0.0, 16777215.0));
}
}  // namespace

EmulatedTrelo::EmulatedTrelo(uint16_t productId) : EmulatedUnit(productId, 64) {
  for (uint8_t c : {'2', '3', '4', '5', '7', ';', '<', '=', '>'})
    OnControl(kVendorOut, c, [this](const usb::UsbSetupPacket& s, uint8_t* data) { return OnCommand(s, data); });
  OnControl(kVendorIn, 0x00, [](const usb::UsbSetupPacket& s, uint8_t* data) {
    return IdentityReply("TR46-00001F02", s, data, "");
  });
  // Zeroes the reply, clipped to 64 bytes, and sets byte 0 to 2. With null data or wLength 0 it
  // writes nothing and still returns the clipped length.
  OnControl(kVendorIn, 0x01, [](const usb::UsbSetupPacket& s, uint8_t* data) -> int32_t {
    const size_t n = std::min<size_t>(s.wLength, 64);
    if (data != nullptr && n > 0) {
      std::memset(data, 0, n);
      data[0] = 2;
    }
    return static_cast<int32_t>(n);
  });
}

std::shared_ptr<EmulatedUnit> EmulatedTrelo::Make(uint16_t productId) {
  return std::make_shared<EmulatedTrelo>(productId);
}

int32_t EmulatedTrelo::OnCommand(const usb::UsbSetupPacket& s, const uint8_t* data) {
  // A data stage shorter than 64 bytes leaves the previous image in place.
  const bool image = data != nullptr && s.wLength >= kImageBytes;
  switch (s.bRequest) {
    case '2':
      m_rate = s.wValue;
      // The stored channel word takes effect only at the next '5', which rebuilds the scan layout
      // from it.
      m_channelWord = s.wIndex;
      if (image) std::memcpy(m_image.data(), data, kImageBytes);
      break;
    case '3':
      if (image) std::memcpy(m_image.data(), data, kImageBytes);
      break;
    case '4':
      m_sampling = false;
      StopStream();
      break;
    case '5': {
      m_rate = s.wValue;
      m_inputs.clear();
      // Only bits 0-5 select inputs. For example, 0x2003 gives inputs 0 and 1 plus the digital
      // word: 3 words, 12 bytes a scan.
      for (int k = 0; k < 6; ++k)
        if (m_channelWord & (1u << k)) m_inputs.push_back(k);
      m_digitalWord = (m_channelWord & 0x2000) != 0;
      m_audioWord = (m_channelWord & 0x4000) != 0;
      const size_t words = m_inputs.size() + (m_digitalWord ? 1 : 0) + (m_audioWord ? 1 : 0);
      m_sampling = true;
      // Clearing the window means no tone sounds in the new stream until another '>'.
      m_toneFrom = m_toneTo = 0;
      // With no word selected or rate 0, no stream starts, yet Sampling() still reports true.
      if (words > 0 && m_rate > 0) StartStream(uint32_t(4 * words), m_rate);
      break;
    }
    case '7':
      m_digitalOut = static_cast<uint8_t>(s.wValue);
      break;
    case ';':
      m_tone.frequency = s.wValue;
      m_tone.volume = s.wIndex;
      break;
    case '<':
      m_tone.delayMs = s.wValue;
      m_tone.durationMs = s.wIndex;
      break;
    case '=':
      // Index 1 clears the settings but keeps the play and stop counts and any window already
      // scheduled. Every other index counts as a stop.
      if (s.wIndex == 1) {
        m_tone.frequency = m_tone.volume = m_tone.delayMs = m_tone.durationMs = 0;
      } else {
        ++m_tone.stops;
        // Taking the minimum leaves a window that has already ended unchanged. A window that has
        // not begun yet becomes empty, because its end now lies before its start.
        m_toneTo = std::min(m_toneTo, StreamNow());
      }
      break;
    case '>': {
      ++m_tone.plays;
      m_played = m_tone;
      const uint64_t now = StreamNow();
      // Converts milliseconds to scans at the current rate: a 500 ms delay at 1000 scans/s is 500
      // scans. At rate 0 both ends equal now, so the tone never sounds.
      m_toneFrom = now + uint64_t(std::llround(m_tone.delayMs * double(m_rate) / 1000.0));
      m_toneTo = m_toneFrom + uint64_t(std::llround(m_tone.durationMs * double(m_rate) / 1000.0));
      break;
    }
    default:
      break;
  }
  // Every request reports its whole data stage as handled.
  return s.wLength;
}

EmulatedTrelo::Tone EmulatedTrelo::PlayedTone() const {
  std::lock_guard lock(Mutex());
  return m_played;
}

std::array<uint8_t, EmulatedTrelo::kImageBytes> EmulatedTrelo::Image() const {
  std::lock_guard lock(Mutex());
  return m_image;
}
uint8_t EmulatedTrelo::Register(uint8_t reg) const {
  std::lock_guard lock(Mutex());
  // Registers 1-11 are image bytes 0-10; any other number reads 0.
  return (reg >= 1 && reg <= 11) ? m_image[reg - 1] : 0;
}
uint16_t EmulatedTrelo::ChannelWord() const {
  std::lock_guard lock(Mutex());
  return m_channelWord;
}
uint16_t EmulatedTrelo::ScanRate() const {
  std::lock_guard lock(Mutex());
  return m_rate;
}
bool EmulatedTrelo::Sampling() const {
  std::lock_guard lock(Mutex());
  return m_sampling;
}
uint8_t EmulatedTrelo::DigitalOutputs() const {
  std::lock_guard lock(Mutex());
  return m_digitalOut;
}
EmulatedTrelo::Tone EmulatedTrelo::GetTone() const {
  std::lock_guard lock(Mutex());
  return m_tone;
}
bool EmulatedTrelo::Sounding(uint64_t scan) const {
  std::lock_guard lock(Mutex());
  return scan >= m_toneFrom && scan < m_toneTo;
}

// ---- Signal ----

double EmulatedTrelo::ElectrodeMv(int input, double t) {
  return 20.0 * std::sin(kTwoPi * (input + 1) * t);
}
double EmulatedTrelo::SkinConductanceUs(double t) { return 10.0 + std::sin(kTwoPi * 0.1 * t); }
double EmulatedTrelo::BreathCounts(double t) { return 500.0 * std::sin(kTwoPi * 0.25 * t); }

// The skin-conductance sensor's word is 8388608 plus twice a resistance-like value y that the
// host turns into 787000 / y - 15 uS; the belt's word counts down from 8192000.
uint32_t EmulatedTrelo::SensorWord(Sensor sensor, double t) {
  // A belt count of 500 (t = 1 s) gives 8191500.
  if (sensor == Sensor::kRespirationBelt) return static_cast<uint32_t>(std::lround(8192000.0 - BreathCounts(t)));
  // At t = 0, G = 10 uS, so the word is 8388608 + 2 x 787000 / 25 = 8451568.
  return static_cast<uint32_t>(std::lround(8388608.0 + 2.0 * 787000.0 / (SkinConductanceUs(t) + 15.0)));
}

void EmulatedTrelo::PlugSensor(Sensor sensor) {
  std::lock_guard lock(Mutex());
  m_sensor = sensor;
}

double EmulatedTrelo::PressurePsi(double t) {
  return 12.5 + 2.5 * std::sin(kTwoPi * 3.0 * t);
}
double EmulatedTrelo::PulseVolts(double t) {
  return 0.4 * std::sin(kTwoPi * 4.0 * t);
}

uint32_t EmulatedTrelo::InputWord(int input, double t) const {
  switch (input) {
    case 0:
    case 1: {
      // GPIO 0x03 routes input 0 to the sensor ahead of its mux setting; input 1 never takes the
      // sensor path.
      if (input == 0 && m_image[kGpio - 1] == 0x03) return SensorWord(m_sensor, t);
      // Input 0 uses CH1SET (register 4, image byte 3) and input 1 uses register 5; the low nibble
      // is the mux.
      const uint8_t mux = m_image[kCh1Set - 1 + input] & 0x0F;
      if (mux == 1) return OffsetBinary24(0.0);
      if (mux == 5) {
        const bool on = (m_image[kConfig2 - 1] & 0x02) != 0;
        // The signal is +1 mV in the first half of each second and -1 mV in the second half.
        return OffsetBinary24(on ? (t - std::floor(t) < 0.5 ? 1.0 : -1.0) : 0.0);
      }
      return OffsetBinary24(ElectrodeMv(input, t));
    }
    case 2:
      // 12.5 PSI lands halfway, at 8388608.
      return static_cast<uint32_t>(std::lround(1677722.0 + PressurePsi(t) / 25.0 * (15099494.0 - 1677722.0)));
    case 3:
      // At 0.4 V the word is 8388608 - 614.4, rounded to 8387994.
      return static_cast<uint32_t>(std::lround(8388608.0 - 1536.0 * PulseVolts(t)));
    case 4: {
      const double pulse = std::sin(kTwoPi * 1.2 * t);
      const auto red = static_cast<uint32_t>(std::lround(20000.0 * (1.0 + 0.02 * pulse)));
      const auto infrared = static_cast<uint32_t>(std::lround(20000.0 * (1.0 + 0.04 * pulse)));
      // Both halves peak at 20800 at most, so each fits in 16 bits.
      return (red << 16) | infrared;
    }
    default:
      // Input 5, and any other index, is the event marker.
      return t - std::floor(t) < 0.1 ? 8388608u : 0u;
  }
}

void EmulatedTrelo::ProduceScans(uint64_t firstScan, size_t count, uint8_t* out) {
  for (size_t i = 0; i < count; ++i) {
    const uint64_t scan = firstScan + i;
    // At rate 0 every scan reads the signal at t = 0.
    const double t = m_rate > 0 ? double(scan) / m_rate : 0.0;
    for (int k : m_inputs) {
      PutU32(out, InputWord(k, t));
      out += 4;
    }
    if (m_digitalWord) {
      PutU32(out, m_digitalOut);
      out += 4;
    }
    if (m_audioWord) {
      // Uses the same scan window that Sounding tests.
      PutU32(out, (scan >= m_toneFrom && scan < m_toneTo) ? m_tone.volume : 0u);
      out += 4;
    }
  }
}

}  // namespace qlt::emu
