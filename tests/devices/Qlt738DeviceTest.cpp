// The QLT738 driver against its emulated unit: firmware variants, the front-end programming,
// digital outputs, the LV DAC packet, custom blocks, the current-stimulator block, offset
// measurement and trimming.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "emulator/EmulatedBus.h"
#include "emulator/qlt738/EmulatedQlt738.h"
#include "platform/Clock.h"
#include "platform/ui/OperatorUi.h"
#include "platform/ui/ScriptedUi.h"
#include "platform/usb/UsbBackend.h"
#include "qltBase/devices/qlt738/Qlt738Device.h"
#include "util/Status.h"

namespace {

using qlt::emu::ControlFault;
using qlt::emu::EmulatedQlt738;

class Qlt738Test : public ::testing::Test {
 protected:
  void SetUp() override { NewBus(); }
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
  std::shared_ptr<EmulatedQlt738> AddUnit(int revision = 4) {
    auto unit = std::make_shared<EmulatedQlt738>();
    unit->SetFirmwareRevision(revision);
    unit->SetPacing(qlt::emu::StreamPacing::kUnpaced);  // synchronous reads find their bytes
    m_bus->Add(unit);
    return unit;
  }
  CQlt738Device& Initialized() {
    m_dev = std::make_unique<CQlt738Device>(0);
    EXPECT_EQ(m_dev->InitializeDevice(), qlt::kOk);
    return *m_dev;
  }
  CQlt738Device& Opened() {
    CQlt738Device& d = Initialized();
    EXPECT_EQ(d.CheckDevice(), qlt::kOk);
    return d;
  }
  CDacChannelSettings& Output(CQlt738Device& d, size_t i) { return d.m_dacChannels[i].m_settings; }

