/*
 * Maps ADS1298-class register numbers onto a 65-byte block that the driver owns, in one of two
 * layouts, and fills that block from channel modes. IndexOf turns a register number into a byte
 * index. Get and Set go through it, so a register with no byte reads 0 and drops writes.
 * ApplyChannelModes writes the CHnSET bytes through Set, but writes the unit's high bytes and its
 * first-channel flag directly by index. The two rate helpers are static and keep no state.
 */
#include "qltBase/devices/amplifier/FrontEndRegisterImage.h"

#include <algorithm>
#include <cstring>

#include "qltBase/core/Device.h"

namespace {

// The selected mode of a channel, or null when its index lies outside its list.
const CChannelMode* SelectedMode(const CAnalogInChannel& channel) {
  const int32_t k = channel.m_modeIndex;
  if (k < 0 || static_cast<size_t>(k) >= channel.m_modes.size()) return nullptr;
  return &channel.m_modes[static_cast<size_t>(k)];
}

}  // namespace

int FrontEndRegisterImage::IndexOf(uint8_t reg) const {
  // Bytes 0-63 all count as registers here, including the unit's extra bytes past register 25; for
  // example 64 gives -1.
  if (m_layout == Layout::kByRegister) return reg < kSentBytes ? reg : -1;
  // Register 1 gives byte 0 and register 64 gives byte 63; register 0 gives -1.
  return (reg >= 1 && reg <= kSentBytes) ? reg - 1 : -1;
}

uint8_t FrontEndRegisterImage::Get(uint8_t reg) const {
  const int i = IndexOf(reg);
  return i < 0 ? 0 : m_bytes[i];
}

void FrontEndRegisterImage::Set(uint8_t reg, uint8_t value) {
  const int i = IndexOf(reg);
  if (i >= 0) m_bytes[i] = value;
}

void FrontEndRegisterImage::Clear() {
  // The 65th byte, which is never sent, is cleared too.
  std::memset(m_bytes, 0, kStoredBytes);
}

uint8_t FrontEndRegisterImage::Config1ForScanRate(int32_t scanRate) {
  // For example, 1500 gives 0xC4 and 20000 gives 0xC1; zero or a negative rate falls into the
  // first case.
  if (scanRate <= 500) return 0xC6;
  if (scanRate <= 1000) return 0xC5;
  if (scanRate <= 2000) return 0xC4;
  if (scanRate <= 4000) return 0xC3;
  if (scanRate <= 8000) return 0xC2;
  return 0xC1;
}

std::optional<uint16_t> FrontEndRegisterImage::ScanDivider(double scanRate) {
  // The comparison is written negated so that NaN is rejected as well.
  if (!(scanRate <= 200000.0)) return std::nullopt;
  const int64_t divider = CDevice::NearestDivider(200000.0, scanRate);
  if (divider < 1 || divider > 0xFFFF) return std::nullopt;
  return static_cast<uint16_t>(divider);
}

void FrontEndRegisterImage::ApplyChannelModes(const std::vector<CAnalogInChannel>& channels,
                                              const ChannelRules& rules) {
  uint8_t leadOff = 0;
  uint8_t rightLeg = 0;
  // Channels beyond the eighth are ignored.
  const size_t n = std::min(channels.size(), kChannels);
  for (size_t i = 0; i < n; ++i) {
    const CChannelMode* mode = SelectedMode(channels[i]);
    if (mode == nullptr) {
      // An unusable mode on channel 1 still clears the flag, so an earlier value does not remain.
      if (i == 0) m_bytes[kFirstChannelFlag] = 0;
      continue;
    }
    const int32_t code = mode->m_settingCode;
    // For example, code 0x10203 sets the flag to 1, CH1SET to 0x03 and byte 26 to 0x02.
    if (i == 0) m_bytes[kFirstChannelFlag] = code > 0xFFFF ? 1 : 0;
    Set(static_cast<uint8_t>(kCh1Set + i), static_cast<uint8_t>(code & 0xFF));
    m_bytes[kHighByteBase + i] = static_cast<uint8_t>((code >> 8) & 0xFF);
    // Bit i stands for channel i+1; lead-off modes on channels 1 and 3 give 0x05.
    if (mode->m_converterType == rules.leadOffConverterType) leadOff = static_cast<uint8_t>(leadOff | (1u << i));
    if (mode->m_subtype == 2) rightLeg = static_cast<uint8_t>(rightLeg | (1u << i));
  }
  // Both masks start at zero on every call, so stale bits are dropped.
  if (rules.leadOff) {
    Set(kLoff, leadOff != 0 ? kLoffActive : rules.loffIdle);
    Set(kLoffSensP, leadOff);
    Set(kLoffSensN, leadOff);
  }
  if (rules.rightLegDrive) {
    Set(kRldSensP, rightLeg);
    Set(kRldSensN, rightLeg);
  }
}
