#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/ScriptedUi.h"
#include "qltBase/config/AcquisitionSettings.h"
#include "qltBase/core/Device.h"
#include "support/TestDevices.h"
#include "util/BitSet.h"
#include "util/Status.h"

namespace {

using qlt::test::CTestDevice;
using qlt::ui::ScriptedUi;

// A unit without a link: `analog` inputs, `dacs` outputs, alone in the sync order.
std::unique_ptr<CTestDevice> MakeUnit(int analog, int dacs = 0, int digIn = 0, int digOut = 0) {
  auto d = std::make_unique<CTestDevice>(-1);
  d->BuildChannels(analog, dacs, digIn, digOut);
  d->m_modelName = "QLT610";
  d->m_serial = "B0123";
  return d;
}

// Settings with every analog input of the unit enabled and enough records.
CAcquisitionSettings SettingsFor(CDevice& d, uint64_t analogMask, double speed) {
  CAcquisitionSettings s;
  d.GetAcquisitionSettings(s);
  s.m_analogMask = analogMask;
  s.m_samplingSpeed = speed;
  return s;
}

struct DecimationCase {
  bool alone;
  float oversample;
  float chained;
  double speed;
  int expected;
};

TEST(DeviceSetupTest, DecimationFromTheHardwareRates) {
  const DecimationCase cases[] = {
      {true, 100000, 20000, 100, 200},   // 1000 from the first rate, then 200 (>= 100)
      {true, 100000, 20000, 1000, 100},  // the chained quotient 20 is below 100
      {false, 100000, 20000, 3000, 6},   // in a chain: int(6.66)
      {true, 0, 0, 100, 1},              // no oversampling
      {false, 100000, 50, 100, 1},       // chained rate not above the speed
      {true, 50, 20000, 100, 1},         // alone, own rate not above the speed: no chained quotient
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.speed);
    auto d = MakeUnit(1);
    d->m_oversampleRate = c.oversample;
    d->m_chainedOversampleRate = c.chained;
    d->m_maxSpeed = 1e6f;
    d->m_isFirst = true;
    d->m_isLast = c.alone;
    CAcquisitionSettings s = SettingsFor(*d, 1, c.speed);
    ASSERT_EQ(d->DeviceSetup(s, c.alone ? 1 : 2), qlt::kOk);
    EXPECT_EQ(d->m_decimation, c.expected);
    const CAnalogInChannel& ch = d->m_analogChannels[0];
    EXPECT_FLOAT_EQ(ch.m_outRate, static_cast<float>(c.speed));
    EXPECT_FLOAT_EQ(ch.m_hwRate, static_cast<float>(c.expected * c.speed));
  }
}

struct AggregateCase {
  float maxSpeed;
  int enabled;
  float expectedMax;
};

TEST(DeviceSetupTest, AggregateRuleRaisesTheMaximumToAnAllowedSpeed) {
  const AggregateCase cases[] = {
      {10000, 4, 100000},   // 400000 / 4 is an entry
      {10000, 3, 100000},   // 133333 lies between 100000 and 200000
      {10000, 7, 50000},    // 57142
      {200000, 4, 200000},  // 800000 is not below the total: unchanged
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.enabled);
    auto d = MakeUnit(8);
    d->m_maxSpeed = c.maxSpeed;
    CAcquisitionSettings s = SettingsFor(*d, (1ull << c.enabled) - 1, 100);
    ASSERT_EQ(d->DeviceSetup(s, 1), qlt::kOk);
    EXPECT_EQ(d->m_numEnabled, c.enabled);
    EXPECT_FLOAT_EQ(d->m_maxSpeed, c.expectedMax);
  }
}

struct ClampCase {
  bool aggregate;
  uint64_t analogMask;
  uint32_t dacMask;
  double speed;
  double expected;
};

