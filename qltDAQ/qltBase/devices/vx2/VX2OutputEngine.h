#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "qltBase/config/DacChannelSettings.h"
#include "qltBase/devices/recorder/OutputTable.h"
#include "qltBase/devices/vx2/SimFiles.h"
#include "qltBase/devices/vx2/VX2Link.h"

// The VX2's output engine: S1 and S2 (analog, -15 to +15 V), HVS (constant-current stimulator,
// -20 to +20 mA, two current ranges), the digital pattern output, the ECG simulator and the
// audio output. Every command is an ASCII vendor OUT request, tables travel in 512-byte bulk
// chunks, each output has a header format of its own and the unit shows a text line per output.
// S1, S2 and the pattern build their tables with the recorders' table builders.
namespace vx2 {

enum Output : int { kS1 = 0, kS2 = 1, kHvs = 2, kPattern = 3, kEcgSim = 4, kAudio = 5, kOutputCount = 6 };

constexpr size_t kTableEntries = 2048;  // entries of one output's table
constexpr size_t kTableBytes = kTableEntries * 4;
constexpr size_t kToneSamples = 256;    // samples of the audio output's tone table
constexpr uint32_t kHvDurationMask = 0x3FFFFFFF;  // bits 0-29 of a high-voltage entry
constexpr uint32_t kHvStimulus = 1u << 31;         // the entry is a stimulus
constexpr uint32_t kHvPositive = 1u << 30;         // ... of positive polarity
constexpr uint32_t kHvLongestHold = 0x0FFFFFFF;   // longest pause one trailing entry holds
constexpr uint16_t kHvsHighRange = 1u << 14;       // amplitude word: high current range
constexpr uint16_t kHvsNegative = 1u << 15;        // amplitude word: negative amplitude

// Vendor OUT requests of the engine.
enum Request : uint8_t {
  kReqDisplay = 'E',
  kReqMode = '9',
  kReqFollowGain = 'J',
  kReqHeader = ';',
  kReqBeginTable = 'C',
  kReqEndTable = 'D',
  kReqFire = ':',
  kReqStop = '<',
  kReqRunSimulator = 'A',
};

// Output modes, byte 0 of the data stage of '9'.
enum Mode : uint8_t { kModeOff = 0, kModeConstant = 1, kModeFollow = 2, kModeDifferential = 3, kModeTable = 4, kModeFollowTtl = 7 };

// Audio tone modes, header byte 14.
enum ToneMode : uint8_t { kToneStandard = 0xFD, kToneTable = 0xFC, kToneLoadOnly = 0x9D };

// The header block of S1 and S2: seven little-endian 32-bit words of a 64-byte block.
struct HighSpeedOutputHeader {
  uint32_t startTicks = 1, initialCode = 0x7FFF, entries = 1, repeatCount = 1, tickMultiplier = 1,
           holdCode = 0x7FFF;
  void Write(uint8_t* block64) const;
};

// The 20-byte header of the high-voltage stimulator.
struct HighVoltageHeader {
  uint32_t startTicks = 1;
  uint16_t entries = 1;
  uint16_t repeatCount = 1;
  uint16_t amplitudeWord = 0;  // bits 0-11 magnitude, kHvsHighRange, kHvsNegative
  uint8_t tickMultiplier10 = 10;
  uint8_t waveformSet = 0;
  uint16_t lowFullScale = 113;   // low range's full scale in 0.1 mA
  uint16_t highFullScale = 1020; // high range's full scale in 0.1 mA
  void Write(uint8_t* block64) const;
};

// The 16-byte header of the digital pattern output.
struct DigitalPatternHeader {
  uint32_t startTicks = 1;
  uint16_t initialPattern = 0, entries = 0, repeatCount = 0, holdPattern = 0, tickMultiplier = 1;
  uint8_t custom = 0;  // 4 for the custom waveform
  void Write(uint8_t* block16) const;
};

// The 16-byte header of the audio output (the first 48 tone samples follow it in its block).
struct AudioToneHeader {
  uint16_t startDelayMs = 0, pulseCount = 0, widthMs = 0, offMs = 0, repeatCount = 0, frequency = 1000;
  int8_t level = 0, level2 = 0;  // amplitudes in dB less 60
  uint8_t toneMode = kToneStandard;
  uint8_t toneArg = 10;  // standard tone: frequency / 100; sample table: 1 after a table was sent
  void Write(uint8_t* block16) const;
};

// The high-voltage amplitude word for A mA with the full-scale pair (0.1 mA): the range is
// taken by the magnitude, so a negative amplitude beyond the low range uses the high one.
uint16_t HvsAmplitudeWord(float amplitude, uint16_t lowFullScale, uint16_t highFullScale);

// The display line of an output: UTF-8 text cut at 64 bytes on a character boundary, zeros after.
void DisplayBlock(const std::string& text, uint8_t* block64);

// A tone frequency as the unit plays it: a multiple of 100 Hz, at least 100.
int AudioFrequency(float hz);

class VX2OutputEngine {
 public:
  // What the engine reads of the unit. The driver keeps it current.
  struct Unit {
    std::array<CDacChannelSettings*, kOutputCount> records{};  // null: the model lacks the output
    std::array<double, 2> dacGain{1.0, 1.0};
    std::array<double, 2> dacOffset{0.0, 0.0};
    uint8_t usbFirmware = 0;      // status byte 3
    uint8_t hvsFirmware = 0;      // status byte 12
    uint16_t outputActiveMask = 0;
  };

