#include "qltBase/core/USB.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <system_error>
#include <utility>

#include "platform/Clock.h"
#include "platform/Lifetime.h"
#include "platform/Trace.h"
#include "qltBase/core/ReadWait.h"
#include "util/FirstFailure.h"
#include "util/Status.h"
#include "util/Text.h"

wxDEFINE_EVENT(EVT_USB_ERROR, wxCommandEvent);

namespace {
using qlt::platform::SleepMs;
using qlt::platform::Trace;
using qlt::usb::UsbDevice;

constexpr uint8_t kVendorIn = 0xC0;
constexpr uint8_t kVendorOut = 0x40;
}  // namespace

namespace {
// Every live link of this process, for KnownElsewhere; a link's m_place changes under the same
// lock. Never destroyed. A forked child gets its own, empty: a thread of the parent (a search)
// may have held the lock at the fork, and the parent's links, which the child keeps untouched,
// are none of the child's.
struct LinkList {
  std::mutex mutex;
  std::vector<const CUSB*> links;
};
LinkList*& LinkListSlot() {
  static LinkList* list = new LinkList;
  return list;
}
std::mutex& LinksMutex() { return LinkListSlot()->mutex; }
std::vector<const CUSB*>& Links() { return LinkListSlot()->links; }
void LinksAfterForkInChild() {
  qlt::platform::KeepInherited(LinkListSlot());
  LinkListSlot() = new LinkList;
}
[[maybe_unused]] const int g_linksForkWatched = pthread_atfork(nullptr, nullptr, &LinksAfterForkInChild);
}  // namespace

CUSB::CUSB() {
  Init();
  std::lock_guard<std::mutex> lock(LinksMutex());
  Links().push_back(this);
}

void CUSB::KnowPlace(std::shared_ptr<const qlt::usb::UnitPlace> place) {
  std::lock_guard<std::mutex> lock(LinksMutex());
  m_place = std::move(place);
}

bool CUSB::KnownElsewhere(const qlt::usb::UnitPlace& place) const {
  std::lock_guard<std::mutex> lock(LinksMutex());
  for (const CUSB* link : Links())
    if (link != this && link->m_place && link->m_place->SameUnit(place)) return true;
  return false;
}

void CUSB::TakeUnit(CUSB& from) {
  if (&from == this || !from.m_place) return;
  CloseUsbDev();
  {
    std::lock_guard<std::mutex> lock(LinksMutex());
    m_place = std::move(from.m_place);
    from.m_place.reset();
  }
  m_fileHandle = std::move(from.m_fileHandle);
  from.m_fileHandle.reset();
  m_deviceType = from.m_deviceType;
  m_deviceIndex = from.m_deviceIndex;
  m_inPipe = from.m_inPipe;
  m_outPipe = from.m_outPipe;
  m_gone = from.m_gone;
  m_refused = from.m_refused;
  m_winUsb = false;  // opened by the driver's first OpenDevice
  m_deviceOpen = false;
  from.CloseUsbDev();
  from.m_deviceType = kNoModel;
}

CUSB::~CUSB() {
  if (m_running.load(std::memory_order_acquire)) {
    Stop();
    SleepMs(10);
  }
  // A reader that ended by itself is still to be joined.
  StopReader();
  CloseUsbDev();
  SleepMs(10);
  std::lock_guard<std::mutex> lock(LinksMutex());
  std::vector<const CUSB*>& links = Links();
  links.erase(std::remove(links.begin(), links.end(), this), links.end());
}

void CUSB::Init() {
  // The reader thread and the opened unit are left alone: they are never live when Init runs
  // on a new link, and resetting them under a running stream would orphan the thread.
  if (!m_thread.joinable()) {
    m_running.store(false);
    m_threadStopped.store(true);
    m_paused.store(false);
    m_readIndex.store(0);
    m_writeIndex.store(0);
    m_bytesReceived.store(0);
    m_bytesConsumed.store(0);
    m_threadError.store(0);
  }
  m_maxPacketSize = 64;
  m_moduleCommands = 0;
  m_newModuleProtocol = 0;
  m_deviceType = kNoModel;
  m_deviceIndex = -1;
  m_readSize = 128;
  if (!m_fileHandle) {
    m_winUsb = false;
    m_deviceOpen = false;
    m_inPipe = kDefaultInPipe;
    m_outPipe = kDefaultOutPipe;
  }
}

bool CUSB::IsOpen() const { return m_winUsb && m_fileHandle != nullptr && m_deviceType > 0; }

bool CUSB::Answers() {
  qlt::usb::DeviceDescriptor descriptor;
  return IsOpen() && m_fileHandle->GetDeviceDescriptor(descriptor);
}

bool CUSB::GetDevicePath(std::string& path, unsigned index) {
  std::shared_ptr<qlt::usb::UsbBackend> backend = qlt::usb::BackendShared();
  if (!backend) return false;
  const size_t count = backend->CountDevices();
  if (index >= count) return false;
  // An index names a unit of this enumeration only: the search keeps the unit's place.
  path = qlt::FormatC("%s:%u", backend->Name().c_str(), index);
  Trace(qlt::FormatC("Size of device detail data is: %i\n", int(path.size() + 1)));
  return true;
}

namespace {
// The model a product id maps to, with its pipes; -1 for a vendor or product not the maker's.
ModelCode ModelOf(const std::shared_ptr<UsbDevice>& device, uint8_t& inPipe, uint8_t& outPipe) {
  inPipe = kDefaultInPipe;
  outPipe = kDefaultOutPipe;
  qlt::usb::DeviceDescriptor descriptor;
  if (!device->GetDeviceDescriptor(descriptor) || descriptor.VendorId() != qlt::usb::kVendorId) return kNoModel;
  if (!device->PlaybackPath().empty()) return kFileDeviceModel;  // a playback source of the emulated bus
  const ProductIdEntry* entry = LookupProductId(descriptor.ProductId());
  if (entry == nullptr) return kNoModel;
  inPipe = entry->inPipe;
  outPipe = entry->outPipe;
  return entry->model;
}
}  // namespace