TEST(DeviceSetupTest, SpeedIsClampedToTheUnitsLimitInTheSettings) {
  const ClampCase cases[] = {
      {false, 0xF, 0, 200000, 100000},
      {true, 0xF, 0, 200000, 25000},  // shared by 4 analog inputs
      {false, 0xF, 0, 5000, 5000},
      {true, 0, 0x1, 200000, 100000},  // no analog input enabled: the whole limit, no division
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    auto d = MakeUnit(4, 1);
    d->m_maxSpeed = 100000;
    d->m_maxSpeedIsAggregate = c.aggregate;
    CAcquisitionSettings s = SettingsFor(*d, c.analogMask, c.speed);
    s.m_dacMask = c.dacMask;
    ASSERT_EQ(d->DeviceSetup(s, 1), qlt::kOk);
    EXPECT_DOUBLE_EQ(s.m_samplingSpeed, c.expected);
    EXPECT_FLOAT_EQ(d->m_speed, static_cast<float>(c.expected));
  }
}

// Slow speeds make large frames (high decimation); the work buffer holds no more frames than
// one read can take out of the ring, so it does not grow as the speed falls.
TEST(DeviceSetupTest, WorkBufferIsBoundedByTheRing) {
  const struct {
    double speed;
    int frameBytes;
    int frames;
  } cases[] = {
      {0.5, 16 * 2 * 2000, int(CUSB::RING_BYTES / (16 * 2 * 2000))},
      {0.1, 16 * 2 * 10000, int(CUSB::RING_BYTES / (16 * 2 * 10000))},
      {0.0005, 16 * 2 * 2000000, 1},  // a frame larger than the ring: one frame
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.speed);
    auto d = MakeUnit(16);
    d->m_oversampleRate = 1000;
    d->m_maxSpeed = 100000;
    CAcquisitionSettings s = SettingsFor(*d, 0xFFFF, c.speed);
    ASSERT_EQ(d->DeviceSetup(s, 1), qlt::kOk);
    EXPECT_EQ(d->m_usb.m_bytesPerFrame, c.frameBytes);
    EXPECT_EQ(d->m_workBufferFrames, c.frames);
    EXPECT_EQ(d->m_workBufferBytes, size_t(c.frameBytes) * size_t(c.frames) + 128u);
  }
}

TEST(DeviceSetupTest, FrameSizeAndZeroedWorkBuffer) {
  auto d = MakeUnit(3);
  d->m_oversampleRate = 1000;  // decimation 10 at 100 Hz
  CAcquisitionSettings s = SettingsFor(*d, 0x7, 100);
  ASSERT_EQ(d->DeviceSetup(s, 1), qlt::kOk);
  EXPECT_EQ(d->m_decimation, 10);
  EXPECT_EQ(d->m_usb.m_bytesPerFrame, 60);
  EXPECT_EQ(d->m_workBufferBytes, 60u * 131071u + 128u);
  EXPECT_EQ(d->m_workBufferFrames, CDevice::kWorkBufferFrames);
  ASSERT_TRUE(d->m_workBuffer);
  const uint8_t* b = d->m_workBuffer.get();
  EXPECT_TRUE(std::all_of(b, b + d->m_workBufferBytes, [](uint8_t v) { return v == 0; }));
  d->FreeWorkBuffer();
  EXPECT_FALSE(d->m_workBuffer);
  EXPECT_EQ(d->m_workBufferFrames, 0);
}

