#include "qltBase/devices/classic/ClassicDevice.h"

#include <wx/statusbr.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/Clock.h"
#include "platform/Trace.h"
#include "qltBase/core/ReadWait.h"
#include "qltBase/devices/classic/FirmwareRevision.h"
#include "qltBase/devices/classic/OutputChange.h"
#include "util/BitSet.h"
#include "util/Saturate.h"
#include "util/Status.h"
#include "util/Text.h"

CClassicDevice::CClassicDevice(const FoundUnit& unit) : CDevice(unit) {}

// ---- Vendor requests ----

bool CClassicDevice::VendorRequest(uint8_t request, uint16_t value, uint16_t index, uint16_t length, uint8_t* reply,
                                   size_t replySize, uint32_t* received) {
  if (received != nullptr) *received = 0;
  // A set request's reply is not read: it goes out behind the output steps the link still has
  // queued, in order.
  if (reply == nullptr && received == nullptr) return m_usb.UsbVendorSetRequest(request, value, index, length);
  uint8_t* data = reply;
  if (data == nullptr) {
    data = m_scratch;
    replySize = sizeof m_scratch;
  }
  if (length > replySize) return false;  // the reply would not fit the buffer
  std::memset(data, 0, length);
  uint32_t n = 0;
  const bool ok = m_usb.UsbVendorCmdRead(request, value, index, length, data, &n);
  if (received != nullptr) {
    *received = std::min<uint32_t>(n, length);
    return ok;
  }
  // A caller that does not look at the reply length takes only a whole reply: the zeros after
  // a short one are not the unit's answer.
  if (ok && n < length) {
    qlt::platform::Trace(qlt::FormatC("CClassicDevice::VendorRequest: request 0x%02x failed: %u of %u reply bytes\n",
                                      unsigned(request), unsigned(n), unsigned(length)));
    return false;
  }
  return ok;
}

// ---- Initialisation ----

void CClassicDevice::ReopenForInitialization(bool closeFirst) {
  if (closeFirst) m_usb.CloseUsbDev();
  m_model = m_usb.OpenDevice(m_usbIndex);
  m_requestLength = 0;
}

int CClassicDevice::RejectUnit() {
  m_model = -1;
  m_modelName = qlt::Tr("None");
  m_usb.CloseUsbDev();
  return qlt::kNoUnit;
}

int CClassicDevice::ReadIdentity(uint8_t request, DeviceIdBlock::Layout layout, int revisionFallback) {
  DeviceIdBlock block;
  if (!VendorRequest(request, DeviceIdBlock::kRequestValue, 0, DeviceIdBlock::kSize, block.bytes.data(),
                     block.bytes.size())) {
    (void)RequestFailed("CClassicDevice", "InitializeDevice", request, "identity");
    return IdentityUnreadable();
  }
  m_serial = block.SerialText(layout);
  m_firmwareRevision = FirmwareRevision::Parse(m_serial, revisionFallback);
  return qlt::kOk;
}

int CClassicDevice::IdentityUnreadable() {
  // The unit is rejected whatever its stop does; a stop it misses is traced, and the next
  // search stops it again.
  (void)Stop();
  qlt::platform::SleepMs(2);
  m_usb.CloseUsbDev();
  qlt::platform::SleepMs(2);
  m_model = -1;
  return qlt::kIdentityUnreadable;
}

// ---- Channel table and set-up ----

void CClassicDevice::SetUnitTable(const UnitTable& t) {
  m_modelName = t.modelName;
  m_syncGroup = 0;
  m_bytesPerSample = 2;
  m_maxSpeed = t.maxSpeed;
  m_oversampleRate = t.oversampleRate;
  m_chainedOversampleRate = t.chainedOversampleRate;
  m_maxSpeedIsAggregate = t.maxSpeedIsAggregate ? 1 : 0;
  m_numDigitalInputs = t.digitalInputs;
  m_numDigitalOutputs = t.digitalOutputs;
  m_bytesPerSecond = 100;
  m_interSampleDelay = 1;
}

