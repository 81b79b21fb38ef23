#pragma once
// The module ports of an emulated base unit (the recorders, the high-speed recorder, the gas
// analyzers) and the emulated sensor modules plugged into them, as the base unit sees them on
// its own link.
//
// The base unit keeps one bank and hands it what concerns its modules:
// - control requests: Control() answers the module requests and returns nothing for every
//   other request (the unit answers those itself):
//     0x65 IN  port scan: reply byte 2k = the type letter on port k (0 when empty), odd bytes 0;
//     0x64 IN  sub-command wValue for the module on port wIndex (2 stop, 7 battery, 0x0A sleep);
//     0x68 IN  old protocol, wIndex = port x 256 + 2 (low byte 2 only; other indexes are the
//              unit's own, e.g. its output tables): the next bulk OUT packet is for that port;
//     0x69 IN  same wIndex: the packet is complete; wValue 0x0608 makes it a command, any
//              other wValue 0x0600 + id a parameter block with that id;
//     0x96 OUT new protocol, 64 bytes, wIndex = port: wValue 0x0608 a command, 0x0600 + id a
//              parameter block;
//     0x67 IN  wValue = wLength = reply length, wIndex = port: the module's answer to its last
//              command (a gas sensor module's from its sensor; SetCommandReply fixes the answer
//              of any module; zeros when none was set).
//   Requests to an empty port are answered (the unit's port logic answers) but reach no module.
// - bulk OUT: BulkOut() takes the packet announced by 0x68 and returns false for any other
//   (the unit's own). A packet shorter than 64 bytes is taken into a zeroed block.
// - scans: ChannelCount() module channels in port order (the base unit's analog inputs after
//   its own); ChannelWord(c, t) is the 16-bit word channel c carries at time t.
// - a stream of the recorders: the unit lays its frame out when the stream starts, from the
//   mask it was told and the modules plugged then (Layout()), and keeps that frame while it
//   streams. A module unplugged meanwhile keeps its places in the frame, which carry the
//   mid-scale word 32768 (the unit samples nothing there) until the next start, also when a
//   module is plugged into that port again: the other modules' channels keep their places.
//   LayoutWord(layout, c, t) is the word of the layout's channel c.
//
// Modules and their channels (letter: channels):
//   'd' 4, 'e' 8, 'f' 8, 'g' 4, 'k' 3   biopotential (ADS1298-class front end set up by the
//                                       parameter block with id 35: register image)
//   'l' 3, 'n' 6, 'm' 9                 inertial: acceleration, angles, magnetometer
//   'h' 2                               pulse oximeter: pulse wave, saturation
//   '{' 3                               PPG: three acceleration axes
//   'i', 'j', '|', '}' 6                 gas sensor: O2, CO2, counter, probe temperature,
//                                       barometric pressure, temperature; 'j' and '}' carry a
//                                       CO2 sensor. Each has an emulated gas sensor
//                                       (GasSensor.h) that takes the gas commands that reach the
//                                       port (command word 6-9, value, index) and answers them
//                                       through 0x67; it powers on when plugged, warm at once
//                                       unless a test sets another sensor (SetGasSensor).
//   'o'-'z'                             wireless ECG: 'o', 'p' 2 (respiration, ECG); 'q', 'r' 5
//                                       (the same and the accelerometer axes); 's', 't' 1 and
//                                       'w', 'x' 4 (one biopotential input, + axes); 'u', 'v' 2
//                                       and 'y', 'z' 5 (two biopotential inputs, + axes)
// Any other byte may be plugged (it is reported by the port scan) and carries no channel.
//
// Default signal of module channel k (0-based within its module), value in the units of the
// channel's first input mode (the host's channel table):
// - biopotential electrode inputs: k + 1 Hz sine of 10 % of the first mode's range high (25 mV
//   on 'e', 'f', 'g', 'k' and on 'd' inputs 2-4; 50 on 'd' input 1, i.e. 5 mV), centred on 0;
//   the word follows the front end's span from the last image: CHnSET gain (bits 4-6: 6, 1,
//   2, 3, 4, 8, 12) and the range byte h (image byte 25 + n): R = 2400 / gain / 2^(8 - h)
//   for h 4-8, else 2400 / gain; word = round((v + R) x 65535 / 2R). Before any image the
//   span is +-25 mV. CHnSET input 1 (shorted) reads 0 mV, input 5 the front end's test
//   signal (CONFIG2 bit 4: +-1 mV square, 2.048 MHz / 2^21).
// - 'd' input 1 on the sensor path (image byte 34 = 1: GSR, TM-BIO, CM-BIO): a skin
//   conductance of 25 + 5 sin(2 pi t) uS (half the GSR range high, 10 % of it), sent as the
//   conductance circuit's word round(787000 / (G + 15)).
// - inertial and PPG channels: k + 1 Hz sine of 10 % of the display maximum (10: 1 g, 1 deg
//   or 1 magnetometer unit), centred on 0, on the first mode's scale (raw 32768 = 0;
//   16 g, 180 deg or 100 at 65536).
// - pulse oximeter: pulse wave 200 + 40 sin(2 pi t) (raw word = value), saturation 97.
// - gas sensor: O2 the sensor's O2 reading (word 32768 + 20 x %), CO2 its CO2 reading (word
//   32768 + 1000 x %; 0 % without a CO2 sensor), counter 0, probe word 10000 (the TM-730
//   probe's 25 degC), pressure word 1013 (101.3 kPa: 759.8 mmHg), temperature word 2500 (25
//   degC). The readings follow the valve and the calibration (GasSensor.h).
// - wireless ECG, odd letters (the transmitter answers): channel k as the wireless receivers'
//   transmitter sends input k (emulator/wireless/TransmitterSignal.h): a biopotential input a
//   5 mV sine in the span its range code in the last block 30 selects (+-50 mV before one),
//   the respiration input ('o', 'q': channel 0) 120 units of "Respiration " at 2 counts a unit
//   around mid-scale, word = 32768 + round(240 sin), while the last block's RESP1 (byte 14)
//   switches respiration on (mid-scale while off or before a block), an axis 1 g (0 g while
//   the block switches the accelerometer off). ChannelValue gives the respiration level; the
//   host's "Respiration " mode shows its rate of change: half a unit per count from
//   mid-scale, the sum of the last three values less the sum of the three before them.
//   The module answers sub-command 9 with its version (SetWirelessVersion; 3 1 4 'A' by
//   default, all 0 while the transmitter is away) and 7 with its battery (SetWirelessBattery:
//   the replies in turn, the last one repeated; 87 by default). Even letters (no transmitter)
//   send mid-scale words.
#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/sensors/GasSensor.h"
#include "platform/usb/UsbBackend.h"

