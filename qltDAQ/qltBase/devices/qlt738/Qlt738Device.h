#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "qltBase/devices/classic/ClassicDevice.h"
#include "qltBase/devices/classic/StimulusPacket.h"

// Driver of the QLT738 (model code 16): two biopotential inputs with a programmable front end
// (low-pass clock, high-pass and gain register, offset-trim DACs), eight general inputs of
// +-10 V, a +-10 V stimulator output (the LV DAC: a 64-byte waveform packet or a custom point
// list), a 0-20 mA constant-current stimulator (a 64-byte block) with a compliance monitor,
// and eight digital inputs and outputs, all on 16-bit words.
//
// Firmware revisions: above 3 the set requests carry wLength 8; above 2 the custom types 9
// and 10 are accepted; exactly 1 trims the bio offsets at initialisation and when the unit
// asks before a start; 2 and above calibrate the bio inputs with 0 at raw 32768.
class CQlt738Device : public CClassicDevice {
 public:
  static constexpr int kModel = 16;
  static constexpr size_t kPacketBytes = 64;
  static constexpr size_t kPacketCompareBytes = 39;  // LV DAC packet: bytes 0-38
  static constexpr size_t kBlockCompareBytes = 19;   // stimulator block: bytes 0-18
  static constexpr size_t kOffsetReadBytes = 2048;   // one offset measurement
  using Packet = StimulusPacket::Bytes;

  // Vendor requests (all vendor IN). 0x07-0x09 and 0x0D/0x0E are the skeleton's.
  enum Request : uint8_t {
    kReqIdentity = 0x00,
    kReqChannels = 0x01,     // value = mode bits, index = analog-input mask
    kReqTimer = 0x02,        // index = scan timer
    kReqStop = 0x03,         // (0x7FFF, 0) stop; (0x0015, 1) stop after an offset measurement
    kReqStart = 0x04,        // value = sync mode
    kReqDigitalOut = 0x05,   // value = output byte, nibbles swapped
    kReqLevel = 0x06,        // (code, 0) LV DAC level; (0, 1) current stimulator off
    kReqOffsetBlock = 0x0A,  // the offset block: bytes 0 and 1 the bio offsets
    kReqLowPass = 0x0B,      // value = clock value, index = clock code (+0x100 for bio input 2)
    kReqGain = 0x0C,         // value = register byte, index 0 or 0x100
    kReqOffsets = 0x0F,      // load the offset DACs
  };
  static constexpr uint16_t kZeroVoltCode = 0x7FFF;
  // Bits of the status word that follows the analog words when mode bit 1 is set.
  static constexpr uint16_t kStatusCompliance = 0x0100;  // clear while on: out of compliance
  static constexpr uint16_t kStatusStimulusOn = 0x0200;
  // MeasureBioOffsets' result when its read came up short or the unit missed a request.
  static constexpr int kMeasureFailed = 100;

  using CClassicDevice::CClassicDevice;

  qlt::CheckedStatus SetDigitalOutputs(uint32_t bits) override;
  qlt::CheckedStatus Stop() override;
  qlt::CheckedStatus StopRecording() override;
  qlt::CheckedStatus StartDacs(uint32_t mask, int fire, bool loadOnly) override;
  // LV: the custom lists (PointList::Kinds on +-10 V). The current stimulator: pulse and train
  // counts in 16 bits, times in 24-bit tick counts.
  DacOutputDescription DescribeDacOutput(size_t output) const override;
  qlt::CheckedStatus StopDacs(uint32_t mask) override;
  void ForgetSentOutputs() override;
  void OutputCallWentOut() override;
  qlt::CheckedStatus ResumeSampling() override;
  qlt::CheckedStatus PauseSampling() override;
  bool SetupSync(bool out, bool enable, bool queryOnly) override;
  qlt::CheckedStatus PreStartSetup(wxStatusBar* statusBar) override;
  qlt::CheckedStatus ReadData(float* out, int capacity, int* numScans, int* markerScan, int* keepWaiting,
               std::string* markText) override;
  qlt::CheckedStatus StartAcquisition(bool fire) override;
  qlt::CheckedStatus InitializeDevice() override;
  // The bench test (selftest/): offset trims, offset noise with grounding plugs and the
  // input-output test with the test fixture, each as the operator chooses.
  qlt::CheckedStatus RunHardwareTest() override;
  // Sets the sixteen offset trims of the bio front end stage by stage (revision 2 and up);
  // called by the bench test. Returns 0.
  [[nodiscard]] int SetBioChannelOffsets();