TEST(DeviceSetupTest, EnabledChannelsModesTitlesAndMasks) {
  auto d = MakeUnit(4, 2, 1, 2);
  ChannelModeSpec mv{1, -1, 1, 65535, -1, 0, 1, "mV", "Millivolts", 7};
  d->m_analogChannels[2].AddBasicMode(mv);  // mode 1 of input 2
  CAcquisitionSettings s = SettingsFor(*d, 0xF4, 100);  // inputs 2 and 4..7 (4..7 absent)
  s.m_dacMask = 0x6;                                    // output 1, and 2 (absent)
  s.m_digInMask = 0x1;
  s.m_analogInputSettings[2].m_modeIndex = 1;
  ASSERT_EQ(d->DeviceSetup(s, 1), qlt::kOk);

  EXPECT_EQ(d->m_numAnalogEnabled, 1);
  EXPECT_EQ(d->m_numDacEnabled, 1);
  EXPECT_EQ(d->m_numDigInEnabled, 1);
  EXPECT_EQ(d->m_numEnabled, 3);
  EXPECT_TRUE(d->m_enabled);
  EXPECT_TRUE(d->m_enabledMask.test(2));
  EXPECT_TRUE(d->m_enabledMask.test(64 + 1));
  EXPECT_TRUE(d->m_enabledMask.test(96));
  EXPECT_EQ(d->m_enabledMask.count(), 3u);
  ASSERT_EQ(d->m_activeAnalog.size(), 1u);
  EXPECT_EQ(d->m_activeAnalog[0], &d->m_analogChannels[2]);
  EXPECT_EQ(d->m_analogChannels[2].m_modeIndex, 1);
  EXPECT_EQ(s.m_analogInputSettings[2].m_title, "Raw Ch 3");
  EXPECT_EQ(s.m_analogInputSettings[2].m_rawUnits, "mV");
  EXPECT_EQ(s.m_dacOutputSettings[1].m_title, "Stim 2");
  EXPECT_EQ(s.m_digitalInputSettings[0].m_title, "Dig. Input 1");
  EXPECT_EQ(s.m_digitalInputSettings[0].m_rawUnits, "#");
  // The last unit leaves only bits of channels that exist.
  EXPECT_EQ(s.m_analogMask, 0x4u);
  EXPECT_EQ(s.m_dacMask, 0x2u);
  EXPECT_EQ(s.m_deviceName, "QLT610");
  EXPECT_EQ(s.m_deviceSerial, "B0123");
  // The anti-alias cutoff is the output rate's Nyquist frequency.
  EXPECT_FLOAT_EQ(d->m_analogChannels[2].m_cutoff, 0.5f);
}

// A channel whose record names no mode records in the mode it has, rebuilt at every start
// for that start's rate: the mode's low-pass of 10 takes the anti-alias cutoff to
// 10 / (2 rate), so a unit step through the channel rises over the same time at either rate,
// not at once and not ten times slower after a second start at a tenfold rate.
TEST(DeviceSetupTest, CurrentModeIsRebuiltForEachStartsRate) {
  auto d = MakeUnit(1);
  CAnalogInChannel& ch = d->m_analogChannels[0];
  ch.ClearModes(nullptr, nullptr);
  ChannelModeSpec identity{10, -10, 1, 1, -1, -1, 1, "V", "Filtered", 0};
  ch.AddMode(identity, "V", "Filtered", 0, 10, 0, 4);  // built at the channel's initial rate
  d->m_maxSpeed = 1e6f;
  std::vector<float> tenthOfASecond;
  for (const double speed : {100.0, 1000.0}) {
    SCOPED_TRACE(speed);
    CAcquisitionSettings s = SettingsFor(*d, 1, speed);
    s.m_analogInputSettings[0].m_modeIndex = -1;
    ASSERT_EQ(d->DeviceSetup(s, 1), qlt::kOk);
    ASSERT_EQ(d->m_decimation, 1);
    EXPECT_EQ(ch.m_modeIndex, 0);
    EXPECT_FLOAT_EQ(ch.m_cutoff, static_cast<float>(10.0 / (2.0 * speed)));
    ch.AddRawValue(0.0f);  // the first sample primes the filter
    ch.GetValue();
    float y = 0.0f;
    for (int n = 0; n < static_cast<int>(speed) / 10; ++n) {
      ch.AddRawValue(1.0f);
      y = static_cast<float>(ch.GetValue());
      if (n == 0) {
        EXPECT_LT(y, 0.05f);
      }
    }
    EXPECT_LT(y, 0.95f);
    tenthOfASecond.push_back(y);
  }
  // The same low-pass sampled at either rate: the discretisations differ by a few hundredths.
  EXPECT_NEAR(tenthOfASecond[0], tenthOfASecond[1], 0.05);
}

TEST(DeviceSetupTest, NoChannelEnabledFailsOnlyWhenAlone) {
  auto d = MakeUnit(2);
  CAcquisitionSettings s = SettingsFor(*d, 0, 100);
  EXPECT_EQ(d->DeviceSetup(s, 1), qlt::kNoChannelEnabled);
  EXPECT_FALSE(d->m_enabled);
  s.m_deviceName.clear();
  EXPECT_EQ(d->DeviceSetup(s, 2), qlt::kOk);
  EXPECT_FALSE(d->m_enabled);
  EXPECT_EQ(s.m_deviceName, "QLT610:");
}

