/*
 * Emulates a unit with three jobs: a streamed 32-bit multi-channel scan, a calibration handshake
 * and a staged firmware update, all driven by vendor control requests. Several pieces of state are
 * shared between handlers. m_progress is both the reply to IN 0x03 and scan channel 8. m_table is
 * filled when calibration completes and by OUT '8', and it is read by IN 0x05. m_busyLeft is armed
 * by each accepted update step, counted down by IN 0x06 polls, and makes Relay drop commands while
 * it is above zero. Calibration expects '6' to arm the readiness polls, then '7', then 0x03 polls
 * that walk the script. An update expects step 0, then steps 1, 2 and 3, then 129 chunks of step 4
 * for each page.
 */
#include "emulator/ppg/EmulatedPPG.h"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>
#include <numbers>

#include "emulator/UnitSignals.h"

namespace qlt::emu {

namespace {

constexpr uint8_t kVendorIn = 0xC0;
constexpr uint8_t kVendorOut = 0x40;
constexpr size_t kProgramBytes = 8192;
constexpr int kLastChunk = 128;

// Example: amplitude 240 at 7 Hz with t = 1/28 s (a quarter period) rounds to 240.
int32_t Sine(double amplitude, double hz, double t) {
  return static_cast<int32_t>(std::lround(amplitude * std::sin(2.0 * std::numbers::pi * hz * t)));
}

}  // namespace

EmulatedPPG::EmulatedPPG(uint16_t productId) : EmulatedUnit(productId, 64) {
  OnControl(kVendorIn, 0x00, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    if (s.wValue != 0x0BF0) return kStall;
    return Reply(s, data, StringDescriptor(m_serial));
  });
  OnControl(kVendorIn, 0x01, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    // Replies with two zero bytes, then major, minor and patch. SetHubVersion changes these bytes,
    // and so does a completed update.
    return Reply(s, data, {0, 0, m_version[0], m_version[1], m_version[2]});
  });
  OnControl(kVendorIn, 0x02, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    // After '6', the first m_readyPolls polls answer 0 while counting down, and every later poll
    // answers 1.
    bool ready = false;
    if (m_readyLeft > 0)
      --m_readyLeft;
    else
      ready = m_readyLeft == 0;
    return ByteReply(s, data, ready ? 1 : 0);
  });
  OnControl(kVendorIn, 0x03, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    // Progress only moves between '7' and completion. The first m_analysisPolls polls answer 0,
    // and each later poll takes the next script byte. With an empty script the progress stays 0
    // and completion never comes.
    if (m_calibrating && !m_calDone) {
      if (m_analysisLeft > 0) {
        --m_analysisLeft;
        m_progress = 0;
      } else if (m_scriptAt < m_script.size()) {
        m_progress = m_script[m_scriptAt++];
        if (m_scriptAt == m_script.size()) {
          m_calDone = true;
          // base is the sum of the little-endian 16-bit words at reference bytes 0-1 and 4-5. Each
          // table byte becomes 64k + i + base, truncated to 8 bits. Example: base 10 makes byte 3
          // of block 1 equal 77.
          const int base = int(m_reference[0] | (m_reference[1] << 8)) + int(m_reference[4] | (m_reference[5] << 8));
          for (size_t k = 0; k < m_table.size(); ++k)
            for (size_t i = 0; i < m_table[k].size(); ++i) m_table[k][i] = static_cast<uint8_t>(64 * k + i + size_t(base));
        }
      }
    }
    return ByteReply(s, data, m_progress);
  });
  OnControl(kVendorIn, 0x04, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    return ByteReply(s, data, m_calDone ? 1 : 0);
  });
  OnControl(kVendorIn, 0x05, [this](const usb::UsbSetupPacket& s, uint8_t* data) -> int32_t {
    // An index past the table stalls rather than replying.
    if (s.wIndex >= m_table.size()) return kStall;
    return Reply(s, data, std::vector<uint8_t>(m_table[s.wIndex].begin(), m_table[s.wIndex].end()));
  });
  OnControl(kVendorIn, 0x06, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    // An error status takes priority. Otherwise, after each accepted step, the first m_busyPolls
    // polls answer busy, and then the stored status is returned.
    uint8_t status = m_bootStatus;
    if (m_boot == Boot::kError) {
      status = kError;
    } else if (m_busyLeft > 0) {
      --m_busyLeft;
      status = kBusy;
    }
    return ByteReply(s, data, status);
  });

  OnControl(kVendorOut, '2', [this](const usb::UsbSetupPacket& s, uint8_t* data) -> int32_t {
    // Reads the scan rate and channel mask as little-endian 32-bit words. It only stores them and
    // does not start or restart the stream.
    if (s.wLength < 8 || data == nullptr) return kStall;
    m_rate = GetLE32(data);
    m_mask = GetLE32(data + 4);
    return s.wLength;
  });
  OnControl(kVendorOut, '4', [this](const usb::UsbSetupPacket& s, uint8_t*) -> int32_t {
    m_sampling = false;
    StopStream();
    return s.wLength;
  });
  OnControl(kVendorOut, '5', [this](const usb::UsbSetupPacket& s, uint8_t* data) -> int32_t {
    // Also takes the sync value from wValue, drops queued IN data and rebuilds the channel list in
    // ascending order. Example: mask 0x103 gives channels 0, 1 and 8 at 12 bytes per scan. An
    // empty mask or a zero rate passes 0 bytes per scan.
    if (s.wLength < 8 || data == nullptr) return kStall;
    m_rate = GetLE32(data);
    m_mask = GetLE32(data + 4);
    m_sync = s.wValue;
    DropQueuedIn();
    m_channels.clear();
    for (int k = 0; k < 32; ++k)
      if (m_mask & (1u << k)) m_channels.push_back(k);
    m_sampling = true;
    StartInSyncMode(m_sync, !m_channels.empty() && m_rate > 0 ? uint32_t(4 * m_channels.size()) : 0, double(m_rate));
    return s.wLength;
  });
  OnControl(kVendorOut, '6', [this](const usb::UsbSetupPacket& s, uint8_t* data) -> int32_t {
    // Needs exactly 64 bytes. Every '6' re-arms the readiness countdown.
    if (s.wLength != 64 || data == nullptr) return kStall;
    std::memcpy(m_clock.data(), data, 64);
    m_readyLeft = m_readyPolls;
    return s.wLength;
  });
  OnControl(kVendorOut, '7', [this](const usb::UsbSetupPacket& s, uint8_t* data) -> int32_t {
    // Needs exactly 16 bytes. Calibration restarts from the beginning of the script, and the table
    // is left alone until the script ends.
    if (s.wLength != 16 || data == nullptr) return kStall;
    std::memcpy(m_reference.data(), data, 16);
    m_calibrating = true;
    m_calDone = false;
    m_analysisLeft = m_analysisPolls;
    m_scriptAt = 0;
    m_progress = 0;
    return s.wLength;
  });
  OnControl(kVendorOut, '8', [this](const usb::UsbSetupPacket& s, uint8_t* data) -> int32_t {
    if (s.wLength != 64 || data == nullptr || s.wIndex >= m_table.size()) return kStall;
    std::memcpy(m_table[s.wIndex].data(), data, 64);
    return s.wLength;
  });
  OnControl(kVendorOut, 'Z', [this](const usb::UsbSetupPacket& s, uint8_t* data) -> int32_t {
    // The request is always acknowledged with its full length. A failure only shows through the IN
    // 0x06 status and BootError.
    Relay(s, data);
    return s.wLength;
  });
}

