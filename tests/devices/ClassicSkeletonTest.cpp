// The classic driver skeleton: identity text and revision, the scan reader of ReadData, the
// output-change operation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "emulator/EmulatedBus.h"
#include "emulator/TestUnit.h"
#include "platform/Clock.h"
#include "platform/Trace.h"
#include "platform/usb/UsbBackend.h"
#include "qltBase/core/ReadWait.h"
#include "qltBase/devices/classic/ClassicDevice.h"
#include "qltBase/devices/classic/DacPacketCache.h"
#include "qltBase/devices/classic/DeviceIdBlock.h"
#include "qltBase/devices/classic/FirmwareRevision.h"
#include "util/Status.h"
#include "support/FileText.h"

namespace {

// ---- Identity block and revision ----

DeviceIdBlock BlockOf(const std::string& descriptorText) {
  DeviceIdBlock b;
  b.bytes[0] = static_cast<uint8_t>(2 + 2 * descriptorText.size());
  b.bytes[1] = 3;
  for (size_t i = 0; i < descriptorText.size() && 2 + 2 * i + 1 < b.bytes.size(); ++i) {
    b.bytes[2 + 2 * i] = static_cast<uint8_t>(descriptorText[i]);
    b.bytes[2 + 2 * i + 1] = 0x04;  // a high byte that must be dropped
  }
  return b;
}

TEST(DeviceIdBlock, SerialTextPerLayout) {
  const DeviceIdBlock b = BlockOf("XABCDEFGHIJKLMNOPQRSTUVWXYZ");
  EXPECT_EQ(b.SerialText(DeviceIdBlock::kSkipFirstUnit13), "ABCDEFGHIJKLM");
  EXPECT_EQ(b.SerialText(DeviceIdBlock::kFromStart14), "XABCDEFGHIJKLM");
  EXPECT_EQ(b.SerialText(DeviceIdBlock::kFromStart13), "XABCDEFGHIJKL");
  EXPECT_EQ(b.SerialText(DeviceIdBlock::kSkipFirstUnit15), "ABCDEFGHIJKLMNO");
  EXPECT_EQ(b.SerialText(DeviceIdBlock::kFromStart15), "XABCDEFGHIJKLMN");
  // A short text ends at its terminating zero; a layout past the block reads no further.
  EXPECT_EQ(BlockOf("SQ12").SerialText(DeviceIdBlock::kSkipFirstUnit13), "Q12");
  EXPECT_EQ(DeviceIdBlock{}.SerialText(DeviceIdBlock::kSkipFirstUnit13), "");
  EXPECT_EQ(BlockOf(std::string(40, 'A')).SerialText({60, 15}), "AA");
  // A low byte above 0x7F is the character of that code, kept as valid UTF-8.
  EXPECT_EQ(BlockOf("S\xE9Q1F2").SerialText(DeviceIdBlock::kSkipFirstUnit13), "\xC3\xA9Q1F2");
}

TEST(FirmwareRevision, NumberAfterLastF) {
  struct Case {
    const char* text;
    int fallback;
    int expected;
  };
  const Case cases[] = {
      {"QLT918-0001F2", 0, 2},
      {"QLT918-0001F12x", 0, 12},
      {"AF1BF7", 0, 7},           // the last F decides
      {"123ABC", 0, 123},         // no F: the number that begins the text
      {"QLT918-0001F", 0, 0},     // nothing after the F
      {"QLT918-0001Fx9", 5, 5},   // no digit after the F: the family's fallback
      {"", 3, 3},
      {"F99999999999999", 0, 2147483647},
  };
  for (const Case& c : cases) EXPECT_EQ(FirmwareRevision::Parse(c.text, c.fallback), c.expected) << c.text;
}

TEST(DacPacketCache, ComparesOnlyTheFamilyBytesUnderTheSameKey) {
  DacPacketCache cache(64);
  uint8_t p[64] = {};
  EXPECT_FALSE(cache.Matches(p, 38));  // an empty cache holds nothing, not an all-zero packet
  p[0] = 1;
  p[50] = 9;
  EXPECT_FALSE(cache.Matches(p, 38));
  cache.Store(p, 64, 5);
  p[50] = 7;  // outside the compared bytes
  EXPECT_TRUE(cache.Matches(p, 38, 5));
  EXPECT_FALSE(cache.Matches(p, 38, 6));  // same bytes, other requests around them
  cache.Clear(38);
  EXPECT_FALSE(cache.Matches(p, 38, 5));
  uint8_t zero[64] = {};
  EXPECT_FALSE(cache.Matches(zero, 38, 0));  // cleared bytes are not a packet held
  EXPECT_EQ(cache.Bytes()[50], 9);           // bytes past the cleared range stay
}

// ---- Scan reader ----

// A driver with hand-made channels whose calibration is the identity (a value reads as its
// raw word) and a ring that the test fills as the reader thread would.
class ScanDevice : public CClassicDevice {
 public:
  ScanDevice(int analog, int dacs, int digIn, int decimation, int workFrames) : CClassicDevice(-1) {
    ChannelModeSpec identity;
    identity.m_displayMax = 65535;
    identity.m_upperUnits = 65535;
    identity.m_upperRaw = 65535;
    identity.m_lowerUnits = 0;
    identity.m_lowerRaw = 0;
    const int one = 1, none = 0;
    m_analogChannels.resize(size_t(analog));
    m_dacChannels.resize(size_t(dacs));
    m_digInChannels.resize(size_t(digIn));
    for (auto& ch : m_analogChannels) {
      ch.ClearModes(&one, &none);
      ch.AddMode(identity, "raw", "raw", -1, -1, 0, 0);
      m_activeAnalog.push_back(&ch);
    }
    for (auto& ch : m_dacChannels) {
      ch.ClearModes(&one, &none);
      ch.AddMode(identity, "raw", "raw", -1, -1, 0, 0);
      ch.GetValue();  // start the maximum from the lowest value
      m_activeDacs.push_back(&ch);
    }
    for (auto& ch : m_digInChannels) m_activeDigIn.push_back(&ch);
    m_decimation = decimation;
    m_numEnabled = analog + dacs + digIn;
    m_usb.m_bytesPerFrame = m_numEnabled * 2 * decimation;
    m_workBufferBytes = size_t(m_usb.m_bytesPerFrame) * size_t(workFrames);
    EXPECT_TRUE(m_workBuffer.Allocate(m_workBufferBytes));
    m_workBufferFrames = workFrames;
    EXPECT_TRUE(m_usb.m_ringBuffer.Allocate(CUSB::RING_BYTES + CUSB::GUARD_BYTES));
  }
  using CClassicDevice::BipolarMode;
  using CClassicDevice::ReadScans;

