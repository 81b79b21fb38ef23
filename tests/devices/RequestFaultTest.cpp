// Control requests that fail, through the C API, on every emulated family: each control request
// of FindHardware, StartAcq and StopAcq in turn fails (a stall, a reply with no byte, or one with
// its first byte only). The call then returns a documented status with a trace line, or the data
// recorded equal the fault-free recording; either way a new StopAcq/StartAcq, or a new search,
// records true data. The search keeps the unit past exactly the requests it makes for the unit's
// report only (or makes again at every start). A failed start needs no new search, and a stop
// sends all its requests. Bytes a unit left queued at a start are dropped before it.
// A unit replaced on the bus by another product id: its start gives 7, and no read waits past
// its bounds. The units are paced on the virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/SettingsTestSupport.h"
#include "devices/EmulatedApiSupport.h"
#include "emulator/EmulatedBus.h"
#include "emulator/EmulatedUnit.h"
#include "emulator/Registry.h"
#include "emulator/uwk/EmulatedUwk.h"
#include "platform/Clock.h"
#include "platform/usb/UsbBackend.h"
#include "qltDAQ.h"
#include "support/FileText.h"
#include "util/Text.h"

namespace request_faults {

using qlt::emu::ControlFault;
using qlt::emu::EmulatedUnit;

// One catalogue name per emulated family.
const char* const kFamilies[] = {"QLT918",     "QX-T4N",         "QX-ECG12",       "QLT610",       "QLT610Z",
                                 "QLT738",     "Corpella",       "QX-NIBP",        "QLT814",       "QLT628",
                                 "QLT724",     "PR-610",         "QX-610F",        "UWK910",       "PO2-610",
                                 "QX-EEG",     "NeoNatal Mouse", "QX-VX",          "TRELO",        "QX-VX-SKEV",
                                 "Morva-Acquisition", "Morva-Stimulation", "QXR-B2", "Quelt Talvo",
                                 "Quelt TalvoPro", "VU-RA-517", "Talvo Wireless"};

constexpr int kScans = 40;
// A read waits at most 30 s without a byte; the protocol's own pauses come on top.
constexpr uint64_t kReadBoundUs = 40'000'000;

enum class Phase { kFind, kStart, kStop };

class RequestFaults : public ::testing::TestWithParam<const char*> {
 protected:
  void TearDown() override {
    StopAcq();
    CloseQueltDevice();
    qlt::usb::SetBackend(nullptr);
  }

  // A fresh bus holding the family's unit, the library opened with a trace log.
  void NewUnit() {
    StopAcq();
    CloseQueltDevice();
    m_bus = std::make_shared<qlt::emu::EmulatedBus>();
    m_unit = qlt::emu::MakeUnit(GetParam());
    ASSERT_NE(m_unit, nullptr);
    m_unit->SetPacing(qlt::emu::StreamPacing::kPaced);
    m_bus->Add(m_unit);
    qlt::usb::SetBackend(m_bus);
    m_trace = m_dir.Path() + "/trace.log";
    ASSERT_TRUE(OpenQueltDevice(m_trace.c_str()));
    // The first input at 100 scans a second.
    const std::string settings = m_dir.Write(
        "settings.zip", settings_test::MakeZip({{"acq_setting.txt", api_read::AnalogMember(100, "1", {1})}}));
    ASSERT_EQ(LoadConfiguration(settings.c_str()), 0);
  }

  // FindHardware: its status; *found: a unit of the family was found.
  int Find(bool* found) {
    int model = 0;
    char name[64] = {}, instance[128] = {};
    const int r = FindHardware(&model, name, sizeof name, instance, sizeof instance);
    *found = r == 0 && model > 0 && std::string(name) != "None";
    m_found = std::string(name) + " " + instance;
    return r;
  }