namespace qlt::emu {

class ModulePortBank {
 public:
  static constexpr int kMaxPorts = 4;
  static constexpr size_t kBlockBytes = 64;
  static constexpr uint16_t kCommandValue = 0x0608;
  static constexpr uint16_t kBlockValueBase = 0x0600;

  explicit ModulePortBank(int ports);
  ModulePortBank(const ModulePortBank&) = delete;
  ModulePortBank& operator=(const ModulePortBank&) = delete;

  int Ports() const { return m_ports; }

  // ---- Plugging (tests, the emulated bus names) ----
  // Plugs a module with this type letter into `port` (replacing what was there); false for a
  // port out of range or the byte 0.
  bool Plug(int port, char letter);
  void Unplug(int port);
  // Plugs letters into ports 0, 1, ... in order (at most Ports()); false when there are too many.
  bool PlugAll(const std::string& letters);
  // The letter on `port`, 0 when empty.
  char PluggedAt(int port) const;
  // Channels of a module letter (0 for a letter the bank has no module for).
  static int ChannelsOf(char letter);

  // ---- What the base unit hands over ----
  std::optional<int32_t> Control(const usb::UsbSetupPacket& setup, uint8_t* data);
  bool BulkOut(const uint8_t* data, size_t length);
  int ChannelCount() const;
  uint16_t ChannelWord(int channel, double t) const;
  // The value channel c carries at t in the units of its first mode (what a host reading the
  // channel in that mode expects); NaN for a channel outside ChannelCount().
  double ChannelValue(int channel, double t) const;
  // The module channels of a stream that starts now, in port order: channel c is channel `k`
  // of the module plugged into `port` by plug `plug`.
  struct Place {
    int port = 0;
    int k = 0;
    uint32_t plug = 0;
  };
  using StreamLayout = std::vector<Place>;
  static constexpr uint16_t kLostWord = 32768;
  StreamLayout Layout() const;
  // The word of layout channel c at t: the module's word while the module of the layout is
  // still plugged in, else kLostWord; 0 for a channel outside the layout.
  uint16_t LayoutWord(const StreamLayout& layout, int channel, double t) const;

