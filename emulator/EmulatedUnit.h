#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Clock.h"
#include "platform/usb/UsbBackend.h"

namespace qlt::emu {

class ModulePortBank;
class EmulatedUnit;

// The sync cable of a bus: a unit that starts as a master (or alone) sends a sync on it, and
// every other unit on it whose start waits for the sync starts its stream at that instant, so
// that scan i of every unit of a chain is the same instant. The bus holds the line and gives
// it to its units; the line only looks at them.
class SyncLine {
 public:
  void Connect(const std::shared_ptr<EmulatedUnit>& unit);
  void Pulse(const EmulatedUnit* from, uint64_t atUs);

 private:
  std::mutex m_mutex;
  std::vector<std::weak_ptr<EmulatedUnit>> m_units;
};

// The start values a slave of a sync chain starts with: 2 and 3 (a middle or the last slave;
// the families that send the sync mode and those that send the sync role agree on these). 0
// starts a unit alone, 1 a master.
bool IsSlaveSyncValue(uint16_t syncValue);

// One control request as the unit saw it.
struct ControlRecord {
  uint8_t requestType = 0;
  uint8_t request = 0;
  uint16_t value = 0;
  uint16_t index = 0;
  uint16_t length = 0;
  std::vector<uint8_t> data;   // data stage of an OUT request (host to unit)
  std::vector<uint8_t> reply;  // bytes the unit returned to an IN request
  bool ok = false;             // the request succeeded
  uint32_t transferred = 0;
  uint64_t bulkOutBefore = 0;  // bulk OUT transfers the host had made before it (taken or failed)
  uint64_t atScan = 0;         // the stream's scans sampled before the unit took it
  uint64_t atUs = 0;           // the platform clock's time at which the unit took it
  std::thread::id thread;      // the host thread that made the transfer
};

// One bulk OUT transfer as the unit received it.
struct BulkOutRecord {
  uint8_t pipe = 0;
  std::vector<uint8_t> data;
  uint64_t atScan = 0;  // the stream's scans sampled before the unit took it
  uint64_t atUs = 0;    // the platform time at which the unit took it
};

// A control handler gets the setup packet and the data stage (wLength bytes: the host's
// bytes for OUT, the reply buffer for IN) and returns the bytes transferred, or a negative
// value to fail (stall) the request.
using ControlHandler = std::function<int32_t(const usb::UsbSetupPacket& setup, uint8_t* data)>;
constexpr int32_t kStall = -1;

// The bulk pipes (endpoint addresses) of a unit's interface. A unit accepts bulk transfers
// on these two only; a transfer or reset on any other pipe fails.
struct BulkPipes {
  uint8_t in = 0x81;
  uint8_t out = 0x02;
  bool operator==(const BulkPipes&) const = default;
};
// The maker's endpoint layout for a product id: most units have IN 0x81 and OUT 0x02.
BulkPipes BulkPipesOf(uint16_t productId);

// How long a host's control or bulk OUT transfer may take, and whether the host cancelled it:
// a slow transfer (SlowControl, SlowBulkOut) that has not ended by its time-out, that the host
// cancels, or whose unit leaves the bus meanwhile, fails at once, and the unit takes none of it.
struct TransferLimit {
  uint32_t timeoutMs = 0;                        // 0: none
  const std::atomic<bool>* cancelled = nullptr;  // none when null
  uint64_t cancelAtUs = UINT64_MAX;              // the host cancels it then (platform clock)
  // The host has cancelled the transfer.
  bool Cancelled() const;
};

// How a started stream produces scans.
enum class StreamPacing {
  kPaced,     // scans fall due at the set rate on the platform clock
  kUnpaced,   // every read is filled at once (benchmarks)
  kOnDemand,  // only scans pushed by PushScans
};

// Faults a control request can be given.
enum class ControlFault {
  kFail,        // the request fails (stall)
  kZeroLength,  // the request succeeds but transfers no byte
  kShort,       // the request succeeds but transfers only the first byte of its reply
  kUnplug,      // the unit leaves the bus as the request reaches it: the request fails
};

// The device side of one unit: what it does on the wire. A family's emulated unit derives
// from this class, fills the control table in its constructor (OnControl), starts and stops
// the stream from its request handlers (StartStream/StopStream), lays out scans in
// ProduceScans and decodes bulk OUT transfers in OnBulkOut.
//
// Thread-safe: one recursive mutex guards the unit; handlers, ProduceScans and OnBulkOut run
// under it, so a family's own state touched only from them needs no further locking.
//
// A unit paces virtual time: the virtual clock moves on only once the thread reading the unit
// has taken what the time so far brought (or waits on the clock, or has gone), so a reader the
// scheduler starves delays the test instead of missing a bound the driver keeps on the clock.
class EmulatedUnit : public std::enable_shared_from_this<EmulatedUnit>, private platform::Pacer {
 public:
  explicit EmulatedUnit(uint16_t productId, uint16_t maxPacketSize = 64);
  virtual ~EmulatedUnit();
  EmulatedUnit(const EmulatedUnit&) = delete;
  EmulatedUnit& operator=(const EmulatedUnit&) = delete;

