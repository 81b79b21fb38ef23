/*
 * The amplifier unit shared by the families. The constructor registers the identity, stop and
 * start vendor requests. OnBulkOut stores each 64-byte register image and recomputes the data rate
 * from it. The family's handlers set the channel mask and divider. StartSampling freezes those
 * into the running scan layout and rate. ProduceScans is then called for scans and derives each
 * word from the image's channel settings, the default sine, lead-off state and channel faults.
 * Mask and divider only take effect at the next start request.
 */
#include "emulator/amplifier/EmulatedAmplifier.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <numbers>

#include "emulator/ClassicReplies.h"
#include "emulator/amplifier/FrontEndScale.h"

namespace qlt::emu {

namespace {

// Chip register numbers the unit reads.
constexpr uint8_t kConfig1 = 1;
constexpr uint8_t kConfig2 = 2;
constexpr uint8_t kCh1Set = 5;
constexpr uint8_t kLoffSensP = 15;
constexpr uint8_t kLoffSensN = 16;
constexpr uint8_t kLoffStatP = 18;
constexpr uint8_t kLoffStatN = 19;
constexpr size_t kRangeByteBase = 26;  // by-register layout: range byte of channel 1


void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v & 0xFF);
  p[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

EmulatedAmplifier::EmulatedAmplifier(const Model& model, Layout layout)
    : EmulatedUnit(model.productId, 64), m_model(model), m_layout(layout) {
  char serial[32];
  // Model code 7 gives "QX07-000001F1". The buffer holds up to 31 characters.
  std::snprintf(serial, sizeof serial, "QX%02d-000001F1", model.code);
  m_serial = serial;
  constexpr uint8_t kVendorIn = 0xC0;
  OnControl(kVendorIn, 0x00, [this](const usb::UsbSetupPacket& s, uint8_t* data) { return Identity(s, data); });
  // Stop logs its request. Start does not, because StartSampling writes its own "start" entry.
  OnControl(kVendorIn, 0x03, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    LogRequest(0x03);
    StopSampling();
    return Ack(s, data);
  });
  OnControl(kVendorIn, 0x04, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    StartSampling(s.wValue);
    return Ack(s, data);
  });
}

// Falls back to the first model, so `models` must not be empty.
const EmulatedAmplifier::Model& EmulatedAmplifier::Pick(std::span<const Model> models, uint16_t productId) {
  for (const Model& m : models)
    if (m.productId == productId) return m;
  return models.front();
}

uint16_t EmulatedAmplifier::ProductIdIn(std::span<const Model> models, const std::string& name) {
  // The name comparison is exact and case-sensitive.
  for (const Model& m : models)
    if (name == m.name) return m.productId;
  return 0;
}

void EmulatedAmplifier::SetSerialText(std::string text) {
  std::lock_guard lock(Mutex());
  m_serial = std::move(text);
}

std::string EmulatedAmplifier::SerialText() const {
  std::lock_guard lock(Mutex());
  return m_serial;
}

// ---- Image ----

int EmulatedAmplifier::ImageIndex(uint8_t reg) const {
  // By register, register r is byte r, for r from 0 to 63. Shifted, register r is byte r − 1, so
  // CONFIG1 is byte 0 and register 0 has no byte.
  if (m_layout == Layout::kByRegister) return reg < kImageBytes ? reg : -1;
  return (reg >= 1 && reg <= kImageBytes) ? reg - 1 : -1;
}

uint8_t EmulatedAmplifier::Register(uint8_t reg) const {
  std::lock_guard lock(Mutex());
  const int i = ImageIndex(reg);
  // Registers with no byte in the image read 0.
  return i < 0 ? 0 : m_image[size_t(i)];
}

std::array<uint8_t, EmulatedAmplifier::kImageBytes> EmulatedAmplifier::Image() const {
  std::lock_guard lock(Mutex());
  return m_image;
}

std::vector<std::array<uint8_t, EmulatedAmplifier::kImageBytes>> EmulatedAmplifier::Images() const {
  std::lock_guard lock(Mutex());
  return m_images;
}

void EmulatedAmplifier::OnBulkOut(uint8_t pipe, const uint8_t* data, size_t length) {
  // Only the first 64 bytes of a longer write are used.
  if (pipe != kOutPipe || length < kImageBytes) return;  // the firmware loads whole images only
  std::memcpy(m_image.data(), data, kImageBytes);
  m_images.push_back(m_image);
  m_wire.emplace_back("image");
  // Each new image resets the data rate from its own CONFIG1.
  m_dataRate = DataRateOf(Register(kConfig1));
}

