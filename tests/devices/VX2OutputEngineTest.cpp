// The VX2's output engine: golden headers and tables per output, the request sequences, the
// amplitude words of the current stimulator, and every output played onto the emulated unit's
// read-back words.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/SettingsTestSupport.h"
#include "devices/VX2TestSupport.h"
#include "platform/Clock.h"
#include "platform/Trace.h"
#include "support/FileText.h"
#include "qltBase/devices/vx2/VX2OutputEngine.h"

namespace {

using vx2test::Le16;
using vx2test::Le32;
using vx2test::LoopLink;
using Entries = std::vector<std::pair<uint16_t, uint16_t>>;

// Codes on the +-15 V scale without DAC calibration: (v + 15) x 65535 / 30, truncated.
constexpr uint16_t kZero = 32767, kPlus25 = 38228;

void Limits(CDacChannelSettings& s, float lo, float hi, float step) {
  s.m_limits = {1000.0f, lo, hi, 0.001f, 330, step, 3.275f, 3.275f, 30000, 3.275f, 2048, 0, 0xFF7F};
  s.m_timeUnit = 0;
  s.m_preTime = 0.01f;
  s.m_pulseWidth = 0.001f;
  s.m_interval = 0.002f;
  s.m_pulseCount = 1;
  s.m_trainCount = 1;
  s.m_repeatDelay = 0.0f;
}

class VX2OutputEngine : public ::testing::Test {
 protected:
  VX2OutputEngine() {
    Limits(records[0], -15.0f, 15.0f, 0.0001f);
    Limits(records[1], -15.0f, 15.0f, 0.0001f);
    Limits(records[2], -20.0f, 20.0f, 0.00005f);
    Limits(records[3], 0.0f, 255.0f, 0.0001f);
    Limits(records[4], 0.0f, 100.0f, 0.0001f);
    Limits(records[5], 0.0f, 100.0f, 0.0001f);
    for (size_t i = 0; i < 6; ++i) engine.unit.records[i] = &records[i];
    engine.unit.usbFirmware = 18;
    engine.unit.hvsFirmware = 1;
  }
  std::vector<uint8_t> Table() const {  // the bulk chunks sent, joined
    std::vector<uint8_t> all;
    for (const auto& c : link.chunks) all.insert(all.end(), c.begin(), c.end());
    return all;
  }
  qlt::platform::ScopedVirtualClock clock;
  LoopLink link;
  std::array<CDacChannelSettings, 6> records;
  vx2::VX2OutputEngine engine{link};
};

TEST_F(VX2OutputEngine, AnalogHeadersAndTables) {
  struct Case {
    const char* name;
    std::function<void(CDacChannelSettings&)> set;
    std::array<uint32_t, 7> header;
    Entries entries;  // the first ones
    size_t count;
    size_t chunks;
  };
  const std::vector<Case> cases = {
      {"pulse", [](CDacChannelSettings& s) { s.m_waveform = kDacPulse; s.m_amplitude = 2.5f; },
       {100, kZero, 2, 1, 1, kZero, 0}, {{kPlus25, 10}, {kZero, 20}}, 2, 1},
      // P = 1000 / 4 / 0.1 = 2500 points fold into 1250 of two ticks each.
      {"sine 4 Hz", [](CDacChannelSettings& s) { s.m_waveform = kDacSineWave; s.m_frequency = 4.0f; s.m_amplitude = 2.5f; },
       {50, kZero, 1250, 0, 2, kZero, 0}, {{kZero, 1}}, 1250, 10},
      // 128 entries fill 512 bytes: the upload adds a chunk of padding.
      {"128 entries", [](CDacChannelSettings& s) {
         s.m_waveform = kDacCustomTimeVoltage;
         for (int i = 0; i < 128; ++i) s.m_customPoints.insert(s.m_customPoints.end(), {0.001f, 1.0f});
       }, {100, kZero, 128, 1, 1, kZero, 0}, {{34952, 10}}, 128, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    link.Clear();
    records[0] = CDacChannelSettings();
    Limits(records[0], -15.0f, 15.0f, 0.0001f);
    c.set(records[0]);
    EXPECT_EQ(engine.SendDacParameters(0, 1, true, false), 0);
    EXPECT_EQ(link.Letters(), "E9;C" "D9");
    ASSERT_EQ(link.sent[2].data.size(), 64u);
    for (size_t w = 0; w < 7; ++w) EXPECT_EQ(Le32(link.sent[2].data, 4 * w), c.header[w]) << "word " << w;
    EXPECT_EQ(link.sent[1].data[0], vx2::kModeTable);
    EXPECT_EQ(link.sent[1].value, 0x8000);
    EXPECT_EQ(link.sent[3].value, c.count);
    EXPECT_EQ(link.sent[3].index, 0x001);
    EXPECT_EQ(Le32(link.sent[3].data, 0), c.count * 4);
    EXPECT_EQ(link.sent[5].value, c.count);
    EXPECT_EQ(link.chunks.size(), c.chunks);
    const std::vector<uint8_t> table = Table();
    for (size_t i = 0; i < c.entries.size(); ++i) {
      EXPECT_EQ(Le16(table, 4 * i), c.entries[i].first);
      EXPECT_EQ(Le16(table, 4 * i + 2), c.entries[i].second);
    }
    const auto played = link.outputs.Output(0);
    EXPECT_EQ(played.table.points.size(), c.count);
    EXPECT_EQ(played.table.entries, c.count);
  }
}

TEST_F(VX2OutputEngine, DirectLevelsAndFollowRequests) {
  struct Case {
    int output;
    int waveform;
    bool loadOnly;
    std::string letters;
    uint8_t mode;
    uint16_t value;
  };
  const std::vector<Case> cases = {
      {0, kDacConstant, true, "E9", vx2::kModeConstant, kPlus25},  // goes out at once even when load-only
      {1, kDacOff, false, "E9", vx2::kModeOff, 0},
      {0, kDacDifferential, false, "E9", vx2::kModeDifferential, 0x7FFF},
      {0, kDacAnalogChannel, false, "E" "J9", vx2::kModeFollow, 3},
      {1, kDacAnalogChannelTtl, false, "E" "J9", vx2::kModeFollowTtl, 3},
      {3, kDacConstant, false, "9", vx2::kModeConstant, 0x12},  // the pattern byte as it is
      {5, kDacAnalogChannel, false, "J9", vx2::kModeFollow, 3},
      {5, kDacOff, false, "9", vx2::kModeOff, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "output " << c.output << " type " << c.waveform);
    link.Clear();
    CDacChannelSettings& s = records[static_cast<size_t>(c.output)];
    s.m_waveform = c.waveform;
    s.m_amplitude = c.output == 3 ? 18.0f : 2.5f;
    s.m_followSource = 3;
    // The gain goes out whole: a fraction would spill into the byte that names the output
    // (1.01 x 256 made S2's word 0x0103, the pattern output's).
    s.m_followGain = 2.01f;
    EXPECT_EQ(engine.SendDacParameters(c.output, 1, c.loadOnly, false), 0);
    EXPECT_EQ(link.Letters(), c.letters);
    const vx2test::Sent* mode = link.Last('9');
    ASSERT_NE(mode, nullptr);
    EXPECT_EQ(mode->data[0], c.mode);
    EXPECT_EQ(mode->value, c.value);
    EXPECT_EQ(mode->index, c.output);
    if (const vx2test::Sent* gain = link.Last('J')) {
      EXPECT_EQ(gain->index, (512 + c.output) | 0x80);  // gain 2 x 256 + output, bit 7
    }
  }
  // The display line of S1 carries its description after "S1:".
  EXPECT_EQ(link.outputs.Output(0).display.rfind("S1:", 0), 0u);
}

TEST_F(VX2OutputEngine, UnchangedRecordOnlyFires) {
  records[0].m_waveform = kDacPulse;
  records[0].m_amplitude = 2.5f;
  EXPECT_EQ(engine.SendDacParameters(0, 1, false, true), 0);
  EXPECT_EQ(link.Letters(), "E9;C" "D9:");
  link.Clear();
  EXPECT_EQ(engine.SendDacParameters(0, 1, false, true), 0);
  EXPECT_EQ(link.Letters(), "E:");
  EXPECT_EQ(link.sent[1].index, 1);
  // An output switched to a level, to follow an input or to differential mode no longer holds
  // its table: the same record afterwards goes out whole before it is fired.
  for (int other : {kDacConstant, kDacDifferential, kDacAnalogChannel}) {
    SCOPED_TRACE(other);
    CDacChannelSettings pulse = records[0];
    records[0].m_waveform = other;
    EXPECT_EQ(engine.SendDacParameters(0, 1, false, true), 0);
    records[0] = pulse;
    link.Clear();
    EXPECT_EQ(engine.SendDacParameters(0, 1, false, true), 0);
    EXPECT_EQ(link.Letters(), "E9;C" "D9:");
  }
}

// The high-voltage output and the audio output likewise: a table the unit did not take whole,
// or a record of another kind in between, leaves no record the next call only fires.
TEST_F(VX2OutputEngine, HvsAndAudioTablesGoOutAgainAfterAnotherRecord) {
  CDacChannelSettings& hv = records[2];
  hv.m_waveform = kDacTrain;
  hv.m_amplitude = 5.0f;
  EXPECT_EQ(engine.SendDacParameters(2, 1, false, true), 0);
  const CDacChannelSettings played = hv;
  hv.m_pulseWidth = 0.002f;
  link.refuse = vx2::kReqEndTable;
  EXPECT_EQ(engine.SendDacParameters(2, 1, false, true), 9);
  link.refuse = 0;
  hv = played;
  link.Clear();
  EXPECT_EQ(engine.SendDacParameters(2, 1, false, true), 0);
  EXPECT_EQ(link.Letters(), "CD;");

  // 7000 Hz plays from a tone table; 4800 Hz is one of the unit's own tones.
  CDacChannelSettings& audio = records[5];
  audio.m_waveform = kDacAudio;
  audio.m_optionBits = CDacChannelSettings::kOptionFrequencyGiven;
  audio.m_frequency = 7000.0f;
  EXPECT_EQ(engine.SendDacParameters(5, 1, false, true), 0);
  const CDacChannelSettings tone = audio;
  const auto other = [](CDacChannelSettings& s, int kind) {
    if (kind < 0)
      s.m_frequency = 4800.0f;
    else
      s.m_waveform = kind;
  };
  for (int kind : {-1, int(kDacOff), int(kDacAnalogChannel)}) {
    SCOPED_TRACE(kind);
    other(audio, kind);
    EXPECT_EQ(engine.SendDacParameters(5, 1, false, true), 0);
    audio = tone;
    link.Clear();
    EXPECT_EQ(engine.SendDacParameters(5, 1, false, true), 0);
    EXPECT_EQ(link.Letters(), "CD;");
    EXPECT_EQ(link.Last(';')->data.at(15), 1) << "a tone from the table";
  }
}

TEST_F(VX2OutputEngine, HvsAmplitudeWords) {
  struct Case {
    float amplitude;
    uint16_t word;
  };
  // Low range up to 10 mA at 4096 / 11.3, the high one (bit 14) at 4096 / 102; the range of a
  // negative amplitude follows its magnitude, bit 15 its sign.
  const Case cases[] = {{10.0f, 3625}, {10.5f, 0x41A6}, {-5.0f, 0x8714}, {-15.0f, 0xC25A}, {0.0f, 0}, {20.0f, 0x4000 | 803},
                      // The largest a record reaches (HV Tissue, +-100 mA) lies well within 12 bits.
                      {100.0f, 0x4000 | 4016}, {-100.0f, 0xC000 | 4016}};
  for (const Case& c : cases) EXPECT_EQ(vx2::HvsAmplitudeWord(c.amplitude, 113, 1020), c.word) << c.amplitude;
}

TEST_F(VX2OutputEngine, HvsHeaderAndPulseEntries) {
  CDacChannelSettings& s = records[2];
  s.m_waveform = kDacTrain;
  s.m_amplitude = -5.0f;
  s.m_pulseCount = 2;
  s.m_biphasic = true;
  s.m_s2s3Period = 0.1f;  // 2 ticks between the halves
  s.m_repeatDelay = 0.001f;
  engine.hvsCalibration = {111, 1010};  // the calibration block's pair is replaced
  EXPECT_EQ(engine.SendDacParameters(2, 1, true, false), 0);
  EXPECT_EQ(link.Letters(), "EC" "D;");
  const vx2test::Sent& header = *link.Last(';');
  EXPECT_EQ(header.value, 20);
  EXPECT_EQ(header.index, 2);
  const std::vector<uint8_t>& h = header.data;
  EXPECT_EQ(Le32(h, 0), 200u);  // 10 ms in 50 us ticks
  EXPECT_EQ(Le16(h, 4), 9);
  EXPECT_EQ(Le16(h, 6), 1);
  EXPECT_EQ(Le16(h, 8), 0x8714);
  EXPECT_EQ(h[10], 10);
  EXPECT_EQ(h[11], 1);
  EXPECT_EQ(h[12], 37);
  EXPECT_EQ(h[13], 37);
  EXPECT_EQ(Le16(h, 14), 113);
  EXPECT_EQ(Le16(h, 16), 1020);
  EXPECT_EQ(engine.hvsCalibration[0], 113);
  // Negative amplitude: each pulse's negative half first, then the positive one.
  const uint32_t neg = vx2::kHvStimulus, pos = vx2::kHvStimulus | vx2::kHvPositive;
  const std::vector<uint32_t> expected = {neg | 10, 2, pos | 10, 40, neg | 10, 2, pos | 10, 40, 20};
  const std::vector<uint8_t> table = Table();
  ASSERT_EQ(link.chunks.size(), 1u);
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(Le32(table, 4 * i), expected[i]) << i;
  EXPECT_EQ(link.sent[1].index, 0x201);
  EXPECT_EQ(link.outputs.Output(2).table.pulses, expected);
}

TEST_F(VX2OutputEngine, HvsAmplitudeChangeByFirmware) {
  CDacChannelSettings& s = records[2];
  s.m_waveform = kDacTrain;
  s.m_amplitude = 5.0f;
  EXPECT_EQ(engine.SendDacParameters(2, 1, true, false), 0);
  struct Case {
    uint8_t usb, hvs;
    std::string letters;
    float width = 0.001f;
  };
  // Only the amplitude changed: a stimulator of firmware 2 or more keeps its table; a main
  // controller of 9 or more takes the amplitude word through '9', older ones the header and fire.
  // The width changed as well: table and header go out whatever the firmware.
  const Case cases[] = {{9, 2, "9"}, {8, 2, ";:"}, {9, 1, "C" "D9"}, {8, 1, "C" "D;:"}, {9, 2, "C" "D;", 0.002f}};
  float amplitude = 5.0f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.letters);
    engine.unit.usbFirmware = c.usb;
    engine.unit.hvsFirmware = c.hvs;
    amplitude += 1.0f;
    s.m_amplitude = amplitude;
    s.m_pulseWidth = c.width;
    link.Clear();
    EXPECT_EQ(engine.SendDacParameters(2, 1, false, true), 0);
    EXPECT_EQ(link.Letters(), c.letters);
  }
  EXPECT_EQ(link.outputs.Output(2).amplitudeWord, vx2::HvsAmplitudeWord(amplitude, 113, 1020));
}

