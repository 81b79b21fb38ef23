// The libusb backend with the real libusb, against emulated units behind umockdev's fake
// usbdevfs: enumeration order, the read semantics the drivers rely on (remainder of a larger
// packet, short packet, stall and clear-halt, timeout), whole recordings through the C API
// compared with the emulated bus, an unplug mid-recording, a unit without access rights, and a
// recording ended by a close, a search or the process's exit.
#include <gtest/gtest.h>
#include <libusb.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "emulator/EmulatedBus.h"
#include "emulator/Registry.h"
#include "emulator/TestUnit.h"
#include "emulator/qlt9xx/EmulatedQlt9xx.h"
#include "platform/Clock.h"
#include "platform/Trace.h"
#include "platform/usb/UsbBackend.h"
#include "QltDaq.h"
#include "qltDAQ.h"
#include "qltBase/core/USB.h"
#include "usb/UsbTestbed.h"
#include "util/Status.h"
#include "util/Text.h"
#include "support/FileText.h"
#include "support/AcquisitionSupport.h"
#include "support/CancelInCall.h"
#include "support/ChainOutputs.h"
#include "support/ReaderBeside.h"
#include "support/RecordingEndChild.h"

namespace {

using qlt::emu::EmulatedQlt9xx;
using qlt::emu::StreamPacing;
using qlt::emu::TestUnit;
using qlt::test::UsbTestbed;

class LibusbTestbed : public ::testing::Test {
 protected:
  void SetUp() override {
    m_bed = std::make_unique<UsbTestbed>();
    // ctest runs these under umockdev-wrapper; without it they would test the real bus.
    ASSERT_TRUE(UsbTestbed::InMockEnvironment()) << "run under umockdev-wrapper";
    qlt::usb::SetBackend(nullptr);
    m_tracePath = qlt::test::ProcessTempPath(std::string("libusb_") +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log");
  }
  void TearDown() override {
    StopAcq();
    CloseQueltDevice();
    qlt::usb::SetBackend(nullptr);
    qlt::platform::SetTraceLogPath("");
    std::remove(m_tracePath.c_str());
    m_bed.reset();
  }

  std::shared_ptr<EmulatedQlt9xx> Qlt9xx(const char* model) {
    auto unit = std::make_shared<EmulatedQlt9xx>(EmulatedQlt9xx::ProductIdOf(model));
    unit->SetPacing(StreamPacing::kOnDemand);
    return unit;
  }
  // The process's backend, selected now that the testbed holds its units: libusb.
  std::shared_ptr<qlt::usb::UsbBackend> Libusb() {
    qlt::usb::SetBackend(nullptr);
    auto backend = qlt::usb::BackendShared();
    EXPECT_EQ(backend->Name(), "libusb");
    return backend;
  }
  // Opens (naming `trace`, or no trace log), finds the units and starts reads of `perRead`
  // scans; the channels each scan holds.
  int StartRecording(const char* trace, unsigned perRead) {
    EXPECT_TRUE(OpenQueltDevice(trace));
    int model = 0;
    char name[32] = {}, instance[32] = {};
    EXPECT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
    int channels = 0;
    float speed = 0;
    GetCurrentSamplingInfo(&speed, &channels);
    EXPECT_EQ(StartAcq(perRead), 0);
    return channels;
  }
  std::string TraceText() const {
    std::ifstream in(m_tracePath);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::unique_ptr<UsbTestbed> m_bed;
  std::string m_tracePath;
};

uint16_t ProductIdOf(qlt::usb::UsbDevice& dev) {
  qlt::usb::DeviceDescriptor d;
  return dev.GetDeviceDescriptor(d) ? d.ProductId() : 0;
}

std::vector<uint8_t> Counting(size_t n, uint8_t from = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(from + i);
  return v;
}

// Units come in bus order, then port-path order, whatever order they were plugged in.
TEST_F(LibusbTestbed, EnumerationOrderByBusAndPortPath) {
  m_bed->Add(std::make_shared<TestUnit>(0x0106), 2, {1}, 2);
  m_bed->Add(std::make_shared<TestUnit>(0x0107), 1, {4}, 3);
  m_bed->Add(std::make_shared<TestUnit>(0x0105), 1, {2, 3}, 4);
  auto backend = Libusb();
  ASSERT_EQ(backend->CountDevices(), 3u);
  const uint16_t expected[] = {0x0105, 0x0107, 0x0106};
  for (size_t i = 0; i < 3; ++i) {
    auto dev = backend->Open(i);
    ASSERT_NE(dev, nullptr) << i;
    EXPECT_EQ(ProductIdOf(*dev), expected[i]) << i;
  }
  EXPECT_EQ(backend->Open(3), nullptr);
}

// Two units through the C API: the chain follows the port order, not the plug order.
TEST_F(LibusbTestbed, TwoUnitsFoundInPortOrderThroughTheApi) {
  m_bed->Add(Qlt9xx("QLT926"), 1, {4}, 3);
  m_bed->Add(Qlt9xx("QLT918"), 1, {2}, 2);
  Libusb();
  qlt::platform::ScopedVirtualClock clock;
  ASSERT_TRUE(OpenQueltDevice(nullptr));
  int model = 0;
  char name[32] = {}, instance[32] = {};
  ASSERT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
  EXPECT_EQ(model, 12);
  EXPECT_STREQ(name, "QLT918");
  EXPECT_EQ(std::string(instance).rfind("QLT918-0001F2", 0), 0u) << instance;
  int analog = 0, dacs = 0, digIn = 0, digOut = 0;
  ASSERT_EQ(GetNumChannels(&analog, &dacs, &digIn, &digOut), 0);
  EXPECT_EQ(analog, 8 + 16);
  EXPECT_EQ(dacs, 2);
}

// The read semantics the drivers rely on, through libusb and usbdevfs URBs.
TEST_F(LibusbTestbed, ReadSemantics) {
  auto unit = std::make_shared<TestUnit>(0x0105);
  m_bed->Add(unit, 1, {1}, 2);
  auto dev = Libusb()->Open(0);
  ASSERT_NE(dev, nullptr);
  const uint8_t in = 0x81, out = 0x02;
  uint8_t buf[256] = {};
  uint32_t n = 0;

  // A packet larger than the read: the rest is kept for the next read, which runs on to the
  // short packet that ends the block.
  unit->QueueIn(Counting(100));
  ASSERT_TRUE(dev->ReadPipe(in, buf, 10, &n));
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + n), Counting(10));
  ASSERT_TRUE(dev->ReadPipe(in, buf, sizeof buf, &n));
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + n), Counting(90, 10));

  // A short packet ends the read.
  unit->QueueIn(Counting(20, 7));
  ASSERT_TRUE(dev->ReadPipe(in, buf, sizeof buf, &n));
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + n), Counting(20, 7));

  // A stall fails the reads until the halt is cleared.
  unit->PipeErrorAfter(0);
  unit->QueueIn(Counting(5));
  EXPECT_FALSE(dev->ReadPipe(in, buf, 64, &n));
  EXPECT_FALSE(dev->ReadPipe(in, buf, 64, &n));
  ASSERT_TRUE(dev->ResetPipe(in));
  ASSERT_TRUE(dev->ReadPipe(in, buf, 64, &n));
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + n), Counting(5));

  // A silent unit: the read ends after the pipe's timeout.
  ASSERT_TRUE(dev->SetPipeTimeout(in, 50));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(dev->ReadPipe(in, buf, 64, &n));
  EXPECT_EQ(n, 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_TRUE(dev->ResetPipe(in));

  // Bulk OUT on the model's pipe only; a vendor request both ways.
  EXPECT_TRUE(dev->WritePipe(out, buf, 64, &n));
  EXPECT_EQ(n, 64u);
  EXPECT_FALSE(dev->WritePipe(0x03, buf, 64, &n));
  ASSERT_EQ(unit->BulkOut().size(), 1u);
  unit->SetReply(0x21, {1, 2, 3});
  qlt::usb::UsbSetupPacket setup{0xC0, 0x21, 0x55, 0, 8};
  ASSERT_TRUE(dev->ControlTransfer(setup, buf, &n));
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + n), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(unit->RequestsFor(0x21).back().value, 0x55);
}

