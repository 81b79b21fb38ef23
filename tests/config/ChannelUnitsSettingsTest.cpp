#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qltBase/config/ByteStream.h"
#include "qltBase/config/ChannelMode.h"
#include "qltBase/config/ChannelUnitsSettings.h"
#include "qltBase/config/MemoryByteStream.h"

namespace {

// Delivers its text, then reports a read error instead of the end.
class OneReadThenFailingStream : public ByteStream {
 public:
  explicit OneReadThenFailingStream(std::string text) : m_text(std::move(text)) {}

 protected:
  size_t ReadSource(uint8_t* buffer, size_t size) override {
    if (m_sent) {
      SetFailed();
      return 0;
    }
    m_sent = true;
    const size_t n = std::min(size, m_text.size());
    std::memcpy(buffer, m_text.data(), n);
    return n;
  }

 private:
  std::string m_text;
  bool m_sent = false;
};

CChannelUnitsSettings ReadRecord(const std::string& text, bool* result = nullptr) {
  MemoryByteStream stream(text);
  CChannelUnitsSettings record;
  const bool ok = record.ReadChannelUnitsSettings(stream);
  if (result) *result = ok;
  return record;
}

}  // namespace

TEST(ChannelMode, ConstructorsFillTheFixedFields) {
  const CChannelMode fromValues(1, 2, 3, 4, 5, 6, "mV", "Low");
  const CChannelMode fromSpec(ChannelModeSpec{1, 2, 3, 4, 5, 6, 7, "mV", "Low", 0x1234});
  for (const CChannelMode* m : {&fromValues, &fromSpec}) {
    EXPECT_EQ(m->m_displayMax, 1.0f);
    EXPECT_EQ(m->m_lowerRaw, 6.0f);
    EXPECT_EQ(m->m_modeUnits, "mV");
    EXPECT_EQ(m->m_modeLabel, "Low");
    EXPECT_EQ(m->m_highPass, -1);
    EXPECT_EQ(m->m_lowPass, -1);
    EXPECT_EQ(m->m_subtype, 0);
    EXPECT_EQ(m->m_converterType, 0);
  }
  EXPECT_EQ(fromValues.m_gainCode, 1);
  EXPECT_EQ(fromValues.m_settingCode, 0);
  EXPECT_EQ(fromSpec.m_gainCode, 7);
  EXPECT_EQ(fromSpec.m_settingCode, 0x1234);

  const CChannelMode bnc = CChannelMode::DefaultInputMode();
  EXPECT_EQ(bnc.m_displayMax, 10.0f);
  EXPECT_EQ(bnc.m_displayMin, -10.0f);
  EXPECT_EQ(bnc.m_upperRaw, 65535.0f);
  EXPECT_EQ(bnc.m_lowerUnits, -10.0f);
  EXPECT_EQ(bnc.m_modeUnits, "Volts");
  EXPECT_EQ(bnc.m_modeLabel, "BNC");
}