  // Reads kScans scans of a started recording: empty when the read fails.
  std::vector<float> Record() {
    float speed = 0;
    int perScan = 0;
    if (GetCurrentSamplingInfo(&speed, &perScan) != 0 || perScan <= 0) return {};
    std::vector<float> all;
    for (int pass = 0; pass < 8 && int(all.size()) < kScans * perScan; ++pass) {
      const int want = kScans - int(all.size()) / perScan;
      m_clock.clock().Advance(uint64_t(1e6 * want / speed));  // the scans fall due at once
      std::vector<float> chunk(size_t(want * perScan), -99.0f);
      int got = want, marker = -1;
      char mark[16] = {};
      if (ReadDataFromDevice(&got, &marker, mark, sizeof mark, chunk.data(), int(chunk.size())) != 0) return {};
      all.insert(all.end(), chunk.begin(), chunk.begin() + std::max(got, 0) * perScan);
    }
    return all;
  }

  // The trace written since `from` bytes names a failure.
  bool TracedFailure(size_t from) const {
    std::string text = qlt::test::ReadTextFile(m_trace);
    text = from < text.size() ? text.substr(from) : std::string();
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    for (const char* word : {"fail", "did not", "gone", "not detected", "does not answer", "model != m_model", "sent no scan"})
      if (text.find(word) != std::string::npos) return true;
    return false;
  }
  size_t TraceSize() const { return qlt::test::ReadTextFile(m_trace).size(); }
  std::string TraceSince(size_t from) const {
    const std::string text = qlt::test::ReadTextFile(m_trace);
    return from < text.size() ? text.substr(from) : std::string();
  }

  // After a fault: a new StopAcq/StartAcq, or failing that a new search, records true data.
  void Recovers(const std::vector<float>& truth, const std::string& what) {
    StopAcq();
    if (StartAcq(kScans) == 0 && Record() == truth) return;
    StopAcq();
    bool found = false;
    ASSERT_EQ(Find(&found), 0) << what;
    ASSERT_TRUE(found) << what;
    ASSERT_EQ(StartAcq(kScans), 0) << what;
    EXPECT_EQ(Record(), truth) << what << ": no true data after a new search";
  }