  // ---- What reached the modules ----
  struct Command {
    int port = 0;
    uint16_t command = 0, value = 0, index = 0, replyLength = 0;
    bool newProtocol = false;
    std::array<uint8_t, kBlockBytes> bytes{};  // the whole buffer as received
  };
  struct ParameterBlock {
    int port = 0;
    uint16_t blockId = 0;
    uint16_t header = 0;        // old protocol: wValue of the announcing 0x68; new protocol: 0
    bool newProtocol = false;
    std::array<uint8_t, kBlockBytes> bytes{};
  };
  // A biopotential module's register image decoded.
  struct BioImage {
    int dataRate = 0;           // conversions per second from CONFIG1 (0 when DR is 7)
    bool testSignal = false;    // CONFIG2 bit 4
    uint8_t leadOffSense = 0;   // LOFF_SENSP (channels with lead-off detection)
    bool leadOffActive = false; // LOFF = 0x13
    int gain[8] = {};           // CHnSET gains
    int input[8] = {};          // CHnSET input mux (0 electrode, 1 shorted, 5 test signal)
    double rangeMv[8] = {};     // span of each channel
    bool sensorPath = false;    // byte 34
  };
  std::vector<Command> Commands() const;
  std::vector<ParameterBlock> Blocks() const;
  std::vector<std::pair<int, uint16_t>> SubCommands() const;  // (wIndex, sub-command) in order
  // The last image block (id 35) of the module on `port`, decoded; none before one came.
  std::optional<BioImage> Image(int port) const;
  std::optional<std::array<uint8_t, kBlockBytes>> RawImage(int port) const;
  bool Stopped(int port) const;  // sub-command 2 came and nothing since
  bool Asleep(int port) const;   // sub-command 0x0A came
  // The wireless ECG module's transmitter on `port`.
  void SetWirelessVersion(int port, std::array<uint8_t, 4> reply);
  void SetWirelessBattery(int port, std::vector<uint8_t> replies);
  void SetTransmitterPresent(int port, bool present);
  // The last block 30 the wireless module on `port` received.
  std::optional<std::array<uint8_t, kBlockBytes>> WirelessBlock(int port) const;
  // The answer request 0x67 gives for `port` from now on, whatever the module's own answers.
  void SetCommandReply(int port, std::vector<uint8_t> bytes);
  // Powers the gas sensor module on `port` on again with this sensor (whether it has a CO2
  // sensor is the letter's); false when no gas sensor module is plugged there.
  bool SetGasSensor(int port, GasSensorConfig config);
  // Runs f(GasSensor*) under the bank's lock: the sensor of the gas module on `port`, or null.
  template <typename F>
  auto WithGasSensor(int port, F&& f) {
    std::lock_guard lock(m_mutex);
    Port* p = (port >= 0 && port < m_ports) ? &m_port[size_t(port)] : nullptr;
    return f(p != nullptr && p->gas ? &*p->gas : nullptr);
  }
  uint32_t PortScans() const;  // requests 0x65 answered

  // Decodes a 64-byte register image.
  static BioImage DecodeImage(const uint8_t* bytes);

 private:
  struct Port {
    char letter = 0;
    uint32_t plug = 0;  // which plug or unplug made the port as it is
    std::optional<std::array<uint8_t, kBlockBytes>> image;
    std::vector<uint8_t> reply;
    bool fixedReply = false;  // SetCommandReply: the module's own answers do not replace it
    bool stopped = false;
    bool asleep = false;
    // Wireless ECG module.
    std::optional<std::array<uint8_t, kBlockBytes>> wireless;
    std::array<uint8_t, 4> version{3, 1, 4, 'A'};
    std::vector<uint8_t> battery{87};
    size_t batteryNext = 0;
    bool transmitter = true;
    // Gas sensor module.
    std::optional<GasSensor> gas;
    uint64_t gasOnUs = 0;
  };
  static void PowerGasSensor(Port& p, GasSensorConfig config);
  static double SecondsSince(uint64_t us);
  // The answer of the wireless module on `p` to a sub-command (empty: a plain acknowledge).
  std::vector<uint8_t> WirelessReply(Port& p, uint16_t subCommand);
  // The port and channel within its module of bank channel c; false outside.
  bool Locate(int channel, int& port, int& k) const;
  uint16_t WordOf(const Port& p, int k, double t) const;
  void TakeCommand(int port, const uint8_t* bytes, bool newProtocol);
  void TakeBlock(int port, uint16_t id, uint16_t header, const uint8_t* bytes, bool newProtocol);

  mutable std::mutex m_mutex;
  int m_ports;
  std::array<Port, kMaxPorts> m_port{};
  uint32_t m_plugs = 0;            // plugs and unplugs so far
  int m_armedPort = -1;            // old protocol: port announced by 0x68
  uint16_t m_armedHeader = 0;
  std::optional<std::array<uint8_t, kBlockBytes>> m_packet;  // the bulk packet taken
  std::vector<Command> m_commands;
  std::vector<ParameterBlock> m_blocks;
  std::vector<std::pair<int, uint16_t>> m_subCommands;
  uint32_t m_portScans = 0;
};

// Parses a plug spec: module letters separated by '+' ("d+k" plugs 'd' into port 0 and 'k'
// into port 1; an empty entry leaves its port empty: "+k" plugs 'k' into port 1). None when an
// entry is longer than one character. The letters are not checked against the module table.
std::optional<std::string> ParseModulePlugs(std::string_view spec);

}  // namespace qlt::emu
