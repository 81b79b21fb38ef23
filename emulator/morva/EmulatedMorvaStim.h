#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "emulator/EmulatedUnit.h"
#include "emulator/morva/MorvaWire.h"

namespace qlt::emu {

// An emulated Morva-Stimulation, the six-output stimulator (product id 0x8011; bulk pipes IN
// 0x81, OUT 0x02): six outputs on a high-voltage supply, each running a pulse program, and six
// monitor inputs.
//
// Wire protocol. Vendor OUT requests (0x40), 8-byte data stage unless said:
//   'E' opening, 'F' closing; '2' index 28, 64 bytes: the stream configuration (MorvaWire.h;
//   mask bits 0-5 the monitors); '4' self-check; '5' stop streaming; '6' start streaming
//   and send the sync (the stimulator heads a chain);
//   '8' supply on; '9' supply off; ':' index = output mask: outputs off (a playing program ends);
//   '?' index = output mask: fire (with the supply on, each output of the mask starts its
//   program now; with it off nothing plays);
//   '@' value 32, index k, 64 bytes: header k in bytes 0-31, eight 32-bit words: start delay
//       in ticks, program words in use, repeat count, 10, mode marker, code A, code B, third
//       code; the other 32 bytes are not read;
//   'A' index k, 64 bytes: program words; value = 4 x words in use, bit 15 set for the second
//       chunk (words 16-31), clear for the first (words 0-15);
//   'B' index k: codes A, B and third as 16-bit words (they replace the header's).
// Vendor IN requests (0xC0): 0x00 value 0x0BF0 the identity block (serial "MV44-000001F03");
// 0x01 the firmware block (byte 0 = 3); 0x02 the self-check reply; 0x08 the 64-byte device
// information (bytes 24 + 2k: 10, the per-output value of output k).
//
// A program: after the start delay (ticks of 50 us), its words in order, all of them `repeat
// count` times (at least once): (ticks | 0xC0000000) is the first phase at code A, (ticks |
// 0x80000000) the second phase at code B, plain ticks a pause at mid-scale 2048; then the
// output rests at 2048.
// Scan: one unsigned 16-bit word per monitor of the mask, ascending, at 400000 / divider per
// second. The monitors are derived channels: monitor k reads output k's code as it stands at
// the scan (2048, 0 V, at rest), so in the monitors' first mode "IM_ADC" the host sees the
// codes; "CV_ADC" shows them as volts.
class EmulatedMorvaStim : public EmulatedUnit {
 public:
  static constexpr uint16_t kProductId = 0x8011;
  static constexpr int kOutputs = 6;
  static constexpr uint16_t kRest = 2048;

  explicit EmulatedMorvaStim(uint16_t productId = kProductId);
  static std::shared_ptr<EmulatedUnit> Make(uint16_t productId);

  struct Program {
    std::array<uint32_t, 8> header{};
    std::array<uint32_t, 32> words{};
    uint32_t chunks = 0;       // 'A' requests received
    uint16_t codes[3] = {0, 0, 0};  // the last 'B'
    uint32_t fired = 0;        // fired with the supply on
    bool off = false;          // switched off by ':' since the last fire
    std::vector<uint32_t> Words() const;  // the words in use
  };

  Program GetProgram(int output) const;
  bool SupplyOn() const;
  uint32_t SupplySwitches() const;  // '8' and '9' received
  bool Opened() const;
  bool Closed() const;
  bool Sampling() const;
  morva::StreamConfig Config() const;
  // The code output k drives at scan `scan` of the running stream.
  uint16_t OutputCode(int output, uint64_t scan) const;

 protected:
  void ProduceScans(uint64_t firstScan, size_t count, uint8_t* out) override;

 private:
  int32_t OnCommand(const usb::UsbSetupPacket& s, const uint8_t* data);
  uint16_t CodeAt(int output, uint64_t scan) const;

  std::array<Program, kOutputs> m_programs{};
  std::array<std::optional<uint64_t>, kOutputs> m_firedAt{};
  bool m_supply = false;
  uint32_t m_switches = 0;
  bool m_opened = false, m_closed = false;
  bool m_sampling = false;
  morva::StreamConfig m_config;
  std::vector<int> m_monitors;
  double m_rate = 0;
};

}  // namespace qlt::emu
