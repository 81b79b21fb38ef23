#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulator/ClassicWire.h"
#include "emulator/EmulatedUnit.h"
#include "emulator/qlt738/Qlt738Packets.h"

namespace qlt::emu {

// An emulated QLT738 (product id 0x0103): two biopotential inputs with a programmable front
// end and offset DACs, eight general inputs of +-10 V, the LV DAC output of +-10 V, a 0-20 mA
// current stimulator with a compliance monitor, eight digital inputs and outputs, on 16-bit
// words. Bulk pipes: OUT 0x02, IN 0x81.
//
// Wire protocol (every request is vendor IN, 0xC0; set requests are answered with up to
// wLength zero bytes):
//   0x00 value 0x0BF0: identity block (a filler character, then the 13-character serial text,
//        default "QLT738-0001F4"; the revision follows the "F")
//   0x01 value = mode bits (bit 0 LV DAC word, bit 1 status word), index = inputs 1-16
//   0x02 index = timer: scan period = (inputs - timer as signed 16-bit) x 5 us
//   0x03 stop sampling; 0x04 value = sync mode: start sampling
//   0x05 value = the output byte with its nibbles swapped; the outputs loop back to the inputs
//   0x06 (code, 0): LV DAC level (0 is -10 V, 0x7FFF is 0 V, 0xFFFF is +10 V);
//        (0, 1): current stimulator off
//   0x07 (fire, 0): fire the loaded LV DAC packet when fire is not 0; (0, 1): fire the loaded
//        stimulator block; (1, 1): replay the uploaded point list
//   0x08 / 0x09 and the 1024-byte point list: as on the QLT610
//   0x0A: the 32-byte offset block; bytes 0 and 1 are the offset DACs bio inputs 1 and 2 use
//        now (a fresh revision-1 unit holds 46 and 47, "./", and so asks the host for a trim)
//   0x0B (clock value, code | 0x100 x input): low-pass clock of a bio input
//   0x0C (register, 0x100 x input): filter code in bits 5-7, gain code + 1 in bits 2-4
//   0x0D read the sync input (reply byte 0 = 1 when present); 0x0E sync out
//   0x0F offsets: revision 1: (input-2 x 256 + input-1, 0) loads both DACs, (input 2, 1) the
//        second; revision 2 and up: (value, k) loads offset DAC k of 16 (0-7 input 1,
//        8-15 input 2; the DAC in use follows the filter code: 5 -> 6, 4 -> 2, 3 -> 5, 1 -> 4,
//        any other -> 2)
//   bulk OUT: byte 0 = 0 the LV DAC packet, byte 0 = 1 the stimulator block (it starts the
//   stimulus at once), or the point list that request 0x08 announced
// Scan: the selected inputs in ascending order, the LV DAC word, the status word (bits 0-7
// the digital inputs, bit 8 the current stimulator is in compliance, bit 9 stimulus on).
//
// Default signal: input k (0-based) carries a sine of k + 1 Hz centred on 0 with 10 % of its
// first mode's display maximum: 100 mV on the bio inputs ("DC", +-1000 mV), 1 V on the
// general inputs (+-10 V). A bio input's word follows its front end: full scale m mV is 1000
// (filter codes 0, 2, 4, 6) or 250 (codes 1, 3, 5), divided by 2, 5, 10, 20, 50, 100 for gain
// codes 1-6; revision 1 maps -m..+m to 0..65535, later revisions put 0 at 32768 and m x 10/9
// at 65535. Filter code 7 (the offset measuring set-up) grounds the input. Each offset DAC step
// away from the input's own offset moves its word by 600. The LV DAC word is its level code.
// The stimulus bit is set from a block with a non-zero amplitude until the stimulator is
// switched off; compliance is lost when amplitude x load exceeds 100 V (SetLoadOhms).
class EmulatedQlt738 : public EmulatedUnit {
 public:
  static constexpr uint16_t kProductId = 0x0103;
  static constexpr uint8_t kOutPipe = 0x02;
  static constexpr uint8_t kInPipe = 0x81;
  static constexpr int kOffsetWordsPerStep = 600;
  static constexpr double kComplianceVolts = 100.0;