  void StartRingAt(uint32_t index) {
    m_usb.m_readIndex = index;
    m_usb.m_writeIndex = index;
  }
  void DeliverWords(const std::vector<uint16_t>& words) {
    std::vector<uint8_t> bytes;
    for (uint16_t w : words) {
      bytes.push_back(uint8_t(w & 0xFF));
      bytes.push_back(uint8_t(w >> 8));
    }
    DeliverBytes(bytes);
  }
  void DeliverBytes(const std::vector<uint8_t>& bytes) {
    uint32_t at = m_usb.m_writeIndex;
    for (uint8_t b : bytes) {
      m_usb.m_ringBuffer[at] = b;
      at = (at + 1) & CUSB::RING_MASK;
    }
    m_usb.m_writeIndex = at;
    m_usb.m_bytesReceived += int64_t(bytes.size());
  }
  int64_t Unread() const { return m_usb.BytesAvailable(); }
};

std::vector<uint16_t> Counting(size_t n, uint16_t from = 100) {
  std::vector<uint16_t> w(n);
  for (size_t i = 0; i < n; ++i) w[i] = uint16_t(from + i);
  return w;
}

// Two analog inputs, decimation 1: each scan is two words.
struct ReadCase {
  const char* name;
  int workFrames;
  size_t scansInRing;
  size_t extraBytes;  // a partial scan after the whole ones
  uint32_t ringStart;
  int ask;
  int capacity;
  int keepWaiting;
  int expectStatus;
  int expectScans;
  int64_t expectUnread;
};

TEST(ScanReader, CaseTable) {
  constexpr uint32_t kNearEnd = CUSB::RING_BYTES - 5;  // the copy wraps inside a scan
  const ReadCase cases[] = {
      {"take-all with nothing", 100, 0, 0, 0, 0, 100, 1, qlt::kNoData, 0, 0},
      {"take-all with a partial scan only", 100, 0, 3, 0, -1, 100, 1, qlt::kNoData, -1, 3},
      {"take-all", 100, 5, 0, 0, 0, 100, 1, qlt::kOk, 5, 0},
      {"take-all clamped to capacity", 100, 5, 0, 0, 0, 6, 1, qlt::kOk, 3, 8},
      {"asked for clamped to capacity", 100, 5, 0, 0, 5, 7, 1, qlt::kOk, 3, 8},
      {"capacity below one scan", 100, 5, 0, 0, 2, 1, 1, qlt::kOk, 0, 20},
      {"clamped to the work buffer", 2, 5, 0, 0, 5, 100, 1, qlt::kOk, 2, 12},
      {"partial scan stays in the ring", 100, 2, 3, 0, 0, 100, 1, qlt::kOk, 2, 3},
      {"ring index wraps inside the copy", 100, 3, 0, kNearEnd, 3, 100, 1, qlt::kOk, 3, 0},
      {"fewer than asked, no wait", 100, 2, 0, 0, 4, 100, 0, qlt::kOk, 2, 0},
      {"fewer than asked, reader not running", 100, 2, 0, 0, 4, 100, 1, qlt::kOk, 2, 0},
      {"nothing, reader not running", 100, 0, 0, 0, 4, 100, 1, qlt::kPipeFailure, 0, 0},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScanDevice dev(2, 0, 0, 1, c.workFrames);
    dev.StartRingAt(c.ringStart);
    const std::vector<uint16_t> words = Counting(2 * c.scansInRing);
    dev.DeliverWords(words);
    dev.DeliverBytes(std::vector<uint8_t>(c.extraBytes, 0xEE));

    std::vector<float> out(200, -1.0f);
    int scans = c.ask;
    int keep = c.keepWaiting;
    EXPECT_EQ(dev.ReadScans(out.data(), c.capacity, &scans, &keep, CClassicDevice::WordKind::kU16), c.expectStatus);
    EXPECT_EQ(scans, c.expectScans);
    EXPECT_EQ(dev.Unread(), c.expectUnread);
    const int written = std::max(0, scans);
    for (int i = 0; i < 2 * written; ++i) EXPECT_EQ(out[size_t(i)], float(words[size_t(i)])) << i;
    // Nothing past what was reported is written.
    EXPECT_EQ(out[size_t(2 * written)], -1.0f);
  }
}

TEST(ScanReader, NeverDecodesStaleWorkBufferContents) {
  ScanDevice dev(2, 0, 0, 1, 100);
  dev.DeliverWords(Counting(6));
  std::vector<float> out(20, -1.0f);
  int scans = 3, keep = 0;
  ASSERT_EQ(dev.ReadScans(out.data(), 20, &scans, &keep, CClassicDevice::WordKind::kU16), qlt::kOk);
  ASSERT_EQ(scans, 3);
  std::fill(out.begin(), out.end(), -1.0f);
  scans = 2;
  EXPECT_EQ(dev.ReadScans(out.data(), 20, &scans, &keep, CClassicDevice::WordKind::kU16), qlt::kNoData);
  EXPECT_EQ(scans, 0);
  EXPECT_EQ(out[0], -1.0f);
}

TEST(ScanReader, LiveReaderWithoutDataEndsTheWaitAfterTheBound) {
  qlt::platform::ScopedVirtualClock clock;
  ScanDevice dev(2, 0, 0, 1, 100);
  dev.m_usb.m_threadStopped = false;  // a reader that stays alive and delivers nothing
  dev.DeliverWords(Counting(2));
  std::vector<float> out(20, -1.0f);
  int scans = 5, keep = 1;
  const uint64_t before = qlt::platform::NowUs();
  EXPECT_EQ(dev.ReadScans(out.data(), 20, &scans, &keep, CClassicDevice::WordKind::kU16), qlt::kOk);
  EXPECT_EQ(scans, 1);  // what had arrived
  EXPECT_GE(qlt::platform::NowUs() - before, uint64_t(CClassicDevice::kReadStallMs) * 1000);
  dev.m_usb.m_threadStopped = true;
}

// A read whose wait gives way to another thread's stop, close, search or start returns the
// scans already there with 0 (fewer than asked), and -3 when none had come.
TEST(ScanReader, ReadThatGivesWayReturnsTheScansAlreadyThere) {
  qlt::platform::ScopedVirtualClock clock;
  for (const int arrived : {1, 0}) {
    SCOPED_TRACE(arrived);
    ScanDevice dev(2, 0, 0, 1, 100);
    dev.m_usb.m_threadStopped = false;  // a live reader that delivers nothing more
    if (arrived > 0) dev.DeliverWords(Counting(size_t(2 * arrived)));
    std::vector<float> out(20, -1.0f);
    int scans = 5, keep = 1;
    const qlt::core::ScopedWaitInterrupt giveWay;
    const uint64_t before = qlt::platform::NowUs();
    EXPECT_EQ(dev.ReadScans(out.data(), 20, &scans, &keep, CClassicDevice::WordKind::kU16),
              arrived > 0 ? qlt::kOk : qlt::kNoData);
    EXPECT_EQ(scans, arrived);
    EXPECT_LT(qlt::platform::NowUs() - before, uint64_t(CClassicDevice::kReadStallMs) * 1000);  // no stall wait
    dev.m_usb.m_threadStopped = true;
  }
}

// A reader stand-in for waiting reads: every sleep of the read delivers one more scan. After
// `giveUpAfter` sleeps it clears the caller's keep-waiting flag, so a read that would wait for
// ever still ends and the test can see how long it waited. Installed for its lifetime.
class DeliveringClock : public qlt::platform::Clock {
 public:
  DeliveringClock(ScanDevice& dev, int* keep, int giveUpAfter) : m_dev(dev), m_keep(keep), m_giveUp(giveUpAfter) {}
  void SleepMs(uint32_t ms) override {
    m_now += uint64_t(ms) * 1000;
    m_dev.DeliverWords(Counting(2));
    if (++sleeps >= m_giveUp) *m_keep = 0;
  }
  void SleepUs(uint64_t us) override { m_now += us; }
  uint64_t NowUs() override { return m_now; }
  int sleeps = 0;