double EmulatedAmplifier::DataRateOf(uint8_t c1) const { return frontend::DataRate(c1); }

double EmulatedAmplifier::DataRate() const {
  std::lock_guard lock(Mutex());
  return m_dataRate;
}

uint8_t EmulatedAmplifier::ChannelSetting(int channel) const {
  // CHnSET is register 5 + channel. Channel 0 is byte 5 by register and byte 4 shifted.
  const int i = ImageIndex(static_cast<uint8_t>(kCh1Set + channel));
  return i < 0 ? 0 : m_image[size_t(i)];
}

int EmulatedAmplifier::Gain(int channel) const {
  std::lock_guard lock(Mutex());
  return frontend::Gain(ChannelSetting(channel));
}

double EmulatedAmplifier::RangeMv(int channel) const {
  std::lock_guard lock(Mutex());
  const bool rangeByte = m_layout == Layout::kByRegister && channel >= 0 && channel < kMaxChannels;
  // Channel 2 takes its range byte from image byte 28. A value of −1 tells SpanMv there is no
  // range byte, as in the shifted layout or for channels outside 0–7.
  return frontend::SpanMv(ChannelSetting(channel), rangeByte ? m_image[kRangeByteBase + size_t(channel)] : -1);
}

bool EmulatedAmplifier::InputShorted(int channel) const {
  std::lock_guard lock(Mutex());
  return (ChannelSetting(channel) & 0x07) == 1;
}

bool EmulatedAmplifier::TestSignalOn() const {
  std::lock_guard lock(Mutex());
  return (Register(kConfig2) & 0x10) != 0;
}

bool EmulatedAmplifier::OnTestSignal(int channel) const {
  std::lock_guard lock(Mutex());
  return (ChannelSetting(channel) & 0x07) == 5;
}

// ---- Electrodes and sync ----

void EmulatedAmplifier::Disconnect(int input, bool disconnected) {
  std::lock_guard lock(Mutex());
  if (input < 0 || input >= kMaxChannels) return;
  const uint8_t bit = static_cast<uint8_t>(1u << input);
  // Input 3 uses bit 0x08. The other inputs' bits are kept.
  m_disconnected = static_cast<uint8_t>(disconnected ? (m_disconnected | bit) : (m_disconnected & ~bit));
}

uint8_t EmulatedAmplifier::LeadOffStatP() const {
  std::lock_guard lock(Mutex());
  // Only disconnected inputs with detection on are reported. For example, disconnected 0x05 with
  // LOFF_SENSP 0x01 gives 0x01.
  return m_disconnected & Register(kLoffSensP);
}

uint8_t EmulatedAmplifier::LeadOffStatN() const {
  std::lock_guard lock(Mutex());
  return m_disconnected & Register(kLoffSensN);
}

std::array<uint8_t, EmulatedAmplifier::kImageBytes> EmulatedAmplifier::ReadBack() const {
  // The host reads live lead-off status in place of whatever the last image wrote to LOFF_STATP
  // and LOFF_STATN.
  std::array<uint8_t, kImageBytes> block = m_image;
  if (const int p = ImageIndex(kLoffStatP); p >= 0) block[size_t(p)] = LeadOffStatP();
  if (const int n = ImageIndex(kLoffStatN); n >= 0) block[size_t(n)] = LeadOffStatN();
  return block;
}

void EmulatedAmplifier::SetSyncInput(bool present) {
  std::lock_guard lock(Mutex());
  m_syncIn = present;
}

bool EmulatedAmplifier::SyncOutput() const {
  std::lock_guard lock(Mutex());
  return m_syncOut;
}

// ---- Requests ----

int32_t EmulatedAmplifier::Ack(const usb::UsbSetupPacket& setup, uint8_t* data) {
  return AckSetRequest(setup, data);
}

int32_t EmulatedAmplifier::Identity(const usb::UsbSetupPacket& s, uint8_t* data) {
  return IdentityReply(m_serial, s, data, m_identityLead);
}

int32_t EmulatedAmplifier::ChannelRequestReply(const usb::UsbSetupPacket& s, uint8_t* data, uint32_t mask) {
  LogRequest(s.bRequest);
  // The mask is only stored here. The scan layout picks it up at the next start.
  SelectChannels(mask);
  QueueIn({});
  return Ack(s, data);
}

