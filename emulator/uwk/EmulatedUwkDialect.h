#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "emulator/EmulatedUnit.h"

namespace qlt::emu {

// The device side of the request dialect 0x50-0x55 that the UWK910, 914 and PO2-610 speak.
//
// Wire protocol as the unit sees it (every request is vendor IN, 0xC0):
//   0x54 value 0x0BF0: identity block (string descriptor; the host skips its first character
//        and takes the next 13)
//   0x52 value = channel code (inputs in bits 0-3, 0x10 the digital word, +2560 = the slow
//        clock), index = timer reload: start sampling at 24 MHz / (65536 - reload) words per
//        second of all inputs (2.4 MHz on the slow clock)
//   0x50 (0x15, 1): stop sampling
// Set requests are answered with wLength zero bytes. Bulk pipes: OUT 0x03, IN 0x81.
// Scan: the words of the inputs in the code, ascending, then the family's digital word.
class EmulatedUwkDialect : public EmulatedUnit {
 public:
  static constexpr uint8_t kOutPipe = 0x03;
  static constexpr uint8_t kInPipe = 0x81;

  EmulatedUwkDialect(uint16_t productId, std::string serial, int inputs);

  void SetSerialText(std::string text);
  uint16_t ChannelCode() const;
  uint16_t Reload() const;
  bool Sampling() const;
  double ScanRate() const;
  std::vector<int> Inputs() const;  // inputs (0-based) streamed, in scan order

 protected:
  // The word of input k in scan `scan` of the running stream, and the digital word.
  virtual uint16_t InputWord(int k, uint64_t scan) = 0;
  virtual uint16_t DigitalWord() { return 0; }
  // A start request the family handles itself (the UWK's zero mode); true when handled.
  virtual bool OnStart(uint16_t /*code*/, uint16_t /*reload*/) { return false; }

  void ProduceScans(uint64_t firstScan, size_t count, uint8_t* out) override;
  void OnUnplug() override;

  double m_rate = 1000;

 private:
  std::string m_serial;
  int m_inputs;
  uint16_t m_code = 0;
  uint16_t m_reload = 0;
  bool m_sampling = false;
  bool m_digital = false;
  std::vector<int> m_layout;
};

}  // namespace qlt::emu
