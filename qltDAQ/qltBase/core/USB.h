#pragma once
// CUSB: one unit's USB link. Knows its unit by the place on the bus where the search found it; checks the vendor id and maps the product id to a model code, runs vendor control requests and bulk transfers, and streams
// the bulk IN pipe into a ring buffer on a reader thread owned by the link.
#include <wx/event.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ZeroedBuffer.h"
#include "platform/usb/UsbBackend.h"
#include "qltBase/core/ModelCodes.h"
#include "qltBase/core/StepQueue.h"
#include "util/FirstFailure.h"

using qlt::usb::UsbSetupPacket;

// Posted (id -1) to the link when its reader thread ends on a pipe failure. Nothing in the
// library handles it; a host or test may bind a handler and process the link's pending events.
wxDECLARE_EVENT(EVT_USB_ERROR, wxCommandEvent);

class CUSB;

// The unit a driver is made for: the USB index the search's probe opened, and the probe's link,
// whose unit (place, model, held handle) the driver's link takes as the driver is made
// (CUSB::TakeUnit), so that the driver opens that unit there and nothing else from its first
// line on. A bare index (a driver made outside a search) hands nothing.
struct FoundUnit {
  FoundUnit(int index) : usbIndex(index) {}  // NOLINT: implicit by design, a bare index converts
  FoundUnit(int index, CUSB& probe) : usbIndex(index), probe(&probe) {}
  int usbIndex = -1;
  CUSB* probe = nullptr;
};

class CUSB : public wxEvtHandler {
 public:
  static constexpr uint32_t RING_BYTES = 1u << 24;
  static constexpr uint32_t GUARD_BYTES = 127;
  static constexpr uint32_t RING_MASK = RING_BYTES - 1;
  // Transfer timeout set on both bulk pipes when the link is opened.
  static constexpr uint32_t kPipeTimeoutMs = 5000;
  // A drain's wait for the next queued packet, and the most it drops.
  static constexpr uint32_t kDrainWaitMs = 20;
  static constexpr uint32_t kDrainMaxBytes = 1u << 16;
  static constexpr uint32_t kDrainMaxMs = 200;
  // A call's deadline is this long past the time its last step is due (the pauses its send asks
  // for included): what the reader has not taken by then is withdrawn; a step under way is waited
  // for to its end (kPipeTimeoutMs).
  static constexpr uint64_t kQueuedWriteWaitMs = 1000;
  // The deadline of a call whose last step, over every unit it reaches, is due at `lastDueUs`:
  // kQueuedWriteWaitMs past it. The one rule for a call's deadline, set as the call is handed over.
  static uint64_t CallDeadline(uint64_t lastDueUs);

  CUSB();
  ~CUSB() override;
  CUSB(const CUSB&) = delete;
  CUSB& operator=(const CUSB&) = delete;

  // Resets the link's fields to their defaults (does not close or stop anything).
  void Init();

  // Path of unit `index` in the current enumeration of the maker's units; false when there is
  // no such unit.
  bool GetDevicePath(std::string& path, unsigned index);
  // Opens unit `index` of the current enumeration, checks the vendor id and maps the product
  // id. Returns the model code, -1 when there is no unit, the vendor differs or the product id
  // is unknown. The link then knows the unit by its place (Place), found afresh here, and is
  // no longer gone, unless the unit listed at the index answered its open with "no device"
  // (Gone). With keepOpen and a recognised model the interface stays open for requests.
  ModelCode FindUsbDev(int index, bool keepOpen);
  // The same for the unit an enumeration taken earlier listed at `index`, at `place`: a search
  // probes the places of one enumeration (UsbBackend::Places), whatever leaves the bus meanwhile.
  ModelCode FindUsbDev(int index, std::shared_ptr<const qlt::usb::UnitPlace> place, bool keepOpen);
  // Opens the link unless the interface is already open: a link that knows its unit's place
  // opens that place (see OpenPlace), or takes the handle it still holds on the unit there (the
  // search's); only a link that was never given a place (a driver made outside a search) finds
  // unit `index` (FindUsbDev). Returns the model open, -1 when the link is not open.
  int OpenDevice(int index);

