// The wireless ECG module on a base unit's port: the transmitter queries and the name, the
// channels of each letter, the block it downloads as parameter block 30, and the emulated
// module's words read through the channels the driver built.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/Trace.h"
#include "platform/ui/ScriptedUi.h"
#include "qltBase/sensors/CordoSkevECGDev.h"
#include "qltBase/sensors/SensorModules.h"
#include "sensors/SensorTestSupport.h"
#include "support/FileText.h"

namespace {

using qlt::ui::Key;
using qlt::ui::ScriptedUi;

class CordoSkevTest : public sensors_test::PortFixture {
 protected:
  void SetUp() override {
    PortFixture::SetUp();
    ui = std::make_shared<ScriptedUi>();
    qlt::ui::SetUi(ui);
  }
  void TearDown() override {
    list.clear();
    PortFixture::TearDown();
    qlt::ui::SetUi(nullptr);
  }
  // The module of `letter` on port 0 (plugged unless it is there already) of a base unit with two inputs of its own, configured.
  CCordoSkevECGDev& Configured(char letter) {
    list.clear();
    if (unit->bank.PluggedAt(0) != letter) unit->bank.Plug(0, letter);
    int32_t gas = 0;
    uint8_t ppg = 0;
    EXPECT_EQ(EnumerateSensorModules(list, &usb, unit->bank.Ports(), gas, ppg, "CTest"), 0);
    analog.assign(2, CAnalogInChannel{});
    EXPECT_EQ(list.size(), 1u);
    auto* m = dynamic_cast<CCordoSkevECGDev*>(list.at(0));
    EXPECT_NE(m, nullptr);
    EXPECT_EQ(m->ConfigureChannels(analog, outputs), 0);
    return *m;
  }
  std::vector<uint16_t> SubCommands() const {
    std::vector<uint16_t> out;
    for (const auto& [port, sub] : unit->bank.SubCommands()) out.push_back(sub);
    return out;
  }
  size_t Messages() const { return ui->Prompts(ScriptedUi::Kind::kMessageBox).size(); }
  // The block downloads that reached the module.
  std::vector<qlt::emu::ModulePortBank::ParameterBlock> Downloads() const { return unit->bank.Blocks(); }

