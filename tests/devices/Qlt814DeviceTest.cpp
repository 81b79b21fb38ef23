// The 24-bit unit driver against emulated units: identity and the channels-available word,
// the rate table and decimation over repeated starts, output blocks as the unit decodes them
// and their cache, word decoding with the trigger mark, stop, pause, sync and digital outputs.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "config/SettingsTestSupport.h"
#include "emulator/EmulatedBus.h"
#include "emulator/TestUnit.h"
#include "emulator/qlt814/EmulatedQlt814.h"
#include "platform/Clock.h"
#include "platform/Trace.h"
#include "platform/ui/ScriptedUi.h"
#include "platform/usb/UsbBackend.h"
#include "support/AcquisitionSupport.h"
#include "qltBase/config/AcquisitionSettings.h"
#include "qltBase/devices/qlt814/Qlt814Device.h"
#include "util/Status.h"

namespace {

using qlt::emu::ControlFault;
using qlt::emu::EmulatedQlt814;
using qlt::emu::Qlt814OutputBlock;

// Opens the driver's own operations to the tests.
class Qlt814Probe : public CQlt814Device {
 public:
  using CQlt814Device::BuildChannelTable;
  using CQlt814Device::CQlt814Device;
  using CQlt814Device::SendDacParameterBlock;
};

class Qlt814Test : public ::testing::Test {
 protected:
  void SetUp() override {
    m_ui = std::make_shared<qlt::ui::ScriptedUi>();
    qlt::ui::SetUi(m_ui);
    NewBus();
  }
  void TearDown() override {
    m_dev.reset();
    qlt::usb::SetBackend(nullptr);
    qlt::ui::SetUi(nullptr);
  }
  void NewBus() {
    m_dev.reset();
    m_bus = std::make_shared<qlt::emu::EmulatedBus>();
    qlt::usb::SetBackend(m_bus);
  }
  std::shared_ptr<EmulatedQlt814> AddUnit(const char* model = "QLT814") {
    auto unit = std::make_shared<EmulatedQlt814>(EmulatedQlt814::ProductIdOf(model));
    unit->SetPacing(qlt::emu::StreamPacing::kOnDemand);
    m_bus->Add(unit);
    return unit;
  }
  Qlt814Probe& Initialized() {
    m_dev = std::make_unique<Qlt814Probe>(0);
    EXPECT_EQ(m_dev->InitializeDevice(), qlt::kOk);
    return *m_dev;
  }
  Qlt814Probe& Opened() {
    Qlt814Probe& d = Initialized();
    EXPECT_EQ(d.CheckDevice(), qlt::kOk);
    return d;
  }
  static int Setup(CQlt814Device& d, double speed, uint64_t analogMask, uint32_t dacMask) {
    return qlt::test::SetUpAlone(d, speed, analogMask, dacMask);
  }
  // Pushes scans and lets the reader take them before the test reads.
  static void Push(EmulatedQlt814& unit, uint64_t scans) {
    ASSERT_TRUE(qlt::test::PushToReader(unit, scans, 4 * uint64_t(unit.WordsPerScan())));
  }
  std::vector<std::string> Logged() const {
    std::vector<std::string> texts;
    for (const auto& p : m_ui->Prompts(qlt::ui::ScriptedUi::Kind::kLog)) texts.push_back(p.text);
    return texts;
  }

