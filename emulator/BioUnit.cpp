/*
 * Wires the biopotential units' vendor control requests to handlers that store the host's
 * settings, start and stop the stream, and take point lists; the getters read that state under the
 * unit's mutex. A start request stores the sync mode and then calls the family's OnStart, which
 * lays out the scan and calls StartSampling to set the rate and start the stream. Bulk OUT on the
 * unit's own OUT pipe goes first to an announced point list and otherwise to the family's
 * OnPacket.
 */
#include "emulator/BioUnit.h"
#include "emulator/ClassicReplies.h"

#include <mutex>

namespace qlt::emu {

namespace {
constexpr uint8_t kVendorIn = 0xC0;
}

EmulatedBioUnit::EmulatedBioUnit(uint16_t productId, std::string serial)
    : EmulatedUnit(productId, 64), m_serial(std::move(serial)) {
  using emu::AckSetRequest;
  // IdentityReply stalls for any value but the identity one, so only request 0x00 with value
  // 0x0BF0 gets the serial block.
  OnControl(kVendorIn, 0x00, [this](const usb::UsbSetupPacket& s, uint8_t* data) -> int32_t {
    return IdentityReply(m_serial, s, data);
  });
  OnControl(kVendorIn, 0x01, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    m_modeBits = s.wValue;
    m_mask = s.wIndex;
    return AckSetRequest(s, data);
  });
  OnControl(kVendorIn, 0x02, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    m_timer = s.wIndex;
    return AckSetRequest(s, data);
  });
  OnControl(kVendorIn, 0x03, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    // The flag is cleared along with the stream, so Sampling reads false after a stop.
    m_sampling = false;
    StopStream();
    return AckSetRequest(s, data);
  });
  OnControl(kVendorIn, 0x04, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    // The sync mode is stored before OnStart, because OnStart reaches StartSampling, which starts
    // the stream in m_syncMode.
    m_syncMode = s.wValue;
    OnStart();
    return AckSetRequest(s, data);
  });
  OnControl(kVendorIn, 0x08, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    m_lists.Announce(s);
    return AckSetRequest(s, data);
  });
  OnControl(kVendorIn, 0x09, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    // A play with no list uploaded yet gives no level, so the output is left as it was and the
    // request is still acknowledged.
    if (const auto level = m_lists.Play(s.wIndex)) OnListLevel(*level);
    return AckSetRequest(s, data);
  });
  OnControl(kVendorIn, 0x0D, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    const int32_t n = AckSetRequest(s, data);
    // The sync state is written only when the request has a data stage, that is when AckSetRequest
    // returned a nonzero length.
    if (n > 0 && data != nullptr) data[0] = m_syncIn ? 1 : 0;
    return n;
  });
  OnControl(kVendorIn, 0x0E, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    m_syncOut = s.wValue;
    return AckSetRequest(s, data);
  });
}

void EmulatedBioUnit::SetSerialText(std::string text) {
  std::lock_guard lock(Mutex());
  m_serial = std::move(text);
}

void EmulatedBioUnit::SetSyncInput(bool present) {
  std::lock_guard lock(Mutex());
  m_syncIn = present;
}

#define BIO_GETTER(type, name, expr)   \
  type EmulatedBioUnit::name() const { \
    std::lock_guard lock(Mutex());     \
    return expr;                       \
  }
BIO_GETTER(std::string, SerialText, m_serial)
BIO_GETTER(uint16_t, ModeBits, m_modeBits)
BIO_GETTER(uint16_t, ChannelMask, m_mask)
BIO_GETTER(int16_t, Timer, static_cast<int16_t>(m_timer))
BIO_GETTER(bool, Sampling, m_sampling)
BIO_GETTER(double, ScanRate, m_rate)
BIO_GETTER(uint32_t, WordsPerScan, m_words)
BIO_GETTER(uint16_t, SyncMode, m_syncMode)
BIO_GETTER(uint16_t, SyncOut, m_syncOut)
BIO_GETTER(uint8_t, DigitalOutputs, m_digitalOut)
BIO_GETTER(std::vector<wire::PointListUpload>, PointLists, m_lists.Lists())
#undef BIO_GETTER

void EmulatedBioUnit::StartSampling(int inputs, uint32_t words) {
  // The timer is read as signed 16-bit, so it lengthens the period when negative; for example 4
  // inputs with timer 0 give 4 ticks of 5 us, or 50000 scans per second, and timer 0xFFFC (-4)
  // gives 8 ticks, or 25000.
  const int ticks = inputs - static_cast<int16_t>(m_timer);
  // A timer at or above the input count leaves no ticks, and the rate falls back to 1000 scans per
  // second.
  m_rate = ticks > 0 ? 200000.0 / ticks : 1000.0;
  m_words = words;
  m_sampling = true;
  // The stream starts with twice the word count per scan, at the rate just set, in the sync mode
  // of the last start request.
  StartInSyncMode(m_syncMode, 2 * words, m_rate);
}

void EmulatedBioUnit::OnBulkOut(uint8_t pipe, const uint8_t* data, size_t length) {
  if (pipe != kOutPipe) return;  // the units take bulk OUT on their own pipe only
  // An announced list takes the next block first, so a point list never reaches OnPacket.
  if (m_lists.TakeBlock(data, length)) return;
  OnPacket(data, length);
}

void EmulatedBioUnit::OnUnplug() {
  // Only the pending announcement is dropped; lists already uploaded stay readable through
  // PointLists.
  m_sampling = false;
  m_lists.Reset();
}

}  // namespace qlt::emu