TEST_F(VX2OutputEngine, PatternTableKeepsItsBytes) {
  CDacChannelSettings& s = records[3];
  s.m_waveform = kDacCustomTimeVoltage;
  s.m_customPoints = {0.001f, 18.0f, 0.002f, 52.0f};
  s.m_auxLevel = 300.0f;
  EXPECT_EQ(engine.SendDacParameters(3, 1, false, true), 0);
  EXPECT_EQ(link.Letters(), ";C" "D:");
  const std::vector<uint8_t>& h = link.sent[0].data;
  ASSERT_EQ(h.size(), 16u);
  EXPECT_EQ(Le32(h, 0), 100u);
  EXPECT_EQ(Le16(h, 6), 2);
  EXPECT_EQ(h[14], 4);
  EXPECT_EQ(link.sent[1].index, 0x301);
  EXPECT_EQ(link.sent[3].index, 8);
  const Entries expected = {{0x12, 10}, {0x34, 20}};
  EXPECT_EQ(link.outputs.Output(3).table.points, expected);
}

TEST_F(VX2OutputEngine, AudioTones) {
  struct Case {
    float frequency;
    uint16_t written;
    uint8_t mode;
    uint8_t arg;
    uint16_t tableBytes;  // 0: no table
  };
  // A standard tone divides 48 kHz and is at most 4.8 kHz; anything else needs a sample table
  // (700 Hz: 68 samples). Below 100 Hz the tone is 100 Hz.
  const Case cases[] = {{1000.0f, 1000, vx2::kToneStandard, 10, 0},
                        {700.0f, 700, vx2::kToneTable, 1, 136},
                        {50.0f, 100, vx2::kToneStandard, 1, 0},
                        {5050.0f, 5000, vx2::kToneTable, 1, 18}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frequency);
    link.Clear();
    CDacChannelSettings& s = records[5];
    s.m_waveform = kDacAudio;
    s.m_optionBits = CDacChannelSettings::kOptionFrequencyGiven;
    s.m_frequency = c.frequency;
    s.m_amplitude = 0.0f;  // 0 dB goes out as -60
    engine.unit.outputActiveMask = 0x20;
    EXPECT_EQ(engine.SendDacParameters(5, 1, true, false), 0);
    EXPECT_EQ(s.m_frequency, static_cast<float>(c.written));
    const vx2test::Sent& header = *link.Last(';');
    EXPECT_EQ(Le16(header.data, 10), c.written);
    EXPECT_EQ(header.data[12], static_cast<uint8_t>(-60));
    EXPECT_EQ(header.data[14], c.mode);
    EXPECT_EQ(header.data[15], c.arg);
    if (c.tableBytes != 0) {
      ASSERT_NE(link.Last('C'), nullptr);
      EXPECT_EQ(link.Last('C')->value, c.tableBytes);
      EXPECT_EQ(link.Last('C')->index, 0x501);
      EXPECT_EQ(link.outputs.Output(5).samples.size(), c.tableBytes / 2u);
    } else {
      EXPECT_EQ(link.Last('C'), nullptr);
    }
  }
  // Load-only while the audio output is not among the active ones: the load-only tone mode.
  link.Clear();
  engine.unit.outputActiveMask = 0;
  records[5].m_frequency = 1000.0f;
  EXPECT_EQ(engine.SendDacParameters(5, 1, true, false), 0);
  EXPECT_EQ(link.Last(';')->data[14], vx2::kToneLoadOnly);
}

