/*
 * Emulates a wireless receiver dongle and its transmitter. The constructor picks a Model by
 * product id and registers vendor IN handlers. 0x01 stores the divider, and 0x03 later builds the
 * scan list from byte 2 of the last configuration block and starts sync-mode streaming at 200000 /
 * divider scans per second; other handlers report or change link state. OnBulkOut stores the
 * 64-byte block only while the transmitter is in range. ProduceScans turns each selected channel's
 * settings into one 16-bit word per scan.
 */
#include "emulator/wireless/EmulatedWirelessReceiver.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <numbers>

#include "emulator/ClassicReplies.h"
#include "emulator/wireless/TransmitterSignal.h"

namespace qlt::emu {

// What the transmitter carries: its first front-end input (respiration, biopotential or not
// used) and the unit input that each of its channels feeds.
struct EmulatedWirelessReceiver::Model {
  const char* name;
  uint16_t productId;
  int code;
  bool respiration;  // channel 0 is the respiration input
  // Channel order maps onto unit inputs through InputOfChannel and ChannelOfInput.
  int firstInput;    // unit input on channel 0; the others follow in channel order (-1: channel 0 unused)
};

namespace {

constexpr uint8_t kVendorIn = 0xC0;

// The code becomes the two digits of the serial text.
const EmulatedWirelessReceiver::Model kModelTable[] = {
    {"QXR-ECG", 0x011E, 37, true, 0},   {"QXR-ECGA", 0x011F, 38, true, 0}, {"QXR-B1", 0x0120, 39, false, -1},
    {"QXR-B1A", 0x0121, 40, false, -1}, {"QXR-B2", 0x0122, 41, false, 0},  {"QXR-B2A", 0x0123, 42, false, 0},
    {"Talvo Wireless", 0x012A, 56, false, 0},
};

// Channels 2, 3 and 4 are the accelerometer axes.
constexpr int kAccelFirst = 2;

double Sine(double amplitude, int input, double t) {
  // Input k carries k + 1 Hz. Example: input 2 gives 3 Hz.
  return amplitude * std::sin(2.0 * std::numbers::pi * (input + 1) * t);
}

}  // namespace

namespace {
const EmulatedWirelessReceiver::Model* FindModel(uint16_t productId) {
  for (const auto& m : kModelTable)
    if (m.productId == productId) return &m;
  // An unknown product id falls back to the first model.
  return &kModelTable[0];
}
}  // namespace

EmulatedWirelessReceiver::EmulatedWirelessReceiver(uint16_t productId)
    : EmulatedUnit(productId, 64), m_model(FindModel(productId)) {
  char serial[32];
  // Example: code 37 gives "QX37-000001F1".
  std::snprintf(serial, sizeof serial, "QX%02d-000001F1", m_model->code);
  const std::string text = serial;
  OnControl(kVendorIn, 0x00, [text](const usb::UsbSetupPacket& s, uint8_t* data) { return IdentityReply(text, s, data, ""); });
  OnControl(kVendorIn, 0x01, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    m_divider = s.wValue;
    m_streamIndex = s.wIndex;
    // An empty IN packet ends the host's flush read.
    QueueIn({});  // ends the host's flush read
    return AckSetRequest(s, data);
  });
  OnControl(kVendorIn, 0x02, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    m_sampling = false;
    StopStream();
    return AckSetRequest(s, data);
  });
  OnControl(kVendorIn, 0x03, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    DropQueuedIn();
    m_syncValue = s.wValue;
    m_scan.clear();
    // Only bits 0-7 of block byte 2 are read, so a scan holds at most 8 channels.
    for (int j = 0; j < 8; ++j)
      if ((m_block[2] >> j) & 1) m_scan.push_back(j);
    // Example: divider 400 gives 500 scans per second. Divider 0 gives rate 0, and no data is
    // streamed.
    m_scanRate = m_divider > 0 ? 200000.0 / m_divider : 0.0;
    m_sampling = m_inRange;
    // Each selected channel adds 2 bytes to a scan. Example: channels 0, 1 and 2 give 6. The size
    // is 0 when the transmitter is out of range, no channel is selected or the rate is 0.
    StartInSyncMode(m_syncValue, m_sampling && !m_scan.empty() && m_scanRate > 0 ? uint32_t(2 * m_scan.size()) : 0,
                    m_scanRate);
    return AckSetRequest(s, data);
  });
  OnControl(kVendorIn, 0x06, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    return Reply(s, data, {static_cast<uint8_t>(m_inRange ? 1 : 0)});
  });
  OnControl(kVendorIn, 0x08, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    // Out of range, the status and version replies hold only zeros.
    if (!m_inRange) return Reply(s, data, {0, 0});
    return Reply(s, data, {m_battery, m_version[2]});
  });
  OnControl(kVendorIn, 0x09, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    if (!m_inRange) return Reply(s, data, {0, 0, 0});
    return Reply(s, data, {m_version[1], m_version[0], m_accelType});
  });
  OnControl(kVendorIn, 0x0A, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    // Only SetInRange brings the transmitter back.
    m_inRange = false;  // asleep
    return Reply(s, data, {});
  });
}

int32_t EmulatedWirelessReceiver::Reply(const usb::UsbSetupPacket& s, uint8_t* data,
                                        std::initializer_list<uint8_t> bytes) const {
  // Zero-fills the whole data stage and copies as many reply bytes as fit. It reports wLength
  // bytes even if the reply is shorter, and even when data is null.
  if (s.wLength == 0) return 0;
  size_t i = 0;
  if (data != nullptr) {
    std::memset(data, 0, s.wLength);
    for (uint8_t b : bytes)
      if (i < s.wLength) data[i++] = b;
  }
  return s.wLength;
}

