#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulator/EmulatedUnit.h"
#include "emulator/qlt9xx/Qlt9xxStimPacket.h"

namespace qlt::emu {

// An emulated QLT918, QLT926, QLT942, QLT960, QLT418 or QLT426: 8 to 50 analog inputs of
// +-10 V, one stimulator output with a read-back word, one digital-input word and a digital
// output byte, all on 16-bit words.
//
// Wire protocol (every request is vendor IN, 0xC0; the unit answers set requests with up to
// wLength zero bytes):
//   0x00 value 0x0BF0: identity block (string descriptor; its first character is skipped by
//        the host, the next 13 are the serial text "QLT918-0001F<revision>")
//   0x01 value = mode bits (bit 0 stimulator word, bit 1 digital word), index = inputs 1-16
//   0x02 index = timer: scan period = (inputs - timer as signed 16-bit) x 5 us
//   0x03 stop sampling, 0x04 start sampling
//   0x05 value = digital output byte (looped back to the digital-input word)
//   0x06 value = stimulator level code (0 = -10 V, 0x7FFF = 0 V, 0xFFFF = +10 V)
//   0x07 fire the loaded stimulator packet
//   bulk OUT (pipe 0x02): the 64-byte stimulator packet; byte 37 set fires it at once
// Scan: the words of the enabled inputs in ascending order, then the stimulator word, then the
// digital-input word, as requests 0x01 announced.
//
// Default signal: analog input k (0-based) carries a sine of k + 1 Hz with an amplitude of 1 V
// (10 % of the +-10 V range) centred on 0 V, sampled at the scan rate from the start of
// sampling: raw = round((v + 10) x 65535 / 20). The stimulator word reads the output's level
// (the level of request 0x06, or the holding level of the last packet fired):
// raw = round(32767 + v x 32768 / 10). The digital-input word is the digital output byte.
class EmulatedQlt9xx : public EmulatedUnit {
 public:
  explicit EmulatedQlt9xx(uint16_t productId);

  // Product ids of the six models; 0 for another name.
  static uint16_t ProductIdOf(const std::string& modelName);
  static std::shared_ptr<EmulatedUnit> Make(uint16_t productId);

  std::string ModelName() const;
  int AnalogInputs() const;

  // Identity: the serial text is "<model>-0001F<revision>" unless set whole.
  void SetFirmwareRevision(int revision);
  void SetSerialText(std::string text);
  std::string SerialText() const;

  // Request 0x01 carries inputs 1-16 only; the unit takes inputs 17 and up from this mask
  // (bit 0 = input 17), which models the selection no request of the family carries.
  void SetUpperInputs(uint64_t mask);

  // Analog words from a table instead of the default signal: the enabled inputs of scan n read
  // table[(n x inputs + j) mod size] in layout order (j = 0, 1, ...), so that a benchmark
  // measures the reader, not the signal's generation. Set before sampling starts; an empty
  // table restores the default signal.
  void SetInputTable(std::vector<uint16_t> table);

  // State as the unit holds it.
  uint16_t ModeBits() const;
  uint16_t ChannelMask() const;
  int16_t Timer() const;
  bool Sampling() const;
  double ScanRate() const;       // scans per second from the timer and inputs
  uint32_t WordsPerScan() const;
  uint8_t DigitalOutputs() const;
  double OutputVolts() const;    // the stimulator output's level now
  uint32_t FireCount() const;    // packets fired (request 0x07 or byte 37)
  std::vector<Qlt9xxStimPacket> Packets() const;  // the last kLogLimit packets received, decoded
  std::optional<Qlt9xxStimPacket> LastFired() const;  // the packet the output plays now

  // The default signal of analog input k (0-based) at time t seconds, and its raw word.
  static double SignalVolts(int k, double t);
  static uint16_t InputRaw(double volts);
  static uint16_t StimulatorRaw(double volts);

 protected:
  void ProduceScans(uint64_t firstScan, size_t count, uint8_t* out) override;
  void OnBulkOut(uint8_t pipe, const uint8_t* data, size_t length) override;
  void OnUnplug() override;

 private:
  int32_t Ack(const usb::UsbSetupPacket& setup, uint8_t* data);
  void StartSampling();
  void Fire(const Qlt9xxStimPacket& packet);

  int m_inputs = 8;
  std::string m_serial;
  uint64_t m_upperInputs = 0;
  uint16_t m_modeBits = 0;
  uint16_t m_mask = 0;
  uint16_t m_timer = 0;
  bool m_sampling = false;
  double m_rate = 0;
  std::vector<int> m_layout;  // enabled inputs of the running scan, ascending
  std::vector<uint16_t> m_inputTable;
  bool m_stimWord = false;
  bool m_digWord = false;
  uint8_t m_digitalOut = 0;
  uint16_t m_levelCode = 0x7FFF;
  std::optional<Qlt9xxStimPacket> m_loaded;
  std::deque<Qlt9xxStimPacket> m_packets;  // the last kLogLimit
  uint32_t m_fires = 0;
  std::optional<Qlt9xxStimPacket> m_fired;
};

}  // namespace qlt::emu