  explicit EmulatedQlt738(uint16_t productId = kProductId);
  static std::shared_ptr<EmulatedUnit> Make(uint16_t productId);

  // Identity: the serial text "QLT738-0001F<revision>"; the revision also chooses the unit's
  // offset dialect and bio calibration. Fresh offsets DACs hold 46 (47 for revision 1's input 2).
  void SetFirmwareRevision(int revision);
  int FirmwareRevision() const;
  std::string SerialText() const;
  void SetSyncInput(bool present);
  void SetLoadOhms(double ohms);
  // The bio inputs' own offsets: the DAC value at which each input sits at mid-scale.
  void SetBioOffsetTargets(int input1, int input2);
  int OffsetDacInUse(int input) const;

  // State as the unit holds it.
  uint16_t ModeBits() const;
  uint16_t ChannelMask() const;
  int16_t Timer() const;
  bool Sampling() const;
  double ScanRate() const;
  uint32_t WordsPerScan() const;
  uint16_t SyncMode() const;
  uint16_t SyncOut() const;
  uint8_t DigitalOutputs() const;
  uint16_t ClockValue(int input) const;
  uint16_t ClockCode(int input) const;
  uint8_t RegisterByte(int input) const;
  uint16_t LevelCode() const;  // the LV DAC's level now
  bool StimulusOn() const;
  uint32_t FireCount() const;  // LV DAC packets fired
  std::vector<Qlt738LvPacket> LvPackets() const;
  std::vector<Qlt738StimBlock> StimBlocks() const;
  std::vector<wire::PointListUpload> PointLists() const;

  // The default signal of input k at time t (mV on inputs 0-1, V on the others) and the word
  // a bio input sends for a value at full scale m (mV) without offset.
  static double SignalValue(int k, double t);
  uint16_t BioRaw(double millivolts, double fullScale) const;
  static uint16_t GeneralRaw(double volts);
  // Full scale (mV) a register byte selects.
  static double FullScaleOf(uint8_t registerByte);

 protected:
  void ProduceScans(uint64_t firstScan, size_t count, uint8_t* out) override;
  void OnBulkOut(uint8_t pipe, const uint8_t* data, size_t length) override;
  void OnUnplug() override;

 private:
  void StartSampling();
  int& DacInUse(int input);
  uint16_t StatusWord() const;

  std::string m_serial;
  int m_revision = 4;
  bool m_syncIn = false;
  uint16_t m_syncOut = 0;
  uint16_t m_syncMode = 0;
  double m_loadOhms = 1000.0;
  uint16_t m_modeBits = 0;
  uint16_t m_mask = 0;
  uint16_t m_timer = 0;
  bool m_sampling = false;
  double m_rate = 0;
  std::vector<int> m_layout;
  bool m_lvWord = false;
  bool m_statusWord = false;
  uint8_t m_digitalOut = 0;
  std::array<uint16_t, 2> m_clockValue{};
  std::array<uint16_t, 2> m_clockCode{};
  std::array<uint8_t, 2> m_register{0x85, 0x85};
  std::array<int, 2> m_oldDacs{46, 47};  // revision 1
  std::array<int, 16> m_slots{};         // revision 2 and up
  std::array<int, 2> m_targets{46, 46};
  uint16_t m_level = 0x7FFF;
  bool m_stimOn = false;
  std::optional<Qlt738LvPacket> m_loadedLv;
  std::optional<Qlt738StimBlock> m_loadedBlock;
  std::vector<Qlt738LvPacket> m_lvPackets;
  std::vector<Qlt738StimBlock> m_blocks;
  wire::PointListReceiver m_lists;
  uint32_t m_fires = 0;
};

}  // namespace qlt::emu
