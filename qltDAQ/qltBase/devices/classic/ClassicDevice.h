#pragma once
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "qltBase/core/Device.h"
#include "qltBase/core/ReadWait.h"
#include "qltBase/devices/classic/DacPacketCache.h"
#include "qltBase/devices/classic/DeviceIdBlock.h"
#include "qltBase/devices/classic/PointList.h"

// The skeleton every classic unit driver is written to: vendor requests through the embedded
// link, the initialisation steps around the identity block, the scan reader of ReadData, the
// stimulator packet cache with its refire request, the output-change operation, digital
// outputs, and the stop, pause and resume sequences. A family derives from it, names its
// requests and packets, and calls these helpers from its driver-interface operations.
class CClassicDevice : public CDevice {
 public:
  // How the unit's raw sample words are encoded.
  enum class WordKind { kU16, kS16, kU32, kS32 };

  // Longest the scan reader waits without a new byte from the unit (qlt::core::kReadStallMs).
  static constexpr uint32_t kReadStallMs = qlt::core::kReadStallMs;
  // Largest reply a vendor request takes into the driver's scratch buffer.
  static constexpr size_t kScratchBytes = 64;

  explicit CClassicDevice(const FoundUnit& unit);

  // The scan timer of the classic units counts a 200 kHz clock.
  double ScanClock() const override { return 200000.0; }
  // The rate of a unit told its scan rate as a whole number per second: the nearest one.
  static double WholeScanRate(double rate) { return std::max(1.0, std::round(rate)); }

  // The scan reader's rule for families whose 16-bit stimulator read-back words carry flag
  // bits: each such word keeps only `keepBits` on its way to AddSample, and the first word
  // with `markBit` set while *marker is negative marks its output scan (*marker = that
  // scan's index in this read, *markText = markName).
  struct StimWordRule {
    uint16_t keepBits = 0xFFFF;
    uint16_t markBit = 0;
    int* marker = nullptr;
    std::string* markText = nullptr;
    const std::string* markName = nullptr;
  };

  // Steps the unit's stimulator settings by the request's step masks and sets its digital
  // lines from word 2 under the keep mask of word 3. Each output is fired or stopped once.
  qlt::CheckedStatus ChangeOutputSetting(const OutputChangeRequest& request) override;
  // The stimulator packet cache: the next packet is written whole.
  void ForgetSentOutputs() override;

 protected:
  // ---- Vendor requests ----
  // One vendor IN request (0xC0), also for requests that only set something: waits while a
  // control request is queued for the reader thread, runs the request with a reply buffer
  // preset to zero (`reply`, or the driver's scratch buffer when null) and fails when the
  // transfer fails or `length` was not 0 and no byte came back. `received`, when given, gets
  // the number of reply bytes that came back (the rest of the buffer stays zero) and the caller
  // judges a short reply by it; without it, a reply shorter than `length` fails (traced).
  [[nodiscard]] bool VendorRequest(uint8_t request, uint16_t value, uint16_t index, uint16_t length, uint8_t* reply = nullptr,
                     size_t replySize = 0, uint32_t* received = nullptr);
  // A set request: its length is the family's reply length for set requests.
  [[nodiscard]] bool SetRequest(uint8_t request, uint16_t value, uint16_t index = 0) {
    return VendorRequest(request, value, index, m_requestLength);
  }

  // ---- Initialisation ----
  // Closes the link and opens it again by USB index; the model found goes to m_model. The
  // reply length of set requests starts at 0 (the identity request uses the old form).
  void ReopenForInitialization(bool closeFirst = true);
  // The unit is not of the family's models: model -1, name "None", link closed; returns 7.
  int RejectUnit();
  // Reads the identity block with `request` (value 0x0BF0, length 64), takes the serial text in
  // the family's layout into m_serial and its revision into m_firmwareRevision (`revisionFallback`
  // when the text after the last 'F' begins with no digit). Unreadable: the unit is stopped and
  // closed, m_model = -1, returns 13; else 0.
  [[nodiscard]] int ReadIdentity(uint8_t request, DeviceIdBlock::Layout layout, int revisionFallback = 0);
  // The identity could not be read: the unit is stopped and closed, m_model = -1; returns 13.
  int IdentityUnreadable();

