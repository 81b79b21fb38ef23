#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulator/BioStimPacket.h"
#include "emulator/BioUnit.h"
#include "emulator/qlt738/Qlt738StimBlock.h"

namespace qlt::emu {

// An emulated QLT738 (product id 0x0103): two biopotential inputs with a programmable front
// end and offset DACs, eight general inputs of +-10 V, the LV DAC output of +-10 V, a 0-20 mA
// current stimulator with a compliance monitor, eight digital inputs and outputs, on 16-bit
// words. The requests all emulated biopotential units share are EmulatedBioUnit's; the serial
// text is "QLT738-0001F<revision>" (4 unless set). Besides those:
//   0x01 value: bit 0 the LV DAC word, bit 1 the status word; index = inputs 1-16
//   0x05 value = the output byte with its nibbles swapped; the outputs loop back to the inputs
//   0x06 (code, 0): LV DAC level (0 is -10 V, 0x7FFF is 0 V, 0xFFFF is +10 V);
//        (0, 1): current stimulator off
//   0x07 (fire, 0): fire the loaded LV DAC packet when fire is not 0; (0, 1): fire the loaded
//        stimulator block
//   0x0A: the 32-byte offset block; bytes 0 and 1 are the offset DACs bio inputs 1 and 2 use
//        now (a fresh revision-1 unit holds 46 and 47, "./", and so asks the host for a trim)
//   0x0B (clock value, code | 0x100 x input): low-pass clock of a bio input
//   0x0C (register, 0x100 x input): filter code in bits 5-7, gain code + 1 in bits 2-4
//   0x0F offsets: revision 1: (input-2 x 256 + input-1, 0) loads both DACs, (input 2, 1) the
//        second; revision 2 and up: (value, k) loads offset DAC k of 16 (0-7 input 1,
//        8-15 input 2; the DAC in use follows the filter code: 5 -> 6, 4 -> 2, 3 -> 5, 1 -> 4,
//        any other -> 2)
//   bulk OUT: byte 0 = 0 the LV DAC packet, byte 0 = 1 the stimulator block (it starts the
//   stimulus at once)
// Scan: the selected inputs in ascending order, the LV DAC word, the status word (bits 0-7
// the digital inputs, bit 8 the current stimulator is in compliance, bit 9 stimulus on).
//
// Default signal: input k (0-based) carries a sine of k + 1 Hz centred on 0 with 10 % of its
// first mode's display maximum: 100 mV on the bio inputs ("DC", +-1000 mV), 1 V on the
// general inputs (+-10 V). A bio input's word follows its front end: full scale m mV is 1000
// (filter codes 0, 2, 4, 6) or 250 (codes 1, 3, 5), divided by 2, 5, 10, 20, 50, 100 for gain
// codes 1-6; revision 1 maps -m..+m to 0..65535, later revisions put 0 at 32768 and m x 10/9
// at 65535. Filter code 7 (the offset measuring set-up) grounds the input, as do grounding
// plugs (SetBioInputsGrounded). Each offset DAC step away from the input's own offset moves its
// word by 600. The LV DAC word is its level code.
// The stimulus bit is set from a block with a non-zero amplitude until the stimulator is
// switched off; compliance is lost when amplitude x load exceeds 100 V (SetLoadOhms).
class EmulatedQlt738 : public EmulatedBioUnit {
 public:
  static constexpr uint16_t kProductId = 0x0103;
  static constexpr int kOffsetWordsPerStep = 600;
  static constexpr double kComplianceVolts = 100.0;

  explicit EmulatedQlt738(uint16_t productId = kProductId);
  static std::shared_ptr<EmulatedUnit> Make(uint16_t productId);

  // Identity: the serial text "QLT738-0001F<revision>"; the revision also chooses the unit's
  // offset dialect and bio calibration. Fresh offsets DACs hold 46 (47 for revision 1's input 2).
  void SetFirmwareRevision(int revision);
  int FirmwareRevision() const;
  void SetLoadOhms(double ohms);
  // Grounding plugs on the bio inputs: they carry their offsets only, whatever the front end.
  void SetBioInputsGrounded(bool grounded);
  // Grounding plugs on the general inputs 3-10: they read 0 V.
  void SetGeneralInputsGrounded(bool grounded);
  // The test fixture: the LV DAC output drives every analog input (bio input 1 at +0.2 and bio
  // input 2 at -0.2 times the LV DAC's volts, the general inputs at twice them) and digital
  // output line k of each nibble loops back to input line 3 - k of that nibble (1 -> 8,
  // 2 -> 4, 16 -> 128, ...). It takes the place of the plugs.
  void SetTestFixture(bool attached);
  // The bio inputs' own offsets: the DAC value at which each input sits at mid-scale.
  void SetBioOffsetTargets(int input1, int input2);
  int OffsetDacInUse(int input) const;

  // State as the unit holds it.
  uint16_t ClockValue(int input) const;
  uint16_t ClockCode(int input) const;
  uint8_t RegisterByte(int input) const;
  uint16_t LevelCode() const;  // the LV DAC's level now
  bool StimulusOn() const;
  uint32_t FireCount() const;  // LV DAC packets fired
  std::vector<BioStimPacket> LvPackets() const;
  std::vector<Qlt738StimBlock> StimBlocks() const;
  // For each block of StimBlocks, the stream scan it took effect at: the scans before it were
  // built before the block arrived, the later ones after it (0 when it came while not streaming).
  std::vector<uint64_t> StimBlockScans() const;
  static double LevelVolts(uint16_t code) { return code * 20.0 / 65535.0 - 10.0; }

  // The default signal of input k at time t (mV on inputs 0-1, V on the others) and the word
  // a bio input sends for a value at full scale m (mV) without offset.
  static double SignalValue(int k, double t);
  uint16_t BioRaw(double millivolts, double fullScale) const;
  static uint16_t GeneralRaw(double volts);
  // Full scale (mV) a register byte selects.
  static double FullScaleOf(uint8_t registerByte);

 protected:
  void OnStart() override;
  void OnListLevel(uint16_t level) override { m_level = level; }
  void OnPacket(const uint8_t* data, size_t length) override;
  void ProduceScans(uint64_t firstScan, size_t count, uint8_t* out) override;
  void OnUnplug() override;

 private:
  int& DacInUse(int input);
  uint16_t StatusWord() const;

  int m_revision = 4;
  bool m_generalGrounded = false;
  bool m_fixture = false;
  double m_loadOhms = 1000.0;
  bool m_grounded = false;
  std::vector<int> m_layout;
  bool m_lvWord = false;
  bool m_statusWord = false;
  std::array<uint16_t, 2> m_clockValue{};
  std::array<uint16_t, 2> m_clockCode{};
  std::array<uint8_t, 2> m_register{0x85, 0x85};
  std::array<int, 2> m_oldDacs{46, 47};  // revision 1
  std::array<int, 16> m_slots{};         // revision 2 and up
  std::array<int, 2> m_targets{46, 46};
  uint16_t m_level = 0x7FFF;
  bool m_stimOn = false;
  std::optional<BioStimPacket> m_loadedLv;
  std::optional<Qlt738StimBlock> m_loadedBlock;
  std::vector<BioStimPacket> m_lvPackets;
  std::vector<Qlt738StimBlock> m_blocks;
  std::vector<uint64_t> m_blockScans;
  uint32_t m_fires = 0;
};

}  // namespace qlt::emu
