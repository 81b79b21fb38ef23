#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "emulator/EmulatedUnit.h"

namespace qlt::emu {

// An emulated TRELO, the six-channel sensor unit (product id 0x0124; bulk pipes IN 0x82,
// OUT 0x03). Its front end is an ADS1292R-class chip loaded from an 11-byte register image.
//
// Wire protocol. Vendor OUT requests (0x40), each with a 64-byte data stage:
//   '2' value = scan rate (scans per second), index = channel word, data = register image:
//       bits 0-5 inputs 1-6, 0x2000 the digital-input word, 0x4000 the audio read-back word
//       (0x8000: outputs run at start; nothing else changes)
//   '3' index = 11, data = register image: bytes 0-10 are registers CONFIG1 (1) to GPIO (11)
//   '4' stop streaming            '5' value = scan rate: start streaming
//   '7' value = digital outputs (the digital-input word reads them back, low 8 bits)
//   ';' value = tone frequency (Hz), index = volume 0-63
//   '<' value = start delay (ms), index = duration (ms)
//   '=' index 1: the audio record is off (the tone settings are cleared); index 0: the tone stops
//   '>' play the tone: it sounds from the start delay on for its duration
// Vendor IN requests (0xC0): 0x00 value 0x0BF0 the identity block (string descriptor, serial
// text "TR46-00001F02" from its first character); 0x01 the 64-byte firmware block (byte 0 = 2).
//
// Scan (32-bit little-endian words): the inputs of the channel word in ascending order, then
// the digital-input word, then the audio read-back word, at the scan rate of '5'.
//
// Default signal, from the start of streaming (t = scan / rate):
// - inputs 1 and 2 (electrodes, first mode "ECG" +-200 mV): a sine of k + 1 Hz of 20 mV, centred
//   on 0 mV, as 24-bit offset-binary words (0 at -200 mV, 16777215 at +200 mV); an input the
//   image shorts (CHnSET input bits 1) reads 0 mV, one on the test signal (bits 5, CONFIG2
//   bit 1 on) a 1 mV square of 1 Hz;
// - input 1 on the sensor path (GPIO 0x03) carries the sensor plugged into it (PlugSensor):
//   the skin-conductance sensor (default) 10 uS + 1 uS x sin(2 pi 0.1 t), word
//   8388608 + 2 x 787000 / (G + 15) for G uS, which "GSR " reads as G; or the respiration belt
//   500 x sin(2 pi 0.25 t) counts (15 breaths a minute), word 8192000 - counts, which
//   "Respiration " reads as the counts. The host low-passes both (0.3 Hz and 0.5 Hz);
// - input 3 (pressure, derived): 12.5 PSI + 2.5 PSI x sin(2 pi 3 t) in the sensor's calibration
//   (0 PSI at 1677722, 25 PSI at 15099494);
// - input 4 (pulse, first mode +-4 V): a sine of 4 Hz of 0.4 V centred on 0 V (word 8388608
//   at 0 V, 1536 counts less per volt);
// - input 5 (oxygen saturation, derived): two 16-bit photo signals in one word, red in the high
//   half, infrared in the low half, each 20000 counts with a 1.2 Hz pulse of 2 % and 4 %;
// - input 6 (event marker): 1 (word 8388608) during the first 100 ms of every second, else 0;
// - the digital-input word reads the digital outputs; the audio read-back word is the tone's
//   volume (0-63) while it sounds, else 0 (the host shows it as percent of full volume).
class EmulatedTrelo : public EmulatedUnit {
 public:
  static constexpr uint16_t kProductId = 0x0124;
  static constexpr size_t kImageBytes = 64;

  explicit EmulatedTrelo(uint16_t productId = kProductId);
  static std::shared_ptr<EmulatedUnit> Make(uint16_t productId);

  struct Tone {
    uint16_t frequency = 0;
    uint16_t volume = 0;
    uint16_t delayMs = 0;
    uint16_t durationMs = 0;
    uint32_t plays = 0;       // '>' received
    uint32_t stops = 0;       // '=' with index 0 received
  };

  // ---- State as the unit holds it ----
  std::array<uint8_t, kImageBytes> Image() const;
  uint8_t Register(uint8_t reg) const;  // ADS1292R register 1-11 of the last image
  uint16_t ChannelWord() const;
  uint16_t ScanRate() const;
  bool Sampling() const;
  uint8_t DigitalOutputs() const;
  Tone GetTone() const;
  // The tone as the last '>' played it (its settings then); all zero before any.
  Tone PlayedTone() const;
  // The tone sounds at this scan of the running stream.
  bool Sounding(uint64_t scan) const;

  // The sensor plugged into input 1's sensor path: the unit's register image is the same for
  // both, the sensor decides what the path carries.
  enum class Sensor { kSkinConductance, kRespirationBelt };
  void PlugSensor(Sensor sensor);

  // ---- The default signal ----
  static double ElectrodeMv(int input, double t);
  static double SkinConductanceUs(double t);
  static double BreathCounts(double t);
  static uint32_t SensorWord(Sensor sensor, double t);
  static double PressurePsi(double t);
  static double PulseVolts(double t);

 protected:
  void ProduceScans(uint64_t firstScan, size_t count, uint8_t* out) override;

 private:
  int32_t OnCommand(const usb::UsbSetupPacket& s, const uint8_t* data);
  uint32_t InputWord(int input, double t) const;

  std::array<uint8_t, kImageBytes> m_image{};
  uint16_t m_channelWord = 0;
  uint16_t m_rate = 0;
  bool m_sampling = false;
  std::vector<int> m_inputs;  // inputs of the running scan
  bool m_digitalWord = false;
  bool m_audioWord = false;
  uint8_t m_digitalOut = 0;
  Sensor m_sensor = Sensor::kSkinConductance;
  Tone m_tone;
  Tone m_played;
  uint64_t m_toneFrom = 0, m_toneTo = 0;  // scans of the running stream during which it sounds
};

}  // namespace qlt::emu