  // Takes the unit `from` knows (place, model, held handle, pipes); `from` knows none after. A
  // link that knows no place hands nothing.
  void TakeUnit(CUSB& from);

  // The link's unit came back as a new device (it restarted, or left firmware-download mode):
  // finds it among the units listed now that `before` (a listing taken before it left) did not
  // list and no other link knows, as the one of them whose descriptor says `model`. Opens it and
  // knows it at that place (true); with none, or more than one (which is whose cannot be told),
  // the link stays as it was, closed (false). Nothing is sent to any unit.
  bool FindReturned(ModelCode model, const std::vector<std::shared_ptr<const qlt::usb::UnitPlace>>& before);
  // Another live link knows the unit at `place`.
  bool KnownElsewhere(const qlt::usb::UnitPlace& place) const;
  // Releases the interface and the device; harmless when closed. Returns true. The model and
  // place the link knows stay.
  bool CloseUsbDev();

  // The link's unit is the one a search found at `place` with model `model`: every later open
  // opens that place and takes only that unit of that model. Clears Gone.
  void SetPlace(std::shared_ptr<const qlt::usb::UnitPlace> place, ModelCode model);
  const std::shared_ptr<const qlt::usb::UnitPlace>& Place() const { return m_place; }
  // The unit found at the link's place has left it (pulled, or pulled and plugged in again,
  // which makes it a new unit): from then on the link opens nothing and sends nothing, until
  // a search gives it a place again. Asked of the open unit (Answers), or of the unit at its
  // place when the link is closed (the backend's Holds); a link that knows no place is gone
  // only once an open of it found so (a unit listed at the index that answers "no device").
  bool Gone();
  // The last open of the link's place found its unit there but could not open it: another
  // program holds it, or the user may not open it. The unit is not gone, and a later open may
  // succeed.
  bool Refused() const { return m_refused; }
  // The link is open, or it was open and a reopen after a transfer given up failed (the unit may
  // still stream): a stop still has to reach the unit, and one that cannot is a failed stop.
  bool OpenOrLost() const { return IsOpen() || m_lost; }

  // The link is open for requests: the interface is initialised and the unit's model was
  // recognised. No request goes to a unit that is not open in this sense.
  bool IsOpen() const;
  // Reopens a closed link at its place when not streaming; true when open afterwards.
  bool ReopenIfClosed();
  // The unit behind the open link still answers a standard request (its device descriptor):
  // false when the link is closed or the unit has left the bus.
  bool Answers();