  std::shared_ptr<qlt::emu::EmulatedBus> m_bus;
  std::shared_ptr<EmulatedUnit> m_unit;
  qlt::platform::ScopedVirtualClock m_clock;
  settings_test::TempDir m_dir;
  std::string m_trace;
  std::string m_found;  // the name and instance text of the last search
};

// The stop requests whose answer the stop does not need (each call site says why): the sync
// line's requests after the stop, the identity read that ends the QLT738's stop, the recorders'
// module port check, the Morva units' idle and supply-off commands after the stop they took.
bool StopMayLose(uint8_t request) {
  const std::string family = ::testing::TestWithParam<const char*>::GetParam();
  const std::map<std::string, std::set<uint8_t>> lost = {
      {"QLT610", {0x0E, 0x0D}}, {"QLT610Z", {0x0E, 0x0D}}, {"QLT738", {0x00}},
      {"QLT814", {0x0D, 0x0C}}, {"QX-VX", {0x65}},         {"QX-VX-SKEV", {0x65}},
      {"Quelt Talvo", {0x65}},  {"Quelt TalvoPro", {0x65}},    {"VU-RA-517", {0x65}},
      {"Morva-Acquisition", {0x3B}}, {"Morva-Stimulation", {0x39}}};
  const auto it = lost.find(family);
  return it != lost.end() && it->second.count(request) != 0;
}

// The start requests whose failure is traced only (docs/unit-failures.md): readings for the
// unit's report that the recording does without, the reading before kept.
bool StartMayLose(uint8_t request) {
  const std::string family = ::testing::TestWithParam<const char*>::GetParam();
  const std::map<std::string, std::set<uint8_t>> lost = {{"QX-VX", {0x0A}}, {"Quelt TalvoPro", {0x09}}, {"QX-NIBP", {0x01}}};
  const auto it = lost.find(family);
  return it != lost.end() && it->second.count(request) != 0;
}

// The search requests whose failure is traced only (docs/unit-failures.md), where the search
// keeps the unit: the QLT814's channel-count read (a log line's) and its sync requests, the
// QX-VX's barometer read, the Morva-Stimulation's self-check and its result, the gas analyzers'
// pump speed (every start sends it again), O2 status and the TalvoPro's CO2 status.
bool FindMayLose(uint8_t request) {
  const std::string family = ::testing::TestWithParam<const char*>::GetParam();
  const std::map<std::string, std::set<uint8_t>> lost = {
      {"QLT814", {0x01, 0x0C, 0x0D}},         {"QX-VX", {0x0A}},
      {"Morva-Stimulation", {0x34, 0x02}},    {"Quelt Talvo", {0x07, 0x08}},
      {"Quelt TalvoPro", {0x07, 0x08, 0x09}}};
  const auto it = lost.find(family);
  return it != lost.end() && it->second.count(request) != 0;
}

const std::set<int> kStartStatuses = {6, 7, 9, 14, 16, 20, 23, 31};
const std::set<int> kFindStatuses = {7, 10, 23};

TEST_P(RequestFaults, EachFailedRequestIsAStatusOrChangesNothing) {
  // The fault-free recording and the requests each call makes.
  // Per phase, the data-stage length of each request.
  NewUnit();
  bool found = false;
  const auto lengthsSince = [this](size_t from) {
    std::vector<uint16_t> lengths;
    const std::vector<qlt::emu::ControlRecord> all = m_unit->Requests();
    for (size_t i = from; i < all.size(); ++i) lengths.push_back(all[i].length);
    return lengths;
  };
  size_t before = m_unit->RequestCount();
  ASSERT_EQ(Find(&found), 0);
  ASSERT_TRUE(found);
  const std::string identity = m_found;
  const std::vector<uint16_t> findRequests = lengthsSince(before);
  std::vector<uint8_t> findCodes;
  for (size_t i = before; i < m_unit->Requests().size(); ++i) findCodes.push_back(m_unit->Requests()[i].request);
  before = m_unit->RequestCount();
  ASSERT_EQ(StartAcq(kScans), 0);
  const std::vector<uint16_t> startRequests = lengthsSince(before);
  std::vector<uint8_t> startCodes;
  for (size_t i = before; i < m_unit->Requests().size(); ++i) startCodes.push_back(m_unit->Requests()[i].request);
  const std::vector<float> truth = Record();
  ASSERT_FALSE(truth.empty());
  before = m_unit->RequestCount();
  ASSERT_EQ(StopAcq(), 0);
  const std::vector<uint16_t> stopRequests = lengthsSince(before);
  std::vector<uint8_t> stopCodes;
  for (size_t i = before; i < m_unit->Requests().size(); ++i) stopCodes.push_back(m_unit->Requests()[i].request);
  // A second start of the same unit records the same.
  ASSERT_EQ(StartAcq(kScans), 0);
  ASSERT_EQ(Record(), truth);

  for (const Phase phase : {Phase::kFind, Phase::kStart, Phase::kStop}) {
    const std::vector<uint16_t>& lengths =
        phase == Phase::kFind ? findRequests : phase == Phase::kStart ? startRequests : stopRequests;
    for (size_t n = 1; n <= lengths.size(); ++n) {
      for (const ControlFault fault : {ControlFault::kFail, ControlFault::kZeroLength, ControlFault::kShort}) {
        // A request with no data stage has its status stage for its whole answer: a reply with
        // no byte is the unit taking it, which no host can tell from the unit ignoring it. A
        // short reply (its first byte only) needs a data stage of two bytes or more.
        if (fault == ControlFault::kZeroLength && lengths[n - 1] == 0) continue;
        if (fault == ControlFault::kShort && lengths[n - 1] < 2) continue;
        const std::string what = std::string(phase == Phase::kFind ? "search" : phase == Phase::kStart ? "start" : "stop") +
                                 " request " + std::to_string(n) +
                                 (fault == ControlFault::kFail ? " failed" : fault == ControlFault::kZeroLength ? " empty" : " short");
        SCOPED_TRACE(what);
        NewUnit();
        if (HasFatalFailure()) return;
        if (phase != Phase::kFind) {
          ASSERT_EQ(Find(&found), 0);
          ASSERT_TRUE(found);
        }
        if (phase == Phase::kStop) {
          ASSERT_EQ(StartAcq(kScans), 0);
          ASSERT_EQ(Record(), truth);
        }
        const size_t traced = TraceSize();
        m_unit->FaultControlAfter(uint32_t(n), fault);
        if (phase == Phase::kFind) {
          const int r = Find(&found);
          // The search keeps the unit past a request whose failure is traced only, and past no
          // other; either way the trace names the failure.
          EXPECT_EQ(r == 0 && found, FindMayLose(findCodes[n - 1]))
              << qlt::FormatC("request 0x%02x: %d ", unsigned(findCodes[n - 1]), r) << m_found << "\n"
              << TraceSince(traced);
          EXPECT_TRUE(TracedFailure(traced)) << "no trace line:\n" << TraceSince(traced);
          if (r != 0 || !found) {
            EXPECT_TRUE(r == 0 || kFindStatuses.count(r)) << r;
          } else {
            // A search that returns the unit names it as a fault-free one does.
            EXPECT_EQ(m_found, identity) << TraceSince(traced);
            if (StartAcq(kScans) == 0)
              EXPECT_EQ(Record(), truth) << "data differ after a search that returned 0:\n" << TraceSince(traced);
            else
              EXPECT_TRUE(TracedFailure(traced)) << "no trace line:\n" << TraceSince(traced);
          }
        } else if (phase == Phase::kStart) {
          const int r = StartAcq(kScans);
          if (r != 0) {
            EXPECT_TRUE(kStartStatuses.count(r)) << r;
            EXPECT_TRUE(TracedFailure(traced)) << "no trace line for " << r << ":\n" << TraceSince(traced);
            // The failed start left nothing the next one records: what the unit queued for it
            // is drained, and the next start needs no new search.
            StopAcq();
            EXPECT_EQ(StartAcq(kScans), 0) << "after a failed start:\n" << TraceSince(traced);
            EXPECT_EQ(Record(), truth) << "after a failed start:\n" << TraceSince(traced);
          } else {
            // A request the unit refused or answered short is the start's status, but for the
            // requests whose failure is traced only; either way the trace names it.
            EXPECT_TRUE(StartMayLose(startCodes[n - 1]))
                << qlt::FormatC("request 0x%02x failed and the start returned 0:\n", unsigned(startCodes[n - 1]))
                << TraceSince(traced);
            EXPECT_TRUE(TracedFailure(traced)) << "no trace line:\n" << TraceSince(traced);
            EXPECT_EQ(Record(), truth) << "data differ after a start that returned 0:\n" << TraceSince(traced);
          }
        } else {
          // The unit is still there: a stop request it does not take is 9, never 7 ("no unit")
          // or 0, but for the requests whose answer the stop does not need; either way the next
          // StartAcq sends the start again and records true data.
          const size_t sent = m_unit->RequestCount();
          const int r = StopAcq();
          if (!StopMayLose(stopCodes[n - 1])) {
            EXPECT_EQ(r, 9) << TraceSince(traced);
          }
          // Every step of the stop runs whatever one returns: the same requests go out.
          std::vector<uint8_t> codes;
          for (size_t i = sent; i < m_unit->Requests().size(); ++i) codes.push_back(m_unit->Requests()[i].request);
          EXPECT_EQ(codes, stopCodes) << TraceSince(traced);
          if (r != 0) {
            EXPECT_EQ(r, 9);
            EXPECT_TRUE(TracedFailure(traced)) << "no trace line for " << r << ":\n" << TraceSince(traced);
          }
          EXPECT_EQ(StartAcq(kScans), 0) << "after a stop that returned " << r << ":\n" << TraceSince(traced);
          EXPECT_EQ(Record(), truth) << "after a stop that returned " << r << ":\n" << TraceSince(traced);
        }
        Recovers(truth, what);
      }
    }
  }
}

// Bytes a unit left queued on its bulk IN pipe at a start (a stream it did not stop, the reply of
// a failed start's request, the rest of a packet) are dropped before the start: the recording is
// the fault-free one, and nothing stays queued. Part of a word, less than a packet, several
// packets and a short one, queued on the stopped unit (most families close the link at a stop).
class StaleInput : public RequestFaults {};

TEST_P(StaleInput, QueuedBytesAreDroppedAtTheStart) {
  NewUnit();
  bool found = false;
  ASSERT_EQ(Find(&found), 0);
  ASSERT_TRUE(found);
  ASSERT_EQ(StartAcq(kScans), 0);
  const std::vector<float> truth = Record();
  ASSERT_FALSE(truth.empty());
  // The UWK units measure their inputs' zero offsets at the search: shorted-input scans come
  // from the measurement's start to its stop, more than the driver reads; the rest waits for the
  // first start.
  if (auto* uwk = dynamic_cast<qlt::emu::EmulatedUwk*>(m_unit.get())) {
    SCOPED_TRACE("the zero measurement's last scans");
    NewUnit();
    uwk = dynamic_cast<qlt::emu::EmulatedUwk*>(m_unit.get());
    ASSERT_NE(uwk, nullptr);
    uwk->SetZeroScans(64 + 13);
    ASSERT_EQ(Find(&found), 0);
    ASSERT_TRUE(found);
    ASSERT_EQ(StartAcq(kScans), 0);
    EXPECT_EQ(m_unit->PendingInPackets(), 0u);
    EXPECT_EQ(Record(), truth);
  }
  for (const size_t stale : {size_t{1}, size_t{37}, size_t{3 * 512 + 100}}) {
    SCOPED_TRACE(std::to_string(stale) + " stale bytes");
    ASSERT_EQ(StopAcq(), 0);
    std::vector<uint8_t> bytes(stale);
    for (size_t i = 0; i < stale; ++i) bytes[i] = uint8_t(0xA5 ^ i);
    m_unit->QueueIn(bytes);
    const size_t traced = TraceSize();
    ASSERT_EQ(StartAcq(kScans), 0) << TraceSince(traced);
    EXPECT_EQ(m_unit->PendingInPackets(), 0u);
    EXPECT_EQ(Record(), truth) << TraceSince(traced);
  }
}

// Another unit takes the place of the recording unit: its start gives 7 with a trace line, and
// no read waits past its bounds.
TEST_P(RequestFaults, AUnitReplacedOnTheBusIsGone) {
  NewUnit();
  bool found = false;
  ASSERT_EQ(Find(&found), 0);
  ASSERT_TRUE(found);
  ASSERT_EQ(StartAcq(kScans), 0);
  ASSERT_FALSE(Record().empty());
  const uint16_t other = *qlt::emu::ProductIdForModel(std::string(GetParam()) == "QLT918" ? "QLT738" : "QLT918");
  m_unit->Unplug();
  m_unit->Replug(other);

  const auto boundedRead = [this](const char* when) {
    std::vector<float> values(4096, 0.0f);
    int got = 10, marker = -1;
    char mark[16] = {};
    const uint64_t start = m_clock.clock().NowUs();
    const int r = ReadDataFromDevice(&got, &marker, mark, sizeof mark, values.data(), int(values.size()));
    EXPECT_LE(m_clock.clock().NowUs() - start, kReadBoundUs) << when;
    return r;
  };
  const int first = boundedRead("after the replug");
  EXPECT_TRUE(first == 17 || first == -3 || first == 0) << first;
  const int stopped = StopAcq();
  EXPECT_TRUE(stopped == 0 || stopped == 7 || stopped == 9) << stopped;
  const size_t traced = TraceSize();
  EXPECT_EQ(StartAcq(kScans), 7);
  EXPECT_TRUE(TracedFailure(traced)) << qlt::test::ReadTextFile(m_trace).substr(traced);
  EXPECT_EQ(boundedRead("after the failed start"), 7);
}

// Set-up requests whose failure went unnoticed: the call now fails with a trace line, and a new
// start or search records true data.
struct NamedRequest {
  const char* family;
  uint8_t request;
  bool search;        // a request of the search (else of the start)
  bool partial = false;  // also a reply with only part of its bytes
};
const NamedRequest kNamedRequests[] = {
    {"QLT918", 0x02, false},             // scan timer
    {"QLT610", 0x0B, false},             // filters
    {"QLT628", 0x4D, false},             // scan timer
    {"QLT724", 0x4A, false},             // start
    {"Morva-Acquisition", 0x33, false},  // front-end registers
    {"QXR-B2", 0x01, false},             // stream set-up
    {"UWK910", 0x55, true},              // zero mode
    {"QX-VX-SKEV", 0x06, true, true},    // calibration block: a short one is a failed one
    {"VU-RA9", 0x06, true, true},        // calibration block
    {"VU-RA9-S", 0x06, true, true},      // calibration block
    {"QX-VX-SKEV", '<', false},          // outputs stopped before the start
    {"QX-VX-SKEV", 0x65, true, true},    // sensor-module ports
    {"QX-VX", 0x12, true, true},         // calibration block
    {"VU-RA-517", 0x12, true, true},     // calibration block
    {"QX-VX", 0x65, true, true},         // sensor-module ports
    {"QX-VX", 0x65, false, true},        // sensor-module ports checked again at the start
    {"Quelt Talvo", 0x65, true, true},   // sensor-module ports
    {"Quelt TalvoPro", 0x0C, true, true},  // information block
};

class NamedRequestFaults : public RequestFaults {};

TEST_P(NamedRequestFaults, FailTheCallWithATraceLine) {
  NewUnit();
  bool found = false;
  ASSERT_EQ(Find(&found), 0);
  ASSERT_TRUE(found);
  ASSERT_EQ(StartAcq(kScans), 0);
  const std::vector<float> truth = Record();
  ASSERT_FALSE(truth.empty());
  for (const NamedRequest& named : kNamedRequests) {
    if (std::string(named.family) != GetParam()) continue;
    const NamedRequest* row = &named;
    SCOPED_TRACE(qlt::FormatC("request 0x%02x of the %s", unsigned(row->request), row->search ? "search" : "start"));
    std::vector<ControlFault> faults = {ControlFault::kFail, ControlFault::kZeroLength};
    if (row->partial) faults.push_back(ControlFault::kShort);
    for (const ControlFault fault : faults) {
      SCOPED_TRACE(fault == ControlFault::kFail ? "failed" : fault == ControlFault::kZeroLength ? "empty" : "short");
      NewUnit();
      size_t traced = TraceSize();
      if (row->search) {
        m_unit->FaultRequest(row->request, fault, 1);
        const int r = Find(&found);
        EXPECT_TRUE(r != 0 || !found) << "the unit was taken";
      } else {
        ASSERT_EQ(Find(&found), 0);
        traced = TraceSize();
        m_unit->FaultRequest(row->request, fault, 1);
        const int r = StartAcq(kScans);
        // The QLT724's start request has no data stage: an empty reply is its answer, and the
        // unit that never starts is found by its first scans not coming (20).
        EXPECT_TRUE(r == 9 || (r == 20 && std::string(row->family) == "QLT724")) << r;
      }
      EXPECT_TRUE(TracedFailure(traced)) << TraceSince(traced);
      Recovers(truth, "after the fault");
    }
  }
}

// A fire the unit misses is the output call's status: a refire that returns 0 plays the record.
// The first fire sends the record; the next only fires what the unit holds, and that fire fails.
class FireFaults : public RequestFaults {};

TEST_P(FireFaults, AMissedFireIsTheCallsStatus) {
  NewUnit();
  bool found = false;
  ASSERT_EQ(Find(&found), 0);
  ASSERT_TRUE(found);
  // Two 5 V pulses; on the QLT610 also as a custom list of levels, replayed by its own fire.
  std::vector<std::string> records = {"DAC_PARAMETERS:0.001:5:0:0:0:0:0.002:0.004:1:0:2:1:1:1:0.1:0.1:2:0:0:1\n"};
  if (std::string(GetParam()) == "QLT610")
    records.push_back("DAC_CUSTOM_PARAMETERS:1:2:3:4\nDAC_PARAMETERS:0:0:0:0:0:0:0.001:0:1:0:1:1:1:1:0.1:0.1:9:0:0:0\n");
  for (const std::string& text : records) {
    SCOPED_TRACE(text);
    ASSERT_EQ(SetAnalogOutputSequence(0, m_dir.Write("record.txt", text).c_str()), 0);
    ASSERT_EQ(StartAcq(kScans), 0);
    ASSERT_EQ(RefireAnalogOutput(0), 0);
    m_unit->FaultRequest(0x07, ControlFault::kFail, 1);
    const size_t traced = TraceSize();
    EXPECT_EQ(RefireAnalogOutput(0), 9) << TraceSince(traced);
    // Named by the link that played it: during a recording every step of an output call is the
    // reader's.
    const std::string since = TraceSince(traced);
    EXPECT_NE(since.find("queued request 0x07 (value 0x0001, index 0x000"), std::string::npos) << since;
    EXPECT_EQ(RefireAnalogOutput(0), 0);  // the next fire is taken
    ASSERT_EQ(StopAcq(), 0);
  }
}

// A digital output request the unit misses is SetDigitalOutput's status, with a trace line
// naming it; the next one that the unit takes returns 0. Each family with digital lines, by
// the request that sets them.
const std::map<std::string, uint8_t> kDigitalOutRequests = {
    {"QLT918", 0x05}, {"QLT610", 0x05}, {"QLT738", 0x05}, {"QLT628", 0x54}, {"QX-VX", 0x09}};

class DigitalOutFaults : public RequestFaults {};

TEST_P(DigitalOutFaults, AMissedDigitalOutputIsTheCallsStatus) {
  const uint8_t request = kDigitalOutRequests.at(GetParam());
  NewUnit();
  bool found = false;
  ASSERT_EQ(Find(&found), 0);
  ASSERT_TRUE(found);
  ASSERT_EQ(StartAcq(kScans), 0);
  ASSERT_EQ(SetDigitalOutput(0x5), 0);
  m_unit->FaultRequest(request, ControlFault::kFail, 1);
  const size_t traced = TraceSize();
  EXPECT_EQ(SetDigitalOutput(0x3), 9);
  // The unit's reader plays the word: the request it refused is traced as it ends.
  EXPECT_NE(TraceSince(traced).find(qlt::FormatC("queued request 0x%02x (value", unsigned(request))),
            std::string::npos)
      << TraceSince(traced);
  EXPECT_EQ(SetDigitalOutput(0x3), 0);
  ASSERT_EQ(StopAcq(), 0);
}

INSTANTIATE_TEST_SUITE_P(Families, DigitalOutFaults, ::testing::Values("QLT918", "QLT610", "QLT738", "QLT628", "QX-VX"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name;
                           for (const char c : std::string(info.param)) name += std::isalnum(uint8_t(c)) ? c : '_';
                           return name;
                         });

INSTANTIATE_TEST_SUITE_P(Families, FireFaults, ::testing::Values("QLT918", "QLT610"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name;
                           for (const char c : std::string(info.param)) name += std::isalnum(uint8_t(c)) ? c : '_';
                           return name;
                         });

INSTANTIATE_TEST_SUITE_P(Families, NamedRequestFaults,
                         ::testing::Values("QLT918", "QLT610", "QLT628", "QLT724", "Morva-Acquisition", "QXR-B2",
                                           "UWK910", "QX-VX-SKEV", "VU-RA9", "VU-RA9-S", "QX-VX", "VU-RA-517",
                                           "Quelt Talvo", "Quelt TalvoPro"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name;
                           for (const char c : std::string(info.param)) name += std::isalnum(uint8_t(c)) ? c : '_';
                           return name;
                         });

// Every family, and the models whose drivers differ within one.
INSTANTIATE_TEST_SUITE_P(Families, StaleInput,
                         ::testing::Values("QLT918", "QLT926", "QLT942", "QLT418", "QX-T4N", "QX-ECG12", "QLT610",
                                           "QLT610Z", "QLT738", "Corpella", "QX-NIBP", "QLT814", "Vantrel8_24T",
                                           "QLT628", "QLT724", "QLT624", "PR-610", "QX-610F", "UWK910", "914",
                                           "PO2-610", "QX-EEG", "NeoNatal Mouse", "QX-VX", "VU-RA-517", "TRELO",
                                           "QX-VX-SKEV", "VU-RA9", "VU-RA9-S", "Morva-Acquisition",
                                           "Morva-Stimulation", "QXR-B2", "Talvo Wireless", "Quelt Talvo",
                                           "Quelt TalvoPro"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name;
                           for (const char c : std::string(info.param)) name += std::isalnum(uint8_t(c)) ? c : '_';
                           return name;
                         });

INSTANTIATE_TEST_SUITE_P(Families, RequestFaults, ::testing::ValuesIn(kFamilies),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name;
                           for (const char c : std::string(info.param)) name += std::isalnum(uint8_t(c)) ? c : '_';
                           return name;
                         });