  qlt::platform::ScopedVirtualClock m_clock;
  std::shared_ptr<qlt::ui::ScriptedUi> m_ui;
  std::shared_ptr<qlt::emu::EmulatedBus> m_bus;
  std::unique_ptr<Qlt814Probe> m_dev;
};

// ---- Identity and initialisation ----

TEST_F(Qlt814Test, ModelsChannelsAndTheInitialisationRequests) {
  struct Case {
    const char* model;
    int code;
    size_t inputs;
  };
  const Case cases[] = {{"QLT814", 7, 4},        {"QLT818", 8, 8},        {"QLT826", 9, 16},
                        {"Vantrel4_24T", 202, 4}, {"Vantrel8_24T", 203, 8}, {"Vantrel16_24T", 204, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    NewBus();
    auto unit = AddUnit(c.model);
    CQlt814Device& d = Initialized();
    EXPECT_EQ(d.m_model, c.code);
    EXPECT_EQ(d.m_modelName, c.model);
    EXPECT_EQ(d.m_serial, unit->SerialText());
    EXPECT_EQ(d.m_analogChannels.size(), c.inputs);
    EXPECT_EQ(d.m_dacChannels.size(), c.inputs);
    EXPECT_TRUE(d.m_digInChannels.empty());
    EXPECT_EQ(d.m_numDigitalOutputs, 8);
    EXPECT_EQ(d.m_bytesPerSample, 4);
    EXPECT_EQ(d.m_syncGroup, 1);
    EXPECT_EQ(d.m_analogChannels[0].m_modes.size(), 1u);
    EXPECT_EQ(d.m_dacChannels[0].m_settings.m_limits.m_limitFlags, 0x6D7Fu);
    EXPECT_FALSE(d.m_usb.IsOpen());
    EXPECT_TRUE(Logged().empty());  // every channel answered

    // Every request is vendor IN with 8 bytes, but the identity block's 64.
    for (const auto& r : unit->Requests()) {
      EXPECT_EQ(r.requestType, 0xC0);
      EXPECT_EQ(r.length, r.request == 0x00 ? 64 : 8) << int(r.request);
    }
    // One block per output, each carrying the all-channels layout and the record's levels.
    const auto blocks = unit->Blocks();
    ASSERT_EQ(blocks.size(), c.inputs);
    for (size_t i = 0; i < blocks.size(); ++i) {
      EXPECT_EQ(blocks[i].output, int(i));
      EXPECT_TRUE(blocks[i].framed);
      EXPECT_EQ(blocks[i].InputWord(), int(i));
      EXPECT_EQ(blocks[i].OutputWord(), int(c.inputs + i));
      EXPECT_EQ(blocks[i].wordsPerScan, 2 * c.inputs);
    }
  }
}

TEST_F(Qlt814Test, GainModelHasSevenModesWithTheirSettingCodes) {
  Qlt814Probe d(0);
  d.BuildChannelTable(206);
  EXPECT_EQ(d.m_modelName, "MALORN 9610");
  ASSERT_EQ(d.m_analogChannels.size(), 4u);
  const auto& modes = d.m_analogChannels[3].m_modes;
  const std::vector<std::pair<std::string, int>> expected = {{"Gain x1", 96},    {"Gain x10", 160},  {"Gain x100", 224},
                                                             {"Gain x1000", 192}, {"Bit2 x100", 226}, {"Bit3 x100", 228},
                                                             {"Bit4 x100", 232}};
  ASSERT_EQ(modes.size(), expected.size());
  for (size_t k = 0; k < modes.size(); ++k) {
    EXPECT_EQ(modes[k].m_modeLabel, expected[k].first);
    EXPECT_EQ(modes[k].m_settingCode, expected[k].second);
    EXPECT_EQ(modes[k].m_upperRaw, 805306368.0f);
    EXPECT_EQ(modes[k].m_lowerRaw, 268435456.0f);
  }
}

TEST_F(Qlt814Test, ChannelsAvailableWordIsInvertedAndOnlyLoggedWhenItDiffers) {
  struct Case {
    const char* model;
    uint16_t word;       // what the unit reports working (it sends the inverse)
    bool failRequest;    // the request fails: no byte arrives
    uint16_t expected;   // the word the driver takes
    const char* logged;  // nullptr: nothing logged
  };
  const Case cases[] = {
      {"Vantrel8_24T", 0x00FF, false, 0x00FF, nullptr},     // bytes 0x00 0xFF
      {"QLT814", 0x000F, false, 0x000F, nullptr},           // bytes 0xF0 0xFF
      {"QLT818", 0x00F7, false, 0x00F7, "Channels available f7"},
      {"QLT826", 0xFFFF, true, 0x0000, "Channels available 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    NewBus();
    m_ui->ClearPrompts();
    auto unit = AddUnit(c.model);
    unit->SetChannelsAvailable(c.word);
    if (c.failRequest) unit->FaultRequest(0x01, ControlFault::kFail);
    CQlt814Device& d = Initialized();
    if (!c.failRequest) {
      const auto r = unit->RequestsFor(0x01);
      ASSERT_EQ(r.size(), 1u);
      EXPECT_EQ(r[0].value, 0x0BF0);
      EXPECT_EQ(r[0].reply.at(0), uint8_t(~c.word & 0xFF));
    }
    const auto logged = Logged();
    if (c.logged == nullptr) {
      EXPECT_TRUE(logged.empty());
    } else {
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_EQ(logged[0], c.logged);
    }
    // Both masks take the word as read.
    for (size_t i = 0; i < 16; ++i) {
      EXPECT_EQ(d.m_enabledMask.test(i), ((c.expected >> i) & 1) != 0) << i;
      EXPECT_EQ(d.m_enabledMask.test(64 + i), ((c.expected >> i) & 1) != 0) << i;
    }
  }
}

TEST_F(Qlt814Test, ProbeAnswerDecidesTheScanSetupValue) {
  for (uint8_t answer : {uint8_t{0}, uint8_t{1}}) {
    NewBus();
    auto unit = AddUnit();
    unit->SetProbeAnswer(answer);
    CQlt814Device& d = Initialized();
    EXPECT_EQ(d.m_probeFlag, answer ? 0 : 1);
    ASSERT_EQ(Setup(d, 1000.0, 0x3, 0x1), qlt::kOk);
    ASSERT_EQ(d.PreStartSetup(nullptr), qlt::kOk);
    EXPECT_EQ(unit->ScanSetupValue(), answer ? 1 : 0);
    EXPECT_EQ(unit->ScanSetupWords(), 3);
  }
}

TEST_F(Qlt814Test, UnreadableIdentityAndForeignModel) {
  AddUnit()->FaultRequest(0x00, ControlFault::kZeroLength);
  m_dev = std::make_unique<Qlt814Probe>(0);
  EXPECT_EQ(m_dev->InitializeDevice(), qlt::kIdentityUnreadable);
  EXPECT_EQ(m_dev->m_model, -1);
  EXPECT_FALSE(m_dev->m_usb.IsOpen());

  NewBus();
  m_bus->Add(std::make_shared<qlt::emu::TestUnit>(0x0105));  // model 12, another family
  m_dev = std::make_unique<Qlt814Probe>(0);
  EXPECT_EQ(m_dev->InitializeDevice(), qlt::kNoUnit);
  EXPECT_EQ(m_dev->m_model, -1);
  EXPECT_EQ(m_dev->m_modelName, "None");
}

// ---- Rate table and decimation ----

TEST_F(Qlt814Test, RateTableAndDecimationStayTheSameOverRepeatedStarts) {
  struct Case {
    float speed;
    uint16_t code, period, divider;
    int decimation;
  };
  // The set-up's decimation is 1 in every case: the scan rate is the speed.
  const Case cases[] = {
      {5, 120, 20000, 39999, 1}, {10, 40, 10000, 999, 20}, {20, 40, 5000, 999, 10}, {50, 40, 2000, 999, 4},
      {100, 40, 1000, 1999, 1},  {200, 40, 500, 999, 1},   {500, 32, 200, 399, 1},  {1000, 24, 100, 199, 1},
      {2000, 16, 50, 99, 1},     {5000, 8, 20, 39, 1},     {300, 8, 333, 665, 1},
  };
  auto unit = AddUnit();
  CQlt814Device& d = Initialized();
  ASSERT_EQ(Setup(d, 1000.0, 0x1, 0x0), qlt::kOk);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.speed);
    d.m_speed = c.speed;
    d.m_setupDecimation = 1;
    d.m_decimation = 1;
    for (int start = 0; start < 3; ++start) {
      unit->ClearRequests();
      ASSERT_EQ(d.PreStartSetup(nullptr), qlt::kOk);
      EXPECT_EQ(d.m_filterCode, c.code);
      EXPECT_EQ(d.m_samplePeriod, c.period);
      EXPECT_EQ(d.m_decimation, c.decimation) << "start " << start;
      const auto req = unit->RequestsFor(0x09);
      ASSERT_EQ(req.size(), 1u);
      EXPECT_EQ(req[0].value, c.divider);
      EXPECT_EQ(req[0].index, 0xFFFE);  // only channel 0 is recorded
    }
    // The unit scans e times faster than the output rate.
    EXPECT_NEAR(unit->ScanRate(), 200000.0 / (c.divider + 1), 1e-9);
    // Bytes per second from the rate before oversampling.
    EXPECT_EQ(d.m_bytesPerSecond, int(4 * c.speed));
  }
}

TEST_F(Qlt814Test, SetUpDecimationIsTheBaseOfEveryStart) {
  AddUnit();
  CQlt814Device& d = Initialized();
  // Alone at 10 Hz the set-up oversamples 100 times: 1000 scans per second, no further factor.
  ASSERT_EQ(Setup(d, 10.0, 0x1, 0x0), qlt::kOk);
  ASSERT_EQ(d.m_decimation, 100);
  for (int start = 0; start < 2; ++start) {
    ASSERT_EQ(d.PreStartSetup(nullptr), qlt::kOk);
    EXPECT_EQ(d.m_decimation, 100);
    EXPECT_EQ(d.m_filterCode, 24);
    EXPECT_EQ(d.m_dividerWord, 199);
  }
  // A new set-up is taken as the new base.
  ASSERT_EQ(Setup(d, 2000.0, 0x1, 0x0), qlt::kOk);
  ASSERT_EQ(d.PreStartSetup(nullptr), qlt::kOk);
  EXPECT_EQ(d.m_decimation, 1);
  EXPECT_EQ(d.m_filterCode, 16);
}

// ---- Output blocks ----

TEST_F(Qlt814Test, BlockLayoutBytesFollowTheEnabledChannels) {
  auto unit = AddUnit("QLT826");
  CQlt814Device& d = Initialized();
  // Inputs 0 and 2 and output 2: the unit's scan is input 0, input 2, output 2.
  ASSERT_EQ(Setup(d, 1000.0, 0x5, 0x4), qlt::kOk);
  unit->ClearBulkOut();
  ASSERT_EQ(d.PreStartSetup(nullptr), qlt::kOk);
  const auto out2 = unit->LastBlock(2);
  ASSERT_TRUE(out2);
  const auto raw = unit->BulkOut();
  ASSERT_EQ(raw.size(), 16u);
  EXPECT_EQ(raw[2].data[43], 254);
  EXPECT_EQ(raw[2].data[44], 253);
  EXPECT_EQ(raw[2].data[45], 253);
  EXPECT_EQ(raw[0].data[0], 16);
  EXPECT_EQ(raw[15].data[0], 31);
  for (const auto& r : raw) EXPECT_EQ(r.pipe, EmulatedQlt814::kOutPipe);
  EXPECT_EQ(unit->InputWord(0), 0);
  EXPECT_EQ(unit->InputWord(1), -1);
  EXPECT_EQ(unit->InputWord(2), 1);
  EXPECT_EQ(unit->WordsPerScan(), 3u);
  EXPECT_EQ(unit->DisabledChannels(), 0xFFFA);
}

TEST_F(Qlt814Test, NeutralBlockBeforeTheStart) {
  auto unit = AddUnit();
  CQlt814Device& d = Initialized();
  ASSERT_EQ(Setup(d, 1000.0, 0xF, 0xF), qlt::kOk);
  CDacChannelSettings& s = d.m_dacChannels[1].m_settings;
  s.m_waveform = kDacPulse;
  s.m_amplitude = 3.0f;
  s.m_pulseCount = 7;
  ASSERT_EQ(d.PreStartSetup(nullptr), qlt::kOk);
  const auto b = unit->LastBlock(1);
  ASSERT_TRUE(b);
  for (uint16_t level : {b->offLevel, b->amplitude, b->auxLevel, b->holdingLevel, b->holdingLevel2})
    EXPECT_EQ(level, 0x7FFF);
  EXPECT_EQ(b->widthTicks, 2);
  EXPECT_EQ(b->intervalTicks, 2);
  EXPECT_EQ(b->delayTicks, 2);
  EXPECT_EQ(b->count1, 1);
  EXPECT_EQ(b->count2, 1);
  EXPECT_EQ(b->risingStep, 0);
  EXPECT_EQ(b->mode, 8);
  EXPECT_EQ(b->samplePeriod, 100);
  EXPECT_EQ(b->filterCode, 24);
  EXPECT_TRUE(b->framed);
  EXPECT_TRUE(b->reservedZero);
}

TEST_F(Qlt814Test, RecordBlocksAsTheUnitDecodesThem) {
  struct Case {
    const char* name;
    int waveform;
    float amplitude, stopAmplitude, pulseWidth, interval, preTime;
    int pulseCount;
    uint8_t mode;
    uint16_t width, intervalTicks, delay, amplitudeCode, holding, count1, count2, pre;
    int32_t rising, falling;
  };
  // One tick is a quarter of the 40 us time step: 10 us; width and interval count half ticks.
  // The record raises a repeat delay below the time step to one step: 4 ticks.
  const Case cases[] = {
      {"pulse", 1, 2.0f, 0.0f, 0.001f, 0.01f, 0.0f, 3, 8, 50, 500, 4, 39321, 32767, 3, 1, 0, 0, 0},
      {"step", 4, 0.0f, 1.0f, 0.01f, 0.01f, 0.005f, 5, 8, 500, 500, 4, 32767, 32767, 5, 1, 500, 209712, 209712},
      {"constant", 3, -1.0f, 0.0f, 1.0f, 0.0f, 0.0f, 1, 8 | 4, 50000, 0, 4, 29490, 29490, 1, 1, 0, 0, 0},
      // 3000 steps from 0 V to 5 V: the increment to the nearest 1/256 code (5 V x 3276.75
      // x 256 / 2999 = 1398.55), the first level taken back so that the last step plays 5 V
      // (49151.25) within a code: 32762 x 256 + 2999 x 1399 = 49151.07 codes; the start lies
      // what the increment misses (5 codes) below 0 V.
      {"long step", 4, 0.0f, 5.0f, 0.001f, 0.0f, 0.0f, 3000, 8 | 4, 50, 0, 4, 32762, 32767, 3000, 1, 0, 1399, 1399},
      // Off is the record every output starts with: its block is already in the cache.
      {"off", 0, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 1, 4, 50000, 0, 4, 32767, 32767, 1, 1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewBus();
    auto unit = AddUnit();
    Qlt814Probe& d = Opened();
    CDacChannelSettings& s = d.m_dacChannels[0].m_settings;
    s.m_waveform = c.waveform;
    s.m_amplitude = c.amplitude;
    s.m_stopAmplitude = c.stopAmplitude;
    s.m_pulseWidth = c.pulseWidth;
    s.m_interval = c.interval;
    s.m_preTime = c.preTime;
    s.m_pulseCount = c.pulseCount;
    unit->ClearBulkOut();
    ASSERT_EQ(d.StartDacs(1, 1, false), qlt::kOk);
    const auto b = unit->LastBlock(0);
    ASSERT_TRUE(b);
    EXPECT_EQ(unit->BulkOut().size(), c.waveform == kDacOff ? 0u : 1u);
    EXPECT_EQ(b->mode, c.mode);
    EXPECT_EQ(b->timeFactor, 1);
    EXPECT_EQ(b->timeFactor2, 1);
    EXPECT_EQ(b->widthTicks, c.width);
    EXPECT_EQ(b->intervalTicks, c.intervalTicks);
    EXPECT_EQ(b->delayTicks, c.delay);
    EXPECT_EQ(b->amplitude, c.amplitudeCode);
    EXPECT_EQ(b->holdingLevel, c.holding);
    EXPECT_EQ(b->holdingLevel2, c.holding);
    EXPECT_EQ(b->count1, c.count1);
    EXPECT_EQ(b->count2, c.count2);
    EXPECT_EQ(b->preTicks, c.pre);
    EXPECT_EQ(b->risingStep, c.rising);
    EXPECT_EQ(b->fallingStep, c.falling);
    EXPECT_TRUE(b->reservedZero);
    // The fire request names output 0 only.
    const auto fire = unit->RequestsFor(0x05);
    ASSERT_EQ(fire.size(), 1u);
    EXPECT_EQ(fire[0].value, 1);
    EXPECT_EQ(fire[0].index, 0xFFFE);
    EXPECT_NEAR(unit->OutputVolts(0), Qlt814OutputBlock::LevelVolts(c.holding), 1e-9);
  }
}

TEST_F(Qlt814Test, UnchangedBlockIsOnlyFiredAgain) {
  auto unit = AddUnit();
  Qlt814Probe& d = Opened();
  CDacChannelSettings& s = d.m_dacChannels[2].m_settings;
  s.m_waveform = kDacConstant;
  s.m_amplitude = 2.5f;
  unit->ClearBulkOut();
  unit->ClearRequests();
  ASSERT_EQ(d.StartDacs(0x4, 1, false), qlt::kOk);
  ASSERT_EQ(d.StartDacs(0x4, 1, false), qlt::kOk);
  EXPECT_EQ(unit->BulkOut().size(), 1u);
  EXPECT_EQ(unit->RequestsFor(0x05).size(), 2u);
  EXPECT_EQ(unit->FireCount(2), 2u);
  EXPECT_NEAR(unit->OutputVolts(2), 2.5, 0.001);

  // A changed level is written again; bits past the unit's outputs are ignored.
  s.m_amplitude = -4.0f;
  ASSERT_EQ(d.StartDacs(0xFFF4, 1, false), qlt::kOk);
  EXPECT_EQ(unit->BulkOut().size(), 2u);
  EXPECT_EQ(unit->RequestsFor(0x05).back().index, 0xFFFB);
  EXPECT_NEAR(unit->OutputVolts(2), -4.0, 0.001);

  // A failed write leaves the cache alone: the same block goes out once the unit is back.
  s.m_amplitude = 1.0f;
  unit->Unplug();
  EXPECT_EQ(d.SendDacParameterBlock(2, false), qlt::kBulkWriteFailed);
  unit->Replug();
  // Plugged in again it is a new unit, gone to the link until the unit is found again.
  ASSERT_EQ(d.CheckDevice(), qlt::kNoUnit);
  ASSERT_EQ(d.m_usb.FindUsbDev(0, true), d.m_model);
  ASSERT_EQ(d.CheckDevice(), qlt::kOk);
  ASSERT_EQ(d.SendDacParameterBlock(2, false), qlt::kOk);
  EXPECT_EQ(unit->BulkOut().size(), 3u);
  EXPECT_EQ(d.SendDacParameterBlock(4, false), qlt::kOutputIndexRange);
  EXPECT_EQ(d.SendDacParameterBlock(-1, false), qlt::kOutputIndexRange);

  // With an empty mask nothing is written and no fire request goes out.
  const size_t fires = unit->RequestsFor(0x05).size();
  ASSERT_EQ(d.StartAcquisition(false), qlt::kOk);
  EXPECT_EQ(unit->BulkOut().size(), 3u);
  EXPECT_EQ(unit->RequestsFor(0x05).size(), fires);
  EXPECT_EQ(d.Stop(), qlt::kOk);
}

TEST_F(Qlt814Test, OutputChangeFiresSteppedOutputsInOneRequest) {
  auto unit = AddUnit();
  Qlt814Probe& d = Opened();
  for (int i : {1, 2, 3}) {
    d.m_dacChannels[size_t(i)].m_settings.m_waveform = kDacConstant;
    d.m_dacChannels[size_t(i)].m_settings.m_amplitude = 1.0f;
  }
  unit->ClearRequests();
  OutputChangeRequest r(4 + 4, 0);
  r[2] = 0x81;
  r[3] = 0xFFFFFFFFu;
  r[4 + 1] = CDacChannelSettings::kStepFire | CDacChannelSettings::kStepAmplitudeUp;
  r[4 + 3] = CDacChannelSettings::kStepFire;
  r[4 + 2] = CDacChannelSettings::kStepStop;
  ASSERT_EQ(d.ChangeOutputSetting(r), qlt::kOk);
  const auto fire = unit->RequestsFor(0x05);
  ASSERT_EQ(fire.size(), 1u);
  EXPECT_EQ(fire[0].index, uint16_t(~0xA));
  const auto stop = unit->RequestsFor(0x03);
  ASSERT_EQ(stop.size(), 1u);
  EXPECT_EQ(stop[0].value, uint16_t(~0x4));
  EXPECT_EQ(stop[0].index, uint16_t(~0x4));
  EXPECT_NEAR(unit->OutputVolts(1), 1.1, 0.001);
  EXPECT_NEAR(unit->OutputVolts(3), 1.0, 0.001);
  EXPECT_EQ(unit->DigitalOutputs(), 0x81);
}

// ---- Reading ----

TEST_F(Qlt814Test, WordsDecodeWithSignTriggerAndOutputLevel) {
  auto unit = AddUnit();
  Qlt814Probe& d = Initialized();
  // Inputs 0 and 2 and output 2 at 1000 Hz: no decimation, each value one word calibrated.
  ASSERT_EQ(Setup(d, 1000.0, 0x5, 0x4), qlt::kOk);
  d.m_dacChannels[2].m_settings.m_waveform = kDacConstant;
  d.m_dacChannels[2].m_settings.m_amplitude = -2.5f;
  ASSERT_EQ(d.PreStartSetup(nullptr), qlt::kOk);
  ASSERT_EQ(d.StartAcquisition(true), qlt::kOk);
  unit->SetTrigger(123);
  unit->SetTrigger(400);
  Push(*unit, 1000);

  // A whole second: input 0 runs through its negative half as well.
  std::vector<float> out(3 * 1000);
  int scans = 1000, marker = -1, keep = 1;
  std::string mark;
  ASSERT_EQ(d.ReadData(out.data(), int(out.size()), &scans, &marker, &keep, &mark), qlt::kOk);
  ASSERT_EQ(scans, 1000);
  for (int s = 0; s < scans; ++s) {
    const double t = s / 1000.0;
    ASSERT_NEAR(out[size_t(3 * s)], EmulatedQlt814::SignalVolts(0, t), 1e-4) << s;
    ASSERT_NEAR(out[size_t(3 * s + 1)], EmulatedQlt814::SignalVolts(2, t), 1e-4) << s;
    // An output channel reports the largest level since its last value, from 0 when new.
    if (s > 0) {
      ASSERT_NEAR(out[size_t(3 * s + 2)], -2.5, 0.001) << s;
    }
  }
  EXPECT_LT(*std::min_element(out.begin(), out.end()), -0.99f);
  // The first marked scan, not the later one.
  EXPECT_EQ(marker, 123);
  EXPECT_EQ(mark, "Trigger ");

  // A caller whose marker is already set keeps it; a read without a mark leaves it alone.
  unit->SetTrigger(1005);
  Push(*unit, 10);
  scans = 10;
  marker = 7;
  ASSERT_EQ(d.ReadData(out.data(), int(out.size()), &scans, &marker, &keep, &mark), qlt::kOk);
  EXPECT_EQ(marker, 7);
  Push(*unit, 10);
  scans = 10;
  marker = -1;
  mark.clear();
  ASSERT_EQ(d.ReadData(out.data(), int(out.size()), &scans, &marker, &keep, &mark), qlt::kOk);
  EXPECT_EQ(marker, -1);
  EXPECT_TRUE(mark.empty());
  EXPECT_EQ(d.Stop(), qlt::kOk);
}

TEST_F(Qlt814Test, TriggerMarksTheOutputScanUnderDecimation) {
  auto unit = AddUnit();
  Qlt814Probe& d = Initialized();
  ASSERT_EQ(Setup(d, 1000.0, 0x1, 0x0), qlt::kOk);
  // 50 Hz from a set-up without oversampling: the unit scans at 200 Hz, four scans an output.
  d.m_speed = 50.0f;
  ASSERT_EQ(d.PreStartSetup(nullptr), qlt::kOk);
  ASSERT_EQ(d.m_decimation, 4);
  ASSERT_EQ(d.StartAcquisition(false), qlt::kOk);
  unit->SetTrigger(4 * 9 + 3);  // the last hardware scan of output scan 9
  Push(*unit, 4 * 20);
  std::vector<float> out(20);
  int scans = 20, marker = -1, keep = 1;
  std::string mark;
  ASSERT_EQ(d.ReadData(out.data(), int(out.size()), &scans, &marker, &keep, &mark), qlt::kOk);
  ASSERT_EQ(scans, 20);
  EXPECT_EQ(marker, 9);
  EXPECT_EQ(d.Stop(), qlt::kOk);
}

TEST_F(Qlt814Test, ReadsStayInsideTheWorkBufferWhenTheUnitOversamples) {
  auto unit = AddUnit();
  Qlt814Probe& d = Initialized();
  // The set-up sizes the work buffer for no decimation; 10 Hz then oversamples 20 times.
  ASSERT_EQ(Setup(d, 1000.0, 0x1, 0x0), qlt::kOk);
  d.m_speed = 10.0f;
  ASSERT_EQ(d.PreStartSetup(nullptr), qlt::kOk);
  ASSERT_EQ(d.m_decimation, 20);
  const int fits = int(d.m_workBufferBytes / (4 * 20));
  ASSERT_LT(fits, 7000);
  ASSERT_EQ(d.StartAcquisition(false), qlt::kOk);
  Push(*unit, 20 * 7000);
  std::vector<float> out(7000);
  int scans = 7000, marker = -1, keep = 1;
  ASSERT_EQ(d.ReadData(out.data(), int(out.size()), &scans, &marker, &keep, nullptr), qlt::kOk);
  EXPECT_EQ(scans, fits);
  // The rest follows in the next read.
  scans = 7000;
  ASSERT_EQ(d.ReadData(out.data(), int(out.size()), &scans, &marker, &keep, nullptr), qlt::kOk);
  EXPECT_EQ(scans, 7000 - fits);
  EXPECT_EQ(d.Stop(), qlt::kOk);
}

// ---- Stop, pause, sync, digital outputs ----

TEST_F(Qlt814Test, StopSendsItsSequenceAndAFailureKeepsTheWorkBuffer) {
  auto unit = AddUnit();
  CQlt814Device& d = Initialized();
  ASSERT_EQ(Setup(d, 1000.0, 0x3, 0), qlt::kOk);
  ASSERT_EQ(d.CheckDevice(), qlt::kOk);
  ASSERT_EQ(d.SetDigitalOutputs(0x1F3), qlt::kOk);
  EXPECT_EQ(unit->DigitalOutputs(), 0xF3);
  EXPECT_EQ(d.m_digitalOutputs, 0xF3);
  unit->ClearRequests();
  ASSERT_EQ(d.Stop(), qlt::kOk);
  std::vector<std::pair<int, int>> order;
  for (const auto& r : unit->Requests()) order.emplace_back(r.request, r.value);
  const std::vector<std::pair<int, int>> expected = {{0x07, 0}, {0x0A, 0}, {0x03, 0}, {0x0D, 0}, {0x0C, 0}};
  EXPECT_EQ(order, expected);
  EXPECT_EQ(d.m_workBuffer, nullptr);
  EXPECT_TRUE(d.m_usb.IsOpen());  // the link stays open

  ASSERT_EQ(Setup(d, 1000.0, 0x3, 0), qlt::kOk);
  unit->FaultRequest(0x03, ControlFault::kFail);
  EXPECT_EQ(d.Stop(), qlt::kRequestFailed);
  EXPECT_NE(d.m_workBuffer, nullptr);
  EXPECT_EQ(d.StopRecording(), 1);
  unit->FaultRequest(0x0A, ControlFault::kZeroLength);
  EXPECT_EQ(d.StopRecording(), 0);

  d.m_usb.CloseUsbDev();
  EXPECT_EQ(d.SetDigitalOutputs(1), qlt::kNotOpen);
  EXPECT_EQ(d.StopDacs(1), qlt::kOk);
  EXPECT_EQ(d.StartDacs(1, 1, false), qlt::kOk);
}

TEST_F(Qlt814Test, StopDacsAndPauseResume) {
  auto unit = AddUnit();
  CQlt814Device& d = Initialized();
  ASSERT_EQ(Setup(d, 1000.0, 0x3, 0x1), qlt::kOk);
  ASSERT_EQ(d.PreStartSetup(nullptr), qlt::kOk);
  ASSERT_EQ(d.StartAcquisition(false), qlt::kOk);
  unit->ClearRequests();
  EXPECT_EQ(d.StopDacs(0x5), qlt::kOk);
  ASSERT_EQ(unit->RequestsFor(0x03).size(), 1u);
  EXPECT_EQ(unit->RequestsFor(0x03)[0].value, 0xFFFA);
  EXPECT_EQ(unit->RequestsFor(0x03)[0].index, 0xFFFA);

  unit->ClearRequests();
  EXPECT_EQ(d.PauseSampling(), qlt::kOk);
  EXPECT_TRUE(d.m_usb.m_paused.load());
  EXPECT_FALSE(unit->Sampling());
  std::vector<int> order;
  for (const auto& r : unit->Requests()) order.push_back(r.request);
  EXPECT_EQ(order, (std::vector<int>{0x0A, 0x03}));
  EXPECT_EQ(d.ResumeSampling(), qlt::kOk);
  const auto start = unit->RequestsFor(0x09);
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].value, 199);
  EXPECT_EQ(start[0].index, 0xFFFC);
  EXPECT_TRUE(unit->Sampling());
  EXPECT_FALSE(d.m_usb.m_paused.load());
  unit->FaultRequest(0x03, ControlFault::kFail);
  EXPECT_EQ(d.PauseSampling(), qlt::kRequestFailed);
  EXPECT_EQ(d.Stop(), qlt::kOk);
}