int32_t EmulatedAmplifier::RegisterBlockReply(const usb::UsbSetupPacket& s, uint8_t* data) const {
  const auto block = ReadBack();
  // wLength 16 returns the first 16 of the 64 bytes.
  const size_t n = std::min<size_t>(s.wLength, block.size());
  if (data != nullptr) std::memcpy(data, block.data(), n);
  return static_cast<int32_t>(n);
}

int32_t EmulatedAmplifier::SyncReply(const usb::UsbSetupPacket& s, uint8_t* data) {
  const int32_t n = Ack(s, data);
  // The first byte reports the sync input as 1 or 0, and the rest stays zero from Ack. With
  // wLength 0, nothing is written.
  if (n > 0) data[0] = m_syncIn ? 1 : 0;
  return n;
}

uint16_t EmulatedAmplifier::Divider() const {
  std::lock_guard lock(Mutex());
  return m_divider;
}
uint32_t EmulatedAmplifier::ChannelMask() const {
  std::lock_guard lock(Mutex());
  return m_mask;
}
bool EmulatedAmplifier::Sampling() const {
  std::lock_guard lock(Mutex());
  return m_sampling;
}
uint16_t EmulatedAmplifier::SyncValue() const {
  std::lock_guard lock(Mutex());
  return m_syncValue;
}
double EmulatedAmplifier::ScanRate() const {
  std::lock_guard lock(Mutex());
  return m_scanRate;
}
uint32_t EmulatedAmplifier::WordsPerScan() const {
  std::lock_guard lock(Mutex());
  return static_cast<uint32_t>(m_layoutNow.size());
}

std::vector<std::string> EmulatedAmplifier::WireLog() const {
  std::lock_guard lock(Mutex());
  return m_wire;
}

void EmulatedAmplifier::LogRequest(uint8_t request) {
  char text[16];
  std::snprintf(text, sizeof text, "request 0x%02X", request);
  m_wire.emplace_back(text);
}

void EmulatedAmplifier::StartSampling(uint16_t syncValue) {
  // The count is taken before DropQueuedIn, so the log shows what the host left unread.
  const size_t pending = PendingInPackets();
  m_wire.push_back(pending == 0 ? std::string("start (IN pipe empty)")
                                : "start (IN pipe held " + std::to_string(pending) + " packets)");
  DropQueuedIn();
  m_syncValue = syncValue;
  m_layoutNow.clear();
  // With 8 front-end channels, mask 0x105 selects channels 0 and 2. Bit 8 lies beyond the front
  // end and is ignored.
  for (int c = 0; c < std::min(m_model.frontEndChannels, kMaxMaskChannels); ++c)
    if (m_mask & (1u << c)) m_layoutNow.push_back(c);
  // Divider 400 gives 500 scans per second. Divider 0 gives 0.
  m_scanRate = ScanRateOf(m_divider);
  m_sampling = true;
  // Two selected 2-byte channels give 4 bytes per scan. With no channel or no rate, 0 bytes are
  // passed.
  StartInSyncMode(syncValue, !m_layoutNow.empty() && m_scanRate > 0 ? uint32_t(WordBytes() * m_layoutNow.size()) : 0,
                  m_scanRate);
}

void EmulatedAmplifier::StopSampling() {
  m_sampling = false;
  StopStream();
}

void EmulatedAmplifier::OnUnplug() {
  // Only the flag is cleared. Image, mask and divider stay for a later start.
  m_sampling = false;
}

// ---- Signal ----

double EmulatedAmplifier::InputAmplitude(int input) const {
  // A display maximum of 100 mV gives a 10 mV peak.
  return 0.1 * FirstModeDisplayMax(input);
}

double EmulatedAmplifier::SignalMv(int input, double t) const {
  // Front-end channels beyond the unit's analog inputs read 0 mV.
  if (input < 0 || input >= m_model.inputs) return 0.0;
  return InputAmplitude(input) * std::sin(2.0 * std::numbers::pi * (input + 1) * t);
}

double EmulatedAmplifier::SampleTime(uint64_t scan) const {
  std::lock_guard lock(Mutex());
  if (m_scanRate <= 0) return 0.0;
  // At a data rate of 500 and a scan rate of 2000, scan 7 gives floor(1.75) = 1, so t = 0.002 s.
  // Four scans share each conversion.
  if (m_dataRate > 0 && m_scanRate > m_dataRate) return std::floor(double(scan) * m_dataRate / m_scanRate) / m_dataRate;
  return double(scan) / m_scanRate;
}

