#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulator/EmulatedUnit.h"
#include "emulator/sensors/ModulePortBank.h"

namespace qlt::emu {

// An emulated recorder with sensor-module ports: the two-port QX-VX (product id 0x0200) or
// the four-port VU-RA-517 (0x0201) and Melvane 517 (0x0202). Ten analog inputs, the outputs
// S1, S2 (DACs), HVS (current stimulator) and Dout (8-line pattern), eight digital inputs,
// and a module-port bank whose modules add their words to every scan.
//
// Wire protocol (every request vendor IN, 0xC0, 8-byte data stage unless noted; set requests
// are answered with zero bytes):
//   0x00 value 0x0BF0: identity string descriptor, 15 characters from byte 2 ("SN<pid>-0001F12"
//        unless SetSerial gives another)
//   0x02 value: one word of a mask, index: 0 analog inputs 1-16, 1 analog 17-32, 0x10 outputs
//        (bits 0-3), 0x20 digital inputs (bit 0)
//   0x03 value: scan divider - 1, index: start flags (bits 0-3: outputs that start with the
//        stream, bit 7 always set by the host); the unit then sends a zero-length packet
//        on the bulk IN pipe (what the host's flush read ends on)
//   0x04 value 0x7FFF: stop the stream
//   0x05 value: sync role (a slave, 2 or 3, scans from its master's sync), index: scan divider - 1:
//        starts the stream at 200000 / divider
//        scans per second and fires the outputs the start flags name
//   0x06: reply byte 0 = 1 when a sync signal is present; 0x07 value: sync output bits
//   0x08 value/index: ADC configuration (kept)
//   0x09 value: the digital output byte as wired (the two-port unit's lines take its 4-bit
//        halves exchanged, the four-port unit's the byte as is); drops the pattern table loaded
//        before
//   0x0A (two-port only): barometer reading, sensor kind 1 (byte 7): bytes 0-2 a big-endian
//        24-bit word, 0.0625 Pa per count x 4; the unit reads 101.325 kPa (760 mmHg, which
//        the host's single-precision step truncates to 759), or what SetBarometer gives
//   0x0B: 16 bytes of barometer coefficients (zeros, or what SetBarometer gives)
//   0x0D: self-test run; 0x0E: 64 bytes, bytes 0-7 the self-test error codes (SetSelfTestCodes)
//   0x0F value/index: index 0-2 sets output 0-2's level code now, in the code of its table
//        entries (the table loaded before is dropped: a later fire leaves the level);
//        0x100 + n follow input `value`; 0x200 + n differential; 0x300 + d DAC d's code
//   0x10 index: fire the loaded tables (bits 0-2 outputs 0-2, bit 3 value 8 the pattern)
//   0x11 value 9: kept; 0x12: 64-byte calibration block ('Y', raw pairs at 15 + 4k, DAC codes
//        at 48-55: DAC0 0 V 32800, 7.5 V 49200; DAC1 0 V 32790, 7.5 V 49180), or the block
//        SetCalibrationBlock gives
//   0x68 value 16, index n x 256 (pattern: 4): the next bulk OUT packet is output n's header
//        (64 bytes: eight words start high, start low, initial code, entries, repeats, hold
//        code, tick multiplier, 0); value 4 x entries, index n x 256 + 1 (pattern: 3): the next
//        bulk OUT block holds the entries (code, ticks); 0x69 with the same words: written
//   module requests (0x64, 0x65, 0x67, 0x68/0x69 with index low byte 2, 0x96): the bank
// Scan frame: one 16-bit little-endian word per enabled analog input (own inputs in order,
// then the module channels of the bank in port order), one per enabled output (its level code
// read back: DAC code, HVS code (400 over its range: 20 per mA on the QX-VX, 400 per mA on
// the four-port units), pattern byte as wired), one for the digital
// inputs (low byte the lines, SetDigitalInputs; high byte 0x12, not lines). The frame is laid
// out at 0x05 from the masks and the modules plugged then and kept while the unit streams: a
// module unplugged meanwhile keeps its words, at mid-scale (ModulePortBank.h).
//
// Output tables play from the fire: the start delay (header words 0-1, in ticks of multiplier x
// 50 us) at the initial code, the entries in order (each its ticks), `repeats` times (0: for
// ever), then the hold code.
//
// Default signals (value in the units of each input's first mode, t in seconds):
//   BNC and DIN8 inputs (QX-VX inputs 3-6, VU-RA inputs 1-8): input k (0-based) sin(2 pi (k+1) t)
//     volts (10 % of the 10 V range), word = round((v + 10) x 65535 / 20);
//   QX-VX input 1 (spirometer, 0 at 32768, 8 at 58982): sin(2 pi t) cmH2O;
//   QX-VX input 2 (pressure, 760 at 13895, 860 at 19283): 760 + 10 sin(4 pi t) mmHg;
//   QX-VX input 7 (DO2, 0 at 33267, 1.6 at 43768): sin(14 pi t) nA;
//   QX-VX input 8 (probe, 4990 at 47889, 10000 at 40385): 7000 + 500 sin(2 pi t) ohm;
//   EM1 and EM2 (inputs 9 and 10, 1 at 32767, 0 at 0): 0.5 + 0.1 sin(2 pi (k+1) t) (the word
//     has no negative values, so the sine sits on half the range).
class EmulatedRecorder : public EmulatedUnit {
 public:
  static constexpr uint16_t kQxVx = 0x0200;
  static constexpr uint16_t kVuRa = 0x0201;
  static constexpr uint16_t kMelvane = 0x0202;
  static constexpr int kInputs = 10;
  static constexpr int kOutputs = 4;
  static constexpr double kTickSeconds = 0.00005;
  static constexpr uint16_t kDacZero[2] = {32800, 32790};
  static constexpr uint16_t kDacHigh[2] = {49200, 49180};