ChannelModeSpec CClassicDevice::BipolarMode(float range, float rawHigh, int settingCode) {
  ChannelModeSpec m;
  m.m_displayMax = range;
  m.m_displayMin = -range;
  m.m_upperUnits = range;
  m.m_upperRaw = rawHigh;
  m.m_lowerUnits = -range;
  m.m_lowerRaw = 0.0f;
  m.m_gainCode = 1;
  m.m_settingCode = settingCode;
  return m;
}

int CClassicDevice::HardwareScanRate() const {
  return std::max(1, qlt::SaturateCast<int>(static_cast<float>(m_decimation) * m_speed));
}

uint16_t CClassicDevice::EnabledAnalogWord(size_t inputs) const {
  uint16_t word = 0;
  for (size_t i = 0; i < std::min<size_t>(inputs, 16); ++i)
    if (m_enabledMask.test(i)) word = static_cast<uint16_t>(word | (1u << i));
  return word;
}

int CClassicDevice::BeginPreStartSetup(const char* className, wxStatusBar* statusBar) {
  TraceEntered(className, "PreStartSetup");
  m_digitalOutputs = 0;
  if (statusBar != nullptr) statusBar->SetStatusText(wxString::FromUTF8(qlt::Tr("Setting up hardware channels.")), 0);
  return CheckDevice();
}

int CClassicDevice::StartStreamSequence(const char* className) {
  TraceEntered(className, "StartAcquisition");
  if (const int r = CheckDevice(); r != qlt::kOk) return r;
  return m_usb.StartRecordingDataFromDevice(m_bytesPerSecond, 0);
}

// ---- Reading ----