// Through libusb a slow transfer ends at its time-out, as on the emulated bus: a bulk OUT
// transfer at its pipe's, a control request at the control time-out (5 s). libusb cancels it
// then: it fails, and the unit takes none of it. The pipe serves the next transfer.
TEST_F(LibusbTestbed, ASlowTransferEndsAtItsTimeOutUntaken) {
  auto unit = std::make_shared<TestUnit>(0x0105);
  m_bed->Add(unit, 1, {1}, 2);
  auto dev = Libusb()->Open(0);
  ASSERT_NE(dev, nullptr);
  const uint8_t out = 0x02;
  uint8_t data[8] = {1, 2, 3};
  uint32_t n = 0;

  ASSERT_TRUE(dev->SetPipeTimeout(out, 200));
  unit->SlowBulkOut(1, 2000000);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(dev->WritePipe(out, data, sizeof data, &n));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000)) << "ended at its time-out";
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(unit->BulkOut().empty()) << "the unit took none of it";
  EXPECT_TRUE(dev->WritePipe(out, data, sizeof data, &n));
  EXPECT_EQ(unit->BulkOut().size(), 1u);

  unit->SlowControl(6000000);
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(dev->ControlTransfer(qlt::usb::UsbSetupPacket{0x40, 0x01, 7, 0, sizeof data}, data, &n));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(qlt::usb::kControlTimeoutMs));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(6000)) << "ended at its time-out";
  EXPECT_EQ(unit->RequestCount(), 0u) << "the unit took none of it";
  unit->SlowControl(0);
  EXPECT_TRUE(dev->ControlTransfer(qlt::usb::UsbSetupPacket{0x40, 0x01, 7, 0, sizeof data}, data, &n));
  EXPECT_EQ(unit->RequestCount(), 1u);
}

// Scans recorded by the given backend: the default settings, `reads` reads of `perRead`.
std::vector<float> Record(const std::shared_ptr<EmulatedQlt9xx>& unit, int reads, int perRead) {
  std::vector<float> all;
  if (!OpenQueltDevice(nullptr)) return all;
  int model = 0;
  char name[32] = {}, instance[32] = {};
  EXPECT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
  EXPECT_EQ(model, 12);
  float speed = 0;
  int channels = 0;
  GetCurrentSamplingInfo(&speed, &channels);
  EXPECT_GT(channels, 0);
  EXPECT_EQ(StartAcq(unsigned(perRead)), 0);
  for (int r = 0; r < reads; ++r) {
    unit->PushScans(uint64_t(perRead) * 10);  // decimated: several unit scans per output scan
    std::vector<float> values(size_t(perRead * channels), -99.0f);
    int got = perRead, marker = 0;
    char mark[16] = {};
    EXPECT_EQ(ReadDataFromDevice(&got, &marker, mark, sizeof mark, values.data(), int(values.size())), 0);
    values.resize(size_t(got * channels));
    all.insert(all.end(), values.begin(), values.end());
  }
  EXPECT_EQ(StopAcq(), 0);
  CloseQueltDevice();
  return all;
}

// A recording through libusb is the same, sample for sample, as on the emulated bus.
TEST_F(LibusbTestbed, RecordingMatchesTheEmulatedBus) {
  qlt::platform::ScopedVirtualClock clock;
  auto overUsb = Qlt9xx("QLT918");
  m_bed->Add(overUsb, 1, {1}, 2);
  Libusb();
  const std::vector<float> viaLibusb = Record(overUsb, 4, 50);

  auto onBus = Qlt9xx("QLT918");
  qlt::usb::SetBackend(std::make_shared<qlt::emu::EmulatedBus>(std::vector<std::shared_ptr<qlt::emu::EmulatedUnit>>{onBus}));
  const std::vector<float> viaBus = Record(onBus, 4, 50);
  ASSERT_FALSE(viaBus.empty());
  ASSERT_EQ(viaLibusb.size(), viaBus.size());
  for (size_t i = 0; i < viaBus.size(); ++i) ASSERT_EQ(viaLibusb[i], viaBus[i]) << i;
  EXPECT_EQ(overUsb->Requests().size(), onBus->Requests().size());
}