  explicit VX2OutputEngine(UnitLink& link) : m_link(link) {}

  Unit unit;

  // Runs the builders of the outputs in `mask` (S1, S2, HVS, pattern, simulator, audio, in
  // that order), then, unless load-only, fires the sent outputs but the pattern at once. An
  // output whose builder failed is not fired. 0, or the first builder's failure, or 9 (traced)
  // when the unit missed the fire.
  [[nodiscard]] int StartDacs(uint32_t mask, int flag, bool loadOnly);
  // Sends ahead the display line that opens the send of S1, S2 or the high-voltage stimulator
  // (the last has one only on a load; its pause comes in every case), for a call over a chain
  // (CDevice::AnnounceDacs): the send of that output that follows in the same call sends no
  // second line, its first step being due 10 ms after it (UnitLink::Pause), or fails as the
  // line did. Nothing for another output, or for an S1 or S2 record its builder refuses before the
  // line. True when something was announced.
  bool Announce(int output, bool loadOnly);
  // Forgets what was announced and not sent (the call ends).
  void ForgetAnnounced() { m_announced = Announced{}; }
  // Forgets what every output holds (the S1, S2, high-voltage and tone tables' records, the
  // simulator's segment): steps taken as sent did not all go out. The next send of each output
  // sends it whole.
  void ForgetHeld();
  // S1's and S2's records in `mask` judged as their builder would, sending nothing: 0, or the
  // first refusal (16, a trace line for each output refused).
  int JudgeOutputs(uint32_t mask) const;
  // Stops the outputs in `mask`. 0, or 9 (traced) when the unit missed the stop.
  [[nodiscard]] int StopDacs(uint32_t mask);
  // One output's builder; `flag` is not used. 0; 16 for an S1 or S2 record no table can play
  // (recorder::UnplayableReason: nothing is sent), 31 when a table's chunk failed or the link
  // stayed busy, 9 when the unit missed a request ("CqltVX2Device::<operation>: request 0x<rr>
  // (<what>) failed"). A record that did not reach the unit whole is not taken as sent: the
  // next call sends it again in full. Steps the link queued count as sent when queued; when
  // their wait is deferred to the end of the call and they did not all go out, the driver
  // forgets what every output holds (ForgetHeld).
  [[nodiscard]] int SendDacParameters(int output, int flag, bool loadOnly, bool fire);
  [[nodiscard]] int SendHighVoltageStimParameters(bool loadOnly, bool fire);
  [[nodiscard]] int SendDOUTParameters(bool loadOnly, bool fire);
  [[nodiscard]] int SendECGSimParameters(bool loadOnly);
  [[nodiscard]] int SendAudioParameters(bool loadOnly);
  // What output `output` carries on its wire: S1 and S2 tables (recorder::DescribeTableOutput);
  // the HVS table of at most 2048 entries; the simulator segments of at most 16383 samples of a
  // readable file; the tone's times in whole ms (0-65535), counts in 16 bits, frequency in
  // multiples of 100 Hz (100-65500) and level of 0-64 dB. HVS, simulator and audio hold no
  // constant level.
  DacOutputDescription Describe(int output) const;
  // The simulator segment of a normalised record: its first sample in the file and the samples
  // it asks for (0 when the file cannot be read, declares no samples or no rate, or holds none).
  struct EcgSegment {
    int64_t first = 0;
    int64_t count = 0;
  };
  static EcgSegment EcgSimSegment(const CDacChannelSettings& s, EcgSimWaveform& wave);
  // The entries of the high-voltage table of the normalised record with tick length `tick`
  // into `table` (null: counted only), at most its buffer length; returns the entries written
  // and sets `needed` to those the record asks for.
  static size_t BuildHvTable(const CDacChannelSettings& s, double tick, std::array<uint32_t, kTableEntries>* table,
                             size_t& needed);
  // Applies an encoder-knob step or a re-send request from a status block read by the driver.
  // 1 when one was handled, else 0; `notify` is set when a setting changed (the driver then
  // posts its device-notify event). A step is taken into the record also when the unit then
  // misses the display line or the record sent back: that request's status (traced) instead of 1.
  [[nodiscard]] int ApplyKnob(const uint8_t status[16], uint8_t knobAssignment, bool& notify);