ModelCode CUSB::FindUsbDev(int index, bool keepOpen) {
  Trace("USB:FindUsbDev \n");
  ForgetUnit();
  std::string path;
  if (!GetDevicePath(path, static_cast<unsigned>(index))) return kNoModel;
  std::shared_ptr<qlt::usb::UsbBackend> backend = qlt::usb::BackendShared();
  if (!backend) return kNoModel;
  return OpenFound(*backend, backend->PlaceOf(static_cast<size_t>(index)), index, keepOpen);
}

ModelCode CUSB::FindUsbDev(int index, std::shared_ptr<const qlt::usb::UnitPlace> place, bool keepOpen) {
  Trace("USB:FindUsbDev \n");
  ForgetUnit();
  std::shared_ptr<qlt::usb::UsbBackend> backend = qlt::usb::BackendShared();
  if (!backend) return kNoModel;
  return OpenFound(*backend, std::move(place), index, keepOpen);
}

void CUSB::ForgetUnit() {
  m_deviceType = kNoModel;
  CloseUsbDev();
  m_winUsb = false;
  m_deviceOpen = false;
  KnowPlace(nullptr);
  m_gone = false;
  m_refused = false;
  m_lost = false;
}

ModelCode CUSB::OpenFound(qlt::usb::UsbBackend& backend, std::shared_ptr<const qlt::usb::UnitPlace> place, int index,
                          bool keepOpen) {
  qlt::usb::PlaceOpen met = qlt::usb::PlaceOpen::kGone;
  std::unique_ptr<UsbDevice> device = place ? backend.OpenAt(*place, &met) : nullptr;
  if (!device) {
    // A unit the bus still lists that answers "no device" has left it: the link is gone.
    m_gone = place != nullptr && met == qlt::usb::PlaceOpen::kGone;
    m_refused = place != nullptr && met == qlt::usb::PlaceOpen::kRefused;
    return kNoModel;
  }
  m_fileHandle = std::move(device);
  m_winUsb = true;

  m_deviceType = ModelOf(m_fileHandle, m_inPipe, m_outPipe);
  if (m_deviceType > 0) {
    m_deviceIndex = index;
    KnowPlace(std::move(place));
    if (keepOpen)
      m_deviceOpen = true;
    else
      m_winUsb = false;  // the device stays held until CloseUsbDev
  }
  return m_deviceType;
}

ModelCode CUSB::OpenPlace() {
  CloseUsbDev();
  m_refused = false;
  if (m_gone) return kNoModel;
  std::shared_ptr<qlt::usb::UsbBackend> backend = qlt::usb::BackendShared();
  if (!backend) return kNoModel;
  qlt::usb::PlaceOpen met = qlt::usb::PlaceOpen::kGone;
  std::shared_ptr<UsbDevice> device = backend->OpenAt(*m_place, &met);
  uint8_t in = kDefaultInPipe, out = kDefaultOutPipe;
  const ModelCode model = device ? ModelOf(device, in, out) : kNoModel;
  if (model > 0 && model == m_deviceType) {
    m_fileHandle = std::move(device);
    m_winUsb = true;
    m_deviceOpen = true;
    m_inPipe = in;
    m_outPipe = out;
    m_lost = false;
    return model;
  }
  // A unit that cannot be opened where it still is (another program holds it) is not gone; one
  // that answered the open with "no device" is, whatever the bus still lists.
  if (!device && met == qlt::usb::PlaceOpen::kRefused) {
    m_refused = true;
    return kNoModel;
  }
  m_gone = true;
  Trace(qlt::FormatC("USB: the unit found at %s is no longer there: the link opens nothing\n", m_place->Text().c_str()));
  return kNoModel;
}

int CUSB::OpenDevice(int index) {
  Trace("USB:Open Device \n");
  if (!m_winUsb) {
    if (m_place && m_fileHandle && m_deviceType > 0 && !m_gone) {
      // The handle the search opened the unit with, still held: the unit it probed, there.
      m_winUsb = true;
      m_deviceOpen = true;
    } else if (m_place) {
      OpenPlace();
    } else {
      FindUsbDev(index, true);
    }
    if (IsOpen()) SetPipeTimeouts();
  }
  return m_winUsb ? m_deviceType : kNoModel;
}

void CUSB::SetPipeTimeouts() {
  // A pipe that keeps its own timeout is still bounded: the reader's waits have their own
  // limits and the stop aborts a blocked read. Traced.
  if (!m_fileHandle->SetPipeTimeout(m_inPipe, kPipeTimeoutMs) || !m_fileHandle->SetPipeTimeout(m_outPipe, kPipeTimeoutMs))
    Trace("USB:Open Device: pipe timeout not set\n");
}