// Where a write went out in the stream, on a real bus: the unit cannot say what it held when it
// took the write, so the reader reads on until the unit's first short transfer, when its buffer
// is drained. The stamp is never before a byte the unit sampled before it took the write (the
// scans it held while its reader was held up, 10-100 of them, whole transfers or not), and late by no more than one
// transfer when the unit samples nothing meanwhile; scans it samples before the reader drains it
// make it later, never earlier.
TEST_F(LibusbTestbed, AWritesStampIsNeverBeforeTheUnitTookIt) {
  auto unit = std::make_shared<TestUnit>(0x0105, 512);
  unit->SetPacing(StreamPacing::kOnDemand);
  m_bed->Add(unit, 1, {1}, 2);
  Libusb();
  constexpr uint32_t kScanBytes = 64;
  for (const uint64_t held : {10u, 45u, 100u}) {
    for (const uint64_t sampledAfter : {0u, 30u}) {
      SCOPED_TRACE(qlt::FormatC("%d scans held, %d sampled after the write", int(held), int(sampledAfter)));
      unit->StartCounting(6400, kScanBytes);
      CUSB link;
      link.m_maxPacketSize = 512;
      ASSERT_EQ(link.OpenDevice(0), 12);
      ASSERT_EQ(link.StartRecordingDataFromDevice(6400, 0), 0);
      uint8_t data[64] = {7};
      const size_t taken = unit->BulkOut().size();
      link.OpenOutputCall();
      ASSERT_TRUE(link.UsbDataWritePipe(sizeof data, data));
      // Handed to the reader with no deadline: the test waits for the unit to take it.
      link.HandOutputCall(UINT64_MAX);
      // The reader was held up while the unit sampled `held` scans: it plays the write between
      // two of the reads that bring them.
      unit->PushScans(held);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (unit->BulkOut().size() == taken && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      ASSERT_EQ(unit->BulkOut().size(), taken + 1);
      unit->PushScans(sampledAfter);
      EXPECT_EQ(link.EndOutputCall(), 0);
      while (!link.LastWriteStreamBytes() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      ASSERT_TRUE(link.LastWriteStreamBytes().has_value()) << "the unit's buffer was drained";
      const int64_t tookAt = int64_t(unit->BulkOut().back().atScan) * kScanBytes;
      EXPECT_GE(*link.LastWriteStreamBytes(), tookAt) << "never before the unit took the write";
      EXPECT_LE(*link.LastWriteStreamBytes(), tookAt + int64_t(link.m_readSize + sampledAfter * kScanBytes));
      EXPECT_EQ(link.Stop(), 0);
      link.CloseUsbDev();
      unit->StopStream();
    }
  }
}

// Unplugged mid-recording (the node answers ENODEV): the scans before the fault are delivered,
// then the read returns the stream's failure status within its bound.
TEST_F(LibusbTestbed, UnplugMidRecording) {
  qlt::platform::ScopedVirtualClock clock;
  auto unit = Qlt9xx("QLT918");
  m_bed->Add(unit, 1, {1}, 2);
  Libusb();
  const int channels = StartRecording(nullptr, 10);
  ASSERT_FALSE(HasFailure());
  std::vector<float> values(size_t(10 * channels));
  int marker = 0;
  char mark[16] = {};
  unit->PushScans(200);  // 200 unit scans; the reader takes them in
  int got = 10;
  ASSERT_EQ(ReadDataFromDevice(&got, &marker, mark, sizeof mark, values.data(), int(values.size())), 0);
  ASSERT_EQ(got, 10);
  const uint64_t sent = unit->BytesRead();
  unit->Unplug();

  int delivered = 0, status = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 100 && status == 0; ++i) {
    got = 10;
    status = ReadDataFromDevice(&got, &marker, mark, sizeof mark, values.data(), int(values.size()));
    if (status == 0) delivered += got;
  }
  EXPECT_EQ(status, qlt::kPipeFailure);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  // Every whole output scan of what reached the host before the unplug was delivered.
  const uint64_t scanBytes = unit->WordsPerScan() * 2u;
  const uint64_t decimation = 200 / 20;
  EXPECT_EQ(uint64_t(10 + delivered), sent / scanBytes / decimation);
}

// A unit pulled mid-recording is gone for the calls that follow: StopAcq and StartAcq give 7
// with the trace line naming it, alone and as either unit of a chain (libusb keeps the device's
// descriptor after it left, so presence must come from the device node).
TEST_F(LibusbTestbed, PulledUnitIsGoneForStopAndStart) {
  // In port order: the unit pulled heads the chain and records (a unit that records nothing is
  // not started).
  const std::vector<std::vector<const char*>> chains = {{"QLT918"}, {"QLT918", "QLT926"}, {"QLT926", "QLT918"}};
  for (const auto& models : chains) {
    SCOPED_TRACE(std::string(models[0]) + " of " + std::to_string(models.size()) + " unit(s) pulled");
    m_bed.reset();
    m_bed = std::make_unique<UsbTestbed>();
    std::vector<std::shared_ptr<EmulatedQlt9xx>> units;
    for (size_t i = 0; i < models.size(); ++i) {
      units.push_back(Qlt9xx(models[i]));
      m_bed->Add(units.back(), 1, {int(i) + 1}, int(i) + 2);
    }
    Libusb();
    qlt::platform::ScopedVirtualClock clock;
    std::remove(m_tracePath.c_str());
    ASSERT_TRUE(OpenQueltDevice(m_tracePath.c_str()));
    int model = 0;
    char name[32] = {}, instance[32] = {};
    ASSERT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
    ASSERT_EQ(StartAcq(10), 0);
    units[0]->Unplug();
    EXPECT_EQ(StopAcq(), qlt::kNoUnit);
    EXPECT_EQ(StartAcq(10), qlt::kNoUnit);
    CloseQueltDevice();
    const std::string trace = TraceText();
    const std::string gone = std::string("the ") + models[0] + " is gone from the bus";
    EXPECT_NE(trace.find("StopAcq: " + gone), std::string::npos) << trace;
    EXPECT_NE(trace.find("StartAcq: " + gone), std::string::npos) << trace;
    qlt::usb::SetBackend(nullptr);
  }
}

// Two units of one model, the one on the lower port pulled after the search: the testbed takes
// it out of the device list as the kernel does, so the other unit now has its index. Every
// call that reaches the pulled unit returns 7 and sends nothing to the other unit.
TEST_F(LibusbTestbed, PulledUnitsIndexReachesNoOtherUnit) {
  auto pulled = Qlt9xx("QLT918");
  auto other = Qlt9xx("QLT918");
  m_bed->Add(pulled, 1, {1}, 2);
  m_bed->Add(other, 1, {2}, 3);
  auto backend = Libusb();
  qlt::platform::ScopedVirtualClock clock;
  ASSERT_TRUE(OpenQueltDevice(nullptr));
  int model = 0;
  char name[32] = {}, instance[32] = {};
  ASSERT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
  ASSERT_NE(DaqSingleton, nullptr);
  int output = -1;
  for (const CDevice* unit : DaqSingleton->m_module.m_syncOrder)
    if (unit->m_usb.Place() != nullptr && unit->m_usb.Place()->Text() == "bus 1 port 1") output = unit->m_firstDacIndex;
  ASSERT_GE(output, 0);
  ASSERT_EQ(backend->CountDevices(), 2u);

  m_bed->Pull(0);
  // libusb takes the unit out of its list when its own thread has the uevent.
  for (int i = 0; i < 5000 && backend->CountDevices() != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(backend->CountDevices(), 1u);
  other->ClearRequests();
  other->ClearBulkOut();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first calls" : "later calls");
    EXPECT_EQ(RefireAnalogOutput(output), qlt::kNoUnit);
    EXPECT_EQ(SetAnalogOutputValue(0, 1.0f), qlt::kNoUnit);
    EXPECT_EQ(StartAcq(10), qlt::kNoUnit);
    EXPECT_EQ(other->RequestCount(), 0u);
    EXPECT_TRUE(other->BulkOut().empty());
    // The failed start left the acquisition under way on the library's side: the stop reaches
    // the other unit with its own stop.
    EXPECT_EQ(StopAcq(), qlt::kNoUnit);
    other->ClearRequests();
  }
}

// Presence from the unit's own answer: a unit libusb still lists whose node answers "no device",
// or whose node is gone, is not held at its place and its open says gone; a unit that is there
// but cannot be opened (held by another program, no access rights) is held, its open refused.
TEST_F(LibusbTestbed, AListedUnitThatAnswersNoDeviceIsGone) {
  using qlt::usb::PlaceOpen;
  enum class State { kPlugged, kHeldElsewhere, kNoAccess, kAnswersNoDevice, kNodeRemoved };
  struct Row {
    State state;
    const char* name;
    bool held;
    PlaceOpen open;
  };
  const Row rows[] = {
      {State::kPlugged, "plugged", true, PlaceOpen::kOpened},
      {State::kHeldElsewhere, "held by another program", true, PlaceOpen::kRefused},
      {State::kAnswersNoDevice, "its node answers no device", false, PlaceOpen::kGone},
      {State::kNodeRemoved, "its node removed", false, PlaceOpen::kGone},
      // Last: the file access override stays dropped for the rest of the process.
      {State::kNoAccess, "no access rights", true, PlaceOpen::kRefused},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TearDown();
    SetUp();
    auto unit = Qlt9xx("QLT918");
    const std::string node = m_bed->Add(unit, 1, {1}, 2);
    auto backend = Libusb();
    const auto places = backend->Places();
    ASSERT_EQ(places.size(), 1u);
    switch (row.state) {
      case State::kPlugged:
        break;
      case State::kHeldElsewhere:
        m_bed->HoldElsewhere(node);
        break;
      case State::kNoAccess:
        ASSERT_EQ(chmod(m_bed->NodeFile(node).c_str(), 0), 0);
        ASSERT_TRUE(qlt::test::DropFileAccessOverride());
        break;
      case State::kAnswersNoDevice:
        unit->Unplug();
        break;
      case State::kNodeRemoved:
        m_bed->RemoveNode(0);
        break;
    }
    // Still listed: no uevent said otherwise.
    EXPECT_EQ(backend->CountDevices(), 1u);
    EXPECT_EQ(backend->Holds(*places[0]), row.held);
    PlaceOpen met = PlaceOpen::kOpened;
    const auto device = backend->OpenAt(*places[0], &met);
    EXPECT_EQ(met, row.open);
    EXPECT_EQ(device != nullptr, row.open == PlaceOpen::kOpened);
  }
}

// ---- A chain's read ends with any unit's end ----

// A chain recording behind libusb: its units in the chain's order and the bytes of one scan of
// each.
struct LibusbChain {
  std::vector<std::shared_ptr<EmulatedQlt9xx>> order;
  std::vector<int> frameBytes;
};

// Opens, finds the units of `chain` (plugged in that order) and starts reads of `perRead` scans,
// recording the first input of every unit at 1000 scans a second.
void StartLibusbChain(const std::vector<const char*>& chain, const std::vector<std::shared_ptr<EmulatedQlt9xx>>& units,
                      unsigned perRead, LibusbChain& started) {
  ASSERT_TRUE(OpenQueltDevice(nullptr));
  int model = 0;
  char name[32] = {}, instance[32] = {};
  ASSERT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
  ASSERT_NE(DaqSingleton, nullptr);
  CAcquisitionSettings& settings = DaqSingleton->m_settings;
  settings.m_samplingSpeed = 1000;
  settings.m_analogMask = 0;
  settings.m_dacMask = 0;
  settings.m_digInMask = 0;
  started = {};
  for (const CDevice* unit : DaqSingleton->m_module.m_syncOrder) {
    settings.m_analogMask |= uint64_t{1} << unit->m_firstAnalogIndex;
    for (size_t i = 0; i < chain.size(); ++i)
      if (unit->m_modelName == chain[i]) started.order.push_back(units[i]);
  }
  ASSERT_EQ(started.order.size(), units.size());
  ASSERT_EQ(StartAcq(perRead), 0);
  for (const CDevice* unit : DaqSingleton->m_module.m_syncOrder) started.frameBytes.push_back(unit->m_usb.m_bytesPerFrame);
}

// One read of up to `asked` scans of the chain's `width` values; the scans it delivered.
int ReadChainScans(size_t width, int asked, int& scans, std::vector<float>& values) {
  values.assign(size_t(asked) * width, -99.0f);
  int marker = -1;
  char mark[16] = {};
  scans = asked;
  const int r = ReadDataFromDevice(&scans, &marker, mark, sizeof mark, values.data(), int(values.size()));
  values.resize(size_t(std::max(scans, 0)) * width);
  return r;
}

// Scan i of every unit holds its first input's signal at i / 1000 s.
void ExpectChainInStep(const std::vector<float>& values, size_t width) {
  for (size_t i = 0; i < values.size() / width; ++i)
    for (size_t k = 0; k < width; ++k)
      ASSERT_NEAR(values[i * width + k], EmulatedQlt9xx::SignalVolts(0, double(i) / 1000.0), 0.001)
          << "unit " << k << " scan " << i;
}

// Chains of two and three units behind libusb, on demand: every unit has delivered 30 scans
// when one of them (the head or a later one) leaves the bus (its node answers "no device",
// libusb may still list it), is pulled as the kernel sees it, or halts its pipe, and no unit
// sends more. The read of up to 15000 scans ends at once (not after the 30 s the other units'
// silence would end it at) with the 30 scans in step, and the next read gives 17 with none.
TEST_F(LibusbTestbed, AChainsReadEndsAtOnceWhenAUnitLeavesOrHalts) {
  enum class Fault { kUnplugged, kRemoved, kHalted };
  const char* const faultNames[] = {"unplugged", "removed", "halted"};
  constexpr int kPerRead = 15000, kScans = 30;
  for (const auto& chain : {std::vector<const char*>{"QLT918", "QLT926"}, {"QLT918", "QLT926", "QLT942"}}) {
    for (const Fault fault : {Fault::kUnplugged, Fault::kRemoved, Fault::kHalted}) {
      for (const bool head : {false, true}) {
        SCOPED_TRACE(std::string(chain.size() == 2 ? "two units, " : "three units, ") +
                     (head ? "head " : "later unit ") + faultNames[int(fault)]);
        TearDown();
        SetUp();
        std::vector<std::shared_ptr<EmulatedQlt9xx>> units;  // bus order = port order
        for (size_t i = 0; i < chain.size(); ++i) {
          units.push_back(Qlt9xx(chain[i]));
          m_bed->Add(units.back(), 1, {int(i) + 1}, int(i) + 2);
        }
        Libusb();
        // Real time: libusb's event thread hands on a removal on its own clock, so a virtual
        // clock would count the machine's load as the read's wait.
        struct Closing {
          ~Closing() {
            StopAcq();
            CloseQueltDevice();
          }
        } closing;
        LibusbChain c;
        StartLibusbChain(chain, units, kPerRead, c);
        if (HasFatalFailure()) return;
        for (size_t k = 0; k < c.order.size(); ++k) {
          // Hardware scans: the unit may sample several for each scan it records.
          c.order[k]->PushScans(uint64_t(kScans) * uint64_t(c.frameBytes[k]) / (c.order[k]->WordsPerScan() * 2u));
          const uint64_t target = uint64_t(kScans) * uint64_t(c.frameBytes[k]);
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
          while (c.order[k]->BytesHandedOn() < target && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          ASSERT_GE(c.order[k]->BytesHandedOn(), target);
        }
        const size_t faulted = head ? 0 : c.order.size() - 1;
        switch (fault) {
          case Fault::kUnplugged: c.order[faulted]->Unplug(); break;
          case Fault::kRemoved:
            for (size_t i = 0; i < units.size(); ++i)
              if (units[i] == c.order[faulted]) m_bed->Pull(i);
            break;
          case Fault::kHalted: c.order[faulted]->PipeErrorAfter(0); break;
        }
        std::vector<float> values;
        int scans = 0;
        const auto before = std::chrono::steady_clock::now();
        EXPECT_EQ(ReadChainScans(c.order.size(), kPerRead, scans, values), 0);
        // Not the 30 s the other units' silence would take.
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
        ASSERT_EQ(scans, kScans);
        ExpectChainInStep(values, c.order.size());
        EXPECT_EQ(ReadChainScans(c.order.size(), kPerRead, scans, values), qlt::kPipeFailure);
        EXPECT_EQ(scans, 0);
      }
    }
  }
}

// A unit of a chain streaming behind libusb falls silent while the others stream on: a read of
// 30 s of scans ends after the silent unit's 5 s pipe time-out (on libusb's real clock), with
// every scan that unit delivered, in step with the others', and the next read gives 17.
TEST_F(LibusbTestbed, AChainsReadEndsWhenAUnitFallsSilent) {
  constexpr int kPerRead = 30000;
  for (const auto& chain : {std::vector<const char*>{"QLT918", "QLT926"}, {"QLT918", "QLT926", "QLT942"}}) {
    SCOPED_TRACE(chain.size() == 2 ? "two units" : "three units");
    TearDown();
    SetUp();
    std::vector<std::shared_ptr<EmulatedQlt9xx>> units;
    for (size_t i = 0; i < chain.size(); ++i) {
      units.push_back(Qlt9xx(chain[i]));
      units.back()->SetPacing(StreamPacing::kPaced);
      m_bed->Add(units.back(), 1, {int(i) + 1}, int(i) + 2);
    }
    Libusb();
    struct Closing {
      ~Closing() {
        StopAcq();
        CloseQueltDevice();
      }
    } closing;
    LibusbChain c;
    StartLibusbChain(chain, units, kPerRead, c);
    if (HasFatalFailure()) return;
    EmulatedQlt9xx& silent = *c.order.back();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (silent.BytesHandedOn() < 30u * uint64_t(c.frameBytes.back()) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    silent.SetSilent(true);
    std::vector<float> values;
    int scans = 0;
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(ReadChainScans(c.order.size(), kPerRead, scans, values), 0);
    // Not the 30 s the other units take to deliver the scans asked.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(20));
    EXPECT_GT(scans, 0);
    EXPECT_EQ(uint64_t(scans), silent.BytesRead() / uint64_t(c.frameBytes.back()));
    ExpectChainInStep(values, c.order.size());
    EXPECT_EQ(ReadChainScans(c.order.size(), kPerRead, scans, values), qlt::kPipeFailure);
    EXPECT_EQ(scans, 0);
  }
}

// ---- Outputs over a chain behind libusb ----

// Opens, finds `units` (plugged on ports 1, 2, ... in that order, paced) and starts recording the
// first input of every unit at 1000 scans a second.
// Returns the units' nodes, in their order. The library traces to `tracePath` when given.
std::vector<std::string> StartPacedUnits(UsbTestbed& bed, const std::vector<std::shared_ptr<qlt::emu::EmulatedUnit>>& units,
                                         const char* tracePath = nullptr) {
  std::vector<std::string> nodes;
  for (size_t i = 0; i < units.size(); ++i) {
    units[i]->SetPacing(StreamPacing::kPaced);
    nodes.push_back(bed.Add(units[i], 1, {int(i) + 1}, int(i) + 2));
  }
  qlt::usb::SetBackend(nullptr);
  qlt::test::StartFirstInputOfEveryUnit(units.size(), 100, tracePath);
  return nodes;
}

// Waits (at most 30 s of real time) until the readers have read every scan due when it was
// called: the units stream in real time, so the scans due by the time of any later look run
// ahead of a reader the machine runs late.
bool CaughtUp(const std::vector<std::shared_ptr<qlt::emu::EmulatedUnit>>& units) {
  std::vector<uint64_t> due;
  for (const auto& u : units) due.push_back(u->StreamNow());
  return qlt::test::AwaitCondition([&] {
    for (size_t k = 0; k < units.size(); ++k)
      if (!units[k]->HostReadThrough(due[k])) return false;
    return true;
  });
}

// Behind libusb as on the emulated bus: two QLT918s, one whose level write it takes only after
// 3 s and one whose reads stall until 1.5 s, in both roles. The call's one deadline holds on both
// links: the stalled unit's write is withdrawn and never goes out, the slow one, under way, went
// out, and the status is the same in both orders. A unit's slow write holds no other unit.
// Real time: the testbed's threads stand in for the unit's side of the pipes, and a paced unit
// holds a virtual clock while the thread that reads it for libusb waits for the host's next read.
TEST_F(LibusbTestbed, OneDeadlineForTheCallWhicheverUnitIsWaitedForFirst) {
  for (const size_t slow : {size_t{0}, size_t{1}}) {
    const size_t stalled = 1 - slow;
    SCOPED_TRACE(qlt::FormatC("unit %d slow, unit %d stalled", int(slow), int(stalled)));
    TearDown();
    SetUp();
    const std::vector<std::shared_ptr<qlt::emu::EmulatedUnit>> units = {Qlt9xx("QLT918"), Qlt9xx("QLT918")};
    StartPacedUnits(*m_bed, units);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(CaughtUp(units));
    const size_t slowTook = units[slow]->BulkOut().size();
    const uint64_t stalledTried = units[stalled]->BulkOutAttempts();
    units[slow]->SlowBulkOut(1, 3000000);
    const uint64_t before = qlt::platform::NowUs();
    units[stalled]->SilentUntil(before + 1500000);
    ASSERT_TRUE(qlt::test::ReaderWaitsInARead(*units[stalled]));
    EXPECT_EQ(SetAnalogOutputValue(0, 1.0f), qlt::kBulkWriteFailed);
    EXPECT_GE(qlt::platform::NowUs() - before, 3000000u) << "the write under way is waited for to its end";
    EXPECT_EQ(units[slow]->BulkOut().size(), slowTook + 1) << "the slow write went out";
    EXPECT_TRUE(CaughtUp(units));
    EXPECT_EQ(units[stalled]->BulkOutAttempts(), stalledTried) << "nothing goes out after the deadline";
    EXPECT_EQ(StopAcq(), 0);
  }
}

// Behind libusb as on the emulated bus: a QLT918 whose level write would take 7 s. libusb ends
// the transfer at its pipe's time-out (5 s), failed: the call gives 31 within its second and one
// pipe time-out, and the unit never took the write (its transfer had ended when the call returned).
TEST_F(LibusbTestbed, AWriteThatOutlastsItsPipesTimeOutFailsAtIt) {
  const std::vector<std::shared_ptr<qlt::emu::EmulatedUnit>> units = {Qlt9xx("QLT918")};
  StartPacedUnits(*m_bed, units);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(CaughtUp(units));
  const size_t took = units[0]->BulkOut().size();
  const uint64_t attempts = units[0]->BulkOutAttempts();
  units[0]->SlowBulkOut(1, 7000000);
  const uint64_t before = qlt::platform::NowUs();
  EXPECT_EQ(SetAnalogOutputValue(0, 1.0f), qlt::kBulkWriteFailed);
  const uint64_t waited = qlt::platform::NowUs() - before;
  EXPECT_GE(waited, uint64_t{CUSB::kPipeTimeoutMs} * 1000) << "the write under way is waited for to its end";
  EXPECT_LE(waited, (CUSB::kQueuedWriteWaitMs + CUSB::kPipeTimeoutMs) * 1000) << "the call's second and one time-out";
  EXPECT_EQ(units[0]->BulkOutAttempts(), attempts + 1);
  EXPECT_EQ(units[0]->BulkOut().size(), took) << "the unit never took the write";
  (void)StopAcq();
}

// Behind libusb as on the emulated bus: a search during a recording of a QLT918, and of a QLT738
// and a QLT918 chained, with one unit refusing its stop (or none). A search that gives 0 leaves no
// unit streaming; one whose unit streams on gives 9.
TEST_F(LibusbTestbed, ASearchSaysZeroOnlyWithEveryUnitStopped) {
  struct Case {
    std::vector<const char*> models;
    int refusing;  // -1: none
  };
  const Case cases[] = {{{"QLT918"}, -1}, {{"QLT918"}, 0}, {{"QLT738", "QLT918"}, 1}, {{"QLT738", "QLT918"}, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.models[0]) + " x" + std::to_string(c.models.size()) + ", refusing " +
                 std::to_string(c.refusing));
    TearDown();
    SetUp();
    std::vector<std::shared_ptr<qlt::emu::EmulatedUnit>> units;
    for (const char* m : c.models) units.push_back(qlt::emu::MakeUnit(m));
    StartPacedUnits(*m_bed, units);
    if (HasFatalFailure()) return;
    for (const auto& u : units) ASSERT_TRUE(u->Streaming());
    constexpr uint8_t kStopSampling = 0x03;  // both families' stop request
    if (c.refusing >= 0) units[size_t(c.refusing)]->FaultRequest(kStopSampling, qlt::emu::ControlFault::kFail, 1000);
    int model = 0;
    char name[32] = {}, instance[32] = {};
    const int r = FindHardware(&model, name, sizeof name, instance, sizeof instance);
    EXPECT_EQ(r, c.refusing >= 0 ? qlt::kRequestFailed : qlt::kOk);
    for (size_t k = 0; k < units.size(); ++k)
      if (r == qlt::kOk || int(k) != c.refusing) {
        EXPECT_FALSE(units[k]->Streaming()) << "unit " << k;
      }
    for (const auto& u : units) u->ClearControlFaults();
  }
}

// A bus that does not end libusb's cancel of a held request (libusb cancels at its 5 s time-out,
// and a second cancel finds it cancelling already): the library gives the transfer up at its
// time-out and the grace, so the call returns within 1 s + 5 s + 1 s of its last step's due time,
// between recordings (the caller plays the step) and during one (the reader does). The link
// closes the handle that still holds the transfer, which ends it, so the next StopAcq and the
// close find the unit's requests free: the stop is taken and the unit streams no more.
// libusb frees a transfer's URB only as it reaps it: a handle closed with a URB the bus never
// ended keeps that URB (56 bytes) for good, libusb's own. The test that makes one turns the leak
// check of its process off (every test runs as a process of its own).
std::atomic<int> g_libusbKeepsAnUrb{0};

// The unit's next request is held until its transfer is cancelled for good; later ones go
// through. The count says how many requests came.
std::shared_ptr<std::atomic<int>> HoldTheNextRequestUntilItsCancel(qlt::emu::EmulatedUnit& unit) {
  auto holds = std::make_shared<std::atomic<int>>(0);
  unit.HoldControl([holds](const qlt::emu::TransferLimit& limit) {
    if (holds->fetch_add(1) > 0) return true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!limit.Cancelled() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return false;
  });
  return holds;
}

TEST_F(LibusbTestbed, ARequestWhoseCancelTheBusDoesNotEndIsGivenUp) {
  g_libusbKeepsAnUrb = 1;
  using std::chrono::milliseconds;
  const auto callBound = milliseconds(CUSB::kQueuedWriteWaitMs + CUSB::kPipeTimeoutMs + qlt::usb::kCancelGraceMs);
  const auto margin = milliseconds(3000);  // what a busy machine adds, never reached by a hang
  for (const bool recording : {false, true}) {
    SCOPED_TRACE(recording ? "during a recording" : "between recordings");
    TearDown();
    SetUp();
    const std::vector<std::shared_ptr<qlt::emu::EmulatedUnit>> units = {Qlt9xx("QLT918")};
    StartPacedUnits(*m_bed, units);
    if (HasFatalFailure()) return;
    if (!recording) {
      ASSERT_EQ(StopAcq(), 0);
    }
    m_bed->LeaveNextDiscardOpen(0);
    const auto holds = HoldTheNextRequestUntilItsCancel(*units[0]);
    auto start = std::chrono::steady_clock::now();
    EXPECT_NE(SetDigitalOutput(1), qlt::kOk);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, milliseconds(qlt::usb::kControlTimeoutMs)) << "the request was held";
    EXPECT_LE(took, callBound + margin) << "the transfer is given up at its bound";
    EXPECT_EQ(holds->load(), 1);

    start = std::chrono::steady_clock::now();
    EXPECT_EQ(StopAcq(), qlt::kOk);
    EXPECT_LE(std::chrono::steady_clock::now() - start, callBound + margin);
    EXPECT_FALSE(units[0]->Streaming());
    start = std::chrono::steady_clock::now();
    EXPECT_TRUE(CloseQueltDevice());
    EXPECT_LE(std::chrono::steady_clock::now() - start, callBound + margin);
    units[0]->HoldControl(nullptr);
  }
}

// A transfer given up during a recording leaves its handle to be closed: the stop opens the link
// afresh. Where that open fails (another program took the unit meanwhile) the stop did not reach
// the unit, which streams on: StopAcq says 9, not 0. With the unit free again, a start and a
// stop reach it.
TEST_F(LibusbTestbed, AStopThatCannotOpenALinkItLostSaysSo) {
  g_libusbKeepsAnUrb = 1;
  const std::vector<std::shared_ptr<qlt::emu::EmulatedUnit>> units = {Qlt9xx("QLT918")};
  const std::vector<std::string> nodes = StartPacedUnits(*m_bed, units, m_tracePath.c_str());
  if (HasFatalFailure()) return;
  m_bed->LeaveNextDiscardOpen(0);
  const auto holds = HoldTheNextRequestUntilItsCancel(*units[0]);
  EXPECT_NE(SetDigitalOutput(1), qlt::kOk);
  EXPECT_EQ(holds->load(), 1);
  m_bed->HoldElsewhere(nodes[0]);
  EXPECT_EQ(StopAcq(), qlt::kRequestFailed);
  EXPECT_TRUE(units[0]->Streaming()) << "the stop did not reach the unit";
  m_bed->HoldElsewhere(nodes[0], false);
  EXPECT_EQ(StartAcq(100), qlt::kOk);
  EXPECT_EQ(StopAcq(), qlt::kOk);
  EXPECT_FALSE(units[0]->Streaming());
  units[0]->HoldControl(nullptr);
  const std::string trace = TraceText();
  EXPECT_NE(trace.find("CUSB: the link could not be opened again"), std::string::npos) << trace;
}

// A unit pulled while it takes its time over a transfer: usbfs ends the transfer under way at once
// with "no device", and so does the emulated bus. A level's write and a stop's request, on one unit
// and on a chain's head (a chain stops its head last, so the pulled unit's step is the call's
// last): the call gives 7 as the pull ends its transfer, well before that transfer's time-out,
// on both buses, and the unit took none of it.
TEST_F(LibusbTestbed, APulledUnitsTransferUnderWayEndsAtOnce) {
  struct Row {
    const char* name;
    std::vector<const char*> chain;  // in port order; the first unit is pulled
    bool write;  // a level's bulk write (SetAnalogOutputValue), else a stop's request (StopAcq)
  };
  const Row rows[] = {
      {"a level's write", {"QLT918"}, true},
      {"a stop's request", {"QLT918"}, false},
      {"a chain's level write", {"QLT918", "QLT926"}, true},
      {"a chain's stop request", {"QLT918", "QLT926"}, false},
  };
  for (const bool libusb : {true, false}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (libusb ? " behind libusb" : " on the emulated bus"));
      TearDown();
      SetUp();
      std::vector<std::shared_ptr<qlt::emu::EmulatedUnit>> units;
      for (const char* model : row.chain) units.push_back(Qlt9xx(model));
      std::shared_ptr<qlt::emu::EmulatedBus> bus;
      if (libusb) {
        StartPacedUnits(*m_bed, units);
      } else {
        for (const auto& unit : units) unit->SetPacing(StreamPacing::kPaced);
        bus = std::make_shared<qlt::emu::EmulatedBus>(units);
        qlt::usb::SetBackend(bus);
        qlt::test::StartFirstInputOfEveryUnit(units.size(), 100);
      }
      if (HasFatalFailure()) return;
      qlt::emu::EmulatedUnit& pulled = *units[0];
      const size_t took = pulled.BulkOut().size();
      const size_t requests = pulled.RequestCount();
      if (row.write)
        pulled.SlowBulkOut(1, 30000000);
      else
        pulled.SlowControl(30000000);
      std::atomic<int64_t> endedAt{0};
      auto call = std::async(std::launch::async, [&] {
        const int status = row.write ? SetAnalogOutputValue(0, 1.0f) : StopAcq();
        endedAt = std::chrono::steady_clock::now().time_since_epoch().count();
        return status;
      });
      ASSERT_TRUE(qlt::test::AwaitCondition([&] { return pulled.SlowTransfersUnderWay() > 0; }));
      const int64_t pulledAt = std::chrono::steady_clock::now().time_since_epoch().count();
      if (libusb)
        m_bed->Pull(0);
      else
        bus->Unplug(0);
      ASSERT_EQ(call.wait_for(std::chrono::seconds(60)), std::future_status::ready);
      EXPECT_EQ(call.get(), qlt::kNoUnit);
      // Ended by the pull, not by the transfer's time-out (the unit takes 30 s over it), which
      // would end it about a time-out after the pull, which came as the transfer began.
      EXPECT_LT(std::chrono::steady_clock::duration(endedAt.load() - pulledAt),
                std::chrono::milliseconds(CUSB::kPipeTimeoutMs / 2));
      EXPECT_EQ(pulled.BulkOut().size(), took);
      EXPECT_EQ(pulled.RequestCount(), requests);
    }
  }
}