  // State, for the driver's report and for tests.
  const recorder::OutputTableEntries& Table(int output) const { return m_tables[static_cast<size_t>(output)]; }
  const std::array<uint32_t, kTableEntries>& HvTable() const { return m_hvTable; }
  const HighSpeedOutputHeader& AnalogHeader(int output) const { return m_analogHeaders[static_cast<size_t>(output)]; }
  const HighVoltageHeader& HvHeader() const { return m_hvHeader; }
  const DigitalPatternHeader& PatternHeader() const { return m_patternHeader; }
  const AudioToneHeader& ToneHeader() const { return m_toneHeader; }
  const std::string& EcgSimFile() const { return m_ecgSimFile; }
  // The high-voltage full-scale pair; the driver sets the calibration block's values, the
  // engine its own before every high-voltage upload.
  std::array<uint16_t, 2> hvsCalibration{111, 1010};

 private:
  [[nodiscard]] int WriteBulkChunks(size_t length, const uint8_t* data, size_t available, uint32_t pauseMs) {
    return vx2::WriteBulkChunks(m_link, length, data, available, pauseMs);
  }
  // How S1 or S2 turns levels into codes and how fine its sine table is.
  recorder::OutputScale ScaleOf(int output) const;
  // The record of `output`, traced and normalised; null when the model lacks the output.
  CDacChannelSettings* Prepare(int output, const char* trace);
  // A vendor OUT request with the first `length` bytes of m_requestData; false when the unit
  // did not take it.
  [[nodiscard]] bool Command(uint8_t request, uint16_t value, uint16_t index, uint16_t length = 8);
  // Output mode request '9' (the mode in data byte 0); false when the unit did not take it.
  [[nodiscard]] bool SetMode(uint8_t mode, uint16_t value, uint16_t index);
  // SetMode for a mode the output plays from this request on (off, a constant, following an
  // input, differential): the request is the send's switch (Switched).
  [[nodiscard]] bool SwitchMode(uint8_t mode, uint16_t value, int output);
  // The fire of the outputs in `mask`, the switch of every table among them.
  [[nodiscard]] bool Fire(uint16_t mask);
  // The step sent last is the one from which `output` plays its new record
  // (UnitLink::MarkSwitch); StartDacs's fire is then no switch of that output.
  void Switched(int output);
  // The output's display line ('E'); false when the unit did not take it.
  [[nodiscard]] bool Display(uint16_t index, const std::string& text);
  void SetByteCounts(uint32_t bytes, uint32_t samples);
  [[nodiscard]] int UploadAnalog(int output, const CDacChannelSettings& s, size_t entries, bool fire);
  // What opens the send of S1, S2 or the high-voltage stimulator: the display line `text` (none
  // when null), then a pause of kOpenPauseMs; an announced line is not sent again. False when the
  // unit did not take the line.
  [[nodiscard]] bool OpenSend(int output, const std::string* text);
  static constexpr uint32_t kOpenPauseMs = 10;

  // A display line sent ahead (Announce), with its pause: the output, its text (empty: only the
  // pause), and whether the unit took it.
  struct Announced {
    int output = -1;
    std::string text;
    bool taken = false;
  };
  Announced m_announced;

  UnitLink& m_link;
  std::array<uint8_t, 64> m_requestData{};
  std::array<recorder::OutputTableEntries, 4> m_tables{};  // S1, S2, unused, pattern
  std::array<uint32_t, kTableEntries> m_hvTable{};
  std::array<HighSpeedOutputHeader, 2> m_analogHeaders{};
  HighVoltageHeader m_hvHeader{};
  DigitalPatternHeader m_patternHeader{};
  AudioToneHeader m_toneHeader{};
  std::array<int16_t, kToneSamples> m_toneSamples{};
  uint16_t m_toneCount = 0;
  std::array<CDacChannelSettings, kOutputCount> m_outputSettings{};
  std::string m_ecgSimFile;
  EcgSegment m_ecgSimSegment{};  // the part of m_ecgSimFile the unit holds
  // The simulator runs a segment (its run went out, no stop since): a new segment plays from its
  // end request on.
  bool m_simulatorRuns = false;
  bool m_simulatorRanBefore = false;  // m_simulatorRuns before the last send of the simulator
  uint32_t m_switchedBySend = 0;  // the outputs of this send whose own step switched them
};

}  // namespace vx2
