#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/usb/UsbBackend.h"

namespace qlt::emu {

// The VX2's six outputs as the unit sees them; the emulated VX2 hosts this and asks it for the
// read-back word of each output. Requests (vendor OUT, 0x40; 8-byte data stage unless noted):
//   'E' wIndex output, 64 bytes: the output's display line (UTF-8, zero-padded)
//   '9' wValue, wIndex output, data byte 0 the mode: 0 off, 1 constant (wValue the level),
//       2 / 7 follow input wValue, 3 differential, 4 table (wValue: S1, S2 the entries, HVS the
//       amplitude word)
//   'J' wValue hold code, wIndex gain x 256 + output (bit 7: gain or hold applies): follow gain
//       of the output in bits 0-2
//   ';' wIndex output: the header block (S1, S2: 64 bytes, seven u32 words start ticks, initial
//       code, entries, repeats, tick multiplier, hold code, 0; HVS (wValue 20): start ticks u32,
//       entries u16, repeats u16, amplitude word u16 (bits 0-11 magnitude, 14 high range, 15
//       negative), multiplier x 10 u8, waveform set u8, 37, 37, low and high full scale in
//       0.1 mA u16; pattern (16 bytes): start ticks u32, initial, entries, repeats, hold,
//       multiplier u16, custom flag u8; audio (64 bytes): start ms, pulses, width ms, off ms,
//       repeats, frequency u16, two levels in dB less 60 (int8), tone mode (0xFD standard, 0xFC table, 0x9D load
//       only), tone argument u8, then 24 tone samples)
//   'C' / 'D' wIndex output x 256 + 1, data bytes 0-3 the byte count (simulator: 4-7 the sample
//       count): begin and end a table; the bulk OUT chunks between them carry it. A table whose
//       bytes did not all arrive is dropped at 'D' (counted in TableErrors)
//   ':' wIndex mask: fire the outputs in it (bit 3 value 8: the pattern); '<' wIndex mask: stop
//   'A' wValue repeats: run the ECG simulator's samples
// Read-back words, t in seconds of stream time:
//   S1, S2: the DAC code: off, follow, differential and stopped the rest word (32768 unless
//     set), constant its level, a
//     fired table its entries in ticks of multiplier x 100 us after the start delay at the
//     initial code, `repeats` passes (0: for ever), then the hold code
//   HVS: 32768 + the current in 0.01 mA: while a fired table whose header set a waveform (byte
//     11; mode 0 clears it) is in a stimulus entry, +/- the amplitude (magnitude x full scale of
//     its range / 4096); else 32768. Ticks of multiplier x 10 / 10 x 50 us
//   pattern: the byte on the lines (constant, off: the level; a fired table as S1)
//   ECG simulator: after 'A', the low 16 bits of sample floor(1000 x t) of the uploaded stretch
//     (1000 samples per second), `repeats` passes (0: for ever); else 32768
//   audio: the tone's frequency in Hz while a fired standard or table tone sounds; else 0
class EmulatedVX2Outputs {
 public:
  static constexpr int kOutputs = 6;
  static constexpr uint16_t kRestCode = 32768;

  // A vendor OUT request at stream time `now`: false when it is not one of the outputs'.
  bool HandleOut(const usb::UsbSetupPacket& setup, const uint8_t* data, double now);
  // Fires the outputs of `mask` at stream time `now`, as ':' does (the stream's start fires the
  // outputs its configuration's byte 10 names).
  void Fire(uint32_t mask, double now);
  // True while a table is announced: bulk OUT bytes belong here.
  bool Receiving() const;
  void HandleBulk(const uint8_t* data, size_t length);

  uint16_t Word(int output, double t) const;
  // The word S1 or S2 reads at rest (default kRestCode): the unit's calibrated 0 V code.
  void SetRestWord(int output, uint16_t word);

  struct Table {
    uint32_t startTicks = 1, entries = 0, repeats = 0, holdCode = 0, initialCode = 0;
    double tickSeconds = 0.0001;
    std::vector<std::pair<uint16_t, uint16_t>> points;  // S1, S2, pattern: (code, ticks)
    std::vector<uint32_t> pulses;                       // HVS: 32-bit entries
  };
  // An audio header's tone: times in ms, levels in dB.
  struct Tone {
    uint16_t startMs = 0, pulses = 0, widthMs = 0, offMs = 0, repeats = 0;
    int levelDb[2] = {0, 0};
    uint8_t argument = 0;
  };
  struct State {
    uint8_t mode = 0;
    uint16_t value = 0;
    std::string display;
    Table table;
    bool fired = false;
    double fireTime = 0;
    uint32_t fires = 0;
    uint16_t amplitudeWord = 0;
    bool waveformSet = false;  // HVS: header byte 11
    uint16_t lowFullScale = 113, highFullScale = 1020;
    uint16_t followGainIndex = 0, followHold = 0;
    uint8_t toneMode = 0;
    uint16_t frequency = 0;
    Tone tone;  // audio: the last header's
    std::vector<uint32_t> samples;  // simulator: 32-bit; audio: 16-bit tone samples
    uint16_t simRepeats = 0;
  };
  State Output(int output) const;
  uint32_t TableErrors() const;

 private:
  void Header(int output, const uint8_t* data, size_t length);
  void EndTable(int output);
  uint16_t WordLocked(int output, double t) const;

  mutable std::mutex m_mutex;
  std::array<State, kOutputs> m_outputs{};
  int m_armed = -1;
  uint32_t m_armedBytes = 0;
  std::vector<uint8_t> m_pending;
  uint32_t m_tableErrors = 0;
  std::array<uint16_t, 2> m_rest{kRestCode, kRestCode};
};

}  // namespace qlt::emu
