// The 24-bit acquisition unit and six-output stimulator drivers against their emulated units:
// the register image and stream configuration of a start, the bounded read, pulse programs and
// output codes byte by byte, the high-voltage supply around starts and stops, and the
// vendor-command dialog (headless and scripted).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "devices/AmplifierTestSupport.h"
#include "emulator/TestUnit.h"
#include "emulator/morva/EmulatedMorvaAcq.h"
#include "emulator/morva/EmulatedMorvaStim.h"
#include "platform/Trace.h"
#include "platform/ui/OperatorUi.h"
#include "platform/ui/ScriptedUi.h"
#include "qltBase/devices/morva/MorvaAcqDevice.h"
#include "qltBase/devices/morva/MorvaStimDevice.h"
#include "support/FileText.h"

namespace {

using qlt::emu::ControlFault;
using qlt::emu::ControlRecord;
using qlt::emu::EmulatedMorvaAcq;
using qlt::emu::EmulatedMorvaStim;

uint32_t U32(const std::vector<uint8_t>& d, size_t at) {
  return d[at] | (d[at + 1] << 8) | (d[at + 2] << 16) | (uint32_t(d[at + 3]) << 24);
}

// Set up as a start does: speed, enabled inputs and outputs, channel 1's mode.
template <class Driver>
Driver& SetUp(Driver& d, double speed, uint64_t analog, uint32_t dacs = 0, int stopValue = 0) {
  CAcquisitionSettings s;
  d.GetAcquisitionSettings(s);
  s.m_samplingSpeed = speed;
  s.m_analogMask = analog;
  s.m_dacMask = dacs;
  s.m_digInMask = 0;
  s.m_stopValue = float(stopValue);
  EXPECT_EQ(d.DeviceSetup(s, 1), qlt::kOk);
  return d;
}

// ---- Acquisition unit ----

using AcqFixture = amplifier_test::AmplifierFixture<CMorvaAcqDevice, EmulatedMorvaAcq>;
class MorvaAcqTest : public AcqFixture {
 protected:
  void SetUp() override {
    NewBus();
    AddUnit(EmulatedMorvaAcq::kProductId);
  }
  // Channel 1 in mode `mode`, then a start at hardware rate `rate` (decimation 1).
  CMorvaAcqDevice& StartWith(int mode, int32_t rate, uint64_t analog = 0x1) {
    CMorvaAcqDevice& d = m_dev ? *m_dev : Initialized();
    ::SetUp(d, rate, analog);
    d.m_decimation = 1;
    d.m_speed = float(rate);
    d.m_analogChannels[0].m_modeIndex = mode;
    d.m_analogChannels[0].SetMode();
    EXPECT_EQ(d.PreStartSetup(nullptr), qlt::kOk);
    return d;
  }
};

// Mode indexes of the channel table.
enum AcqMode { kDc = 0, kEmgLeadOff = 1, kLeadOffPos = 3, kShorted = 5, kCal = 6, kGain1 = 7, kCal2Ch = 8, kNotch60 = 12 };

TEST_F(MorvaAcqTest, InitialisationAndChannels) {
  CMorvaAcqDevice& d = Initialized();
  EXPECT_EQ(d.m_modelName, "Morva-Acquisition");
  EXPECT_EQ(d.m_serial, "MV43-000001F03");
  EXPECT_EQ(d.m_firmwareRevision, 3);
  ASSERT_EQ(d.m_analogChannels.size(), 16u);
  EXPECT_EQ(d.m_analogChannels[15].m_modes.size(), 16u);
  EXPECT_EQ(d.m_referenceChannel.m_modes.size(), 16u);
  EXPECT_TRUE(d.m_dacChannels.empty());
  // Stop (value 0), identity, active on, self-check and its reply, active off.
  std::vector<std::pair<uint8_t, uint16_t>> seen;
  for (const ControlRecord& r : m_unit->Requests()) seen.emplace_back(r.request, r.value);
  const std::vector<std::pair<uint8_t, uint16_t>> expected = {{'5', 0}, {0x00, 0x0BF0}, {';', 1}, {'4', 0}, {0x02, 0}, {';', 0}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(m_unit->Requests()[0].length, 8);
  EXPECT_FALSE(m_unit->Active());
}

TEST_F(MorvaAcqTest, RegisterImages) {
  const std::vector<uint8_t> defaults = {0x00, 0x95, 0xC2, 0x6C, 0x00, 0x60, 0x60, 0x60, 0x60, 0x60, 0x60, 0x60,
                                         0x60, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0F, 0x00, 0x00, 0x02};
  struct Case {
    const char* what;
    int mode;
    int32_t rate;
    std::vector<std::pair<size_t, uint8_t>> changes;
  };
  const auto all = [](uint8_t v) {
    std::vector<std::pair<size_t, uint8_t>> c;
    for (size_t i = 5; i <= 12; ++i) c.emplace_back(i, v);
    return c;
  };
  auto with = [](std::vector<std::pair<size_t, uint8_t>> a, std::vector<std::pair<size_t, uint8_t>> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Case cases[] = {
      {"lead-off positive at 500", kLeadOffPos, 500, {{4, 0x06}, {15, 0xFF}}},
      {"cal signal on all channels", kCal, 1000, with({{1, 0x94}, {2, 0xD0}}, all(0x65))},
      {"cal signal on channel 1 only", kCal2Ch, 1000, {{1, 0x94}, {2, 0xD0}, {5, 0x65}}},
      {"gain 1", kGain1, 1001, with({{1, 0x93}}, all(0x00))},
      {"notch: lead-off sense without LOFF", kNotch60, 200, {{1, 0x96}, {15, 0xFF}, {16, 0xFF}}},
      {"input shorted", kShorted, 201, all(0x61)},
      {"DC at 16 kHz", kDc, 16000, {{1, 0x90}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartWith(c.mode, c.rate);
    std::vector<uint8_t> expected = defaults;
    for (const auto& [at, v] : c.changes) expected[at] = v;
    expected.resize(64, 0);
    const auto writes = m_unit->RequestsFor('3');
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.back().index, 24);
    EXPECT_EQ(writes.back().data, expected);
    ASSERT_EQ(m_dev->Stop(), qlt::kOk);
  }
}

// Every channel follows channel 1's mode and takes the reference calibration of that mode; a
// recorded input asked for another mode is traced, an input not recorded is not.
TEST_F(MorvaAcqTest, ChannelsFollowChannelOne) {
  CMorvaAcqDevice& d = Initialized();
  d.m_analogChannels[4].SetCalibration(5.0f, 7.0f);
  const std::string trace = qlt::test::ProcessTempPath("morva-modes-trace.txt");
  std::remove(trace.c_str());
  qlt::platform::SetTraceLogPath(trace);
  d.m_analogChannels[2].m_modeIndex = kNotch60;  // not recorded
  StartWith(kShorted, 1000, 0x11);
  ASSERT_EQ(d.Stop(), qlt::kOk);
  d.m_analogChannels[4].m_modeIndex = kShorted;  // as input 1: nothing to say
  StartWith(kShorted, 1000, 0x11);
  qlt::platform::SetTraceLogPath("");
  EXPECT_EQ(d.m_analogChannels[4].m_modeIndex, kShorted);
  EXPECT_EQ(d.m_analogChannels[4].m_modes[kShorted].m_modeLabel, "Input Shorted All Channels");
  EXPECT_FLOAT_EQ(d.m_analogChannels[4].m_gain, -187500.0f / 2147483392.0f);
  EXPECT_EQ(d.m_analogChannels[4].m_offset, 0.0f);
  const std::string traced = qlt::test::ReadTextFile(trace);
  const std::string line =
      "Morva-Acquisition: input 5 asked another mode than input 1; every input takes input 1's mode "
      "\"Input Shorted All Channels\"";
  const size_t at = traced.find(line);
  EXPECT_NE(at, std::string::npos) << traced;
  EXPECT_EQ(traced.find("asked another mode", at + line.size()), std::string::npos) << traced;
  EXPECT_EQ(traced.find("input 3"), std::string::npos) << traced;
}

TEST_F(MorvaAcqTest, StreamConfigurationAndStart) {
  using Config = CMorvaDevice::AcqStreamConfig;
  struct Case {
    int32_t rate;
    uint32_t mask;
    int32_t stop;
    uint32_t divider, sentMask, length;
  };
  const Case cases[] = {{500, 0x1, 10, 800, 0x1, 5120}, {1000, 0x3FFFFF, 0, 400, 0x3FFFFF, 0}, {5, 1, 0, 0xFFFF, 1, 0}};
  for (const Case& c : cases) {
    const auto b = Config::Build(c.rate, c.mask, c.stop).bytes;
    const std::vector<uint8_t> v(b.begin(), b.end());
    EXPECT_EQ(U32(v, 0), c.divider);
    EXPECT_EQ(U32(v, 8), c.sentMask);
    EXPECT_EQ(U32(v, 24), c.length);
  }
  // Eight inputs at 2000: 64000 bytes a second; one at 500: the minimum 51200.
  CMorvaAcqDevice& d = StartWith(kDc, 2000, 0xFF);
  EXPECT_EQ(d.m_bytesPerSecond, 64000);
  EXPECT_EQ(m_unit->Config().divider, 200u);
  EXPECT_EQ(m_unit->SyncWord(), 0);  // alone
  // The start carries the configuration's first 8 bytes.
  const auto start = m_unit->RequestsFor('6').back();
  const auto config = m_unit->RequestsFor('2').back();
  EXPECT_EQ(start.data, std::vector<uint8_t>(config.data.begin(), config.data.begin() + 8));
  ASSERT_EQ(d.Stop(), qlt::kOk);
  StartWith(kDc, 500, 0x1);
  EXPECT_EQ(d.m_bytesPerSecond, 51200);
  // Sync: true even when nothing is sent; the sync output goes on with a flag set.
  EXPECT_TRUE(d.SetupSync(false, false, true));
  EXPECT_FALSE(m_unit->SyncOutput());
  EXPECT_TRUE(d.SetupSync(false, true, false));
  EXPECT_TRUE(m_unit->SyncOutput());
  // A failed start command fails the start; a failed stop keeps the work buffer.
  m_unit->FaultRequest('6', ControlFault::kFail);
  EXPECT_EQ(d.PreStartSetup(nullptr), qlt::kRequestFailed);
  m_unit->FaultRequest('5', ControlFault::kFail);
  EXPECT_EQ(d.Stop(), qlt::kRequestFailed);
  EXPECT_NE(d.m_workBuffer, nullptr);
}

// A read whose scans do not all come takes those that came once its wait ends, here when the
// quiet unit's pipe has waited out its 5 s time-out; the next read reports the failed pipe.
TEST_F(MorvaAcqTest, ReadDeliversTheScansThatCameWhenItsWaitEnds) {
  CMorvaAcqDevice& d = StartWith(kDc, 1000, 0x1);
  ASSERT_EQ(d.StartAcquisition(false), qlt::kOk);
  m_unit->PushScans(40);
  while (d.m_usb.BytesAvailable() < 160) std::this_thread::yield();
  std::vector<float> out(100);
  int scans = 100, marker = 0, keep = 1;
  EXPECT_EQ(d.ReadData(out.data(), 100, &scans, &marker, &keep, nullptr), qlt::kOk);
  ASSERT_EQ(scans, 40);
  EXPECT_NEAR(out[10], EmulatedMorvaAcq::SignalUv(0, 0.010), 0.05);
  EXPECT_EQ(d.m_usb.BytesAvailable(), 0);
  for (int asked : {100, 0}) {
    scans = asked;
    EXPECT_EQ(d.ReadData(out.data(), 100, &scans, &marker, &keep, nullptr), qlt::kPipeFailure);
    EXPECT_EQ(scans, 0);
  }
  ASSERT_EQ(d.Stop(), qlt::kOk);
  scans = 0;
  EXPECT_EQ(d.ReadData(out.data(), 100, &scans, &marker, &keep, nullptr), qlt::kNoData);  // no set-up
}

// ---- Stimulator ----

using StimFixture = amplifier_test::AmplifierFixture<CMorvaStimDevice, EmulatedMorvaStim>;
class MorvaStimTest : public StimFixture {
 protected:
  void SetUp() override {
    NewBus();
    AddUnit(EmulatedMorvaStim::kProductId);
  }
  CDacChannelSettings& Output(int k) { return m_dev->m_dacChannels[size_t(k)].m_settings; }
  CMorvaStimDevice& Started() {
    CMorvaStimDevice& d = Initialized();
    ::SetUp(d, 1000, 0x1);
    EXPECT_EQ(d.PreStartSetup(nullptr), qlt::kOk);
    return d;
  }
  // A pulse record of `waveform` with `amplitude`.
  void Pulses(int k, int waveform, float amplitude, int pulses, float width, float interval, bool biphasic,
              float delay = 0, float repeatDelay = 0) {
    CDacChannelSettings& s = Output(k);
    s.m_waveform = waveform;
    s.m_amplitude = amplitude;
    s.m_pulseCount = pulses;
    s.m_pulseWidth = width;
    s.m_interval = interval;
    s.m_biphasic = biphasic;
    s.m_preTime = delay;
    s.m_repeatDelay = repeatDelay;
  }
  std::vector<uint8_t> Chars() const {
    std::vector<uint8_t> c;
    for (const ControlRecord& r : m_unit->Requests()) c.push_back(r.request);
    return c;
  }
};

TEST_F(MorvaStimTest, InitialisationAndSelfCheckReport) {
  auto ui = std::make_shared<qlt::ui::ScriptedUi>();
  qlt::ui::SetUi(ui);
  CMorvaStimDevice& d = Initialized();
  qlt::ui::SetUi(nullptr);
  EXPECT_EQ(d.m_modelName, "Morva-Stimulation");
  EXPECT_EQ(d.m_firmwareRevision, 3);
  EXPECT_TRUE(m_unit->Opened());
  EXPECT_EQ(d.m_analogChannels[5].m_label, "O6");
  EXPECT_EQ(d.m_dacChannels[5].m_label, "S6");
  EXPECT_EQ(d.m_dacChannels[0].m_settings.m_limits.m_bufferLength, 32);
  EXPECT_EQ(d.m_deviceInfo[24], 10);
  const auto logs = ui->Prompts(qlt::ui::ScriptedUi::Kind::kLog);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].text, "Device Info feedback: 1, 0, ff, 10, 0, 0, 0, a, ");
  EXPECT_TRUE(ui->Prompts(qlt::ui::ScriptedUi::Kind::kTextEntry).empty());  // Ctrl not held
  // A failed device-information read (the high-voltage calibration a train record carries)
  // fails the initialisation as a failed firmware read does; the next one reads the block.
  NewBus();
  AddUnit(EmulatedMorvaStim::kProductId);
  m_unit->FaultRequest(0x08, ControlFault::kFail);
  m_dev = std::make_unique<CMorvaStimDevice>(0);
  EXPECT_NE(m_dev->InitializeDevice(), qlt::kOk);
  EXPECT_EQ(m_dev->m_deviceInfo[24], 0);
  m_dev = std::make_unique<CMorvaStimDevice>(0);
  ASSERT_EQ(m_dev->InitializeDevice(), qlt::kOk);
  EXPECT_EQ(m_dev->m_deviceInfo[24], 10);
}

// Output codes around 2048 at their limits, and the header words they go into.
TEST_F(MorvaStimTest, OutputCodes) {
  Initialized();
  struct Case {
    int waveform;
    float amplitude;
    int firmware;
    uint32_t a, b, third, marker;
  };
  const Case cases[] = {
      {kDacTrain, 5, 3, 1538, 2558, 0, 2},           {kDacTrain, 25, 3, 0, 4095, 0, 2},
      {kDacHvTrain, -2.5f, 3, 100, 0, 0x002F0025, 3}, {kDacHvTrain, -2.5f, 2, 100, 0, 0, 3},
      {kDacHvTrain, 100, 3, 0, 4000, 0x002F0025, 3},  {kDacPulse, 50, 3, 2073, 2023, 4096, 3},
      {kDacPulse, -100, 3, 1998, 2098, 4096, 3},
  };
  m_dev->m_deviceInfo[24] = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.amplitude);
    m_dev->m_firmwareRevision = c.firmware;
    Output(0).m_waveform = c.waveform;
    Output(0).m_amplitude = c.amplitude;
    ASSERT_EQ(m_dev->ComputeDacCodes(0), qlt::kOk);
    const uint32_t* h = m_dev->m_table.headers[0];
    EXPECT_EQ(h[4], c.marker);  // kept from the HV case for the pulse
    EXPECT_EQ(h[5], c.a);
    EXPECT_EQ(h[6], c.b);
    EXPECT_EQ(h[7], c.third);
  }
  EXPECT_EQ(m_dev->ComputeDacCodes(6), qlt::kOutputIndexRange);
}