  // ---- Channel table and set-up ----
  // A family's model limits as its channel-table builder sets them.
  struct UnitTable {
    const char* modelName;
    float maxSpeed;
    float oversampleRate;
    float chainedOversampleRate;
    bool maxSpeedIsAggregate;
    int digitalInputs;
    int digitalOutputs;
  };
  // The common part of a channel-table builder: model name and limits, sync group 0, 16-bit
  // words, stream rate 100 and scan-timer word 1 until the set-up computes them.
  void SetUnitTable(const UnitTable& table);
  // A mode of a +-range input: display +-range, +range at `rawHigh`, -range at raw 0, gain
  // code 1, the given setting code.
  static ChannelModeSpec BipolarMode(float range, float rawHigh = 65535.0f, int settingCode = 0);
  // Hardware scan rate: (int)(decimation x speed), at least 1.
  int HardwareScanRate() const;
  // The enabled analog inputs among the first `inputs` (at most 16), input 1 in bit 0.
  uint16_t EnabledAnalogWord(size_t inputs) const;
  // The common head of PreStartSetup: the entry trace line, the digital outputs cleared, the
  // status text, the device check (its result).
  int BeginPreStartSetup(const char* className, wxStatusBar* statusBar);
  // StartAcquisition of the families that started the unit in PreStartSetup: the entry trace
  // line, the device check, then the stream at m_bytesPerSecond (its result).
  [[nodiscard]] int StartStreamSequence(const char* className);

  // ---- Reading ----
  // The scan reader of ReadData. A hardware scan holds one word per enabled channel, in the
  // order analog inputs, stimulator read-backs, digital inputs; `m_decimation` hardware scans
  // make one output scan of one value per enabled channel in the same order. Takes whole scans
  // out of the ring (at most what the caller's capacity and the work buffer hold), decodes only
  // what it copied and reports that count in *numScans. A waiting read waits at most for the
  // scans one call can deliver. The raw words of the scans delivered stay at the start of the
  // work buffer until the next read (families that look for marks in them).
  // A waiting read ends when its scans are in, when the link's reader ends (a pipe that failed
  // or timed out on a silent unit), after kReadStallMs without a byte, or when another thread's
  // stop, close, search or start asks it to give way; it then takes the whole scans already
  // there. Results: 0 with the scans delivered (fewer than asked when the wait ended early);
  // -3 when no complete scan was there (or, waiting, none came); 17 when the link's reader has
  // ended before any asked-for scan arrived, and on every read after its pipe failed while no
  // scan is left. A read that does not wait arms the link for the rest (see CDevice::ReadData);
  // one that can take nothing the link brings arms it to signal at once. `stimRule`: see
  // StimWordRule.
  int ReadScans(float* out, int capacity, int* numScans, const int* keepWaiting, WordKind kind,
                const StimWordRule* stimRule = nullptr);
  // The counting, waiting and copying of ReadScans for families whose hardware scan holds
  // another number of words (`wordsPerScan`, of `wordBytes` each) than the values it yields
  // (`valuesPerScan`, what the caller's capacity is counted in). Copies whole output scans
  // into the work buffer and reports their count in *copied and *numScans; the caller
  // decodes them. Same results as ReadScans.
  int TakeScans(int capacity, int* numScans, const int* keepWaiting, size_t wordsPerScan, size_t valuesPerScan,
                size_t wordBytes, uint32_t* copied);
  // The link's reader has ended on a pipe failure: the stream stays down until a new start.
  bool PipeFailed() const {
    return m_usb.m_threadStopped.load(std::memory_order_acquire) &&
           m_usb.m_threadError.load(std::memory_order_acquire) != 0;
  }

  // ---- Stimulator packets ----
  // The defaults are the skeleton's own procedure (100 ms after a write, 20 ms after a
  // refire, failures traced); a family that differs states its values.
  struct DacSendStyle {
    size_t compareBytes = 64;          // packet bytes compared with the cache
    uint8_t refireRequest = 0x07;      // request that fires the loaded parameters
    uint16_t refireValueMask = 0xFF;   // bits of the fire argument the refire request carries
    uint32_t pauseAfterWriteMs = 100;  // pause after a packet was written
    uint32_t pauseAfterRefireMs = 20;
    bool traceFailures = true;         // trace "Error Sending Dac Parameters" / "Error Refiring DAC"
    const char* traceClass = "CClassicDevice";  // class name of the failure trace lines
  };
  // Writes `packet` through the bulk OUT pipe unless it equals the cache, in which case the
  // refire request goes out instead (value = the fire argument under the style's mask). 31
  // when the write fails (the cache keeps its old content), else 0; the refire's result is
  // not a status.
  [[nodiscard]] int SendDacPacket(const uint8_t* packet, size_t size, int fire, const DacSendStyle& style);