  std::shared_ptr<ScriptedUi> ui;
  SensorModuleList list;
  std::vector<CAnalogInChannel> analog;
  std::vector<CDacChannel> outputs;
};

TEST_F(CordoSkevTest, TransmitterFoundNameBatteryAndDefaults) {
  unit->bank.Plug(0, 'o');
  unit->bank.SetWirelessVersion(0, {3, 1, 4, 0x41});
  unit->bank.SetWirelessBattery(0, {200, 200, 87});
  const uint64_t before = qlt::platform::NowUs();
  CCordoSkevECGDev& m = Configured('o');
  EXPECT_EQ(m.GetModuleName(), "CordoR-ECG:v413: Battery: 87 pct");
  EXPECT_EQ(m.m_batteryLevel, 87);
  EXPECT_EQ(SubCommands(), (std::vector<uint16_t>{11, 9, 7, 7, 7}));
  EXPECT_GE(qlt::platform::NowUs() - before, (50u + 100u + 2u * 110u) * 1000u);
  EXPECT_EQ(m.m_accelerometerType, 'A');
  EXPECT_EQ(m.m_parameters[0], 30);
  EXPECT_EQ(m.m_parameters[28], 0x6F);
  const std::array<uint8_t, 27> head = {0x1E, 0x53, 0x03, 0, 0, 0, 0x03, 0xA0, 0x10, 0x60, 0x60, 0x20, 0, 0,
                                        0xC2, 0x07, 0x04, 0x06, 0x06, 0, 0, 0x3F, 0, 0x08, 0x34, 0, 0x01};
  for (size_t i = 0; i < head.size(); ++i) EXPECT_EQ(m.m_parameters[i], head[i]) << i;
  EXPECT_EQ(m.m_firstChannel, 2);
  ASSERT_EQ(m.m_numChannels, 2);
  EXPECT_EQ(analog[2].m_label, "i1 R");
  EXPECT_EQ(analog[3].m_label, "i1 B1");
  EXPECT_EQ(analog[2].m_modes[0].m_converterType, 107);
  EXPECT_TRUE(WirelessModulePresent());
  EXPECT_EQ(Messages(), 0u);
}

struct LetterCase {
  char letter;
  bool keys;
  const char* name;
  std::vector<std::string> labels;
  int variantFlag;
};

TEST_F(CordoSkevTest, ChannelsOfEachLetter) {
  const LetterCase cases[] = {
      {'o', false, "CordoR-ECG", {"i1 R", "i1 B1"}, 0},
      {'o', true, "CordoR-ECG", {"i1 R", "i1 B1", "i1 Ax", "i1 Ay", "i1 Az"}, 0},
      {'q', false, "CordoR-ECGA", {"i1 R", "i1 B1", "i1 Ax", "i1 Ay", "i1 Az"}, 0},
      {'s', false, "CordoR-B1", {"i1 B1"}, 1},
      {'w', false, "CordoR-B1A", {"i1 B1", "i1 Ax", "i1 Ay", "i1 Az"}, 1},
      {'u', false, "CordoR-B2", {"i1 B1", "i1 B2"}, 0},
      {'y', false, "CordoR-B2A", {"i1 B1", "i1 B2", "i1 Ax", "i1 Ay", "i1 Az"}, 0},
      {'p', false, "CordoR-ECG only without Transmitter", {"i1 R", "i1 B1"}, 0},
      {'t', true, "CordoR-B1 only without Transmitter", {"i1 B1", "i1 Ax", "i1 Ay", "i1 Az"}, 1},
      {'z', false, "CordoR-B2A only without Transmitter", {"i1 B1", "i1 B2", "i1 Ax", "i1 Ay", "i1 Az"}, 0},
  };
  for (const LetterCase& c : cases) {
    ui->SetKeyDown(Key::kShift, c.keys);
    ui->SetKeyDown(Key::kControl, c.keys);
    CCordoSkevECGDev& m = Configured(c.letter);
    const std::string at = std::string(1, c.letter) + (c.keys ? " with Shift+Ctrl" : "");
    EXPECT_EQ(m.GetModuleName().rfind(c.name, 0), 0u) << at << ": " << m.GetModuleName();
    EXPECT_EQ(m.m_variantFlag, c.variantFlag) << at;
    ASSERT_EQ(size_t(m.m_numChannels), c.labels.size()) << at;
    for (size_t i = 0; i < c.labels.size(); ++i) EXPECT_EQ(analog[2 + i].m_label, c.labels[i]) << at;
    if (c.keys || c.labels.size() > 3) {
      EXPECT_EQ(analog.back().m_modes[1].m_modeLabel, "AccZ_ADC") << at;
    }
  }
}

// An even letter: the warning, no sub-command, the odd letter's defaults with type 'A' and
// the old format.
TEST_F(CordoSkevTest, EvenLetterQueriesNothing) {
  CCordoSkevECGDev& m = Configured('p');
  EXPECT_EQ(m.GetModuleName(), "CordoR-ECG only without Transmitter");
  EXPECT_TRUE(SubCommands().empty());
  EXPECT_EQ(m.m_batteryLevel, -1);
  EXPECT_EQ(Messages(), 1u);
  EXPECT_EQ(m.m_parameters[0], 28);
  EXPECT_EQ(m.m_parameters[1], 0x53);
  EXPECT_EQ(m.m_parameters[21], 0x3F);
  EXPECT_EQ(m.m_parameters[28], 0);
}

TEST_F(CordoSkevTest, WideRangeFrontEndAndTypeD) {
  unit->bank.Plug(0, 'u');
  unit->bank.SetWirelessVersion(0, {2, 0, 1, 0xC4});
  CCordoSkevECGDev& m = Configured('u');
  EXPECT_EQ(m.m_accelerometerType, 'D');
  EXPECT_EQ(m.m_wideRangeFrontEnd, 1);
  EXPECT_EQ(m.m_parameters[0], 28);
  EXPECT_EQ(m.m_parameters[21], 0x50);
  EXPECT_EQ(analog[2].m_modes[0].m_settingCode, 0x0060);
  EXPECT_FLOAT_EQ(analog[2].m_modes[0].m_upperUnits, -200.0f);
}

TEST_F(CordoSkevTest, BatteryAboveHundredIsUnknown) {
  for (const auto& replies : {std::vector<uint8_t>{150}, std::vector<uint8_t>(12, 200)}) {
    unit->bank.Plug(0, 'q');
    unit->bank.SetWirelessBattery(0, replies);
    CCordoSkevECGDev& m = Configured('q');
    EXPECT_EQ(m.m_batteryLevel, CCordoSkevECGDev::kBatteryUnknown);
  }
}

// No transmitter after two version queries: no name, no channels, and a start sends nothing.
TEST_F(CordoSkevTest, TransmitterAwayLeavesNoChannelsAndNoDownload) {
  unit->bank.Plug(0, 'o');
  unit->bank.SetTransmitterPresent(0, false);
  CCordoSkevECGDev& m = Configured('o');
  EXPECT_EQ(SubCommands(), (std::vector<uint16_t>{11, 9, 9}));
  EXPECT_EQ(m.m_numChannels, 0);
  EXPECT_EQ(m.GetModuleName(), "");
  EXPECT_EQ(analog.size(), 2u);
  EXPECT_EQ(m.PreStartSetup(1000, 1000, analog, outputs, 0xFF, 0), 0);
  EXPECT_TRUE(Downloads().empty());
}

// A version reply short of its 8 bytes is no answer (the zeros after the byte that came are
// not the transmitter's): the transmitter reads as away, with a trace line naming the request.
TEST_F(CordoSkevTest, ShortVersionReplyIsNoTransmitter) {
  unit->bank.Plug(0, 'o');
  unit->bank.SetWirelessVersion(0, {3, 1, 4, 0x41});
  const std::string log = qlt::test::ProcessTempPath("skev_short_reply.log");
  qlt::platform::SetTraceLogPath(log);
  qlt::platform::TraceTruncate();
  unit->FaultRequest(0x64, qlt::emu::ControlFault::kShort, 3);  // the wake and both version queries
  CCordoSkevECGDev& m = Configured('o');
  EXPECT_EQ(SubCommands(), (std::vector<uint16_t>{11, 9, 9}));
  EXPECT_EQ(m.m_numChannels, 0);
  EXPECT_EQ(m.GetModuleName(), "");
  EXPECT_NE(qlt::test::ReadTextFile(log).find("CCordoSkevECGDev::Query: request 0x64 (sub-command 9) failed: 1 of 8 bytes"),
            std::string::npos)
      << qlt::test::ReadTextFile(log);
  qlt::platform::SetTraceLogPath("");
  std::remove(log.c_str());
}

TEST_F(CordoSkevTest, NoChannelSelectedSkipsTheDownload) {
  CCordoSkevECGDev& m = Configured('o');
  EXPECT_EQ(m.PreStartSetup(1000, 1000, analog, outputs, 0x3, 0), 0);  // the base unit's own inputs only
  EXPECT_TRUE(Downloads().empty());
}

TEST_F(CordoSkevTest, BlockOfAStart) {
  CCordoSkevECGDev& m = Configured('o');
  ASSERT_EQ(m.PreStartSetup(500, 500, analog, outputs, 0xC, 0), 0);
  const auto blocks = Downloads();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].blockId, 30);
  const auto& b = blocks[0].bytes;
  EXPECT_EQ(b[0], 30);
  EXPECT_EQ(b[2], 0x03);
  EXPECT_EQ(b[3], 10);
  EXPECT_EQ(b[4], 40);
  EXPECT_EQ(b[9], 0x60);
  EXPECT_EQ(b[10], 0x60);  // CH2SET from the ECG channel
  EXPECT_EQ(b[14], 0xEA);  // channel f records in "Respiration ": respiration on
  EXPECT_EQ(unit->bank.ChannelWord(0, 0.25), 32768 + 240);  // the breath at its crest
  EXPECT_EQ(b[18], 0x06);
  EXPECT_EQ(b[21], 0x0F);
  if (!blocks[0].newProtocol) {
    EXPECT_EQ(blocks[0].header, 0x9E1E);
  }

  // Speeds of 1000 and more share the 1000 row; the ECG channel's test signal switches the
  // signal on and marks byte 29 without touching channel f's input.
  analog[3].m_modeIndex = 5;
  analog[2].m_modeIndex = 0;
  ASSERT_EQ(m.PreStartSetup(8000, 8000, analog, outputs, 0x4, 0), 0);
  const auto t = Downloads().back().bytes;
  EXPECT_EQ(t[3], 20);
  EXPECT_EQ(t[6], 3);
  EXPECT_EQ(t[2], 0x01);
  EXPECT_EQ(t[29], 3);
  EXPECT_EQ(t[7], 0xA3);
  EXPECT_EQ(t[9], 0x60);
  EXPECT_EQ(t[10], 0x65);
  EXPECT_EQ(t[14], 0xEA);

  // The ECG channel alone: the first input shorted, respiration off.
  ASSERT_EQ(m.PreStartSetup(1000, 1000, analog, outputs, 0x8, 0), 0);
  const auto e = Downloads().back().bytes;
  EXPECT_EQ(e[2], 0x02);
  EXPECT_EQ(e[9], 0x61);
  EXPECT_EQ(e[14], 0x02);
  EXPECT_EQ(unit->bank.ChannelWord(0, 0.25), 32768);  // no respiration measured
}