// One handle holds a unit's interface, as usbfs has it: while the library records from a unit, a
// second open of it is refused as busy, and once the first handle let it go (released, or closed)
// an open takes it; on the emulated bus too.
TEST_F(LibusbTestbed, ASecondClaimOfAClaimedInterfaceIsBusy) {
  auto unit = Qlt9xx("QLT918");
  m_bed->Add(unit, 1, {1}, 2);
  auto backend = Libusb();
  qlt::platform::ScopedVirtualClock clock;
  ASSERT_GT(StartRecording(m_tracePath.c_str(), 10), 0);
  const auto places = backend->Places();
  ASSERT_EQ(places.size(), 1u);
  qlt::usb::PlaceOpen met = qlt::usb::PlaceOpen::kOpened;
  EXPECT_EQ(backend->OpenAt(*places[0], &met), nullptr);
  EXPECT_EQ(met, qlt::usb::PlaceOpen::kRefused);
  EXPECT_NE(TraceText().find("USB: the unit on bus 1 port 1 is in use by another program"), std::string::npos);
  // The recording's handle still has it: its stop goes out.
  unit->ClearRequests();
  EXPECT_EQ(StopAcq(), 0);
  EXPECT_EQ(unit->RequestsFor(0x03).size(), 1u);
  CloseQueltDevice();
  auto first = backend->OpenAt(*places[0], &met);
  ASSERT_NE(first, nullptr) << "the library's handle let it go at its close";
  EXPECT_EQ(backend->OpenAt(*places[0], &met), nullptr);
  first.reset();
  EXPECT_NE(backend->OpenAt(*places[0], &met), nullptr);
  EXPECT_EQ(met, qlt::usb::PlaceOpen::kOpened);

  // A handle closed without releasing the interface lets it go too, as a closed file does.
  libusb_context* ctx = nullptr;
  ASSERT_EQ(libusb_init(&ctx), 0);
  libusb_device_handle* other = libusb_open_device_with_vid_pid(ctx, qlt::usb::kVendorId, unit->ProductId());
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(libusb_claim_interface(other, 0), 0);
  EXPECT_EQ(backend->OpenAt(*places[0], &met), nullptr);
  libusb_close(other);
  EXPECT_NE(backend->OpenAt(*places[0], &met), nullptr);
  libusb_exit(ctx);

  // The emulated bus holds a unit's interface the same way.
  qlt::emu::EmulatedBus bus({Qlt9xx("QLT918")});
  const auto place = bus.Places().at(0);
  auto held = bus.OpenAt(*place, &met);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(bus.OpenAt(*place, &met), nullptr);
  EXPECT_EQ(met, qlt::usb::PlaceOpen::kRefused);
  held.reset();
  EXPECT_NE(bus.OpenAt(*place, &met), nullptr);
  EXPECT_EQ(met, qlt::usb::PlaceOpen::kOpened);
}