uint16_t EmulatedAmplifier::Word(double mv, double rangeMv) {
  return static_cast<uint16_t>(OffsetBinaryWord(mv, rangeMv, 65535));
}

uint32_t EmulatedAmplifier::OffsetBinaryWord(double mv, double rangeMv, uint32_t fullScale) {
  // The full scale maps across ±rangeMv. 0 mV gives round(32767.5) = 32768 for 16 bits and 8388608
  // for 24 bits. Values at or past ±rangeMv clamp to 0 or fullScale.
  const double raw = std::round((mv + rangeMv) * double(fullScale) / (2.0 * rangeMv));
  return static_cast<uint32_t>(std::clamp(raw, 0.0, double(fullScale)));
}

void EmulatedAmplifier::PutWord24In32(double mv, double rangeMv, uint8_t* out) {
  const uint32_t w = OffsetBinaryWord(mv, rangeMv, kFullScale24);
  // The word goes out low byte first. The top byte is always 0 because w is at most 0xFFFFFF.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(w >> (8 * i));
}

// The internal test signal's level at t, in units of its nominal size.
double EmulatedAmplifier::TestSignalLevel(double t) const {
  return frontend::TestSignalMv(Register(kConfig2), t);
}

// The base class overrides no input. Families with their own circuitry return true here.
bool EmulatedAmplifier::HeldInputMv(int, uint8_t, double&) const { return false; }

void EmulatedAmplifier::SetChannelFault(int channel, ChannelFault fault) {
  std::lock_guard lock(Mutex());
  // Channels outside 0–7 are ignored.
  if (channel >= 0 && channel < kMaxChannels) m_faults[size_t(channel)] = fault;
}

double EmulatedAmplifier::ChannelMv(int channel, double t) const {
  const uint8_t set = ChannelSetting(channel);
  // Checks run in order: power-down, then a dead stage, then the fault stage added to a held input
  // or to the selected input.
  if (set & 0x80) return 0.0;  // powered down
  const ChannelFault& fault = m_faults[size_t(channel)];
  if (fault.dead) return 0.0;
  // The ripple's amplitude is noiseMv / 2, so it spans noiseMv peak to peak. For example, offset 1
  // with noise 0.4 reads 1 ± 0.2 mV on top of the input.
  const double stage = fault.offsetMv + fault.noiseMv / 2 * std::sin(2 * std::numbers::pi * 97.0 * t);
  if (double held = 0; HeldInputMv(channel, set & 0x07, held)) return held + stage;
  switch (set & 0x07) {
    case 0:
      // A disconnected electrode without lead-off detection contributes 0 mV, leaving only the
      // fault stage.
      return ((m_disconnected >> channel) & 1 ? 0.0 : SignalMv(channel, t)) + stage;
    case 5:
      return TestSignalLevel(t) + stage;
    default:
      return stage;
  }
}

uint16_t EmulatedAmplifier::ChannelWord(int channel, double t) const {
  const uint8_t bit = static_cast<uint8_t>(1u << channel);
  // Lead-off pulls apply only while the channel selects its electrode. LOFF_SENSP takes precedence
  // when both sense bits are set.
  if ((ChannelSetting(channel) & 0x07) == 0 && (m_disconnected & bit)) {
    if (Register(kLoffSensP) & bit) return 0xFFFF;
    if (Register(kLoffSensN) & bit) return 0;
  }
  return Word(ChannelMv(channel, t), RangeMv(channel));
}

void EmulatedAmplifier::PutChannelWord(int channel, double t, uint8_t* out) const {
  PutU16(out, ChannelWord(channel, t));
}

void EmulatedAmplifier::ProduceScans(uint64_t firstScan, size_t count, uint8_t* out) {
  const uint32_t bytes = WordBytes();
  for (size_t i = 0; i < count; ++i) {
    const double t = SampleTime(firstScan + i);
    // All channels of one scan share its sample time. The output is scan by scan, channels
    // ascending, WordBytes apart, so `out` needs count × WordsPerScan × WordBytes bytes.
    for (int c : m_layoutNow) {
      PutChannelWord(c, t, out);
      out += bytes;
    }
  }
}

}  // namespace qlt::emu
