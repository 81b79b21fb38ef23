// Reads through the exports: the one-unit block copy, the multi-unit scan interleave with
// failing and short units, channel picks from the last read, and reads outside an acquisition.
#include <unistd.h>

#include <wx/wfstream.h>
#include <wx/zipstrm.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "api/ApiTestSupport.h"
#include "qltBase/core/ReadWait.h"
#include "util/Status.h"

namespace qlt::test {
namespace {

constexpr float kUnwritten = -12345.0f;

TestUnitConfig Analog(uint8_t inputs) {
  TestUnitConfig c;
  c.analogInputs = inputs;
  c.stimulatorOutputs = 0;
  return c;
}

struct InterleaveCase {
  const char* name;
  ReadScript first, second;
  int status;       // result of the read
  int hostScans;    // the value at numScans afterwards
  int firstReal;    // scans of the first unit that carry its samples (the rest are zeros)
  int secondReal;
  int secondAsked;  // the scans the second unit was asked for; 0: it was not asked
};

// The units' reads are asked together: a unit that ends (a failure, or none where it had room)
// limits what the others are asked for to what it holds.
const InterleaveCase kInterleaveCases[] = {
    {"both deliver", {}, {}, 0, 10, 10, 10, 10},
    // The later unit is asked for the 4 scans: the host gets them whole, not the first unit's
    // beside zeros.
    {"first unit fails after 4 scans: the others give as many", {4, 17, ""}, {}, 17, 4, 4, 4, 4},
    // The later unit's scans stay for the next read.
    {"first unit has no data", {-3, -3, ""}, {}, -3, 0, 0, 0, 10},
    // A count of 0 would ask the next unit for all it holds, scans nothing else matches.
    {"first unit delivers none: no other unit is asked", {0, 0, ""}, {10, 0, ""}, 0, 0, 0, 0, 0},
    {"later unit fails short: still interleaved", {}, {6, 17, ""}, 17, 6, 6, 6, 10},
    {"later unit claims more scans than its block holds", {}, {1000, 0, ""}, 0, 10, 10, 10, 10},
};

// Two units of 2 and 3 enabled channels, 10 scans per read: 50 floats scan by scan. The
// scripted reads stand for waits that already ended: the read gives way as soon as it would
// wait (its last pass asks a unit still short again).
TEST_F(ApiTest, TwoUnitsInterleaveScanByScan) {
  Attach({Analog(2), Analog(3)});
  for (const InterleaveCase& c : kInterleaveCases) {
    SCOPED_TRACE(c.name);
    CloseQueltDevice();
    StartAcquiring(10);
    if (HasFatalFailure()) return;
    ASSERT_EQ(m_drivers.size(), 2u);
    ScriptedReadDevice& a = *m_drivers[0];
    ScriptedReadDevice& b = *m_drivers[1];
    a.m_script = c.first;
    b.m_script = c.second;

    std::vector<float> values(5 * 1000 + 8, kUnwritten);
    int scans = 10, marker = 7;
    char mark[8];
    {
      const core::ScopedWaitInterrupt giveWay;
      EXPECT_EQ(ReadDataFromDevice(&scans, &marker, mark, sizeof mark, values.data(), int(values.size())), c.status);
    }
    EXPECT_EQ(scans, c.hostScans);
    // Each unit's capacity: its own channels.
    ASSERT_FALSE(a.m_capacities.empty());
    for (int capacity : a.m_capacities) EXPECT_EQ(capacity, 2 * 10);
    if (c.secondAsked > 0) {
      EXPECT_EQ(b.m_capacities, std::vector<int>{3 * 10});
      EXPECT_EQ(b.m_asked, std::vector<int>{c.secondAsked});
    } else {
      EXPECT_TRUE(b.m_capacities.empty());
    }

    const int interleaved = std::max(c.hostScans, 0);
    std::vector<float> expected;
    for (int s = 0; s < interleaved; ++s) {
      for (int ch = 0; ch < 2; ++ch) expected.push_back(s < c.firstReal ? ScriptedReadDevice::Value(100, s, ch) : 0.0f);
      for (int ch = 0; ch < 3; ++ch) expected.push_back(s < c.secondReal ? ScriptedReadDevice::Value(200, s, ch) : 0.0f);
    }
    expected.resize(values.size(), kUnwritten);
    EXPECT_EQ(values, expected);
  }
}

// The later unit delivers 4 of the first unit's 10 scans when the read gives way: the host gets
// 4, and the first unit's other 6 (with the mark on its scan 7) lead the next read, before its
// new scans and beside the later unit's next ones; each unit is asked only for what its block
// lacks (the later one again in the read's last pass).
TEST_F(ApiTest, FirstUnitsSurplusLeadsTheNextRead) {
  Attach({Analog(2), Analog(3)});
  StartAcquiring(10);
  ScriptedReadDevice& a = *m_drivers[0];
  ScriptedReadDevice& b = *m_drivers[1];
  a.m_script = {ReadScript::kAsAsked, 0, "Trigger", 7};
  b.m_script = {4, 0, ""};
  b.m_scriptOnce = true;
  std::vector<float> values(50, kUnwritten);
  int scans = 10, marker = -1;
  char mark[16] = {};
  {
    const core::ScopedWaitInterrupt giveWay;
    EXPECT_EQ(ReadDataFromDevice(&scans, &marker, mark, sizeof mark, values.data(), 50), 0);
  }
  EXPECT_EQ(scans, 4);
  EXPECT_EQ(marker, -1);
  a.m_script = {};
  b.m_script = {};
  scans = 10;
  EXPECT_EQ(ReadDataFromDevice(&scans, &marker, mark, sizeof mark, values.data(), 50), 0);
  EXPECT_EQ(scans, 10);
  EXPECT_EQ(marker, 3);
  EXPECT_STREQ(mark, "Trigger");
  EXPECT_EQ(a.m_asked, (std::vector<int>{10, 4}));
  EXPECT_EQ(a.m_capacities, (std::vector<int>{20, 8}));
  EXPECT_EQ(b.m_asked, (std::vector<int>{10, 6, 10}));
  for (int s = 0; s < 10; ++s) {
    for (int c = 0; c < 2; ++c)
      EXPECT_EQ(values[size_t(5 * s + c)], ScriptedReadDevice::Value(100, s < 6 ? s + 4 : s - 6, c)) << s;
    for (int c = 0; c < 3; ++c) EXPECT_EQ(values[size_t(5 * s + 2 + c)], ScriptedReadDevice::Value(200, s, c)) << s;
  }
}

// A chain's read waits at most the stall bound for a unit whose link stays up without a byte,
// whatever the other units delivered: it then hands over what every unit holds (here none: -3),
// and the other unit's scans lead the next read.
TEST_F(ApiTest, AChainsReadGivesUpOnAUnitWithoutAByteAfterTheStallBound) {
  Attach({Analog(2), Analog(3)});
  StartAcquiring(10);
  ScriptedReadDevice& a = *m_drivers[0];
  ScriptedReadDevice& b = *m_drivers[1];
  a.m_usb.Stop();
  a.m_usb.m_threadStopped = false;  // a reader that stays alive and delivers nothing
  a.m_script = {0, kNoData, ""};
  std::vector<float> values(50, kUnwritten);
  int scans = 10;
  const uint64_t before = m_clock.clock().NowUs();
  EXPECT_EQ(ReadDataFromDevice(&scans, nullptr, nullptr, 0, values.data(), 50), kNoData);
  const uint64_t took = m_clock.clock().NowUs() - before;
  EXPECT_EQ(scans, 0);
  EXPECT_GE(took, uint64_t(core::kReadStallMs) * 1000);
  EXPECT_LT(took, uint64_t(core::kReadStallMs) * 1000 + 1000000);
  EXPECT_EQ(b.m_asked, std::vector<int>{10});
  a.m_script = {};
  scans = 10;
  EXPECT_EQ(ReadDataFromDevice(&scans, nullptr, nullptr, 0, values.data(), 50), 0);
  EXPECT_EQ(scans, 10);
  EXPECT_EQ(b.m_asked, std::vector<int>{10});  // its scans were there
  for (int s = 0; s < 10; ++s)
    for (int c = 0; c < 3; ++c) EXPECT_EQ(values[size_t(5 * s + 2 + c)], ScriptedReadDevice::Value(200, s, c)) << s;
  a.m_usb.m_threadStopped = true;
}

// The whole path as a host drives it: two emulated units streaming, read and interleaved.
TEST_F(ApiTest, StreamedReadFromTwoUnits) {
  Attach({Analog(2), Analog(3)});
  StartAcquiring(10);
  for (ScriptedReadDevice* d : m_drivers) d->m_streamed = true;
  std::vector<float> values(50, kUnwritten);
  for (int read = 0; read < 3; ++read) {
    int scans = 10, marker = 7;
    ASSERT_EQ(ReadDataFromDevice(&scans, &marker, nullptr, 0, values.data(), 50), 0);
    ASSERT_EQ(scans, 10);
    EXPECT_EQ(marker, -1);
  }
  // Every scan carries the same five channel values: the test signal, unit by unit.
  for (int s = 1; s < 10; ++s)
    for (int c = 0; c < 5; ++c) EXPECT_EQ(values[s * 5 + c], values[c]) << s << " " << c;
  EXPECT_NE(values[0], values[1]);
  EXPECT_EQ(values[0], values[2]);  // channel 0 of each unit streams the same word
  EXPECT_NE(values[2], values[4]);
  EXPECT_EQ(StopAcq(), 0);
}

// A read takes, waits for and reports only whole scans that the caller's buffer holds.
TEST_F(ApiTest, ReadsStopAtTheHostsLength) {
  struct Case {
    const char* name;
    std::vector<TestUnitConfig> units;
    int valuesLen;
    int scans;         // reported
    std::vector<int> unitCapacities;  // floats the first unit was given
  };
  const Case cases[] = {
      {"two units, room for one scan and a part", {Analog(2), Analog(3)}, 7, 1, {2}},
      {"two units, no room: no unit is asked", {Analog(2), Analog(3)}, 0, 0, {}},
      {"one unit, room for two scans and a part", {Analog(4)}, 11, 2, {8}},
      {"one unit, no buffer", {Analog(4)}, -1, 0, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Attach(c.units);
    StartAcquiring(10);
    std::vector<float> values(12, kUnwritten);
    int scans = 10, marker;
    float* buffer = c.valuesLen < 0 ? nullptr : values.data();
    EXPECT_EQ(ReadDataFromDevice(&scans, &marker, nullptr, 0, buffer, c.valuesLen), 0);
    EXPECT_EQ(scans, c.scans);
    EXPECT_EQ(m_drivers[0]->m_capacities, c.unitCapacities);
    const int width = c.units.size() == 2 ? 5 : 4;
    for (int i = 0; i < 12; ++i) EXPECT_EQ(values[i] == kUnwritten, i >= scans * width) << i;
  }
}

TEST_F(ApiTest, OneUnitCopiesWhatWasDeliveredAndTheMark) {
  Attach({Analog(4)});
  StartAcquiring(10);
  ScriptedReadDevice& unit = *m_drivers[0];
  unit.m_script = {3, 0, "Stim \xC3\xA4"};
  std::vector<float> values(48, kUnwritten);
  int scans = 10, marker = 7;
  char mark[7];
  EXPECT_EQ(ReadDataFromDevice(&scans, &marker, mark, sizeof mark, values.data(), int(values.size())), 0);
  EXPECT_EQ(scans, 3);
  EXPECT_EQ(marker, -1);
  EXPECT_STREQ(mark, "Stim ");  // cut before the two-byte letter that does not fit
  EXPECT_EQ(unit.m_capacities, std::vector<int>{40});
  // The 3 scans delivered, nothing after them.
  for (int s = 0; s < 12; ++s)
    for (int c = 0; c < 4; ++c)
      EXPECT_EQ(values[s * 4 + c], s < 3 ? ScriptedReadDevice::Value(100, s, c) : kUnwritten) << s << " " << c;
}

struct ChannelCase {
  const char* name;
  int channel;
  unsigned count;       // on entry
  unsigned countAfter;
  int pickedChannel;    // channel whose samples arrive; -1 none
};

const ChannelCase kChannelCases[] = {
    {"a channel", 2, 3, 3, 2},
    {"count above the scans read is lowered", 1, 50, 6, 1},
    {"channel past the enabled ones writes nothing and counts none", 4, 6, 0, -1},
    {"channel past the enabled ones counts none whatever the count asked", 9, 50, 0, -1},
    {"negative channel leaves the last channel", -1, 6, 6, 3},
};

TEST_F(ApiTest, ReadChannelDataPicksFromTheLastRead) {
  Attach({Analog(4)});
  StartAcquiring(10);
  float values[64];
  unsigned count = 5;
  EXPECT_EQ(ReadChannelData(0, values, &count), 20);  // before any read

  m_drivers[0]->m_script = {6, 0, ""};
  int scans = 10;
  ASSERT_EQ(ReadDataFromDevice(&scans, nullptr, nullptr, 0, values, 64), 0);
  for (const ChannelCase& c : kChannelCases) {
    SCOPED_TRACE(c.name);
    std::fill(std::begin(values), std::end(values), kUnwritten);
    count = c.count;
    EXPECT_EQ(ReadChannelData(c.channel, values, &count), 0);
    EXPECT_EQ(count, c.countAfter);
    for (unsigned s = 0; s < c.countAfter; ++s)
      EXPECT_EQ(values[s], c.pickedChannel < 0 ? kUnwritten : ScriptedReadDevice::Value(100, int(s), c.pickedChannel));
    EXPECT_EQ(values[c.countAfter], kUnwritten);
  }
  EXPECT_EQ(ReadChannelData(0, values, nullptr), 0);
  count = 3;
  EXPECT_EQ(ReadChannelData(0, nullptr, &count), 0);
}

// With several units each unit's scans lie in its own block; a channel is picked from there.
TEST_F(ApiTest, ReadChannelDataWithSeveralUnits) {
  Attach({Analog(2), Analog(3)});
  StartAcquiring(10);
  m_drivers[1]->m_script = {4, 17, ""};  // the second unit delivers only 4 of 10 scans
  int scans = 10;
  std::vector<float> all(50);
  ASSERT_EQ(ReadDataFromDevice(&scans, nullptr, nullptr, 0, all.data(), 50), 17);
  ASSERT_EQ(scans, 4);
  const struct {
    int channel, unit, offset;
  } cases[] = {{1, 0, 1}, {3, 1, 1}, {-1, 1, 2}};
  for (const auto& c : cases) {
    float values[8];
    unsigned count = 8;
    EXPECT_EQ(ReadChannelData(c.channel, values, &count), 0);
    EXPECT_EQ(count, 4u);
    for (int s = 0; s < 4; ++s)
      EXPECT_EQ(values[s], ScriptedReadDevice::Value(100.0f * (c.unit + 1), s, c.offset)) << c.channel;
  }
}

// Outside a running acquisition a read asks no unit and copies nothing.
TEST_F(ApiTest, ReadsOutsideAnAcquisitionReturn7WithNoScans) {
  Attach({Analog(4)});
  const struct {
    const char* name;
    std::function<void()> reach;
  } cases[] = {
      {"before the start", [&] { OpenAndFind(); }},
      {"after the stop", [&] { StartAcquiring(10); ASSERT_EQ(StopAcq(), 0); }},
      {"after a new search", [&] {
         StartAcquiring(10);
         int m;
         char n[8], i[8];
         m_drivers.clear();  // the search deletes the units of the previous one
         ASSERT_EQ(FindHardware(&m, n, 8, i, 8), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloseQueltDevice();
    c.reach();
    float values[4] = {kUnwritten, kUnwritten, kUnwritten, kUnwritten};
    int scans = 10;
    EXPECT_EQ(ReadDataFromDevice(&scans, nullptr, nullptr, 0, values, 4), 7);
    EXPECT_EQ(scans, 0);
    EXPECT_EQ(values[0], kUnwritten);
    for (ScriptedReadDevice* d : m_drivers) EXPECT_TRUE(d->m_capacities.empty());
  }
}

// Scan counts no read can work with are refused before anything changes: a running
// acquisition reads on as it did.
TEST_F(ApiTest, UnusableScanCountsAreRefusedWith16) {
  Attach({Analog(4)});
  const struct {
    const char* name;
    unsigned scans;
  } cases[] = {{"no scans a read", 0}, {"2^31 scans of 4 channels", 1u << 31}, {"2^32 - 1 scans", UINT_MAX}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloseQueltDevice();
    OpenAndFind();
    EXPECT_EQ(StartAcq(c.scans), 16);
    EXPECT_EQ(DaqState.load(), 2);
    int scans = 1;
    EXPECT_EQ(ReadDataFromDevice(&scans, nullptr, nullptr, 0, nullptr, 0), 7);
    ASSERT_EQ(StartAcq(10), 0);  // a sound start afterwards
    EXPECT_EQ(StartAcq(c.scans), 16);
    float values[40];
    scans = 10;
    EXPECT_EQ(ReadDataFromDevice(&scans, nullptr, nullptr, 0, values, 40), 0);
    EXPECT_EQ(scans, 10);
  }
}

// Channel data belongs to the read that delivered it: a new start, a new search or a settings
// load forgets it, and ReadChannelData gives 20 until the next read delivers scans.
TEST_F(ApiTest, ChannelDataOfAnEarlierRunIsNotHandedOut) {
  char archive[] = "/tmp/qltdaq-read-XXXXXX";
  const int fd = mkstemp(archive);
  ASSERT_GE(fd, 0);
  ::close(fd);
  {
    wxFFileOutputStream file(archive, "wb");
    wxZipOutputStream zip(file);
    zip.PutNextEntry("acq_setting.txt");
    const std::string member = "SPEED 1000\nEND_HEADER\nEND_ACQUISITION_SETTINGS\n";
    zip.Write(member.data(), member.size());
    zip.Close();
  }
  Attach({Analog(4)});
  const struct {
    const char* name;
    std::function<void()> after;
  } cases[] = {
      {"a new start", [] { ASSERT_EQ(StartAcq(10), 0); }},
      {"a stop and a new start", [] { ASSERT_EQ(StopAcq(), 0); ASSERT_EQ(StartAcq(10), 0); }},
      {"a new search", [&] {
         int m;
         char n[8], i[8];
         m_drivers.clear();  // the search deletes the units of the previous one
         ASSERT_EQ(FindHardware(&m, n, 8, i, 8), 0);
       }},
      {"a settings load", [&] { ASSERT_EQ(LoadConfiguration(archive), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloseQueltDevice();
    StartAcquiring(10);
    float values[40];
    int scans = 10;
    ASSERT_EQ(ReadDataFromDevice(&scans, nullptr, nullptr, 0, values, 40), 0);
    unsigned count = 10;
    ASSERT_EQ(ReadChannelData(0, values, &count), 0);
    c.after();
    count = 10;
    EXPECT_EQ(ReadChannelData(0, values, &count), 20);
    EXPECT_EQ(count, 10u);
  }
  std::remove(archive);
}

// A huge scan count per read reserves no more than one read of a unit can deliver.
TEST_F(ApiTest, HugeScansPerReadReserveWhatAReadCanDeliver) {
  Attach({Analog(4), Analog(2)});
  OpenAndFind();
  DaqSingleton->m_settings.m_analogMask = 0x3F;
  ASSERT_EQ(StartAcq(300000000), 0);  // 4 + 2 channels: 1.8e9 floats per block asked
  EXPECT_EQ(DaqSingleton->m_samplesPerRead, CUSB::RING_BYTES / 2);
  EXPECT_EQ(DaqSingleton->m_sampleCount, size_t(CUSB::RING_BYTES) + 100);
  std::vector<float> values(60, kUnwritten);
  int scans = 10;
  EXPECT_EQ(ReadDataFromDevice(&scans, nullptr, nullptr, 0, values.data(), 60), 0);
  EXPECT_EQ(scans, 10);
  EXPECT_EQ(values[6], ScriptedReadDevice::Value(100, 1, 0));
}

TEST_F(ApiTest, OutOfMemoryInsideAReadBecomes23) {
  Attach({Analog(4)});
  StartAcquiring(10);
  m_drivers[0]->m_throw = true;
  int scans = 10;
  EXPECT_EQ(ReadDataFromDevice(&scans, nullptr, nullptr, 0, nullptr, 0), 23);
}

// A start that fails leaves nothing to read: the read reports 7 with no scans, as before any
// start, and calls no driver.
TEST_F(ApiTest, AfterAFailedStartAReadReturns7WithNoScans) {
  const struct {
    const char* name;
    std::function<void()> reach;
  } cases[] = {
      {"no unit found", [&] {
         ASSERT_TRUE(OpenQueltDevice(nullptr));
         int model;
         char name[8], instance[8];
         ASSERT_EQ(FindHardware(&model, name, 8, instance, 8), 0);
         EXPECT_EQ(StartAcq(10), 7);
       }},
      {"no channel enabled", [&] {
         Attach({Analog(2)});
         OpenAndFind();
         DaqSingleton->m_settings.m_analogMask = 0;
         DaqSingleton->m_settings.m_dacMask = 0;
         DaqSingleton->m_settings.m_digInMask = 0;
         EXPECT_EQ(StartAcq(10), 14);
       }},
      {"a sound start, then a failed one", [&] {
         Attach({Analog(2)});
         StartAcquiring(10);
         DaqSingleton->m_settings.m_samplingSpeed = -1.0;
         EXPECT_EQ(StartAcq(10), 16);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.reach();
    EXPECT_EQ(DaqState.load(), 3);
    for (ScriptedReadDevice* d : m_drivers) d->m_capacities.clear();
    int scans = 5;
    float values[4] = {kUnwritten};
    EXPECT_EQ(ReadDataFromDevice(&scans, nullptr, nullptr, 0, values, 4), 7);
    EXPECT_EQ(scans, 0);
    EXPECT_EQ(values[0], kUnwritten);
    for (ScriptedReadDevice* d : m_drivers) EXPECT_TRUE(d->m_capacities.empty());
    unsigned count = 4;
    EXPECT_EQ(ReadChannelData(0, values, &count), 20);
  }
}

}  // namespace
}  // namespace qlt::test

namespace qlt::test {
namespace {

// Settings that enable inputs the unit does not have: the set-up clears them, and the
// channel count and read block follow what the unit really delivers.
TEST_F(ApiTest, ChannelCountFollowsTheSetUpsMasks) {
  Attach({Analog(2)});
  OpenAndFind();
  ASSERT_NE(DaqSingleton, nullptr);
  DaqSingleton->m_settings.m_analogMask = 0x3F;  // six inputs asked of a two-input unit
  DaqSingleton->m_settings.m_dacMask = 0;
  DaqSingleton->m_settings.m_digInMask = 0;
  ASSERT_EQ(StartAcq(10), 0);
  EXPECT_EQ(DaqSingleton->m_settings.m_analogMask, 0x3u);
  EXPECT_EQ(DaqSingleton->m_numChannels, 2);
  EXPECT_EQ(DaqSingleton->m_samplesPerRead, 20u);
  float speed = 0;
  int channels = 0;
  EXPECT_EQ(GetCurrentSamplingInfo(&speed, &channels), 0);
  EXPECT_EQ(channels, 2);
}

}  // namespace
}  // namespace qlt::test

namespace qlt::test {
namespace {

TestUnitConfig Unit(uint8_t inputs, uint8_t outputs) {
  TestUnitConfig c;
  c.analogInputs = inputs;
  c.stimulatorOutputs = outputs;
  return c;
}

// Chains where one unit lacks a kind of channel: each unit's share of a scan is its own
// enabled channels, and the interleave follows it.
TEST_F(ApiTest, MixedChainsCountEachUnitsOwnChannels) {
  const struct {
    const char* name;
    std::vector<TestUnitConfig> units;
    std::vector<int32_t> counts;
  } cases[] = {
      {"first unit without outputs", {Unit(2, 0), Unit(2, 1)}, {2, 3}},
      {"second unit without outputs", {Unit(2, 1), Unit(2, 0)}, {3, 2}},
      {"first unit without inputs", {Unit(0, 1), Unit(2, 0)}, {1, 2}},
      {"three units, the middle one without outputs", {Unit(1, 1), Unit(2, 0), Unit(1, 2)}, {2, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Attach(c.units);
    OpenAndFind();
    DaqSingleton->m_settings.m_analogMask = ~0ull;
    DaqSingleton->m_settings.m_dacMask = ~0u;
    DaqSingleton->m_settings.m_digInMask = 0;
    ASSERT_EQ(StartAcq(4), 0);
    EXPECT_EQ(DaqSingleton->m_unitChannels, c.counts);
    int width = 0;
    for (int32_t n : c.counts) width += n;
    std::vector<float> values(size_t(width) * 4, kUnwritten);
    int scans = 4;
    ASSERT_EQ(ReadDataFromDevice(&scans, nullptr, nullptr, 0, values.data(), int(values.size())), 0);
    ASSERT_EQ(scans, 4);
    std::vector<float> expected;
    for (int s = 0; s < 4; ++s)
      for (size_t k = 0; k < c.counts.size(); ++k)
        for (int ch = 0; ch < c.counts[k]; ++ch) expected.push_back(ScriptedReadDevice::Value(100.0f * float(k + 1), s, ch));
    EXPECT_EQ(values, expected);
  }
}

// Indexes that do not exist return 0 with defined empty out-values.
TEST_F(ApiTest, IndexesOutOfRangeGiveEmptyValues) {
  Attach({Unit(2, 1)});
  OpenAndFind();
  int modes = -7;
  EXPECT_EQ(GetNumAnalogInputModes(2, &modes), 0);
  EXPECT_EQ(modes, 0);
  float hi = -7, lo = -7, hp = -7, lp = -7;
  char units[8] = "x", name[8] = "x";
  for (const auto& [channel, mode] : {std::pair<unsigned, int>{2, 0}, {0, 5}, {0, -1}}) {
    EXPECT_EQ(GetAnalogInputInfo(channel, mode, &hi, &lo, &hp, &lp, units, sizeof units, name, sizeof name), 0);
    EXPECT_EQ(hi, 0.0f);
    EXPECT_EQ(lo, 0.0f);
    EXPECT_EQ(hp, 0.0f);
    EXPECT_EQ(lp, 0.0f);
    EXPECT_STREQ(units, "");
    EXPECT_STREQ(name, "");
  }
  int maxLevel = -7, minLevel = -7;
  EXPECT_EQ(GetAnalogOutputVoltageRange(1, &maxLevel, &minLevel, units, sizeof units), 0);
  EXPECT_EQ(maxLevel, 0);
  EXPECT_EQ(minLevel, 0);
  EXPECT_STREQ(units, "");
}

}  // namespace
}  // namespace qlt::test