TEST(ChannelMode, ReadChannelModeLines) {
  struct Case {
    const char* line;
    bool hasLabel;
    float displayMax;
    float lowerRaw;
    int converterType;
    int settingCode;
  };
  const Case cases[] = {
      // Twelve values: filled, but no label.
      {"CHANNEL_MODE_SETTING:5:-5:5:100:-5:0:2:10:20:7:1:mV", false, 5, 0, 0, 7},
      // Thirteen values: a mode; converter type stays 0.
      {"CHANNEL_MODE_SETTING:5:-5:5:100:-5:0:2:10:20:7:1:mV:Lo", true, 5, 0, 0, 7},
      // Fourteen values on a plain line: the converter type is not read.
      {"CHANNEL_MODE_SETTING:5:-5:5:100:-5:0:2:10:20:7:1:mV:Lo:101", true, 5, 0, 0, 7},
      // The v2 key reads it.
      {"CHANNEL_MODE_SETTING_v2:5:-5:5:100:-5:3:2:10:20:7:1:mV:Lo:101", true, 5, 3, 101, 7},
      // An empty first value reads 0; a line ending early keeps the defaults.
      {"CHANNEL_MODE_SETTING::-5", false, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    CChannelMode mode = CChannelMode::DefaultInputMode();
    EXPECT_EQ(mode.ReadChannelMode(c.line), c.hasLabel);
    EXPECT_EQ(mode.m_displayMax, c.displayMax);
    EXPECT_EQ(mode.m_lowerRaw, c.lowerRaw);
    EXPECT_EQ(mode.m_converterType, c.converterType);
    EXPECT_EQ(mode.m_settingCode, c.settingCode);
  }
  CChannelMode mode = CChannelMode::DefaultInputMode();
  mode.ReadChannelMode("CHANNEL_MODE_SETTING_v2:1:2:3:4:5:6:7:8:9:10:11:  uV: Label :12");
  EXPECT_EQ(mode.m_upperUnits, 3.0f);
  EXPECT_EQ(mode.m_gainCode, 7);
  EXPECT_EQ(mode.m_highPass, 8);
  EXPECT_EQ(mode.m_lowPass, 9);
  EXPECT_EQ(mode.m_subtype, 11);
  EXPECT_EQ(mode.m_modeUnits, "uV");         // leading white space removed
  EXPECT_EQ(mode.m_modeLabel, " Label ");    // unchanged
  mode = CChannelMode::DefaultInputMode();
  mode.ReadChannelMode("CHANNEL_MODE_SETTING:");
  EXPECT_EQ(mode.m_upperRaw, 65535.0f);
}

TEST(ChannelUnitsSettings, DefaultsAndReset) {
  CChannelUnitsSettings r;
  EXPECT_EQ(r.m_units, "Volt");
  EXPECT_EQ(r.m_rawUnits, "Volt");
  EXPECT_EQ(r.m_title, "Raw Ch");
  EXPECT_EQ(r.m_modeIndex, -1);
  EXPECT_EQ(r.m_options, (std::vector<std::string>{"Off", "Record"}));
  EXPECT_EQ(r.m_colour, (ChannelColour{0, 0, 255, 255}));
  EXPECT_EQ(r.m_scale, 1.0);
  EXPECT_EQ(r.m_rangeMin, -5.0);
  EXPECT_EQ(r.m_hardwareChannel, nullptr);

  // Reset keeps the raw units (units follow them) and the normalisation lists.
  r.m_rawUnits = "mmHg";
  r.m_normalization.m_force = {1.0f};
  r.m_modes.push_back(CChannelMode::DefaultInputMode());
  r.m_extraSetting = 4;
  r.ResetToDefaults();
  EXPECT_EQ(r.m_rawUnits, "mmHg");
  EXPECT_EQ(r.m_units, "mmHg");
  EXPECT_EQ(r.m_normalization.m_force.size(), 1u);
  EXPECT_TRUE(r.m_modes.empty());
  EXPECT_EQ(r.m_extraSetting, 0);
}

TEST(ChannelUnitsSettings, GeneralLines) {
  struct Case {
    const char* line;
    const char* label;
    const char* title;
    const char* units;
    const char* rawUnits;
    double scale, offset, rangeMax, rangeMin;
    int modeIndex;
    int extra;
  };
  const Case cases[] = {
      {"GENERAL:A1:Pressure", "A1", "Pressure", "Volt", "Volt", 1, 0, 5, -5, 0, 0},
      {"GENERAL: A1: T:mmHg", "A1", "T", "mmHg", "", 1, 0, 5, -5, 0, 0},
      {"GENERAL:A:T:u:r:2:3:4:-4:2:6", "A", "T", "u", "r", 2, 3, 4, -4, 1, 6},
      // A zero scale takes the value after it; the rest shifts by one.
      {"GENERAL:A:T:u:r:0:2:3:4:-4:2:6", "A", "T", "u", "r", 2, 3, 4, -4, 1, 6},
      // Mode number 0 is off; a negative extra setting is stored as 0.
      {"GENERAL:A:T:u:r:1:0:5:-5:0:-3", "A", "T", "u", "r", 1, 0, 5, -5, -1, 0},
      // The lowest mode number does not overflow.
      {"GENERAL:A:T:u:r:1:0:5:-5:-2147483648", "A", "T", "u", "r", 1, 0, 5, -5, INT_MIN, 0},
      // "GENERAL" inside another line's value makes a GENERAL line: key order decides.
      {"CHANNEL_OPTIONS:2:GENERAL", "2", "GENERAL", "Volt", "Volt", 1, 0, 5, -5, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const CChannelUnitsSettings r = ReadRecord(std::string(c.line) + "\nEND_CHANNEL_SETTING\n");
    EXPECT_EQ(r.m_label, c.label);
    EXPECT_EQ(r.m_title, c.title);
    EXPECT_EQ(r.m_units, c.units);
    EXPECT_EQ(r.m_rawUnits, c.rawUnits);
    EXPECT_EQ(r.m_scale, c.scale);
    EXPECT_EQ(r.m_offset, c.offset);
    EXPECT_EQ(r.m_rangeMax, c.rangeMax);
    EXPECT_EQ(r.m_rangeMin, c.rangeMin);
    EXPECT_EQ(r.m_modeIndex, c.modeIndex);
    EXPECT_EQ(r.m_extraSetting, c.extra);
  }
}

TEST(ChannelUnitsSettings, RecordLines) {
  bool ok = false;
  const CChannelUnitsSettings r = ReadRecord(
      "ignored line\n"
      "CHANNEL_COLOR:266:0:-1\n"
      "CHANNEL_OPTIONS:3:Off: Rec\n"
      "CHANNEL_OPTION_TYPE:4\n"
      "CHANNEL_MODE_SETTING:5:-5:5:100:-5:0:1:-1:-1:0:0:V:A\n"
      "CHANNEL_MODE_SETTING:5:-5:5:100:-5:0:1:-1:-1:0:0:V\n"
      "CHANNEL_MODE_SETTING_v2:5:-5:5:100:-5:0:1:-1:-1:0:0:V:B:118\n"
      "NORMALIZATION_PARAMETERS:1.5:abc:2e3::4x\n"
      "NORMALIZATION_MICROMETER:7\n"
      "NORMALIZATION_FORCE:\n"
      "END_CHANNEL_SETTING\n"
      "GENERAL:not:read\n",
      &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(r.m_colour, (ChannelColour{10, 0, 255, 255}));
  EXPECT_EQ(r.m_options, (std::vector<std::string>{"Off", "Rec", ""}));
  EXPECT_EQ(r.m_optionType, 4);
  ASSERT_EQ(r.m_modes.size(), 2u);
  EXPECT_EQ(r.m_modes[0].m_modeLabel, "A");
  EXPECT_EQ(r.m_modes[1].m_modeLabel, "B");
  EXPECT_EQ(r.m_modes[1].m_converterType, 118);
  EXPECT_EQ(r.m_normalization.m_parameters, (std::vector<float>{1.5f, 2000.0f}));
  EXPECT_EQ(r.m_normalization.m_micrometer, (std::vector<float>{7.0f}));
  EXPECT_TRUE(r.m_normalization.m_force.empty());
  EXPECT_EQ(r.m_label, "");
}

TEST(ChannelUnitsSettings, OptionCountsAreBounded) {
  EXPECT_TRUE(ReadRecord("CHANNEL_OPTIONS:-4:a:b\n").m_options.empty());
  EXPECT_EQ(ReadRecord("CHANNEL_OPTIONS:1:a:b\n").m_options, (std::vector<std::string>{"a"}));
  // A damaged count pads only so far, never sizing a list from the count alone.
  const auto padded = ReadRecord("CHANNEL_OPTIONS:2000000000:a\n").m_options;
  EXPECT_EQ(padded.front(), "a");
  EXPECT_LE(padded.size(), 1024u);
}

TEST(ChannelUnitsSettings, RecordAndSectionEnds) {
  bool ok = true;
  // Without its record end the record is not taken: the section end returns false.
  ReadRecord("GENERAL:A:T\nCH_CALIBRATION_END\n", &ok);
  EXPECT_FALSE(ok);
  // The end of the stream counts as the record's end.
  EXPECT_EQ(ReadRecord("GENERAL:A:T", &ok).m_title, "T");
  EXPECT_TRUE(ok);
  // A stream error ends the record without taking it.
  OneReadThenFailingStream failing("GENERAL:A:T\nCHANNEL_OPTION_TYPE:3\n");
  CChannelUnitsSettings r;
  EXPECT_FALSE(r.ReadChannelUnitsSettings(failing));

  // Records read one after another continue where the previous one stopped.
  MemoryByteStream stream("GENERAL:A:One\nEND_CHANNEL_SETTING\nCHANNEL_COLOR:1:2:3\nEND_CHANNEL_SETTING\nCH_CALIBRATION_END\n");
  CChannelUnitsSettings rec;
  EXPECT_TRUE(rec.ReadChannelUnitsSettings(stream));
  EXPECT_EQ(rec.m_title, "One");
  EXPECT_TRUE(rec.ReadChannelUnitsSettings(stream));
  EXPECT_EQ(rec.m_title, "Raw Ch");  // every record starts from the defaults
  EXPECT_EQ(rec.m_colour, (ChannelColour{1, 2, 3, 255}));
  EXPECT_FALSE(rec.ReadChannelUnitsSettings(stream));
}

TEST(ChannelUnitsSettings, CopiesNeverFollowTheLink) {
  // A link to a channel that no longer exists (an unmapped address): copies must carry it
  // without touching it.
  auto* stale = reinterpret_cast<CHardwareChannel*>(uintptr_t{0x10});

  CChannelUnitsSettings linked;
  linked.m_title = "Linked";
  linked.m_modeIndex = 0;
  linked.m_modes.push_back(CChannelMode::DefaultInputMode());
  linked.m_hardwareChannel = stale;

  std::vector<CChannelUnitsSettings> list;
  for (int i = 0; i < 40; ++i) list.push_back(linked);  // the list grows and copies its records
  CChannelUnitsSettings assigned;
  assigned = list.back();
  EXPECT_EQ(assigned.m_title, "Linked");
  EXPECT_EQ(assigned.m_modes.size(), 1u);
  EXPECT_EQ(assigned.m_hardwareChannel, stale);
  assigned = assigned;  // self-assignment keeps the modes
  EXPECT_EQ(assigned.m_modes.size(), 1u);

  for (auto& record : list) record.ClearChannelLink();
  EXPECT_EQ(list.front().m_hardwareChannel, nullptr);
  EXPECT_EQ(list.front().m_modes.size(), 1u);
}