  // Identity.
  uint16_t ProductId() const;
  uint16_t MaxPacketSize() const;
  void SetMaxPacketSize(uint16_t size);  // 64 (full speed) or 512 (high speed)
  usb::DeviceDescriptor Descriptor() const;
  // The unit's bulk pipes, from its product id (a replug with another id changes them).
  BulkPipes Pipes() const;

  // The logs of control requests and bulk OUT transfers keep the last kLogLimit of each, so a
  // long-running host on the emulated bus does not grow them without bound.
  static constexpr size_t kLogLimit = 4096;

  // Control requests. A handler registered for (bmRequestType, bRequest) answers them;
  // without one, HandleControl decides (default: stall).
  void OnControl(uint8_t requestType, uint8_t request, ControlHandler handler);
  std::vector<ControlRecord> Requests() const;  // the last kLogLimit, oldest first
  size_t RequestCount() const;                  // requests in the log
  void ClearRequests();
  // Requests with this request number (any type), in order.
  std::vector<ControlRecord> RequestsFor(uint8_t request) const;

  // Bulk IN, scripted: each block is sent as packets of the max packet size; a block whose
  // size is not a multiple of it ends in a short packet, which ends the host's read.
  void QueueIn(std::vector<uint8_t> block);
  // Drops the scripted packets the host has not read (a unit that starts sampling).
  void DropQueuedIn();
  // Scripted packets the host has not read yet.
  size_t PendingInPackets() const;
  // Bulk IN, streamed: scans of bytesPerScan bytes at scansPerSecond, from ProduceScans.
  // Family units call these from their start and stop request handlers.
  void StartStream(uint32_t bytesPerScan, double scansPerSecond);
  // A start request that carries a sync value: a slave's (IsSlaveSyncValue) waits for the sync
  // another unit sends (StartStreamOnSync); any other starts the stream now (none when
  // bytesPerScan is 0) and sends the sync from this instant.
  void StartInSyncMode(uint16_t syncValue, uint32_t bytesPerScan, double scansPerSecond);
  // The stream starts at the next sync another unit on the bus sends.
  void StartStreamOnSync(uint32_t bytesPerScan, double scansPerSecond);
  // Sends the sync at platform time atUs when the control request under way ends.
  void SendSync(uint64_t atUs);
  void StopStream();  // also forgets a start waiting for the sync
  bool Streaming() const;
  bool WaitingForSync() const;
  // The platform clock's time at which the running stream started (its scan 0).
  uint64_t StreamStartUs() const;
  // The sync line of the bus the unit is on (the bus connects it).
  void SetSyncLine(std::shared_ptr<SyncLine> line);
  // A sync from another unit, sent at platform time atUs.
  void OnSyncPulse(uint64_t atUs);
  // Changed while streaming, the stream carries on from the scans produced so far.
  void SetPacing(StreamPacing pacing);
  StreamPacing Pacing() const;
  // On-demand pacing: makes `scans` more scans available now.
  void PushScans(uint64_t scans);
  uint64_t ScansProduced() const;
  // The scan the running stream is at now: the scans pushed (on demand), due by the clock
  // (paced) or produced (unpaced). Units that act at a moment of the stream (a tone, a
  // stimulus) start there.
  uint64_t StreamNow() const;
  // Bulk IN bytes the host has read since construction.
  uint64_t BytesRead() const;
  // Bulk IN bytes the host has read and come back for more after: a reader thread has handed
  // them on before its next read begins.
  uint64_t BytesHandedOn() const;
  // A host's bulk IN read is under way: a reader thread is inside a read, not between two.
  bool HostReading() const;
  // The host has read every scan of the stream due by now (true when not streaming).
  bool HostCaughtUp() const;
  // The host has read every stream scan before scan `scan` (true when not streaming): on a
  // stream paced in real time, where the scans due by now run ahead of any reader, the scans due
  // at an instant taken before.
  bool HostReadThrough(uint64_t scan) const;
  // The platform times at which the host's bulk IN reads that ended well began and ended, the
  // last kLogLimit, oldest first: between two of them the host was not reading.
  std::vector<std::pair<uint64_t, uint64_t>> ReadSpans() const;

