#pragma once
#include <cstddef>
#include <cstdint>

#include "qltBase/devices/classic/ClassicDevice.h"

// The skeleton of the units that take their commands as vendor OUT requests numbered by ASCII
// characters ('2' configure, '5' start and so on) with a data stage, answer a few vendor IN
// requests (identity, firmware, self-check) and stream little-endian words on their bulk IN
// pipe: the six-channel sensor unit and the 24-bit acquisition and stimulator units.
//
// What the skeleton fixes for these units:
// - StartAcquisition checks the unit and starts the stream at m_bytesPerSecond;
// - Stop ends the stream, pauses, and while the link is open sends the family's stop command
//   (value 0x7FFF) and the family's clean-up (StopCleanup), then frees the work buffer;
// - StopRecording sends the stop command when the link is open (1 sent, 0 not);
// - PauseSampling and ResumeSampling run the classic sequences (the pause sends the stop
//   command; the resume re-sends what the family's SendChannelRequest sends, if anything).
class CAsciiCommandDevice : public CClassicDevice {
 public:
  static constexpr uint16_t kStopValue = 0x7FFF;
  static constexpr size_t kDataBytes = 64;  // largest data stage of an ordinary command

  explicit CAsciiCommandDevice(const FoundUnit& unit);

  qlt::CheckedStatus StartAcquisition(bool fire) override;
  qlt::CheckedStatus Stop() override;
  qlt::CheckedStatus StopRecording() override;
  qlt::CheckedStatus PauseSampling() override;
  qlt::CheckedStatus ResumeSampling() override;

 protected:
  // The family's description, set by its channel-table build; every family states all of it.
  struct CommandSet {
    const char* className;    // for the trace lines
    uint8_t stopCommand;      // stops streaming (value 0x7FFF; 0 at initialisation)
    uint16_t dataLength;      // wLength of the commands that carry no content (8 or 64)
    uint32_t stopPauseMs;     // pause between the end of the stream and the stop command
    bool stopFailureCounts;   // a failed stop command makes Stop return 9
  };

  // One vendor OUT command: `length` bytes of `data`, or zeros without data (lengths above
  // kDataBytes need data). False when the transfer failed or the length cannot be sent.
  [[nodiscard]] bool Command(uint8_t request, uint16_t value, uint16_t index, uint16_t length, const uint8_t* data);
  // A command without content: the family's data length of zeros.
  [[nodiscard]] bool Command(uint8_t request, uint16_t value, uint16_t index = 0) {
    return Command(request, value, index, m_commands.dataLength, nullptr);
  }

  // The first steps of every initialisation: trace line, reopen by USB index, model check.
  // 0 when the unit is of `model`, else the rejection (7).
  int OpenForInitialization(int model);
  // The stop command with value 0, 100 ms, then the identity block (request 0x00) in the
  // family's layout; 0, or 13 with the unit stopped and closed.
  [[nodiscard]] int StopAndReadIdentity(DeviceIdBlock::Layout layout, int revisionFallback);

  // Enabled analog inputs 1 to `count` (at most 32) as bits.
  uint32_t AnalogBits(size_t count) const;
  // Enabled channels of each kind, from m_enabledMask.
  int EnabledAnalog() const;
  int EnabledTotal() const;

  qlt::CheckedBool SendStopRequest() override { return Command(m_commands.stopCommand, kStopValue); }

  CommandSet m_commands{"", 0, 0, 0, true};
};