  // ---- Point lists (custom waveforms of the biopotential families) ----
  static constexpr uint8_t kReqFire = 0x07;          // (1, 1): replay the uploaded list
  static constexpr uint8_t kReqPointList = 0x08;     // announces the 1024-byte list
  static constexpr uint8_t kReqPointListEnd = 0x09;  // (1, final level code): play it
  // Uploads `list` (request 0x08, the 1024-byte block on the bulk OUT pipe, request 0x09) and
  // keeps it in the packet cache; an empty list, or one the cache holds already, only replays
  // the list the unit has. 31 when the bulk write fails (the cache keeps its old content),
  // else 0; the requests' results are not a status.
  [[nodiscard]] int SendPointList(const PointList& list);

  // ---- Scan timer ----
  // The scan timer of the families whose request 0x02 times the scans: n = the enabled analog
  // inputs, the hardware scan rate r = decimation x speed truncated, m_interSampleDelay =
  // n - 200000 / r in 16 bits. A rate below one scan per second is refused before anything
  // divides by it: trace line, 16. Else 0, with n and r handed back.
  int ComputeScanTimer(const char* className, int* inputs, int* rate);

  // ---- Sync ----
  static constexpr uint8_t kReqSyncIn = 0x0D;   // reply byte 0 not zero: a sync signal is present
  static constexpr uint8_t kReqSyncOut = 0x0E;  // value bit 0 sync out, bit 1 enable
  // The start request's sync mode from the unit's place in the chain: 0 unless every unit
  // found shares one sync group; then 1 for the chain's master, 3 for a middle slave, 2 for
  // the last slave, 0 otherwise.
  uint16_t StartSyncMode() const;
  // The sync requests of the families that have them: the device check, then (unless
  // queryOnly) request 0x0E with the sync bits, then request 0x0D (the bits, or 0 when
  // queryOnly) with a zeroed reply; true when the unit sees a sync signal. False when the
  // link is not open.
  [[nodiscard]] bool SyncRequests(bool out, bool enable, bool queryOnly, uint16_t length);

  // ---- Digital outputs ----
  // Keeps `lowBits` of `bits` in m_digitalOutputs and sends them with `request` as value:
  // 8 when the link is not open, 9 when the request fails, else 0.
  [[nodiscard]] int SendDigitalOutputs(uint32_t bits, uint32_t lowBits, uint8_t request);

  // ---- Stop, pause, resume ----
  // The family's requests and clean-up that the shared sequences call.
  virtual qlt::CheckedBool SendStopRequest() { return false; }
  virtual qlt::CheckedBool SendPauseRequest() { return SendStopRequest(); }
  virtual qlt::CheckedBool SendChannelRequest() { return true; }  // a family without one has nothing to send
  virtual void StopCleanup() {}
  // End the stream, pause 100 ms, stop the unit when the link is open (a failed stop returns 9
  // and keeps the work buffer), the family's clean-up, free the work buffer; 0.
  int StopSequence();
  // Hands the ring to the paused reader and sends the pause request (link open only); 0 (a
  // pause request the unit does not take is traced).
  [[nodiscard]] int PauseSequence();
  // Re-sends the channel request, waits up to 1 s for queued control requests, resets the
  // read side and lets the reader run again (link open only); 0, or 9 with a trace line when
  // the unit does not take the channel request (the reader stays paused).
  [[nodiscard]] int ResumeSequence();

  // ---- Trace lines ----
  // "<class>::<operation>() entered\n"
  static void TraceEntered(const char* className, const char* operation);
  // "<class>::<operation>: <message>\n"
  static void TraceFailure(const char* className, const char* operation, const char* message);
  // A request the unit did not take (it failed, or a reply that was due did not come):
  // "<class>::<operation>: request 0x<rr> (<what>) failed"; returns 9.
  static int RequestFailed(const char* className, const char* operation, uint8_t request, const char* what);

  uint16_t m_requestLength = 0;    // wLength of set requests: 0 on old firmware, else 8
  DacPacketCache m_dacPacketCache;  // last stimulator packet written
  bool m_dacParametersSent = false; // stimulator parameters were sent for this start

 private:
  uint8_t m_scratch[kScratchBytes] = {};
};