  // Bulk OUT capture: the last kLogLimit transfers, in order.
  std::vector<BulkOutRecord> BulkOut() const;
  void ClearBulkOut();

  // Fault injection.
  // The nth control request from now (1 = the next one) gets the fault.
  void FaultControlAfter(uint32_t nth, ControlFault fault);
  // The next `times` control requests with this request number get the fault; with
  // `indexLowByte` (0-255) only those whose index has that low byte.
  void FaultRequest(uint8_t request, ControlFault fault, uint32_t times = 1, int indexLowByte = -1);
  // The nth bulk OUT transfer from now (1 = the next one) and every later one fail: the unit
  // takes none of their bytes (neither captured nor decoded). 0 lifts the fault.
  void FailBulkOutFrom(uint32_t nth);
  // The nth bulk OUT transfer from now (1 = the next one) takes `us` on the platform clock: the
  // unit takes its bytes as the transfer ends, and streams on meanwhile. A transfer whose time-out
  // comes first fails at it, and the unit takes none of its bytes.
  void SlowBulkOut(uint32_t nth, uint64_t us);
  // Every control request from now takes `us` on the platform clock: the unit takes it as the
  // transfer ends, and streams on meanwhile (a request whose time-out comes first fails at it,
  // untaken). 0 lifts it.
  void SlowControl(uint64_t us);
  // The slow transfers (SlowBulkOut, SlowControl) under way now, not yet ended.
  uint32_t SlowTransfersUnderWay() const;
  // Every control request from now waits in `hold` (outside the unit's lock) before the unit takes
  // it; the unit samples on meanwhile, and virtual time counts its reader as settled. A hold that
  // returns false ends the request untaken, as a transfer the host cancelled. Null lifts it.
  using ControlHold = std::function<bool(const TransferLimit& limit)>;
  void HoldControl(ControlHold hold);
  // Runs `notice` (outside the unit's lock) as each control request or bulk OUT transfer of the
  // host reaches the unit, before the unit takes it. Null lifts it.
  void NoticeRequests(std::function<void()> notice);
  // Lifts every control request fault not yet met.
  void ClearControlFaults();
  // Bulk OUT transfers the host has made since construction, taken or failed.
  uint64_t BulkOutAttempts() const;
  // After `bytes` more bulk IN bytes the IN pipe fails (halted until the host resets it).
  void PipeErrorAfter(uint64_t bytes);
  // A silent unit sends no bulk IN data (reads wait for their timeout).
  void SetSilent(bool silent);
  // From the moment the unit takes the nth bulk OUT transfer from now (1 = the next one), its bulk
  // IN pipe answers no read for `us` on the platform clock: the unit samples on and holds what it
  // sampled (it has bytes ready), and sends it once the stall is over. 0 lifts the fault.
  void StallReadsAfterBulkOut(uint32_t nth, uint64_t us);
  // The unit is silent until the platform clock reaches `atUs`; then it sends what it sampled
  // meanwhile and streams on.
  void SilentUntil(uint64_t atUs);
  // The unit is silent from `fromUs` until `untilUs` on the platform clock, beside any other
  // silence: it samples on and sends what it sampled meanwhile once the window is over. Windows
  // add up; those over are forgotten.
  void SilentBetween(uint64_t fromUs, uint64_t untilUs);
  // Unplug: the unit leaves the bus; handles opened before fail every call.
  void Unplug();
  // Replug, with another product id when given; handles opened before stay dead.
  void Replug(std::optional<uint16_t> productId = std::nullopt);
  bool Plugged() const;
  uint64_t Generation() const;  // grows on every unplug and replug
  // The recording a playback source replays; empty for every other unit.
  virtual std::string PlaybackPath() const { return {}; }
  // The module ports of a base unit for plug-in sensor modules; null for every other unit.
  virtual ModulePortBank* Modules() { return nullptr; }
  // A unit waiting in firmware-download mode, and the image a download gives it (true when
  // it took the image). Only such units take one.
  virtual bool InFirmwareDownload() const { return false; }
  virtual bool TakeFirmwareImage(const std::vector<uint8_t>& /*image*/) { return false; }

