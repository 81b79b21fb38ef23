/*
 * Emulates a bank of sensor-module ports: which module, named by a letter, sits on each port, the
 * vendor requests the host uses to list ports and to pass commands and parameter blocks to
 * modules, and the words each module adds to a scan. A two-step transfer arms a port with 0x68,
 * BulkOut stores one packet and 0x69 takes it as a command or block, while 0x96 carries the block
 * in its own data stage. Commands and blocks are recorded for tests and update the port's state
 * (biopotential image, wireless block, gas sensor replies). Layout snapshots the channels with
 * plug counters, so LayoutWord reports kLostWord for a port replugged since. m_mutex guards the
 * bank's state.
 */
#include "emulator/sensors/ModulePortBank.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include "emulator/UnitSignals.h"
#include "emulator/WireFields.h"
#include "emulator/amplifier/FrontEndScale.h"
#include "emulator/wireless/TransmitterSignal.h"
#include "platform/Clock.h"

namespace qlt::emu {

namespace {

constexpr uint8_t kVendorIn = 0xC0;
constexpr uint8_t kVendorOut = 0x40;
constexpr uint8_t kReqSubCommand = 0x64;
constexpr uint8_t kReqPorts = 0x65;
constexpr uint8_t kReqReadReply = 0x67;
constexpr uint8_t kReqAnnounce = 0x68;
constexpr uint8_t kReqWritten = 0x69;
constexpr uint8_t kReqNewProtocol = 0x96;
// Block ids whose contents the bank keeps per port: the biopotential image and the wireless
// configuration block.
constexpr uint16_t kImageBlockId = 35;
constexpr uint16_t kWirelessBlockId = 30;
constexpr uint16_t kSubBattery = 7;
constexpr uint16_t kSubVersion = 9;
constexpr uint16_t kSubStop = 2;
constexpr uint16_t kSubSleep = 0x0A;

// Register bytes of the biopotential module's image.
constexpr size_t kConfig1 = 1, kConfig2 = 2, kLoff = 4, kCh1Set = 5, kLoffSensP = 15, kRangeBase = 26,
                 kSensorFlag = 34;

enum class Kind { kNone, kBio, kInertial, kPulseOximeter, kWireless, kGas };

// Maps a module letter to its family; letters from 'o' to 'z' are wireless modules, and letters
// not listed here are kNone, which adds no words.
Kind KindOf(char letter) {
  switch (letter) {
    case 'd': case 'e': case 'f': case 'g': case 'k':
      return Kind::kBio;
    case 'l': case 'm': case 'n': case '{':
      return Kind::kInertial;
    case 'h':
      return Kind::kPulseOximeter;
    case 'i': case 'j': case '|': case '}':
      return Kind::kGas;
    default:
      return (letter >= 'o' && letter <= 'z') ? Kind::kWireless : Kind::kNone;
  }
}

// Channel k oscillates at k + 1 Hz with amplitude 1: channel 0 at 1 Hz, channel 2 at 3 Hz.
double Sine(int k, double t) {
  return std::sin(2.0 * std::numbers::pi * (k + 1) * t);
}

// Full scale (value at raw 65536) of inertial channel k.
double InertialFullScale(char letter, int k) {
  // '{' uses 16 on every channel; the others use 16 on channels 0-2, 180 on 3-5 and 100 from 6 on.
  if (letter == '{' || k < 3) return 16.0;
  return k < 6 ? 180.0 : 100.0;
}

// 'd' input 1 on the sensor path: the skin conductance in uS and its word.
double Conductance(double t) {
  // Swings between 20 and 30 uS once a second.
  return 25.0 + 5.0 * Sine(0, t);
}
uint16_t ConductanceWord(double g) {
  // The word falls as conductance rises: 25 uS gives 787000 / 40 = 19675; the clamp keeps it in
  // 1-65535.
  return static_cast<uint16_t>(std::clamp(std::round(787000.0 / (g + 15.0)), 1.0, 65535.0));
}

// What channel k of a wireless ECG module (by its odd letter) is.
enum class WirelessInput { kRespiration, kFirst, kSecond, kAxis, kNone };
struct WirelessChannel {
  WirelessInput input;
  int axis;
};
WirelessChannel WirelessChannelOf(char letter, int k) {
  // Rounds the letter down to the first of its pair counted from 'o' ('r' becomes 'q'), so both
  // letters of a pair lay out alike; the front holds an optional respiration channel and one or
  // two biopotential inputs, then three axes. 'q': k 0 respiration, k 1 second input, k 2-4 axes,
  // matching its 5 channels; 'u': k 0 first, k 1 second.
  const char odd = static_cast<char>(letter - ((letter - 'o') % 2));
  const bool resp = odd == 'o' || odd == 'q';
  const int bio = (odd == 'u' || odd == 'y') ? 2 : 1;
  const int front = (resp ? 1 : 0) + bio;
  if (k < front) {
    if (resp) return {k == 0 ? WirelessInput::kRespiration : WirelessInput::kSecond, 0};
    if (bio == 1) return {WirelessInput::kSecond, 0};  // the one input sits on the second channel
    return {k == 0 ? WirelessInput::kFirst : WirelessInput::kSecond, 0};
  }
  if (k < front + 3) return {WirelessInput::kAxis, k - front};
  return {WirelessInput::kNone, 0};
}

// The gas sensor module's channels: words of the constant ones, and the words' scales.
bool GasHasCO2(char letter) { return letter == 'j' || letter == '}'; }
constexpr uint16_t kGasZeroWord = 32768;
constexpr double kO2CountsPerPercent = 20.0, kCO2CountsPerPercent = 1000.0;
constexpr uint16_t kProbeWord = GasSensor::kProbeOhms;  // the TM-730 probe at 25 degC
constexpr double kProbeDegrees = 25.0;
constexpr uint16_t kTemperatureWord = 2500;  // 0.01 degC per count
constexpr double kMmHgPerPressureCount = 0.75006157;

uint16_t GasWord(double percent, double countsPerPercent) {
  // Offsets from mid-scale 32768 by the reading's counts: O2 20.9 % gives 32768 + 418 = 33186, CO2
  // 0.04 % gives 32768 + 40 = 32808.
  return static_cast<uint16_t>(std::clamp(std::round(kGasZeroWord + percent * countsPerPercent), 0.0, 65535.0));
}

// Range high of the first mode of a biopotential input.
double FirstModeHigh(char letter, int k) {
  return (letter == 'd' && k == 0) ? 50.0 : 25.0;
}

}  // namespace

// The clamp keeps m_ports within the port array, which every per-port index here relies on.
ModulePortBank::ModulePortBank(int ports) : m_ports(std::clamp(ports, 0, kMaxPorts)) {}

// ---- Plugging ----

bool ModulePortBank::Plug(int port, char letter) {
  if (port < 0 || port >= m_ports || letter == 0) return false;
  std::lock_guard lock(m_mutex);
  Port& p = m_port[size_t(port)];
  // Resets every field of the port (image, reply, flags, gas sensor) before taking the new letter,
  // and the new plug count makes layouts taken earlier stop matching this port.
  p = Port{};
  p.letter = letter;
  p.plug = ++m_plugs;
  // A gas module gets a fresh sensor with the default configuration, its warm-up clock starting
  // now.
  if (KindOf(letter) == Kind::kGas) PowerGasSensor(p, {});
  return true;
}

void ModulePortBank::Unplug(int port) {
  if (port < 0 || port >= m_ports) return;
  std::lock_guard lock(m_mutex);
  // The plug counter moves on unplug too, so a running stream's words for this port turn to
  // kLostWord.
  m_port[size_t(port)] = Port{};
  m_port[size_t(port)].plug = ++m_plugs;
}

bool ModulePortBank::PlugAll(const std::string& letters) {
  // A string longer than the port count changes nothing; a zero letter unplugs its port and ports
  // past the string's end are left as they are.
  if (letters.size() > size_t(m_ports)) return false;
  for (size_t i = 0; i < letters.size(); ++i) {
    if (letters[i] == 0)
      Unplug(int(i));
    else
      Plug(int(i), letters[i]);
  }
  return true;
}

char ModulePortBank::PluggedAt(int port) const {
  if (port < 0 || port >= m_ports) return 0;
  std::lock_guard lock(m_mutex);
  return m_port[size_t(port)].letter;
}

// An empty port or an unknown letter counts 0 channels, so it adds no words and takes no channel
// numbers.
int ModulePortBank::ChannelsOf(char letter) {
  switch (letter) {
    case 'd': case 'g': return 4;
    case 'e': case 'f': return 8;
    case 'k': case 'l': case '{': return 3;
    case 'n': return 6;
    case 'm': return 9;
    case 'h': return 2;
    case 'i': case 'j': case '|': case '}': return 6;
    case 'o': case 'p': case 'u': case 'v': return 2;
    case 'q': case 'r': case 'y': case 'z': return 5;
    case 's': case 't': return 1;
    case 'w': case 'x': return 4;
    default: return 0;
  }
}

// ---- Requests ----

std::optional<int32_t> ModulePortBank::Control(const usb::UsbSetupPacket& s, uint8_t* data) {
  const bool in = s.bmRequestType == kVendorIn;
  std::lock_guard lock(m_mutex);
  if (in && s.bRequest == kReqPorts) {
    // Counts the host's port-list requests; PortScans reports the count.
    ++m_portScans;
    // Two bytes a port, the letter first; the loop is bounded by the port array as well, which
    // the constructor's clamp keeps m_ports within.
    std::vector<uint8_t> reply(2 * kMaxPorts, 0);
    for (size_t k = 0; k < m_port.size() && k < size_t(m_ports); ++k)
      reply[2 * k] = static_cast<uint8_t>(m_port[k].letter);
    return Reply(s, data, reply);
  }
  if (in && s.bRequest == kReqSubCommand) {
    // Recorded even when the port index is out of range; only in-range ports get the stop and
    // sleep flags or a wireless answer.
    m_subCommands.emplace_back(s.wIndex, s.wValue);
    if (s.wIndex < m_ports) {
      Port& p = m_port[s.wIndex];
      if (s.wValue == kSubStop) p.stopped = true;
      if (s.wValue == kSubSleep) p.asleep = true;
      if (KindOf(p.letter) == Kind::kWireless) {
        const std::vector<uint8_t> reply = WirelessReply(p, s.wValue);
        if (!reply.empty()) {
          // A wireless answer is fitted to the requested length, zero-padded or cut; sub-commands
          // without an answer fall through to an acknowledgement.
          std::vector<uint8_t> sized(s.wLength, 0);
          std::copy_n(reply.begin(), std::min(reply.size(), sized.size()), sized.begin());
          return Reply(s, data, sized);
        }
      }
    }
    return AckSet(s, data);
  }
  if (in && s.bRequest == kReqReadReply) {
    // The port's stored reply (the gas sensor's last answer or a fixed one), zero-padded or cut to
    // the requested length; an out-of-range port reads zeros.
    std::vector<uint8_t> reply(s.wLength, 0);
    if (s.wIndex < m_ports) {
      const std::vector<uint8_t>& r = m_port[s.wIndex].reply;
      std::copy_n(r.begin(), std::min(r.size(), reply.size()), reply.begin());
    }
    return Reply(s, data, reply);
  }
  if (in && (s.bRequest == kReqAnnounce || s.bRequest == kReqWritten)) {
    // Only index low byte 2 addresses the modules; other indexes return no answer so the unit
    // handles them as its own table transfers.
    if ((s.wIndex & 0xFF) != 2) return std::nullopt;  // the unit's own bulk transfers
    const int port = s.wIndex >> 8;
    // 0x68 arms the port and keeps its header word, dropping any packet stored before; 0x69 acts
    // only for the armed port once BulkOut has stored a packet, taking it as a command when value
    // is kCommandValue and otherwise as block value - kBlockValueBase, then disarms.
    if (s.bRequest == kReqAnnounce) {
      m_armedPort = port;
      m_armedHeader = s.wValue;
      m_packet.reset();
    } else if (m_armedPort == port && m_packet) {
      if (s.wValue == kCommandValue)
        TakeCommand(port, m_packet->data(), false);
      else
        TakeBlock(port, static_cast<uint16_t>(s.wValue - kBlockValueBase), m_armedHeader, m_packet->data(), false);
      m_armedPort = -1;
      m_packet.reset();
    }
    return AckSet(s, data);
  }
  // The block rides in the request's own data stage; shorter data is zero-padded, the header is 0,
  // and the request's length is returned as the bytes taken.
  if (s.bmRequestType == kVendorOut && s.bRequest == kReqNewProtocol) {
    std::array<uint8_t, kBlockBytes> block{};
    if (data != nullptr) std::memcpy(block.data(), data, std::min<size_t>(s.wLength, kBlockBytes));
    if (s.wValue == kCommandValue)
      TakeCommand(s.wIndex, block.data(), true);
    else
      TakeBlock(s.wIndex, static_cast<uint16_t>(s.wValue - kBlockValueBase), 0, block.data(), true);
    return s.wLength;
  }
  return std::nullopt;
}

bool ModulePortBank::BulkOut(const uint8_t* data, size_t length) {
  std::lock_guard lock(m_mutex);
  // One packet per arming: with nothing armed, or a packet already waiting for its 0x69, the
  // packet is refused.
  if (m_armedPort < 0 || m_packet) return false;
  std::array<uint8_t, kBlockBytes> block{};
  if (data != nullptr) std::memcpy(block.data(), data, std::min(length, kBlockBytes));
  m_packet = block;
  return true;
}

void ModulePortBank::TakeCommand(int port, const uint8_t* bytes, bool newProtocol) {
  Command c;
  c.port = port;
  // Splits the first four words of the block into the command fields; the whole block is also kept
  // in the record.
  c.command = wire::U16(bytes, 0);
  c.value = wire::U16(bytes, 2);
  c.index = wire::U16(bytes, 4);
  c.replyLength = wire::U16(bytes, 6);
  c.newProtocol = newProtocol;
  std::memcpy(c.bytes.data(), bytes, kBlockBytes);
  m_commands.push_back(c);
  // Recorded even for an out-of-range port, but only an in-range port has its state changed.
  if (port < 0 || port >= m_ports) return;
  Port& p = m_port[size_t(port)];
  // Any command clears the stopped flag a stop sub-command set.
  p.stopped = false;
  if (p.gas && c.command <= 0xFF) {
    uint8_t answer[8] = {};
    // A gas port passes commands up to 0xFF to its sensor, timed from the sensor's power-on; the
    // answer becomes the port's reply unless SetCommandReply fixed one.
    p.gas->Command(static_cast<uint8_t>(c.command), c.value, c.index, SecondsSince(p.gasOnUs), answer);
    if (!p.fixedReply) p.reply.assign(answer, answer + sizeof answer);
  }
}

void ModulePortBank::TakeBlock(int port, uint16_t id, uint16_t header, const uint8_t* bytes, bool newProtocol) {
  ParameterBlock b;
  b.port = port;
  b.blockId = id;
  b.header = header;
  b.newProtocol = newProtocol;
  std::memcpy(b.bytes.data(), bytes, kBlockBytes);
  m_blocks.push_back(b);
  if (port < 0 || port >= m_ports) return;
  Port& p = m_port[size_t(port)];
  p.stopped = false;
  // A block is kept as the port's image or wireless block only when its id matches the module's
  // family; it is recorded in either case.
  if (id == kImageBlockId && KindOf(p.letter) == Kind::kBio) p.image = b.bytes;
  if (id == kWirelessBlockId && KindOf(p.letter) == Kind::kWireless) p.wireless = b.bytes;
}

std::vector<uint8_t> ModulePortBank::WirelessReply(Port& p, uint16_t subCommand) {
  // Only the first letter of each pair from 'o' (even offset) answers, and only with a transmitter
  // present.
  const bool answers = p.transmitter && (p.letter - 'o') % 2 == 0;
  if (subCommand == kSubVersion) {
    if (!answers) return {0, 0, 0, 0};
    return {p.version.begin(), p.version.end()};
  }
  if (subCommand == kSubBattery) {
    if (!answers || p.battery.empty()) return {0};
    // Steps through the queued battery levels and repeats the last once they run out: with {90,
    // 80} the replies are 90, 80, 80 and so on.
    const uint8_t level = p.battery[std::min(p.batteryNext, p.battery.size() - 1)];
    ++p.batteryNext;
    return {level};
  }
  return {};
}

void ModulePortBank::SetWirelessVersion(int port, std::array<uint8_t, 4> reply) {
  if (port < 0 || port >= m_ports) return;
  std::lock_guard lock(m_mutex);
  m_port[size_t(port)].version = reply;
}

void ModulePortBank::SetWirelessBattery(int port, std::vector<uint8_t> replies) {
  if (port < 0 || port >= m_ports) return;
  std::lock_guard lock(m_mutex);
  m_port[size_t(port)].battery = std::move(replies);
  m_port[size_t(port)].batteryNext = 0;
}

void ModulePortBank::SetTransmitterPresent(int port, bool present) {
  if (port < 0 || port >= m_ports) return;
  std::lock_guard lock(m_mutex);
  m_port[size_t(port)].transmitter = present;
}

std::optional<std::array<uint8_t, ModulePortBank::kBlockBytes>> ModulePortBank::WirelessBlock(int port) const {
  if (port < 0 || port >= m_ports) return std::nullopt;
  std::lock_guard lock(m_mutex);
  return m_port[size_t(port)].wireless;
}

// ---- Scans ----

int ModulePortBank::ChannelCount() const {
  std::lock_guard lock(m_mutex);
  int n = 0;
  for (int k = 0; k < m_ports; ++k) n += ChannelsOf(m_port[size_t(k)].letter);
  return n;
}

// Walks the ports in order, subtracting each one's channel count: with 'd' (4) on port 0 and 'h'
// (2) on port 1, channel 5 is port 1, k 1. It takes no lock; its callers hold m_mutex.
bool ModulePortBank::Locate(int channel, int& port, int& k) const {
  if (channel < 0) return false;
  for (int p = 0; p < m_ports; ++p) {
    const int n = ChannelsOf(m_port[size_t(p)].letter);
    if (channel < n) {
      port = p;
      k = channel;
      return true;
    }
    channel -= n;
  }
  return false;
}

uint16_t ModulePortBank::WordOf(const Port& p, int k, double t) const {
  switch (KindOf(p.letter)) {
    case Kind::kBio: {
      const uint8_t* img = p.image ? p.image->data() : nullptr;
      // 'd' channel 0 reads the skin conductance instead of a voltage once its image sets the
      // sensor flag byte to 1.
      if (img && p.letter == 'd' && k == 0 && img[kSensorFlag] == 1) return ConductanceWord(Conductance(t));
      // Without an image, the setting byte 0x60 and a 25 mV span stand in.
      const uint8_t set = img ? img[kCh1Set + size_t(k)] : 0x60;
      const double span = img ? frontend::SpanMv(set, img[kRangeBase + size_t(k)]) : 25.0;
      double mv = 0.0;
      // Input code 0 gives 10 % of the first mode's range as a sine, code 5 the front end's test
      // signal; any other code, or bit 7 of the setting byte set, gives 0 mV.
      if ((set & 0x80) == 0) {
        if ((set & 0x07) == 0) mv = 0.1 * FirstModeHigh(p.letter, k) * Sine(k, t);
        if ((set & 0x07) == 5 && img) mv = frontend::TestSignalMv(img[kConfig2], t);
      }
      return BipolarRaw(mv, span);
    }
    case Kind::kInertial: {
      // Full scale maps to 32768 counts: at 16 units one unit is 2048 counts, so a sine peak of 1
      // reads 34816.
      const double scale = 32768.0 / InertialFullScale(p.letter, k);
      return static_cast<uint16_t>(std::clamp(std::round(32768.0 + Sine(k, t) * scale), 0.0, 65535.0));
    }
    case Kind::kPulseOximeter:
      // Channel 0 swings 160-240; every other channel holds 97.
      return static_cast<uint16_t>(std::round(k == 0 ? 200.0 + 40.0 * Sine(0, t) : 97.0));
    case Kind::kGas:
      // Channel 2 and any channel past 5 read 0.
      switch (k) {
        case 0: return GasWord(p.gas->O2Reading(), kO2CountsPerPercent);  // a gas port always has its sensor
        case 1: return GasWord(p.gas->CO2Reading(), kCO2CountsPerPercent);
        case 3: return kProbeWord;
        case 4: return GasSensor::kPressure;
        case 5: return kTemperatureWord;
        default: return 0;
      }
    case Kind::kWireless: {
      namespace tx = transmitter;
      // The second letter of each pair, or a module with no transmitter, reads mid-scale on every
      // channel.
      if ((p.letter - 'o') % 2 == 1 || !p.transmitter) return 32768;
      const WirelessChannel c = WirelessChannelOf(p.letter, k);
      const uint8_t* blk = p.wireless ? p.wireless->data() : nullptr;
      switch (c.input) {
        case WirelessInput::kRespiration:
          return tx::RespirationWord(tx::kRespirationUnits * Sine(k, t), blk && tx::RespirationOn(blk[tx::kResp1]));
        case WirelessInput::kAxis:
          return tx::AccelerometerWord(tx::kAccelerationG * Sine(k, t), blk && tx::AccelerometerOff(blk[tx::kAccelRate]));
        case WirelessInput::kFirst:
        case WirelessInput::kSecond: {
          const size_t fe = c.input == WirelessInput::kFirst ? 0 : 1;
          // Without a wireless block these setting, code and configuration bytes stand in.
          const uint8_t set = blk ? blk[tx::kCh1Set + fe] : 0x60;
          const uint8_t code = blk ? blk[tx::kFirstCode + fe] : 0x06;
          const uint8_t config2 = blk ? blk[tx::kConfig2] : 0xA0;
          return tx::BiopotentialWord(tx::kBiopotentialMv * Sine(k, t), set, code, config2, t);
        }
        default:
          return 32768;
      }
    }
    default:
      return 0;
  }
}

uint16_t ModulePortBank::ChannelWord(int channel, double t) const {
  std::lock_guard lock(m_mutex);
  int port = 0, k = 0;
  // A live lookup over the ports as plugged now; a channel past the last reads 0.
  return Locate(channel, port, k) ? WordOf(m_port[size_t(port)], k, t) : 0;
}

ModulePortBank::StreamLayout ModulePortBank::Layout() const {
  std::lock_guard lock(m_mutex);
  StreamLayout layout;
  for (int p = 0; p < m_ports; ++p) {
    const Port& port = m_port[size_t(p)];
    // One place per channel in port order, each carrying the port's plug count at the time of the
    // snapshot.
    for (int k = 0; k < ChannelsOf(port.letter); ++k) layout.push_back({p, k, port.plug});
  }
  return layout;
}

uint16_t ModulePortBank::LayoutWord(const StreamLayout& layout, int channel, double t) const {
  if (channel < 0 || size_t(channel) >= layout.size()) return 0;
  const Place& place = layout[size_t(channel)];
  std::lock_guard lock(m_mutex);
  const Port& p = m_port[size_t(place.port)];
  // A channel past the snapshot reads 0; a port plugged or unplugged since the snapshot reads
  // kLostWord instead of its new module's word.
  return p.plug == place.plug ? WordOf(p, place.k, t) : kLostWord;
}

double ModulePortBank::ChannelValue(int channel, double t) const {
  std::lock_guard lock(m_mutex);
  int port = 0, k = 0;
  // A channel past the last one gives NaN.
  if (!Locate(channel, port, k)) return std::numeric_limits<double>::quiet_NaN();
  const char letter = m_port[size_t(port)].letter;
  switch (KindOf(letter)) {
    case Kind::kBio:
      if (letter == 'd' && k == 0) return Conductance(t);  // the first mode reads the conductance
      return 0.1 * FirstModeHigh(letter, k) * Sine(k, t);
    case Kind::kInertial:
      return Sine(k, t);
    case Kind::kPulseOximeter:
      return k == 0 ? 200.0 + 40.0 * Sine(0, t) : 97.0;
    case Kind::kGas: {
      const Port& p = m_port[size_t(port)];
      switch (k) {
        // Goes through the rounded word so the value matches what the stream carries: 20.9 %
        // becomes 418 counts, then 418 / 20 = 20.9.
        case 0: return (GasWord(p.gas->O2Reading(), kO2CountsPerPercent) - double(kGasZeroWord)) / kO2CountsPerPercent;
        case 1: return (GasWord(p.gas->CO2Reading(), kCO2CountsPerPercent) - double(kGasZeroWord)) / kCO2CountsPerPercent;
        case 3: return kProbeDegrees;
        // 1013 counts of 0.1 kPa is about 759.8 mmHg.
        case 4: return GasSensor::kPressure * kMmHgPerPressureCount;
        case 5: return kTemperatureWord / 100.0;
        default: return 0.0;
      }
    }
    case Kind::kWireless:
      switch (WirelessChannelOf(letter, k).input) {
        case WirelessInput::kRespiration:
          return transmitter::kRespirationUnits * Sine(k, t);
        case WirelessInput::kAxis:
          return transmitter::kAccelerationG * Sine(k, t);
        case WirelessInput::kNone:
          return 0.0;
        default:
          return transmitter::kBiopotentialMv * Sine(k, t);
      }
    default:
      return 0.0;
  }
}

// ---- Records ----

std::vector<ModulePortBank::Command> ModulePortBank::Commands() const {
  std::lock_guard lock(m_mutex);
  return m_commands;
}

std::vector<ModulePortBank::ParameterBlock> ModulePortBank::Blocks() const {
  std::lock_guard lock(m_mutex);
  return m_blocks;
}

std::vector<std::pair<int, uint16_t>> ModulePortBank::SubCommands() const {
  std::lock_guard lock(m_mutex);
  return m_subCommands;
}

std::optional<std::array<uint8_t, ModulePortBank::kBlockBytes>> ModulePortBank::RawImage(int port) const {
  if (port < 0 || port >= m_ports) return std::nullopt;
  std::lock_guard lock(m_mutex);
  return m_port[size_t(port)].image;
}

std::optional<ModulePortBank::BioImage> ModulePortBank::Image(int port) const {
  const auto raw = RawImage(port);
  if (!raw) return std::nullopt;
  return DecodeImage(raw->data());
}

ModulePortBank::BioImage ModulePortBank::DecodeImage(const uint8_t* b) {
  BioImage d;
  // Test signal is bit 0x10 of the second configuration byte, and lead-off counts as active only
  // when its byte is exactly 0x13.
  d.dataRate = static_cast<int>(frontend::DataRate(b[kConfig1]));
  d.testSignal = (b[kConfig2] & 0x10) != 0;
  d.leadOffSense = b[kLoffSensP];
  d.leadOffActive = b[kLoff] == 0x13;
  for (size_t n = 0; n < 8; ++n) {
    d.gain[n] = frontend::Gain(b[kCh1Set + n]);
    d.input[n] = b[kCh1Set + n] & 0x07;
    d.rangeMv[n] = frontend::SpanMv(b[kCh1Set + n], b[kRangeBase + n]);
  }
  d.sensorPath = b[kSensorFlag] == 1;
  return d;
}

bool ModulePortBank::Stopped(int port) const {
  if (port < 0 || port >= m_ports) return false;
  std::lock_guard lock(m_mutex);
  return m_port[size_t(port)].stopped;
}

bool ModulePortBank::Asleep(int port) const {
  if (port < 0 || port >= m_ports) return false;
  std::lock_guard lock(m_mutex);
  return m_port[size_t(port)].asleep;
}

void ModulePortBank::SetCommandReply(int port, std::vector<uint8_t> bytes) {
  if (port < 0 || port >= m_ports) return;
  std::lock_guard lock(m_mutex);
  m_port[size_t(port)].reply = std::move(bytes);
  m_port[size_t(port)].fixedReply = true;
}

// ---- Gas sensor modules ----

double ModulePortBank::SecondsSince(uint64_t us) {
  const uint64_t now = platform::NowUs();
  // A clock reading at or before power-on counts as 0 s.
  return now > us ? double(now - us) / 1e6 : 0.0;  // a clock swapped since counts from 0
}

void ModulePortBank::PowerGasSensor(Port& p, GasSensorConfig config) {
  // The letter decides whether the sensor has CO2, whatever the configuration says; emplacing
  // restarts its warm-up clock and drops its calibration.
  config.hasCO2 = GasHasCO2(p.letter);
  p.gas.emplace(config);
  p.gasOnUs = platform::NowUs();
}

bool ModulePortBank::SetGasSensor(int port, GasSensorConfig config) {
  if (port < 0 || port >= m_ports) return false;
  std::lock_guard lock(m_mutex);
  Port& p = m_port[size_t(port)];
  // False on a port without a gas sensor; on a gas port the new sensor starts warm-up and
  // calibration over.
  if (!p.gas) return false;
  PowerGasSensor(p, config);
  return true;
}

uint32_t ModulePortBank::PortScans() const {
  std::lock_guard lock(m_mutex);
  return m_portScans;
}

// ---- Plug specs ----

std::optional<std::string> ParseModulePlugs(std::string_view spec) {
  std::string letters;
  // An empty spec gives no ports.
  if (spec.empty()) return letters;
  size_t start = 0;
  while (true) {
    const size_t plus = spec.find('+', start);
    const std::string_view entry = spec.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    // Entries between '+' signs hold one letter, or none for an empty port: "d++h" gives 'd',
    // '\0', 'h'; an entry of two or more characters rejects the whole spec.
    if (entry.size() > 1) return std::nullopt;
    letters.push_back(entry.empty() ? '\0' : entry[0]);
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  return letters;
}

}  // namespace qlt::emu