std::shared_ptr<EmulatedUnit> EmulatedPPG::Make(uint16_t productId) {
  return std::make_shared<EmulatedPPG>(productId);
}

int32_t EmulatedPPG::ByteReply(const usb::UsbSetupPacket& s, uint8_t* data, uint8_t value) {
  // A zero-length request gets no data. Otherwise exactly one byte is sent.
  if (s.wLength == 0) return 0;
  if (data != nullptr) data[0] = value;
  return 1;
}

// ---- Stream ----

void EmulatedPPG::SetVitals(const Vitals& vitals) {
  std::lock_guard lock(Mutex());
  m_vitals = vitals;
}
uint32_t EmulatedPPG::Rate() const {
  std::lock_guard lock(Mutex());
  return m_rate;
}
uint32_t EmulatedPPG::Mask() const {
  std::lock_guard lock(Mutex());
  return m_mask;
}
uint16_t EmulatedPPG::SyncValue() const {
  std::lock_guard lock(Mutex());
  return m_sync;
}
bool EmulatedPPG::Sampling() const {
  std::lock_guard lock(Mutex());
  return m_sampling;
}

// Channel 0 is 8388608 minus a 1 Hz sine of amplitude 61.44. Channels 6 and 7 are 7 Hz and 8 Hz
// sines of amplitude 240. Channels 1-5 report the set vitals, channel 8 the calibration progress,
// and any other channel 0.
int32_t EmulatedPPG::Word(int channel, double t) const {
  std::lock_guard lock(Mutex());
  switch (channel) {
    case 0:
      return 8388608 - Sine(61.44, 1.0, t);
    case 1:
      return m_vitals.saturation;
    case 2:
      return m_vitals.systolic;
    case 3:
      return m_vitals.diastolic;
    case 4:
      return m_vitals.heartRate;
    case 5:
      return m_vitals.rValue;
    case 6:
      return Sine(240.0, 7.0, t);
    case 7:
      return Sine(240.0, 8.0, t);
    case 8:
      return m_progress;
    default:
      return 0;
  }
}