  // Host side, used by the emulated bus's device handles.
  struct HostPipeState;  // per-handle abort flags
  bool HostDescriptor(uint64_t generation, usb::DeviceDescriptor& out) const;
  bool HostControl(uint64_t generation, const usb::UsbSetupPacket& setup, uint8_t* data, uint32_t* transferred,
                   const TransferLimit& limit = {});
  bool HostRead(uint64_t generation, const HostPipeState& host, uint8_t pipe, uint8_t* buffer, uint32_t length,
                uint32_t timeoutMs, uint32_t* transferred);
  bool HostWrite(uint64_t generation, uint8_t pipe, const uint8_t* data, uint32_t length, uint32_t* transferred,
                 const TransferLimit& limit = {});
  bool HostResetPipe(uint64_t generation, uint8_t pipe);
  // The unit's interface, as usbfs has it: one open handle holds it at a time (a handle of an
  // earlier generation holds it no more). False when another handle holds it, or the unit of
  // `generation` has gone. A handle releases it as it closes.
  bool HostClaim(uint64_t generation);
  void HostRelease(uint64_t generation);
  // No bulk IN byte is ready now: nothing scripted, no unread or due stream scan (or silent).
  bool HostNothingToRead(uint64_t generation, uint8_t pipe) const;
  // The bulk IN bytes the unit held unread when it took the last bulk OUT transfer, less those
  // the host has read since.
  bool HostHeldWhenWriteTaken(uint64_t generation, uint8_t pipe, uint64_t* bytes) const;
  void WakeReaders();
  // The host wants its read of `pipe` back (a step waits for the reading thread): see
  // HostPipeState::woken. A wake from another thread than the reader holds virtual time back until
  // the reader has come back from its read and into the next one (Poll).
  void HostWakeRead(const HostPipeState& host, uint8_t pipe);

 protected:
  // Answers a request no handler is registered for; default: stall.
  virtual int32_t HandleControl(const usb::UsbSetupPacket& setup, uint8_t* data);
  // Writes `count` scans from scan number `firstScan` on into `out` (count * bytesPerScan
  // bytes, zeroed). Default: zeros.
  virtual void ProduceScans(uint64_t firstScan, size_t count, uint8_t* out);
  // Sees every bulk OUT transfer after it was captured.
  virtual void OnBulkOut(uint8_t pipe, const uint8_t* data, size_t length);
  // Called with the lock held when the unit is unplugged (family units may reset state).
  virtual void OnUnplug();

  // The unit's lock, for family units that touch their state from test threads.
  std::recursive_mutex& Mutex() const { return m_mutex; }

 private:
  struct InPacket {
    std::vector<uint8_t> bytes;
    size_t offset = 0;
  };
  bool Alive(uint64_t generation) const;
  // A slow transfer of `us` (TakesTransfer), counted in SlowTransfersUnderWay while it lasts.
  bool TakesSlowTransfer(uint64_t generation, uint64_t us, const TransferLimit& limit);
  // The unit sends no bulk IN data now (SetSilent, SilentUntil, SilentBetween).
  bool Quiet() const;
  bool ReadLocked(std::unique_lock<std::recursive_mutex>& lock, uint64_t generation, const HostPipeState& host,
                  uint8_t pipe, uint8_t* buffer, uint32_t length, uint32_t timeoutMs, uint32_t* transferred);
  State Poll(bool forWait) final;
  // Starts the stream with scan 0 at startUs.
  void BeginStream(uint32_t bytesPerScan, double scansPerSecond, uint64_t startUs);
  // The stream's scans due now: sampled by the clock (paced), pushed (on demand), or all
  // (unpaced).
  uint64_t ScansDue() const;
  // Builds the stream's scans from the next unbuilt one up to (not including) scan `due`.
  void ProduceScansUpTo(uint64_t due);
  // Produces due stream scans until `wanted` unread stream bytes exist (or none are due).
  void ProduceDue(size_t wanted);
  // Builds every scan sampled by now (paced or on demand), so that what a host request changes
  // from this instant on (an output's level, the digital lines) shows only in later scans, as on
  // a unit that samples while the host is not reading. At most kSampledBytesLimit unread bytes.
  void ProduceSampledScans();
  static constexpr size_t kSampledBytesLimit = size_t(16) << 20;
  // Bulk IN bytes that may still go out before an injected pipe error.
  size_t InLimit(size_t wanted) const;

