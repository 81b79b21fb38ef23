/*
 * Implements the device side the UWK-dialect families share: the vendor IN requests for identity
 * (0x54), stop (0x50) and start (0x52), and the building of scans. A start request first lets the
 * family's OnStart claim it. Otherwise the channel code is decoded into the streamed inputs, in
 * ascending order, and an optional digital word. The scan rate comes from the clock and the timer
 * reload, and a stream of that many 16-bit words per scan is started. ProduceScans then fills each
 * scan from InputWord and DigitalWord in the same order.
 */
#include "emulator/uwk/EmulatedUwkDialect.h"

#include <mutex>

#include "emulator/UnitSignals.h"

namespace qlt::emu {

namespace {
constexpr uint8_t kVendorIn = 0xC0;
}  // namespace

EmulatedUwkDialect::EmulatedUwkDialect(uint16_t productId, std::string serial, int inputs)
    : EmulatedUnit(productId, 64), m_serial(std::move(serial)), m_inputs(inputs) {
  OnControl(kVendorIn, 0x54, [this](const usb::UsbSetupPacket& s, uint8_t* data) -> int32_t {
    if (s.wValue != 0x0BF0) return kStall;
    return Reply(s, data, StringDescriptor("S" + m_serial));
  });
  OnControl(kVendorIn, 0x50, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    m_sampling = false;
    StopStream();
    return AckSet(s, data);
  });
  OnControl(kVendorIn, 0x52, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    m_code = s.wValue;
    m_reload = s.wIndex;
    if (OnStart(m_code, m_reload)) return AckSet(s, data);
    m_layout.clear();
    // Bits for inputs the family lacks are ignored: the PO2 reads only bits 0 and 1.
    for (int k = 0; k < m_inputs && k < 4; ++k)
      if (m_code & (1u << k)) m_layout.push_back(k);
    m_digital = (m_code & 0x10) != 0;
    const double clock = (m_code & 0xF00) == 0xA00 ? 2.4e6 : 24e6;
    const double words = clock / (65536.0 - m_reload);
    // Example: code 0x0003 with reload 64536 gives 24e6 / 1000 = 24000 words/s over two inputs,
    // 12000 scans/s; code 0x0A03 uses 2.4 MHz and gives 1200.
    m_rate = m_layout.empty() ? words : words / static_cast<double>(m_layout.size());
    m_sampling = true;
    const size_t perScan = m_layout.size() + (m_digital ? 1 : 0);
    if (perScan > 0) StartStream(static_cast<uint32_t>(2 * perScan), m_rate);
    return AckSet(s, data);
  });
}

void EmulatedUwkDialect::SetSerialText(std::string text) {
  std::lock_guard lock(Mutex());
  m_serial = std::move(text);
}

QLT_EMU_GETTER(EmulatedUwkDialect, uint16_t, ChannelCode, m_code)
QLT_EMU_GETTER(EmulatedUwkDialect, uint16_t, Reload, m_reload)
QLT_EMU_GETTER(EmulatedUwkDialect, bool, Sampling, m_sampling)
QLT_EMU_GETTER(EmulatedUwkDialect, double, ScanRate, m_rate)
QLT_EMU_GETTER(EmulatedUwkDialect, std::vector<int>, Inputs, m_layout)

void EmulatedUwkDialect::ProduceScans(uint64_t firstScan, size_t count, uint8_t* out) {
  for (size_t i = 0; i < count; ++i) {
    for (int k : m_layout) {
      PutLE16(out, InputWord(k, firstScan + i));
      out += 2;
    }
    if (m_digital) {
      PutLE16(out, DigitalWord());
      out += 2;
    }
  }
}

void EmulatedUwkDialect::OnUnplug() { m_sampling = false; }

}  // namespace qlt::emu
