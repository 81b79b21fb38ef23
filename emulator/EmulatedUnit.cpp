#include "emulator/EmulatedUnit.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <utility>

#include "platform/Clock.h"

namespace qlt::emu {

namespace {
// Real-time poll of a blocked read: picks up virtual-clock progress and paced scans.
constexpr auto kReadPoll = std::chrono::milliseconds(1);

bool Cancelled(const TransferLimit& limit) { return limit.Cancelled(); }

// A transfer the unit takes `us` over, on the platform clock (whoever moves it): holds the calling
// thread until then and returns true, or returns false as soon as the transfer ends first (its
// time-out comes, the host cancels it, or the unit leaves the bus: `alive` turns false), when the
// unit takes none of it.
template <class Alive>
bool TakesTransfer(uint64_t us, const TransferLimit& limit, Alive alive) {
  platform::ClockRef clock;
  const uint64_t timeoutUs = limit.timeoutMs > 0 ? uint64_t{limit.timeoutMs} * 1000 : UINT64_MAX;
  const uint64_t start = clock.NowUs();
  const uint64_t end = start + std::min(us, timeoutUs);
  for (uint64_t now = start; now < end; now = clock.NowUs()) {
    if (Cancelled(limit) || !alive()) return false;
    clock.SleepUs(std::min<uint64_t>(end - now, 1000));
  }
  return us <= timeoutUs && !Cancelled(limit) && alive();
}
}  // namespace

bool TransferLimit::Cancelled() const {
  return (cancelled != nullptr && cancelled->load(std::memory_order_acquire)) || platform::NowUs() >= cancelAtUs;
}

BulkPipes BulkPipesOf(uint16_t productId) {
  // The units whose endpoints differ from IN 0x81 / OUT 0x02.
  struct Layout {
    uint16_t productId;
    BulkPipes pipes;
  };
  static constexpr Layout kOther[] = {
      {0x0072, {0x81, 0x03}}, {0x0076, {0x81, 0x03}}, {0x00D6, {0x81, 0x03}}, {0x0100, {0x81, 0x03}},
      {0x0101, {0x81, 0x03}}, {0x0124, {0x82, 0x03}}, {0x8000, {0x81, 0x03}},
  };
  for (const Layout& l : kOther)
    if (l.productId == productId) return l.pipes;
  return BulkPipes{};
}

EmulatedUnit::EmulatedUnit(uint16_t productId, uint16_t maxPacketSize)
    : m_productId(productId), m_maxPacketSize(maxPacketSize ? maxPacketSize : 64) {
  platform::AddPacer(this);
}

EmulatedUnit::~EmulatedUnit() { platform::RemovePacer(this); }

platform::Pacer::State EmulatedUnit::Poll(bool forWait) {
  std::lock_guard lock(m_mutex);
  State s;
  const bool reading = m_readersInside > 0;
  const bool awaited = forWait && m_firstReadBy && std::chrono::steady_clock::now() < *m_firstReadBy;
  const bool readerLives = m_reader && m_reader->alive.load(std::memory_order_acquire);
  if (!reading && !readerLives && !awaited) return s;  // nobody reads it
  const bool live = m_plugged && !Quiet() && !m_inHalted && platform::NowUs() >= m_readsStalledUntilUs;
  const bool streams = live && m_streaming && m_bytesPerScan > 0;
  s.timed = streams && m_pacing == StreamPacing::kPaced;
  // A reader between reads that waits on the clock takes nothing until time moves on; an
  // unpaced stream has no instant.
  if (!reading && readerLives && m_reader->waiting.load(std::memory_order_acquire) > 0) return s;
  // Nor while a request waits in the unit's hold (HoldControl): time moves on as for a request
  // that waits on the clock.
  if (!reading && m_controlsHeld > 0) return s;
  // A reader woken for what the host queued for it (an output step) takes it before its next
  // read: time waits until it comes back, so a starved reader cannot lose a bound meanwhile.
  if (m_wakePending && streams && m_pacing == StreamPacing::kOnDemand) {
    s.settled = false;
    m_wake.notify_all();
    return s;
  }
  if (streams && m_pacing == StreamPacing::kUnpaced) return s;
  // A reader of a paced stream between reads (it hands on what it read, sends what was queued
  // for it) does so at the instant it read at: time waits until it comes back for more.
  if (s.timed && !reading && readerLives) {
    s.settled = false;
    return s;
  }
  const bool ready =
      live && (!m_scripted.empty() || (streams && (m_streamBuf.size() > m_streamOff || ScansDue() > m_scansProduced)));
  if (ready) {
    s.settled = false;
    m_wake.notify_all();
  }
  return s;
}

uint16_t EmulatedUnit::ProductId() const {
  std::lock_guard lock(m_mutex);
  return m_productId;
}

uint16_t EmulatedUnit::MaxPacketSize() const {
  std::lock_guard lock(m_mutex);
  return m_maxPacketSize;
}

void EmulatedUnit::SetMaxPacketSize(uint16_t size) {
  std::lock_guard lock(m_mutex);
  m_maxPacketSize = size ? size : 64;
}

usb::DeviceDescriptor EmulatedUnit::Descriptor() const {
  std::lock_guard lock(m_mutex);
  usb::DeviceDescriptor d;
  const uint16_t bcdUsb = m_maxPacketSize >= 512 ? 0x0200 : 0x0110;
  const uint8_t bytes[18] = {18,   1, uint8_t(bcdUsb), uint8_t(bcdUsb >> 8), 0xFF, 0, 0, 64,
                             uint8_t(usb::kVendorId), uint8_t(usb::kVendorId >> 8),
                             uint8_t(m_productId), uint8_t(m_productId >> 8), 0x00, 0x01, 1, 2, 3, 1};
  std::memcpy(d.bytes, bytes, sizeof bytes);
  return d;
}

BulkPipes EmulatedUnit::Pipes() const {
  std::lock_guard lock(m_mutex);
  return BulkPipesOf(m_productId);
}

void EmulatedUnit::OnControl(uint8_t requestType, uint8_t request, ControlHandler handler) {
  std::lock_guard lock(m_mutex);
  m_handlers[{requestType, request}] = std::move(handler);
}

std::vector<ControlRecord> EmulatedUnit::Requests() const {
  std::lock_guard lock(m_mutex);
  return {m_requests.begin(), m_requests.end()};
}

size_t EmulatedUnit::RequestCount() const {
  std::lock_guard lock(m_mutex);
  return m_requests.size();
}

void EmulatedUnit::ClearRequests() {
  std::lock_guard lock(m_mutex);
  m_requests.clear();
}

std::vector<ControlRecord> EmulatedUnit::RequestsFor(uint8_t request) const {
  std::lock_guard lock(m_mutex);
  std::vector<ControlRecord> out;
  for (const auto& r : m_requests)
    if (r.request == request) out.push_back(r);
  return out;
}

void EmulatedUnit::QueueIn(std::vector<uint8_t> block) {
  std::lock_guard lock(m_mutex);
  const size_t mps = m_maxPacketSize;
  if (block.empty()) {
    m_scripted.push_back({});  // a zero-length packet
  } else {
    for (size_t at = 0; at < block.size(); at += mps) {
      const size_t n = std::min(mps, block.size() - at);
      m_scripted.push_back({std::vector<uint8_t>(block.begin() + at, block.begin() + at + n), 0});
    }
  }
  m_wake.notify_all();
}

void EmulatedUnit::DropQueuedIn() {
  std::lock_guard lock(m_mutex);
  m_scripted.clear();
}

size_t EmulatedUnit::PendingInPackets() const {
  std::lock_guard lock(m_mutex);
  return m_scripted.size();
}

void SyncLine::Connect(const std::shared_ptr<EmulatedUnit>& unit) {
  std::lock_guard lock(m_mutex);
  m_units.push_back(unit);
}

void SyncLine::Pulse(const EmulatedUnit* from, uint64_t atUs) {
  std::vector<std::shared_ptr<EmulatedUnit>> units;
  {
    std::lock_guard lock(m_mutex);
    for (const auto& weak : m_units)
      if (auto unit = weak.lock(); unit && unit.get() != from) units.push_back(std::move(unit));
  }
  for (const auto& unit : units) unit->OnSyncPulse(atUs);
}

bool IsSlaveSyncValue(uint16_t syncValue) { return syncValue == 2 || syncValue == 3; }

void EmulatedUnit::SetSyncLine(std::shared_ptr<SyncLine> line) {
  std::lock_guard lock(m_mutex);
  m_syncLine = std::move(line);
}

void EmulatedUnit::StartStreamOnSync(uint32_t bytesPerScan, double scansPerSecond) {
  std::lock_guard lock(m_mutex);
  StopStream();
  m_bytesPerScan = bytesPerScan;
  m_scansPerSecond = std::isfinite(scansPerSecond) && scansPerSecond > 0 ? scansPerSecond : 0;
  m_startOnSync = bytesPerScan > 0;
}

void EmulatedUnit::SendSync(uint64_t atUs) {
  std::lock_guard lock(m_mutex);
  m_syncPendingAt = atUs;
}

void EmulatedUnit::StartInSyncMode(uint16_t syncValue, uint32_t bytesPerScan, double scansPerSecond) {
  std::lock_guard lock(m_mutex);
  if (IsSlaveSyncValue(syncValue)) {
    StartStreamOnSync(bytesPerScan, scansPerSecond);
    return;
  }
  const uint64_t now = platform::NowUs();
  if (bytesPerScan > 0) BeginStream(bytesPerScan, scansPerSecond, now);
  SendSync(now);
}

void EmulatedUnit::OnSyncPulse(uint64_t atUs) {
  std::lock_guard lock(m_mutex);
  if (!m_startOnSync || !m_plugged) return;
  m_startOnSync = false;
  BeginStream(m_bytesPerScan, m_scansPerSecond, atUs);
}

uint64_t EmulatedUnit::StreamStartUs() const {
  std::lock_guard lock(m_mutex);
  return m_streamStartUs;
}

bool EmulatedUnit::WaitingForSync() const {
  std::lock_guard lock(m_mutex);
  return m_startOnSync;
}

void EmulatedUnit::StartStream(uint32_t bytesPerScan, double scansPerSecond) {
  std::lock_guard lock(m_mutex);
  m_startOnSync = false;
  BeginStream(bytesPerScan, scansPerSecond, platform::NowUs());
}

void EmulatedUnit::BeginStream(uint32_t bytesPerScan, double scansPerSecond, uint64_t startUs) {
  std::lock_guard lock(m_mutex);
  m_bytesPerScan = bytesPerScan;
  m_scansPerSecond = std::isfinite(scansPerSecond) && scansPerSecond > 0 ? scansPerSecond : 0;
  m_streamStartUs = startUs;
  m_scansProduced = 0;
  m_scansPushed = 0;
  m_streamBuf.clear();
  m_streamOff = 0;
  m_streaming = bytesPerScan > 0;
  m_reader.reset();
  m_wakePending = m_wakeServed = false;
  if (m_streaming && m_pacing != StreamPacing::kUnpaced)
    m_firstReadBy = std::chrono::steady_clock::now() + kFirstReadLimit;
  m_wake.notify_all();
}

void EmulatedUnit::StopStream() {
  std::lock_guard lock(m_mutex);
  m_reader.reset();
  m_wakePending = m_wakeServed = false;
  m_firstReadBy.reset();
  // A stopped unit sends nothing more; scans not yet read are dropped so that the next
  // stream starts on a scan boundary.
  m_streaming = false;
  m_startOnSync = false;
  m_streamBuf.clear();
  m_streamOff = 0;
}

bool EmulatedUnit::Streaming() const {
  std::lock_guard lock(m_mutex);
  return m_streaming;
}

void EmulatedUnit::SetPacing(StreamPacing pacing) {
  std::lock_guard lock(m_mutex);
  // A running stream carries on from the scans it has produced: paced, the next falls due one
  // scan time from now; on demand, the next scans pushed follow them.
  if (m_streaming && pacing != m_pacing) {
    if (pacing == StreamPacing::kPaced && m_scansPerSecond > 0) {
      const uint64_t now = platform::NowUs();
      const auto produced = static_cast<uint64_t>(std::ceil(static_cast<long double>(m_scansProduced) * 1e6L / m_scansPerSecond));
      m_streamStartUs = now > produced ? now - produced : 0;
    }
    if (pacing == StreamPacing::kOnDemand) m_scansPushed = std::max(m_scansPushed, m_scansProduced);
  }
  m_pacing = pacing;
  m_wake.notify_all();
}

StreamPacing EmulatedUnit::Pacing() const {
  std::lock_guard lock(m_mutex);
  return m_pacing;
}

void EmulatedUnit::PushScans(uint64_t scans) {
  std::lock_guard lock(m_mutex);
  m_scansPushed += scans;
  m_wake.notify_all();
}

uint64_t EmulatedUnit::ScansProduced() const {
  std::lock_guard lock(m_mutex);
  return m_scansProduced;
}

uint64_t EmulatedUnit::StreamNow() const {
  std::lock_guard lock(m_mutex);
  switch (m_pacing) {
    case StreamPacing::kOnDemand:
      return m_scansPushed;
    case StreamPacing::kPaced: {
      const uint64_t now = platform::NowUs();
      const uint64_t elapsed = now > m_streamStartUs ? now - m_streamStartUs : 0;
      return uint64_t(std::floor(static_cast<long double>(elapsed) * m_scansPerSecond / 1e6L));
    }
    case StreamPacing::kUnpaced:
      break;
  }
  return m_scansProduced;
}

uint64_t EmulatedUnit::BytesRead() const {
  std::lock_guard lock(m_mutex);
  return m_bytesRead;
}

std::vector<std::pair<uint64_t, uint64_t>> EmulatedUnit::ReadSpans() const {
  std::lock_guard lock(m_mutex);
  return {m_readSpans.begin(), m_readSpans.end()};
}

uint64_t EmulatedUnit::BytesHandedOn() const {
  std::lock_guard lock(m_mutex);
  return m_bytesHandedOn;
}

bool EmulatedUnit::HostReading() const {
  std::lock_guard lock(m_mutex);
  return m_readersInside > 0;
}

bool EmulatedUnit::HostCaughtUp() const {
  std::lock_guard lock(m_mutex);
  if (!m_streaming || m_bytesPerScan == 0 || m_pacing == StreamPacing::kUnpaced) return !m_streaming;
  return ScansDue() <= m_scansProduced && m_streamOff == m_streamBuf.size();
}

bool EmulatedUnit::HostReadThrough(uint64_t scan) const {
  std::lock_guard lock(m_mutex);
  if (!m_streaming || m_bytesPerScan == 0) return !m_streaming;
  const uint64_t unread = (m_streamBuf.size() - m_streamOff + m_bytesPerScan - 1) / m_bytesPerScan;
  return m_scansProduced >= scan + unread;
}

std::vector<BulkOutRecord> EmulatedUnit::BulkOut() const {
  std::lock_guard lock(m_mutex);
  return {m_bulkOut.begin(), m_bulkOut.end()};
}

void EmulatedUnit::ClearBulkOut() {
  std::lock_guard lock(m_mutex);
  m_bulkOut.clear();
}

void EmulatedUnit::FaultControlAfter(uint32_t nth, ControlFault fault) {
  std::lock_guard lock(m_mutex);
  if (nth == 0) return;
  m_faultAt[m_requestOrdinal + nth] = fault;
}

void EmulatedUnit::FaultRequest(uint8_t request, ControlFault fault, uint32_t times, int indexLowByte) {
  std::lock_guard lock(m_mutex);
  if (times == 0) {
    m_faultByRequest.erase(request);
    return;
  }
  m_faultByRequest[request] = {fault, times, indexLowByte};
}

void EmulatedUnit::FailBulkOutFrom(uint32_t nth) {
  std::lock_guard lock(m_mutex);
  m_bulkOutFailFrom.reset();
  if (nth != 0) m_bulkOutFailFrom = m_bulkOutOrdinal + nth;
}

void EmulatedUnit::SlowBulkOut(uint32_t nth, uint64_t us) {
  std::lock_guard lock(m_mutex);
  m_slowBulkOut.reset();
  if (nth != 0) m_slowBulkOut = std::make_pair(m_bulkOutOrdinal + nth, us);
}

void EmulatedUnit::StallReadsAfterBulkOut(uint32_t nth, uint64_t us) {
  std::lock_guard lock(m_mutex);
  m_readStall.reset();
  if (nth != 0) m_readStall = std::make_pair(m_bulkOutOrdinal + nth, us);
}

void EmulatedUnit::SlowControl(uint64_t us) {
  std::lock_guard lock(m_mutex);
  m_slowControlUs = us;
}

void EmulatedUnit::HoldControl(ControlHold hold) {
  std::lock_guard lock(m_mutex);
  m_controlHold = std::move(hold);
}

void EmulatedUnit::NoticeRequests(std::function<void()> notice) {
  std::lock_guard lock(m_mutex);
  m_requestNotice = std::move(notice);
}

void EmulatedUnit::ClearControlFaults() {
  std::lock_guard lock(m_mutex);
  m_faultAt.clear();
  m_faultByRequest.clear();
}

uint64_t EmulatedUnit::BulkOutAttempts() const {
  std::lock_guard lock(m_mutex);
  return m_bulkOutOrdinal;
}

void EmulatedUnit::PipeErrorAfter(uint64_t bytes) {
  std::lock_guard lock(m_mutex);
  m_pipeErrorAt = m_bytesRead + bytes;
  m_wake.notify_all();
}

void EmulatedUnit::SetSilent(bool silent) {
  std::lock_guard lock(m_mutex);
  m_silent = silent;
  m_wake.notify_all();
}

void EmulatedUnit::SilentUntil(uint64_t atUs) {
  std::lock_guard lock(m_mutex);
  m_silentUntilUs = atUs;
  m_wake.notify_all();
}

void EmulatedUnit::SilentBetween(uint64_t fromUs, uint64_t untilUs) {
  std::lock_guard lock(m_mutex);
  const uint64_t now = platform::NowUs();
  std::erase_if(m_silentWindows, [now](const std::pair<uint64_t, uint64_t>& w) { return w.second <= now; });
  if (fromUs < untilUs) m_silentWindows.emplace_back(fromUs, untilUs);
  m_wake.notify_all();
}

bool EmulatedUnit::Quiet() const {
  const uint64_t now = platform::NowUs();
  return m_silent || now < m_silentUntilUs ||
         std::any_of(m_silentWindows.begin(), m_silentWindows.end(),
                     [now](const std::pair<uint64_t, uint64_t>& w) { return now >= w.first && now < w.second; });
}

void EmulatedUnit::Unplug() {
  std::lock_guard lock(m_mutex);
  if (!m_plugged) return;
  m_plugged = false;
  ++m_generation;
  m_streaming = false;
  m_startOnSync = false;
  m_streamBuf.clear();
  m_streamOff = 0;
  m_scripted.clear();
  OnUnplug();
  m_wake.notify_all();
}

void EmulatedUnit::Replug(std::optional<uint16_t> productId) {
  std::lock_guard lock(m_mutex);
  if (m_plugged) {
    // A replug of a plugged unit is an unplug and a plug.
    m_plugged = false;
    m_streaming = false;
    m_startOnSync = false;
    m_scripted.clear();
    OnUnplug();
  }
  if (productId) m_productId = *productId;
  m_plugged = true;
  ++m_generation;
  m_inHalted = false;
  m_pipeErrorAt.reset();
  m_streamBuf.clear();
  m_streamOff = 0;
  m_wake.notify_all();
}

bool EmulatedUnit::Plugged() const {
  std::lock_guard lock(m_mutex);
  return m_plugged;
}

uint64_t EmulatedUnit::Generation() const {
  std::lock_guard lock(m_mutex);
  return m_generation;
}

bool EmulatedUnit::Alive(uint64_t generation) const { return m_plugged && generation == m_generation; }

bool EmulatedUnit::TakesSlowTransfer(uint64_t generation, uint64_t us, const TransferLimit& limit) {
  m_slowUnderWay.fetch_add(1, std::memory_order_acq_rel);
  const bool taken = TakesTransfer(us, limit, [this, generation] {
    std::lock_guard lock(m_mutex);
    return Alive(generation);
  });
  m_slowUnderWay.fetch_sub(1, std::memory_order_acq_rel);
  return taken;
}

uint32_t EmulatedUnit::SlowTransfersUnderWay() const { return m_slowUnderWay.load(std::memory_order_acquire); }

void EmulatedUnit::WakeReaders() {
  std::lock_guard lock(m_mutex);
  m_wake.notify_all();
}

void EmulatedUnit::HostWakeRead(const HostPipeState& host, uint8_t pipe) {
  std::lock_guard lock(m_mutex);
  host.woken[pipe].store(true, std::memory_order_release);
  // The reader's own wake (a step waiting for its pause) asks for nothing the time should wait for.
  if (m_reader == nullptr || m_reader.get() != platform::ThisThreadMark().get()) {
    m_wakePending = true;
    m_wakeServed = false;
  }
  m_wake.notify_all();
}

bool EmulatedUnit::HostDescriptor(uint64_t generation, usb::DeviceDescriptor& out) const {
  std::lock_guard lock(m_mutex);
  if (!Alive(generation)) return false;
  out = Descriptor();
  return true;
}

bool EmulatedUnit::HostControl(uint64_t generation, const usb::UsbSetupPacket& setup, uint8_t* data,
                               uint32_t* transferred, const TransferLimit& limit) {
  if (transferred) *transferred = 0;
  uint64_t slowUs = 0;
  ControlHold hold;
  std::function<void()> notice;
  {
    std::lock_guard lock(m_mutex);
    slowUs = m_slowControlUs;
    hold = m_controlHold;
    notice = m_requestNotice;
  }
  if (notice) notice();
  if (hold) {
    {
      std::lock_guard lock(m_mutex);
      ++m_controlsHeld;
    }
    const bool held = hold(limit);
    std::lock_guard lock(m_mutex);
    --m_controlsHeld;
    if (!held) return false;
  }
  // A slow request holds only its own thread, as a slow bulk OUT transfer does.
  if (slowUs > 0 && !TakesSlowTransfer(generation, slowUs, limit)) return false;
  std::unique_lock lock(m_mutex);
  if (!Alive(generation)) return false;
  const bool in = (setup.bmRequestType & 0x80) != 0;
  const uint16_t length = setup.wLength;
  if (length > 0 && data == nullptr) return false;

  ControlRecord rec;
  rec.requestType = setup.bmRequestType;
  rec.request = setup.bRequest;
  rec.value = setup.wValue;
  rec.index = setup.wIndex;
  rec.length = length;
  rec.bulkOutBefore = m_bulkOutOrdinal;
  // The handler works on a zeroed copy of the data stage, so a handler can never write past
  // wLength into the host's buffer or leave stale bytes in a reply.
  std::vector<uint8_t> stage(length, 0);
  if (!in && length > 0) {
    std::memcpy(stage.data(), data, length);
    rec.data = stage;
  }

  // The request acts at this instant: the scans sampled before it are built first.
  ProduceSampledScans();
  rec.atScan = m_scansProduced;
  rec.atUs = platform::NowUs();
  rec.thread = std::this_thread::get_id();

  const uint64_t ordinal = ++m_requestOrdinal;
  std::optional<ControlFault> fault;
  if (auto it = m_faultAt.find(ordinal); it != m_faultAt.end()) {
    fault = it->second;
    m_faultAt.erase(it);
  } else if (auto jt = m_faultByRequest.find(setup.bRequest);
             jt != m_faultByRequest.end() &&
             (jt->second.indexLowByte < 0 || (setup.wIndex & 0xFF) == jt->second.indexLowByte)) {
    fault = jt->second.fault;
    if (--jt->second.times == 0) m_faultByRequest.erase(jt);
  }

  int32_t n;
  if (fault && *fault != ControlFault::kShort) {
    n = *fault == ControlFault::kZeroLength ? 0 : kStall;
  } else if (auto h = m_handlers.find({setup.bmRequestType, setup.bRequest}); h != m_handlers.end()) {
    n = h->second(setup, stage.data());
  } else {
    n = HandleControl(setup, stage.data());
  }
  // A short reply: only the first byte of what the unit would send (of a reply of two or more).
  if (fault && *fault == ControlFault::kShort && n >= 2) n = 1;

  rec.ok = n >= 0;
  if (rec.ok) {
    rec.transferred = uint32_t(std::min<int32_t>(n, length));
    if (in && rec.transferred > 0) {
      std::memcpy(data, stage.data(), rec.transferred);
      rec.reply.assign(stage.begin(), stage.begin() + rec.transferred);
    }
    if (transferred) *transferred = rec.transferred;
  }
  const bool ok = rec.ok;
  m_requests.push_back(std::move(rec));
  if (m_requests.size() > kLogLimit) m_requests.pop_front();
  if (fault && *fault == ControlFault::kUnplug) Unplug();
  // A sync the request sent reaches the other units once this unit's lock is released, so two
  // units started from two threads never wait on each other's locks.
  const std::optional<uint64_t> syncAt = std::exchange(m_syncPendingAt, std::nullopt);
  const std::shared_ptr<SyncLine> line = m_syncLine;
  lock.unlock();
  if (syncAt && line) line->Pulse(this, *syncAt);
  return ok;
}

size_t EmulatedUnit::InLimit(size_t wanted) const {
  if (!m_pipeErrorAt) return wanted;
  const uint64_t left = *m_pipeErrorAt > m_bytesRead ? *m_pipeErrorAt - m_bytesRead : 0;
  return size_t(std::min<uint64_t>(wanted, left));
}

uint64_t EmulatedUnit::ScansDue() const {
  switch (m_pacing) {
    case StreamPacing::kUnpaced:
      return UINT64_MAX;
    case StreamPacing::kOnDemand:
      return m_scansPushed;
    case StreamPacing::kPaced:
      break;
  }
  const uint64_t now = platform::NowUs();
  const uint64_t elapsed = now > m_streamStartUs ? now - m_streamStartUs : 0;
  const long double scans = std::floor(static_cast<long double>(elapsed) * m_scansPerSecond / 1e6L);
  return scans >= 1.8e19L ? UINT64_MAX : uint64_t(scans);
}

void EmulatedUnit::ProduceScansUpTo(uint64_t due) {
  if (due <= m_scansProduced) return;
  const uint64_t count = due - m_scansProduced;
  if (m_streamOff > 0) {
    m_streamBuf.erase(m_streamBuf.begin(), m_streamBuf.begin() + m_streamOff);
    m_streamOff = 0;
  }
  const size_t at = m_streamBuf.size();
  m_streamBuf.resize(at + size_t(count) * m_bytesPerScan, 0);
  ProduceScans(m_scansProduced, size_t(count), m_streamBuf.data() + at);
  m_scansProduced += count;
}

void EmulatedUnit::ProduceDue(size_t wanted) {
  if (!m_streaming || m_bytesPerScan == 0) return;
  const size_t have = m_streamBuf.size() - m_streamOff;
  if (have >= wanted) return;
  const uint64_t due = ScansDue();
  if (due <= m_scansProduced) return;
  const uint64_t need = (wanted - have + m_bytesPerScan - 1) / m_bytesPerScan;
  ProduceScansUpTo(m_scansProduced + std::min(due - m_scansProduced, need));
}

void EmulatedUnit::ProduceSampledScans() {
  // Unpaced streams have no instant: every read is filled at once.
  if (!m_streaming || m_bytesPerScan == 0 || m_pacing == StreamPacing::kUnpaced) return;
  const uint64_t due = ScansDue();
  if (due <= m_scansProduced) return;
  // A host that has not read for long leaves more due than is worth holding: beyond the bound
  // the scans stay unbuilt until read, as the stream builds them otherwise.
  const size_t unread = m_streamBuf.size() - m_streamOff;
  if (unread >= kSampledBytesLimit) return;
  const uint64_t room = (kSampledBytesLimit - unread) / m_bytesPerScan;
  ProduceScansUpTo(m_scansProduced + std::min(due - m_scansProduced, room));
}

bool EmulatedUnit::HostRead(uint64_t generation, const HostPipeState& host, uint8_t pipe, uint8_t* buffer,
                            uint32_t length, uint32_t timeoutMs, uint32_t* transferred) {
  if (transferred) *transferred = 0;
  if (length > 0 && buffer == nullptr) return false;
  std::unique_lock lock(m_mutex);
  if (pipe != BulkPipesOf(m_productId).in) return false;
  m_bytesHandedOn = m_bytesRead;
  // The reader is back after the read a wake ended: it has played what it was woken for.
  if (m_wakeServed) m_wakePending = m_wakeServed = false;
  ++m_readersInside;
  m_reader = platform::ThisThreadMark();
  m_firstReadBy.reset();
  const uint64_t began = platform::NowUs();
  const bool ok = ReadLocked(lock, generation, host, pipe, buffer, length, timeoutMs, transferred);
  if (ok) {
    m_readSpans.emplace_back(began, platform::NowUs());
    if (m_readSpans.size() > kLogLimit) m_readSpans.pop_front();
  }
  --m_readersInside;
  if (!ok) {
    m_reader.reset();
    m_wakePending = m_wakeServed = false;
  }
  return ok;
}

bool EmulatedUnit::ReadLocked(std::unique_lock<std::recursive_mutex>& lock, uint64_t generation,
                              const HostPipeState& host, uint8_t pipe, uint8_t* buffer, uint32_t length,
                              uint32_t timeoutMs, uint32_t* transferred) {
  const uint64_t start = platform::NowUs();
  size_t got = 0;
  auto finish = [&](bool ok) {
    m_bytesRead += got;
    if (transferred) *transferred = uint32_t(got);
    return ok;
  };
  for (;;) {
    // The time-out is judged at the time taken before the stream is looked at: a clock that
    // jumps past the time-out meanwhile has made scans due, which the next pass sends.
    const uint64_t now = platform::NowUs();
    if (!Alive(generation) || host.aborted[pipe].load(std::memory_order_acquire)) return finish(false);
    if (m_inHalted) return finish(false);
    if (got == length) return finish(true);
    if (m_pipeErrorAt && m_bytesRead + got >= *m_pipeErrorAt) {
      // The bytes before the error point still reach the host; the next read fails.
      if (got > 0) return finish(true);
      m_pipeErrorAt.reset();
      m_inHalted = true;
      return finish(false);
    }

    if (!Quiet() && now >= m_readsStalledUntilUs) {
      // Scripted packets: full packets run on, a short packet ends the read.
      bool endedShort = false;
      while (got < length && !m_scripted.empty()) {
        InPacket& p = m_scripted.front();
        const size_t n = InLimit(std::min(p.bytes.size() - p.offset, size_t(length) - got));
        if (n == 0 && p.bytes.size() > p.offset) break;  // held back by the pipe error point
        if (n > 0) std::memcpy(buffer + got, p.bytes.data() + p.offset, n);
        got += n;
        p.offset += n;
        if (p.offset == p.bytes.size()) {
          endedShort = p.bytes.size() < m_maxPacketSize;
          m_scripted.pop_front();
          if (endedShort) break;
        }
      }
      if (endedShort) return finish(true);
      if (got == length || (m_pipeErrorAt && m_bytesRead + got >= *m_pipeErrorAt)) continue;

      // The stream: the unit sends what it has and ends with a short packet.
      if (m_scripted.empty()) {
        ProduceDue(length - got);
        const size_t n = InLimit(std::min(m_streamBuf.size() - m_streamOff, size_t(length) - got));
        if (n > 0) {
          std::memcpy(buffer + got, m_streamBuf.data() + m_streamOff, n);
          m_streamOff += n;
          got += n;
          if (m_streamOff == m_streamBuf.size()) {
            m_streamBuf.clear();
            m_streamOff = 0;
          }
          return finish(true);
        }
      }
    }

    // A stream on demand stands for one whose next scans are about to come: a host that wants its
    // read back has it, with no byte, as when they came short.
    if (got == 0 && m_streaming && m_pacing == StreamPacing::kOnDemand && !Quiet() && now >= m_readsStalledUntilUs &&
        host.woken[pipe].exchange(false, std::memory_order_acq_rel)) {
      if (m_wakePending) m_wakeServed = true;
      return finish(true);
    }
    if (timeoutMs > 0 && now - start >= uint64_t(timeoutMs) * 1000) return finish(false);
    const platform::ClockRef clock;
    auto* virtualClock = dynamic_cast<platform::VirtualClock*>(clock.get());
    if (virtualClock != nullptr && !m_streaming && timeoutMs > 0) {
      // A unit that is not streaming has nothing that time alone would bring: virtual time runs
      // on while the host waits, as in the clock's own timed waits, so the host's time-out comes.
      const auto woke = m_wake.wait_for(lock, std::chrono::microseconds(platform::VirtualClock::kWaitSliceUs));
      if (woke == std::cv_status::timeout) {
        const uint64_t left = uint64_t(timeoutMs) * 1000 - (now - start);
        virtualClock->Advance(std::min<uint64_t>(left, platform::VirtualClock::kWaitStepUs));
      }
      continue;
    }
    m_wake.wait_for(lock, kReadPoll);
  }
}

bool EmulatedUnit::HostWrite(uint64_t generation, uint8_t pipe, const uint8_t* data, uint32_t length,
                             uint32_t* transferred, const TransferLimit& limit) {
  if (transferred) *transferred = 0;
  if (length > 0 && data == nullptr) return false;
  uint64_t slowUs = 0;
  std::function<void()> notice;
  {
    std::lock_guard lock(m_mutex);
    notice = m_requestNotice;
  }
  if (notice) notice();
  {
    std::lock_guard lock(m_mutex);
    if (m_slowBulkOut && m_slowBulkOut->first == m_bulkOutOrdinal + 1) {
      slowUs = m_slowBulkOut->second;
      m_slowBulkOut.reset();
    }
  }
  // A slow transfer holds only its own thread: the unit samples on. One that ends first was made
  // and failed: the unit took none of it.
  const bool taken = slowUs == 0 || TakesSlowTransfer(generation, slowUs, limit);
  std::lock_guard lock(m_mutex);
  if (!Alive(generation) || pipe != BulkPipesOf(m_productId).out) return false;
  if (++m_bulkOutOrdinal >= m_bulkOutFailFrom.value_or(UINT64_MAX) || !taken) return false;
  ProduceSampledScans();  // as for a control request
  // What the unit holds unread as it takes the transfer was sampled before it.
  m_heldAtWrite = m_streamBuf.size() - m_streamOff;
  for (const InPacket& p : m_scripted) m_heldAtWrite += p.bytes.size() - p.offset;
  m_readAtWrite = m_bytesRead;
  if (m_readStall && m_readStall->first == m_bulkOutOrdinal) {
    m_readsStalledUntilUs = platform::NowUs() + m_readStall->second;
    m_readStall.reset();
  }
  m_bulkOut.push_back({pipe, std::vector<uint8_t>(data, data + length), m_scansProduced, platform::NowUs()});
  if (m_bulkOut.size() > kLogLimit) m_bulkOut.pop_front();
  OnBulkOut(pipe, data, length);
  if (transferred) *transferred = length;
  return true;
}

bool EmulatedUnit::HostResetPipe(uint64_t generation, uint8_t pipe) {
  std::lock_guard lock(m_mutex);
  const BulkPipes pipes = BulkPipesOf(m_productId);
  if (!Alive(generation) || (pipe != pipes.in && pipe != pipes.out)) return false;
  if (pipe == pipes.in) {
    m_inHalted = false;
    // The rest of a packet the host read in part is dropped with the pipe's pending data.
    if (!m_scripted.empty() && m_scripted.front().offset > 0) m_scripted.pop_front();
  }
  m_wake.notify_all();
  return true;
}

bool EmulatedUnit::HostClaim(uint64_t generation) {
  std::lock_guard lock(m_mutex);
  if (!Alive(generation) || m_claimedIn == m_generation) return false;
  m_claimedIn = generation;
  return true;
}

void EmulatedUnit::HostRelease(uint64_t generation) {
  std::lock_guard lock(m_mutex);
  if (m_claimedIn == generation) m_claimedIn.reset();
}

bool EmulatedUnit::HostNothingToRead(uint64_t generation, uint8_t pipe) const {
  std::lock_guard lock(m_mutex);
  if (!Alive(generation) || pipe != BulkPipesOf(m_productId).in || Quiet()) return true;
  if (!m_scripted.empty()) return false;
  if (!m_streaming || m_bytesPerScan == 0) return true;
  return m_streamBuf.size() == m_streamOff && ScansDue() <= m_scansProduced;
}

bool EmulatedUnit::HostHeldWhenWriteTaken(uint64_t generation, uint8_t pipe, uint64_t* bytes) const {
  std::lock_guard lock(m_mutex);
  if (!Alive(generation) || pipe != BulkPipesOf(m_productId).in) return false;
  const uint64_t readSince = m_bytesRead - m_readAtWrite;
  *bytes = m_heldAtWrite > readSince ? m_heldAtWrite - readSince : 0;
  return true;
}

int32_t EmulatedUnit::HandleControl(const usb::UsbSetupPacket&, uint8_t*) { return kStall; }
void EmulatedUnit::ProduceScans(uint64_t, size_t, uint8_t*) {}
void EmulatedUnit::OnBulkOut(uint8_t, const uint8_t*, size_t) {}
void EmulatedUnit::OnUnplug() {}

}  // namespace qlt::emu