void EmulatedPPG::ProduceScans(uint64_t firstScan, size_t count, uint8_t* out) {
  for (size_t i = 0; i < count; ++i) {
    const double t = double(firstScan + i) / double(m_rate);
    for (int c : m_channels) {
      // Each value goes out as a little-endian 32-bit word, so negative sine values are sent in
      // two's complement.
      PutLE32(out, static_cast<uint32_t>(Word(c, t)));
      out += 4;
    }
  }
}

void EmulatedPPG::OnUnplug() {
  m_sampling = false;
}

// ---- Firmware ----

void EmulatedPPG::SetHubVersion(uint8_t major, uint8_t minor, uint8_t patch) {
  std::lock_guard lock(Mutex());
  m_version = {major, minor, patch};
}
std::array<uint8_t, 3> EmulatedPPG::HubVersion() const {
  std::lock_guard lock(Mutex());
  return m_version;
}
void EmulatedPPG::SetUpdatedVersion(uint8_t major, uint8_t minor, uint8_t patch) {
  std::lock_guard lock(Mutex());
  m_updatedVersion = {major, minor, patch};
}
void EmulatedPPG::SetBusyPolls(int polls) {
  std::lock_guard lock(Mutex());
  m_busyPolls = std::max(0, polls);
}
int EmulatedPPG::PagesAccepted() const {
  std::lock_guard lock(Mutex());
  return m_pages;
}
std::string EmulatedPPG::BootError() const {
  std::lock_guard lock(Mutex());
  return m_bootError;
}

uint32_t EmulatedPPG::PageCheck(uint32_t page, const uint8_t* program) {
  // An FNV-1a style hash: first the four page-number bytes, low byte first, then the kProgramBytes
  // program bytes. Because the page number is part of the hash, a page sent out of place fails its
  // check.
  uint32_t h = 2166136261u;
  const auto mix = [&h](uint8_t b) { h = (h ^ b) * 16777619u; };
  for (int i = 0; i < 4; ++i) mix(static_cast<uint8_t>(page >> (8 * i)));
  for (size_t i = 0; i < kProgramBytes; ++i) mix(program[i]);
  return h;
}

std::vector<uint8_t> EmulatedPPG::MakeHubImage(int pages, uint8_t seed, ImageEnd end) {
  // Builds a header of kHeaderBytes followed by the pages, zero-filled. A negative page count
  // gives a header only. Bytes 40-50 and 52-67 hold counting patterns whose lengths match steps 2
  // and 3, and bytes 68-69 hold the page count, low byte first.
  std::vector<uint8_t> image(kHeaderBytes + size_t(std::max(pages, 0)) * kPageBytes, 0);
  std::memcpy(image.data(), "msbl", 4);
  for (size_t i = 0; i < 11; ++i) image[40 + i] = static_cast<uint8_t>(0xA0 + i);
  for (size_t i = 0; i < 16; ++i) image[52 + i] = static_cast<uint8_t>(0xB0 + i);
  image[68] = static_cast<uint8_t>(pages & 0xFF);
  image[69] = static_cast<uint8_t>((pages >> 8) & 0xFF);
  for (int p = 0; p < pages; ++p) {
    uint8_t* page = image.data() + kHeaderBytes + size_t(p) * kPageBytes;
    // Each page gets a pattern that depends on the seed, the page and the offset, followed by its
    // PageCheck. The remaining page bytes stay zero from the initial fill, which is what step 4
    // requires.
    for (size_t i = 0; i < kProgramBytes; ++i) page[i] = static_cast<uint8_t>(seed + 7 * p + i * 13 + (i >> 8));
    PutLE32(page + kProgramBytes, PageCheck(uint32_t(p), page));
  }
  if (end == ImageEnd::kCrc32) {
    // The CRC-32 covers the whole image, pages included, and is appended little-endian.
    const uint32_t crc = static_cast<uint32_t>(::crc32_z(::crc32_z(0, nullptr, 0), image.data(), image.size()));
    image.resize(image.size() + 4);
    PutLE32(image.data() + image.size() - 4, crc);
  }
  return image;
}

void EmulatedPPG::Fail(const std::string& why) {
  // The error state is latched, and only a new step 0 leaves it.
  m_boot = Boot::kError;
  m_bootError = why;
}