  // Runs m_setupPacket with m_setupData (reopening a closed link when not streaming) as a call of
  // its own on the link's queue, as UsbVendorCmdRead does; true when the transfer completed,
  // whatever it moved.
  [[nodiscard]] bool UsbControlTransfer(uint32_t* transferred);
  // Vendor IN request (0xC0), a call of its own on the link's queue (see SendStep), played at once
  // behind what is pending, even inside an output call: its reply is read now. False when the
  // transfer fails, it was withdrawn, or length > 0 and no byte came. The bytes that came go to
  // *transferred when given; without it a reply shorter than `length` is a failed one too (traced).
  [[nodiscard]] bool UsbVendorCmdRead(uint8_t request, uint16_t value, uint16_t index, uint16_t length, uint8_t* data,
                        uint32_t* transferred = nullptr);
  // A vendor IN request whose reply only says the unit took it (a family's set request): as
  // UsbVendorCmdRead without a count (a short reply fails), but a step of the unit's send, as
  // UsbVendorCmdWrite is (see SendStep). The reply is not kept.
  [[nodiscard]] bool UsbVendorSetRequest(uint8_t request, uint16_t value, uint16_t index, uint16_t length);
  // Vendor OUT request (0x40), traced with its data bytes. False when the transfer fails or
  // fewer than `length` data bytes went out. A step of the unit's send (see SendStep).
  [[nodiscard]] bool UsbVendorCmdWrite(uint8_t request, uint16_t value, uint16_t index, uint16_t length, uint8_t* data);
  // One synchronous bulk IN read (not while streaming: then true without reading); the bytes
  // that came go to *transferred when given.
  [[nodiscard]] bool UsbDataReadPipe(int length, uint8_t* buffer, uint32_t* transferred = nullptr);
  // Drops what the unit queued on the bulk IN pipe before a start (stale bytes of an earlier or
  // failed start): reads until one brings no byte or a short wait (kDrainWaitMs) ends without
  // one, at most kDrainMaxBytes and kDrainMaxMs (a unit that still streams ends it there).
  // Nothing while the reader thread runs or the link is closed. Returns the bytes dropped.
  uint32_t DrainInPipe();
  // length / chunk synchronous reads of 512 (packet size 512) or 128 bytes; *total sums them.
  [[nodiscard]] bool UsbDataReadPipeChunked(unsigned length, uint8_t* buffer, int* total);
  // Bulk OUT of max(count, m_maxPacketSize) bytes: `count` bytes of `data`, zeros after. A step
  // of the unit's send (see SendStep). False when the link is closed, the write fails, it was
  // withdrawn (not taken by its call's deadline), or the unit's stream ended (nothing goes out
  // after a failed queued write until the reader is stopped).
  [[nodiscard]] bool UsbDataWritePipe(unsigned count, const uint8_t* data);
  // The unit's stream ended since the reader started (a queued write failed, or the reader
  // ended): until the reader is stopped every output call to the unit gives 31 and sends nothing,
  // nor does a write; requests of other calls (a stop, a set-up, a read) still go out, from the
  // caller's thread, as with no reader.
  bool StreamEnded() const { return m_queue.Ended(); }
  // Steps are queued or under way on the link (a pause not over included).
  bool StepsPending() const { return m_queue.Busy(); }
  // Where in the stream the last bulk write that went out was taken by the unit: the stream's
  // bytes (m_bytesReceived) the unit had sampled by then, so what the write changes shows from
  // the scan that starts there on, and no byte before it was sampled after the unit took the
  // write. Stamped by the step that carried the write, as it ends (StampWrite): with no reader
  // running, the bytes received (none is added meanwhile); with one, where the device side says
  // what the unit held when it took the write (the emulated bus), at once, from the bytes
  // received and those; else (a real unit, whose buffer holds about one transfer) once the
  // reader's first short transfer after the write drained the unit's buffer, so late by what the
  // unit sampled until then. Empty until then. Read it once the write is known to have gone out:
  // a read while it is empty may take every byte received so far as sampled before the write.
  // Its stream's counters are the ones in force at the write (a start, or a pause with its
  // resume, restarts them).
  std::optional<int64_t> LastWriteStreamBytes() const {
    const int64_t at = m_writeSentAt.load(std::memory_order_acquire);
    return at == kStampPending ? std::nullopt : std::optional<int64_t>(at);
  }

