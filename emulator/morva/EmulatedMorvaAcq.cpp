/*
 * Emulates the 24-bit acquisition unit. Vendor-OUT commands all reach OnCommand, which stores the
 * stream configuration and register image, starts and stops streaming, and records the sync and
 * active flags. Vendor-IN requests answer identity and self-check. A start derives the rate and
 * input list from the configuration. ProduceScans then turns each listed input into a 32-bit word
 * through ChannelWord, which reads gain and input selection from the image. The getters take the
 * unit's mutex.
 */
#include "emulator/morva/EmulatedMorvaAcq.h"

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
constexpr int kGains[8] = {1, 2, 4, 6, 8, 12, 24, 24};

using morva::CopyReply;
}  // namespace

EmulatedMorvaAcq::EmulatedMorvaAcq(uint16_t productId) : EmulatedUnit(productId, 64) {
  // '4' has no case in OnCommand, so it is only acknowledged with its length.
  for (uint8_t c : {'2', '3', '4', '5', '6', '7', ';'})
    OnControl(kVendorOut, c, [this](const usb::UsbSetupPacket& s, uint8_t* data) { return OnCommand(s, data); });
  OnControl(kVendorIn, 0x00, [](const usb::UsbSetupPacket& s, uint8_t* data) {
    return IdentityReply("MV43-000001F03", s, data, "");
  });
  OnControl(kVendorIn, 0x02, [](const usb::UsbSetupPacket& s, uint8_t* data) {
    return CopyReply(morva::kSelfCheckReply, sizeof morva::kSelfCheckReply, s, data);
  });
}

std::shared_ptr<EmulatedUnit> EmulatedMorvaAcq::Make(uint16_t productId) {
  return std::make_shared<EmulatedMorvaAcq>(productId);
}

int32_t EmulatedMorvaAcq::OnCommand(const usb::UsbSetupPacket& s, const uint8_t* data) {
  switch (s.bRequest) {
    case '2':
      m_config = morva::StreamConfig::Decode(data, s.wLength);
      break;
    case '3':
      // The image changes only when the data stage holds at least 64 bytes; a shorter one leaves
      // it as it was.
      if (data != nullptr && s.wLength >= m_image.size()) std::memcpy(m_image.data(), data, m_image.size());
      break;
    case '5':
      m_sampling = false;
      StopStream();
      break;
    case '6':
      m_syncWord = s.wValue;
      m_rate = m_config.ScanRate();
      m_inputs.clear();
      for (int k = 0; k < 16; ++k)
        if (m_config.mask & (1u << k)) m_inputs.push_back(k);
      m_sampling = true;
      // A slave (sync word 2 or 3) scans from the sync its master sends at its own start; a
      // master or a lone unit at once, sending the sync.
      StartInSyncMode(s.wValue, !m_inputs.empty() && m_rate > 0 ? uint32_t(4 * m_inputs.size()) : 0, m_rate);
      break;
    case '7':
      m_syncOut = s.wValue == 1;
      break;
    case ';':
      m_active = s.wValue != 0;
      break;
    default:
      break;
  }
  // Every command, known or not, acknowledges its whole data stage.
  return s.wLength;
}

std::array<uint8_t, 64> EmulatedMorvaAcq::Image() const {
  std::lock_guard lock(Mutex());
  return m_image;
}
morva::StreamConfig EmulatedMorvaAcq::Config() const {
  std::lock_guard lock(Mutex());
  return m_config;
}
bool EmulatedMorvaAcq::Sampling() const {
  std::lock_guard lock(Mutex());
  return m_sampling;
}
bool EmulatedMorvaAcq::Active() const {
  std::lock_guard lock(Mutex());
  return m_active;
}
uint16_t EmulatedMorvaAcq::SyncWord() const {
  std::lock_guard lock(Mutex());
  return m_syncWord;
}
bool EmulatedMorvaAcq::SyncOutput() const {
  std::lock_guard lock(Mutex());
  return m_syncOut;
}

double EmulatedMorvaAcq::SignalUv(int input, double t) {
  return 100.0 * std::sin(2.0 * std::numbers::pi * (input + 1) * t);
}

int32_t EmulatedMorvaAcq::Word(double uv, int gain) {
  const double fullScale = 4500000.0 / gain;
  // Negates, scales full scale to 8388607, clamps to the 24-bit range, then multiplies by 256 to
  // fill the high 24 bits. For example, 100 uV at gain 1 gives about -186.4, rounded to -186,
  // giving a word of -47616.
  const double code = std::clamp(std::round(-uv / fullScale * 8388607.0), -8388608.0, 8388607.0);
  return static_cast<int32_t>(code) * 256;
}

int32_t EmulatedMorvaAcq::ChannelWord(int input, double t) const {
  // The channel set registers are image bytes 5-12, so input 9 uses the same byte as input 1.
  const uint8_t set = m_image[size_t(5 + input % 8)];  // inputs 9-16 sit on the second chip, set alike
  const int gain = kGains[(set >> 4) & 0x07];
  switch (set & 0x07) {
    case 0:
      return Word(SignalUv(input, t), gain);
    case 5: {
      // The test input reads 0 unless image byte 2 has bit 4 set.
      if ((m_image[2] & 0x10) == 0) return 0;
      // A square wave with a 1 s period: the first half of each second is positive.
      return Word(t - std::floor(t) < 0.5 ? 1875.0 : -1875.0, gain);
    }
    default:
      return 0;
  }
}

void EmulatedMorvaAcq::ProduceScans(uint64_t firstScan, size_t count, uint8_t* out) {
  for (size_t i = 0; i < count; ++i) {
    // With no positive rate, time is pinned to 0.
    const double t = m_rate > 0 ? double(firstScan + i) / m_rate : 0.0;
    for (int k : m_inputs) {
      const auto w = static_cast<uint32_t>(ChannelWord(k, t));
      // The word is written little-endian.
      for (int b = 0; b < 4; ++b) *out++ = static_cast<uint8_t>(w >> (8 * b));
    }
  }
}

}  // namespace qlt::emu
