/*
 * Tests the acquisition-settings reader by feeding it text through in-memory byte streams. Two
 * small helpers wrap LoadAcquisitionSettings and ReadSettingsHeader over a MemoryByteStream. The
 * tests cover record defaults, reset and list resizing, header and body key parsing, sections, the
 * conversion prompt and robustness against mutated input. Tests that can raise a prompt install a
 * ScriptedUi for their scope, so the Control key state and the answers are scripted and the
 * prompts can be inspected afterwards. Several tests reuse one CAcquisitionSettings across loads,
 * so the order of their steps matters.
 */
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

#include "SettingsTestSupport.h"
#include "platform/ui/OperatorUi.h"
#include "platform/ui/ScriptedUi.h"
#include "qltBase/config/MemoryByteStream.h"
#include "qltBase/config/SettingsReader.h"
#include "util/Status.h"

namespace {

using settings_test::ExpectGolden;
using settings_test::GoldenMember;

// Holds what one full load produces: the reader's return code and the three values it writes
// through out-parameters, for example 20, 3 and 4 from the golden member's DSPL_TIME line.
struct Loaded {
  int result = -1;
  double displayTime = 0;
  int32_t first = 0, second = 0;
};

// Wraps the text in a MemoryByteStream and runs the full reader into the record passed by
// reference.
Loaded Load(CAcquisitionSettings& s, const std::string& text) {
  MemoryByteStream stream(text);
  Loaded l;
  l.result = LoadAcquisitionSettings(s, stream, l.displayTime, l.first, l.second);
  return l;
}

// Runs only the header reader; its return value reports header consistency, for example
// qlt::kHeaderChannelCount when NUM_CHANNELS disagrees with the number of set bits in the analog
// mask.
int Header(CAcquisitionSettings& s, const std::string& text) {
  MemoryByteStream stream(text);
  return ReadSettingsHeader(s, stream);
}

// Installs a scripted operator UI for one test and puts the default back afterwards.
class ScopedScriptedUi {
 public:
  ScopedScriptedUi() : m_ui(std::make_shared<qlt::ui::ScriptedUi>()) { qlt::ui::SetUi(m_ui); }
  ~ScopedScriptedUi() { qlt::ui::SetUi(nullptr); }
  qlt::ui::ScriptedUi& operator*() { return *m_ui; }
  qlt::ui::ScriptedUi* operator->() { return m_ui.get(); }