  // --- Calls ---
  // Every request to the unit and every bulk write is a step of a call on the link's queue
  // (CStepQueue), played in order by the link's reader while it runs, else inside the call's end
  // by the thread that ends it (the caller, or a player of the link's own in a call over several
  // units, see EndOutputCalls): one path either way. While the reader runs, a request of a call
  // that is not an output call is played by its caller too when it reaches it first (its reply
  // or a stop is wanted now, and the reader may be held in a read). An output call (a fire, a level, the digital word) is a
  // list of steps per unit, whether it reaches one unit or several: OpenOutputCall begins it on
  // the link; every step its send makes (requests and bulk writes) is held and returns true;
  // HandOutputCall hands them over at once under the call's one deadline; EndOutputCall
  // plays or waits for them and gives the call's outcome on this link, the first failure among its
  // own steps. No step of the call goes out on the link after one of it failed. Once the unit's
  // stream ended (StreamEnded) every step of an output call is withdrawn with 31 and nothing is
  // sent. A call that ends early (AbandonOutputCall) never sends a step later. A step sent
  // outside an output call is a call of its own, ended before its send returns.
  void OpenOutputCall();
  // The unit's pause after the step its send queued last: the next step is due `ms` after the end
  // of that step (pauses in a row add up). Nobody sleeps for it while the reader runs: the reader
  // reads on until the next step is due. With no reader the thread that plays the link's steps
  // waits it out before the next one.
  void PauseBetweenSteps(uint32_t ms);
  // The step the call's send queued last is one from which the unit plays what the call asked
  // (CStepQueue::MarkSwitch): once the call's last such step went out, a step after it that does
  // not go out does not make the call's outcome on this link a failure. Nothing outside a call.
  void MarkSwitchStep();
  // When the last step the call holds on this link is due, its pauses counted and its transfers
  // taken as instant; now when it holds none. The call's deadline is kQueuedWriteWaitMs past the
  // latest of these over its units (CallDeadline).
  uint64_t CallLastDueUs() const;
  // Hands the steps the call holds on this link over, all at once, with the call's one deadline
  // on the library's clock. A call over several units does so on every unit's link
  // before it waits for any, so that whether a step is withdrawn does not depend on the units'
  // order. Steps that find the reader ended never go out (31).
  void HandOutputCall(uint64_t deadlineUs);
  // Ends the call on this link: hands over what is still held unless HandOutputCall did (its
  // deadline: CallDeadline of its own last step's due time), then plays or waits for the call's steps
  // until the deadline (those not taken by then are withdrawn, the one taken is waited for to its
  // end). 0 when every step went out; else the first failure among the call's own steps: 9 for a
  // refused request, 31 for a write that failed, a step withdrawn or refused because the stream
  // ended.
  int EndOutputCall();
  // Ends the output call on every link of `links` (null: none) side by side, each link's steps
  // played as its reader plays them: a link whose reader runs is waited for, and every link with
  // no reader and steps to play plays them on a player thread of its own (the caller's thread is
  // the player of one of them). So one slow unit never spends another unit's share of the
  // call's deadline, and no outcome depends on the links' order. Every player has ended when it
  // returns. Each link's status (EndOutputCall), in the order of `links`.
  static std::vector<int> EndOutputCalls(const std::vector<CUSB*>& links);
  // Ends the call early, without a wait (a failure left the call): what it held or queued never
  // goes out; a step under way ends as it ends.
  void AbandonOutputCall();
  // Between OpenOutputCall and the call's end: a write sent now is known to have gone out only
  // at the call's end.
  bool OutputCallOpen() const { return m_queue.OpenCall() != 0; }

  // Resets the ring's counters (the read side to `startOffset`, 0 or more), sets the read size
  // from the rate and starts the reader thread (stopping a live one first). The ring is made,
  // zeroed, at the link's first start and kept for later ones: a read takes only bytes the new
  // stream has put in, so nothing of an earlier stream can come out. 0, or 23 when the ring or
  // the thread cannot be made.
  int StartRecordingDataFromDevice(int bytesPerSecond, int startOffset);
  // Stops the reader thread (abort of the blocked read, join). Returns 0.
  int Stop();

  // Pause and resume of a running stream (drivers' PauseSampling / ResumeSampling). While
  // paused the reader idles and keeps its write side at 0; a bulk read already in flight when
  // the pause began is discarded when it ends, whether it brings bytes or times out on the
  // quiet unit, so neither stale bytes nor a pause longer than the pipe timeout can reach
  // the ring or end the stream. Resume restarts the read side at 0 and lets the reader go on.
  void PauseStream();
  void ResumeStream();

  // Bulk IN read size for a stream rate, by the link's current packet size.
  uint16_t ReadSizeFor(int bytesPerSecond) const;

  // --- Reading the ring (drivers use only these) ---

  // Unread bytes in the ring (m_bytesReceived - m_bytesConsumed, acquire); 0 when negative.
  int64_t BytesAvailable() const;
  // A read waiting on this link wants the reader thread to signal the arrival once `unread`
  // unread bytes are in the ring (qlt::core::SignalArrival); below 0: no read waits. Arrivals
  // short of that wake nobody.
  void WakeReadAt(int64_t unread);
  // Disarms the link's wake mark as a read's wait ends, however it ends (its thread ended
  // inside the wait too).
  struct WakeMarkDisarm {
    CUSB* link;
    ~WakeMarkDisarm() {
      if (link != nullptr) link->WakeReadAt(-1);
    }
  };
  // The arrival a read asked for with WakeReadAt is in, or the reader has ended: what a read
  // waiting on several links at once looks at (atomics only, as WaitForArrival's condition).
  bool ReadWakeDue() const;
  // Waits up to `us` microseconds on the process clock until `unread` unread bytes are in the
  // ring, waking as soon as the reader publishes them; false when they are not in by then or
  // the reader has ended. For a start's own wait: other exports' interrupts do not end it.
  bool WaitForBytes(int64_t unread, uint64_t us);