TEST(DeviceSetupTest, SpeedThatIsNotAPositiveNumberIsRejected) {
  for (double speed : {0.0, -100.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(speed);
    auto d = MakeUnit(2);
    d->m_oversampleRate = 100000;
    CAcquisitionSettings s = SettingsFor(*d, 0x3, speed);
    EXPECT_EQ(d->DeviceSetup(s, 1), qlt::kSettingsUnreadable);
    EXPECT_FALSE(d->m_enabled);
    EXPECT_FALSE(d->m_workBuffer);
  }
}

// A speed so low that a frame passes the link's 32-bit field is an unusable setting.
TEST(DeviceSetupTest, FrameTooLargeForTheLinkGives16) {
  auto d = MakeUnit(2);
  d->m_oversampleRate = 1e9f;  // decimation 1e9 at 1 Hz
  d->m_maxSpeed = 1e6f;
  d->m_bytesPerSample = 4;
  CAcquisitionSettings s = SettingsFor(*d, 0x3, 1);
  EXPECT_EQ(d->DeviceSetup(s, 1), qlt::kSettingsUnreadable);
  EXPECT_FALSE(d->m_workBuffer);
  EXPECT_EQ(d->m_workBufferFrames, 0);
}

// Settings the set-up refuses. An enabled channel without its record (an archive made for fewer
// channels than the unit has, with their bits set: the unit would stream a channel the host does
// not count in its scan) gives 16. A recorded input or output read-back whose record asks a mode
// outside the channel's list gives 22 before anything changes: the archive's modes 5, 99 and -3
// (indexes 4, 98 and -4) of a channel with one mode, or its mode 2 of an output read-back.
TEST(DeviceSetupTest, RefusedSettings) {
  struct {
    const char* kind;
    uint64_t analogMask;
    uint32_t dacMask;
    uint32_t digInMask;
    int inputMode;   // index asked by input 1's record
    int outputMode;  // by output 1's record
    int status;
  } cases[] = {
      {"analog without its record", 0x10, 0, 0, 0, -1, qlt::kSettingsUnreadable},
      {"output without its record", 0x1, 0x2, 0, 0, -1, qlt::kSettingsUnreadable},
      {"digital input without its record", 0x1, 0, 0x1, 0, -1, qlt::kSettingsUnreadable},
      {"input asking mode 5", 0x1, 0, 0, 4, -1, qlt::kInvalidMode},
      {"input asking mode 99", 0x1, 0, 0, 98, -1, qlt::kInvalidMode},
      {"input asking mode -3", 0x1, 0, 0, -4, -1, qlt::kInvalidMode},
      {"output read-back asking mode 2", 0x1, 0x1, 0, 0, 1, qlt::kInvalidMode},
      // Mode 2 of an input that is not recorded is no mode the start applies.
      {"input 2 not recorded asking mode 99", 0x1, 0, 0, 0, -1, qlt::kOk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    auto d = MakeUnit(5, 2, 1);  // one mode on every input and output read-back
    ASSERT_EQ(d->m_dacChannels[0].m_modes.size(), 1u);
    CAcquisitionSettings s = SettingsFor(*d, c.analogMask, 100);
    s.m_dacMask = c.dacMask;
    s.m_digInMask = c.digInMask;
    s.m_analogInputSettings.resize(4);
    s.m_dacOutputSettings.resize(1);
    s.m_digitalInputSettings.clear();
    s.m_analogInputSettings[0].m_modeIndex = c.inputMode;
    s.m_analogInputSettings[1].m_modeIndex = 98;
    s.m_dacOutputSettings[0].m_modeIndex = c.outputMode;
    EXPECT_EQ(d->RefuseRecordModes(s), c.status == qlt::kInvalidMode ? c.status : qlt::kOk);
    EXPECT_EQ(d->DeviceSetup(s, 1), c.status);
    EXPECT_EQ(d->m_enabled, c.status == qlt::kOk);
    if (c.status != qlt::kInvalidMode) continue;
    // Nothing changed: the settings, the channels' modes, the unit's set-up.
    EXPECT_EQ(s.m_deviceName, "");
    EXPECT_EQ(s.m_analogMask, c.analogMask);
    EXPECT_EQ(d->m_analogChannels[0].m_modeIndex, 0);
    EXPECT_EQ(d->m_numEnabled, 0);
    EXPECT_FALSE(d->m_workBuffer);
  }
  // Every enabled channel with its record, in a mode it has or none: the set-up goes through.
  auto d = MakeUnit(5, 2, 1);
  CAcquisitionSettings s = SettingsFor(*d, 0xF, 100);
  s.m_dacMask = 0x1;
  s.m_analogInputSettings.resize(4);
  s.m_dacOutputSettings.resize(1);
  s.m_analogInputSettings[0].m_modeIndex = 0;
  s.m_analogInputSettings[1].m_modeIndex = -1;
  EXPECT_EQ(d->DeviceSetup(s, 1), qlt::kOk);
  EXPECT_EQ(d->m_numEnabled, 5);
}

TEST(DeviceSetupTest, DigitalInputsComeFromTheFirstUnitOnly) {
  auto d = MakeUnit(1, 0, 1);
  d->m_isFirst = false;  // a later unit of a chain
  CAcquisitionSettings s = SettingsFor(*d, 0x1, 100);
  s.m_digInMask = 0x1;
  ASSERT_EQ(d->DeviceSetup(s, 2), qlt::kOk);
  EXPECT_EQ(d->m_numDigInEnabled, 0);
  EXPECT_EQ(d->m_numEnabled, 1);
}

TEST(DeviceSetupTest, LastUnitKeepsTheFirstUnitsDigitalInput) {
  // The first unit has a digital-input channel, the last one none: after the set-up the masks
  // must name exactly the channels the units stream.
  auto a = MakeUnit(2, 0, 1);
  auto b = MakeUnit(2);
  a->m_isLast = false;
  b->m_isFirst = false;
  CAcquisitionSettings s;
  ASSERT_EQ(a->GetAcquisitionSettings(s), qlt::kOk);
  ASSERT_EQ(b->GetAcquisitionSettings(s), qlt::kOk);
  s.m_analogMask = 0xF;
  s.m_digInMask = 0xF;  // bits 1..3 name no channel
  ASSERT_EQ(a->DeviceSetup(s, 2), qlt::kOk);
  ASSERT_EQ(b->DeviceSetup(s, 2), qlt::kOk);
  EXPECT_EQ(a->m_numDigInEnabled, 1);
  EXPECT_EQ(s.m_digInMask, 0x1u);
  EXPECT_EQ(qlt::BitCount(s.m_analogMask) + qlt::BitCount(s.m_digInMask), a->m_numEnabled + b->m_numEnabled);
}

// Two units exported in sync order into one settings record.
class NumberingTest : public ::testing::Test {
 protected:
  NumberingTest() { qlt::ui::SetUi(m_ui); }
  ~NumberingTest() override { qlt::ui::SetUi(nullptr); }
  std::shared_ptr<ScriptedUi> m_ui = std::make_shared<ScriptedUi>();
};

TEST_F(NumberingTest, TwoUnitsNumberTheirChannelsAfterEachOther) {
  auto a = MakeUnit(4, 2, 1, 8);
  auto b = MakeUnit(2, 1, 1, 4);
  a->m_isLast = false;
  b->m_isFirst = false;
  a->m_maxSpeed = 1000;
  b->m_maxSpeed = 5000;
  b->m_maxSpeedIsAggregate = 1;
  b->m_analogChannels[1].SetLabel("ECG");
  a->m_hardwareSetup[0] = 0x11;
  b->m_hardwareSetup[1] = 0x22;
  CAcquisitionSettings s;
  s.m_analogMask = 0x3FF;  // inputs 0..9: 6..9 do not exist
  s.m_analogMaskLoaded = true;  // as an archive gives it
  s.m_deviceName = "QLT918";
  ASSERT_EQ(a->GetAcquisitionSettings(s), qlt::kOk);
  ASSERT_EQ(b->GetAcquisitionSettings(s), qlt::kOk);

  EXPECT_EQ(b->m_firstAnalogIndex, 4);
  EXPECT_EQ(b->m_firstDacIndex, 2);
  EXPECT_EQ(b->m_digOutShift, 8);
  EXPECT_EQ(s.m_numAnalogInputs, 6);
  EXPECT_EQ(s.m_numDacOutputs, 3);
  EXPECT_EQ(s.m_numDigitalInputs, 1);  // the first unit's
  EXPECT_EQ(s.m_numDigitalOutputs, 12);
  EXPECT_FLOAT_EQ(s.m_maxSamplingSpeed, 5000);
  EXPECT_TRUE(s.m_maxIsAggregate);
  EXPECT_TRUE(s.m_analogUnitEnds.Test(4) && s.m_analogUnitEnds.Test(6));
  EXPECT_EQ(s.m_analogUnitEnds.Count(), 2u);
  EXPECT_TRUE(s.m_dacUnitEnds.Test(2) && s.m_dacUnitEnds.Test(3));
  EXPECT_TRUE(s.m_digInUnitEnds.Test(1));
  EXPECT_EQ(s.m_digInUnitEnds.Count(), 1u);
  EXPECT_EQ(s.m_deviceHardwareSetup, 0x2200u);  // the last unit's word

  ASSERT_EQ(s.m_analogInputSettings.size(), 6u);
  EXPECT_EQ(s.m_analogInputSettings[4].m_title, "Raw Ch 5");
  EXPECT_EQ(s.m_analogInputSettings[4].m_kindTag, "A5");
  EXPECT_EQ(s.m_analogInputSettings[4].m_hardwareChannel, &b->m_analogChannels[0]);
  EXPECT_EQ(s.m_analogInputSettings[5].m_title, "ECG");
  EXPECT_EQ(s.m_analogInputSettings[5].m_units, "Volts");  // a created record takes the mode units
  ASSERT_EQ(s.m_dacOutputSettings.size(), 3u);
  EXPECT_EQ(s.m_dacOutputSettings[2].m_kindTag, "S3");
  EXPECT_EQ(StimOutputNames()[2], "Stim 3");
  ASSERT_EQ(s.m_stimulatorSettings.size(), 3u);
  EXPECT_EQ(s.m_stimulatorSettings[2].m_limits.m_maxLevel, b->m_dacChannels[0].m_limits.m_maxLevel);
  EXPECT_EQ(s.m_digitalInputSettings[0].m_kindTag, "Din");

  // Bits of inputs that no unit has are cleared, with one warning.
  EXPECT_EQ(s.m_analogMask, 0x3Fu);
  const auto boxes = m_ui->Prompts(ScriptedUi::Kind::kMessageBox);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "Message");
  EXPECT_EQ(boxes[0].buttons, static_cast<uint32_t>(qlt::ui::kOk));
  EXPECT_EQ(boxes[0].text,
            "Warning!!! Settings were created for QLT918\nRecorder detected: QLT610\nUnable to open the settings "
            "completely.\nCheck your recorder and Cordo connections.\nThen click Find Hardware icon and reopen "
            "the settings");
}

// Settings that name no unit (no DEVICE_NAME_SN in the archive): the warning leaves out the line
// that would name nobody.
TEST_F(NumberingTest, AWarningForSettingsThatNameNoUnitNamesTheRecorderFound) {
  auto d = MakeUnit(4);
  CAcquisitionSettings s;
  s.m_analogMask = 0x3F;
  s.m_analogMaskLoaded = true;
  d->m_modelName = "QLT610";
  ASSERT_EQ(d->GetAcquisitionSettings(s), qlt::kOk);
  const auto boxes = m_ui->Prompts(ScriptedUi::Kind::kMessageBox);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text,
            "Warning!!! Recorder detected: QLT610\nUnable to open the settings completely.\nCheck your recorder and "
            "Cordo connections.\nThen click Find Hardware icon and reopen the settings");
}

