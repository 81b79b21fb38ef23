#pragma once
#include <array>
#include <optional>
#include <cstdint>

#include "qltBase/devices/morva/MorvaDevice.h"

// Driver of the six-output stimulator Morva-Stimulation (model code 44), the companion of the
// 24-bit acquisition unit: six outputs on a high-voltage supply, each running a pulse program
// (a 32-byte header and up to 32 program words in ticks of 50 us), and six monitor inputs
// streamed as unsigned 16-bit words.
//
// The stream carries one word per monitor named in the stream configuration, and the unit has
// no stream word for an output. Monitor k watches output k, so an output enabled for recording
// brings its monitor into the stream and its channel takes that word in the output's own units:
// every enabled channel has a word, and a unit with anything enabled always delivers scans.
//
// A record whose pulse program needs more words than the output holds, or a level beyond its
// codes, is refused where it is set (DescribeDacOutput); one that reaches a start all the same (from a settings archive) switches
// its output off and is never fired (a fire of it is refused with 11), while the other outputs
// and the stream start as usual.
class CMorvaStimDevice : public CMorvaDevice {
 public:
  static constexpr int kModel = 44;
  static constexpr int kOutputs = 6;
  static constexpr int kProgramWords = 32;
  enum CommandCode : uint8_t {
    kCmdConfigure = '2', kCmdSelfCheck = '4', kCmdStop = '5', kCmdStart = '6', kCmdSupplyOn = '8',
    kCmdSupplyOff = '9', kCmdOutputsOff = ':', kCmdFire = '?', kCmdHeader = '@', kCmdProgram = 'A',
    kCmdCodes = 'B', kCmdOpen = 'E', kCmdClose = 'F',
  };
  enum Request : uint8_t { kReqIdentity = 0x00, kReqFirmware = 0x01, kReqSelfCheck = 0x02, kReqDeviceInfo = 0x08 };

  // Program words: the first phase of a pulse, the opposite phase, or (no flag) a pause.
  static constexpr uint32_t kFirstPhase = 0xC0000000u;
  static constexpr uint32_t kSecondPhase = 0x80000000u;
  static constexpr uint32_t kMaxTicks = 0x3FFFFFFFu;  // the tick field of a program word

  // The driver's program table: every output's header, then every output's program, as the
  // '@' and 'A' data stages take them (little-endian words).
  struct ProgramTable {
    uint32_t headers[kOutputs][8];
    uint32_t words[kOutputs][kProgramWords];
    static constexpr size_t kBytes = sizeof(uint32_t) * kOutputs * (8 + kProgramWords);
    std::array<uint8_t, kBytes> Bytes() const;
  };

  explicit CMorvaStimDevice(const FoundUnit& unit);
  // Switches the supply off and sends the closing command.
  ~CMorvaStimDevice() override;

  qlt::CheckedStatus Stop() override;
  qlt::CheckedStatus StopRecording() override;
  // Fires the outputs of `mask` with their codes. 0; 11 when an output of the mask holds no
  // program because its program was refused (the others are fired). With the link closed or on
  // a load-only call nothing is sent and the records of the mask are judged (JudgeDacOutputs).
  qlt::CheckedStatus StartDacs(uint32_t mask, int fire, bool loadOnly) override;
  // No output is taken to hold a program: the next fire downloads each record's program first.
  void ForgetSentOutputs() override;
  qlt::CheckedStatus StopDacs(uint32_t mask) override;
  qlt::CheckedStatus PreStartSetup(wxStatusBar* statusBar) override;
  qlt::CheckedStatus ReadData(float* out, int capacity, int* numScans, int* markerScan, int* keepWaiting,
               std::string* markText) override;
  qlt::CheckedStatus StartAcquisition(bool fire) override;
  qlt::CheckedStatus InitializeDevice() override;

  void CommonInitialization();
  // Reads the device information block (request 0x08): 0, or 1002 (the block stays zero).
  [[nodiscard]] int ReadDeviceInfo();
  // The high-voltage supply on ('8') or off ('9'); 0.
  [[nodiscard]] int SetHighVoltageSupply(bool on);
  // Every output plays a pulse program of at most its limit block's table length (at most 32)
  // words, at level codes of 0-4095, and has no constant-level mode (a level is refused with 6).
  DacOutputDescription DescribeDacOutput(size_t output) const override;
  // Downloads the program of output k from its record, or switches the output off for an off
  // record. 0; 41 for an output the unit does not have; 11 when the program needs more words
  // than the output holds (nothing of it is sent; the output is switched off and firing leaves
  // it out until a program of it is downloaded).
  [[nodiscard]] int SendDacParameters(int k);
  // The two level codes of a normalised record before truncation, and the gain between level
  // and code (2048 is 0 V but for the high-voltage train, whose codes are magnitudes).
  struct Codes {
    float high = 2048.0f;
    float low = 2048.0f;
    float gain = 1.0f;
  };
  static Codes LevelCodes(const CDacChannelSettings& record);
  // Program words the normalised record needs: its pulses and the final hold.
  static int64_t ProgramWords(const CDacChannelSettings& record);
  // The monitors the stream carries: the enabled monitors and the monitors of the enabled
  // outputs (bit k: monitor k).
  uint32_t StreamMask() const;
  // Header words 4-7 of output k (mode marker and the three codes); 0, or 41.
  int ComputeDacCodes(int k);

  std::array<uint8_t, 64> m_deviceInfo{};
  ProgramTable m_table{};
  uint32_t m_refusedOutputs = 0;  // outputs whose last program was refused (bit k: output k)
  // The record whose program (or whose switching off) each output last took; none before its
  // first download, after a refusal or a download the unit missed. A fire downloads the
  // program of a record that differs from it first.
  std::array<std::optional<CDacChannelSettings>, 6> m_heldRecords{};

 protected:
  void StopCleanup() override;
  void SendVendorCommand(int32_t command, int32_t value, int32_t index, std::array<uint8_t, 64>& buffer) override;

 private:
  void ReportSelfCheck();
};
