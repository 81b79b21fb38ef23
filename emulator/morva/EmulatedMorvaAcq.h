#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "emulator/EmulatedUnit.h"
#include "emulator/morva/MorvaWire.h"

namespace qlt::emu {

// An emulated Morva-Acquisition, the 24-bit acquisition unit (product id 0x8010; bulk pipes
// IN 0x81, OUT 0x02): 16 inputs on ADS1299-class converters loaded from a 24-register image.
//
// Wire protocol. Vendor OUT requests (0x40), 8-byte data stage unless said:
//   '2' index 28, 64 bytes: the stream configuration (MorvaWire.h); '3' index 24, 64 bytes:
//   the register image, byte n = register n (0-23); '4' self-check; '5' stop streaming; '6'
//   value = sync word: start streaming (a slave, sync word 2 or 3, scans from the sync its
//   master sends when it starts; any other start at once, sending the sync); '7' value 1: sync
//   output on; ';' value 1/0: active state on/off.
// Vendor IN requests (0xC0): 0x00 value 0x0BF0 the identity block (serial text
// "MV43-000001F03" from its first character); 0x02 the 8-byte self-check reply.
// Scan: one signed 32-bit little-endian word per input of the mask (inputs 1-16, ascending).
//
// What the unit takes from the image: CHnSET (bits 4-6 the gain 1, 2, 4, 6, 8, 12, 24; bits
// 0-2 the input: 0 the electrode, 1 shorted, 5 the test signal, which CONFIG2 bit 4 switches
// on: a square of +-1.875 mV at about 1 Hz); the word of a channel reading v uV is the 24-bit
// conversion of -v over +-4.5 V / gain, shifted into the high 24 bits (the front end's inputs
// are wired inverted).
// Default signal: input k (0-based) carries a sine of k + 1 Hz of 100 uV (10 % of the 1000 uV
// of its first mode "DC-10kHz"), centred on 0, from the start of streaming.
class EmulatedMorvaAcq : public EmulatedUnit {
 public:
  static constexpr uint16_t kProductId = 0x8010;

  explicit EmulatedMorvaAcq(uint16_t productId = kProductId);
  static std::shared_ptr<EmulatedUnit> Make(uint16_t productId);

  std::array<uint8_t, 64> Image() const;
  morva::StreamConfig Config() const;
  bool Sampling() const;
  bool Active() const;
  uint16_t SyncWord() const;   // value of the last start
  bool SyncOutput() const;

  static double SignalUv(int input, double t);
  // The word of a channel reading `uv` at front-end gain `gain`.
  static int32_t Word(double uv, int gain);

 protected:
  void ProduceScans(uint64_t firstScan, size_t count, uint8_t* out) override;

 private:
  int32_t OnCommand(const usb::UsbSetupPacket& s, const uint8_t* data);
  int32_t ChannelWord(int input, double t) const;

  std::array<uint8_t, 64> m_image{};
  morva::StreamConfig m_config;
  std::vector<int> m_inputs;
  bool m_sampling = false;
  bool m_active = false;
  uint16_t m_syncWord = 0;
  bool m_syncOut = false;
  double m_rate = 0;
};

}  // namespace qlt::emu
