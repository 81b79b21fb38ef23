#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "emulator/EmulatedBus.h"
#include "emulator/EmulatedUnit.h"
#include "emulator/TestUnit.h"
#include "platform/Clock.h"

using namespace qlt;
using emu::ControlFault;
using emu::EmulatedUnit;
using emu::StreamPacing;
using emu::TestUnit;

namespace {

constexpr uint8_t kIn = 0x81;
constexpr uint8_t kOut = 0x02;

std::vector<uint8_t> Counting(size_t n, size_t from = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(from + i);
  return v;
}

usb::UsbSetupPacket Packet(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length) {
  usb::UsbSetupPacket s;
  s.bmRequestType = type;
  s.bRequest = request;
  s.wValue = value;
  s.wIndex = index;
  s.wLength = length;
  return s;
}

// Reads `length` bytes once; returns the count, or -1 when the read failed.
int Read(usb::UsbDevice& dev, uint32_t length, std::vector<uint8_t>* sink = nullptr, uint8_t pipe = kIn) {
  std::vector<uint8_t> buf(length + 1, 0xEE);
  uint32_t n = 0;
  if (!dev.ReadPipe(pipe, buf.data(), length, &n)) return -1;
  EXPECT_LE(n, length);
  EXPECT_EQ(buf[length], 0xEE) << "read wrote past the buffer";
  if (sink) sink->insert(sink->end(), buf.begin(), buf.begin() + n);
  return int(n);
}

}  // namespace