std::shared_ptr<EmulatedUnit> EmulatedWirelessReceiver::Make(uint16_t productId) {
  return std::make_shared<EmulatedWirelessReceiver>(productId);
}

uint16_t EmulatedWirelessReceiver::ProductIdOf(const std::string& modelName) {
  for (const auto& m : kModelTable)
    if (modelName == m.name) return m.productId;
  return 0;
}

std::string EmulatedWirelessReceiver::ModelName() const { return m_model->name; }

void EmulatedWirelessReceiver::SetInRange(bool inRange) {
  std::lock_guard lock(Mutex());
  m_inRange = inRange;
}
bool EmulatedWirelessReceiver::InRange() const {
  std::lock_guard lock(Mutex());
  return m_inRange;
}
void EmulatedWirelessReceiver::SetBattery(uint8_t percent) {
  std::lock_guard lock(Mutex());
  m_battery = percent;
}
void EmulatedWirelessReceiver::SetVersion(uint8_t first, uint8_t second, uint8_t third) {
  std::lock_guard lock(Mutex());
  m_version[0] = first;
  m_version[1] = second;
  m_version[2] = third;
}
void EmulatedWirelessReceiver::SetAccelerometerType(uint8_t type) {
  std::lock_guard lock(Mutex());
  m_accelType = type;
}

std::array<uint8_t, EmulatedWirelessReceiver::kBlockBytes> EmulatedWirelessReceiver::Block() const {
  std::lock_guard lock(Mutex());
  return m_block;
}
size_t EmulatedWirelessReceiver::BlocksReceived() const {
  std::lock_guard lock(Mutex());
  return m_blocks;
}
uint16_t EmulatedWirelessReceiver::Divider() const {
  std::lock_guard lock(Mutex());
  return m_divider;
}
uint16_t EmulatedWirelessReceiver::StreamIndex() const {
  std::lock_guard lock(Mutex());
  return m_streamIndex;
}
double EmulatedWirelessReceiver::ScanRate() const {
  std::lock_guard lock(Mutex());
  return m_scanRate;
}
bool EmulatedWirelessReceiver::Sampling() const {
  std::lock_guard lock(Mutex());
  return m_sampling;
}
uint16_t EmulatedWirelessReceiver::SyncValue() const {
  std::lock_guard lock(Mutex());
  return m_syncValue;
}
std::vector<int> EmulatedWirelessReceiver::ScanChannels() const {
  std::lock_guard lock(Mutex());
  return m_scan;
}

void EmulatedWirelessReceiver::OnBulkOut(uint8_t pipe, const uint8_t* data, size_t length) {
  // Blocks are ignored on another pipe, when shorter than 64 bytes, or while the transmitter is
  // out of range. Only the first 64 bytes are kept.
  if (pipe != kOutPipe || length < kBlockBytes || !m_inRange) return;
  std::memcpy(m_block.data(), data, kBlockBytes);
  ++m_blocks;
}

// ---- Signal ----

int EmulatedWirelessReceiver::InputOfChannel(int channel) const {
  // For models without channel 0, channel 1 carries input 0 and channel 0 maps to no input.
  if (m_model->firstInput < 0) return channel >= 1 ? channel - 1 : -1;
  return channel;
}

int EmulatedWirelessReceiver::ChannelOfInput(int input) const {
  if (input < 0) return -1;
  return m_model->firstInput < 0 ? input + 1 : input;
}

double EmulatedWirelessReceiver::InputValue(int input, double t) const {
  const int channel = ChannelOfInput(input);
  if (channel == 0 && m_model->respiration) return Sine(transmitter::kRespirationUnits, input, t);
  // Accelerometer channels carry a 1 g sine, measured by channel and not by model.
  if (channel >= kAccelFirst && channel < kAccelFirst + 3) return Sine(transmitter::kAccelerationG, input, t);
  return Sine(transmitter::kBiopotentialMv, input, t);
}

uint16_t EmulatedWirelessReceiver::ChannelWord(int channel, double t) const {
  namespace tx = transmitter;
  const int input = InputOfChannel(channel);
  if (channel >= kAccelFirst && channel < kAccelFirst + 3)
    return tx::AccelerometerWord(InputValue(input, t), tx::AccelerometerOff(m_block[tx::kAccelRate]));
  // Channels above 4, and channel 0 on models that do not use it, read mid-scale.
  if (channel > kAccelFirst + 2 || input < 0) return 32768;
  if (channel == 0 && m_model->respiration) return tx::RespirationWord(InputValue(input, t), tx::RespirationOn(m_block[tx::kResp1]));
  // Each front-end channel reads its own settings byte and range byte, offset from kCh1Set and
  // kFirstCode by the channel number.
  return tx::BiopotentialWord(InputValue(input, t), m_block[tx::kCh1Set + size_t(channel)],
                              m_block[tx::kFirstCode + size_t(channel)], m_block[tx::kConfig2], t);
}

void EmulatedWirelessReceiver::ProduceScans(uint64_t firstScan, size_t count, uint8_t* out) {
  for (size_t i = 0; i < count; ++i) {
    // Example: scan 250 at 500 scans per second is at t = 0.5 s.
    const double t = m_scanRate > 0 ? double(firstScan + i) / m_scanRate : 0.0;
    for (int c : m_scan) {
      const uint16_t w = ChannelWord(c, t);
      *out++ = static_cast<uint8_t>(w & 0xFF);
      *out++ = static_cast<uint8_t>(w >> 8);
    }
  }
}

}  // namespace qlt::emu
