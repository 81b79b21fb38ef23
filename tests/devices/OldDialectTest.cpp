// The QLT628 and QLT724/624 drivers against their emulated units: the information block, the
// dialect's scan list and timer, the 724's dropped first scans and its one-second timeout,
// the segment table and the 628's stimulator block as the units receive them, the 628's
// trigger flag on the read-back word, and the stop requests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices/DriverFixture.h"
#include "emulator/TestUnit.h"
#include "emulator/olddialect/EmulatedQlt628.h"
#include "emulator/olddialect/EmulatedQlt724.h"
#include "qltBase/devices/olddialect/Qlt628Device.h"
#include "qltBase/devices/olddialect/Qlt724Device.h"
#include "util/Status.h"

namespace {

using qlt::emu::ControlFault;
using qlt::emu::EmulatedQlt628;
using qlt::emu::EmulatedQlt724;
using qlt::emu::StreamPacing;

class OldDialectTest : public qlt::test::DriverFixture {};

std::vector<uint8_t> RequestOrder(const qlt::emu::EmulatedUnit& unit) {
  std::vector<uint8_t> order;
  for (const auto& r : unit.Requests()) order.push_back(r.request);
  return order;
}

// ---- Identity ----

TEST_F(OldDialectTest, InformationBlockModelsAndFailures) {
  struct Case {
    uint16_t productId;
    const char* name;
    int model;
    size_t band2Modes;  // modes of input 2
    bool openAfter;
  };
  const Case cases[] = {{EmulatedQlt628::kProductId, "QLT628", 4, 1, false},
                        {EmulatedQlt724::kProductId724, "QLT724", 3, 4, true},
                        {EmulatedQlt724::kProductId624, "QLT624", 5, 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewBus();
    std::shared_ptr<qlt::emu::EmulatedUnit> unit;
    if (c.model == 4)
      unit = Add<EmulatedQlt628>();
    else
      unit = Add<EmulatedQlt724>(c.productId);
    CDevice& d = c.model == 4 ? static_cast<CDevice&>(Init<CQlt628Device>()) : Init<CQlt724Device>();
    EXPECT_EQ(d.m_model, c.model);
    EXPECT_EQ(d.m_modelName, c.name);
    EXPECT_EQ(d.m_serial, "2024-6-15");
    EXPECT_EQ(d.m_firmwareRevision, 3);
    EXPECT_EQ(d.m_analogChannels.at(1).m_modes.size(), c.band2Modes);
    EXPECT_EQ(d.m_usb.IsOpen(), c.openAfter);
    // Every IN request of the dialect carries wLength 8; the information block is 0x48.
    for (const auto& r : unit->Requests())
      if (r.requestType == 0xC0) {
        EXPECT_EQ(r.length, 8) << int(r.request);
      }
    EXPECT_EQ(unit->RequestsFor(0x48).at(0).value, 0x0BF0);

    NewBus();
    if (c.model == 4)
      Add<EmulatedQlt628>()->FaultRequest(0x48, ControlFault::kZeroLength);
    else
      Add<EmulatedQlt724>(c.productId)->FaultRequest(0x48, ControlFault::kFail);
    CDevice& bad = c.model == 4 ? static_cast<CDevice&>(Init<CQlt628Device>(qlt::kIdentityUnreadable))
                                : Init<CQlt724Device>(qlt::kIdentityUnreadable);
    EXPECT_EQ(bad.m_model, -1);
    EXPECT_FALSE(bad.m_usb.IsOpen());
  }
  NewBus();
  Add<qlt::emu::TestUnit>(uint16_t(0x0105));  // another family's unit
  EXPECT_EQ(Init<CQlt628Device>(qlt::kNoUnit).m_modelName, "None");
}

// ---- Start: scan list, timer, word count ----

TEST_F(OldDialectTest, Qlt628StartRequests) {
  struct Case {
    const char* name;
    uint64_t analog;
    uint32_t dacs, digIn;
    uint16_t extra, words, timer;
    std::vector<uint8_t> list;
  };
  const Case cases[] = {
      // Inputs 2 and 5 at a scan rate of 1000 Hz: their bytes first, the row's own after.
      {"inputs 2 and 5", 0x12, 0, 0, 0, 2, 99, {0xC7, 0xA7, 0x97, 0xD7, 0xA7, 0xE7, 0xB7, 0xF7}},
      // Output 2's read-back and the digital word add 256 to the word count.
      {"extra words", 0x01, 2, 1, 0x402, 257, 100, {0x87, 0xC7, 0x97, 0xD7, 0xA7, 0xE7, 0xB7, 0xF7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewBus();
    auto unit = Add<EmulatedQlt628>();
    unit->SetPacing(StreamPacing::kOnDemand);
    auto& d = Init<CQlt628Device>();
    ASSERT_EQ(Setup(d, 1000.0, c.analog, c.dacs, c.digIn), qlt::kOk);
    d.m_decimation = 1;  // a hardware scan rate of 1000 Hz
    unit->ClearRequests();
    ASSERT_EQ(d.StartAcquisition(false), qlt::kOk);
    EXPECT_EQ(RequestOrder(*unit), (std::vector<uint8_t>{0x4B, 0x4C, 0x55, 0x4D, 0x54, 0x4A}));
    const auto list = unit->ScanListBytes();
    EXPECT_EQ(std::vector<uint8_t>(list.begin(), list.end()), c.list);
    EXPECT_EQ(unit->RequestsFor(0x4B).at(0).value, c.list[0] + 256 * c.list[1]);
    EXPECT_EQ(unit->RequestsFor(0x4C).at(0).index, c.list[6] + 256 * c.list[7]);
    EXPECT_EQ(unit->ExtraWordsValue(), c.extra);
    EXPECT_EQ(unit->ScanTimer(), c.timer);
    EXPECT_EQ(unit->WordCount(), c.words);
    EXPECT_EQ(d.m_bytesPerSecond, c.words * 2 * 1000);
    const auto start = unit->RequestsFor(0x4A).at(0);
    EXPECT_EQ(start.requestType, 0x40);
    EXPECT_EQ(start.value, 21);
    EXPECT_EQ(start.index, 1);
    EXPECT_TRUE(unit->BulkOut().empty());  // a start that fires no output sends no stimulator block
    EXPECT_TRUE(unit->Sampling());
    EXPECT_EQ(unit->ScanRate(), 1000.0);
  }
  // A failed scan-list request ends the start with 9.
  NewBus();
  Add<EmulatedQlt628>()->FaultRequest(0x4C, ControlFault::kFail);
  auto& d = Init<CQlt628Device>();
  ASSERT_EQ(Setup(d, 1000.0, 0x3, 0, 0), qlt::kOk);
  EXPECT_EQ(d.StartAcquisition(false), qlt::kRequestFailed);
}

TEST_F(OldDialectTest, Qlt724DropsTwoScansAndTimesOut) {
  qlt::platform::ScopedVirtualClock clock;
  auto unit = Add<EmulatedQlt724>();
  auto& d = Init<CQlt724Device>();
  // Input 1 in its ECG band (code 1), input 2 in its EEG band (code 2), and the read-back.
  ASSERT_EQ(Setup(d, 1000.0, 0x3, 1, 0, {2, 1}), qlt::kOk);
  unit->ClearRequests();
  ASSERT_EQ(d.StartAcquisition(false), qlt::kOk);
  EXPECT_EQ(RequestOrder(*unit), (std::vector<uint8_t>{0x4E, 0x4B, 0x4D, 0x4A}));
  EXPECT_EQ(unit->InputCodes(), 2 * 4 + 1);
  EXPECT_EQ(unit->ScanTimer(), 100000 / 1000 - 2 + 1);
  EXPECT_EQ(unit->WordCount(), 2 + 256);
  // Exactly two scans of three words went: bytes consumed 12 before the host reads.
  EXPECT_EQ(d.m_usb.m_bytesConsumed.load(), 12);
  ASSERT_EQ(d.Stop(), qlt::kOk);

  // A unit whose first scans never come: about one second, then 20 and the unit stopped.
  unit->SetSilent(true);
  unit->ClearRequests();
  const uint64_t before = clock.clock().NowUs();
  EXPECT_EQ(d.StartAcquisition(false), qlt::kNoReadYet);
  const uint64_t waited = clock.clock().NowUs() - before;
  EXPECT_GE(waited, 990000u);
  EXPECT_LT(waited, 1300000u);
  const auto stop = unit->RequestsFor(0x4D);
  ASSERT_EQ(stop.size(), 2u);  // the timer, then the stop
  EXPECT_EQ(stop[1].value, 100);
  EXPECT_EQ(stop[1].index, 1);
  EXPECT_FALSE(unit->Sampling());

  // An input without a valid current mode.
  d.m_analogChannels[1].m_modeIndex = 7;
  EXPECT_EQ(d.StartAcquisition(false), qlt::kInvalidMode);
}

// ---- Stimulator ----

TEST_F(OldDialectTest, Qlt724SegmentTables) {
  struct Case {
    const char* name;
    int waveform;
    float width, interval;
    int pulses;
    bool biphasic;
    int status;
    std::vector<uint16_t> durations;  // duration codes of the first segments
    int count;                        // segment count of request 0x50
  };
  const Case cases[] = {
      // What is left of 1.5 s after two longest segments is 0.1893 s, code 19187 (its
      // single-precision remainder computes just below it).
      {"pulse 1.5 s", kDacPulse, 1.5f, 0.0f, 1, false, 0, {0, 0, 19187, 257}, 4},
      {"train of 3", kDacTrain, 0.01f, 0.02f, 3, false, 0, {1257, 2257, 1257, 2257, 1257, 2257}, 7},
      // More pulses than the table holds: refused, the record keeps its count.
      {"train of 20", kDacTrain, 0.01f, 0.0f, 20, false, qlt::kNotSupported, {}, 0},
      {"biphasic train of 8", kDacTrain, 0.01f, 0.0f, 8, true, qlt::kNotSupported, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewBus();
    auto unit = Add<EmulatedQlt724>();
    auto& d = Init<CQlt724Device>();
    CDacChannelSettings& s = d.m_dacChannels[0].m_settings;
    s.m_waveform = c.waveform;
    s.m_amplitude = 2.0f;
    s.m_pulseWidth = c.width;
    s.m_interval = c.interval;
    s.m_pulseCount = c.pulses;
    s.m_trainCount = 1;
    s.m_biphasic = c.biphasic;
    unit->ClearRequests();
    ASSERT_EQ(d.StartDacs(1, 1, false), c.status);
    if (c.status != 0) {
      EXPECT_EQ(unit->TablesReceived(), 0u);
      EXPECT_TRUE(unit->RequestsFor(0x50).empty());
      if (c.waveform == kDacTrain) {
        EXPECT_EQ(s.m_pulseCount, c.pulses);
      }
      continue;
    }
    const auto table = unit->Table();
    ASSERT_EQ(table.size(), 32u);
    for (size_t j = 0; j < c.durations.size(); ++j) EXPECT_EQ(table[j].durationCode, c.durations[j]) << j;
    EXPECT_EQ(table[0].levelCode, 2867);  // the nearest code to 2 V: 2048 + 2 x 409.5
    EXPECT_EQ(unit->LastStart().first, uint16_t(s.m_repeatCount * 256 + c.count));
    EXPECT_EQ(unit->LastStart().second, 257);  // no pre-time
  }
  // Off and Constant set the level by request.
  NewBus();
  auto unit = Add<EmulatedQlt724>();
  auto& d = Init<CQlt724Device>();
  d.m_dacChannels[0].m_settings.m_waveform = kDacConstant;
  d.m_dacChannels[0].m_settings.m_amplitude = 2.5f;
  ASSERT_EQ(d.StartDacs(1, 1, false), qlt::kOk);
  EXPECT_EQ(unit->OutputLevel(0), 3072);  // 2048 + 2.5 x 409.5, to the nearest code
  d.m_dacChannels[0].m_settings.m_amplitude = 0.0f;
  ASSERT_EQ(d.StartDacs(1, 1, false), qlt::kOk);
  EXPECT_EQ(unit->OutputLevel(0), 2048);  // 0 V is the unit's zero code
  ASSERT_EQ(d.StopDacs(1), qlt::kOk);
  EXPECT_EQ(unit->OutputLevel(0), 2048);
  EXPECT_EQ(unit->TablesReceived(), 0u);
  EXPECT_EQ(d.SetDigitalOutputs(1), qlt::kNotSupported);
}

TEST_F(OldDialectTest, Qlt628BlockMasksAmplitudes) {
  auto unit = Add<EmulatedQlt628>();
  auto& d = Init<CQlt628Device>();
  ASSERT_EQ(d.CheckDevice(), qlt::kOk);
  d.m_usb.OpenDevice(0);
  CDacChannelSettings& s1 = d.m_dacChannels[0].m_settings;
  CDacChannelSettings& s2 = d.m_dacChannels[1].m_settings;
  s1.m_waveform = kDacPulse;
  s1.m_amplitude = 2.0f;
  s1.m_pulseWidth = 0.001f;
  s1.m_interval = 0.01f;
  s1.m_pulseCount = 3;
  s2.m_waveform = kDacConstant;
  s2.m_amplitude = 3.0f;
  ASSERT_EQ(d.StartDacs(1, 1, false), qlt::kOk);
  const auto blocks = unit->Blocks();
  ASSERT_EQ(blocks.size(), 1u);
  const auto& b = blocks[0];
  const auto u16 = [&b](size_t at) { return b[at] | (b[at + 1] << 8); };
  // Output 1: pre-time 0 -> (0 + 0.1) x 20000 = 2000 = 0x07D0; interval 200 ticks (bytes 3-5
  // of both groups); width 10; amplitude 2 V = the nearest code 2458 (12 x 204.8 = 2457.6);
  // 3 pulses, type byte 9.
  EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 12),
            (std::vector<uint8_t>{0xD0, 8, 1, 200, 1, 1, 10, 1, 1, 200, 1, 1}));
  EXPECT_EQ(u16(14), 2458);
  EXPECT_EQ(u16(16), 2458);
  EXPECT_EQ(b[19], 3);
  EXPECT_EQ(b[20], 9);
  // Output 2 is loaded at 0 V; its record keeps 3 V.
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 24, b.begin() + 27), (std::vector<uint8_t>{200, 1, 1}));
  EXPECT_EQ(u16(21 + 14), 2048);
  EXPECT_EQ(s2.m_amplitude, 3.0f);
  EXPECT_EQ(b[42], 3);
  EXPECT_EQ(unit->OutputLevel(0), 2458);
  EXPECT_EQ(unit->OutputLevel(1), 2048);

  // A repeat count its byte cannot carry (300 would go out as 44) switches that output off in
  // the block; its record keeps what was asked, and the other output goes out as set.
  s1.m_pulseCount = 300;
  s2.m_waveform = kDacTrain;
  s2.m_amplitude = 1.0f;
  s2.m_pulseCount = 4;
  EXPECT_EQ(d.StartDacs(3, 1, false), qlt::kNotSupported);
  const auto after = unit->Blocks();
  ASSERT_EQ(after.size(), 2u);
  const auto& c = after[1];
  EXPECT_EQ(c[14] | (c[15] << 8), 2048);  // output 1 at 0 V
  EXPECT_EQ(c[19], 1);
  EXPECT_EQ(c[21 + 14] | (c[21 + 15] << 8), 2253);  // output 2's 1 V, the nearest code to 2252.8
  EXPECT_EQ(c[21 + 18], 4);
  EXPECT_EQ(s1.m_pulseCount, 300);
}

// ---- Reading ----

TEST_F(OldDialectTest, Qlt628TriggerFlagMarksOnceAndNeverReachesTheSamples) {
  auto unit = Add<EmulatedQlt628>();
  unit->SetPacing(StreamPacing::kOnDemand);
  auto& d = Init<CQlt628Device>();
  ASSERT_EQ(Setup(d, 10000.0, 0x1, 1, 0), qlt::kOk);
  ASSERT_EQ(d.m_decimation, 1);
  d.m_dacChannels[0].m_settings.m_waveform = kDacConstant;
  d.m_dacChannels[0].m_settings.m_amplitude = 2.5f;
  ASSERT_EQ(d.StartAcquisition(true), qlt::kOk);  // fires output 1: its first read-back is flagged
  unit->PushScans(20);
  int marker = -1;
  std::string mark;
  auto v = Read(d, 10, 2, &marker, &mark);
  EXPECT_EQ(marker, 0);
  EXPECT_EQ(mark, "Trigger ");
  for (int s = 0; s < 10; ++s) EXPECT_NEAR(v[size_t(2 * s + 1)], 2.5, 0.005) << s;  // not 2.5 + 160 V
  // A caller whose marker is already set gets no new mark.
  // The call returns once its packet went out between the reader's reads: the unit streams
  // meanwhile (an on-demand unit brings no scan, so no read would end).
  unit->SetPacing(StreamPacing::kPaced);
  ASSERT_EQ(d.StartDacs(1, 1, false), qlt::kOk);
  unit->SetPacing(StreamPacing::kOnDemand);
  unit->PushScans(10);
  marker = 4;
  mark.clear();
  Read(d, 10, 2, &marker, &mark);
  EXPECT_EQ(marker, 4);
  EXPECT_TRUE(mark.empty());
  ASSERT_EQ(d.Stop(), qlt::kOk);
}

// ---- Stop ----

TEST_F(OldDialectTest, StopRequests) {
  auto unit = Add<EmulatedQlt628>();
  auto& d = Init<CQlt628Device>();
  EXPECT_EQ(d.SetDigitalOutputs(1), qlt::kNotOpen);  // closed after initialisation
  ASSERT_EQ(Setup(d, 1000.0, 0x3, 0, 0), qlt::kOk);
  ASSERT_EQ(d.StartAcquisition(false), qlt::kOk);
  ASSERT_EQ(d.SetDigitalOutputs(0x1A5), qlt::kOk);
  EXPECT_EQ(unit->DigitalOutputs(), 0xA5);
  unit->ClearRequests();
  const std::string trace = TraceLines("CQlt628Device", [&] { EXPECT_EQ(d.Stop(), qlt::kOk); });
  EXPECT_EQ(trace, "CQlt628Device::Stop() entered\n");
  EXPECT_EQ(RequestOrder(*unit), (std::vector<uint8_t>{0x4D, 0x4F, 0x51, 0x54}));
  EXPECT_EQ(unit->RequestsFor(0x4D).at(0).value, d.m_scanDelay);
  EXPECT_EQ(unit->RequestsFor(0x4D).at(0).index, d.m_scanChannelWord);
  EXPECT_EQ(unit->DigitalOutputs(), 0);
  EXPECT_EQ(d.m_workBuffer, nullptr);
  EXPECT_FALSE(unit->Sampling());
}

}  // namespace