TEST_F(NumberingTest, NoWarningWhenTheMaskFitsTheUnits) {
  auto d = MakeUnit(4);
  CAcquisitionSettings s;
  s.m_analogMask = 0xF;
  ASSERT_EQ(d->GetAcquisitionSettings(s), qlt::kOk);
  EXPECT_EQ(s.m_analogMask, 0xFu);
  EXPECT_TRUE(m_ui->Prompts(ScriptedUi::Kind::kMessageBox).empty());
}

// The default settings (no archive loaded) enable five inputs for no unit in particular: a unit
// with fewer records those it has, and no warning shows.
TEST_F(NumberingTest, DefaultSettingsDropInputsTheUnitLacksWithoutAWarning) {
  auto d = MakeUnit(4);
  CAcquisitionSettings s;
  ASSERT_EQ(s.m_analogMask, 0x1Fu);
  ASSERT_EQ(d->GetAcquisitionSettings(s), qlt::kOk);
  EXPECT_EQ(s.m_analogMask, 0xFu);
  EXPECT_TRUE(m_ui->Prompts(ScriptedUi::Kind::kMessageBox).empty());
}

TEST(DeviceTest, IdentityTexts) {
  CTestDevice d(1);
  d.m_modelName = "QLT610";
  d.m_serial = "B0123";
  d.m_syncRole = kSyncMiddleSlave;
  EXPECT_EQ(d.GetInstanceName(), "B0123_1");
  d.m_syncRole = kSyncAlone;
  EXPECT_EQ(d.GetInstanceName(), "B0123");
  d.m_serial.clear();
  EXPECT_EQ(d.GetInstanceName(), "");
  std::string id;
  EXPECT_EQ(d.GetDeviceId(id), qlt::kEmptySerial);
  EXPECT_EQ(id, "QLT610:");
  d.m_deviceId = "custom";
  d.m_serial = "X";
  EXPECT_EQ(d.GetDeviceId(id), qlt::kOk);
  EXPECT_EQ(id, "custom");
}

