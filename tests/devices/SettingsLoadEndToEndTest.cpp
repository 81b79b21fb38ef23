// Settings archives loaded through the C API against emulated units: a refused archive leaves
// the settings, the channel records and the output records as they were, and the modes a host
// is told of are the modes a start applies, whether the archive came before the search or after.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "config/SettingsTestSupport.h"
#include "devices/EmulatedApiSupport.h"
#include "emulator/amplifier/EmulatedT4N.h"
#include "emulator/qlt814/EmulatedQlt814.h"
#include "emulator/qlt9xx/EmulatedQlt9xx.h"
#include "qltDAQ.h"
#include "support/FileText.h"
#include "util/Status.h"
#include "util/Text.h"

namespace {

using qlt::emu::EmulatedQlt9xx;
using qlt::emu::EmulatedT4N;
using settings_test::MakeZip;
using settings_test::ZipEntry;

// What a host can learn of the settings, and what a start of 100 scans a read makes of them.
struct HostView {
  float speed = 0;
  int channels = 0;
  int numAnalog = 0, numDacs = 0;
  int modes0 = 0;
  std::string mode0, units0;
  int outMax = 0, outMin = 0;
  int start = -1;
  float runningSpeed = 0;
  int runningChannels = 0;
  bool operator==(const HostView&) const = default;
};

std::ostream& operator<<(std::ostream& os, const HostView& v) {
  return os << "speed " << v.speed << " channels " << v.channels << " analog " << v.numAnalog << " dacs " << v.numDacs
            << " modes " << v.modes0 << " '" << v.mode0 << "' '" << v.units0 << "' out " << v.outMax << "/" << v.outMin
            << " start " << v.start << " at " << v.runningSpeed << " x " << v.runningChannels;
}

HostView Look() {
  HostView v;
  GetCurrentSamplingInfo(&v.speed, &v.channels);
  int din = 0, dout = 0;
  GetNumChannels(&v.numAnalog, &v.numDacs, &din, &dout);
  GetNumAnalogInputModes(0, &v.modes0);
  float high = 0, low = 0, hp = 0, lp = 0;
  char units[32] = {}, mode[64] = {};
  GetAnalogInputInfo(0, 0, &high, &low, &hp, &lp, units, sizeof units, mode, sizeof mode);
  v.mode0 = mode;
  v.units0 = units;
  char outUnits[32] = {};
  GetAnalogOutputVoltageRange(0, &v.outMax, &v.outMin, outUnits, sizeof outUnits);
  v.start = StartAcq(100);
  GetCurrentSamplingInfo(&v.runningSpeed, &v.runningChannels);
  StopAcq();
  return v;
}

// A member at `speed` recording inputs 1 and 2 (each with its record), then `tail`.
std::string Member(int speed, const std::string& tail = {}) {
  std::string m = api_read::AnalogMember(speed, "11", {1, 1});
  return m.insert(m.rfind("END_ACQUISITION_SETTINGS"), tail);
}

// Lines of 64 KB without a key, `bytes` of them together.
std::string Padding(size_t bytes) {
  const std::string line = std::string((64 << 10) - 1, 'x') + "\n";
  std::string text;
  text.reserve(bytes + line.size());
  while (text.size() < bytes) text += line;
  return text;
}

// A ZIP archive of one stored member whose compression method reads as bzip2 (12).
std::string Bzip2Member(const std::string& name, const std::string& data) {
  std::string zip = MakeZip({{name, data, true}});
  for (const std::string& sig : {std::string("PK\x03\x04", 4), std::string("PK\x01\x02", 4)}) {
    const size_t at = zip.find(sig);
    const size_t method = at + (sig[2] == '\x03' ? 8 : 10);
    zip[method] = 12;
    zip[method + 1] = 0;
  }
  return zip;
}

class SettingsLoad : public api_read::EmulatedApiTest {
 protected:
  static int Search() {
    int model = 0;
    char name[32] = {}, instance[32] = {};
    return FindHardware(&model, name, sizeof name, instance, sizeof instance);
  }
  // Inputs and outputs of the units found, and the channels a start of 100 scans a read records.
  static std::vector<int> ChainView() {
    int analog = 0, dacs = 0, digIn = 0, digOut = 0;
    EXPECT_EQ(GetNumChannels(&analog, &dacs, &digIn, &digOut), 0);
    EXPECT_EQ(StartAcq(100), 0);
    float speed = 0;
    int channels = 0;
    EXPECT_EQ(GetCurrentSamplingInfo(&speed, &channels), 0);
    EXPECT_EQ(StopAcq(), 0);
    return std::vector<int>{analog, dacs, channels};
  }
};

// Each archive is refused with its status after a good archive and a search; the host sees the
// settings of the good archive before and after, and a start records as before. (The bounds of
// the archive walk, a member past 16 MB and members past 32 MB together, are held with scaled
// bounds where the walk is tested.)
TEST_F(SettingsLoad, ARefusedArchiveChangesNothing) {
  const std::string records4097 = [] {
    std::string t = "DAC_SETTINGS_BEGIN\t1\n";
    for (int i = 0; i < 4097; ++i) t += "DAC_PARAMETERS:0:1\n";
    return t + "DAC_SETTINGS_END\n";
  }();
  const std::string small250 = Member(250);
  const std::string long250 = Member(250, Padding(256u << 10));
  const struct {
    const char* name;
    std::string zip;
    int status;
  } cases[] = {
      {"a member at 250 scans/s with a CRC error at its end",
       settings_test::DamagedZip("acq_setting.txt", long250, long250.size() - 1),
       qlt::kSettingsUnreadable},
      {"a member of more than 4096 records", MakeZip({{"acq_setting.txt", Member(250, records4097)}}),
       qlt::kSettingsUnreadable},
      {"a small member failing its CRC check", settings_test::DamagedZip("acq_setting.txt", small250, 3),
       qlt::kSettingsUnreadable},
      {"a bzip2 member", Bzip2Member("acq_setting.txt", small250), qlt::kSettingsUnreadable},
      {"a damaged second member",
       [&] {
         std::string zip = MakeZip({{"a acq_setting.txt", small250, true}, {"b acq_setting.txt", Member(500), true}});
         zip[zip.rfind("SPEED 500") + 7] ^= 1;
         return zip;
       }(),
       qlt::kSettingsUnreadable},
      {"no settings member", MakeZip({{"other.txt", small250}}), qlt::kNoSettingsMember},
  };
  Add<EmulatedQlt9xx>(EmulatedQlt9xx::ProductIdOf("QLT918"));
  FindWith(Member(1000), 12);
  const HostView before = Look();
  ASSERT_EQ(before.start, 0);
  ASSERT_EQ(before.runningSpeed, 1000.0f);
  ASSERT_EQ(before.runningChannels, 2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = m_dir.Write("refused.zip", c.zip);
    EXPECT_EQ(LoadConfiguration(path.c_str()), c.status);
    EXPECT_EQ(Look(), before);
  }
}

// A QX-T4N's input 2 recorded alone from a record of the archive's own mode list: its first 18
// modes labelled "Archive 1" to "Archive 18", then "X2", the +-25 mV DC mode with twice the
// calibration. The unit's own 18 modes take the first places of the list, "X2" stays after
// them; the host is told the mode the start applies, and reads it, whether the archive was
// loaded before the search or after it.
TEST_F(SettingsLoad, TheModeReportedIsTheModeRecordedWhateverTheOrder) {
  const auto member = [](int mode) {
    std::string m = "SPEED 1000\nANALOG_CH_USED 0010\nDAC_CHANNELS_USED 0\nDIN_CHANNELS_USED 0\nNUM_CHANNELS 1\n"
                    "END_HEADER\nAIN_CH_CALIBRATION_BEGIN\t4\nGENERAL:A1:In1\nEND_CHANNEL_SETTING\n"
                    "GENERAL:A2:In2:mV:mV:1:0:25:-25:" + std::to_string(mode) + "\nCHANNEL_OPTION_TYPE:4\n";
    for (int k = 1; k <= 18; ++k)
      m += "CHANNEL_MODE_SETTING_v2:25:-25:25:65535:-25:0:1:0:10000:1376:0:mV:Archive " + std::to_string(k) + ":4\n";
    m += "CHANNEL_MODE_SETTING_v2:25:-25:50:65535:-50:0:1:0:10000:1376:0:mV:X2:4\nEND_CHANNEL_SETTING\n"
         "GENERAL:A3:In3\nEND_CHANNEL_SETTING\nGENERAL:A4:In4\nEND_CHANNEL_SETTING\nCH_CALIBRATION_END\n"
         "END_ACQUISITION_SETTINGS\n";
    return m;
  };
  const struct {
    int mode;  // 1-based, as the archive names it
    const char* label;
    double factor;  // of the unit's signal in mV
  } cases[] = {{19, "X2", 2.0}, {7, "DC-10kHz 50mV", 1.0}};
  for (const auto& c : cases) {
    for (const bool loadAfterSearch : {false, true}) {
      SCOPED_TRACE(std::string(c.label) + (loadAfterSearch ? ", loaded after the search" : ", loaded before"));
      TearDown();
      SetUp();
      auto unit = Add<EmulatedT4N>(EmulatedT4N::ProductIdOf("QX-T4N"));
      const std::string archive = Archive(member(c.mode));
      ASSERT_TRUE(OpenQueltDevice(nullptr));
      if (!loadAfterSearch) {
        ASSERT_EQ(LoadConfiguration(archive.c_str()), 0);
      }
      int model = 0;
      char name[32] = {}, instance[32] = {};
      ASSERT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
      if (loadAfterSearch) {
        ASSERT_EQ(LoadConfiguration(archive.c_str()), 0);
      }
      int modes = 0;
      ASSERT_EQ(GetNumAnalogInputModes(1, &modes), 0);
      EXPECT_EQ(modes, 19);
      float high = 0, low = 0, hp = 0, lp = 0;
      char units[16] = {}, text[32] = {};
      ASSERT_EQ(GetAnalogInputInfo(1, c.mode - 1, &high, &low, &hp, &lp, units, sizeof units, text, sizeof text), 0);
      EXPECT_STREQ(text, c.label);
      ASSERT_EQ(StartAcq(100), 0);
      const std::vector<float> v = api_read::PushAndRead(std::vector{unit}, 100, 1);
      for (int s = 0; s < 100; ++s)
        ASSERT_NEAR(v[size_t(s)], c.factor * unit->SignalMv(1, s / 1000.0), 0.004) << "scan " << s;
      ASSERT_EQ(StopAcq(), 0);
    }
  }
}

// A recorded input whose record asks a mode outside the input's list: the archive loads (the
// unit that records the input judges its mode), and the start fails with 22 and a trace line
// naming the unit's model, the input and the mode, whether the archive came before the search or
// after it, on every family. Nothing starts and the settings stay as loaded; a recording under
// way ends, as at every failed start, and reads give 7. The same inputs in modes of their list
// start.
TEST_F(SettingsLoad, AModeOutsideTheInputsListFailsTheStart) {
  const std::string trace = m_dir.Write("trace.txt", "");
  const struct {
    const char* family;
    const char* model;  // as the trace line names it
  } families[] = {{"QLT724", "QLT724"},         {"QLT738", "QLT738"},   {"QLT918", "QLT918"},
                  {"QX-T4N", "QX-T4N"},         {"QX-VX-SKEV", "QX-VX-SKEV"}, {"VU-RA9", "VU-RA9"},
                  {"VU-RA9-S", "VU-RA9S"}};
  const auto readStatus = [] {
    std::vector<float> values(64, 0.0f);
    int scans = 10, marker = -1;
    char mark[16] = {};
    const int r = ReadDataFromDevice(&scans, &marker, mark, sizeof mark, values.data(), int(values.size()));
    EXPECT_EQ(scans, 0);
    return r;
  };
  for (const auto& [family, traced] : families) {
    SCOPED_TRACE(family);
    TearDown();
    SetUp();
    auto unit = qlt::emu::MakeUnit(family);
    ASSERT_NE(unit, nullptr);
    unit->SetPacing(qlt::emu::StreamPacing::kPaced);  // the QLT724's start waits for its first scans
    m_bus->Add(unit);
    ASSERT_TRUE(OpenQueltDevice(trace.c_str()));
    const std::string good = Archive(api_read::AnalogMember(1000, "11", {1, 1}));
    ASSERT_EQ(LoadConfiguration(good.c_str()), 0);
    int model = 0, modes = 0;
    char name[32] = {}, instance[32] = {};
    ASSERT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
    ASSERT_EQ(GetNumAnalogInputModes(1, &modes), 0);
    ASSERT_GT(modes, 0);
    for (const int asked : {modes + 1, 99, -3}) {
      for (const int when : {0, 1, 2}) {  // loaded after the search, the same during a recording, before the search
        SCOPED_TRACE(std::to_string(asked) + (when == 0 ? ", loaded after the search"
                                              : when == 1 ? ", loaded during a recording"
                                                          : ", loaded before the search"));
        if (when == 1) {
          ASSERT_EQ(LoadConfiguration(good.c_str()), 0);
          ASSERT_EQ(StartAcq(100), 0);
          ASSERT_TRUE(unit->Streaming());
        }
        const std::string bad = m_dir.Write("bad.zip", MakeZip({{"acq_setting.txt",
                                                                 api_read::AnalogMember(500, "11", {1, asked})}}));
        ASSERT_EQ(LoadConfiguration(bad.c_str()), 0);
        if (when == 2) {
          ASSERT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
        }
        EXPECT_EQ(StartAcq(100), qlt::kInvalidMode);
        EXPECT_FALSE(unit->Streaming());
        EXPECT_EQ(readStatus(), qlt::kNoUnit);
        const std::string line = qlt::FormatC(
            "StartAcq: %s input 2 asks mode %d; its modes are 1 to %d: nothing started\n", traced, asked, modes);
        EXPECT_NE(qlt::test::ReadTextFile(trace).find(line), std::string::npos) << line;
        float speed = 0;
        int channels = 0;
        ASSERT_EQ(GetCurrentSamplingInfo(&speed, &channels), 0);
        EXPECT_EQ(speed, 500.0f);  // the archive's speed, not brought to a rate of the unit
        EXPECT_EQ(channels, 2);
        EXPECT_EQ(StopAcq(), 0);
        EXPECT_EQ(readStatus(), qlt::kNoUnit);
      }
    }
    ASSERT_EQ(LoadConfiguration(good.c_str()), 0);
    ASSERT_EQ(StartAcq(100), 0);
    EXPECT_TRUE(unit->Streaming());
    ASSERT_EQ(StopAcq(), 0);
  }
}

// A search describes the units it finds. A unit of a chain unplugged during a search has its
// inputs and output read-backs switched off in the settings; the search that finds it again
// leaves them off, and loading the archive again records them. Two QLT814s, the archive
// recording the first unit's inputs and output 1 and the second unit's input 1 and output 1.
TEST_F(SettingsLoad, ASearchWithoutAUnitSwitchesItsChannelsOff) {
  std::vector<std::shared_ptr<qlt::emu::EmulatedUnit>> units;
  for (int k = 0; k < 2; ++k) {
    units.push_back(qlt::emu::MakeUnit("QLT814"));
    ASSERT_NE(units.back(), nullptr);
    units.back()->SetPacing(qlt::emu::StreamPacing::kPaced);
    m_bus->Add(units.back());
  }
  const std::string archive = Archive(api_read::AnalogMember(1000, "11111", {1, 1, 1, 1, 1}, "10001"));
  ASSERT_TRUE(OpenQueltDevice(nullptr));
  ASSERT_EQ(LoadConfiguration(archive.c_str()), 0);
  ASSERT_EQ(Search(), 0);
  EXPECT_EQ(ChainView(), (std::vector<int>{8, 8, 7}));

  units[1]->Unplug();
  ASSERT_EQ(Search(), 0);
  EXPECT_EQ(ChainView(), (std::vector<int>{4, 4, 5}));
  units[1]->Replug();
  ASSERT_EQ(Search(), 0);
  EXPECT_EQ(ChainView(), (std::vector<int>{8, 8, 5}));  // the second unit's input and output stay off
  ASSERT_EQ(LoadConfiguration(archive.c_str()), 0);
  EXPECT_EQ(ChainView(), (std::vector<int>{8, 8, 7}));
}

// A search numbers the channels over the units it finds, from the first: the settings keep
// their numbers, so the channels an archive gave a unit missing from the head of a chain go to
// the units found after it. A QLT814 then a QLT818, the archive recording the QLT814's four
// inputs and output 1 and the QLT818's input 1 and output 1 (inputs 1-5, outputs 1 and 5 of
// the chain): without the QLT814 the QLT818 records its inputs 1-5 and outputs 1 and 5, and
// the search that finds the QLT814 again gives each unit what the archive asked.
TEST_F(SettingsLoad, ASearchWithoutTheFirstUnitGivesItsChannelsToTheUnitsFound) {
  std::vector<std::shared_ptr<qlt::emu::EmulatedQlt814>> units;
  for (const char* model : {"QLT814", "QLT818"}) {
    units.push_back(std::dynamic_pointer_cast<qlt::emu::EmulatedQlt814>(qlt::emu::MakeUnit(model)));
    ASSERT_NE(units.back(), nullptr);
    units.back()->SetPacing(qlt::emu::StreamPacing::kPaced);
    m_bus->Add(units.back());
  }
  // Per unit, the inputs and outputs (1-based) its scans carry while a start records.
  const auto recorded = [&units] {
    EXPECT_EQ(StartAcq(100), 0);
    std::vector<std::vector<int>> inputs(units.size()), outputs(units.size());
    for (size_t u = 0; u < units.size(); ++u) {
      if (!units[u]->Sampling()) continue;
      for (int k = 0; k < units[u]->AnalogInputs(); ++k) {
        if (units[u]->InputWord(k) >= 0) inputs[u].push_back(k + 1);
        const std::optional<qlt::emu::Qlt814OutputBlock> block = units[u]->LastBlock(k);
        if (block && block->OutputWord() >= 0) outputs[u].push_back(k + 1);
      }
    }
    EXPECT_EQ(StopAcq(), 0);
    return std::pair{inputs, outputs};
  };
  using Channels = std::vector<std::vector<int>>;
  const std::string archive = Archive(api_read::AnalogMember(1000, "11111", {1, 1, 1, 1, 1}, "10001"));
  const std::string trace = m_dir.Write("trace.txt", "");
  ASSERT_TRUE(OpenQueltDevice(trace.c_str()));
  ASSERT_EQ(LoadConfiguration(archive.c_str()), 0);
  ASSERT_EQ(Search(), 0);
  EXPECT_EQ(ChainView(), (std::vector<int>{12, 12, 7}));
  EXPECT_EQ(recorded(), std::pair(Channels{{1, 2, 3, 4}, {1}}, Channels{{1}, {1}}));

  units[0]->Unplug();
  ASSERT_EQ(Search(), 0);
  EXPECT_EQ(ChainView(), (std::vector<int>{8, 8, 7}));
  EXPECT_EQ(recorded(), std::pair(Channels{{}, {1, 2, 3, 4, 5}}, Channels{{}, {1, 5}}));
  units[0]->Replug();
  ASSERT_EQ(Search(), 0);
  EXPECT_EQ(ChainView(), (std::vector<int>{12, 12, 7}));
  EXPECT_EQ(recorded(), std::pair(Channels{{1, 2, 3, 4}, {1}}, Channels{{1}, {1}}));

  // The channel records go with the numbers: a mode no input has, asked of the chain's input 5,
  // is the QLT818's input 1's with the whole chain and its input 5's without the QLT814.
  ASSERT_EQ(LoadConfiguration(Archive(api_read::AnalogMember(1000, "11111", {1, 1, 1, 1, 99})).c_str()), 0);
  for (const bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "the whole chain" : "without the QLT814");
    if (!whole) {
      units[0]->Unplug();
      ASSERT_EQ(Search(), 0);
    }
    const size_t traced = qlt::test::ReadTextFile(trace).size();
    EXPECT_EQ(StartAcq(100), qlt::kInvalidMode);
    const std::string line = std::string("StartAcq: QLT818 input ") + (whole ? "1" : "5") + " asks mode 99";
    EXPECT_NE(qlt::test::ReadTextFile(trace).find(line, traced), std::string::npos) << line;
  }
}

}  // namespace