  struct ScanCopy {
    uint32_t scans = 0;         // whole scans copied to the destination
    bool overrun = false;       // the host fell a ring behind: unread bytes were lost
    uint64_t skippedBytes = 0;  // bytes dropped from the read side by the overrun
  };
  // Copies whole scans of `bytesPerScan` bytes out of the ring into `dest`: at most
  // `maxScans`, at most destCapacity / bytesPerScan, at most the whole scans available.
  // A partial scan stays in the ring for the next call. The copy is at most two memcpy (the
  // 24-bit wrap) and advances m_readIndex and m_bytesConsumed by the bytes copied.
  // Overrun: when the unread bytes exceed what the ring can hold intact (the reader thread has
  // overwritten, or may be overwriting, bytes not yet read), nothing is copied: the read side
  // skips forward by whole scans to the newest scan boundary, a trace line is written and
  // the result has overrun = true and scans = 0. Data after the gap is read by the next call.
  // bytesPerScan 0, a null destination or a ring that was never allocated copy nothing.
  ScanCopy CopyScansFromRing(uint8_t* dest, size_t destCapacity, uint32_t bytesPerScan, uint32_t maxScans);

  // Counts EVT_USB_ERROR events posted by reader threads of this link.
  uint32_t ErrorEventsPosted() const { return m_errorEventsPosted.load(std::memory_order_acquire); }

  // --- Fields (names as the drivers use them) ---
  std::atomic<bool> m_running{false};        // the reader thread is to run; cleared to stop it
  std::atomic<bool> m_threadStopped{true};   // the reader thread has ended (or never started)
  uint16_t m_maxPacketSize = 64;             // bulk packet size; high-speed drivers set 512
  uint8_t m_moduleCommands = 0;              // the base unit accepts sensor-module commands
  uint8_t m_newModuleProtocol = 0;           // module commands and blocks go as one request 0x96
  std::thread m_thread;                      // the reader thread while it is joinable
  ModelCode m_deviceType = kNoModel;         // model of the link's unit, found by the search
  int m_deviceIndex = -1;                    // the unit's USB index when it was found
  qlt::platform::ZeroedBuffer m_ringBuffer;  // RING_BYTES + GUARD_BYTES from the first start on
  std::atomic<uint32_t> m_threadError{0};    // 17 after the reader thread failed on a pipe, until the next start
  int m_bytesPerFrame = 0;                   // bytes of one scan including decimation
  UsbSetupPacket m_setupPacket{};            // the control request to perform
  uint8_t* m_setupData = nullptr;            // its data buffer
  bool m_winUsb = false;                     // the interface on m_fileHandle is initialised
  std::shared_ptr<qlt::usb::UsbDevice> m_fileHandle;  // the opened unit; null = closed
  uint8_t m_inPipe = kDefaultInPipe;
  uint8_t m_outPipe = kDefaultOutPipe;
  std::atomic<uint32_t> m_readIndex{0};      // consumer index into the ring, below 2^24
  std::atomic<uint32_t> m_writeIndex{0};     // producer index into the ring, below 2^24
  std::atomic<int64_t> m_bytesReceived{0};   // bytes put into the ring since the start
  std::atomic<int64_t> m_bytesConsumed{0};   // bytes taken from the ring since the start
  uint16_t m_readSize = 128;                 // bytes asked of one bulk IN read
  std::atomic<bool> m_paused{false};         // the thread idles instead of reading
  bool m_deviceOpen = false;                 // the interface is open and kept open

 private:
  // Opens the link's place: the unit found there, of the model known, or nothing. Returns the
  // model opened, -1 when none (Gone when the unit has left the place).
  ModelCode OpenPlace();
  // Forgets the unit the link knew (model, place, gone) and closes it: a search starts afresh.
  void ForgetUnit();
  // Sets m_place where other links' KnownElsewhere reads it.
  void KnowPlace(std::shared_ptr<const qlt::usb::UnitPlace> place);
  // Sets the pipes' time-outs on a link just opened (traced when they cannot be set).
  void SetPipeTimeouts();
  // Opens the unit at `place` (listed at `index`) for FindUsbDev.
  ModelCode OpenFound(qlt::usb::UsbBackend& backend, std::shared_ptr<const qlt::usb::UnitPlace> place, int index,
                      bool keepOpen);

