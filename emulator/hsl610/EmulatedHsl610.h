#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "emulator/EmulatedUnit.h"

namespace qlt::emu {

// An emulated PR-610 (product id 0x010A): four analog inputs of +-5 V (the fourth a flow
// input in L/s), one stimulator output that plays an uploaded table onto its read-back word,
// one digital-input word and a digital output byte, on 16-bit words.
//
// Wire protocol (every request is vendor IN, 0xC0, answered with up to wLength zero bytes):
//   0x00 value 0x0BF0: identity block (string descriptor; the host skips its first character
//        and takes the next 13: "PR610-0001F1")
//   0x01 index = channels: bits 0-3 inputs 1-4, 0x10 the read-back word, 0x20 the digital word
//   0x02 value = 0x8800 + e: scan rate 200000 / e
//   0x03 stop sampling, 0x04 start sampling
//   0x05 value = digital output byte
//   0x06 value = output word: the output holds it
//   0x08 table header: value = aux output word, index = start delay in ticks
//   0x09 table trailer: value = holding output word, index = entry count x 256 + repeat word
//   0x07 value = clock word, the reload of a 16-bit up-counter at 4 MHz (a tick lasts
//        (65536 - value) / 4000 ms, unsigned): play the table
//   bulk OUT (pipe 0x02): the 1024-byte table of 256 entries (output word, ticks)
// An output word carries the 12-bit level in bits 0-11 (0 = -5 V, 4095 = +5 V) and 0x3 in
// bits 12-15.
//
// Scan: the enabled inputs in ascending order, then the read-back word, then the digital word.
// Signals: input k (0-based) carries a sine of k + 1 Hz with an amplitude of 0.5 (V, and L/s
// on the flow input), centred on 0: raw = round((v + 5) x 65535 / 10). The read-back word is
// the output word the output plays: after request 0x07 the header's aux word for the start
// delay, then the table's first `entry count` entries in order, each for its ticks, then the
// trailer's holding word; before any, the word of the last 0x06. The digital-input word reads back the digital output byte.
class EmulatedHsl610 : public EmulatedUnit {
 public:
  static constexpr uint16_t kProductId = 0x010A;
  static constexpr uint8_t kOutPipe = 0x02;
  static constexpr uint8_t kInPipe = 0x81;

  struct Entry {
    uint16_t word;
    uint16_t ticks;
  };

  explicit EmulatedHsl610(uint16_t productId = kProductId);
  static std::shared_ptr<EmulatedUnit> Make(uint16_t productId);

  void SetSerialText(std::string text);
  uint16_t ChannelWord() const;
  uint16_t TimerValue() const;
  uint16_t TimerIndex() const;
  bool Sampling() const;
  double ScanRate() const;
  uint8_t DigitalOutputs() const;
  std::vector<Entry> Table() const;  // the 256 entries last uploaded
  uint32_t Uploads() const;
  uint32_t Fires() const;
  uint16_t EntryCount() const;       // of the last trailer
  uint16_t RepeatWord() const;
  uint16_t ClockWord() const;        // of the last fire
  double TickSeconds() const;        // the table's tick the last fire's clock word gives
  uint16_t AuxWord() const;          // of the last header
  uint16_t StartTicks() const;       // of the last header
  // The entries the last fire plays, in order (the table's first `entry count`); none before
  // a fire or after the output was set to a word.
  std::vector<Entry> PlayedEntries() const;
  uint16_t OutputWordAt(uint64_t scan) const;  // the read-back word of a scan

 protected:
  void ProduceScans(uint64_t firstScan, size_t count, uint8_t* out) override;
  void OnBulkOut(uint8_t pipe, const uint8_t* data, size_t length) override;
  void OnUnplug() override;

 private:
  void StartSampling();

  std::string m_serial = "PR610-0001F1";
  uint16_t m_channels = 0;
  uint16_t m_timerValue = 0x8800 + 200;
  uint16_t m_timerIndex = 6;
  bool m_sampling = false;
  double m_rate = 1000;
  uint8_t m_digitalOut = 0;
  uint16_t m_heldWord = 0x3800;
  std::vector<Entry> m_table;
  uint32_t m_uploads = 0;
  uint32_t m_fires = 0;
  uint16_t m_trailerWord = 0x3800;
  uint16_t m_entryCount = 0;
  uint16_t m_repeat = 0;
  uint16_t m_clock = 0;
  uint16_t m_auxWord = 0x3800;
  uint16_t m_startTicks = 0;
  uint16_t m_playingAux = 0x3800;
  uint16_t m_playingStart = 0;
  bool m_playing = false;
  uint64_t m_fireScan = 0;       // first scan played from the table
  std::vector<Entry> m_playingEntries;
  uint16_t m_playingHold = 0x3800;
  double m_tickSeconds = 0.001;
};

}  // namespace qlt::emu