bool CUSB::FindReturned(ModelCode model, const std::vector<std::shared_ptr<const qlt::usb::UnitPlace>>& before) {
  CloseUsbDev();
  std::shared_ptr<qlt::usb::UsbBackend> backend = qlt::usb::BackendShared();
  if (!backend || model <= 0) return false;
  std::shared_ptr<UsbDevice> found;
  std::shared_ptr<const qlt::usb::UnitPlace> foundAt;
  uint8_t foundIn = kDefaultInPipe, foundOut = kDefaultOutPipe;
  int matches = 0;
  for (const std::shared_ptr<const qlt::usb::UnitPlace>& place : backend->Places()) {
    // A unit listed before it left is another unit; one another link knows is that link's.
    if (std::any_of(before.begin(), before.end(), [&](const auto& p) { return p && p->SameUnit(*place); })) continue;
    if (KnownElsewhere(*place)) continue;
    std::shared_ptr<UsbDevice> device = backend->OpenAt(*place, nullptr);
    uint8_t in = kDefaultInPipe, out = kDefaultOutPipe;
    if (!device || ModelOf(device, in, out) != model) continue;
    if (++matches > 1) break;
    found = std::move(device);
    foundAt = place;
    foundIn = in;
    foundOut = out;
  }
  if (matches != 1) {
    Trace(qlt::FormatC("USB: the unit did not come back as a new unit of model %d (%s): the link opens nothing\n",
                       int(model), matches == 0 ? "none" : "more than one, which is which cannot be told"));
    return false;
  }
  Trace(qlt::FormatC("USB: the unit came back at %s\n", foundAt->Text().c_str()));
  m_fileHandle = std::move(found);
  KnowPlace(std::move(foundAt));
  m_deviceType = model;
  m_inPipe = foundIn;
  m_outPipe = foundOut;
  m_gone = false;
  m_refused = false;
  m_lost = false;
  m_winUsb = true;
  m_deviceOpen = true;
  SetPipeTimeouts();
  return true;
}

void CUSB::SetPlace(std::shared_ptr<const qlt::usb::UnitPlace> place, ModelCode model) {
  KnowPlace(std::move(place));
  m_deviceType = model;
  m_gone = false;
  m_refused = false;
  m_lost = false;
}

bool CUSB::Gone() {
  if (m_gone) return true;
  if (IsOpen()) {
    m_gone = !Answers();
  } else if (m_place) {
    std::shared_ptr<qlt::usb::UsbBackend> backend = qlt::usb::BackendShared();
    m_gone = !backend || !backend->Holds(*m_place);
  }
  if (m_gone) CloseUsbDev();
  return m_gone;
}

bool CUSB::CloseUsbDev() {
  if (m_winUsb) {
    Trace("USB:CloseUsbDev: p_dev \n");
    m_winUsb = false;
    m_deviceOpen = false;
  }
  if (m_fileHandle) {
    Trace("USB:CloseUsbDev: hDeviceInterface \n");
    // A reader still streaming from this unit loses it: its blocked read fails, as it does
    // when the handle goes away under it. The reader holds its own reference, so the device
    // object outlives the read.
    if (m_threadDevice == m_fileHandle && !m_threadStopped.load(std::memory_order_acquire))
      m_fileHandle->AbortPipe(m_threadInPipe);
    m_fileHandle.reset();
  }
  return true;
}

bool CUSB::ReopenIfClosed() {
  if (IsOpen()) return true;
  if (m_running.load(std::memory_order_acquire) || !m_place) return false;
  OpenDevice(m_deviceIndex);
  return IsOpen();
}

bool CUSB::UsbControlTransfer(uint32_t* transferred) {
  bool took = false;
  return Request(m_setupPacket, m_setupData, 0, transferred, took);
}