  std::shared_ptr<const qlt::usb::UnitPlace> m_place;  // where the unit was found; null: not yet
  bool m_gone = false;                                 // the unit has left m_place
  bool m_refused = false;                              // the last open of m_place was refused
  bool m_lost = false;                                 // closed by a reopen that failed (OpenOrLost)
  void ReaderBody(std::shared_ptr<qlt::usb::UsbDevice> device, uint8_t* ring);
  // The reader's last step: it runs no more, and a write queued for it fails.
  void EndReader();
  // Ends a live reader: clear the running flag, abort its blocked read, join.
  void StopReader();
  bool ReadPipeSync(uint8_t* buffer, uint32_t length, uint32_t* transferred);
  // One step of the unit's send. In an output call: held (true), or refused (false, nothing sent:
  // a step of the call was refused before it on this link). Outside one: a call of its own, ended
  // at once (RunCall); true when it went out, its reply in `step`.
  bool SendStep(CStepQueue::Step& step);
  // A request as a call of its own, played at once behind what is pending (see UsbVendorCmdRead):
  // true when it went out with at least `least` data bytes; an IN reply goes to `data`, what the
  // transfer moved to *transferred, whether it completed to `took`.
  bool Request(const UsbSetupPacket& setup, uint8_t* data, uint16_t least, uint32_t* transferred, bool& took);
  // Hands `call` over with `deadlineUs` (unless it was handed over): the one place a call's
  // deadline is set. Wakes the reader's read when it got steps to play.
  void Hand(uint64_t call, uint64_t deadlineUs);
  // Ends `call` on this link: handed over with the CallDeadline of its own last step unless it
  // was, played by the reader while one runs, else by the thread that ends it. Its status; its
  // steps go to `steps` when given.
  int RunCall(uint64_t call, std::vector<CStepQueue::Step>* steps = nullptr);
  // Plays one step on `device` (the reader's, `onReader`, or the caller's with no reader running),
  // to its transfer's end. A bulk write that went out is stamped (StampWrite); on the reader,
  // `stampPending` is set when the device side cannot say what it held. True when it went out.
  bool PlayStep(qlt::usb::UsbDevice& device, uint8_t outPipe, CStepQueue::Step& step, bool onReader,
                bool& stampPending);
  // Plays a step on the caller's thread (no reader): the link's own device, reopened for a request.
  bool PlayOnCaller(CStepQueue::Step& step);
  // With no reader running, closes and reopens the link when its device holds a transfer it gave
  // up: the close ends it. Called where no other reference to the device is held.
  void ReopenIfTransfersOut();
  // Sets LastWriteStreamBytes: the one place it is written.
  void StampWrite(int64_t at) { m_writeSentAt.store(at, std::memory_order_release); }

  std::shared_ptr<qlt::usb::UsbDevice> m_threadDevice;  // the reader's device while it lives
  uint8_t m_threadInPipe = kDefaultInPipe;               // pipes the reader was started with
  uint8_t m_threadOutPipe = kDefaultOutPipe;
  std::atomic<uint32_t> m_errorEventsPosted{0};
  // The link's calls and their steps.
  CStepQueue m_queue;
  static constexpr int64_t kStampPending = -1;
  std::atomic<int64_t> m_writeSentAt{0};  // LastWriteStreamBytes, or kStampPending
  std::atomic<uint32_t> m_pauseEpoch{0};  // bumped by every pause and resume
  // The pause epoch whose restart the write side has made: until it catches up with a resume,
  // the read side's counters (reset by the resume) and the write side's (reset by the reader)
  // belong to different streams, and no byte is available.
  std::atomic<uint32_t> m_resetEpoch{0};
  std::atomic<int64_t> m_wakeAtBytes{INT64_MAX};  // m_bytesReceived at which a waiting read wakes
};