// The respiration channel reads the module's 16-bit words: 0 at mid-scale, half a unit per
// count, through the respiration converter (the sum of the last three values less the sum of
// the three before them; values before the first word count as 0).
TEST_F(CordoSkevTest, RespirationScaling) {
  struct Case {
    const char* name;
    std::vector<uint16_t> words;
    std::vector<float> expected;
  };
  const Case cases[] = {
      {"mid-scale reads 0 from the first word", {32768, 32768, 32768, 32768}, {0, 0, 0, 0}},
      {"a rise of two counts", {32768, 32770, 32770, 32770, 32770, 32770, 32770}, {0, 1, 2, 3, 2, 1, 0}},
      {"a fall of two counts", {32768, 32766, 32766, 32766, 32766, 32766, 32766}, {0, -1, -2, -3, -2, -1, 0}},
      {"a ramp of two counts a word settles at nine half-unit steps", {32768, 32770, 32772, 32774, 32776, 32778, 32780},
       {0, 1, 3, 6, 8, 9, 9}},
      {"the word's ends", {0, 65535}, {-16384, -0.5f}},
  };
  Configured('o');
  CAnalogInChannel& r = analog[2];
  EXPECT_EQ(r.m_modes[0].m_modeLabel, "Respiration ");
  for (const Case& c : cases) {
    r.SetMode();  // a fresh converter
    ASSERT_NE(r.m_converter, nullptr) << c.name;
    for (size_t i = 0; i < c.words.size(); ++i) {
      const float raw = c.words[i];
      EXPECT_EQ(r.m_converter->Convert(&raw), c.expected[i]) << c.name << ", word " << i;
    }
  }
}

// The emulated module's words, read through the channels the driver built.
TEST_F(CordoSkevTest, WordsReadThroughTheChannels) {
  CCordoSkevECGDev& m = Configured('y');
  ASSERT_EQ(m.PreStartSetup(1000, 1000, analog, outputs, 0x7C, 0), 0);
  for (int k = 1; k < 5; ++k) {
    CAnalogInChannel& ch = analog[size_t(2 + k)];
    for (double t : {0.05, 0.13, 0.31}) {
      const uint16_t w = unit->bank.ChannelWord(k, t);
      const auto& mode = ch.m_modes[0];
      const double v = mode.m_lowerUnits +
                       (w - mode.m_lowerRaw) * (mode.m_upperUnits - mode.m_lowerUnits) / (mode.m_upperRaw - mode.m_lowerRaw);
      EXPECT_NEAR(v, unit->bank.ChannelValue(k, t), 0.002) << k << " " << t;
    }
  }
}

}  // namespace