TEST(DeviceTest, BaseResultsOfTheDriverInterface) {
  CDevice d;
  std::string text;
  EXPECT_EQ(d.m_usbIndex, -1);
  EXPECT_EQ(d.InitializeDevice(), qlt::kNoUnit);
  EXPECT_EQ(d.ReadData(nullptr, 0, nullptr, nullptr, nullptr, nullptr), qlt::kNotAvailable);
  EXPECT_EQ(d.StartAcquisition(true), qlt::kNotAvailable);
  EXPECT_EQ(d.Stop(), qlt::kNotAvailable);
  EXPECT_EQ(d.SetDeviceColour(ChannelColour{}), qlt::kNotSupported);
  EXPECT_EQ(d.RunHardwareTest(), qlt::kOk);
  EXPECT_FALSE(d.SetupSync(false, true, true));
  EXPECT_EQ(d.GetDeviceParameter(), -1);
  // No unit at the index is never the unit's model, also while the model is unknown.
  EXPECT_EQ(d.CheckDevice(), qlt::kNoUnit);
}

TEST(DeviceTest, SetReadBlock) {
  CDevice d;
  struct {
    int base, blocks, divider;
  } cases[] = {{0, 5, 1}, {10, 5, 20}, {10, 100, 1}, {10, 0, 1}, {10, -3, 1}};
  for (const auto& c : cases) {
    d.m_readBlockBase = c.base;
    EXPECT_EQ(d.SetReadBlock(c.blocks), qlt::kOk);
    EXPECT_EQ(d.m_readBlockDivider, c.divider) << c.base << " " << c.blocks;
  }
}