// The host's read ends on a full buffer or a short packet; a packet larger than the ask
// keeps its remainder for the next read.
TEST(EmulatedUnitRead, PacketSemantics) {
  struct Case {
    const char* name;
    uint16_t mps;
    std::vector<size_t> blocks;  // queued blocks, split into packets by the unit
    std::vector<std::pair<uint32_t, int>> reads;  // ask -> bytes
  };
  const Case cases[] = {
      {"full buffer, then short packet", 64, {128, 36}, {{128, 128}, {512, 36}}},
      {"short packet ends the read", 64, {100}, {{512, 100}}},
      {"zero-length packet ends the read", 64, {0}, {{64, 0}}},
      {"ask below one packet keeps the rest", 64, {64, 10}, {{10, 10}, {512, 64}}},
      // A 412-byte ask at the ring's end: the rest of the 512-byte packet comes first next.
      {"412 at the ring end", 512, {100, 1024, 36}, {{512, 100}, {412, 412}, {512, 512}, {512, 136}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto unit = std::make_shared<EmulatedUnit>(0x0105, c.mps);
    size_t total = 0;
    for (size_t b : c.blocks) {
      unit->QueueIn(Counting(b, total));
      total += b;
    }
    auto dev = emu::OpenEmulated(unit);
    ASSERT_TRUE(dev);
    std::vector<uint8_t> got;
    for (auto [ask, expect] : c.reads) EXPECT_EQ(Read(*dev, ask, &got), expect) << "ask " << ask;
    EXPECT_EQ(got, Counting(total));
  }
}

TEST(EmulatedUnitRead, PacedStreamDeliversTheRateOnTheVirtualClock) {
  struct Case {
    uint32_t bytesPerSecond, bytesPerScan;
    uint64_t elapsedUs;
    int expected;
  };
  const Case cases[] = {
      {1000, 1, 2'500'000, 2500},
      {25600, 64, 1'000'000, 25600},
      {3000, 7, 1'000'000, 428 * 7},  // 428.57 scans due: whole scans only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytesPerSecond);
    platform::ScopedVirtualClock vc;
    auto unit = std::make_shared<TestUnit>(0x0105);
    auto dev = emu::OpenEmulated(unit);
    unit->StartCounting(c.bytesPerSecond, c.bytesPerScan);
    vc.clock().Advance(c.elapsedUs);
    ASSERT_TRUE(dev->SetPipeTimeout(kIn, 10));
    std::vector<uint8_t> got;
    EXPECT_EQ(Read(*dev, 1 << 20, &got), c.expected);
    EXPECT_EQ(got, Counting(size_t(c.expected)));
    // The next second brings the next second's bytes, continuing the pattern.
    vc.clock().Advance(1'000'000);
    got.clear();
    EXPECT_GT(Read(*dev, 1 << 20, &got), 0);
    EXPECT_EQ(got.front(), uint8_t(c.expected));
  }
}

TEST(EmulatedUnitRead, OnDemandAndUnpacedPacing) {
  auto unit = std::make_shared<TestUnit>(0x0105);
  auto dev = emu::OpenEmulated(unit);
  unit->SetPacing(StreamPacing::kOnDemand);
  unit->StartCounting(1000, 4);
  unit->PushScans(3);
  EXPECT_EQ(Read(*dev, 100), 12);
  unit->SetPacing(StreamPacing::kUnpaced);
  std::vector<uint8_t> got;
  EXPECT_EQ(Read(*dev, 8192, &got), 8192);
  EXPECT_EQ(got, Counting(8192, 12));
}

namespace {
// A unit whose one-byte scans carry a level that a control request (0x06) or a bulk packet sets.
class LevelUnit : public EmulatedUnit {
 public:
  LevelUnit() : EmulatedUnit(0x0105) {
    OnControl(0x40, 0x06, [this](const usb::UsbSetupPacket& s, uint8_t*) {
      m_level = uint8_t(s.wValue);
      return 0;
    });
  }

 protected:
  void ProduceScans(uint64_t, size_t count, uint8_t* out) override { std::fill(out, out + count, m_level); }
  void OnBulkOut(uint8_t, const uint8_t* data, size_t length) override {
    if (length > 0) m_level = data[0];
  }

 private:
  uint8_t m_level = 0;
};
}  // namespace

// A request acts at the instant it arrives: the scans sampled before it carry the old level, even
// when the host reads them only afterwards; those after it the new one. Paced and on demand, by
// control request and by bulk packet.
TEST(EmulatedUnitRead, ARequestActsAtTheInstantItArrives) {
  for (const StreamPacing pacing : {StreamPacing::kPaced, StreamPacing::kOnDemand}) {
    for (const bool bulk : {false, true}) {
      SCOPED_TRACE(std::string(pacing == StreamPacing::kPaced ? "paced" : "on demand") +
                   (bulk ? ", bulk" : ", control"));
      platform::ScopedVirtualClock vc;
      auto unit = std::make_shared<LevelUnit>();
      unit->SetPacing(pacing);
      auto dev = emu::OpenEmulated(unit);
      unit->StartStream(1, 1000.0);
      ASSERT_TRUE(dev->SetPipeTimeout(kIn, 10));
      const auto passTime = [&](uint64_t scans) {
        if (pacing == StreamPacing::kPaced) {
          vc.clock().Advance(scans * 1000 + (scans == 120 ? 500 : 0));
        } else {
          unit->PushScans(scans);
        }
      };
      passTime(30);
      EXPECT_EQ(Read(*dev, 1 << 16), 30);  // the host has read up to scan 30
      passTime(120);                       // scans 30 to 149 are sampled, unread
      const uint8_t level = 7;
      if (bulk) {
        uint32_t written = 0;
        ASSERT_TRUE(dev->WritePipe(kOut, &level, 1, &written));
      } else {
        uint8_t none = 0;
        ASSERT_TRUE(dev->ControlTransfer(Packet(0x40, 0x06, level, 0, 0), &none, nullptr));
      }
      passTime(50);
      std::vector<uint8_t> got;
      EXPECT_EQ(Read(*dev, 1 << 16, &got), 170);
      std::vector<uint8_t> expected(120, 0);
      expected.resize(170, level);
      EXPECT_EQ(got, expected);
    }
  }
}

// A unit takes bulk transfers on its model's pipes only: a driver on a wrong pipe fails.
TEST(EmulatedUnitRead, OnlyTheModelsPipes) {
  struct Case {
    uint16_t productId;
    uint8_t in, out;
  };
  for (const Case c : {Case{0x0105, 0x81, 0x02}, Case{0x0124, 0x82, 0x03}, Case{0x8000, 0x81, 0x03}}) {
    SCOPED_TRACE(c.productId);
    auto unit = std::make_shared<TestUnit>(c.productId);
    auto dev = emu::OpenEmulated(unit);
    unit->QueueIn({1, 2, 3});
    uint8_t buf[64] = {};
    uint32_t n = 0;
    for (uint8_t wrongIn : {uint8_t(0x81), uint8_t(0x82), uint8_t(0x83), c.out}) {
      if (wrongIn != c.in) {
        EXPECT_FALSE(dev->ReadPipe(wrongIn, buf, 64, &n)) << int(wrongIn);
      }
    }
    EXPECT_EQ(Read(*dev, 64, nullptr, c.in), 3);
    for (uint8_t wrongOut : {uint8_t(0x02), uint8_t(0x03), uint8_t(0x01), c.in}) {
      if (wrongOut != c.out) {
        EXPECT_FALSE(dev->WritePipe(wrongOut, buf, 8, &n)) << int(wrongOut);
      }
    }
    EXPECT_FALSE(dev->ResetPipe(0x84));
    EXPECT_TRUE(dev->WritePipe(c.out, buf, 8, &n));
    ASSERT_EQ(unit->BulkOut().size(), 1u);
    EXPECT_EQ(unit->BulkOut()[0].pipe, c.out);
  }
}

TEST(EmulatedUnitControl, HandlersLogAndFaults) {
  auto unit = std::make_shared<TestUnit>(0x0105);
  unit->OnControl(0xC0, 0x10, [](const usb::UsbSetupPacket& s, uint8_t* data) {
    for (int i = 0; i < s.wLength; ++i) data[i] = uint8_t(0xA0 + i);
    return int32_t(s.wLength) + 100;  // a handler claiming too much is cut to wLength
  });
  unit->SetReply(0x11, {1, 2, 3});
  auto dev = emu::OpenEmulated(unit);

  uint8_t buf[8] = {};
  uint32_t n = 0;
  ASSERT_TRUE(dev->ControlTransfer(Packet(0xC0, 0x10, 1, 2, 4), buf, &n));
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(buf[3], 0xA3);
  ASSERT_TRUE(dev->ControlTransfer(Packet(0xC0, 0x11, 0, 0, 8), buf, &n));
  EXPECT_EQ(n, 3u);  // scripted reply shorter than asked
  uint8_t out[2] = {7, 9};
  ASSERT_TRUE(dev->ControlTransfer(Packet(0x40, 0x05, 3, 0, 2), out, &n));
  ASSERT_TRUE(dev->ControlTransfer(Packet(0xC0, 0x05, 0, 0, 2), buf, &n));  // echo of the OUT data
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(buf[0], 7);
  EXPECT_FALSE(dev->ControlTransfer(Packet(0x21, 0x01, 0, 0, 0), nullptr, &n));  // no handler: stall

  auto log = unit->Requests();
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[0].requestType, 0xC0);
  EXPECT_EQ(log[0].value, 1);
  EXPECT_EQ(log[0].index, 2);
  EXPECT_EQ(log[0].reply, (std::vector<uint8_t>{0xA0, 0xA1, 0xA2, 0xA3}));
  EXPECT_EQ(log[2].data, (std::vector<uint8_t>{7, 9}));
  EXPECT_FALSE(log[4].ok);

  // Faults: the 2nd request from now fails, the 3rd replies zero bytes; request 0x05 fails twice.
  unit->FaultControlAfter(2, ControlFault::kFail);
  unit->FaultControlAfter(3, ControlFault::kZeroLength);
  unit->FaultRequest(0x05, ControlFault::kFail, 2);
  struct Step {
    uint8_t request;
    bool ok;
    uint32_t n;
  };
  const Step steps[] = {{0x11, true, 3}, {0x11, false, 0}, {0x11, true, 0}, {0x11, true, 3},
                        {0x05, false, 0}, {0x11, true, 3}, {0x05, false, 0}, {0x05, true, 2}};
  for (size_t i = 0; i < std::size(steps); ++i) {
    n = 99;
    EXPECT_EQ(dev->ControlTransfer(Packet(0xC0, steps[i].request, 0, 0, 8), buf, &n), steps[i].ok) << i;
    EXPECT_EQ(n, steps[i].n) << i;
  }
}

TEST(EmulatedUnitFaults, PipeErrorAfterBytesHaltsUntilReset) {
  auto unit = std::make_shared<TestUnit>(0x0105);
  auto dev = emu::OpenEmulated(unit);
  unit->SetPacing(StreamPacing::kUnpaced);
  unit->StartCounting(1000);
  unit->PipeErrorAfter(100);
  std::vector<uint8_t> got;
  EXPECT_EQ(Read(*dev, 64, &got), 64);
  EXPECT_EQ(Read(*dev, 64, &got), 36);
  EXPECT_EQ(Read(*dev, 64), -1);
  EXPECT_EQ(Read(*dev, 64), -1);  // halted
  ASSERT_TRUE(dev->ResetPipe(kIn));
  EXPECT_EQ(Read(*dev, 64, &got), 64);
  EXPECT_EQ(got, Counting(164));
}

TEST(EmulatedUnitFaults, UnplugKillsHandlesAndReplugChangesProductId) {
  auto bus = std::make_shared<emu::EmulatedBus>();
  auto a = std::make_shared<TestUnit>(0x0105);
  auto b = std::make_shared<TestUnit>(0x0106);
  bus->Add(a);
  bus->Add(b);
  ASSERT_EQ(bus->CountDevices(), 2u);
  auto old = bus->Open(0);
  ASSERT_TRUE(old);
  a->QueueIn(Counting(10));

  // A read blocked without timeout ends when the unit goes.
  std::atomic<int> result{0};
  a->SetSilent(true);
  std::thread reader([&] { result = Read(*old, 64); });
  ASSERT_TRUE(bus->Unplug(0));
  reader.join();
  EXPECT_EQ(result.load(), -1);

  EXPECT_EQ(bus->CountDevices(), 1u);
  usb::DeviceDescriptor d;
  ASSERT_TRUE(bus->Open(0)->GetDeviceDescriptor(d));
  EXPECT_EQ(d.ProductId(), 0x0106);  // index 0 is now the other unit
  uint8_t buf[8];
  uint32_t n;
  EXPECT_FALSE(old->GetDeviceDescriptor(d));
  EXPECT_FALSE(old->ControlTransfer(Packet(0xC0, 1, 0, 0, 8), buf, &n));
  EXPECT_FALSE(old->WritePipe(kOut, buf, 8, &n));
  EXPECT_FALSE(old->ResetPipe(kIn));

  ASSERT_TRUE(bus->Replug(0, 0x0203));
  EXPECT_EQ(bus->CountDevices(), 2u);
  EXPECT_FALSE(old->GetDeviceDescriptor(d));  // handles from before stay dead
  auto fresh = bus->Open(0);
  ASSERT_TRUE(fresh && fresh->GetDeviceDescriptor(d));
  EXPECT_EQ(d.VendorId(), usb::kVendorId);
  EXPECT_EQ(d.ProductId(), 0x0203);
  EXPECT_FALSE(bus->Open(2));
}

TEST(EmulatedUnitFaults, SilentUnitTimesOutOnVirtualTime) {
  platform::ScopedVirtualClock vc;
  auto unit = std::make_shared<TestUnit>(0x0105);
  auto dev = emu::OpenEmulated(unit);
  unit->SetSilent(true);
  unit->QueueIn(Counting(10));
  ASSERT_TRUE(dev->SetPipeTimeout(kIn, 5000));
  std::atomic<bool> done{false};
  std::atomic<uint64_t> startUs{0};
  std::thread reader([&] {
    startUs = platform::NowUs();
    EXPECT_EQ(Read(*dev, 64), -1);
    done = true;
  });
  // The read ends only once the pipe timeout has passed in virtual time.
  while (!done.load()) {
    vc.clock().Advance(100'000);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  reader.join();
  EXPECT_GE(platform::NowUs() - startUs.load(), 5'000'000u);
  unit->SetSilent(false);
  EXPECT_EQ(Read(*dev, 64), 10);
}

// A slow transfer ends at its time-out, as on a real bus: a bulk OUT transfer at its pipe's, a
// control request at the control time-out; it then fails and the unit takes none of it. One that
// ends within its time-out, or on a pipe without one, is taken when it ends.
TEST(EmulatedUnitFaults, ASlowTransferEndsAtItsTimeOutUntaken) {
  const struct {
    const char* name;
    bool control;
    uint32_t pipeTimeoutMs;  // the OUT pipe's
    uint64_t slowUs;
    bool taken;
    uint64_t endsAtUs;
  } cases[] = {
      {"write past its pipe's time-out", false, 5000, 7000000, false, 5000000},
      {"write within it", false, 5000, 3000000, true, 3000000},
      {"write on a pipe without one", false, 0, 7000000, true, 7000000},
      {"request past the control time-out", true, 0, 7000000, false, uint64_t{usb::kControlTimeoutMs} * 1000},
      {"request within it", true, 0, 3000000, true, 3000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::ScopedVirtualClock vc;
    auto unit = std::make_shared<TestUnit>(0x0105);
    auto dev = emu::OpenEmulated(unit);
    ASSERT_TRUE(dev->SetPipeTimeout(kOut, c.pipeTimeoutMs));
    uint8_t data[8] = {1, 2, 3};
    uint32_t n = 0;
    const uint64_t start = platform::NowUs();
    bool ok = false;
    if (c.control) {
      unit->SlowControl(c.slowUs);
      ok = dev->ControlTransfer(Packet(0x40, 0x01, 7, 0, sizeof data), data, &n);
    } else {
      unit->SlowBulkOut(1, c.slowUs);
      ok = dev->WritePipe(kOut, data, sizeof data, &n);
    }
    EXPECT_EQ(platform::NowUs() - start, c.endsAtUs);
    EXPECT_EQ(ok, c.taken);
    EXPECT_EQ(n, c.taken ? sizeof data : 0u);
    EXPECT_EQ(c.control ? unit->RequestCount() : unit->BulkOut().size(), c.taken ? 1u : 0u) << "what the unit took";
    if (!c.control) {
      EXPECT_EQ(unit->BulkOutAttempts(), 1u);
    }
  }
}

TEST(EmulatedUnitAbort, AbortEndsABlockedReadUntilReset) {
  auto unit = std::make_shared<TestUnit>(0x0105);
  auto dev = emu::OpenEmulated(unit);
  std::atomic<int> result{0};
  std::thread reader([&] { result = Read(*dev, 512); });  // no data, no timeout
  dev->AbortPipe(kIn);
  reader.join();
  EXPECT_EQ(result.load(), -1);
  unit->QueueIn(Counting(10));
  EXPECT_EQ(Read(*dev, 512), -1);  // aborted until the pipe is reset
  ASSERT_TRUE(dev->ResetPipe(kIn));
  EXPECT_EQ(Read(*dev, 512), 10);
}

// The link's reader thread reads while the caller's thread makes requests and writes.
TEST(EmulatedUnitAbort, ConcurrentReaderRequestsAndWrites) {
  auto unit = std::make_shared<TestUnit>(0x0105, 512);
  auto dev = emu::OpenEmulated(unit);
  unit->SetPacing(StreamPacing::kUnpaced);
  unit->StartCounting(1'000'000, 16);
  std::atomic<bool> running{true};
  std::atomic<uint64_t> received{0};
  std::thread reader([&] {
    std::vector<uint8_t> buf(4096);
    while (running.load()) {
      uint32_t n = 0;
      if (!dev->ReadPipe(kIn, buf.data(), uint32_t(buf.size()), &n)) break;
      received += n;
    }
  });
  uint8_t data[64] = {};
  for (int i = 0; i < 200; ++i) {
    uint32_t n = 0;
    data[0] = uint8_t(i);
    EXPECT_TRUE(dev->ControlTransfer(Packet(0x40, 0x01, uint16_t(i), 0, 8), data, &n));
    EXPECT_TRUE(dev->WritePipe(kOut, data, sizeof data, &n));
  }
  running = false;
  dev->AbortPipe(kIn);
  reader.join();
  EXPECT_EQ(unit->BulkOut().size(), 200u);
  EXPECT_EQ(unit->BulkOut()[199].data[0], 199);
  EXPECT_EQ(unit->BulkOut()[0].pipe, kOut);
  EXPECT_EQ(unit->RequestCount(), 200u);
  EXPECT_EQ(unit->BytesRead(), received.load());
}

// A long-running host: the request and bulk OUT logs keep only the most recent entries.
TEST(EmulatedUnitLog, KeepsTheLastRequestsAndTransfers) {
  auto unit = std::make_shared<TestUnit>(0x0105);
  auto dev = emu::OpenEmulated(unit);
  const size_t total = EmulatedUnit::kLogLimit + 100;
  uint8_t data[8] = {};
  for (size_t i = 0; i < total; ++i) {
    uint32_t n = 0;
    ASSERT_TRUE(dev->ControlTransfer(Packet(0x40, 0x01, uint16_t(i), 0, 0), nullptr, &n));
    data[0] = uint8_t(i);
    data[1] = uint8_t(i >> 8);
    ASSERT_TRUE(dev->WritePipe(kOut, data, sizeof data, &n));
  }
  const auto requests = unit->Requests();
  ASSERT_EQ(requests.size(), EmulatedUnit::kLogLimit);
  EXPECT_EQ(unit->RequestCount(), EmulatedUnit::kLogLimit);
  EXPECT_EQ(requests.front().value, uint16_t(100));
  EXPECT_EQ(requests.back().value, uint16_t(total - 1));
  const auto out = unit->BulkOut();
  ASSERT_EQ(out.size(), EmulatedUnit::kLogLimit);
  EXPECT_EQ(out.front().data[0] | (out.front().data[1] << 8), 100);
  EXPECT_EQ(out.back().data[0] | (out.back().data[1] << 8), int(total - 1));
}
