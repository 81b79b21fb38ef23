#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "qltBase/devices/classic/ClassicDevice.h"

// Driver of the PR-610 (model code 23): four analog inputs of +-5 V (the fourth a flow input
// in L/s), one stimulator output played from a table of 256 level-and-duration entries
// uploaded in one 1024-byte bulk write and recordable as a read-back word, one digital-input
// word and a digital output byte, on 16-bit words.
//
// A record the unit cannot play is refused where it is set (AcceptDacRecord); one that reaches
// the unit all the same (from a settings archive) switches the output off and is never fired.
class CQltHSL610Device : public CClassicDevice {
 public:
  static constexpr size_t kEntries = 256;
  static constexpr size_t kTableBytes = 4 * kEntries;
  // The trailer gives the entry count and the repeat word a byte each: the unit plays at most
  // 255 entries of its table, repeated 0 to 255 times.
  static constexpr size_t kMaxPlayedEntries = 255;
  static constexpr int32_t kMaxRepeat = 255;
  static constexpr int32_t kMaxTrainPulses = 100;         // pulses of a train or step
  static constexpr int32_t kMaxBiphasicTrainPulses = 50;
  using TableBytes = std::array<uint8_t, kTableBytes>;

  enum Request : uint8_t {
    kReqIdentity = 0x00,
    kReqChannels = 0x01,
    kReqTimer = 0x02,
    kReqStop = 0x03,
    kReqStart = 0x04,
    kReqDigitalOut = 0x05,
    kReqStimOff = 0x06,
    kReqFire = 0x07,
    kReqTableHeader = 0x08,
    kReqTableTrailer = 0x09,
  };
  static constexpr uint16_t kOffWord = 0x3800;  // output word of 0 V (mid-scale)

  // One table entry: a level in volts and a time value in the record's time fields.
  struct Entry {
    float level;
    float time;
  };
  // The entries of a waveform and the repeat word of its trailer. A closed pulse table ends in
  // a hold entry of the longest duration an entry carries (its time saturates on purpose).
  struct Table {
    std::vector<Entry> entries;
    int32_t repeatWord = 0;
    bool closingHold = false;
    size_t unbuilt = 0;  // entries past the table's end that were counted, not built
  };

  using CClassicDevice::CClassicDevice;

  // The unit's timer makes the scan rates of its table only.
  double AchievableScanRate(double rate, int inputs) const override;

  qlt::CheckedStatus SetDigitalOutputs(uint32_t bits) override;
  qlt::CheckedStatus Stop() override;
  qlt::CheckedStatus StopRecording() override;
  qlt::CheckedStatus StartDacs(uint32_t mask, int fire, bool loadOnly) override;
  // The output's table: at most 255 entries played 0 to 255 times, each of a duration of 0 to
  // 65535 ticks of the record's time scale, after a start delay of as many. No kind but the
  // constant one holds a level.
  DacOutputDescription DescribeDacOutput(size_t output) const override;
  qlt::CheckedStatus ResumeSampling() override;
  qlt::CheckedStatus PauseSampling() override;
  qlt::CheckedStatus PreStartSetup(wxStatusBar* statusBar) override;
  qlt::CheckedStatus ReadData(float* out, int capacity, int* numScans, int* markerScan, int* keepWaiting,
               std::string* markText) override;
  qlt::CheckedStatus StartAcquisition(bool fire) override;
  qlt::CheckedStatus InitializeDevice() override;
  bool DrivesSyncLine() const override { return false; }  // the start carries no sync role

  // The entries of a normalised record by waveform type; may write the pulse count and repeat
  // count back into the record, as the table form needs.
  static Table BuildTable(CDacChannelSettings& settings);
  // Time scale of a record's time unit code.
  static double TimeScale(int timeUnit);
  // Output word of a level: 12-bit code in bits 0-11 (a level below the range gives 0, above
  // it 0xFFF), 0x3 in bits 12-15.
  static uint16_t OutputWord(float volts);
  // Ticks of a time value at time scale s, at most 0xFFFF.
  static uint16_t Ticks(float time, double scale);
  // Counts of the unit's 4 MHz table clock in a tick at time scale s (ms).
  static int64_t ClockCounts(double scale);
  // Clock word of request 0x07 at time scale s: the low 16 bits of -counts.
  static uint16_t ClockWord(double scale);
  // Scan-timer pair (e, d) of request 0x02 for a hardware scan rate.
  static void TimerFor(int scanRate, uint16_t& e, uint16_t& d);

  uint16_t m_channelValue = 0;  // wValue of request 0x01
  uint16_t m_channelWord = 10;  // wIndex of request 0x01

 protected:
  qlt::CheckedBool SendStopRequest() override;
  qlt::CheckedBool SendChannelRequest() override;
  void StopCleanup() override;

 private:
  void BuildChannelTable(int model);
  [[nodiscard]] int SendDacParameters(int output, int fire);
};