  explicit EmulatedRecorder(uint16_t productId);
  static std::shared_ptr<EmulatedUnit> Make(uint16_t productId);
  ModulePortBank* Modules() override { return &m_bank; }
  ModulePortBank& Bank() { return m_bank; }
  bool TwoPort() const { return ProductId() == kQxVx; }

  // The default signal of input k in its first mode's units, and its word.
  static double InputValue(bool twoPort, int k, double t);
  static uint16_t InputWord(bool twoPort, int k, double t);

  void SetDigitalInputs(uint8_t lines);
  void SetSyncInput(bool present);
  void SetSelfTestCodes(const std::array<uint8_t, 8>& codes);
  // The reply to 0x12 becomes exactly `bytes` (fewer than 64: a short reply).
  void SetCalibrationBlock(std::vector<uint8_t> bytes);

  // What the unit reports of itself, for tests of the host's reading of it: the 15-character
  // serial text (the firmware revision is the number after its last 'F'), the 64-byte
  // calibration block of 0x12, the barometer's 8-byte reading of 0x0A and its 16 bytes of
  // coefficients of 0x0B. DefaultCalibrationBlock is the block the unit sends unless told.
  using CalibrationBlock = std::array<uint8_t, 64>;
  static CalibrationBlock DefaultCalibrationBlock();
  void SetSerial(const std::string& serial);
  void SetCalibrationBlock(const CalibrationBlock& block);
  void SetBarometer(const std::array<uint8_t, 8>& reading, const std::array<uint8_t, 16>& coefficients);

  // One uploaded table as the unit holds it.
  struct Table {
    uint32_t startTicks = 0;
    uint16_t initialCode = 0, entries = 0, repeats = 0, holdCode = 0, multiplier = 1;
    std::vector<std::pair<uint16_t, uint16_t>> points;  // (code, ticks)
  };
  std::optional<Table> LoadedTable(int output) const;
  // The table the output last took whole (its table end), kept when a level request or a stop
  // drops the table the unit holds.
  std::optional<Table> TakenTable(int output) const;
  uint32_t Fires(int output) const;
  bool Streaming() const;
  double ScanRate() const;
  uint16_t StartFlags() const;
  uint16_t DigitalOutput() const;  // as wired
  // The byte the eight pattern lines show now (a fired table's entry at stream time t, else the
  // byte last set): the two-port unit's lines take the wire byte's halves exchanged.
  uint8_t DigitalLines(double t) const;
  // The level word output n reads back at stream time t.
  uint16_t OutputWordAt(int output, double t) const;
  // The level S1 or S2 holds now, not playing a table, in volts through the calibration
  // block's DAC codes (0 V and 7.5 V, bytes 48-55); 0 for another output.
  double OutputVolts(int output) const;

 protected:
  void ProduceScans(uint64_t firstScan, size_t count, uint8_t* out) override;
  void OnBulkOut(uint8_t pipe, const uint8_t* data, size_t length) override;
  int32_t HandleControl(const usb::UsbSetupPacket& setup, uint8_t* data) override;
  void OnUnplug() override;

 private:
  struct Output {
    std::optional<Table> table;
    std::optional<Table> taken;  // the last table taken whole
    bool playing = false;
    double fireTime = 0;
    uint16_t level = 0x7FFF;
    uint32_t fires = 0;
  };
  double Now() const;  // stream time of the latest scan produced
  void Fire(int output, double at);
  uint16_t LevelAt(const Output& o, double t) const;
  uint32_t FrameWords() const;

  ModulePortBank m_bank;
  ModulePortBank::StreamLayout m_moduleLayout;  // the module channels of the stream
  std::array<uint16_t, 2> m_analogMask{};
  uint16_t m_outputMask = 0;
  uint16_t m_digInMask = 0;
  uint16_t m_divider = 0;
  uint16_t m_startFlags = 0;
  double m_rate = 0;
  bool m_streaming = false;
  uint8_t m_digitalInputs = 0;
  bool m_syncInput = false;
  std::array<uint8_t, 8> m_selfTest{};
  std::string m_serial;
  std::vector<uint8_t> m_calibration = [] {
    const CalibrationBlock b = DefaultCalibrationBlock();
    return std::vector<uint8_t>(b.begin(), b.end());
  }();
  std::array<uint8_t, 8> m_barometer{0x62, 0xF3, 0x40, 0, 0, 0, 0, 1};
  std::array<uint8_t, 16> m_barometerCoefficients{};
  std::array<Output, kOutputs> m_outputs{};
  // A table block announced by 0x68: output and what comes (header or entries).
  int m_armedOutput = -1;
  bool m_armedEntries = false;
  uint16_t m_armedBytes = 0;
  std::optional<Table> m_pending[kOutputs];
};

}  // namespace qlt::emu