// Behind libusb as on the emulated bus: a level made only of requests, on chains of one to four
// units, goes out on every unit side by side: each unit's request is under way while every other
// unit's is, whatever the chain's length (real time, as above), and whether or not the readers
// keep up with the streams when the call comes.
TEST_F(LibusbTestbed, ARequestsOnlyLevelGoesOutOnEveryUnitSideBySide) {
  for (const char* name : {"QX-VX", "QX-VX-SKEV"}) {
    for (size_t length = 1; length <= 4; ++length) {
      SCOPED_TRACE(qlt::FormatC("%s x%d", name, int(length)));
      TearDown();
      SetUp();
      std::vector<std::shared_ptr<qlt::emu::EmulatedUnit>> units;
      for (size_t k = 0; k < length; ++k) units.push_back(qlt::emu::MakeUnit(name));
      StartPacedUnits(*m_bed, units);
      if (HasFatalFailure()) return;
      int status = -1;
      EXPECT_TRUE(qlt::test::RequestsGoOutSideBySide(units, [] { return SetAnalogOutputValue(0, 1.0f); }, status))
          << "the units took the level one after the other";
      EXPECT_EQ(status, 0);
      EXPECT_EQ(StopAcq(), 0);
    }
  }
}

// A thread cancelled inside each of the 18 calls on libusb, on a QLT610 and on a QLT918 and QLT610
// chain: no libusb transfer, trace write or close inside the call acts on the cancel, so libusb's
// locks are never left held; the call returns (a read waiting for its scans ends the thread
// inside; a thread of the asynchronous type ends once the call's work is done) and the process
// records on, every unit taking its stop.
TEST_F(LibusbTestbed, ACancelInsideEveryCallLeavesLibusbWhole) {
  struct Model {
    const char* name;
    uint16_t stopValue;
  };
  const std::vector<std::vector<Model>> sets = {{{"QLT610", 0x8000}}, {{"QLT918", 0x7FFF}, {"QLT610", 0x8000}}};
  const std::string archive = m_tracePath + ".settings.zip";
  const std::string record = m_tracePath + ".record.txt";
  std::ofstream(archive) << "not an archive\n";
  std::ofstream(record) << "DAC_PARAMETERS:0:0:5:0:0:0:0.001:0:0:0:1:1:10:1:0.1:0.1:5:0:0:0\n";
  for (const auto& set : sets) {
    for (const qlt::test::CancelledCall& call : qlt::test::EveryCancelledCall(archive, record)) {
      for (const qlt::test::CancelSent how : qlt::test::WaysToCancel(call)) {
        SCOPED_TRACE(std::string(set[0].name) + " x" + std::to_string(set.size()));
        TearDown();
        SetUp();
        // The units of a chain share a sync line, as on one bus.
        const auto line = std::make_shared<qlt::emu::SyncLine>();
        std::vector<qlt::test::CancelledUnit> units;
        for (size_t k = 0; k < set.size(); ++k) {
          units.push_back({qlt::emu::MakeUnit(set[k].name), set[k].stopValue});
          units.back().unit->SetPacing(StreamPacing::kPaced);
          line->Connect(units.back().unit);
          units.back().unit->SetSyncLine(line);
          m_bed->Add(units.back().unit, 1, {int(k) + 1}, int(k) + 2);
        }
        Libusb();
        qlt::test::StartFirstInputOfEveryUnit(units.size(), qlt::test::kCancelledScansPerRead);
        if (HasFatalFailure()) return;
        qlt::test::CancelInsideAndRecordOn(call, units, how);
        if (HasFatalFailure()) return;
      }
    }
  }
  std::remove(archive.c_str());
  std::remove(record.c_str());
}