TEST_F(VX2OutputEngine, FailedChunkEndsTheUpload) {
  records[0].m_waveform = kDacPulse;
  records[0].m_amplitude = 2.5f;
  link.failChunk = 0;
  EXPECT_EQ(engine.SendDacParameters(0, 1, false, true), 31);
  EXPECT_EQ(link.Letters(), "E9;C");  // neither ended nor fired
  // The record was not taken as sent: the next call uploads again.
  link.Clear();
  link.failChunk = -1;
  EXPECT_EQ(engine.SendDacParameters(0, 1, false, true), 0);
  EXPECT_EQ(link.Letters(), "E9;C" "D9:");
}

// Each request of an output's upload refused in turn: the call stops there with 9 and a trace
// line naming the request, and what the unit did not take is not taken as sent, so the next
// call (the unit answering again) leaves the output as a fault-free call does.
TEST_F(VX2OutputEngine, RefusedRequestStopsTheCallAndTheNextCallPlaysTheRecord) {
  struct Case {
    const char* name;
    int output;
    std::function<void(CDacChannelSettings&)> set;
    bool loadOnly, fire;
    std::string letters;  // the upload's requests when the unit takes them all
  };
  const auto pulse = [](CDacChannelSettings& s) {
    s.m_waveform = kDacPulse;
    s.m_amplitude = 2.5f;
  };
  const std::vector<Case> cases = {
      {"S1 table fired", 0, pulse, false, true, "E9;C" "D9:"},
      {"S2 constant", 1, [](CDacChannelSettings& s) { s.m_waveform = kDacConstant; s.m_amplitude = 1.0f; }, false, false,
       "E9"},
      {"S1 follows an input", 0, [](CDacChannelSettings& s) { s.m_waveform = kDacAnalogChannel; }, false, false, "EJ9"},
      {"S1 off", 0, [](CDacChannelSettings& s) { s.m_waveform = kDacOff; }, false, false, "E9"},
      {"HVS table fired", 2, [](CDacChannelSettings& s) { s.m_waveform = kDacTrain; s.m_amplitude = 5.0f; }, true,
       true, "EC" "D;"},
      {"pattern table fired", 3,
       [](CDacChannelSettings& s) {
         s.m_waveform = kDacCustomTimeVoltage;
         s.m_customPoints = {0.001f, 18.0f, 0.002f, 52.0f};
       },
       false, true, ";C" "D:"},
      {"simulator off", 4, [](CDacChannelSettings& s) { s.m_waveform = kDacOff; }, false, false, "<"},
      {"tone from a table", 5,
       [](CDacChannelSettings& s) {
         s.m_waveform = kDacAudio;
         s.m_optionBits = CDacChannelSettings::kOptionFrequencyGiven;
         s.m_frequency = 700.0f;
       },
       true, false, "C" "D;"},
  };
  using State = qlt::emu::EmulatedVX2Outputs::State;
  const auto same = [](const State& a, const State& b) {
    return a.mode == b.mode && a.value == b.value && a.display == b.display && a.table.entries == b.table.entries &&
           a.table.points == b.table.points && a.table.pulses == b.table.pulses && a.fired == b.fired &&
           a.fires == b.fires && a.amplitudeWord == b.amplitudeWord && a.toneMode == b.toneMode &&
           a.frequency == b.frequency && a.samples == b.samples && a.followGainIndex == b.followGainIndex;
  };
  settings_test::TempDir dir;
  const std::string trace = dir.Path() + "/trace.log";
  qlt::platform::SetTraceLogPath(trace);
  for (const Case& c : cases) {
    // A fresh engine on a fresh link, the case's record set.
    struct Run {
      LoopLink l;
      std::array<CDacChannelSettings, 6> own;
      vx2::VX2OutputEngine e{l};
    };
    const auto fresh = [&] {
      auto run = std::make_unique<Run>();
      run->own = records;
      run->e.unit = engine.unit;
      for (size_t i = 0; i < run->own.size(); ++i) run->e.unit.records[i] = &run->own[i];
      c.set(run->own[size_t(c.output)]);
      return run;
    };
    auto reference = fresh();
    ASSERT_EQ(reference->e.SendDacParameters(c.output, 1, c.loadOnly, c.fire), 0) << c.name;
    ASSERT_EQ(reference->l.Letters(), c.letters) << c.name;
    for (size_t n = 0; n < c.letters.size(); ++n) {
      SCOPED_TRACE(std::string(c.name) + ": request " + std::to_string(n + 1) + " refused");
      auto run = fresh();
      LoopLink& l = run->l;
      vx2::VX2OutputEngine& e = run->e;
      qlt::platform::TraceTruncate();
      l.refuseAt = int(n);
      EXPECT_EQ(e.SendDacParameters(c.output, 1, c.loadOnly, c.fire), 9);
      EXPECT_EQ(l.Letters(), c.letters.substr(0, n + 1)) << "nothing is sent after the refused request";
      char named[32];
      std::snprintf(named, sizeof named, "request 0x%02x (", unsigned(uint8_t(c.letters[n])));
      EXPECT_NE(qlt::test::ReadTextFile(trace).find(named), std::string::npos) << qlt::test::ReadTextFile(trace);
      l.Clear();
      l.refuseAt = -1;
      EXPECT_EQ(e.SendDacParameters(c.output, 1, c.loadOnly, c.fire), 0);
      EXPECT_TRUE(same(l.outputs.Output(c.output), reference->l.outputs.Output(c.output))) << l.Letters();
    }
  }
  qlt::platform::SetTraceLogPath("");
}