 private:
  // Shared ownership lets SetUi receive the same object the test later inspects through
  // operator->.
  std::shared_ptr<qlt::ui::ScriptedUi> m_ui;
};

// Pins the default record: analog mask 31 enables five channels (0b11111), there are four preset
// digital-input records with fixed colours and mode -1, and the name tables have fixed entries,
// including a trailing space in trigger mode 2.
TEST(SettingsRecord, Defaults) {
  CAcquisitionSettings s;
  EXPECT_DOUBLE_EQ(s.m_samplingSpeed, 100.0);
  EXPECT_EQ(s.m_analogMask, 31u);
  EXPECT_DOUBLE_EQ(s.m_version, 24.1028);
  EXPECT_EQ(s.m_triggerMode, 4);
  EXPECT_EQ(s.m_fireAtStart, 1);
  EXPECT_FALSE(s.m_startTime.m_valid);
  EXPECT_TRUE(s.m_analogInputSettings.empty());
  EXPECT_TRUE(s.m_dacOutputSettings.empty());
  ASSERT_EQ(s.m_digitalInputSettings.size(), 4u);
  const ChannelColour colours[] = {{128, 0, 0, 255}, {0, 0, 128, 255}, {0, 128, 0, 255}, {0, 0, 255, 255}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(s.m_digitalInputSettings[i].m_title, "Dig. Input");
    EXPECT_EQ(s.m_digitalInputSettings[i].m_colour, colours[i]);
    EXPECT_EQ(s.m_digitalInputSettings[i].m_modeIndex, -1);
  }
  EXPECT_EQ(TriggerModeNames().at(2), "Trigger ");
  EXPECT_EQ(StimOutputNames().size(), 32u);
  EXPECT_EQ(StimOutputNames()[31], "Stim 32");
}

// ResetToDefaults restores acquisition fields such as the speed but keeps what describes the
// connected unit: channel counts, maximum speed, the unit-end bit sets and the hardware setup
// word.
TEST(SettingsRecord, ResetKeepsUnitFields) {
  CAcquisitionSettings s;
  s.m_numAnalogInputs = 3;
  s.m_numDacOutputs = 2;
  s.m_numDigitalInputs = 1;
  s.m_numDigitalOutputs = 8;
  s.m_maxSamplingSpeed = 4000.0f;
  s.m_maxIsAggregate = true;
  s.m_analogUnitEnds.Set(3);
  s.m_dacUnitEnds.Set(2);
  s.m_digInUnitEnds.Set(1);
  s.m_deviceHardwareSetup = 0xABCD;
  s.m_samplingSpeed = 5.0;
  s.ResetToDefaults();
  EXPECT_DOUBLE_EQ(s.m_samplingSpeed, 100.0);
  EXPECT_EQ(s.m_numAnalogInputs, 3);
  EXPECT_EQ(s.m_numDacOutputs, 2);
  EXPECT_EQ(s.m_numDigitalInputs, 1);
  EXPECT_EQ(s.m_numDigitalOutputs, 8);
  EXPECT_FLOAT_EQ(s.m_maxSamplingSpeed, 4000.0f);
  EXPECT_TRUE(s.m_maxIsAggregate);
  EXPECT_TRUE(s.m_analogUnitEnds.Test(3));
  EXPECT_TRUE(s.m_dacUnitEnds.Test(2));
  EXPECT_TRUE(s.m_digInUnitEnds.Test(1));
  EXPECT_EQ(s.m_deviceHardwareSetup, 0xABCDu);
  // Indexes at or past a set's width change and report nothing.
  s.m_analogUnitEnds.Set(96);
  // A negative index is rejected just like one past the width.
  s.m_dacUnitEnds.Set(-1);
  EXPECT_FALSE(s.m_analogUnitEnds.Test(96));
  // A count of 1 in each set shows that only the bits set before reset remain, and that the
  // rejected calls added nothing.
  EXPECT_EQ(s.m_analogUnitEnds.Count(), 1u);
  EXPECT_EQ(s.m_dacUnitEnds.Count(), 1u);
}

// AdjustChannelLists grows lists to the configured counts with default records and shrinks them
// only when trim is true; the stimulator list follows the DAC list's length.
TEST(SettingsRecord, AdjustChannelLists) {
  CAcquisitionSettings s;
  s.m_numAnalogInputs = 40;
  s.m_numDacOutputs = 2;
  s.m_numDigitalInputs = 1;
  EXPECT_EQ(s.AdjustChannelLists(false), 0);
  ASSERT_EQ(s.m_analogInputSettings.size(), 40u);
  for (size_t i = 0; i < 40; ++i) {
    EXPECT_EQ(s.m_analogInputSettings[i].m_colour, DefaultChannelColour(i));
    EXPECT_EQ(s.m_analogInputSettings[i].m_modeIndex, -1);
  }
  // Two palette positions are pinned so that a change in DefaultChannelColour shows up here as
  // well as in the loop.
  EXPECT_EQ(s.m_analogInputSettings[5].m_colour, (ChannelColour{9, 49, 69, 255}));
  EXPECT_EQ(s.m_analogInputSettings[32].m_colour, (ChannelColour{0, 0, 255, 255}));
  ASSERT_EQ(s.m_dacOutputSettings.size(), 2u);
  EXPECT_EQ(s.m_dacOutputSettings[1].m_title, "Stim");
  EXPECT_EQ(s.m_dacOutputSettings[1].m_colour, (ChannelColour{0, 0, 128, 255}));
  EXPECT_EQ(s.m_stimulatorSettings.size(), 2u);
  EXPECT_EQ(s.m_digitalInputSettings.size(), 4u);  // a non-empty list is left alone

  s.m_numAnalogInputs = 3;
  s.m_numDacOutputs = 1;
  s.AdjustChannelLists(false);
  EXPECT_EQ(s.m_analogInputSettings.size(), 40u);  // never shrinks without trim
  s.AdjustChannelLists(true);
  EXPECT_EQ(s.m_analogInputSettings.size(), 3u);
  EXPECT_EQ(s.m_dacOutputSettings.size(), 1u);
  EXPECT_EQ(s.m_stimulatorSettings.size(), 1u);

  // Once cleared, the digital-input list is rebuilt from its count with a different default title
  // from the constructor's four records.
  s.m_digitalInputSettings.clear();
  s.AdjustChannelLists(true);
  ASSERT_EQ(s.m_digitalInputSettings.size(), 1u);
  EXPECT_EQ(s.m_digitalInputSettings[0].m_title, "Raw Ch");
  // A count of 0 empties the list even without trim.
  s.m_numDigitalInputs = 0;
  s.AdjustChannelLists(false);
  EXPECT_TRUE(s.m_digitalInputSettings.empty());
}

// A scripted UI is installed so any prompt would be recorded instead of shown.
TEST(SettingsMember, GoldenMemberFieldByField) {
  ScopedScriptedUi ui;
  CAcquisitionSettings s;
  const Loaded l = Load(s, GoldenMember());
  EXPECT_EQ(l.result, 0);
  EXPECT_DOUBLE_EQ(l.displayTime, 20.0);
  EXPECT_EQ(l.first, 3);
  EXPECT_EQ(l.second, 4);
  ExpectGolden(s, false);
  EXPECT_TRUE(ui->Prompts().empty());  // no Control key: no conversion offered
}

TEST(SettingsMember, HeaderValues) {
  CAcquisitionSettings s;
  EXPECT_EQ(Header(s, "VERSION 24.5\nEND_HEADER\n"), qlt::kHeaderChannelCount);  // 0 channels vs 5 bits
  EXPECT_DOUBLE_EQ(s.m_version, 24.5);
  s.ResetToDefaults();
  // abc has no number, so the version is left alone; the reset above makes this visible as the
  // default 24.1028.
  Header(s, "VERSION abc\nEND_HEADER\n");
  EXPECT_DOUBLE_EQ(s.m_version, 24.1028);  // no number: kept
  EXPECT_EQ(Header(s, "NUM_CHANNELS 5\nEND_HEADER\n"), 0);  // default mask 31
  // The header count mismatch is only the header reader's result; the member still loads.
  const Loaded l = Load(s, "ANALOG_CH_USED 1111\nNUM_CHANNELS 5\nEND_HEADER\nAUDIO_CHANNEL\t7\n");
  EXPECT_EQ(l.result, 0);
  EXPECT_EQ(s.m_audioChannel, 7);
  // NUM_CH_POINTS only above 0; STARTTIME without milliseconds; options take the third value.
  s.m_numChannelPoints = 9;
  Header(s, "NUM_CH_POINTS 0\nSTARTTIME 2025-01-02 03:04:05\nACQ_SETTINGS_OPTIONS 1 2\nEND_HEADER\n");
  EXPECT_EQ(s.m_numChannelPoints, 9);
  // Only two option values are given, so the third value that the flag comes from is missing and
  // the flag stays false.
  EXPECT_FALSE(s.m_optionFlag);
  EXPECT_TRUE(s.m_startTime.m_valid);
  EXPECT_EQ(s.m_startTime.m_hour, 3);
  EXPECT_EQ(s.m_startTime.m_millisecond, 0);
  // Milliseconds are added to the time: a full second carries over.
  Header(s, "STARTTIME 2025-01-02 03:04:05 1500\nEND_HEADER\n");
  // 05 s plus 1500 ms gives 06 s and 500 ms.
  EXPECT_EQ(s.m_startTime.m_second, 6);
  EXPECT_EQ(s.m_startTime.m_millisecond, 500);
  // Without END_HEADER the header reads to the end and no body line is read.
  const Loaded noEnd = Load(s, "SPEED 50\nAUDIO_CHANNEL\t7\n");
  EXPECT_EQ(noEnd.result, 0);
  EXPECT_DOUBLE_EQ(s.m_samplingSpeed, 50.0);
  EXPECT_EQ(s.m_audioChannel, -1);
}

// A member that starts with a UTF-8 byte-order mark reads as the same member without it,
// whichever key its first line holds.
TEST(SettingsMember, Utf8ByteOrderMarkIsSkipped) {
  // The first lines are SPEED, ANALOG_CH_USED, NUM_CHANNELS or END_HEADER, plus empty input, so
  // the mark is tested ahead of each kind of first line.
  const char* members[] = {
      "SPEED 250\nANALOG_CH_USED 11\nNUM_CHANNELS 2\nEND_HEADER\nAUDIO_CHANNEL\t7\n",
      "ANALOG_CH_USED 101\nSPEED 40\nNUM_CHANNELS 2\nEND_HEADER\n",
      "NUM_CHANNELS 1\nANALOG_CH_USED 1\nEND_HEADER\nSTART_MODE\t1\t2\t3\t4\t3\n",
      "END_HEADER\nAUDIO_CHANNEL\t5\n",
      "",
  };
  for (const char* member : members) {
    SCOPED_TRACE(member);
    CAcquisitionSettings plain, marked;
    const Loaded p = Load(plain, member);
    // Prefixing the three-byte mark must change neither the result nor any compared field.
    const Loaded m = Load(marked, std::string("\xEF\xBB\xBF") + member);
    EXPECT_EQ(m.result, p.result);
    EXPECT_DOUBLE_EQ(marked.m_samplingSpeed, plain.m_samplingSpeed);
    EXPECT_EQ(marked.m_analogMask, plain.m_analogMask);
    EXPECT_EQ(marked.m_audioChannel, plain.m_audioChannel);
    EXPECT_EQ(marked.m_fireAtStart, plain.m_fireAtStart);
  }
}

// Bit texts are read from the left up to the mask's width, and the last character read is bit 0:
// 10011 gives 0b10011, while seventy keeps its first 64 characters, so only bit 0 is set. DIN is 4
// bits wide, so 11111 gives 0b1111.
TEST(SettingsMember, BitTexts) {
  const std::string ones64 = std::string(59, '0') + "10011";
  const std::string seventy = std::string(63, '0') + "1" + "111111";  // 64th character is bit 0
  struct Case {
    std::string key;
    std::string text;
    uint64_t analog;
    uint32_t dac;
    uint32_t din;
  } cases[] = {
      {"ANALOG_CH_USED", ones64, 0b10011, 0, 0},
      {"ANALOG_CH_USED", "11", 0b11, 0, 0},
      {"ANALOG_CH_USED", seventy, 1, 0, 0},
      {"ANALOG_CH_USED", "", 0, 0, 0},
      {"ANALOG_CH_USED", "10201", 0, 0, 0},  // a character other than 0 and 1: mask 0
      {"ANALOG_CH_USED", std::string(64, '1'), ~uint64_t(0), 0, 0},
      {"DAC_CHANNELS_USED", "101", 31, 0b101, 0},
      {"DAC_CHANNELS_USED", std::string(33, '1'), 31, 0xFFFFFFFFu, 0},
      {"DIN_CHANNELS_USED", "0101", 31, 0, 0b0101},
      {"DIN_CHANNELS_USED", "11111", 31, 0, 0b1111},
  };
  // Each case uses a fresh record, so masks the key does not name show their defaults: analog 31,
  // DAC 0 and DIN 0.
  for (const Case& c : cases) {
    CAcquisitionSettings s;
    Header(s, c.key + " " + c.text + "\nEND_HEADER\n");
    EXPECT_EQ(s.m_analogMask, c.analog) << c.key << " " << c.text;
    EXPECT_EQ(s.m_dacMask, c.dac) << c.key << " " << c.text;
    EXPECT_EQ(s.m_digInMask, c.din) << c.key << " " << c.text;
  }
}

TEST(SettingsMember, KeyPrecedenceAndOptionalValues) {
  CAcquisitionSettings s;
  // A user name that contains TRIGGER is a TRIGGER line: that key is tried first.
  Load(s, "END_HEADER\nPC_USERNAME\t3 TRIGGER\t0.5\n");
  // The TRIGGER match takes the whole line, so the user name is never assigned and the text after
  // the tab supplies the trigger value.
  EXPECT_EQ(s.m_pcUserName, "");
  EXPECT_EQ(s.m_triggerMode, 3);
  EXPECT_FLOAT_EQ(s.m_triggerValue, 0.5f);
  // START_MODE with four values keeps the fire flag; a fifth value 0 clears it.
  Load(s, "END_HEADER\nSTART_MODE\t1\t2\t3\t4\n");
  EXPECT_EQ(s.m_fireAtStart, 1);
  Load(s, "END_HEADER\nSTART_MODE\t1\t2\t3\t4\t0\n");
  EXPECT_EQ(s.m_fireAtStart, 0);
  // Body values are tab-separated and keep their blanks; a key twice: the later line wins.
  Load(s, "END_HEADER\nDEVICE_NAME_SN\tUnit A\nDEVICE_NAME_SN\tUnit B\tSerial 9\n");
  EXPECT_EQ(s.m_deviceName, "Unit B");
  EXPECT_EQ(s.m_deviceSerial, "Serial 9");
  // Lines after END_ACQUISITION_SETTINGS are not read.
  Load(s, "END_HEADER\nEND_ACQUISITION_SETTINGS\nAUDIO_CHANNEL\t5\n");
  EXPECT_EQ(s.m_audioChannel, -1);
  // Negative and out-of-range integers; unsigned modulo 2^32.
  Load(s, "END_HEADER\nAUDIO_CHANNEL\t99999999999\nDEVICE_HARDWARE_SETUP\t-1\n");
  EXPECT_EQ(s.m_audioChannel, -1);  // out of the 32-bit range: no value, field kept
  // -1 taken modulo 2^32 gives 4294967295.
  EXPECT_EQ(s.m_deviceHardwareSetup, 0xFFFFFFFFu);
}

// Each case uses a fresh record. The audio channel shows whether reading resumed with the body
// line after the section, and the declared count is neither a limit nor a reservation size.
TEST(SettingsMember, Sections) {
  // The smallest channel record: one GENERAL line and its end line.
  const char* rec = "GENERAL:L:T\nEND_CHANNEL_SETTING\n";
  struct Case {
    const char* name;
    std::string body;
    size_t analog;
    int32_t audio;  // tells whether the line after the section was read as a body line
  } cases[] = {
      {"count smaller than the records present", std::string("AIN_CH_CALIBRATION_BEGIN\t2\n") + rec + rec + rec + "CH_CALIBRATION_END\nAUDIO_CHANNEL\t3\n", 3, 3},
      {"count 0: record lines are body lines", std::string("AIN_CH_CALIBRATION_BEGIN\t0\n") + rec + "AUDIO_CHANNEL\t3\n", 0, 3},
      {"huge count", std::string("AIN_CH_CALIBRATION_BEGIN\t2147483647\n") + rec + "CH_CALIBRATION_END\nAUDIO_CHANNEL\t3\n", 1, 3},
      {"no count", std::string("AIN_CH_CALIBRATION_BEGIN\n") + rec + "AUDIO_CHANNEL\t3\n", 0, 3},
      {"missing section end: records to the end", std::string("AIN_CH_CALIBRATION_BEGIN\t1\n") + rec + rec + "AUDIO_CHANNEL\t3\n", 3, -1},
      {"record without its end line is dropped", std::string("AIN_CH_CALIBRATION_BEGIN\t1\n") + rec + "GENERAL:X:Y\nCH_CALIBRATION_END\n", 1, -1},
  };
  for (const Case& c : cases) {
    CAcquisitionSettings s;
    Load(s, "END_HEADER\n" + c.body);
    EXPECT_EQ(s.m_analogInputSettings.size(), c.analog) << c.name;
    // A declared count of 2147483647 must not reserve storage, so the capacity stays at most 256.
    EXPECT_LE(s.m_analogInputSettings.capacity(), 256u) << c.name;
    EXPECT_EQ(s.m_audioChannel, c.audio) << c.name;
  }

  // Without sections the four default digital-input records stay; a DIN section with count 0
  // empties the list.
  CAcquisitionSettings s;
  Load(s, "END_HEADER\n");
  EXPECT_EQ(s.m_digitalInputSettings.size(), 4u);
  Load(s, "END_HEADER\nDIN_CH_CALIBRATION_BEGIN\t0\n");
  EXPECT_TRUE(s.m_digitalInputSettings.empty());

  // A stimulator section ends at its end line or at any stray line, which it consumes.
  const char* dac = "DAC_PARAMETERS:0:1:0:0:0:0:1:0:1:0:1:1:1\n";
  // Two records are read although the count says 1, and the end line hands control back to the
  // body, so AUDIO_CHANNEL 4 is read.
  Load(s, std::string("END_HEADER\nDAC_SETTINGS_BEGIN\t1\n") + dac + dac + "DAC_SETTINGS_END\nAUDIO_CHANNEL\t4\n");
  EXPECT_EQ(s.m_stimulatorSettings.size(), 2u);
  EXPECT_EQ(s.m_audioChannel, 4);
  // The stray AUDIO_CHANNEL line ends the section and is consumed, so the audio channel stays -1
  // and reading resumes at STOP_MODE.
  Load(s, std::string("END_HEADER\nDAC_SETTINGS_BEGIN\t5\n") + dac + "AUDIO_CHANNEL\t4\nSTOP_MODE\t2\t1\n");
  EXPECT_EQ(s.m_stimulatorSettings.size(), 1u);
  EXPECT_EQ(s.m_audioChannel, -1);
  EXPECT_EQ(s.m_stopMode, 2);

  // "GENERAL" inside a label makes a GENERAL line of the channel record.
  Load(s, "END_HEADER\nAIN_CH_CALIBRATION_BEGIN\t1\nGENERAL:A:T\nCHANNEL_COLOR:1:2:3 GENERAL\nEND_CHANNEL_SETTING\nCH_CALIBRATION_END\n");
  ASSERT_EQ(s.m_analogInputSettings.size(), 1u);
  // The colour line contains GENERAL, so it is split on colons as a GENERAL line: its second
  // field, 1, replaces the label A.
  EXPECT_EQ(s.m_analogInputSettings[0].m_label, "1");
}

// Eight analog records with record 5 labelled Pulse, plus one computed channel whose source list
// is 4, 11, 12, 4.
std::string ConversionMember() {
  std::string m = "END_HEADER\nAIN_CH_CALIBRATION_BEGIN\t8\n";
  for (int i = 1; i <= 8; ++i) {
    m += i == 5 ? "GENERAL:Pulse:T5\n" : "GENERAL:L" + std::to_string(i) + ":T" + std::to_string(i) + "\n";
    m += "END_CHANNEL_SETTING\n";
  }
  m += "CH_CALIBRATION_END\nCOMP_CH_SETTINGS_BEGIN\t1\nRAW_DATA_CH:4:11:12:4\nEND_COMP_CHANNEL_SETTING\nCOMP_CH_SETTINGS_END\n";
  return m;
}

// On Yes, the Pulse record moves from index 4 to index 7 with mode 0 and a fixed colour, index 4
// is relabelled Raw Ch 5, and computed-channel source 4 becomes 7.
TEST(SettingsMember, ConversionOfOlderSettings) {
  ScopedScriptedUi ui;
  // Holding Control is what makes the reader offer the conversion; the golden test shows that no
  // prompt appears without it.
  ui->SetKeyDown(qlt::ui::Key::kControl, true);
  // The queued answer is consumed by the single message box.
  ui->QueueAnswer(qlt::ui::Answer::kYes);
  CAcquisitionSettings s;
  Load(s, ConversionMember());
  const auto prompts = ui->Prompts(qlt::ui::ScriptedUi::Kind::kMessageBox);
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0].caption, "Convert VX Settings");
  EXPECT_EQ(prompts[0].text, "Try to Convert VX Settings file to VX-SKEV settings");
  EXPECT_EQ(prompts[0].buttons, uint32_t(qlt::ui::kYesNoCancel));
  EXPECT_EQ(prompts[0].icon, qlt::ui::Icon::kQuestion);
  ASSERT_EQ(s.m_analogInputSettings.size(), 8u);
  EXPECT_EQ(s.m_analogInputSettings[4].m_label, "Raw Ch 5");
  EXPECT_EQ(s.m_analogInputSettings[4].m_modeIndex, -1);
  EXPECT_EQ(s.m_analogInputSettings[7].m_label, "Pulse");
  EXPECT_EQ(s.m_analogInputSettings[7].m_modeIndex, 0);
  EXPECT_EQ(s.m_analogInputSettings[7].m_colour, (ChannelColour{0, 0, 64, 255}));
  ASSERT_EQ(s.m_compChannelSettings.size(), 1u);
  EXPECT_EQ(s.m_compChannelSettings[0].m_sourceChannels, (std::array<int32_t, 4>{7, 11, 12, 7}));

  // No and Cancel change nothing.
  for (qlt::ui::Answer answer : {qlt::ui::Answer::kNo, qlt::ui::Answer::kCancel}) {
    // Control is still held from above, so each pass prompts once and consumes this answer.
    ui->QueueAnswer(answer);
    Load(s, ConversionMember());
    // Reloading over the converted record yields the unconverted layout, so nothing from the
    // earlier conversion carries over.
    EXPECT_EQ(s.m_analogInputSettings[4].m_label, "Pulse");
    EXPECT_EQ(s.m_analogInputSettings[4].m_modeIndex, 0);
    EXPECT_EQ(s.m_analogInputSettings[7].m_label, "L8");
    EXPECT_EQ(s.m_compChannelSettings[0].m_sourceChannels, (std::array<int32_t, 4>{4, 11, 12, 4}));
  }
}