// A thread of the asynchronous type looping a fast call on libusb, cancelled wherever the loop is,
// a few thousand times: the process lives, libusb is left whole, and the main thread describes,
// reads, sets the level and stops as before.
TEST_F(LibusbTestbed, AnAsynchronousThreadLoopingAFastCallEndsWhereverTheCancelLands) {
  if (!qlt::test::kAsyncCancelsPassEveryFrame) GTEST_SKIP() << "instrumented frames an asynchronous cancel cannot pass";
  std::vector<qlt::test::CancelledUnit> units = {{qlt::emu::MakeUnit("QLT918"), 0x7FFF}};
  units[0].unit->SetPacing(StreamPacing::kPaced);
  m_bed->Add(units[0].unit, 1, {1}, 2);
  Libusb();
  qlt::test::StartFirstInputOfEveryUnit(units.size(), qlt::test::kCancelledScansPerRead);
  if (HasFatalFailure()) return;
  qlt::test::CancelLoopedCallsAndRecordOn(units, 600);
}

// A unit another program holds: found, left out, and the trace says it is in use.
TEST_F(LibusbTestbed, UnitHeldByAnotherProgramIsSaidToBeInUse) {
  const std::string node = m_bed->Add(Qlt9xx("QLT918"), 1, {1}, 2);
  m_bed->HoldElsewhere(node);
  qlt::platform::ScopedVirtualClock clock;
  Libusb();
  ASSERT_TRUE(OpenQueltDevice(m_tracePath.c_str()));
  int model = 0;
  char name[32] = {}, instance[32] = {};
  (void)FindHardware(&model, name, sizeof name, instance, sizeof instance);
  EXPECT_STREQ(name, "None");
  CloseQueltDevice();
  const std::string trace = TraceText();
  EXPECT_NE(trace.find("USB: the unit on bus 1 port 1 is in use by another program"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("LIBUSB_ERROR_BUSY"), std::string::npos) << trace;
}

// A unit the user may not open: found, the open fails, and the trace says which rule to install.
TEST_F(LibusbTestbed, NoAccessRightsNamesTheUdevRule) {
  const std::string node = m_bed->Add(Qlt9xx("QLT918"), 1, {1}, 2);
  ASSERT_EQ(chmod(m_bed->NodeFile(node).c_str(), 0), 0);
  ASSERT_TRUE(qlt::test::DropFileAccessOverride());
  auto backend = Libusb();
  EXPECT_EQ(backend->CountDevices(), 1u);
  qlt::platform::ScopedVirtualClock clock;
  ASSERT_TRUE(OpenQueltDevice(m_tracePath.c_str()));
  int model = 0;
  char name[32] = {}, instance[32] = {};
  FindHardware(&model, name, sizeof name, instance, sizeof instance);
  EXPECT_EQ(model, -1);
  EXPECT_STREQ(name, "None");
  CloseQueltDevice();
  const std::string trace = TraceText();
  EXPECT_NE(trace.find("permission denied"), std::string::npos) << trace;
  EXPECT_NE(trace.find("70-qltdaq.rules"), std::string::npos) << trace;
  // The plugdev group is no way round the rule: the rule is what gives the group the node.
  EXPECT_EQ(trace.find(", or add the user to the plugdev group"), std::string::npos) << trace;
}

// A unit that cannot be opened, held by another program or without access rights, ends the
// search where it stands: the unit before it is found and reported, the one behind it on the bus
// is not probed.
TEST_F(LibusbTestbed, AUnitThatCannotBeOpenedEndsTheSearch) {
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "held by another program" : "no access rights");
    TearDown();
    SetUp();
    const auto behind = Qlt9xx("QLT942");
    m_bed->Add(Qlt9xx("QLT918"), 1, {1}, 2);
    const std::string node = m_bed->Add(Qlt9xx("QLT926"), 1, {2}, 3);
    m_bed->Add(behind, 1, {3}, 4);
    if (held) {
      m_bed->HoldElsewhere(node);
    } else {
      ASSERT_EQ(chmod(m_bed->NodeFile(node).c_str(), 0), 0);
      ASSERT_TRUE(qlt::test::DropFileAccessOverride());
    }
    qlt::platform::ScopedVirtualClock clock;
    Libusb();
    ASSERT_TRUE(OpenQueltDevice(m_tracePath.c_str()));
    int model = 0;
    char name[32] = {}, instance[32] = {};
    ASSERT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
    EXPECT_STREQ(name, "QLT918");
    int analog = 0, dacs = 0, digIn = 0, digOut = 0;
    ASSERT_EQ(GetNumChannels(&analog, &dacs, &digIn, &digOut), 0);
    EXPECT_EQ(analog, 8);  // the QLT918's alone
    EXPECT_TRUE(behind->Requests().empty()) << "the unit behind was probed";
    CloseQueltDevice();
    const std::string trace = TraceText();
    EXPECT_NE(trace.find(held ? "USB: the unit on bus 1 port 2 is in use by another program"
                              : "USB: opening the unit on bus 1 port 2 failed: permission denied"),
              std::string::npos)
        << trace;
  }
}