TEST_F(Qlt814Test, SyncRequestsAndAReplyThatNeverCame) {
  auto unit = AddUnit();
  CQlt814Device& d = Initialized();
  unit->SetSyncInput(true);
  unit->ClearRequests();
  EXPECT_TRUE(d.SetupSync(true, true, false));
  EXPECT_EQ(unit->SyncOutput(), 3);
  EXPECT_EQ(unit->RequestsFor(0x0C).at(0).value, 3);
  EXPECT_TRUE(d.SetupSync(true, false, false));
  EXPECT_EQ(unit->SyncOutput(), 1);
  // A query sends no sync setting and asks with value 0.
  unit->ClearRequests();
  EXPECT_TRUE(d.SetupSync(true, true, true));
  EXPECT_TRUE(unit->RequestsFor(0x0D).empty());
  EXPECT_EQ(unit->RequestsFor(0x0C).at(0).value, 0);
  // An answer without bytes reads as no sync signal, whatever the last answer was.
  unit->FaultRequest(0x0C, ControlFault::kZeroLength);
  EXPECT_FALSE(d.SetupSync(false, true, true));
  unit->SetSyncInput(false);
  EXPECT_FALSE(d.SetupSync(false, true, true));
}

TEST_F(Qlt814Test, TraceLinesOfAnAcquisition) {
  settings_test::TempDir dir;
  const std::string path = dir.Write("trace.txt", "");
  qlt::platform::SetTraceLogPath(path);
  AddUnit();
  CQlt814Device& d = Initialized();
  ASSERT_EQ(Setup(d, 1000.0, 0x3, 0), qlt::kOk);
  ASSERT_EQ(d.PreStartSetup(nullptr), qlt::kOk);
  ASSERT_EQ(d.StartAcquisition(true), qlt::kOk);
  ASSERT_EQ(d.Stop(), qlt::kOk);
  qlt::platform::SetTraceLogPath("");

  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  std::string mine;
  std::istringstream lines(all.str());
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("CQlt814Device", 0) == 0) mine += line + "\n";
  EXPECT_EQ(mine,
            "CQlt814Device::Stop() entered\n"
            "CQlt814Device::PreStartSetup() entered\n"
            "CQlt814Device::SetInputMode() entered\n"
            "CQlt814Device::StartAcquisition() entered\n"
            "CQlt814Device::StartDacs: dac_fire = 65535 \n"
            "CQlt814Device::Stop() entered\n");
}

}  // namespace