// Fifteen records in which only records 11 to 13 end their GENERAL line with 2; the test pins
// where conversion moves those records and the fixed labels and units it writes at indexes 8 and
// 9.
TEST(SettingsMember, ConversionMovesLateRecords) {
  ScopedScriptedUi ui;
  ui->SetKeyDown(qlt::ui::Key::kControl, true);
  ui->QueueAnswer(qlt::ui::Answer::kYes);
  std::string m = "END_HEADER\nAIN_CH_CALIBRATION_BEGIN\t15\n";
  // Record i starts at list index i-1, so L11 starts at index 10.
  for (int i = 1; i <= 15; ++i)
    m += "GENERAL:L" + std::to_string(i) + ":T" + std::to_string(i) + ":u:raw" + std::to_string(i) + ":1:0:5:-5:" +
         (i >= 11 && i <= 13 ? "2" : "1") + "\nEND_CHANNEL_SETTING\n";
  m += "CH_CALIBRATION_END\nCOMP_CH_SETTINGS_BEGIN\t1\nRAW_DATA_CH:11:12:4:1\nEND_COMP_CHANNEL_SETTING\nCOMP_CH_SETTINGS_END\n";
  CAcquisitionSettings s;
  Load(s, m);
  const auto& a = s.m_analogInputSettings;
  ASSERT_EQ(a.size(), 15u);
  EXPECT_EQ(a[6].m_label, "L11");
  EXPECT_EQ(a[6].m_modeIndex, 3);
  EXPECT_EQ(a[10].m_label, "L12");
  EXPECT_EQ(a[10].m_modeIndex, 1);
  EXPECT_EQ(a[11].m_label, "L13");
  EXPECT_EQ(a[11].m_modeIndex, 1);
  EXPECT_EQ(a[12].m_label, "T13");  // moved to list record 11, then its own label := title
  EXPECT_EQ(a[12].m_modeIndex, -1);
  EXPECT_EQ(a[9].m_rawUnits, "degC");
  EXPECT_EQ(a[9].m_units, "degC");
  EXPECT_EQ(a[8].m_label, "SPO2");
  EXPECT_EQ(a[8].m_units, "raw9");
  EXPECT_EQ(a[14].m_label, "T15");
  // Record 5 was not "Pulse": 4 stays; 11 -> 10 and 12 -> 11.
  EXPECT_EQ(s.m_compChannelSettings[0].m_sourceChannels, (std::array<int32_t, 4>{10, 11, 4, 1}));
}

