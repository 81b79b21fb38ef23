/*
 * Emulates the gas analyzer's USB side. The constructor registers vendor-IN handlers for identity,
 * configuration, channel enable, scan rate, stop and start. HandleControl sends requests 6-9 to
 * the gas sensor and everything else to the module port bank. Start snapshots the bank's layout
 * and counts the enabled words. ProduceScans then reads that same enable mask and layout to fill
 * each scan with own-channel words, then module words. m_enable, m_rate, m_moduleLayout and
 * m_sampling are shared between the handlers and scan production.
 */
#include "emulator/gas/EmulatedGasAnalyzer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <mutex>

#include "emulator/UnitSignals.h"
#include "platform/Clock.h"

namespace qlt::emu {

namespace {
constexpr uint8_t kVendorIn = 0xC0;

// Rounds to the nearest integer and saturates to the int16 range, so an out-of-range reading gives
// -32768 or 32767 instead of wrapping. Callers then reinterpret the result as a uint16 bit
// pattern.
int16_t Signed(double v) { return static_cast<int16_t>(std::clamp(std::lround(v), -32768L, 32767L)); }
}  // namespace

EmulatedGasAnalyzer::EmulatedGasAnalyzer(uint16_t productId, GasSensorConfig sensor)
    : EmulatedUnit(productId, 64), m_sensor(sensor), m_bornUs(platform::NowUs()) {
  // The Pro has its own serial. The spirometer and turbine products share the other one.
  const std::string serial = productId == kProductPro ? "TALVOPRO0001F2" : "TALVO0000001F1";
  OnControl(kVendorIn, 0x00, [serial](const usb::UsbSetupPacket& s, uint8_t* data) -> int32_t {
    // Only this value is answered; any other identity request stalls.
    if (s.wValue != 0x0BF0) return kStall;
    return Reply(s, data, StringDescriptor(serial));
  });
  OnControl(kVendorIn, 0x01, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    std::vector<uint8_t> block(64, 0);
    block[0] = m_135FZ ? 21 : 0;
    return Reply(s, data, block);
  });
  OnControl(kVendorIn, 0x02, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    // The two halves of the 32-bit mask are written independently. Index 0 replaces bits 0-15 and
    // keeps 16-31; any other index replaces 16-31 and keeps 0-15.
    if (s.wIndex == 0)
      m_enable = (m_enable & 0xFFFF0000u) | s.wValue;
    else
      m_enable = (m_enable & 0xFFFFu) | (uint32_t(s.wValue) << 16);
    return AckSet(s, data);
  });
  OnControl(kVendorIn, 0x03, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    // The divider is value + 1, so value 199 gives 200000 / 200 = 1000 scans per second. This only
    // sets the rate; it does not start a stream.
    m_rate = 200000.0 / (double(s.wValue) + 1.0);
    QueueIn({0x55, 0x55, 0x55, 0x55});  // stale bytes of the last run, read before the start
    return AckSet(s, data);
  });
  OnControl(kVendorIn, 0x04, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    m_sampling = false;
    StopStream();
    return AckSet(s, data);
  });
  OnControl(kVendorIn, 0x05, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    // Start recomputes the rate from its own index, so a rate set earlier by 0x03 is overwritten.
    m_rate = 200000.0 / (double(s.wIndex) + 1.0);
    // The layout is frozen here, so the scan size stays fixed if modules change during a run.
    m_moduleLayout = m_bank.Layout();
    // Counts enabled bits among channels 0-6, then among the module channels that follow. For
    // example, mask 0x87 with three module channels gives 3 + 1 = 4 words, or 8 bytes per scan.
    const int words = std::popcount(m_enable & ((1u << kOwnChannels) - 1)) +
                      std::popcount(m_enable >> kOwnChannels & ((1u << m_moduleLayout.size()) - 1));
    m_sampling = true;
    // With no enabled word, the unit reports sampling but starts no stream.
    if (words > 0) StartStream(static_cast<uint32_t>(2 * words), m_rate);
    return AckSet(s, data);
  });
  if (productId == kProductPro)
    OnControl(kVendorIn, 0x0C, [](const usb::UsbSetupPacket& s, uint8_t* data) {
      return Reply(s, data, std::vector<uint8_t>(64, 0x5A));
    });
}

std::shared_ptr<EmulatedUnit> EmulatedGasAnalyzer::Make(uint16_t productId) {
  return std::make_shared<EmulatedGasAnalyzer>(productId);
}

void EmulatedGasAnalyzer::SetPump135FZ(bool on) {
  std::lock_guard lock(Mutex());
  m_135FZ = on;
}
QLT_EMU_GETTER(EmulatedGasAnalyzer, uint32_t, EnableMask, m_enable)
QLT_EMU_GETTER(EmulatedGasAnalyzer, bool, Sampling, m_sampling)
QLT_EMU_GETTER(EmulatedGasAnalyzer, double, ScanRate, m_rate)

double EmulatedGasAnalyzer::SensorTime() const { return double(platform::NowUs() - m_bornUs) / 1e6; }

int32_t EmulatedGasAnalyzer::HandleControl(const usb::UsbSetupPacket& s, uint8_t* data) {
  if (s.bmRequestType == kVendorIn && s.bRequest >= 6 && s.bRequest <= 9) {
    uint8_t reply[8];
    // The sensor gets the seconds since construction. A command it refuses stalls the request.
    if (!m_sensor.Command(s.bRequest, s.wValue, s.wIndex, SensorTime(), reply)) return kStall;
    return Reply(s, data, std::vector<uint8_t>(reply, reply + 8));
  }
  // Requests the bank does not claim yield no value and stall.
  return m_bank.Control(s, data).value_or(kStall);
}

void EmulatedGasAnalyzer::OnBulkOut(uint8_t, const uint8_t* data, size_t length) { m_bank.BulkOut(data, length); }

uint16_t EmulatedGasAnalyzer::OwnWord(int k, double t) const {
  switch (k) {
    // Scales the default signal so that 20 maps to 13106. For example, 2.0 gives 1310.6, which
    // rounds to 1311.
    case 0: return static_cast<uint16_t>(Signed(DefaultSignal(0, t, 20.0) * 13106.0 / 20.0));
    // For example, 20.9 % O2 gives 418, and 4 % CO2 on the next line gives 4000.
    case 1: return static_cast<uint16_t>(Signed(m_sensor.O2Reading() * 20.0));
    case 2: return static_cast<uint16_t>(Signed(m_sensor.CO2Reading() * 1000.0));
    case 4: return GasSensor::kProbeOhms;
    case 5: return GasSensor::kPressure;
    case 6: return 2500;
    default: return 0;
  }
}

void EmulatedGasAnalyzer::ProduceScans(uint64_t firstScan, size_t count, uint8_t* out) {
  const int modules = int(m_moduleLayout.size());
  for (size_t i = 0; i < count; ++i) {
    // Time comes from the scan index and the rate, not the wall clock, so output is repeatable for
    // a given scan.
    const double t = double(firstScan + i) / m_rate;
    // The c < 32 bound keeps the shift within the 32-bit enable mask.
    for (int c = 0; c < kOwnChannels + modules && c < 32; ++c) {
      if (!(m_enable & (1u << c))) continue;
      PutLE16(out, c < kOwnChannels ? OwnWord(c, t) : m_bank.LayoutWord(m_moduleLayout, c - kOwnChannels, t));
      out += 2;
    }
  }
}

// Only the sampling flag is cleared here.
void EmulatedGasAnalyzer::OnUnplug() { m_sampling = false; }

}  // namespace qlt::emu