namespace {

template <typename Word>
inline Word LoadWord(const uint8_t* p) {
  Word w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Words go to AddSample unchanged.
struct PlainWord {
  template <typename Word>
  Word operator()(Word w, uint32_t) const {
    return w;
  }
};

// A stimulator read-back word under the family's rule: flag bits cleared, the first mark kept.
struct RuledWord {
  const CClassicDevice::StimWordRule& rule;
  template <typename Word>
  Word operator()(Word w, uint32_t scan) const {
    if (rule.markBit != 0 && (w & rule.markBit) != 0 && rule.marker != nullptr && *rule.marker < 0) {
      *rule.marker = static_cast<int>(scan);
      if (rule.markText != nullptr && rule.markName != nullptr) *rule.markText = *rule.markName;
    }
    return static_cast<Word>(w & rule.keepBits);
  }
};

template <typename Word, typename Transform = PlainWord>
inline const uint8_t* Feed(const std::vector<CHardwareChannel*>& channels, const uint8_t* p, uint32_t scan = 0,
                           const Transform& transform = Transform()) {
  for (CHardwareChannel* ch : channels) {
    const Word w = transform(LoadWord<Word>(p), scan);
    ch->AddSample(&w);
    p += sizeof(Word);
  }
  return p;
}

// Bytes of raw words and output values that a chunk of a read's scans spans: small enough to
// stay in the first-level cache while every channel takes its words of it.
constexpr size_t kChunkBytes = 16384;

// Decodes `scans` output scans of `decimation` hardware scans each from `in` into `out`. Each
// analog channel takes its words as blocks through its sample path (the same values as a word
// at a time): a channel whose results do not depend on how a read is split takes them a chunk
// of scans at a time, every such channel one chunk before the next, so that the chunk's words
// and outputs are read and written from the cache; any other takes the whole read at once. The
// stimulator words, through `dacWord` first, and the digital inputs go a word at a time in scan
// order.
template <typename Word, typename DacWord = PlainWord>
void DecodeScans(const uint8_t* in, float* out, uint32_t scans, int decimation, const std::vector<CHardwareChannel*>& analog,
                 const std::vector<CHardwareChannel*>& dacs, const std::vector<CHardwareChannel*>& digIn,
                 const DacWord& dacWord = DacWord()) {
  const size_t values = analog.size() + dacs.size() + digIn.size();
  // The work buffer is 64-byte aligned and every word sits at a multiple of its size.
  const Word* words = reinterpret_cast<const Word*>(in);
  const size_t d = static_cast<size_t>(decimation);
  const size_t chunk = std::max<size_t>(1, kChunkBytes / (values * (d * sizeof(Word) + sizeof(float))));
  bool anySplit = false;
  for (size_t c = 0; c < analog.size(); ++c) {
    if (analog[c]->SplitsFreely())
      anySplit = true;
    else
      analog[c]->ReadBlock(words + c, values, decimation, scans, out + c, values);
  }
  for (size_t s = 0; anySplit && s < scans; s += chunk) {
    const size_t n = std::min<size_t>(chunk, scans - s);
    for (size_t c = 0; c < analog.size(); ++c)
      if (analog[c]->SplitsFreely())
        analog[c]->ReadBlock(words + s * d * values + c, values, decimation, n, out + s * values + c, values);
  }
  if (dacs.empty() && digIn.empty()) return;
  const size_t scanBytes = values * sizeof(Word), skip = analog.size() * sizeof(Word);
  for (uint32_t s = 0; s < scans; ++s) {
    for (int d = 0; d < decimation; ++d) {
      const uint8_t* p = in + (size_t(s) * size_t(decimation) + size_t(d)) * scanBytes + skip;
      p = Feed<Word>(dacs, p, s, dacWord);
      Feed<Word>(digIn, p);
    }
    float* o = out + size_t(s) * values + analog.size();
    for (CHardwareChannel* ch : dacs) *o++ = static_cast<float>(ch->GetValue());
    for (CHardwareChannel* ch : digIn) {
      auto* dig = static_cast<CDigInputChannel*>(ch);
      *o++ = static_cast<float>(dig->m_bits);
      dig->m_bits = 0;
    }
  }
}

size_t WordBytes(CClassicDevice::WordKind kind) {
  return (kind == CClassicDevice::WordKind::kU16 || kind == CClassicDevice::WordKind::kS16) ? 2 : 4;
}

}  // namespace

int CClassicDevice::ReadScans(float* out, int capacity, int* numScans, const int* keepWaiting, WordKind kind,
                              const StimWordRule* stimRule) {
  const size_t values = m_activeAnalog.size() + m_activeDacs.size() + m_activeDigIn.size();
  uint32_t scans = 0;
  const int r = TakeScans(out != nullptr ? capacity : 0, numScans, keepWaiting, values, values, WordBytes(kind), &scans);
  if (r != qlt::kOk || scans == 0) return r;
  const int decimation = std::max(1, m_decimation);
  switch (kind) {
    case WordKind::kU16:
      if (stimRule != nullptr)
        DecodeScans<uint16_t>(m_workBuffer.get(), out, scans, decimation, m_activeAnalog, m_activeDacs,
                              m_activeDigIn, RuledWord{*stimRule});
      else
        DecodeScans<uint16_t>(m_workBuffer.get(), out, scans, decimation, m_activeAnalog, m_activeDacs,
                              m_activeDigIn);
      break;
    case WordKind::kS16:
      DecodeScans<int16_t>(m_workBuffer.get(), out, scans, decimation, m_activeAnalog, m_activeDacs, m_activeDigIn);
      break;
    case WordKind::kU32:
      DecodeScans<uint32_t>(m_workBuffer.get(), out, scans, decimation, m_activeAnalog, m_activeDacs, m_activeDigIn);
      break;
    case WordKind::kS32:
      DecodeScans<int32_t>(m_workBuffer.get(), out, scans, decimation, m_activeAnalog, m_activeDacs, m_activeDigIn);
      break;
  }
  return qlt::kOk;
}

int CClassicDevice::TakeScans(int capacity, int* numScans, const int* keepWaiting, size_t wordsPerScan,
                              size_t valuesPerScan, size_t wordBytes, uint32_t* copied) {
  *copied = 0;
  if (numScans == nullptr) return qlt::kNoData;
  const int decimation = std::max(1, m_decimation);
  const uint64_t scanBytes64 = uint64_t(wordsPerScan) * wordBytes * uint64_t(decimation);
  if (wordsPerScan == 0 || valuesPerScan == 0 || scanBytes64 > UINT32_MAX || m_workBuffer == nullptr ||
      scanBytes64 > m_workBufferBytes) {
    *numScans = 0;
    // Nothing the link brings can be taken: a read waiting on several units learns so at once.
    if (keepWaiting != nullptr && *keepWaiting == 0) m_usb.WakeReadAt(0);
    return qlt::kNoData;
  }
  const uint32_t scanBytes = static_cast<uint32_t>(scanBytes64);

  // Most scans one call can hand over: the caller's capacity, the work buffer, and what the
  // ring holds intact (waiting for more would only let the reader overwrite unread scans).
  const int64_t byCapacity = capacity > 0 ? capacity / static_cast<int64_t>(valuesPerScan) : 0;
  const int64_t byBuffer = static_cast<int64_t>(m_workBufferBytes / scanBytes);
  const int64_t byRing = (int64_t(CUSB::RING_BYTES) - m_usb.m_readSize) / scanBytes;
  int64_t available = m_usb.BytesAvailable() / scanBytes;
  int64_t wanted = *numScans;
  bool readerEnded = false;
  // A read that does not wait (a read over several units waits for all of them itself) leaves
  // the link to signal once the rest of the scans asked are in.
  const bool armOnly = keepWaiting != nullptr && *keepWaiting == 0 && wanted >= 1;
  const auto arm = [&](int64_t taken) {
    if (!armOnly) return;
    const int64_t rest = std::min({wanted, byCapacity, byBuffer, byRing}) - taken;
    m_usb.WakeReadAt(rest > 0 ? rest * static_cast<int64_t>(scanBytes) : -1);
  };
  if (wanted < 1) {
    // Take-all with nothing: nothing changes; a link whose pipe failed says so every time.
    if (available == 0) return PipeFailed() ? qlt::kPipeFailure : qlt::kNoData;
    wanted = available;
  } else if (available < wanted && keepWaiting != nullptr && *keepWaiting != 0) {
    // Wait while the caller wants to, until enough whole scans are in; give up once the reader
    // has ended, no byte has come for the stall bound, or another thread's stop or close asks
    // the wait to give way. The reader thread signals when the scans are in (or it ended), so
    // the read goes on as soon as they are there; meanwhile the wait looks at the progress
    // once a second. A request beyond what one call can deliver waits only for that much,
    // else a streaming unit would hold the read for ever.
    using qlt::core::kProgressCheckUs;
    const int64_t target = std::min({wanted, byCapacity, byBuffer, byRing});
    qlt::platform::Stopwatch sinceProgress;
    int64_t lastBytes = m_usb.BytesAvailable();
    const auto ready = [&] {
      return m_usb.BytesAvailable() / scanBytes >= target || m_usb.m_threadStopped.load(std::memory_order_acquire);
    };
    m_usb.WakeReadAt(target * static_cast<int64_t>(scanBytes));
    CUSB::WakeMarkDisarm disarm{&m_usb};
    while (*keepWaiting != 0 && available < target) {
      if (m_usb.m_threadStopped.load(std::memory_order_acquire)) {
        readerEnded = true;
        break;
      }
      const uint64_t waited = sinceProgress.ElapsedMs();
      if (waited >= kReadStallMs) break;
      const uint64_t left = (kReadStallMs - waited) * 1000;
      if (qlt::core::WaitForArrival(std::min(left, kProgressCheckUs), ready) == qlt::core::WaitEnd::kInterrupted) break;
      const int64_t bytes = m_usb.BytesAvailable();
      if (bytes != lastBytes) {
        lastBytes = bytes;
        sinceProgress.Restart();
      }
      available = bytes / scanBytes;
    }
    m_usb.WakeReadAt(-1);
    disarm.link = nullptr;
    // The reader may have delivered its last bytes just before it ended.
    available = m_usb.BytesAvailable() / scanBytes;
  }

  // Clamp to the caller's capacity and to the work buffer.
  const int64_t take = std::min({wanted, available, byCapacity, byBuffer, int64_t(UINT32_MAX)});
  if (take <= 0) {
    *numScans = 0;
    if (byCapacity == 0) return qlt::kOk;  // the caller's buffer holds no whole scan
    arm(0);
    return readerEnded || PipeFailed() ? qlt::kPipeFailure : qlt::kNoData;
  }

  const CUSB::ScanCopy copy =
      m_usb.CopyScansFromRing(m_workBuffer.get(), m_workBufferBytes, scanBytes, static_cast<uint32_t>(take));
  arm(copy.scans);
  *copied = copy.scans;
  *numScans = static_cast<int>(copy.scans);
  return copy.scans > 0 ? qlt::kOk : qlt::kNoData;
}

// ---- Stimulator packets ----

int CClassicDevice::SendDacPacket(const uint8_t* packet, size_t size, int fire, const DacSendStyle& style) {
  if (!m_dacPacketCache.Matches(packet, std::min(style.compareBytes, size))) {
    if (!m_usb.UsbDataWritePipe(static_cast<unsigned>(size), packet)) {
      if (style.traceFailures) TraceFailure(style.traceClass, "SendDacParameters", "Error Sending Dac Parameters");
      return qlt::kBulkWriteFailed;
    }
    m_dacPacketCache.Store(packet, size);
    if (style.pauseAfterWriteMs) PauseAfterOutput(style.pauseAfterWriteMs);
    return qlt::kOk;
  }
  // The unit holds the packet: the fire plays it, so a fire the unit misses is the call's status.
  // It goes out behind any write the link still has queued.
  if (!SetRequest(style.refireRequest, static_cast<uint16_t>(fire & style.refireValueMask), 0)) {
    if (style.traceFailures) TraceFailure(style.traceClass, "SendDacParameters", "Error Refiring DAC");
    return RequestFailed(style.traceClass, "SendDacParameters", style.refireRequest, "fire");
  }
  if (style.pauseAfterRefireMs) PauseAfterOutput(style.pauseAfterRefireMs);
  return qlt::kOk;
}

int CClassicDevice::SendPointList(const PointList& list) {
  // The unit holds the list only with the count, time base and final level it was announced
  // and closed with: a list of the same leading bytes under other ones is another list.
  const uint64_t key = uint64_t{list.RequestValue()} | uint64_t{list.timeBase} << 16 | uint64_t{list.finalCode} << 32 |
                       uint64_t{list.length} << 48;
  if (list.length == 0 || m_dacPacketCache.Matches(list.bytes.data(), list.length, key)) {
    // Replays the list the unit holds: the fire plays it, so a fire it misses is the status.
    if (!SetRequest(kReqFire, 1, 1)) return RequestFailed("CClassicDevice", "SendDacParameters", kReqFire, "fire");
    return qlt::kOk;
  }
  // A unit that missed the announcement would take the list's bytes for something else.
  if (!SetRequest(kReqPointList, list.RequestValue(), list.timeBase))
    return RequestFailed("CClassicDevice", "SendDacParameters", kReqPointList, "point list");
  if (!m_usb.UsbDataWritePipe(static_cast<unsigned>(list.bytes.size()), list.bytes.data()))
    return qlt::kBulkWriteFailed;
  // The list plays only on its closing request, which goes out behind it: the unit holds it once
  // that is taken.
  if (!SetRequest(kReqPointListEnd, 1, list.finalCode))
    return RequestFailed("CClassicDevice", "SendDacParameters", kReqPointListEnd, "point list end");
  m_dacPacketCache.Store(list.bytes.data(), list.length, key);
  return qlt::kOk;
}

// ---- Scan timer ----

int CClassicDevice::ComputeScanTimer(const char* className, int* inputs, int* rate) {
  int n = 0;
  for (size_t i = 0; i < 64; ++i) n += m_enabledMask.test(i) ? 1 : 0;
  const int r = qlt::SaturateCast<int>(static_cast<double>(static_cast<float>(m_decimation) * m_speed));
  if (r < 1) {
    TraceFailure(className, "PreStartSetup", "Scan rate below one scan per second");
    return qlt::kSettingsUnreadable;
  }
  m_interSampleDelay = static_cast<uint16_t>(n - ScanDivider());
  *inputs = n;
  *rate = r;
  return qlt::kOk;
}

// ---- Sync ----

uint16_t CClassicDevice::StartSyncMode() const {
  if (!m_allSameGroup) return 0;
  if (m_isFirst) return m_syncRole == kSyncMaster ? 1 : 0;
  if (m_syncRole == kSyncMiddleSlave) return 3;
  if (m_syncRole == kSyncLastSlave) return 2;
  return 0;
}

bool CClassicDevice::SyncRequests(bool out, bool enable, bool queryOnly, uint16_t length) {
  // A unit that is gone (7) has its link closed: it answers no sync request.
  if (CheckDevice() != qlt::kOk || !m_usb.IsOpen()) return false;
  const uint16_t bits = static_cast<uint16_t>((out ? 1 : 0) | (enable ? 2 : 0));
  // Both requests go out whatever the first returns: the sync-in request sets the input side
  // too, which a stop turns off even when the unit missed the sync-out request.
  const bool outTaken = queryOnly || VendorRequest(kReqSyncOut, bits, 0, length);
  if (!outTaken) (void)RequestFailed("CClassicDevice", "SetupSync", kReqSyncOut, "sync out");
  // The reply starts zeroed: a unit that answers with no data stage reads as "no sync", never
  // as what an earlier request left in the buffer.
  uint8_t reply[kScratchBytes] = {};
  if (!VendorRequest(kReqSyncIn, queryOnly ? 0 : bits, 0, length, reply, sizeof reply)) {
    (void)RequestFailed("CClassicDevice", "SetupSync", kReqSyncIn, "sync in");
    return false;
  }
  return outTaken && reply[0] != 0;
}

void CClassicDevice::ForgetSentOutputs() { m_dacPacketCache.Clear(); }

// ---- Output changes and digital outputs ----

qlt::CheckedStatus CClassicDevice::ChangeOutputSetting(const OutputChangeRequest& request) {
  return ApplyOutputChange(*this, request);
}

int CClassicDevice::SendDigitalOutputs(uint32_t bits, uint32_t lowBits, uint8_t request) {
  if (!m_usb.IsOpen()) return qlt::kNotOpen;
  const uint32_t kept = bits & lowBits;
  m_digitalOutputs = static_cast<uint16_t>(kept);
  if (SetRequest(request, static_cast<uint16_t>(kept), 0)) return qlt::kOk;
  return RequestFailed("CClassicDevice", "SetDigitalOutputs", request, "digital outputs");
}

// ---- Stop, pause, resume ----

int CClassicDevice::StopSequence() {
  m_usb.Stop();
  qlt::platform::SleepMs(100);
  // Every step runs whatever one returns; the status is the first failure. A stop the unit did
  // not take keeps the work buffer, as the recording is not over for the unit.
  int status = qlt::kOk;
  if (m_usb.OpenOrLost() && !SendStopRequest()) {
    TraceFailure("CClassicDevice", "Stop", "the unit did not take its stop request");
    status = qlt::kRequestFailed;
  }
  StopCleanup();
  if (status == qlt::kOk) FreeWorkBuffer();
  return status;
}

int CClassicDevice::PauseSequence() {
  if (!m_usb.IsOpen()) return ClosedLinkStatus();
  m_usb.PauseStream();
  qlt::platform::SleepMs(1);
  // A pause is no status: a unit that keeps sending has its bytes dropped by the paused reader.
  if (!SendPauseRequest()) TraceFailure("CClassicDevice", "PauseSampling", "the unit did not take its pause request");
  return qlt::kOk;
}

int CClassicDevice::ResumeSequence() {
  if (!m_usb.IsOpen()) return ClosedLinkStatus();
  if (!SendChannelRequest()) {
    TraceFailure("CClassicDevice", "ResumeSampling", "the unit did not take its channel request");
    return qlt::kRequestFailed;
  }
  // The channel request's call has ended, played by the paused reader: the stream resumes after it.
  m_usb.ResumeStream();
  return qlt::kOk;
}

// ---- Trace lines ----

void CClassicDevice::TraceEntered(const char* className, const char* operation) {
  qlt::platform::Trace(std::string(className) + "::" + operation + "() entered\n");
}

void CClassicDevice::TraceFailure(const char* className, const char* operation, const char* message) {
  qlt::platform::Trace(std::string(className) + "::" + operation + ": " + message + "\n");
}

int CClassicDevice::RequestFailed(const char* className, const char* operation, uint8_t request, const char* what) {
  qlt::platform::Trace(qlt::FormatC("%s::%s: request 0x%02x (%s) failed\n", className, operation, unsigned(request), what));
  return qlt::kRequestFailed;
}