// Programs as the unit received them, word by word.
TEST_F(MorvaStimTest, PulsePrograms) {
  CMorvaStimDevice& d = Started();
  struct Case {
    const char* what;
    int pulses;
    float width, interval;
    bool biphasic;
    float delay, repeatDelay;
    uint32_t delayTicks;
    std::vector<uint32_t> words;
    std::vector<uint16_t> chunks;  // wValue of each 'A'
  };
  const Case cases[] = {
      {"1 ms width, 5 ms interval", 1, 0.001f, 0.005f, false, 0, 0, 1, {0xC0000014, 100}, {8}},
      {"width above the interval raises it", 1, 0.006f, 0.005f, true, 0.00124f, 0, 24,
       {0xC0000078, 0x80000078, 120}, {12}},
      {"hold of one tick adds no word", 2, 0.001f, 0.001f, false, 0, 0.00006f, 1,
       {0xC0000014, 20, 0xC0000014, 20}, {16}},
      {"seven words in one chunk", 2, 0.001f, 0.002f, true, 0, 0.01f, 1,
       {0xC0000014, 0x80000014, 40, 0xC0000014, 0x80000014, 40, 200}, {28}},
      {"eight words in two chunks", 4, 0.001f, 0.002f, false, 0, 0, 1,
       {0xC0000014, 40, 0xC0000014, 40, 0xC0000014, 40, 0xC0000014, 40}, {32, 0x8020}},
      {"ten biphasic pulses and the hold: 31 words", 10, 0.001f, 0.002f, true, 0, 0.01f, 1, {}, {124, 0x807C}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m_unit->ClearRequests();
    Pulses(0, kDacTrain, 5, c.pulses, c.width, c.interval, c.biphasic, c.delay, c.repeatDelay);
    ASSERT_EQ(d.SendDacParameters(0), qlt::kOk);
    const auto p = m_unit->GetProgram(0);
    EXPECT_EQ(p.header[0], c.delayTicks);
    if (!c.words.empty()) EXPECT_EQ(p.Words(), c.words);
    else EXPECT_EQ(p.Words().size(), 31u);
    std::vector<uint16_t> chunks;
    for (const auto& r : m_unit->RequestsFor('A')) chunks.push_back(r.value);
    EXPECT_EQ(chunks, c.chunks);
    const auto header = m_unit->RequestsFor('@');
    ASSERT_EQ(header.size(), 1u);
    EXPECT_EQ(header[0].value, 32);
    EXPECT_EQ(header[0].length, 64);
  }
  // Eleven biphasic pulses with intervals need 33 words: refused, the output switched off.
  m_unit->ClearRequests();
  Pulses(0, kDacTrain, 5, 11, 0.001f, 0.002f, true);
  EXPECT_EQ(d.SendDacParameters(0), qlt::kNotSupported);
  EXPECT_TRUE(m_unit->RequestsFor('@').empty());
  ASSERT_EQ(m_unit->RequestsFor(':').size(), 1u);
  EXPECT_EQ(m_unit->RequestsFor(':')[0].index, 0x1);
  // Ticks saturate to their 30-bit field.
  Pulses(1, kDacTrain, 5, 1, 10.0f, 10.0f, false, 0, 0);
  d.m_dacChannels[1].m_settings.m_limits.m_maxWidth = 1e9f;
  d.m_dacChannels[1].m_limits.m_maxWidth = 1e9f;
  Output(1).m_pulseWidth = Output(1).m_interval = 1e6f;
  ASSERT_EQ(d.SendDacParameters(1), qlt::kOk);
  EXPECT_EQ(m_unit->GetProgram(1).Words(), (std::vector<uint32_t>{0xFFFFFFFF, 0x3FFFFFFF}));
  // An off record switches its output off by its bit.
  Output(3).m_waveform = kDacOff;
  ASSERT_EQ(d.SendDacParameters(3), qlt::kOk);
  EXPECT_EQ(m_unit->RequestsFor(':').back().index, 0x8);
  EXPECT_EQ(d.SendDacParameters(6), qlt::kOutputIndexRange);
}

TEST_F(MorvaStimTest, FiringAndStopping) {
  CMorvaStimDevice& d = Started();
  m_unit->ClearRequests();
  Output(0).m_waveform = kDacTrain;
  Output(0).m_amplitude = 5;
  // The record changed since the start: its program goes out before the codes and the fire.
  ASSERT_EQ(d.StartDacs(0x41, 1, false), qlt::kOk);
  ASSERT_EQ(Chars(), (std::vector<uint8_t>{'@', 'A', 'B', '?'}));
  // The unit holds it now: a second fire sends the codes and the fire only.
  m_unit->ClearRequests();
  ASSERT_EQ(d.StartDacs(0x41, 1, false), qlt::kOk);
  ASSERT_EQ(Chars(), (std::vector<uint8_t>{'B', '?'}));
  const auto codes = m_unit->RequestsFor('B')[0];
  EXPECT_EQ(codes.index, 0);
  EXPECT_EQ(std::vector<uint8_t>(codes.data.begin(), codes.data.begin() + 8),
            (std::vector<uint8_t>{0x02, 0x06, 0xFE, 0x09, 0, 0, 0, 0}));
  EXPECT_EQ(m_unit->RequestsFor('?')[0].index, 0x41);
  // A call whose steps to this unit did not all go out: the driver forgets what the unit
  // holds, and the next fire downloads the program again.
  d.ForgetSentOutputs();
  m_unit->ClearRequests();
  ASSERT_EQ(d.StartDacs(0x41, 1, false), qlt::kOk);
  ASSERT_EQ(Chars(), (std::vector<uint8_t>{'@', 'A', 'B', '?'}));
  // Load-only sends nothing; stopping sends the mask.
  m_unit->ClearRequests();
  ASSERT_EQ(d.StartDacs(0x1, 1, true), qlt::kOk);
  ASSERT_EQ(d.StopDacs(0x6), qlt::kOk);
  ASSERT_EQ(Chars(), (std::vector<uint8_t>{':'}));
  EXPECT_EQ(m_unit->RequestsFor(':')[0].index, 0x6);
}

// The supply is on from a start to the stop, and off again whenever a start fails after it.
TEST_F(MorvaStimTest, HighVoltageSupply) {
  CMorvaStimDevice& d = Started();
  EXPECT_TRUE(m_unit->SupplyOn());
  // A failed stop command is Stop's status (9), and still ends with the supply off.
  m_unit->ClearRequests();
  m_unit->FaultRequest('5', ControlFault::kFail);
  EXPECT_EQ(d.Stop(), qlt::kRequestFailed);
  EXPECT_EQ(Chars(), (std::vector<uint8_t>{'5', '9'}));
  EXPECT_FALSE(m_unit->SupplyOn());
  // A failed start command: the supply goes off before the error returns.
  m_unit->FaultRequest('6', ControlFault::kFail);
  ::SetUp(d, 1000, 0x1);
  EXPECT_EQ(d.PreStartSetup(nullptr), qlt::kRequestFailed);
  EXPECT_FALSE(m_unit->SupplyOn());
  ASSERT_EQ(d.PreStartSetup(nullptr), qlt::kOk);
  EXPECT_TRUE(m_unit->SupplyOn());
  EXPECT_EQ(d.StopRecording(), 1);
  EXPECT_FALSE(m_unit->SupplyOn());
  // Deleting a driver whose link is open switches the supply off and closes.
  ASSERT_EQ(d.PreStartSetup(nullptr), qlt::kOk);
  m_unit->ClearRequests();
  m_dev.reset();
  EXPECT_EQ(Chars(), (std::vector<uint8_t>{'9', 'F'}));
  EXPECT_TRUE(m_unit->Closed());
}

// A program that the output cannot hold (from settings, not through the output call that refuses
// it) leaves that output off and out of every fire; the start and the other outputs go on.
TEST_F(MorvaStimTest, ProgramTooLongLeavesOnlyItsOutputOff) {
  CMorvaStimDevice& d = Initialized();
  ::SetUp(d, 1000, 0x1);
  Pulses(0, kDacTrain, 5, 2, 0.001f, 0.002f, true);
  Pulses(2, kDacTrain, 5, 11, 0.001f, 0.002f, true);
  EXPECT_EQ(d.AcceptDacRecord(2, Output(2)), qlt::kNotSupported);
  EXPECT_EQ(d.AcceptDacRecord(0, Output(0)), qlt::kOk);
  EXPECT_EQ(d.AcceptDacRecord(6, Output(0)), qlt::kOutputIndexRange);
  m_unit->ClearRequests();
  ASSERT_EQ(d.PreStartSetup(nullptr), qlt::kOk);
  EXPECT_TRUE(m_unit->SupplyOn());
  EXPECT_EQ(m_unit->RequestsFor('6').size(), 1u);
  EXPECT_EQ(m_unit->GetProgram(0).Words().size(), 6u);
  std::vector<uint16_t> off;
  for (const auto& r : m_unit->RequestsFor(':')) off.push_back(r.index);
  EXPECT_EQ(off, (std::vector<uint16_t>{0x2, 0x4, 0x8, 0x10, 0x20}));  // the off records and output 3
  m_unit->ClearRequests();
  // Output 3 holds no program: its fire is refused, output 1 fires.
  ASSERT_EQ(d.StartDacs(0x5, 1, false), qlt::kNotSupported);
  ASSERT_EQ(m_unit->RequestsFor('B').size(), 1u);
  EXPECT_EQ(m_unit->RequestsFor('?')[0].index, 0x1);
  EXPECT_EQ(m_unit->GetProgram(2).fired, 0u);
  // A program that fits again is downloaded at the next start and fired.
  ASSERT_EQ(d.Stop(), qlt::kOk);
  Pulses(2, kDacTrain, 5, 10, 0.001f, 0.002f, true);
  ASSERT_EQ(d.PreStartSetup(nullptr), qlt::kOk);
  ASSERT_EQ(d.StartDacs(0x4, 1, false), qlt::kOk);
  EXPECT_EQ(m_unit->GetProgram(2).fired, 1u);
}

// An output enabled for recording brings its monitor into the stream; its channel reads that
// word in the output's units (0 V at mid-scale), the monitor's channel reads it in its own.
TEST_F(MorvaStimTest, RecordedOutputReadsItsMonitor) {
  struct Case {
    const char* what;
    uint64_t monitors;
    uint32_t outputs;
    uint32_t mask;
    int perScan;
  };
  const Case cases[] = {{"monitors 1 and 2, output 1", 0x3, 0x1, 0x3, 3},
                        {"output 3 alone", 0x0, 0x4, 0x4, 1},
                        {"monitor 1, output 4", 0x1, 0x8, 0x9, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NewBus();
    AddUnit(EmulatedMorvaStim::kProductId);
    CMorvaStimDevice& d = Initialized();
    ::SetUp(d, 1000, c.monitors, c.outputs);
    ASSERT_EQ(d.PreStartSetup(nullptr), qlt::kOk);
    EXPECT_EQ(m_unit->Config().mask, c.mask);
    EXPECT_EQ(d.m_bytesPerSecond, 51200);
    ASSERT_EQ(d.StartAcquisition(false), qlt::kOk);
    const std::vector<float> v = amplifier_test::ReadPushed(d, *m_unit, 10, c.perScan);
    const size_t monitors = size_t(std::popcount(c.monitors));
    for (int s = 0; s < 10; ++s)
      for (size_t i = 0; i < size_t(c.perScan); ++i)
        ASSERT_NEAR(v[size_t(c.perScan * s) + i], i < monitors ? 2048.0 : 0.0, 1e-4) << s << " " << i;
  }
  // Nothing to stream: the start is refused before the supply goes on.
  NewBus();
  AddUnit(EmulatedMorvaStim::kProductId);
  CMorvaStimDevice& d = Initialized();
  CAcquisitionSettings s;
  d.GetAcquisitionSettings(s);
  s.m_samplingSpeed = 1000;
  s.m_analogMask = 0;
  s.m_dacMask = 0;
  EXPECT_EQ(d.DeviceSetup(s, 2), qlt::kOk);
  EXPECT_EQ(d.PreStartSetup(nullptr), qlt::kNoChannelEnabled);
  EXPECT_FALSE(m_unit->SupplyOn());
}

// ---- Vendor-command dialog ----

TEST(VendorAnswerTest, Tokens) {
  struct Case {
    const char* answer;
    int32_t last;
    int32_t a, b, c;
  };
  const Case cases[] = {{"-1,0,0", 7, -1, 0, 0},   {"0,3056,0", 7, 0, 3056, 0}, {"59,1", 7, 59, 1, 1},
                        {"59,,2", 7, 59, 59, 2},   {"59,1,", 7, 59, 1, 1},      {" 12abc, x,3", 7, 12, 12, 3},
                        {"", 7, 7, 7, 7},          {"abc", -1, -1, -1, -1},     {"99999999999,5", 4, 4, 5, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    int32_t last = c.last, n[3];
    CMorvaDevice::ParseVendorAnswer(c.answer, last, n);
    EXPECT_EQ(n[0], c.a);
    EXPECT_EQ(n[1], c.b);
    EXPECT_EQ(n[2], c.c);
  }
}

class VendorDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_bus = std::make_shared<qlt::emu::EmulatedBus>();
    qlt::usb::SetBackend(m_bus);
    m_ui = std::make_shared<qlt::ui::ScriptedUi>();
    qlt::ui::SetUi(m_ui);
    m_ui->SetKeyDown(qlt::ui::Key::kControl, true);
  }
  void TearDown() override {
    m_devices.clear();
    qlt::ui::SetUi(nullptr);
    qlt::usb::SetBackend(nullptr);
  }
  // Initialises a driver with the answers queued (the last answer, -1, ends the dialog); the
  // requests the dialog sent.
  template <class Driver, class Unit>
  std::vector<ControlRecord> Run(const std::vector<std::string>& answers) {
    auto unit = std::make_shared<Unit>();
    m_bus->Add(unit);
    for (const auto& a : answers) m_ui->QueueTextEntry(a);
    m_ui->QueueTextEntry(std::string("-1,0,0"));
    unit->ClearRequests();
    auto d = std::make_unique<Driver>(static_cast<int>(m_devices.size()));
    EXPECT_EQ(d->InitializeDevice(), qlt::kOk);
    m_devices.push_back(std::move(d));
    // The dialog's requests follow the self-check reply and precede the final active-off
    // (acquisition unit), or follow the firmware request and precede the self-check (stimulator).
    const std::vector<ControlRecord> all = unit->Requests();
    const bool acq = std::is_same_v<Driver, CMorvaAcqDevice>;
    size_t from = 0;
    while (from < all.size() && all[from].request != (acq ? 0x02 : 0x01)) ++from;
    size_t to = acq ? all.size() - 1 : from + 1;
    while (!acq && to < all.size() && all[to].request != '4') ++to;
    std::vector<ControlRecord> dialog(all.begin() + std::ptrdiff_t(from + 1), all.begin() + std::ptrdiff_t(to));
    return dialog;
  }
  qlt::platform::ScopedVirtualClock m_clock;
  std::shared_ptr<qlt::emu::EmulatedBus> m_bus;
  std::shared_ptr<qlt::ui::ScriptedUi> m_ui;
  std::vector<std::unique_ptr<CDevice>> m_devices;
};

TEST_F(VendorDialogTest, AcquisitionUnitTable) {
  const auto sent = Run<CMorvaAcqDevice, EmulatedMorvaAcq>({"0,3056,0", "56,0,0", "59,1", "59,,2", "7,0,0"});
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].requestType, 0xC0);
  EXPECT_EQ(sent[0].value, 240);  // only the low 8 bits of 0x0BF0
  EXPECT_EQ(sent[1].request, ';');
  EXPECT_EQ(sent[1].value, 1);
  EXPECT_EQ(sent[1].index, 1);
  EXPECT_EQ(sent[2].value, 59);
  EXPECT_EQ(sent[2].index, 2);
  EXPECT_EQ(sent[2].length, 64);
  const auto prompts = m_ui->Prompts(qlt::ui::ScriptedUi::Kind::kTextEntry);
  ASSERT_EQ(prompts.size(), 6u);
  EXPECT_EQ(prompts[0].caption, "Exercise Vendor Command");
  EXPECT_EQ(prompts[0].text, "Send Cmd,wValue,wIndex");
}