// An ECG amplifier replaced mid-recording by a unit answering as a QLT918, then found and
// started as one: every read comes back within its bounds.
TEST(RequestFaultsReplaced, AnAmplifierAnsweringAsAnotherModelIsReadWithinBounds) {
  qlt::platform::ScopedVirtualClock clock;
  settings_test::TempDir dir;
  auto bus = std::make_shared<qlt::emu::EmulatedBus>();
  auto unit = qlt::emu::MakeUnit("QX-ECG12");
  ASSERT_NE(unit, nullptr);
  unit->SetPacing(qlt::emu::StreamPacing::kPaced);
  bus->Add(unit);
  qlt::usb::SetBackend(bus);
  ASSERT_TRUE(OpenQueltDevice(nullptr));
  int model = 0;
  char name[64] = {}, instance[128] = {};
  ASSERT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
  ASSERT_EQ(StartAcq(10), 0);
  unit->Unplug();
  unit->Replug(*qlt::emu::ProductIdForModel("QLT918"));
  std::vector<float> values(4096, 0.0f);
  for (int round = 0; round < 2; ++round) {
    StopAcq();
    ASSERT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
    const int started = StartAcq(10);
    for (int read = 0; read < 3; ++read) {
      int got = 10, marker = -1;
      char mark[16] = {};
      const uint64_t start = clock.clock().NowUs();
      const int r = ReadDataFromDevice(&got, &marker, mark, sizeof mark, values.data(), int(values.size()));
      EXPECT_LE(clock.clock().NowUs() - start, kReadBoundUs) << "start " << started << ", read " << read << ": " << r;
    }
  }
  StopAcq();
  CloseQueltDevice();
  qlt::usb::SetBackend(nullptr);
}

}  // namespace request_faults