 private:
  ScanDevice& m_dev;
  int* m_keep;
  int m_giveUp;
  uint64_t m_now = 0;
  const qlt::platform::ScopedClock m_installed{*this};  // last: installed once the rest is set
};

TEST(ScanReader, WaitsOnlyForWhatOneCallCanDeliver) {
  struct Case {
    const char* name;
    int workFrames;
    int capacity;
    int deliverable;
  };
  const Case cases[] = {
      {"more than the caller's capacity", 100, 10, 5},
      {"more than the work buffer", 3, 100, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScanDevice dev(2, 0, 0, 1, c.workFrames);
    dev.m_usb.m_threadStopped = false;  // a live reader, streaming one scan per wait step
    int scans = 1000000, keep = 1;
    DeliveringClock clock(dev, &keep, 10000);
    std::vector<float> out(200, -1.0f);
    EXPECT_EQ(dev.ReadScans(out.data(), c.capacity, &scans, &keep, CClassicDevice::WordKind::kU16), qlt::kOk);
    EXPECT_EQ(scans, c.deliverable);
    EXPECT_EQ(clock.sleeps, c.deliverable);  // returned as soon as a full read was there
    dev.m_usb.m_threadStopped = true;
  }
}

TEST(ScanReader, DecimationGivesMeanMaximumAndOr) {
  // One analog input, one stimulator read-back, one digital word; decimation 3.
  ScanDevice dev(1, 1, 1, 3, 100);
  dev.DeliverWords({10, 5, 0x1, 20, 9, 0x4, 60, 7, 0x1,  // output scan 1
                    1, 1, 0x0, 2, 3, 0x8, 3, 2, 0x0});   // output scan 2
  std::vector<float> out(6, -1.0f);
  int scans = 0, keep = 1;
  ASSERT_EQ(dev.ReadScans(out.data(), 6, &scans, &keep, CClassicDevice::WordKind::kU16), qlt::kOk);
  ASSERT_EQ(scans, 2);
  EXPECT_FLOAT_EQ(out[0], 30.0f);  // mean of 10, 20, 60
  EXPECT_FLOAT_EQ(out[1], 9.0f);   // largest of 5, 9, 7
  EXPECT_FLOAT_EQ(out[2], 5.0f);   // 0x1 | 0x4 | 0x1
  EXPECT_FLOAT_EQ(out[3], 2.0f);
  EXPECT_FLOAT_EQ(out[4], 3.0f);
  EXPECT_FLOAT_EQ(out[5], 8.0f);   // the latch was cleared after scan 1
}

TEST(ScanReader, SignedAndWideWords) {
  ScanDevice dev(1, 0, 0, 1, 100);
  // -2 as a signed 16-bit word, then 0x00010002 and 0xFFFFFFFF as 32-bit words.
  dev.DeliverWords({0xFFFE});
  std::vector<float> out(4, 0.0f);
  int scans = 1, keep = 0;
  ASSERT_EQ(dev.ReadScans(out.data(), 4, &scans, &keep, CClassicDevice::WordKind::kS16), qlt::kOk);
  EXPECT_FLOAT_EQ(out[0], -2.0f);
  dev.DeliverBytes({0x02, 0x00, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF});
  dev.m_usb.m_bytesPerFrame = 4;
  scans = 0;
  ASSERT_EQ(dev.ReadScans(out.data(), 4, &scans, &keep, CClassicDevice::WordKind::kU32), qlt::kOk);
  ASSERT_EQ(scans, 2);
  EXPECT_FLOAT_EQ(out[0], 65538.0f);
  EXPECT_FLOAT_EQ(out[1], 4294967296.0f);  // never read as negative
}

// A long read through channels of every kind of block handling: the plain calibration behind a
// designed anti-alias filter and behind an identity one (taken a chunk of scans at a time) and a
// notch converter (the read at once), with a stimulator read-back between them. Every output is
// the one single calls give, bit for bit, across the chunk boundaries.
TEST(ScanReader, LongReadGivesTheSingleCallsOutputs) {
  constexpr int kDecimation = 2;
  constexpr size_t kScans = 3001;
  const auto configure = [](CHardwareChannel& ch, int kind) {
    const ChannelModeSpec spec = ScanDevice::BipolarMode(10.0f);
    const int one = 1, none = 0;
    ch.ClearModes(&one, &none);
    ch.m_hwRate = 1000.0f;
    ch.m_outRate = 1000.0f / kDecimation;
    ch.m_cutoff = kind == 1 ? 0.6f : 0.25f;  // above 0.264: identity sections
    ch.m_antiAlias.Reset();
    DesignLowHighPass(ch.m_antiAlias, ch.m_cutoff, ch.m_hwRate, 0, 0);
    if (kind == 2)
      ch.AddMode(spec, "V", "notch", 50, 1, 0, 120);
    else
      ch.AddMode(spec, "V", "plain", -1, -1, 0, 0);
  };
  ScanDevice dev(3, 1, 0, kDecimation, int(kScans));
  for (int k = 0; k < 3; ++k) configure(dev.m_analogChannels[size_t(k)], k);
  ASSERT_TRUE(dev.m_analogChannels[0].SplitsFreely());
  ASSERT_FALSE(dev.m_analogChannels[2].SplitsFreely());
  std::vector<uint16_t> words;
  uint32_t lcg = 7;
  for (size_t i = 0; i < kScans * kDecimation * 4; ++i) {
    lcg = lcg * 1664525u + 1013904223u;
    words.push_back(uint16_t(lcg >> 16));
  }
  dev.DeliverWords(words);
  std::vector<float> out(kScans * 4, -1.0f);
  int scans = int(kScans), keep = 0;
  ASSERT_EQ(dev.ReadScans(out.data(), int(out.size()), &scans, &keep, CClassicDevice::WordKind::kU16), qlt::kOk);
  ASSERT_EQ(scans, int(kScans));
  for (int k = 0; k < 3; ++k) {
    CAnalogInChannel single;
    configure(single, k);
    for (size_t s = 0; s < kScans; ++s) {
      for (int d = 0; d < kDecimation; ++d) single.AddSample(&words[(s * kDecimation + size_t(d)) * 4 + size_t(k)]);
      const float expected = static_cast<float>(single.GetValue());
      ASSERT_EQ(0, std::memcmp(&out[s * 4 + size_t(k)], &expected, sizeof expected)) << "channel " << k << " scan " << s;
    }
  }
}

// ---- Output changes ----

// Two outputs at global indexes 3 and 4, digital lines from global line 4 on; records what the
// operation asks of the unit.
class ChangeDevice : public CClassicDevice {
 public:
  ChangeDevice() : CClassicDevice(-1) {
    m_dacChannels.resize(2);
    for (auto& ch : m_dacChannels) {
      ch.SetLimits(ch.m_limits);  // the default block, so that steps are not clamped to zero
      ch.m_settings.m_waveform = kDacPulse;
    }
    m_firstDacIndex = 3;
    m_digOutShift = 4;
  }
  qlt::CheckedStatus StartDacs(uint32_t mask, int fire, bool loadOnly) override {
    starts.push_back(mask);
    return 0;
  }
  qlt::CheckedStatus StopDacs(uint32_t mask) override {
    stops.push_back(mask);
    return 0;
  }
  qlt::CheckedStatus SetDigitalOutputs(uint32_t bits) override {
    digital.push_back(bits);
    return 0;
  }
  std::vector<uint32_t> starts, stops, digital;
};

TEST(ChangeOutputSetting, StepsEachOutputOnceAndMasksDigitalLines) {
  ChangeDevice dev;
  const float before = dev.m_dacChannels[0].m_settings.m_amplitude;
  // Words 4 + 3 and 4 + 4: fire and raise the amplitude (0x1 | 0x4) on both outputs.
  OutputChangeRequest r(4 + 5, 0);
  r[3] = 0xFFFFFFFFu;
  r[7] = 0x5;
  r[8] = 0x5;
  ASSERT_EQ(dev.ChangeOutputSetting(r), 0);
  ASSERT_EQ(dev.starts.size(), 1u);
  EXPECT_EQ(dev.starts[0], 0x3u);
  EXPECT_TRUE(dev.stops.empty());
  EXPECT_GT(dev.m_dacChannels[0].m_settings.m_amplitude, before);
  EXPECT_TRUE(dev.digital.empty());  // word 2 = 0, keep all: no digital request

  // Stop output 1 only; set global lines 5 and 6 (the unit's lines 1 and 2).
  dev.starts.clear();
  OutputChangeRequest s(4 + 5, 0);
  s[2] = 0x60;
  s[3] = 0xFFFFFFFFu;
  s[8] = 0x2;
  ASSERT_EQ(dev.ChangeOutputSetting(s), 0);
  EXPECT_TRUE(dev.starts.empty());
  ASSERT_EQ(dev.stops.size(), 1u);
  EXPECT_EQ(dev.stops[0], 0x2u);
  ASSERT_EQ(dev.digital.size(), 1u);
  EXPECT_EQ(dev.digital[0], 0x6u);
  EXPECT_EQ(dev.m_digitalOutputs, 0x6);

  // Keep mask 0 clears every line and still sends the request; a short request is safe.
  OutputChangeRequest clear(4, 0);
  ASSERT_EQ(dev.ChangeOutputSetting(clear), 0);
  ASSERT_EQ(dev.digital.size(), 2u);
  EXPECT_EQ(dev.digital[1], 0u);
  EXPECT_EQ(dev.ChangeOutputSetting(OutputChangeRequest{}), 0);
  EXPECT_EQ(dev.digital.size(), 2u);
}

// ---- Stimulator packets ----

// A family that states nothing gets the skeleton's procedure: a pause of 100 ms after a written
// packet, 20 ms after a refire, failures traced. A pause is when the unit's next step is due: the
// call that ends with it returns at once, and the unit's next step goes out when it is over.
TEST(DacPacket, DefaultStyleIsTheSkeletonProcedure) {
  struct PacketDevice : CClassicDevice {
    PacketDevice() : CClassicDevice(0) {}
    using CClassicDevice::DacSendStyle;
    using CClassicDevice::SendDacPacket;
  };
  qlt::platform::ScopedVirtualClock clock;
  const std::string tracePath = qlt::test::ProcessTempPath("dac_default_style.log");
  qlt::platform::SetTraceLogPath(tracePath);
  qlt::platform::TraceTruncate();
  auto unit = std::make_shared<qlt::emu::TestUnit>(0x0105);
  qlt::usb::SetBackend(std::make_shared<qlt::emu::EmulatedBus>(std::vector<std::shared_ptr<qlt::emu::EmulatedUnit>>{unit}));
  {
    PacketDevice dev;
    ASSERT_GT(dev.m_usb.OpenDevice(0), 0);
    uint8_t packet[64] = {1, 2, 3};
    const PacketDevice::DacSendStyle style;
    const uint64_t t = qlt::platform::NowUs();
    EXPECT_EQ(dev.SendDacPacket(packet, sizeof packet, 1, style), qlt::kOk);
    EXPECT_EQ(qlt::platform::NowUs(), t) << "nobody sleeps for the pause";
    ASSERT_EQ(unit->BulkOut().size(), 1u);

    EXPECT_EQ(dev.SendDacPacket(packet, sizeof packet, 1, style), qlt::kOk);  // equal: refire
    ASSERT_EQ(unit->RequestsFor(0x07).size(), 1u);
    EXPECT_EQ(unit->RequestsFor(0x07)[0].atUs - unit->BulkOut()[0].atUs, 100000u) << "the fire waited out the pause";
    const uint64_t fired = unit->RequestsFor(0x07)[0].atUs;
    EXPECT_EQ(dev.SendDacPacket(packet, sizeof packet, 1, style), qlt::kOk);
    ASSERT_EQ(unit->RequestsFor(0x07).size(), 2u);
    EXPECT_EQ(unit->RequestsFor(0x07)[1].atUs - fired, 20000u);

    unit->Unplug();
    packet[0] = 9;
    EXPECT_EQ(dev.SendDacPacket(packet, sizeof packet, 1, style), qlt::kBulkWriteFailed);
    packet[0] = 1;
    // The fire of the packet the unit holds fails: nothing plays, and the call says so.
    EXPECT_EQ(dev.SendDacPacket(packet, sizeof packet, 1, style), qlt::kRequestFailed);
  }
  std::ifstream in(tracePath);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("CClassicDevice::SendDacParameters: Error Sending Dac Parameters\n"), std::string::npos);
  EXPECT_NE(text.str().find("CClassicDevice::SendDacParameters: Error Refiring DAC\n"), std::string::npos);
  qlt::platform::SetTraceLogPath("");
  std::remove(tracePath.c_str());
  qlt::usb::SetBackend(nullptr);
}

}  // namespace