  // Programs both bio inputs' front ends from their current modes (indices clamped to the
  // mode tables) and calibrates the modes: 0, or 9 when a request fails.
  [[nodiscard]] int SetInputMode();
  // Offset trim of the bio inputs (revision 1 and up): reads the offset block, puts both
  // inputs into the fixed measuring set-up, measures once and loads the corrected offsets:
  // 0, or 9 with a trace line when the unit misses a request.
  [[nodiscard]] int TrimBioOffsets();
  // The fixed measuring set-up of the trim: low-pass clock 913 at code 10 and register 0xFD on
  // both bio inputs.
  [[nodiscard]] bool SelectOffsetMeasuringSetup();  // false when the unit missed a request
  // Records both bio inputs for 2048 bytes at 1000 scans/s and moves the two offsets (in and
  // out, 0-255) towards mid-scale; appends the measurement line to m_statusText. Returns the
  // summed absolute change, or 100 when the read came up short or a request failed (offsets
  // unchanged, traced; the unit may be left sampling). Sends no offset itself.
  [[nodiscard]] int MeasureBioOffsets(int& offset0, int& offset1);

  // Packets and blocks of normalised records (`revision` = the unit's firmware revision).
  // Set the record's m_amplitudeStep first. Codes and counts saturate to their fields.
  static Packet BuildDacPacket(CDacChannelSettings& settings, int fire, int revision);
  static Packet BuildStimulatorBlock(const CDacChannelSettings& settings, bool loadWithoutFire);
  // LV DAC level code: 0 is -10 V, 65535 is +10 V; saturates outside.
  static uint16_t LevelCode(float volts);
  // Front-end values of a mode: low-pass clock (value, code) and register byte with its range.
  struct FrontEnd {
    uint16_t clockValue = 0;
    uint16_t clockCode = 0;
    uint8_t registerByte = 0;
    double rangeMv = 0;
  };
  static FrontEnd FrontEndOf(const CChannelMode& mode, bool enabled);

  // The wLength of the unit's set requests (0 on old firmware, 8 from revision 4 on).
  uint16_t ReplyLength() const { return m_requestLength; }

  // The current stimulator's read-back (mA, the block's level x 1.005) by place in the stream:
  // the level each scan read back is the one in force when the unit sampled it. A block that
  // went out sets its level from the stream byte at which the unit took it (CUSB::
  // LastWriteStreamBytes), never before; a write that did not go out sets nothing. A new
  // stream (a start, a resume) begins at the level set last.
  class StimulatorLevels {
   public:
    // `streamByte` empty: the block went out, its place is not known yet (Settle gives it).
    void Set(std::optional<int64_t> streamByte, float level);
    // The place of the level set without one, once the link knows it.
    void Settle(int64_t streamByte);
    bool Unsettled() const { return m_unsettled.has_value(); }
    // The level in force at `streamByte`; reads go forward, so the changes before it are let go.
    float At(int64_t streamByte);
    void Restart();  // a new stream: the last level from its first byte on
    void Clear();    // 0 mA, no change pending
    float Last() const { return m_unsettled ? *m_unsettled : m_changes.empty() ? m_base : m_changes.back().second; }

   private:
    // A level whose block went out at a place not yet known: no scan read so far shows it.
    std::optional<float> m_unsettled;
    float m_base = 0.0f;                               // in force before the first change
    std::deque<std::pair<int64_t, float>> m_changes;  // (stream byte, level), ascending bytes
  };
  StimulatorLevels m_stimLevels;
  // A block's level whose write a call over a chain queued: it counts once the write went out.
  std::optional<float> m_pendingStimLevel;
  uint16_t m_modeBits = 0;            // request 0x01 value: bit 0 LV DAC word, bit 1 status word
  uint16_t m_channelMaskWord = 0;     // request 0x01 index: analog inputs 1-16
  DacPacketCache m_stimBlockCache{kPacketBytes};  // last current-stimulator block written

 protected:
  qlt::CheckedBool SendStopRequest() override;
  qlt::CheckedBool SendPauseRequest() override;
  qlt::CheckedBool SendChannelRequest() override;
  void StopCleanup() override;

 private:
  void BuildChannelTable();
  [[nodiscard]] int SendDacParameters(int index, int fire, bool loadOnly);
  [[nodiscard]] int SendDacBlock(CDacChannelSettings& settings, int fire, bool loadOnly);
  [[nodiscard]] int SendCustomDacParameters(CDacChannelSettings& settings);
  int AnalogEnabledCount() const;
};