  qlt::platform::ScopedVirtualClock m_clock;
  std::shared_ptr<qlt::emu::EmulatedBus> m_bus;
  std::unique_ptr<CQlt738Device> m_dev;
};

TEST_F(Qlt738Test, RevisionChoosesRequestLengthAndForeignModelIsRefused) {
  for (const auto& [revision, length] : {std::pair{3, 0}, {4, 8}}) {
    NewBus();
    auto unit = AddUnit(revision);
    CQlt738Device& d = Initialized();
    EXPECT_EQ(d.m_model, 16);
    EXPECT_EQ(d.m_modelName, "QLT738");
    EXPECT_EQ(d.m_analogChannels.size(), 10u);
    EXPECT_EQ(d.m_dacChannels.size(), 2u);
    EXPECT_EQ(d.ReplyLength(), length);
    EXPECT_EQ(unit->RequestsFor(0x00).at(0).length, 64);
    for (const auto& r : unit->Requests())
      if (r.request != 0x00) {
        EXPECT_EQ(r.length, length) << int(r.request);
      }
    // LV DAC to 0 V and the current stimulator off at initialisation.
    const auto level = unit->RequestsFor(0x06);
    ASSERT_EQ(level.size(), 2u);
    EXPECT_EQ(level[0].value, 0x7FFF);
    EXPECT_EQ(level[1].index, 1);
    EXPECT_FALSE(d.m_usb.IsOpen());
  }
  NewBus();
  m_bus->Add(std::make_shared<qlt::emu::EmulatedQlt738>(0x0109));  // a QLT610's product id
  m_dev = std::make_unique<CQlt738Device>(0);
  EXPECT_EQ(m_dev->InitializeDevice(), qlt::kNoUnit);
  EXPECT_EQ(m_dev->m_modelName, "None");
}

TEST_F(Qlt738Test, FrontEndOfEachModeOnBothInputs) {
  struct Case {
    uint16_t clockValue, clockCode;
    uint8_t registerByte;
    float range;
  };
  // The five bio modes in table order; subtype 0 always sets bit 0 of the register byte.
  const Case cases[] = {{958, 9, 133, 1000.0f}, {629, 1, 121, 5.0f}, {913, 3, 57, 5.0f}, {958, 9, 185, 5.0f},
                        {629, 1, 125, 2.5f}};
  for (int revision : {1, 2}) {
    NewBus();
    auto unit = AddUnit(revision);
    CQlt738Device& d = Opened();
    for (int m = 0; m < 5; ++m) {
      SCOPED_TRACE(::testing::Message() << "revision " << revision << " mode " << m);
      const Case& c = cases[m];
      d.m_analogChannels[0].m_modeIndex = m;
      d.m_analogChannels[1].m_modeIndex = m;
      ASSERT_EQ(d.SetInputMode(), qlt::kOk);
      for (int input = 0; input < 2; ++input) {
        EXPECT_EQ(unit->ClockValue(input), c.clockValue);
        EXPECT_EQ(unit->ClockCode(input), c.clockCode);
        EXPECT_EQ(unit->RegisterByte(input), c.registerByte);
        EXPECT_DOUBLE_EQ(EmulatedQlt738::FullScaleOf(c.registerByte), c.range);
      }
      EXPECT_EQ(unit->RequestsFor(0x0B).back().index, 0x100 | c.clockCode);
      const CChannelMode& mode = d.m_analogChannels[0].m_modes[size_t(m)];
      if (revision == 1) {
        EXPECT_FLOAT_EQ(mode.m_upperUnits, c.range);
        EXPECT_EQ(mode.m_lowerUnits, -c.range);
        EXPECT_EQ(mode.m_lowerRaw, 0.0f);
      } else {
        EXPECT_FLOAT_EQ(mode.m_upperUnits, c.range * 10.0f / 9.0f);
        EXPECT_EQ(mode.m_lowerUnits, 0.0f);
        EXPECT_EQ(mode.m_lowerRaw, 32768.0f);
      }
    }
  }
  // A mode index from a settings file outside the table is kept inside it.
  CQlt738Device& d = *m_dev;
  d.m_analogChannels[0].m_modeIndex = 12;
  d.m_analogChannels[1].m_modeIndex = -1;
  ASSERT_EQ(d.SetInputMode(), qlt::kOk);
  EXPECT_EQ(d.m_analogChannels[0].m_modeIndex, 4);
  EXPECT_EQ(d.m_analogChannels[1].m_modeIndex, 0);
}

TEST_F(Qlt738Test, DigitalOutputsGoOutWithTheirNibblesSwapped) {
  auto unit = AddUnit();
  CQlt738Device& d = Initialized();
  EXPECT_EQ(d.SetDigitalOutputs(0x12), qlt::kNotOpen);
  ASSERT_EQ(d.CheckDevice(), qlt::kOk);
  ASSERT_EQ(d.SetDigitalOutputs(0x312), qlt::kOk);
  EXPECT_EQ(unit->RequestsFor(0x05).back().value, 0x21);
  EXPECT_EQ(unit->DigitalOutputs(), 0x12);
  EXPECT_EQ(d.m_digitalOutputs, 0x12);
  unit->FaultRequest(0x05, ControlFault::kZeroLength);
  EXPECT_EQ(d.SetDigitalOutputs(1), qlt::kRequestFailed);
}

TEST_F(Qlt738Test, LvDacPacketIsWrittenOnceThenOnlyFired) {
  auto unit = AddUnit();
  CQlt738Device& d = Opened();
  CDacChannelSettings& s = Output(d, 0);
  s.m_waveform = kDacPulse;
  s.m_amplitude = 5.0f;
  s.m_holdingLevel = -2.0f;
  s.m_pulseWidth = 0.002f;
  s.m_pulseCount = 3;
  for (int i = 0; i < 2; ++i) ASSERT_EQ(d.StartDacs(1, 1, false), qlt::kOk);
  const auto packets = unit->LvPackets();
  ASSERT_EQ(packets.size(), 1u);
  const auto& p = packets[0];
  EXPECT_TRUE(p.reservedZero);
  EXPECT_EQ(p.fire, 1);
  EXPECT_EQ(p.firstLevel, CQlt738Device::LevelCode(5.0f));
  EXPECT_EQ(p.holdingLevel, CQlt738Device::LevelCode(-2.0f));
  EXPECT_EQ(p.count1, 3);  // repeats of a pulse record
  EXPECT_EQ(p.count2, 1);
  EXPECT_EQ(p.repeatDelayTicks, 1);
  EXPECT_EQ(p.clockDivider, 8);
  EXPECT_EQ(unit->FireCount(), 2u);
  EXPECT_NEAR(EmulatedQlt738::LevelVolts(unit->LevelCode()), -2.0, 0.001);
  // Each start: 0 V first, then the fire request.
  std::vector<std::pair<uint8_t, uint16_t>> tail;
  for (const auto& r : unit->Requests()) tail.emplace_back(r.request, r.value);
  tail.erase(tail.begin(), tail.end() - 4);
  EXPECT_EQ(tail, (std::vector<std::pair<uint8_t, uint16_t>>{{0x06, 0x7FFF}, {0x07, 1}, {0x06, 0x7FFF}, {0x07, 1}}));
  // Stopping clears the cache: the packet goes out again.
  ASSERT_EQ(d.StopDacs(1), qlt::kOk);
  ASSERT_EQ(d.StartDacs(1, 1, false), qlt::kOk);
  EXPECT_EQ(unit->LvPackets().size(), 2u);
}

// Both outputs fired in one call, each of its requests failing in turn: every output is still
// sent, and the call returns the failure (output 1's result never hides output 0's).
TEST_F(Qlt738Test, EachFailedOutputRequestIsTheFireStatus) {
  const auto armed = [this](std::shared_ptr<EmulatedQlt738>& unit) -> CQlt738Device& {
    NewBus();
    unit = AddUnit();
    CQlt738Device& d = Opened();
    CDacChannelSettings& level = Output(d, 0);
    level.m_waveform = kDacPulse;
    level.m_amplitude = 5.0f;
    level.m_pulseWidth = 0.002f;
    level.m_pulseCount = 3;
    CDacChannelSettings& current = Output(d, 1);
    current.m_waveform = kDacTrain;
    current.m_amplitude = 10.0f;
    current.m_pulseCount = 4;
    current.m_pulseWidth = 0.001f;
    current.m_interval = 0.01f;
    unit->ClearRequests();
    return d;
  };
  std::shared_ptr<EmulatedQlt738> unit;
  ASSERT_EQ(armed(unit).StartDacs(3, 1, false), qlt::kOk);
  const size_t requests = unit->Requests().size();
  ASSERT_GE(requests, 2u);
  for (uint32_t n = 1; n <= requests; ++n) {
    SCOPED_TRACE("request " + std::to_string(n) + " failed");
    CQlt738Device& d = armed(unit);
    unit->FaultControlAfter(n, ControlFault::kFail);
    EXPECT_EQ(d.StartDacs(3, 1, false), qlt::kRequestFailed);
    EXPECT_EQ(unit->StimBlocks().size(), 1u);  // output 1 was sent all the same
  }
}

TEST(Qlt738Packet, TrainsCarryTheirPeriodsFromRevisionThree) {
  CDacChannelSettings s;
  s.m_limits.m_minTimeStep = 0.00004f;
  s.m_waveform = kDacTrain;
  s.m_amplitude = 1.0f;
  s.m_stopAmplitude = 2.0f;
  s.m_stepCount = 3;
  s.m_s1s2Period = 2.0f;     // ms: 50 ticks
  s.m_s2s3Period = 4000.0f;  // 100000 ticks: saturates
  for (const auto& [revision, s1s2, s2s3, stepped] : {std::tuple{2, 0, 0, true}, {3, 50, 0xFFFF, false}}) {
    SCOPED_TRACE(revision);
    const auto p = CQlt738Device::BuildDacPacket(s, 1, revision);
    EXPECT_EQ(p[5] | (p[6] << 8), s1s2);
    EXPECT_EQ(p[7] | (p[8] << 8), s2s3);
    EXPECT_EQ(p[17] != 0 || p[18] != 0 || p[19] != 0, stepped);  // 0.5 V steps
    EXPECT_EQ(p[31] | (p[32] << 8), 1);  // a stepped record without a first phase gets one tick
  }
}

TEST_F(Qlt738Test, CustomBlocksAndTheFirmwareTheyNeed) {
  struct Case {
    const char* name;
    int revision;
    int waveform;
    size_t values;
    bool logged;
    bool block;
  };
  const Case cases[] = {
      {"type 7 with one value", 4, kDacCustomVoltage, 1, false, false},
      {"type 7", 4, kDacCustomVoltage, 5, false, true},
      {"type 9", 4, kDacCustomTimeVoltage, 6, false, true},
      {"type 9 on revision 2", 2, kDacCustomTimeVoltage, 6, true, false},
      {"type 10 on revision 2", 2, kDacS1S2S3, 0, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewBus();
    auto ui = std::make_shared<qlt::ui::ScriptedUi>();
    qlt::ui::SetUi(ui);
    auto unit = AddUnit(c.revision);
    CQlt738Device& d = Opened();
    CDacChannelSettings& s = Output(d, 0);
    s.m_waveform = c.waveform;
    s.m_customPoints.assign(c.values, 0.0f);
    // Levels from -2 V up; the times of type 9 (even places) from 0 ms up.
    for (size_t i = 0; i < c.values; ++i)
      s.m_customPoints[i] = c.waveform == kDacCustomTimeVoltage && i % 2 == 0 ? float(i) : float(i) - 2.0f;
    s.m_pulseCount = 2;
    s.m_amplitude = 4.0f;
    unit->ClearRequests();
    ASSERT_EQ(d.StartDacs(1, 1, true), qlt::kOk);
    const auto logs = ui->Prompts(qlt::ui::ScriptedUi::Kind::kLog);
    EXPECT_EQ(logs.size(), c.logged ? 1u : 0u);
    if (!logs.empty()) {
      EXPECT_EQ(logs[0].text, "These protocols are supported by Firmware v3.0 and up.");
    }
    EXPECT_EQ(unit->PointLists().size(), c.block ? 1u : 0u);
    if (!c.block) {
      ASSERT_EQ(unit->RequestsFor(0x06).size(), 2u);  // 0 V first, and 0 V for the refused list
      EXPECT_TRUE(unit->RequestsFor(0x08).empty());
      continue;
    }
    const auto l = unit->PointLists().at(0);
    EXPECT_TRUE(l.played);
    EXPECT_TRUE(l.trailingZero);
    if (c.waveform == kDacCustomVoltage) {
      ASSERT_EQ(l.levels.size(), c.values);
      EXPECT_EQ(l.finalLevel, CQlt738Device::LevelCode(float(c.values) - 3.0f));
    }
    if (c.waveform == kDacS1S2S3) {
      EXPECT_EQ(l.pairs.size(), 3u);  // (W, A), (I, O), (W, A)
      EXPECT_EQ(l.pairs[0].second, CQlt738Device::LevelCode(4.0f));
    }
  }
}

TEST_F(Qlt738Test, CurrentStimulatorBlock) {
  auto unit = AddUnit();
  CQlt738Device& d = Opened();
  CDacChannelSettings& s = Output(d, 1);
  s.m_waveform = kDacTrain;
  s.m_amplitude = 10.0f;
  s.m_pulseCount = 4;
  s.m_pulseWidth = 0.001f;
  s.m_interval = 0.01f;
  ASSERT_EQ(d.StartDacs(2, 1, false), qlt::kOk);
  auto blocks = unit->StimBlocks();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_TRUE(blocks[0].reservedZero);
  EXPECT_EQ(blocks[0].amplitudeCode, 2047);
  EXPECT_EQ(blocks[0].pulseCount, 4);
  EXPECT_NEAR(blocks[0].widthSteps, 50, 1);
  EXPECT_NEAR(blocks[0].intervalSteps, 500, 1);
  EXPECT_FLOAT_EQ(d.m_stimLevels.Last(), 10.05f);
  EXPECT_TRUE(unit->StimulusOn());
  // Unchanged: only the fire request.
  ASSERT_EQ(d.StartDacs(2, 1, false), qlt::kOk);
  EXPECT_EQ(unit->StimBlocks().size(), 1u);
  EXPECT_EQ(unit->RequestsFor(0x07).back().index, 1);
  // Loaded without firing: the stimulator is switched off and an empty block goes out.
  ASSERT_EQ(d.StartDacs(2, 0, true), qlt::kOk);
  blocks = unit->StimBlocks();
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[1].amplitudeCode, 0);
  EXPECT_EQ(blocks[1].pulseCount, 1);
  EXPECT_EQ(blocks[1].widthSteps, 1u);
  EXPECT_EQ(d.m_stimLevels.Last(), 0.0f);
  EXPECT_FALSE(unit->StimulusOn());

  // Codes and counts saturate to their fields.
  CDacChannelSettings big;
  big.m_limits.m_minTimeStep = 0.00002f;
  big.m_amplitude = 30.0f;
  big.m_interval = 1000.0f;
  const auto b = CQlt738Device::BuildStimulatorBlock(big, false);
  EXPECT_EQ(b[5] | (b[6] << 8), 4095);
  EXPECT_EQ(b[16] | (b[17] << 8) | (b[18] << 16), 0xFFFFFF);
  big.m_amplitude = -1.0f;
  const auto negative = CQlt738Device::BuildStimulatorBlock(big, false);
  EXPECT_EQ(negative[5] | (negative[6] << 8), 0);
}

TEST_F(Qlt738Test, MeasureBioOffsetsMovesTowardsMidScale) {
  auto unit = AddUnit(2);
  CQlt738Device& d = Opened();
  EXPECT_TRUE(d.SelectOffsetMeasuringSetup());
  // Trimmed: nothing to change.
  int a = 46, b = 46;
  EXPECT_EQ(d.MeasureBioOffsets(a, b), 0);
  EXPECT_EQ(a, 46);
  EXPECT_EQ(b, 46);
  EXPECT_EQ(d.m_statusText, "\t Mean = 0.000, 0.000, new 46, 46\t delta 0, 0\n");
  EXPECT_FALSE(unit->Sampling());  // stopped after the measurement
  EXPECT_EQ(unit->RequestsFor(0x03).back().value, 0x15);

  // 12 steps of 600 words above mid-scale: 7200 / 1000 -> a step of -7 (p = 10.99).
  unit->SetBioOffsetTargets(34, 46);
  d.m_statusText.clear();
  a = 46;
  b = 46;
  EXPECT_EQ(d.MeasureBioOffsets(a, b), 7);
  EXPECT_EQ(a, 39);
  EXPECT_EQ(b, 46);
  EXPECT_EQ(d.m_statusText, "\t Mean = 10.986, 0.000, new 39, 46\t delta -7, 0\n");

  // Grounding plugs make any front-end setting measure the offsets alone.
  unit->SetBioOffsetTargets(46, 46);
  unit->SetBioInputsGrounded(true);
  d.m_analogChannels[0].m_modeIndex = 1;
  ASSERT_EQ(d.SetInputMode(), qlt::kOk);
  a = 46;
  EXPECT_EQ(d.MeasureBioOffsets(a, b), 0);

  // A short read: 100, offsets unchanged, no stop request.
  unit->ClearRequests();
  unit->PipeErrorAfter(2047);
  EXPECT_EQ(d.MeasureBioOffsets(a, b), CQlt738Device::kMeasureFailed);
  EXPECT_EQ(a, 46);
  EXPECT_TRUE(unit->RequestsFor(0x03).empty());
}

TEST_F(Qlt738Test, RevisionOneUnitsTrimTheirOffsets) {
  // A revision-1 unit whose inputs sit far from mid-scale at their factory DAC values: the two
  // trims of the initialisation and the one before each start that the unit asks for ("./")
  // bring both DACs to where the inputs sit at mid-scale.
  auto unit = AddUnit(1);
  unit->SetBioOffsetTargets(30, 60);
  CQlt738Device& d = Initialized();
  EXPECT_EQ(unit->OffsetDacInUse(0), 33);  // 46 -> 37 -> 33: 16 x 600 / 1000 -> -9, then -4
  EXPECT_EQ(unit->OffsetDacInUse(1), 57);  // 47 -> 54 -> 57
  EXPECT_EQ(unit->RequestsFor(0x0F).size(), 2u);
  EXPECT_EQ(unit->RequestsFor(0x0F).back().index, 0);

  // No "./" any more: a start does not trim.
  ASSERT_EQ(d.CheckDevice(), qlt::kOk);
  d.m_speed = 1000.0f;
  unit->ClearRequests();
  ASSERT_EQ(d.PreStartSetup(nullptr), qlt::kOk);
  EXPECT_EQ(unit->RequestsFor(0x0A).size(), 1u);
  EXPECT_EQ(unit->RequestsFor(0x0A)[0].length, 8);
  EXPECT_TRUE(unit->RequestsFor(0x0F).empty());

  for (int i = 0; i < 4; ++i) EXPECT_EQ(d.TrimBioOffsets(), 0);
  // Within one DAC step (600 words, under 1 % of full scale) the trim stops.
  EXPECT_EQ(unit->OffsetDacInUse(0), 31);
  EXPECT_EQ(unit->OffsetDacInUse(1), 59);
}

TEST_F(Qlt738Test, SyncQueryOnOldFirmwareReadsNoSync) {
  for (const auto& [revision, seen] : {std::pair{3, false}, {4, true}}) {
    NewBus();
    auto unit = AddUnit(revision);
    unit->SetSyncInput(true);
    CQlt738Device& d = Opened();
    // Revision 3 asks with wLength 0: no data stage, nothing to read but the preset zero.
    EXPECT_EQ(d.SetupSync(false, true, true), seen) << revision;
  }
}

}  // namespace