// Records the masks the change list leads to.
class RecordingDevice : public CTestDevice {
 public:
  RecordingDevice() : CTestDevice(-1) {}
  qlt::CheckedStatus StartDacs(uint32_t mask, int, bool loadOnly) override {
    fired.push_back(mask);
    EXPECT_FALSE(loadOnly);
    return 0;
  }
  qlt::CheckedStatus StopDacs(uint32_t mask) override {
    stopped.push_back(mask);
    return 0;
  }
  std::vector<uint32_t> fired, stopped;
};

TEST(DeviceTest, StimulatorChangesAddressTheUnitsOwnOutputs) {
  RecordingDevice d;
  d.BuildChannels(0, 3, 0, 0);
  d.m_firstDacIndex = 2;  // global outputs 2..4
  const std::vector<StimulatorChange> changes = {
      {3, StimulatorChange::kChangeFire, 0, 0},           // output 1: fire
      {4, StimulatorChange::kChangeStop, 0, 0},           // output 2: stop
      {1, StimulatorChange::kChangeFire, 0, 0},           // another unit's
      {2, StimulatorChange::kChangePulseCount, 1, 2.7},   // output 0: 1 + 2.7 -> 3
  };
  EXPECT_EQ(d.ApplyStimulatorChanges(changes), qlt::kOk);
  EXPECT_EQ(d.fired, (std::vector<uint32_t>{0b010}));
  EXPECT_EQ(d.stopped, (std::vector<uint32_t>{0b100}));
  EXPECT_EQ(d.m_dacChannels[0].m_settings.m_pulseCount, 3);
}