// A forked child leaves the UI toolkit its parent started as it inherited it: the toolkit's
// allocations go with the child, and a leak check would report them.
volatile int g_forkedChild = 0;

// The system clock, noting how many threads wait on it now: a read waits for its scans only on
// the clock, so a test sees a read of another thread waiting.
class WatchedSystemClock : public qlt::platform::Clock {
 public:
  void SleepMs(uint32_t ms) override { m_clock.SleepMs(ms); }
  void SleepUs(uint64_t us) override { m_clock.SleepUs(us); }
  uint64_t NowUs() override { return m_clock.NowUs(); }
  bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint64_t us,
               qlt::platform::Condition ready) override {
    m_waiting.fetch_add(1);
    const bool r = m_clock.WaitFor(cv, lock, us, ready);
    m_waiting.fetch_sub(1);
    return r;
  }
  std::atomic<int> m_waiting{0};

 private:
  qlt::platform::SystemClock m_clock;
};

// A worker forked from a recording host that ends with exit() without calling the library, once
// with no call under way and once while a thread of the host waits inside a read: the child's
// exit releases and closes none of the host's units (on usbfs that would act on the host's
// open files), writes nothing to its trace log, and the host reads on.
TEST_F(LibusbTestbed, ForkedChildExitLeavesTheRecording) {
#if defined(__SANITIZE_ADDRESS__)
  // This toolchain's ASan runtime takes no lock of its allocator around a fork: a child forked
  // while the recording's threads allocate can block for good in its first allocation. The
  // plain and TSan builds hold this test.
  GTEST_SKIP() << "a forked child's allocations are not fork-safe under this ASan runtime";
#endif
  WatchedSystemClock clock;
  const qlt::platform::ScopedClock installed(clock);
  auto unit = Qlt9xx("QLT918");
  m_bed->Add(unit, 1, {1}, 2);
  Libusb();
  const int channels = StartRecording(m_tracePath.c_str(), 10);
  ASSERT_FALSE(HasFailure());
  std::vector<float> values(size_t(10 * channels));
  const auto readTen = [&values] {
    int got = 10, marker = 0;
    char mark[16] = {};
    const int r = ReadDataFromDevice(&got, &marker, mark, sizeof mark, values.data(), int(values.size()));
    return r == 0 ? got : -1;
  };
  unit->PushScans(200);  // 10 output scans
  ASSERT_EQ(readTen(), 10);

  for (const bool readUnderWay : {false, true}) {
    SCOPED_TRACE(readUnderWay ? "a read under way" : "no call under way");
    const std::string tracedBefore = TraceText();
    std::atomic<int> readerGot{0};
    std::atomic<bool> readEnded{false};
    std::thread reader;
    if (readUnderWay) {
      reader = std::thread([&] {
        readerGot = readTen();
        readEnded = true;
      });
      // The fork comes once the read waits for its scans (or, were scans there, has ended).
      EXPECT_TRUE(qlt::test::AwaitCondition([&] { return clock.m_waiting.load() > 0 || readEnded.load(); }));
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      g_forkedChild = 1;
      std::exit(0);
    }
    ASSERT_GT(pid, 0);
    int status = -1;
    pid_t done = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (done == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    EXPECT_EQ(done, pid) << "the child's exit hung";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(TraceText(), tracedBefore);
    unit->PushScans(200);
    if (readUnderWay) {
      reader.join();
      EXPECT_EQ(readerGot.load(), 10);
    } else {
      EXPECT_EQ(readTen(), 10);
    }
  }
}

// A recording the host ends with CloseQueltDevice, a search or the end of its process, without
// StopAcq, in a process of its own whose libusb talks to the units of this one: each unit
// receives its stop request and streams no more, one unit and a chain, whichever thread closes
// or exits and whether a read is under way.
TEST(LibusbRecordingEnd, EveryUnitReceivesItsStop) {
  struct Units {
    std::vector<const char*> models;
    uint16_t stopValue;  // of the stop request, 0x03
  };
  const Units sets[] = {{{"QLT918"}, 0x7FFF}, {{"QLT610", "QLT610"}, 0x8000}};
  // Every child is forked before the first testbed starts its threads; it is handed the folder
  // of its testbed, which its libusb then finds.
  const auto useTestbed = [](const std::string& folder) {
    ::setenv("UMOCKDEV_DIR", folder.c_str(), 1);
    qlt::usb::SetBackend(nullptr);
  };
  std::vector<std::unique_ptr<qlt::test::RecordingEndChild>> children;
  for (size_t s = 0; s < std::size(sets); ++s)
    for (const qlt::test::RecordingEnd end : qlt::test::kEveryRecordingEnd)
      children.push_back(
          std::make_unique<qlt::test::RecordingEndChild>(end, useTestbed, [] { return std::string(); }));
  size_t next = 0;
  for (const Units& set : sets) {
    for (const qlt::test::RecordingEnd end : qlt::test::kEveryRecordingEnd) {
      SCOPED_TRACE(std::string(set.models[0]) + " x" + std::to_string(set.models.size()) + ", " +
                   qlt::test::NameOf(end));
      UsbTestbed bed;
      // ctest runs this under umockdev-wrapper; without it the child would record from the real bus.
      ASSERT_TRUE(UsbTestbed::InMockEnvironment()) << "run under umockdev-wrapper";
      // The units of a chain share a sync line, as on one bus.
      const auto line = std::make_shared<qlt::emu::SyncLine>();
      std::vector<std::shared_ptr<qlt::emu::EmulatedUnit>> units;
      for (size_t k = 0; k < set.models.size(); ++k) {
        units.push_back(qlt::emu::MakeUnit(set.models[k]));
        units.back()->SetPacing(StreamPacing::kPaced);
        line->Connect(units.back());
        units.back()->SetSyncLine(line);
        bed.Add(units.back(), 1, {int(k) + 1}, int(k) + 2);
      }
      qlt::test::RecordingEndChild& child = *children[next++];
      const char* folder = std::getenv("UMOCKDEV_DIR");
      child.Go(folder != nullptr ? folder : "");
      std::string report;
      EXPECT_TRUE(child.Finish(&report)) << report;
      for (const auto& unit : units) EXPECT_EQ(qlt::test::RecordingEndOf(*unit, set.stopValue), "stopped");
    }
  }
}

// A QLT918 behind libusb recording 500 scans a read at 100 Hz with a reader thread looping reads:
// a level, a refire, a sequence, a digital word and the descriptions from the test's thread run
// as with no read under way, every read hands over its scans, and a stop ends the waiting read.
TEST_F(LibusbTestbed, CallsOfASecondThreadRunAsWithNoReadUnderWay) {
  // On the system clock: the unit streams in real time, and the bounds are real time.
  auto unit = Qlt9xx("QLT918");
  unit->SetPacing(StreamPacing::kPaced);
  m_bed->Add(unit, 1, {1}, 2);
  Libusb();
  const std::string record = m_tracePath + ".record.txt";
  std::ofstream(record) << "DAC_PARAMETERS:0:0:5:0:0:0:0.001:0:0:0:1:1:10:1:0.1:0.1:5:0:0:0\n";
  const int width = qlt::test::FindFirstInputOfEveryUnit(1);
  ASSERT_EQ(width, 1);
  qlt::test::CallsBesideAReaderRunAsAlone(qlt::test::SecondThreadCalls(record), width);
  std::remove(record.c_str());
}

}  // namespace

extern "C" int __lsan_is_turned_off();
extern "C" __attribute__((visibility("default"))) int __lsan_is_turned_off() {
  return g_forkedChild || g_libusbKeepsAnUrb.load();
}