// A fire or a stop the unit misses is the call's status, never 0.
TEST_F(VX2OutputEngine, MissedFireOrStopIsAStatus) {
  for (auto& r : records) r.m_waveform = kDacOff;
  link.refuse = vx2::kReqFire;
  EXPECT_EQ(engine.StartDacs(0x3F, 1, false), 9);
  link.refuse = vx2::kReqStop;
  EXPECT_EQ(engine.StopDacs(0x3F), 9);
  link.refuse = 0;
  EXPECT_EQ(engine.StopDacs(0x3F), 0);
}

TEST_F(VX2OutputEngine, StartAndStop) {
  for (auto& r : records) r.m_waveform = kDacOff;
  EXPECT_EQ(engine.StartDacs(0x3F, 1, false), 0);
  ASSERT_NE(link.Last(':'), nullptr);
  EXPECT_EQ(link.Last(':')->index, 0x37);  // every output but the pattern
  link.Clear();
  EXPECT_EQ(engine.StopDacs(0x3F), 0);
  EXPECT_EQ(link.Letters(), "<");
  EXPECT_EQ(link.sent[0].index, 0x3F);
  link.Clear();
  link.open = false;
  EXPECT_EQ(engine.StartDacs(0x3F, 1, false), 0);
  EXPECT_EQ(engine.StopDacs(0x3F), 0);
  EXPECT_TRUE(link.sent.empty());
}