TEST_F(VendorDialogTest, StimulatorTable) {
  const auto sent = Run<CMorvaStimDevice, EmulatedMorvaStim>(
      {"0,3056,0", "56,0,0", "64,0,9", "6,0,0", "65,3,0", "65,2,0", "1,0,0", "50,0,0"});
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[0].value, 0x0BF0);
  EXPECT_EQ(sent[1].request, '8');
  EXPECT_EQ(sent[2].request, '@');
  EXPECT_EQ(sent[2].index, 0);
  EXPECT_EQ(sent[2].data.size(), 64u);
  EXPECT_EQ(U32(sent[2].data, 0), 25u);  // output 0's default header
  EXPECT_EQ(sent[3].request, 'A');       // 'A' for output 3 was refused
  EXPECT_EQ(sent[3].length, 512);
  EXPECT_EQ(U32(sent[3].data, 0), 0xC0000014u);  // output 2's default program
  EXPECT_EQ(sent[4].request, 0x01);
  EXPECT_EQ(sent[5].request, '2');
  EXPECT_EQ(sent[5].data[0], 3);  // the reply of request 1 as data
}

// Headless: Ctrl reads "not pressed" and the dialog never opens; a cancelled dialog ends.
TEST_F(VendorDialogTest, HeadlessAndCancel) {
  qlt::ui::SetUi(nullptr);
  auto unit = std::make_shared<EmulatedMorvaAcq>();
  m_bus->Add(unit);
  CMorvaAcqDevice d(0);
  ASSERT_EQ(d.InitializeDevice(), qlt::kOk);
  EXPECT_EQ(unit->RequestCount(), 6u);
  qlt::ui::SetUi(m_ui);
  m_ui->QueueTextEntry(std::nullopt);
  EXPECT_EQ(d.ExerciseVendorCommand(), qlt::kOk);
  EXPECT_EQ(m_ui->Prompts(qlt::ui::ScriptedUi::Kind::kTextEntry).size(), 1u);
}

}  // namespace