void EmulatedPPG::Accept(int step) {
  m_lastStep = step;
  // Re-arms the busy countdown that IN 0x06 polls run down before Relay accepts another command.
  m_busyLeft = m_busyPolls;
  m_bootStatus = kReady;
}

void EmulatedPPG::Relay(const usb::UsbSetupPacket& s, const uint8_t* data) {
  const int step = s.wValue;
  if (step == 0) {
    // Step 0 is accepted in any state and resets the whole session and the page buffer.
    if (s.wLength != 64) return Fail("start of the wrong length");
    m_boot = Boot::kStarted;
    m_bootError.clear();
    m_pageCount = 0;
    m_pages = 0;
    m_nextChunk = 0;
    m_page.assign(kPageBytes + 48, 0);
    return Accept(0);
  }
  // After a failure or a finished update, every step except 0 is ignored.
  if (m_boot == Boot::kError || m_boot == Boot::kApp) return;
  if (m_busyLeft > 0) return;                              // still busy: the command is lost
  if (step == m_lastStep && step != 4) return;             // done already
  const auto expect = [&](Boot state, uint16_t length) {
    // A step in the wrong state, with the wrong length or without data fails the whole session,
    // not just that step.
    if (m_boot != state) return Fail("step " + std::to_string(step) + " out of order"), false;
    if (s.wLength != length || data == nullptr) return Fail("step " + std::to_string(step) + " of the wrong length"), false;
    return true;
  };
  switch (step) {
    case 1:
      if (!expect(Boot::kStarted, 64)) return;
      // Only the first data byte gives the page count. A count of zero fails.
      m_pageCount = data[0];
      if (m_pageCount == 0) return Fail("no pages");
      m_boot = Boot::kCounted;
      return Accept(1);
    case 2:
      if (!expect(Boot::kCounted, 11)) return;
      m_boot = Boot::kNonce;
      return Accept(2);
    case 3:
      if (!expect(Boot::kNonce, 16)) return;
      m_boot = Boot::kPages;
      return Accept(3);
    case 4: {
      if (!expect(Boot::kPages, 64)) return;
      // Chunks must arrive in order 0 to kLastChunk, and each one fills 64 bytes at wIndex x 64.
      // The chunks before the last one call no Accept, so they arm no busy polls.
      if (s.wIndex != m_nextChunk) return Fail("chunk " + std::to_string(s.wIndex) + " out of order");
      std::memcpy(m_page.data() + size_t(s.wIndex) * 64, data, 64);
      if (s.wIndex < kLastChunk) {
        ++m_nextChunk;
        return;
      }
      m_nextChunk = 0;
      // A page passes only if everything from kProgramBytes + 4 to the end of the buffer is zero
      // and the stored check matches PageCheck for page number m_pages. So pages must arrive in
      // order.
      const bool padded = std::all_of(m_page.begin() + kPageBytes, m_page.end(), [](uint8_t b) { return b == 0; });
      const bool checkZeros = std::all_of(m_page.begin() + kProgramBytes + 4, m_page.begin() + kPageBytes,
                                          [](uint8_t b) { return b == 0; });
      if (!padded || !checkZeros || GetLE32(m_page.data() + kProgramBytes) != PageCheck(uint32_t(m_pages), m_page.data()))
        return Fail("page " + std::to_string(m_pages) + " failed its check");
      ++m_pages;
      Accept(4);
      // Once the announced number of pages has arrived, the reported version becomes the updated
      // one and later steps are ignored.
      if (m_pages == m_pageCount) {
        m_version = m_updatedVersion;
        m_boot = Boot::kApp;
      }
      return;
    }
    default:
      return Fail("unknown step " + std::to_string(step));
  }
}

// ---- Calibration ----

void EmulatedPPG::SetCalibrationScript(int readyPolls, int analysisPolls, std::vector<uint8_t> progress) {
  std::lock_guard lock(Mutex());
  // Negative poll counts are clamped to 0, meaning immediately ready and no analysis polls.
  m_readyPolls = std::max(0, readyPolls);
  m_analysisPolls = std::max(0, analysisPolls);
  m_script = std::move(progress);
}
std::array<EmulatedPPG::Block, 8> EmulatedPPG::HubTable() const {
  std::lock_guard lock(Mutex());
  return m_table;
}
EmulatedPPG::Block EmulatedPPG::ClockBlock() const {
  std::lock_guard lock(Mutex());
  return m_clock;
}
std::array<uint8_t, 16> EmulatedPPG::Reference() const {
  std::lock_guard lock(Mutex());
  return m_reference;
}

}  // namespace qlt::emu
