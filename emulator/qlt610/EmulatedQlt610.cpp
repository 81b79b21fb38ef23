#include "emulator/qlt610/EmulatedQlt610.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <numbers>

namespace qlt::emu {

namespace {
constexpr uint8_t kVendorIn = 0xC0;
void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v & 0xFF);
  p[1] = static_cast<uint8_t>(v >> 8);
}
}  // namespace

EmulatedQlt610::EmulatedQlt610(uint16_t productId) : EmulatedUnit(productId, 64) {
  using wire::AckSet;
  OnControl(kVendorIn, 0x00, [this](const usb::UsbSetupPacket& s, uint8_t* data) -> int32_t {
    if (s.wValue != 0x0BF0) return kStall;
    return wire::IdentityReply(m_serial, s, data);
  });
  OnControl(kVendorIn, 0x01, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    m_modeBits = s.wValue;
    m_mask = s.wIndex;
    return AckSet(s, data);
  });
  OnControl(kVendorIn, 0x02, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    m_timer = s.wIndex;
    return AckSet(s, data);
  });
  OnControl(kVendorIn, 0x03, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    m_sampling = false;
    StopStream();
    return AckSet(s, data);
  });
  OnControl(kVendorIn, 0x04, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    m_syncMode = s.wValue;
    StartSampling();
    return AckSet(s, data);
  });
  OnControl(kVendorIn, 0x05, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    m_digitalOut = static_cast<uint8_t>(s.wValue & 0xFF);
    return AckSet(s, data);
  });
  OnControl(kVendorIn, 0x06, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    m_level = s.wValue;
    return AckSet(s, data);
  });
  OnControl(kVendorIn, 0x07, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    if (s.wIndex == 1) {
      if (const auto level = m_lists.Replay()) {
        m_level = *level;
        ++m_fires;
      }
    } else if (m_loaded) {
      m_level = m_loaded->holdingLevel;
      ++m_fires;
    }
    return AckSet(s, data);
  });
  OnControl(kVendorIn, 0x08, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    m_lists.Announce(s);
    return AckSet(s, data);
  });
  OnControl(kVendorIn, 0x09, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    if (const auto level = m_lists.Play(s.wIndex)) {
      m_level = *level;
      ++m_fires;
    }
    return AckSet(s, data);
  });
  OnControl(kVendorIn, 0x0B, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    m_lowPass = s.wValue;
    m_filterWord = s.wIndex;
    return AckSet(s, data);
  });
  OnControl(kVendorIn, 0x0D, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    const int32_t n = AckSet(s, data);
    if (n > 0 && data != nullptr) data[0] = m_syncIn ? 1 : 0;
    return n;
  });
  OnControl(kVendorIn, 0x0E, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    m_syncOut = s.wValue;
    return AckSet(s, data);
  });
}

std::shared_ptr<EmulatedUnit> EmulatedQlt610::Make(uint16_t productId) {
  return std::make_shared<EmulatedQlt610>(productId);
}

bool EmulatedQlt610::IsZ() const { return ProductId() == kProductId610Z; }

void EmulatedQlt610::SetSerialText(std::string text) {
  std::lock_guard lock(Mutex());
  m_serial = std::move(text);
}
std::string EmulatedQlt610::SerialText() const {
  std::lock_guard lock(Mutex());
  return m_serial;
}
void EmulatedQlt610::SetSyncInput(bool present) {
  std::lock_guard lock(Mutex());
  m_syncIn = present;
}

#define QLT610_GETTER(type, name, expr) \
  type EmulatedQlt610::name() const {   \
    std::lock_guard lock(Mutex());      \
    return expr;                        \
  }
QLT610_GETTER(uint16_t, ModeBits, m_modeBits)
QLT610_GETTER(uint16_t, ChannelMask, m_mask)
QLT610_GETTER(int16_t, Timer, static_cast<int16_t>(m_timer))
QLT610_GETTER(bool, Sampling, m_sampling)
QLT610_GETTER(double, ScanRate, m_rate)
QLT610_GETTER(uint32_t, WordsPerScan, (m_inputWord ? 1u : 0u) + (m_stimWord ? 1u : 0u) + (m_digWord ? 1u : 0u))
QLT610_GETTER(uint16_t, SyncMode, m_syncMode)
QLT610_GETTER(uint16_t, SyncOut, m_syncOut)
QLT610_GETTER(uint8_t, DigitalOutputs, m_digitalOut)
QLT610_GETTER(uint16_t, LowPassIndex, m_lowPass)
QLT610_GETTER(uint16_t, FilterWord, m_filterWord)
QLT610_GETTER(uint16_t, OutputLevel, m_level)
QLT610_GETTER(uint32_t, FireCount, m_fires)
QLT610_GETTER(std::vector<Qlt610StimPacket>, Packets, m_packets)
QLT610_GETTER(std::vector<wire::PointListUpload>, PointLists, m_lists.Lists())
#undef QLT610_GETTER

double EmulatedQlt610::SignalValue(double t) const {
  const double amplitude = IsZ() ? 20.0 : 2.0;  // 10 % of +-200 uV or +-20 mV
  return amplitude * std::sin(2.0 * std::numbers::pi * t);
}

double EmulatedQlt610::RangeOf(int gainCode) const {
  static constexpr double kMv[] = {125.0, 50.0, 25.0, 12.5, 5.0, 2.5};
  static constexpr double kUv[] = {25000.0, 10000.0, 5000.0, 2500.0, 1000.0, 500.0};
  const bool known = gainCode >= 1 && gainCode <= 6;
  if (IsZ()) return known ? kUv[gainCode - 1] : 50000.0;
  return known ? kMv[gainCode - 1] : 250.0;
}

uint16_t EmulatedQlt610::InputRaw(double value, int gainCode) const {
  const double r = RangeOf(gainCode);
  const double v = IsZ() ? -value : value;
  return static_cast<uint16_t>(std::clamp(std::round((v + r) * 65535.0 / (2.0 * r)), 0.0, 65535.0));
}

void EmulatedQlt610::StartSampling() {
  m_inputWord = (m_mask & 1) != 0;
  m_stimWord = (m_modeBits & 1) != 0;
  m_digWord = (m_modeBits & 2) != 0;
  const int ticks = (m_inputWord ? 1 : 0) - static_cast<int16_t>(m_timer);
  m_rate = ticks > 0 ? 200000.0 / ticks : 1000.0;
  const uint32_t words = (m_inputWord ? 1u : 0u) + (m_stimWord ? 1u : 0u) + (m_digWord ? 1u : 0u);
  m_sampling = true;
  if (words > 0) StartStream(2 * words, m_rate);
}

void EmulatedQlt610::ProduceScans(uint64_t firstScan, size_t count, uint8_t* out) {
  const int gainCode = ((m_filterWord >> 2) & 7) - 1;
  for (size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(firstScan + i) / m_rate;
    if (m_inputWord) {
      PutU16(out, InputRaw(SignalValue(t), gainCode));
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

void EmulatedQlt610::OnBulkOut(uint8_t pipe, const uint8_t* data, size_t length) {
  if (pipe != kOutPipe) return;
  if (m_lists.TakeBlock(data, length)) return;
  const Qlt610StimPacket p = Qlt610StimPacket::Decode(data, length);
  m_packets.push_back(p);
  m_loaded = p;
  if (p.fire != 0) {
    m_level = p.holdingLevel;
    ++m_fires;
  }
}

void EmulatedQlt610::OnUnplug() {
  m_sampling = false;
  m_loaded.reset();
  m_lists.Reset();
}

}  // namespace qlt::emu