// A change that takes a level or time past the output's limits (+-5 V, widths up to 0.5 s) is
// refused with 11: the record stays as it was and nothing is fired. One within them is taken.
TEST(DeviceTest, StimulatorChangesPastTheOutputsLimitsAreRefused) {
  RecordingDevice d;
  d.BuildChannels(0, 1, 0, 0);
  d.m_dacChannels[0].SetLimits(DacChannelLimits::Defaults());
  CDacChannelSettings& s = d.m_dacChannels[0].m_settings;
  s.m_limits = DacChannelLimits::Defaults();
  s.m_waveform = kDacTrain;
  s.m_amplitude = 1.0f;
  s.m_pulseWidth = 0.01f;
  const StimulatorChange amplitude{0, StimulatorChange::kChangePulseAmplitude, StimulatorChange::kSet, 7.0};
  const StimulatorChange width{0, StimulatorChange::kChangePulseWidth, StimulatorChange::kSet, 0.6};
  const StimulatorChange fire{0, StimulatorChange::kChangeFire, 0, 0};
  EXPECT_EQ(d.ApplyStimulatorChanges({amplitude, fire}), qlt::kNotSupported);
  EXPECT_EQ(s.m_amplitude, 1.0f);
  EXPECT_EQ(d.fired, (std::vector<uint32_t>{0b1}));  // the fire plays the record kept
  EXPECT_EQ(d.ApplyStimulatorChanges({width}), qlt::kNotSupported);
  EXPECT_EQ(s.m_pulseWidth, 0.01f);
  EXPECT_EQ(d.ApplyStimulatorChanges({{0, StimulatorChange::kChangePulseAmplitude, StimulatorChange::kSet, 4.0}}),
            qlt::kOk);
  EXPECT_EQ(s.m_amplitude, 4.0f);
}

TEST(DeviceTest, SyncDacSettingsGivesRecordsTheOutputLimits) {
  auto d = MakeUnit(0, 2);
  d->m_firstDacIndex = 1;
  DacChannelLimits limits = DacChannelLimits::Defaults();
  limits.m_maxLevel = 2.5f;
  d->m_dacChannels[1].SetLimits(limits);
  std::vector<CDacChannelSettings> list(2);  // only output 0 (global 1) has a record
  list[1].m_waveform = kDacConstant;
  list[1].m_amplitude = 1.0f;
  d->SyncDacSettings(list);
  EXPECT_FLOAT_EQ(list[1].m_limits.m_maxLevel, 5.0f);
  EXPECT_EQ(d->m_dacChannels[0].m_settings.m_waveform, kDacConstant);
  EXPECT_FLOAT_EQ(d->m_dacChannels[0].m_settings.m_amplitude, 1.0f);
  EXPECT_EQ(d->m_dacChannels[1].m_settings.m_waveform, kDacOff);
}

TEST(DeviceTest, PostedStatusEventsReachTheObserver) {
  std::vector<std::pair<wxEventType, std::string>> seen;
  CDevice::SetEventObserver([&](const CDevice&, wxEventType type, const std::string& text) {
    seen.emplace_back(type, text);
  });
  CDevice d;
  d.m_statusText = "Device Failed Test\n";
  d.PostDeviceEvent(EVT_DEVICE_STATUS);
  d.PostDeviceEvent(EVT_DEVICE_NOTIFY);
  CDevice::SetEventObserver(nullptr);
  d.PostDeviceEvent(EVT_DEVICE_STATUS);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, EVT_DEVICE_STATUS);
  EXPECT_EQ(seen[0].second, "Device Failed Test\n");
  EXPECT_EQ(seen[1].first, EVT_DEVICE_NOTIFY);
  EXPECT_NE(EVT_DEVICE_STATUS, EVT_DEVICE_NOTIFY);
}

}  // namespace