bool CUSB::Request(const UsbSetupPacket& setup, uint8_t* data, uint16_t least, uint32_t* transferred, bool& took) {
  if (transferred != nullptr) *transferred = 0;
  took = false;
  const bool in = (setup.bmRequestType & 0x80) != 0;
  CStepQueue::Step step;
  step.kind = CStepQueue::Kind::kRequest;
  step.reply = true;
  step.setup = setup;
  step.least = least;
  try {
    step.bytes.assign(setup.wLength, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (!in && setup.wLength > 0 && data != nullptr) std::memcpy(step.bytes.data(), data, setup.wLength);
  // A call of its own even inside an output call: its reply is needed now.
  const uint64_t call = m_queue.NewCall(false);
  std::vector<CStepQueue::Step> steps;
  const bool ok = m_queue.Add(call, step) && RunCall(call, &steps) == qlt::kOk;
  if (steps.empty()) return false;
  const CStepQueue::Step& played = steps.front();
  took = played.took;
  const uint32_t n = std::min<uint32_t>(played.transferred, setup.wLength);
  if (in && data != nullptr && n > 0) std::memcpy(data, played.bytes.data(), n);
  if (transferred != nullptr) *transferred = n;
  return ok;
}

bool CUSB::UsbVendorCmdRead(uint8_t request, uint16_t value, uint16_t index, uint16_t length, uint8_t* data,
                            uint32_t* transferred) {
  // A caller that does not take the count takes only a whole reply: the zeros after a short one
  // are not the unit's answer.
  const uint16_t least = length == 0 ? 0 : transferred != nullptr ? 1 : length;
  uint32_t n = 0;
  bool took = false;
  const bool ok = Request(UsbSetupPacket{kVendorIn, request, value, index, length}, data, least, &n, took);
  if (transferred != nullptr) *transferred = n;
  if (!ok) {
    // Every request the unit does not answer is traced here, whatever its caller makes of it.
    Trace(took && n > 0
              ? qlt::FormatC("CUSB::UsbVendorCmdRead: request 0x%02x (value 0x%04x, index 0x%04x) failed: %u of %u reply bytes\n",
                             unsigned(request), unsigned(value), unsigned(index), unsigned(n), unsigned(length))
              : qlt::FormatC("CUSB::UsbVendorCmdRead: request 0x%02x (value 0x%04x, index 0x%04x) failed: %s\n",
                             unsigned(request), unsigned(value), unsigned(index), took ? "no reply byte" : "not taken"));
    return false;
  }
  return true;
}

namespace {
// A request as a step of the unit's send, with its data stage; false when there is no memory for it.
bool RequestStep(CStepQueue::Step& step, const UsbSetupPacket& setup, const uint8_t* data) {
  step.kind = CStepQueue::Kind::kRequest;
  step.setup = setup;
  step.least = setup.wLength;
  try {
    step.bytes.assign(setup.wLength, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (setup.wLength > 0 && data != nullptr) std::memcpy(step.bytes.data(), data, setup.wLength);
  return true;
}
}  // namespace

bool CUSB::UsbVendorSetRequest(uint8_t request, uint16_t value, uint16_t index, uint16_t length) {
  CStepQueue::Step step;
  if (!RequestStep(step, UsbSetupPacket{kVendorIn, request, value, index, length}, nullptr)) return false;
  return SendStep(step);
}

bool CUSB::SendStep(CStepQueue::Step& step) {
  if (const uint64_t call = m_queue.OpenCall(); call != 0) return m_queue.Add(call, step);
  const uint64_t call = m_queue.NewCall(false);
  if (!m_queue.Add(call, step)) {
    (void)RunCall(call);  // the refused call ends
    return false;
  }
  if (RunCall(call) == qlt::kOk) return true;
  Trace("CUSB: a queued step did not go out\n");
  return false;
}

uint64_t CUSB::CallDeadline(uint64_t lastDueUs) { return qlt::platform::PlusMs(lastDueUs, kQueuedWriteWaitMs); }

void CUSB::Hand(uint64_t call, uint64_t deadlineUs) {
  // The reader comes back from its read to play the steps (once the pause before each is over).
  if (m_queue.Hand(call, deadlineUs) && m_threadDevice) m_threadDevice->WakeRead(m_threadInPipe);
}

int CUSB::RunCall(uint64_t call, std::vector<CStepQueue::Step>* steps) {
  Hand(call, CallDeadline(m_queue.LastDueUs(call, qlt::platform::NowUs())));
  return m_queue.Run(call, uint64_t{kPipeTimeoutMs} * 1000,
                     [this](CStepQueue::Step& step) { return PlayOnCaller(step); }, steps);
}

bool CUSB::UsbVendorCmdWrite(uint8_t request, uint16_t value, uint16_t index, uint16_t length, uint8_t* data) {
  if (qlt::platform::TraceEnabled()) {
    std::string line = qlt::FormatC("CUSB::UsbVendorCmdWrite:bCmd = %d wValue = %d wIndex = %d wLen = %d\n",
                                    int(request), int(value), int(index), int(length));
    if (length > 0) {
      if (data != nullptr)
        for (uint16_t i = 0; i < length; ++i) line += qlt::FormatC("%d ", int(data[i]));
      line += "\n";
    }
    Trace(line);
  }
  CStepQueue::Step step;
  if (!RequestStep(step, UsbSetupPacket{kVendorOut, request, value, index, length}, data)) return false;
  return SendStep(step);
}

bool CUSB::ReadPipeSync(uint8_t* buffer, uint32_t length, uint32_t* transferred) {
  *transferred = 0;
  if (m_fileHandle->ReadPipe(m_inPipe, buffer, length, transferred)) return true;
  Trace("Error Reading Data from USB\n");
  (void)m_fileHandle->ResetPipe(m_inPipe);  // the link closes next: a reset that fails changes nothing
  CloseUsbDev();
  return false;
}

bool CUSB::UsbDataReadPipe(int length, uint8_t* buffer, uint32_t* transferred) {
  if (transferred != nullptr) *transferred = 0;
  if (!IsOpen()) return false;
  if (m_running.load(std::memory_order_acquire)) return true;
  uint32_t n = 0;
  const bool ok = ReadPipeSync(buffer, length > 0 ? static_cast<uint32_t>(length) : 0u, &n);
  if (transferred != nullptr) *transferred = n;
  return ok;
}

uint32_t CUSB::DrainInPipe() {
  if (!IsOpen() || m_running.load(std::memory_order_acquire) || !m_threadStopped.load(std::memory_order_acquire))
    return 0;
  if (!m_fileHandle->SetPipeTimeout(m_inPipe, kDrainWaitMs)) return 0;
  uint8_t chunk[512];
  uint32_t total = 0;
  const qlt::platform::Stopwatch watch;
  while (total < kDrainMaxBytes && watch.ElapsedMs() < kDrainMaxMs) {
    // A device side that knows its pipe is empty ends the drain without the wait.
    if (m_fileHandle->NothingToRead(m_inPipe)) break;
    uint32_t n = 0;
    const bool ok = m_fileHandle->ReadPipe(m_inPipe, chunk, sizeof chunk, &n);
    total += std::min<uint32_t>(n, sizeof chunk);
    if (!ok) {
      // The wait ended with the pipe empty (or the unit stalled it): the pipe is made ready again.
      (void)m_fileHandle->ResetPipe(m_inPipe);
      break;
    }
    if (n == 0) break;
  }
  if (total > 0) Trace(qlt::FormatC("CUSB::DrainInPipe: %u stale bytes dropped\n", unsigned(total)));
  if (!m_fileHandle->SetPipeTimeout(m_inPipe, kPipeTimeoutMs)) {
    // A stream read with the drain's short wait would end at the first pause: the link closes,
    // and the next request reopens it with the pipe's own timeout.
    Trace("CUSB::DrainInPipe: the pipe timeout could not be set back; the link is closed\n");
    CloseUsbDev();
  }
  return total;
}

bool CUSB::UsbDataReadPipeChunked(unsigned length, uint8_t* buffer, int* total) {
  if (!IsOpen()) return false;
  if (total != nullptr) *total = 0;
  if (m_running.load(std::memory_order_acquire)) return true;
  const uint32_t chunk = m_maxPacketSize == 512 ? 512 : 128;
  const uint32_t chunks = length / chunk;
  for (uint32_t i = 0; i < chunks; ++i) {
    uint32_t n = 0;
    if (!ReadPipeSync(buffer + size_t(i) * chunk, chunk, &n)) return false;
    if (total != nullptr) *total += static_cast<int>(std::min(n, chunk));
  }
  return true;
}

bool CUSB::UsbDataWritePipe(unsigned count, const uint8_t* data) {
  const uint32_t n = std::max<uint32_t>(count, m_maxPacketSize);
  std::string trace = qlt::FormatC("CUSB::UsbDataWritePipe:cData = %d \n", int(n));
  if (!IsOpen()) return false;

  // The padding comes from a zeroed copy: nothing past the caller's count is read.
  CStepQueue::Step step;
  try {
    step.bytes.assign(n, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (count > 0 && data != nullptr) std::memcpy(step.bytes.data(), data, count);

  // Played by the reader between its reads, behind what is queued before it, or by the caller.
  const bool reader = m_running.load(std::memory_order_acquire);
  const bool sent = SendStep(step);
  Trace(trace + (!sent ? ": the write did not go out. \n" : reader ? ": Thread Running. \n" : ": Thread Stopped. \n"));
  return sent;
}

bool CUSB::PlayOnCaller(CStepQueue::Step& step) {
  // No reader plays the queue: the caller does, on the link's own device.
  if (step.kind == CStepQueue::Kind::kRequest ? !ReopenIfClosed() : !IsOpen()) {
    Trace(step.kind == CStepQueue::Kind::kRequest ? "CUSB: a request found the link closed\n"
                                                  : "CUSB: a bulk write found the link closed\n");
    return false;
  }
  bool ok = false;
  {
    const std::shared_ptr<UsbDevice> device = m_fileHandle;
    bool stampPending = false;
    ok = PlayStep(*device, m_outPipe, step, false, stampPending);
  }
  if (!ok) ReopenIfTransfersOut();
  return ok;
}

void CUSB::ReopenIfTransfersOut() {
  // Only the handle's close ends a transfer the backend gave up: the unit's next request (a stop)
  // then goes out on a handle of its own instead of waiting behind it on the unit. A reader not
  // yet stopped keeps the handle.
  if (!m_fileHandle || m_threadDevice || !m_fileHandle->TransfersOut()) return;
  Trace("CUSB: a transfer given up is still out: the link is opened afresh, which ends it\n");
  CloseUsbDev();
  m_lost = !ReopenIfClosed();
  if (m_lost) Trace("CUSB: the link could not be opened again\n");
}

bool CUSB::PlayStep(UsbDevice& device, uint8_t outPipe, CStepQueue::Step& step, bool onReader, bool& stampPending) {
  uint32_t n = 0;
  if (step.kind == CStepQueue::Kind::kRequest) {
    step.took = device.ControlTransfer(step.setup, step.bytes.empty() ? nullptr : step.bytes.data(), &n);
    step.transferred = n;
    // A data stage that did not reach the unit whole is not a request the unit took.
    const bool ok = step.took && n >= step.least;
    if (!ok && !step.reply)
      Trace(qlt::FormatC("CUSB: queued request 0x%02x (value 0x%04x, index 0x%04x) failed: %s\n", unsigned(step.setup.bRequest),
                         unsigned(step.setup.wValue), unsigned(step.setup.wIndex),
                         step.took ? "the data stage went out short" : "not taken"));
    return ok;
  }
  // No reader adds to the stream meanwhile: the write applies from the next byte it brings.
  int64_t at = onReader ? kStampPending : m_bytesReceived.load(std::memory_order_acquire);
  step.took = device.WritePipe(outPipe, step.bytes.data(), static_cast<uint32_t>(step.bytes.size()), &n);
  step.transferred = n;
  const bool ok = step.took && n >= step.bytes.size();
  if (!ok) {
    // A reset that fails leaves the next write to fail too.
    Trace(device.ResetPipe(outPipe) ? "USB: a queued write failed\n" : "USB: a queued write failed; pipe reset failed\n");
    return false;
  }
  if (onReader) {
    // The reader alone adds to the stream: every byte received so far was sampled before the
    // unit took the write, and so was what the unit held then, where it can say.
    uint64_t held = 0;
    stampPending = !device.HeldWhenWriteTaken(m_threadInPipe, &held);
    if (!stampPending) at = m_bytesReceived.load(std::memory_order_relaxed) + static_cast<int64_t>(held);
  }
  // The stamp is in place before the step's outcome shows: a caller that sees it done reads it.
  StampWrite(at);
  return true;
}


void CUSB::PauseBetweenSteps(uint32_t ms) { m_queue.Pause(ms, qlt::platform::NowUs()); }

void CUSB::MarkSwitchStep() {
  if (const uint64_t call = m_queue.OpenCall(); call != 0) m_queue.MarkSwitch(call);
}

void CUSB::OpenOutputCall() { (void)m_queue.BeginOutput(); }

uint64_t CUSB::CallLastDueUs() const { return m_queue.LastDueUs(m_queue.OpenCall(), qlt::platform::NowUs()); }

void CUSB::AbandonOutputCall() {
  if (const uint64_t call = m_queue.OpenCall(); call != 0) m_queue.Abandon(call);
}

void CUSB::HandOutputCall(uint64_t deadlineUs) {
  if (const uint64_t call = m_queue.OpenCall(); call != 0) Hand(call, deadlineUs);
}

int CUSB::EndOutputCall() {
  const uint64_t call = m_queue.OpenCall();
  if (call == 0) return qlt::kOk;
  const int status = RunCall(call);
  if (status != qlt::kOk) Trace("CUSB: a step of the call did not go out. \n");
  return status;
}

std::vector<int> CUSB::EndOutputCalls(const std::vector<CUSB*>& links) {
  std::vector<int> status(links.size(), qlt::kOk);
  // The links no reader serves: each is played by a thread of its own, but the last, which the
  // caller plays. A link no player can be started for is the caller's too.
  std::vector<size_t> unserved;
  for (size_t k = 0; k < links.size(); ++k)
    if (links[k] != nullptr && links[k]->m_queue.CallerPlays(links[k]->m_queue.OpenCall())) unserved.push_back(k);
  {
    std::vector<std::thread> players;
    // Every player has ended before the call goes on, however it leaves.
    struct JoinPlayers {
      std::vector<std::thread>& players;
      ~JoinPlayers() {
        for (std::thread& player : players) player.join();
      }
    } const joinPlayers{players};
    std::vector<size_t> onCaller;
    // No memory for these ends the call early (the caller abandons it on every link).
    players.reserve(unserved.size());
    onCaller.reserve(unserved.size());
    {
      const qlt::platform::HostSignalsBlocked quiet;  // the host's handlers never run on a player
      for (size_t i = 0; i < unserved.size(); ++i) {
        const size_t k = unserved[i];
        if (i + 1 < unserved.size()) {
          try {
            players.emplace_back([link = links[k], &result = status[k]] {
              qlt::platform::NoCancelOnThisThread();  // the library's own thread: no cancel acts on it
              try {
                result = link->EndOutputCall();
              } catch (...) {
                result = qlt::kBulkWriteFailed;  // no memory to end it whole: its outcome is not known
              }
            });
            continue;
          } catch (const std::system_error&) {
            Trace("CUSB: no player thread for a unit's steps: the caller plays them\n");
          }
        }
        onCaller.push_back(k);
      }
    }
    // The caller plays its links first, then waits for the readers' links and the players.
    for (const size_t k : onCaller) status[k] = links[k]->EndOutputCall();
    for (size_t k = 0; k < links.size(); ++k)
      if (links[k] != nullptr && std::find(unserved.begin(), unserved.end(), k) == unserved.end())
        status[k] = links[k]->EndOutputCall();
  }  // every player has ended
  return status;
}

uint16_t CUSB::ReadSizeFor(int bytesPerSecond) const {
  const int q = bytesPerSecond / 12800;
  if (m_maxPacketSize >= 512 && q < 3) return 512;
  if (q < 2) return 128;
  if (q == 2) return 256;
  if (q <= 4) return 512;
  if (q <= 8) return 1024;
  if (q <= 16) return 2048;
  if (q <= 32) return 4096;
  return 8192;
}

int CUSB::StartRecordingDataFromDevice(int bytesPerSecond, int startOffset) {
  Trace(qlt::FormatC("CUSB::StartRecordingDataFromDevice: bytes_per_sec = %d \n", bytesPerSecond));
  // A live reader from an earlier start ends before its ring and counters are reset.
  StopReader();
  m_paused.store(false, std::memory_order_release);
  m_readSize = ReadSizeFor(bytesPerSecond);

  // The ring is made once per link; its pages are zeroed by the kernel as the reader first
  // touches them. A later start keeps it as the last stream left it: the read side never
  // passes the bytes the new stream has received, and it starts at or after the write side's
  // 0, so no byte of an earlier stream is read.
  if (m_ringBuffer.size() != size_t(RING_BYTES) + GUARD_BYTES &&
      !m_ringBuffer.Allocate(size_t(RING_BYTES) + GUARD_BYTES)) {
    m_running.store(false, std::memory_order_release);
    return qlt::kOutOfMemory;
  }
  const int offset = std::max(startOffset, 0);
  m_writeIndex.store(0, std::memory_order_relaxed);
  m_bytesReceived.store(0, std::memory_order_release);
  m_readIndex.store(static_cast<uint32_t>(offset) & RING_MASK, std::memory_order_relaxed);
  m_bytesConsumed.store(offset, std::memory_order_release);
  m_resetEpoch.store(m_pauseEpoch.load(std::memory_order_acquire), std::memory_order_release);
  m_threadError.store(0, std::memory_order_release);  // the new stream has not failed

  // A link that is not open gives the reader nothing to read: it ends at once.
  m_threadDevice = IsOpen() ? m_fileHandle : nullptr;
  m_threadInPipe = m_inPipe;
  m_threadOutPipe = m_outPipe;
  m_threadStopped.store(false, std::memory_order_release);
  m_running.store(true, std::memory_order_release);
  m_queue.Open();
  try {
    const qlt::platform::HostSignalsBlocked quiet;  // the host's handlers never run on the reader
    m_thread = std::thread(&CUSB::ReaderBody, this, m_threadDevice, m_ringBuffer.data());
  } catch (const std::exception&) {  // no thread resource, or no memory for its state
    m_running.store(false, std::memory_order_release);
    m_threadStopped.store(true, std::memory_order_release);
    m_queue.Reset();
    m_threadDevice.reset();
    return qlt::kOutOfMemory;
  }
  return qlt::kOk;
}

void CUSB::ReaderBody(std::shared_ptr<UsbDevice> device, uint8_t* ring) {
  qlt::platform::NoCancelOnThisThread();  // the library's own thread: no cancel acts on it
  if (!device) {
    EndReader();
    return;
  }
  bool failed = false;
  // A write went out whose stamp waits for the unit's buffer to drain (LastWriteStreamBytes).
  bool stampPending = false;
  // A stamp still pending is the bytes received so far, once the unit holds nothing it sampled
  // before the write (a short transfer), or no later byte will follow in its stream (the write
  // side restarts, or the reader ends).
  const auto settleStamp = [&] {
    if (stampPending) StampWrite(m_bytesReceived.load(std::memory_order_relaxed));
    stampPending = false;
  };
  // The write side restarts at 0 (a pause or resume).
  const auto restartWriteSide = [&] {
    settleStamp();
    m_writeIndex.store(0, std::memory_order_relaxed);
    m_bytesReceived.store(0, std::memory_order_release);
  };
  // One bulk read into the ring: kRead, or kDropped when a pause began while it was in flight,
  // or kFailed.
  enum class Pass { kRead, kDropped, kFailed };
  const auto readPass = [&] {
    const uint32_t at = m_writeIndex.load(std::memory_order_relaxed);
    // A read never runs past the ring's end.
    const uint32_t ask = std::min<uint32_t>(m_readSize, RING_BYTES - at);
    const uint32_t epoch = m_pauseEpoch.load(std::memory_order_acquire);
    uint32_t n = 0;
    const bool ok = device->ReadPipe(m_threadInPipe, ring + at, ask, &n);
    if (m_pauseEpoch.load(std::memory_order_acquire) != epoch || m_paused.load(std::memory_order_acquire)) {
      // A pause began while this read was in flight: its bytes belong to the time before the
      // pause (or it timed out on the quiet unit). Drop them and restart the write side at 0,
      // where a resume restarts the read side.
      // A reset that fails shows as the next read failing (17).
      if (!ok && m_running.load(std::memory_order_acquire)) (void)device->ResetPipe(m_threadInPipe);
      restartWriteSide();
      return Pass::kDropped;
    }
    if (!ok) {
      // The stream ends failed (17) whatever the reset does.
      if (m_running.load(std::memory_order_acquire)) (void)device->ResetPipe(m_threadInPipe);
      return Pass::kFailed;
    }
    n = std::min(n, ask);
    // Bytes first, then the counters that publish them.
    m_writeIndex.store((at + n) & RING_MASK, std::memory_order_release);
    // Sequentially consistent with the waiting read's WakeReadAt: either it sees these bytes
    // or this sees its mark.
    const int64_t received = m_bytesReceived.fetch_add(n, std::memory_order_seq_cst) + n;
    // A short transfer ends when the unit has nothing more to send: it held nothing more of what
    // it sampled before it took the last write.
    if (n < ask) settleStamp();
    if (n > 0 && received >= m_wakeAtBytes.load(std::memory_order_seq_cst)) qlt::core::SignalArrival();
    return Pass::kRead;
  };
  // Steps are played by this thread, on the reader's device, between two reads.
  const CStepQueue::Player play = [&](CStepQueue::Step& step) {
    return PlayStep(*device, m_threadOutPipe, step, true, stampPending);
  };
  // Nothing may leave a thread body: a backend or the trace that throws (out of memory) ends
  // the stream as a pipe failure would. No cancel reaches this thread.
  try {
    while (m_running.load(std::memory_order_acquire)) {
      // The steps that are due go out between two reads; a queued write that fails ends the
      // stream, and is not tried again. A step whose pause is not over waits for a later pass.
      if (m_queue.Busy() && !m_queue.Play(play, false)) {
        failed = true;
        break;
      }
      // A pause or resume since the last pass restarts the write side at 0, where a resume
      // restarts the read side; only then are the ring's bytes the new stream's.
      const uint32_t seenEpoch = m_pauseEpoch.load(std::memory_order_acquire);
      if (seenEpoch != m_resetEpoch.load(std::memory_order_relaxed)) {
        restartWriteSide();
        m_resetEpoch.store(seenEpoch, std::memory_order_release);
      }
      if (m_paused.load(std::memory_order_acquire)) {
        SleepMs(5);
        restartWriteSide();
        continue;
      }
      if (!m_running.load(std::memory_order_acquire)) break;
      // A step waits for its pause: the read must come back in time to play it.
      if (m_queue.StepQueued()) device->WakeRead(m_threadInPipe);
      if (readPass() == Pass::kFailed) {
        failed = true;
        break;
      }
    }
  } catch (...) {
    failed = true;
  }

  if (failed && m_running.load(std::memory_order_acquire)) {
    m_threadError.store(qlt::kPipeFailure, std::memory_order_release);
    try {
      wxCommandEvent event(EVT_USB_ERROR, -1);
      wxPostEvent(this, event);
      m_errorEventsPosted.fetch_add(1, std::memory_order_acq_rel);
    } catch (...) {
      // No memory for the event: the stored error still tells the reads.
    }
  }
  // Steps queued after the last pass (a fire just before the stop) still go out, after their
  // pauses, and their caller learns whether they did.
  (void)m_queue.Play(play, true);
  // No read follows: every byte received was sampled before the last write's stamp.
  settleStamp();
  EndReader();
}

void CUSB::EndReader() {
  m_running.store(false, std::memory_order_release);
  // A step queued after that never goes out: its caller learns so at once, and every later
  // output call's step to the unit is refused until the reader is stopped.
  m_queue.End();
  m_threadStopped.store(true, std::memory_order_release);
  qlt::core::SignalArrival();  // a read waiting on this link learns that the reader ended
}

void CUSB::StopReader() {
  m_running.store(false, std::memory_order_release);
  if (m_thread.joinable()) {
    bool aborted = false;
    if (m_threadDevice && !m_threadStopped.load(std::memory_order_acquire)) {
      m_threadDevice->AbortPipe(m_threadInPipe);
      aborted = true;
    }
    m_thread.join();
    // The abort stays in force until the pipe is reset; later synchronous reads need it gone.
    if (aborted && !m_threadDevice->ResetPipe(m_threadInPipe)) Trace("USB: pipe reset after the stop failed\n");
  }
  // Whatever was queued for the reader and not yet sent ended with it: no thread serves the
  // queue now. A failed queued write ended its stream only: writes go out again.
  m_queue.Reset();
  m_threadDevice.reset();
  ReopenIfTransfersOut();
}

int CUSB::Stop() {
  Trace("CUSB::Stop() entered\n");
  if (m_paused.load(std::memory_order_acquire)) {
    m_paused.store(false, std::memory_order_release);
    SleepMs(200);
  }
  m_running.store(false, std::memory_order_release);
  SleepMs(10);
  StopReader();

  if (m_ringBuffer.size() > RING_BYTES - 1) {
    const uint8_t* guard = m_ringBuffer.data() + (RING_BYTES - 1);
    if (std::all_of(guard, guard + 100, [](uint8_t b) { return b == 0; }))
      Trace("CUSB::Stop() circular buffer valid\n");
  }
  m_threadStopped.store(true, std::memory_order_release);
  return qlt::kOk;
}

void CUSB::PauseStream() {
  m_pauseEpoch.fetch_add(1, std::memory_order_acq_rel);
  m_paused.store(true, std::memory_order_release);
}

void CUSB::ResumeStream() {
  m_bytesConsumed.store(0, std::memory_order_release);
  m_readIndex.store(0, std::memory_order_release);
  m_pauseEpoch.fetch_add(1, std::memory_order_acq_rel);
  m_paused.store(false, std::memory_order_release);
}

void CUSB::WakeReadAt(int64_t unread) {
  m_wakeAtBytes.store(unread < 0 ? INT64_MAX : m_bytesConsumed.load(std::memory_order_acquire) + unread,
                      std::memory_order_seq_cst);
}

bool CUSB::ReadWakeDue() const {
  return m_threadStopped.load(std::memory_order_acquire) ||
         m_bytesReceived.load(std::memory_order_seq_cst) >= m_wakeAtBytes.load(std::memory_order_seq_cst);
}

bool CUSB::WaitForBytes(int64_t unread, uint64_t us) {
  const auto ready = [&] { return BytesAvailable() >= unread || m_threadStopped.load(std::memory_order_acquire); };
  WakeReadAt(unread);
  {
    const WakeMarkDisarm disarm{this};
    const qlt::platform::Stopwatch waited;
    while (!ready() && waited.ElapsedUs() < us)
      qlt::core::WaitForArrival(us - std::min(us, waited.ElapsedUs()), ready, false);
  }
  return BytesAvailable() >= unread;
}

int64_t CUSB::BytesAvailable() const {
  // Between a resume and the reader's restart of the write side, the received count is the
  // stream's before the pause: nothing of it may be read again.
  const uint32_t epoch = m_pauseEpoch.load(std::memory_order_acquire);
  if (m_resetEpoch.load(std::memory_order_acquire) != epoch) return 0;
  const int64_t received = m_bytesReceived.load(std::memory_order_acquire);
  const int64_t consumed = m_bytesConsumed.load(std::memory_order_acquire);
  return received > consumed ? received - consumed : 0;
}

CUSB::ScanCopy CUSB::CopyScansFromRing(uint8_t* dest, size_t destCapacity, uint32_t bytesPerScan,
                                       uint32_t maxScans) {
  ScanCopy result;
  if (bytesPerScan == 0 || dest == nullptr || m_ringBuffer.size() < RING_BYTES) return result;

  const int64_t consumed = m_bytesConsumed.load(std::memory_order_relaxed);
  const int64_t available = BytesAvailable();
  if (available <= 0) return result;

  // Unread bytes stay intact while the reader's next read, which can land on the oldest
  // positions of the ring, still falls short of them.
  const int64_t intact = int64_t(RING_BYTES) - m_readSize;
  const auto skipToNewest = [&](int64_t unread) {
    const int64_t skip = unread - unread % bytesPerScan;
    m_readIndex.store(static_cast<uint32_t>((m_readIndex.load(std::memory_order_relaxed) + skip) & RING_MASK),
                      std::memory_order_release);
    m_bytesConsumed.store(consumed + skip, std::memory_order_release);
    result.scans = 0;
    result.overrun = true;
    result.skippedBytes = static_cast<uint64_t>(skip);
    Trace(qlt::FormatC("CUSB::CopyScansFromRing: ring overrun, %lld bytes skipped\n", (long long)skip));
  };
  if (available > intact) {
    skipToNewest(available);
    return result;
  }

  uint64_t scans = uint64_t(available) / bytesPerScan;
  scans = std::min<uint64_t>(scans, maxScans);
  scans = std::min<uint64_t>(scans, destCapacity / bytesPerScan);
  if (scans == 0) return result;

  const uint32_t at = m_readIndex.load(std::memory_order_relaxed);
  const size_t bytes = size_t(scans) * bytesPerScan;
  const size_t first = std::min<size_t>(bytes, RING_BYTES - at);
  const uint8_t* ring = m_ringBuffer.data();
  std::memcpy(dest, ring + at, first);
  if (bytes > first) std::memcpy(dest + first, ring, bytes - first);

  // The reader may have lapped the copied bytes while they were copied. The counter is read
  // by a read-modify-write so that the copy's reads are ordered before it.
  const int64_t receivedAfter = m_bytesReceived.fetch_add(0, std::memory_order_acq_rel);
  if (receivedAfter - consumed > intact) {
    skipToNewest(receivedAfter - consumed);
    return result;
  }

  m_readIndex.store(static_cast<uint32_t>((at + bytes) & RING_MASK), std::memory_order_release);
  m_bytesConsumed.store(consumed + int64_t(bytes), std::memory_order_release);
  result.scans = static_cast<uint32_t>(scans);
  return result;
}
