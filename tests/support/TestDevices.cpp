/*
 * Provides both sides of a small vendor USB protocol for tests, plus scoped swaps of the process's
 * USB backend and driver factory. The emulated unit records each control request it receives and
 * starts or stops its stream. The host driver sends the same requests through m_usb and decodes
 * streamed words into channel values. Units share a Journal, guarded by a mutex, so tests can
 * check the order of events across units. The unit stalls a start until a stream set-up has given
 * a non-zero word count and rate, so PreStartSetup must run before StartAcquisition.
 */
#include "support/TestDevices.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "QltDaq.h"
#include "platform/Clock.h"
#include "platform/usb/UsbBackend.h"
#include "qltBase/core/ModelCodes.h"
#include "util/Saturate.h"
#include "util/Status.h"

namespace qlt::test {

namespace {
// Little-endian: 0x1234 is stored as 34 12.
void PutU16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
// Bytes E8 03 read as 1000.
uint16_t GetU16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t GetU32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
}  // namespace

// ---- Journal ----

void Journal::Add(std::string entry) {
  std::lock_guard lock(m_mutex);
  m_entries.push_back(std::move(entry));
}
std::vector<std::string> Journal::Entries() const {
  std::lock_guard lock(m_mutex);
  // Returns a copy, so callers can iterate without holding the lock.
  return m_entries;
}
void Journal::Clear() {
  std::lock_guard lock(m_mutex);
  m_entries.clear();
}

// ---- Emulated test unit ----

EmulatedTestUnit::EmulatedTestUnit(uint16_t productId, TestUnitConfig config, std::string name,
                                   std::shared_ptr<Journal> journal)
    : EmulatedUnit(productId), m_config(std::move(config)), m_name(std::move(name)), m_journal(std::move(journal)) {
  // The first four bytes are the counts, then up to 12 serial bytes, and the rest stays zero. The
  // reply is cut to wLength: with wLength 8, the host gets the counts and four serial bytes.
  OnControl(0xC0, kReqIdentity, [this](const usb::UsbSetupPacket& s, uint8_t* data) -> int32_t {
    uint8_t block[16] = {m_config.analogInputs, m_config.stimulatorOutputs, m_config.digitalInputs,
                         m_config.digitalOutputs};
    std::memcpy(block + 4, m_config.serial.data(), std::min<size_t>(m_config.serial.size(), 12));
    const size_t n = std::min<size_t>(s.wLength, sizeof block);
    std::memcpy(data, block, n);
    return int32_t(n);
  });
  OnControl(0xC0, kReqSync, [this](const usb::UsbSetupPacket& s, uint8_t* data) -> int32_t {
    // The request is recorded, and a queued answer is used up, even when wLength asks for no reply
    // byte.
    m_syncRequests.push_back({(s.wValue & 1) != 0, (s.wValue & 2) != 0, (s.wValue & 4) != 0});
    // Queued answers are used in order; once they run out, each request gets the default answer.
    const bool answer = m_nextAnswer < m_syncAnswers.size() ? m_syncAnswers[m_nextAnswer++] : m_defaultAnswer;
    if (s.wLength < 1) return 0;
    data[0] = answer ? 1 : 0;
    return 1;
  });
  OnControl(0x40, kReqStreamSetup, [this](const usb::UsbSetupPacket& s, uint8_t* data) -> int32_t {
    // A payload shorter than 8 bytes stalls. Bytes 2..3 are never read.
    if (s.wLength < 8) return emu::kStall;
    m_wordsPerScan = GetU16(data);
    m_scansPerSecond = GetU32(data + 4);
    Log("setup");
    return s.wLength;
  });
  OnControl(0x40, kReqStart, [this](const usb::UsbSetupPacket&, uint8_t*) -> int32_t {
    // Each word is two bytes, so 4 words per scan stream 8-byte scans.
    if (m_wordsPerScan == 0 || m_scansPerSecond == 0) return emu::kStall;
    StartStream(uint32_t(m_wordsPerScan) * 2, double(m_scansPerSecond));
    Log("start");
    return 0;
  });
  // Succeeds even with no stream running.
  OnControl(0x40, kReqStop, [this](const usb::UsbSetupPacket&, uint8_t*) -> int32_t {
    StopStream();
    Log("stop");
    return 0;
  });
  OnControl(0x40, kReqLoadOutputs, [this](const usb::UsbSetupPacket& s, uint8_t* data) -> int32_t {
    if (s.wLength < 8) return emu::kStall;
    // Only bytes 0..5 are decoded; bytes 6..7 are ignored.
    m_loads.push_back({GetU32(data), data[4] != 0, data[5] != 0});
    Log("outputs");
    return s.wLength;
  });
  // Accepted, but nothing is recorded.
  OnControl(0x40, kReqDigitalOut, [](const usb::UsbSetupPacket&, uint8_t*) -> int32_t { return 0; });
}

void EmulatedTestUnit::QueueSyncAnswers(std::vector<bool> answers) {
  std::lock_guard lock(Mutex());
  // Appends rather than replaces, so answers queued by several calls are all used, in order.
  m_syncAnswers.insert(m_syncAnswers.end(), answers.begin(), answers.end());
}
void EmulatedTestUnit::SetDefaultSyncAnswer(bool answer) {
  std::lock_guard lock(Mutex());
  m_defaultAnswer = answer;
}
std::vector<EmulatedTestUnit::SyncRequest> EmulatedTestUnit::SyncRequests() const {
  std::lock_guard lock(Mutex());
  return m_syncRequests;
}
std::vector<OutputLoad> EmulatedTestUnit::OutputLoads() const {
  std::lock_guard lock(Mutex());
  return m_loads;
}

// firstScan is ignored, so every scan is the same: with 3 words per scan, each scan is 1000, 2000,
// 3000.
void EmulatedTestUnit::ProduceScans(uint64_t, size_t count, uint8_t* out) {
  for (size_t s = 0; s < count; ++s)
    for (int c = 0; c < m_wordsPerScan; ++c) PutU16(out + (s * m_wordsPerScan + size_t(c)) * 2, TestSignalWord(c));
}

void EmulatedTestUnit::Log(const char* what) {
  // Without a journal nothing is logged. Entries take the form "name:what".
  if (m_journal) m_journal->Add(m_name + ":" + what);
}

// ---- Test driver ----

CTestDevice::CTestDevice(const FoundUnit& unit) : CDevice(unit) {
  m_maxSpeed = 10000.0f;
  m_bytesPerSample = 2;
}

void CTestDevice::BuildChannels(int analog, int dacs, int digitalInputLines, int digitalOutputLines) {
  // Negative counts become zero. Each analog input gets the single Volts mode.
  m_analogChannels.assign(size_t(std::max(analog, 0)), CAnalogInChannel());
  // One mode per input as a channel table defines it: -5..5 V over raw 0..65535.
  const ChannelModeSpec volts{5.0f, -5.0f, 5.0f, 65535.0f, -5.0f, 0.0f, 1, "Volts", "Record", 0};
  const int one = 1;
  const int none = 0;
  for (CAnalogInChannel& ch : m_analogChannels) {
    ch.ClearModes(&one, &none);
    ch.AddBasicMode(volts);
  }
  m_dacChannels.assign(size_t(std::max(dacs, 0)), CDacChannel());
  for (CDacChannel& ch : m_dacChannels) ch.SetLimits(DacChannelLimits::Defaults());
  // Any number of digital input lines maps to one channel; output lines are only counted.
  m_digInChannels.assign(digitalInputLines > 0 ? 1 : 0, CDigInputChannel());
  m_numDigitalInputs = digitalInputLines;
  m_numDigitalOutputs = digitalOutputLines;
}

qlt::CheckedStatus CTestDevice::InitializeDevice() {
  // A negative result from OpenDevice means no unit; any other result is the model code.
  const int code = m_usb.OpenDevice(m_usbIndex);
  if (code < 0) return kNoUnit;
  m_model = code;
  uint8_t id[16] = {};
  if (!m_usb.UsbVendorCmdRead(kReqIdentity, 0, 0, sizeof id, id)) return kIdentityUnreadable;
  // The serial runs from byte 4 up to its first zero byte, at most 12 bytes.
  m_serial.assign(reinterpret_cast<const char*>(id + 4), strnlen(reinterpret_cast<const char*>(id + 4), 12));
  const auto& catalog = DeviceModelCatalog();
  const auto it = catalog.find(code);
  m_modelName = it != catalog.end() ? it->second : "TEST";
  BuildChannels(id[0], id[1], id[2], id[3]);
  return kOk;
}

bool CTestDevice::SetupSync(bool out, bool enable, bool queryOnly) {
  if (CheckDevice() != kOk) return false;
  uint8_t answer = 0;
  // Packs the flags as the unit decodes them. A failed check, a failed request and a zero answer
  // all return false.
  const uint16_t flags = uint16_t((out ? 1 : 0) | (enable ? 2 : 0) | (queryOnly ? 4 : 0));
  if (!m_usb.UsbVendorCmdRead(kReqSync, flags, 0, 1, &answer)) return false;
  return answer != 0;
}

qlt::CheckedStatus CTestDevice::PreStartSetup(wxStatusBar*) {
  if (const int r = CheckDevice(); r != kOk) return r;
  uint8_t data[8] = {};
  PutU16(data, uint16_t(std::clamp(m_numEnabled, 0, 0xFFFF)));
  // Hardware scans per second: speed 1000 with decimation 4 gives 4000. The value is saturated and
  // kept at least 1.
  const double rate = double(m_speed) * m_decimation;
  PutU32(data + 4, std::max<uint32_t>(1, SaturateCast<uint32_t>(rate)));
  if (!m_usb.UsbVendorCmdWrite(kReqStreamSetup, 0, 0, sizeof data, data)) return kRequestFailed;
  // With 4000 scans per second, 3 enabled channels and 2 bytes per sample, this is 24000.
  m_bytesPerSecond = SaturateCast<int>(rate * m_numEnabled * m_bytesPerSample);
  return kOk;
}

qlt::CheckedStatus CTestDevice::StartAcquisition(bool fire) {
  if (const int r = CheckDevice(); r != kOk) return r;
  // The start request goes out before the link begins recording.
  if (!m_usb.UsbVendorCmdWrite(kReqStart, fire ? 1 : 0, 0, 0, nullptr)) return kRequestFailed;
  return m_usb.StartRecordingDataFromDevice(m_bytesPerSecond, 0);
}

qlt::CheckedStatus CTestDevice::Stop() {
  // The link stops first. Once the work buffer is freed, ReadData returns kNoChannelEnabled until
  // a new start.
  m_usb.Stop();
  (void)m_usb.UsbVendorCmdWrite(kReqStop, 0, 0, 0, nullptr);  // the scripted unit stops either way
  FreeWorkBuffer();
  return kOk;
}

qlt::CheckedStatus CTestDevice::StartDacs(uint32_t mask, int fire, bool loadOnly) {
  uint8_t data[8] = {};
  PutU32(data, mask);
  data[4] = fire != 0 ? 1 : 0;
  data[5] = loadOnly ? 1 : 0;
  return m_usb.UsbVendorCmdWrite(kReqLoadOutputs, 0, 0, sizeof data, data) ? kOk : kRequestFailed;
}

qlt::CheckedStatus CTestDevice::SetDigitalOutputs(uint32_t bits) {
  if (!m_usb.UsbVendorCmdWrite(kReqDigitalOut, uint16_t(bits), 0, 0, nullptr)) return kRequestFailed;
  m_digitalOutputs = uint16_t(bits);
  return kOk;
}

qlt::CheckedStatus CTestDevice::ReadData(float* out, int capacity, int* numScans, int* markerScan, int* keepWaiting,
                          std::string* markText) {
  // The marker outputs are reset before any early return.
  if (markerScan != nullptr) *markerScan = -1;
  if (markText != nullptr) markText->clear();
  if (numScans == nullptr) return kNotAvailable;
  const int64_t frame = m_usb.m_bytesPerFrame;
  if (out == nullptr || frame <= 0 || m_numEnabled <= 0 || !m_workBuffer) {
    *numScans = 0;
    return kNoChannelEnabled;
  }
  // A count below 1 means take whatever is buffered: with 16-byte frames and 50 bytes available,
  // that is 3 scans.
  int64_t wanted = *numScans;
  if (wanted < 1) {
    wanted = m_usb.BytesAvailable() / frame;
    if (wanted == 0) {
      *numScans = 0;
      return kNoData;
    }
  }
  // While keepWaiting stays non-zero, polls at most 500 times, 10 ms apart, on the platform clock,
  // then reads what is there.
  for (int step = 0; step < kMaxWaitSteps && keepWaiting != nullptr && *keepWaiting != 0 &&
                     m_usb.BytesAvailable() / frame < wanted;
       ++step)
    platform::SleepMs(10);
  // The count is capped by the caller's capacity and by the work buffer: capacity 100 with 3
  // enabled channels allows 33 scans.
  wanted = std::min<int64_t>({wanted, capacity / m_numEnabled, m_workBufferFrames});
  if (wanted < 1) {
    *numScans = 0;
    return kOk;
  }
  const CUSB::ScanCopy copy =
      m_usb.CopyScansFromRing(m_workBuffer.get(), m_workBufferBytes, uint32_t(frame), uint32_t(wanted));
  if (keepWaiting != nullptr && *keepWaiting == 0) {
    // A read that does not wait: the link signals once the rest is in, and nothing yet is -3.
    const int64_t rest = wanted - int64_t(copy.scans);
    // If 10 scans are wanted and 4 are copied, the link is armed for 6 frames' bytes; when all
    // scans are copied, -1 is passed.
    m_usb.WakeReadAt(rest > 0 ? rest * frame : -1);
    if (copy.scans == 0) {
      *numScans = 0;
      return kNoData;
    }
  }

  // Channels are taken in frame-word order: analog, then DACs, then digital input.
  std::vector<CHardwareChannel*> order(m_activeAnalog);
  order.insert(order.end(), m_activeDacs.begin(), m_activeDacs.end());
  order.insert(order.end(), m_activeDigIn.begin(), m_activeDigIn.end());
  for (uint32_t s = 0; s < copy.scans; ++s) {
    const uint8_t* scan = m_workBuffer.get() + int64_t(s) * frame;
    // Each frame holds m_decimation groups of words, and every channel gets one word from each
    // group.
    for (int d = 0; d < m_decimation; ++d)
      for (size_t c = 0; c < order.size(); ++c) {
        const size_t at = (size_t(d) * order.size() + c) * 2;
        const uint16_t word = GetU16(scan + at);
        order[c]->AddSample(&word);
      }
    for (size_t c = 0; c < order.size(); ++c) {
      float v;
      if (auto* dig = dynamic_cast<CDigInputChannel*>(order[c])) {
        v = float(dig->m_bits);
        // Digital bits are reset after each scan, so the next scan starts from zero.
        dig->m_bits = 0;
      } else {
        v = float(order[c]->GetValue());
      }
      // Output is scan-major: one value per channel for each scan.
      out[size_t(s) * order.size() + c] = v;
    }
  }
  *numScans = int(copy.scans);
  return kOk;
}

// ---- Seams ----

ScopedTestFactory::ScopedTestFactory(Maker make) : ScopedTestFactory(nullptr, std::move(make)) {}
ScopedTestFactory::ScopedTestFactory(CAcquisitionModule& module, Maker make)
    : ScopedTestFactory(&module, std::move(make)) {}

ScopedTestFactory::ScopedTestFactory(CAcquisitionModule* module, Maker make) : m_module(module) {
  // The lambda holds its own copy of make. A model code with no table row gets an empty result,
  // which ends the search.
  m_before = Install([make](int code, const FoundUnit& unit) {
    DriverFactoryResult result;
    size_t count = 0;
    const DeviceFactoryEntry* table = DeviceFactoryTable(&count);
    for (size_t i = 0; i < count; ++i) {
      if (table[i].model != code) continue;
      result.device = make ? make(code, unit) : std::make_unique<CTestDevice>(unit);
      result.initialize = true;
      result.syncClass = table[i].syncClass;
      break;
    }
    return result;
  });
}
// Puts back the factory that was there before construction.
ScopedTestFactory::~ScopedTestFactory() { Install(std::move(m_before)); }

DriverFactory ScopedTestFactory::Install(DriverFactory factory) {
  // Reads the current seams, swaps in only the factory, and writes them back, so the other seams
  // keep their values.
  SearchSeams seams = m_module != nullptr ? m_module->Seams() : LibrarySearchSeams();
  std::swap(seams.factory, factory);
  if (m_module != nullptr)
    m_module->SetSearchSeams(std::move(seams));
  else
    SetLibrarySearchSeams(std::move(seams));
  return factory;
}

ScopedBus::ScopedBus(std::vector<std::shared_ptr<emu::EmulatedUnit>> units)
    : m_bus(std::make_shared<emu::EmulatedBus>(std::move(units))) {
  // The destructor sets the backend to null; it does not restore an earlier backend.
  usb::SetBackend(m_bus);
}
ScopedBus::~ScopedBus() { usb::SetBackend(nullptr); }

}  // namespace qlt::test
