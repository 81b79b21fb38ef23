/*
 * Emulates the QX-610F directly on EmulatedUnit. Vendor IN handlers store the mask, delay, mode,
 * excitation, sync and digital outputs. Start (0x05) derives the scan rate from the delay word and
 * starts the stream in sync mode, while stop (0x04) halts it and may leave a short stale packet
 * behind. ProduceScans writes one signed word per scan, taken from RawAt in the current mode.
 */
#include "emulator/qlt710z/EmulatedQx610F.h"

#include <cmath>
#include <mutex>
#include <vector>

#include "emulator/UnitSignals.h"

namespace qlt::emu {

namespace {
constexpr uint8_t kVendorIn = 0xC0;
}  // namespace

EmulatedQx610F::EmulatedQx610F(uint16_t productId) : EmulatedUnit(productId, 64) {
  OnControl(kVendorIn, 0x00, [this](const usb::UsbSetupPacket& s, uint8_t* data) -> int32_t {
    // Any other value stalls the request.
    if (s.wValue != 0x0BF0) return kStall;
    return Reply(s, data, StringDescriptor(m_serial));
  });
  OnControl(kVendorIn, 0x02, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    m_mask = s.wIndex;
    return AckSet(s, data);
  });
  OnControl(kVendorIn, 0x03, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    m_delay = s.wValue;
    return AckSet(s, data);
  });
  OnControl(kVendorIn, 0x04, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    m_sampling = false;
    StopStream();
    // Only a full stop queues the packet, and only once the previous one has been read past
    // m_staleUntil, so repeated stops never stack packets.
    if (s.wValue == 0x8000 && BytesRead() >= m_staleUntil) {
      QueueIn({0x55, 0x55, 0x55, 0x55, 0x55, 0x55});
      m_staleUntil = BytesRead() + 6;
    }
    return AckSet(s, data);
  });
  OnControl(kVendorIn, 0x05, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    m_sync = s.wValue;
    const int n = (m_mask & 1) ? 1 : 0;
    // Counts in 5 us ticks. Example: D = 200 with the input sampled gives 200 ticks, so 1000 Hz. A
    // zero or negative tick count, as when D is 0, falls back to 1000 Hz.
    const int ticks = int(m_delay) + n - 1;
    m_rate = ticks > 0 ? 200000.0 / ticks : 1000.0;
    m_sampling = true;
    StartInSyncMode(m_sync, n > 0 ? 2 : 0, m_rate);
    return AckSet(s, data);
  });
  OnControl(kVendorIn, 0x06, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    m_excitation = s.wValue;
    m_mode = s.wIndex;
    return AckSet(s, data);
  });
  OnControl(kVendorIn, 0x08, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    m_digitalOut = static_cast<uint8_t>(s.wValue & 0xFF);
    return AckSet(s, data);
  });
}

std::shared_ptr<EmulatedUnit> EmulatedQx610F::Make(uint16_t productId) {
  return std::make_shared<EmulatedQx610F>(productId);
}

void EmulatedQx610F::SetSerialText(std::string text) {
  std::lock_guard lock(Mutex());
  m_serial = std::move(text);
}

QLT_EMU_GETTER(EmulatedQx610F, uint16_t, ModeCode, m_mode)
QLT_EMU_GETTER(EmulatedQx610F, uint16_t, Excitation, m_excitation)
QLT_EMU_GETTER(EmulatedQx610F, uint16_t, DelayWord, m_delay)
QLT_EMU_GETTER(EmulatedQx610F, uint16_t, SyncMode, m_sync)
QLT_EMU_GETTER(EmulatedQx610F, bool, Sampling, m_sampling)
QLT_EMU_GETTER(EmulatedQx610F, double, ScanRate, m_rate)
QLT_EMU_GETTER(EmulatedQx610F, uint8_t, DigitalOutputs, m_digitalOut)

int16_t EmulatedQx610F::RawAt(uint16_t modeCode, uint64_t scan, double rate) {
  // The impedance word is constant for every scan: (10 - 0.6197979) / 0.0030439 = 3081.64, so
  // 3082.
  if (modeCode == 1) return static_cast<int16_t>(std::lround((kImpedanceKohm - 0.6197979) / 0.0030439));
  if (modeCode == 4) return 0;
  const double v = DefaultSignal(0, static_cast<double>(scan) / rate, 200.0);
  // The slope is negative: a peak of 20 uV gives -20 x 65535 / 5000 = -262.14, so -262.
  return static_cast<int16_t>(std::lround(-v * 65535.0 / 5000.0));
}

void EmulatedQx610F::ProduceScans(uint64_t firstScan, size_t count, uint8_t* out) {
  for (size_t i = 0; i < count; ++i) {
    // The cast to uint16_t keeps the two's-complement bits of negative words.
    PutLE16(out, static_cast<uint16_t>(RawAt(m_mode, firstScan + i, m_rate)));
    out += 2;
  }
}

// Only the sampling flag is cleared; mode, delay and serial text survive.
void EmulatedQx610F::OnUnplug() { m_sampling = false; }

}  // namespace qlt::emu
