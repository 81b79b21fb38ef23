/*
 * Emulates the PR-610 unit. Vendor-IN requests store the channel selection, timer word, digital
 * output, held output word, and the table header and trailer. A bulk OUT transfer uploads the
 * 256-entry table. Request 0x07 copies the header, trailer and first entries into a separate
 * playing set, stamped with the scan where playback begins. Because of that copy, a later upload
 * or header does not alter a table already playing. StartSampling derives the rate and scan size.
 * ProduceScans emits the inputs, then the read-back word from OutputWordAt, then the digital word.
 */
#include "emulator/hsl610/EmulatedHsl610.h"

#include <algorithm>
#include <mutex>

#include "emulator/UnitSignals.h"

namespace qlt::emu {

namespace {
constexpr uint8_t kVendorIn = 0xC0;
}  // namespace

EmulatedHsl610::EmulatedHsl610(uint16_t productId) : EmulatedUnit(productId, 64) {
  OnControl(kVendorIn, 0x00, [this](const usb::UsbSetupPacket& s, uint8_t* data) -> int32_t {
    if (s.wValue != 0x0BF0) return kStall;
    // The leading 'S' fills the character the host skips.
    return Reply(s, data, StringDescriptor("S" + m_serial));
  });
  // Wraps a body that only records the request into a handler that also acknowledges it, so every
  // setter answers alike.
  const auto set = [this](auto body) {
    return [this, body](const usb::UsbSetupPacket& s, uint8_t* data) {
      body(s);
      return AckSet(s, data);
    };
  };
  OnControl(kVendorIn, 0x01, set([this](const usb::UsbSetupPacket& s) { m_channels = s.wIndex; }));
  OnControl(kVendorIn, 0x02, set([this](const usb::UsbSetupPacket& s) {
              m_timerValue = s.wValue;
              m_timerIndex = s.wIndex;
            }));
  OnControl(kVendorIn, 0x03, set([this](const usb::UsbSetupPacket&) {
              m_sampling = false;
              StopStream();
            }));
  OnControl(kVendorIn, 0x04, set([this](const usb::UsbSetupPacket&) { StartSampling(); }));
  OnControl(kVendorIn, 0x05, set([this](const usb::UsbSetupPacket& s) {
              m_digitalOut = static_cast<uint8_t>(s.wValue & 0xFF);
            }));
  OnControl(kVendorIn, 0x06, set([this](const usb::UsbSetupPacket& s) {
              // Setting a word stops table playback. OutputWordAt then returns this word at once,
              // and PlayedEntries is empty.
              m_heldWord = s.wValue;
              m_playing = false;
            }));
  OnControl(kVendorIn, 0x08, set([this](const usb::UsbSetupPacket& s) {
              m_auxWord = s.wValue;
              m_startTicks = s.wIndex;
            }));
  OnControl(kVendorIn, 0x09, set([this](const usb::UsbSetupPacket& s) {
              m_trailerWord = s.wValue;
              // The high byte is the count and the low byte the repeat word. For example, index
              // 0x0A01 gives 10 entries and repeat 1.
              m_entryCount = static_cast<uint16_t>(s.wIndex >> 8);
              m_repeat = static_cast<uint16_t>(s.wIndex & 0xFF);
            }));
  OnControl(kVendorIn, 0x07, set([this](const usb::UsbSetupPacket& s) {
              ++m_fires;
              m_clock = s.wValue;
              // The clock word is the reload of a 16-bit up-counter at 4 MHz: a tick lasts
              // 65536 - value counts (value 0: 65536).
              m_tickSeconds = (65536.0 - s.wValue) / 4000.0 / 1000.0;
              // The count is clamped to the uploaded table, so without an upload nothing but the
              // aux and hold words plays.
              m_playingEntries.assign(m_table.begin(), m_table.begin() + std::min<size_t>(m_entryCount, m_table.size()));
              m_playingHold = m_trailerWord;
              m_playingAux = m_auxWord;
              m_playingStart = m_startTicks;
              m_playing = true;
              // A fire while the unit is not sampling plays from the first scan of the next start.
              m_fireScan = m_sampling ? ScansProduced() : 0;
            }));
}

std::shared_ptr<EmulatedUnit> EmulatedHsl610::Make(uint16_t productId) {
  return std::make_shared<EmulatedHsl610>(productId);
}

void EmulatedHsl610::SetSerialText(std::string text) {
  std::lock_guard lock(Mutex());
  m_serial = std::move(text);
}

QLT_EMU_GETTER(EmulatedHsl610, uint16_t, ChannelWord, m_channels)
QLT_EMU_GETTER(EmulatedHsl610, uint16_t, TimerValue, m_timerValue)
QLT_EMU_GETTER(EmulatedHsl610, uint16_t, TimerIndex, m_timerIndex)
QLT_EMU_GETTER(EmulatedHsl610, bool, Sampling, m_sampling)
QLT_EMU_GETTER(EmulatedHsl610, double, ScanRate, m_rate)
QLT_EMU_GETTER(EmulatedHsl610, uint8_t, DigitalOutputs, m_digitalOut)
QLT_EMU_GETTER(EmulatedHsl610, std::vector<EmulatedHsl610::Entry>, Table, m_table)
QLT_EMU_GETTER(EmulatedHsl610, uint32_t, Uploads, m_uploads)
QLT_EMU_GETTER(EmulatedHsl610, uint32_t, Fires, m_fires)
QLT_EMU_GETTER(EmulatedHsl610, uint16_t, EntryCount, m_entryCount)
QLT_EMU_GETTER(EmulatedHsl610, uint16_t, RepeatWord, m_repeat)
QLT_EMU_GETTER(EmulatedHsl610, uint16_t, ClockWord, m_clock)
QLT_EMU_GETTER(EmulatedHsl610, double, TickSeconds, m_tickSeconds)
QLT_EMU_GETTER(EmulatedHsl610, uint16_t, AuxWord, m_auxWord)
QLT_EMU_GETTER(EmulatedHsl610, uint16_t, StartTicks, m_startTicks)

std::vector<EmulatedHsl610::Entry> EmulatedHsl610::PlayedEntries() const {
  std::lock_guard lock(Mutex());
  return m_playing ? m_playingEntries : std::vector<Entry>{};
}

uint16_t EmulatedHsl610::OutputWordAt(uint64_t scan) const {
  std::lock_guard lock(Mutex());
  // Before any fire, after a 0x06, or before the fire's scan, the output holds the last set word.
  if (!m_playing || scan < m_fireScan) return m_heldWord;
  // For example, at 1000 scans per second with a 10-tick start delay of 1 ms, scans 0-9 after the
  // fire read the aux word.
  double t = static_cast<double>(scan - m_fireScan) / m_rate;
  // The start delay at the aux word, then the entries.
  const double start = m_playingStart * m_tickSeconds;
  if (t < start) return m_playingAux;
  t -= start;
  double end = 0;
  // Entry end times accumulate. With entries (A, 5 ticks) and (B, 3 ticks) at 1 ms, t below 5 ms
  // gives A, below 8 ms gives B, and later the hold word.
  for (const Entry& e : m_playingEntries) {
    end += e.ticks * m_tickSeconds;
    if (t < end) return e.word;
  }
  return m_playingHold;
}

void EmulatedHsl610::StartSampling() {
  // The timer value minus 0x8800 is the divider e; only 1 to 200 is accepted, otherwise the rate
  // is 1000 per second. The uint16 wrap makes values below 0x8800 large, so they are rejected. For
  // example, 0x8800 + 40 gives 5000 per second.
  const uint16_t e = static_cast<uint16_t>(m_timerValue - 0x8800);
  m_rate = (e > 0 && e <= 200) ? 200000.0 / e : 1000.0;
  size_t words = 0;
  // Counts input bits 0-3, then bits 4 and 5. For example, channels 0x35 (bits 0, 2, 4, 5) give 4
  // words, or 8 bytes per scan.
  for (int k = 0; k < 4; ++k) words += (m_channels >> k) & 1;
  words += ((m_channels & 0x10) ? 1 : 0) + ((m_channels & 0x20) ? 1 : 0);
  m_sampling = true;
  // With no channel selected, the unit reports sampling but starts no stream.
  if (words > 0) StartStream(static_cast<uint32_t>(2 * words), m_rate);
}

void EmulatedHsl610::ProduceScans(uint64_t firstScan, size_t count, uint8_t* out) {
  for (size_t i = 0; i < count; ++i) {
    const uint64_t scan = firstScan + i;
    // Time is taken from the scan index, so playback and the sines share the stream's clock.
    const double t = static_cast<double>(scan) / m_rate;
    for (int k = 0; k < 4; ++k) {
      if ((m_channels & (1u << k)) == 0) continue;
      PutLE16(out, BipolarRaw(DefaultSignal(k, t, 5.0), 5.0));
      out += 2;
    }
    if (m_channels & 0x10) {
      PutLE16(out, OutputWordAt(scan));
      out += 2;
    }
    if (m_channels & 0x20) {
      PutLE16(out, m_digitalOut);
      out += 2;
    }
  }
}

void EmulatedHsl610::OnBulkOut(uint8_t pipe, const uint8_t* data, size_t length) {
  // Only a transfer of at least 1024 bytes on the OUT pipe replaces the table. Shorter ones are
  // dropped, and bytes past 1024 are not read.
  if (pipe != kOutPipe || length < 1024) return;
  ++m_uploads;
  m_table.clear();
  // Each entry is 4 bytes: the output word, then the ticks, both little-endian.
  for (size_t j = 0; j < 256; ++j) m_table.push_back({GetLE16(data + 4 * j), GetLE16(data + 4 * j + 2)});
}

// Ending playback returns the read-back word to the held word.
void EmulatedHsl610::OnUnplug() {
  m_sampling = false;
  m_playing = false;
}

}  // namespace qlt::emu