// A start of S1 and S2 where S1's record cannot be played: S1 gets no request at all, S2 is
// uploaded and fired alone, and the refusal is the result.
TEST_F(VX2OutputEngine, RefusedOutputIsNeitherAnnouncedNorFired) {
  records[0].m_waveform = kDacSineWave;
  records[0].m_frequency = -4.0f;
  records[0].m_optionBits = 1;
  records[1].m_waveform = kDacPulse;
  records[1].m_amplitude = 2.5f;
  EXPECT_EQ(engine.StartDacs(0x3, 1, false), 16);
  for (const vx2test::Sent& x : link.sent) {
    if (x.request != ':') {
      EXPECT_EQ(x.index & 0xFF, 1) << x.request;  // S2's alone
    }
  }
  ASSERT_NE(link.Last(':'), nullptr);
  EXPECT_EQ(link.Last(':')->index, 0x2);
}

TEST_F(VX2OutputEngine, KnobSteps) {
  struct Case {
    uint8_t assignment;
    uint8_t encoder;
    uint8_t flags;
    int result;
    float amplitude;
    int pulses;
    std::string letters;
  };
  // Step code 4 (10) at encoder 103 adds 30, limited to the range; a pulse count at step code 3
  // (1) at 97 takes 3 away, down to 0; a pressed knob sends the setting again.
  const Case cases[] = {
      {0x41, 103, 0, 1, 15.0f, 1, "E"},
      {0x32, 97, 0, 1, 2.0f, 0, "E"},
      {0x41, 100, 0, 0, 2.0f, 1, ""},
      {0x01, 100, 0x40, 1, 2.0f, 1, "E9;C" "D9:"},
      {0x51, 103, 0, 0, 2.0f, 1, ""},
      {0x00, 103, 0, 0, 2.0f, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.assignment) << " " << int(c.encoder));
    link.Clear();
    records[0].m_waveform = kDacTrain;
    records[0].m_amplitude = 2.0f;
    records[0].m_pulseCount = 1;
    uint8_t status[16] = {};
    status[0] = c.flags;
    status[2] = c.encoder;
    bool notify = false;
    EXPECT_EQ(engine.ApplyKnob(status, c.assignment, notify), c.result);
    EXPECT_EQ(records[0].m_amplitude, c.amplitude);
    EXPECT_EQ(records[0].m_pulseCount, c.pulses);
    EXPECT_EQ(link.Letters(), c.letters);
    EXPECT_EQ(notify, c.encoder != 100 && c.result == 1);
  }
}