  mutable std::recursive_mutex m_mutex;
  std::atomic<uint32_t> m_slowUnderWay{0};
  std::optional<uint64_t> m_claimedIn;  // the generation of the handle that holds the interface
  std::condition_variable_any m_wake;
  uint16_t m_productId;
  uint16_t m_maxPacketSize;
  std::map<std::pair<uint8_t, uint8_t>, ControlHandler> m_handlers;
  std::deque<ControlRecord> m_requests;
  std::deque<BulkOutRecord> m_bulkOut;

  std::deque<InPacket> m_scripted;
  std::vector<uint8_t> m_streamBuf;  // produced stream bytes; those from m_streamOff on are unread
  size_t m_streamOff = 0;
  bool m_streaming = false;
  bool m_startOnSync = false;  // a stream waits for the sync line
  std::optional<uint64_t> m_syncPendingAt;  // a sync to send when the request ends
  std::shared_ptr<SyncLine> m_syncLine;
  StreamPacing m_pacing = StreamPacing::kPaced;
  uint32_t m_bytesPerScan = 0;
  double m_scansPerSecond = 0;
  uint64_t m_streamStartUs = 0;
  uint64_t m_scansProduced = 0;
  uint64_t m_scansPushed = 0;
  uint64_t m_bytesRead = 0;
  uint64_t m_bytesHandedOn = 0;  // m_bytesRead when the host's latest bulk IN read began
  std::deque<std::pair<uint64_t, uint64_t>> m_readSpans;  // ReadSpans
  // What the unit held unread when it took the last bulk OUT transfer, and m_bytesRead then.
  uint64_t m_heldAtWrite = 0;
  uint64_t m_readAtWrite = 0;
  // The thread reading the unit (until a read fails or the stream stops), and the reads under way.
  std::shared_ptr<const platform::ThreadMark> m_reader;
  int m_readersInside = 0;
  // A started stream waits for its reader's first read until then (real time): the host starts
  // its reader thread after the start request, and a thread not yet scheduled has not read. A
  // timed wait of the host (for the first scans) waits for that read; a sleep does not.
  std::optional<std::chrono::steady_clock::time_point> m_firstReadBy;
  static constexpr std::chrono::milliseconds kFirstReadLimit{500};
  // Another thread woke the reader's read of a stream on demand, and the reader has not yet come
  // back into a read after the read the wake ended (m_wakeServed: that read has ended). Until
  // then the reader has not taken what it was woken for, and virtual time waits for it.
  bool m_wakePending = false;
  bool m_wakeServed = false;

  std::map<uint32_t, ControlFault> m_faultAt;  // by request ordinal
  struct RequestFault {
    ControlFault fault;
    uint32_t times;
    int indexLowByte;
  };
  std::map<uint8_t, RequestFault> m_faultByRequest;
  uint64_t m_requestOrdinal = 0;
  uint64_t m_bulkOutOrdinal = 0;             // bulk OUT transfers the host has made
  std::optional<uint64_t> m_bulkOutFailFrom;  // the ordinal from which they fail
  std::optional<std::pair<uint64_t, uint64_t>> m_slowBulkOut;  // the ordinal that is slow, and how slow (us)
  std::optional<std::pair<uint64_t, uint64_t>> m_readStall;    // the ordinal after which reads stall, and how long (us)
  uint64_t m_readsStalledUntilUs = 0;                          // the platform time a read stall ends
  std::optional<uint64_t> m_pipeErrorAt;  // absolute m_bytesRead at which the pipe fails
  bool m_inHalted = false;
  bool m_silent = false;
  uint64_t m_silentUntilUs = 0;  // SilentUntil
  std::vector<std::pair<uint64_t, uint64_t>> m_silentWindows;  // SilentBetween
  uint64_t m_slowControlUs = 0;  // SlowControl
  ControlHold m_controlHold;     // HoldControl
  int m_controlsHeld = 0;        // control requests waiting in m_controlHold
  std::function<void()> m_requestNotice;  // NoticeRequests
  bool m_plugged = true;
  uint64_t m_generation = 0;
};

// Per-handle pipe state: an aborted pipe makes reads fail until the pipe is reset.
struct EmulatedUnit::HostPipeState {
  std::atomic<bool> aborted[256] = {};
  // The host wants its read back: a read of a stream on demand with nothing yet ends with no byte.
  mutable std::atomic<bool> woken[256] = {};
};

}  // namespace qlt::emu