// A short deterministic mutation run: whatever the bytes, the reader ends without a
// sanitizer report and returns 0.
TEST(SettingsMember, MutatedMembersTerminate) {
  // A fixed seed keeps all 3000 mutated members the same between runs, so any failure reproduces.
  const std::string golden = GoldenMember();
  std::mt19937 rng(12345);
  for (int i = 0; i < 3000; ++i) {
    std::string m = golden;
    // One to eight edits are applied to each member.
    const int edits = 1 + static_cast<int>(rng() % 8);
    // The empty check stops editing once erasures have used up the text, because rng() % m.size()
    // would otherwise divide by zero.
    for (int e = 0; e < edits && !m.empty(); ++e) {
      const size_t pos = rng() % m.size();
      switch (rng() % 4) {
        // Overwrites one byte with a random value.
        case 0: m[pos] = static_cast<char>(rng()); break;
        // Erases 1 to 16 bytes; std::string::erase clamps the count at the end of the string.
        case 1: m.erase(pos, 1 + rng() % 16); break;
        // Inserts one of the seven characters of the literal.
        case 2: m.insert(pos, 1, "\t:\r\n0\x04\xFF"[rng() % 7]); break;
        // Copies up to 63 bytes from a random position in the member and inserts them; substr
        // clamps the length at the end.
        default: m.insert(pos, m.substr(rng() % m.size(), rng() % 64)); break;
      }
    }
    CAcquisitionSettings s;
    // Every mutated member is expected to load with result 0, the same result the golden member
    // gives.
    EXPECT_EQ(Load(s, m).result, 0);
  }
}

}  // namespace