TEST(VX2OutputText, DisplayLineAndFrequency) {
  uint8_t block[64];
  std::string text(63, 'a');
  text += "\xC3\xA9";  // a two-byte character across the 64-byte edge is left out whole
  vx2::DisplayBlock(text, block);
  EXPECT_EQ(block[62], 'a');
  EXPECT_EQ(block[63], 0);
  const std::pair<float, int> frequencies[] = {{0.0f, 100}, {-5.0f, 100}, {99.0f, 100}, {1999.0f, 1900}, {NAN, 100}};
  for (const auto& [hz, f] : frequencies) EXPECT_EQ(vx2::AudioFrequency(hz), f) << hz;
}

// Every output, started through the engine, plays onto the emulated unit's read-back words.
TEST_F(VX2OutputEngine, OutputsPlayOntoReadBack) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("vx2out" + std::to_string(::getpid()));
  fs::create_directories(dir / "sim_files");
  {
    std::vector<uint32_t> words(32, 0);
    words[0] = 1000;
    words[2] = 100;
    for (uint32_t i = 0; i < 100; ++i) words.push_back(1000 + i);
    std::ofstream f(dir / "sim_files" / "sinus.qltsim", std::ios::binary);
    for (uint32_t w : words) f.write(reinterpret_cast<const char*>(&w), 4);
  }
  const fs::path previous = fs::current_path();
  fs::current_path(dir);

  records[0].m_waveform = kDacPulse;
  records[0].m_amplitude = 2.5f;
  records[1].m_waveform = kDacConstant;
  records[1].m_amplitude = 2.5f;
  records[2].m_waveform = kDacTrain;
  records[2].m_amplitude = 5.0f;
  records[3].m_waveform = kDacCustomTimeVoltage;
  records[3].m_customPoints = {0.001f, 18.0f};
  records[4].m_waveform = kDacSimulator;
  records[4].m_label = "sinus.dat";
  records[4].m_preTime = 0.0625f;
  records[4].m_pulseWidth = 0.03125f;
  records[5].m_waveform = kDacAudio;
  records[5].m_optionBits = CDacChannelSettings::kOptionFrequencyGiven;
  records[5].m_frequency = 1000.0f;
  EXPECT_EQ(engine.StartDacs(0x3F, 1, false), 0);
  link.outputs.HandleOut({0x40, ':', 0, 8, 8}, std::array<uint8_t, 8>{}.data(), 0);  // the pattern's fire

  const auto& out = link.outputs;
  // S1: the initial code for the 10 ms start delay, then 1 ms at +2.5 V.
  EXPECT_EQ(out.Word(0, 0.005), kZero);
  EXPECT_EQ(out.Word(0, 0.0105), kPlus25);
  EXPECT_EQ(out.Word(0, 0.0115), kZero);
  EXPECT_EQ(out.Word(1, 0.5), kPlus25);
  EXPECT_EQ(out.Word(2, 0.0105), 32768 + 500);  // 5 mA in 0.01 mA
  EXPECT_EQ(out.Word(2, 0.0115), 32768);
  EXPECT_EQ(out.Word(3, 0.0105), 18);
  // The simulator plays samples 62 to 92 (62.5 ms to 93.75 ms at 1000 per second) once.
  EXPECT_EQ(out.Word(4, 0.0005), 1062);
  EXPECT_EQ(out.Word(4, 0.0305), 1092);
  EXPECT_EQ(out.Word(4, 0.0315), 32768);
  EXPECT_EQ(out.Word(5, 0.00025), 1000);  // the tone's frequency while it sounds
  EXPECT_EQ(out.TableErrors(), 0u);

  // Another part of the same file goes out again: the simulator plays samples 0 to 30.
  records[4].m_preTime = 0.0f;
  EXPECT_EQ(engine.StartDacs(0x10, 1, false), 0);
  EXPECT_EQ(out.Word(4, 0.0005), 1000);
  EXPECT_EQ(out.Word(4, 0.0305), 1030);
  EXPECT_EQ(out.TableErrors(), 0u);

  fs::current_path(previous);
  fs::remove_all(dir);
}

}  // namespace
