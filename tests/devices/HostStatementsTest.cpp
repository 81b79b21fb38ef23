// What the header and the reference pages tell a host, held through the C API on emulated
// units: the settings warning only for settings an archive named, the shared speed limit of a
// QLT918 as it follows the unit's starts, what a chain's digital word reaches against what
// GetNumChannels counts, and GetSamplingSpeed after a search that found no unit.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "devices/EmulatedApiSupport.h"
#include "emulator/EmulatedUnit.h"
#include "emulator/Registry.h"
#include "emulator/qlt9xx/EmulatedQlt9xx.h"
#include "platform/ui/ScriptedUi.h"
#include "qltDAQ.h"

namespace host_statements {

using qlt::ui::ScriptedUi;

int SearchUnits() {
  int model = 0;
  char name[64] = {}, instance[64] = {};
  return FindHardware(&model, name, sizeof name, instance, sizeof instance);
}

float SharedLimit() {
  float maxSpeed = 0, unitValue = 0;
  char flag = 1;
  EXPECT_EQ(GetSamplingSpeed(&maxSpeed, &unitValue, &flag), 0);
  return maxSpeed;
}

float SpeedNow() {
  float speed = 0;
  int channels = 0;
  EXPECT_EQ(GetCurrentSamplingInfo(&speed, &channels), 0);
  return speed;
}

class HostStatements : public api_read::EmulatedApiTest {
 protected:
  void SetUp() override {
    EmulatedApiTest::SetUp();
    qlt::ui::SetUi(m_ui);
  }
  void TearDown() override {
    EmulatedApiTest::TearDown();
    qlt::ui::SetUi(nullptr);
  }
  // The settings warnings shown since the last call.
  size_t SettingsWarnings() {
    size_t n = 0;
    for (const auto& box : m_ui->Prompts(ScriptedUi::Kind::kMessageBox))
      n += box.text.find("Recorder detected: ") != std::string::npos ? 1 : 0;
    m_ui->ClearPrompts();
    return n;
  }
  std::shared_ptr<ScriptedUi> m_ui = std::make_shared<ScriptedUi>();
};

// A search with no archive loaded shows no settings warning on any family: the default settings
// were made for no unit, and a unit with fewer inputs than they enable records those it has. An
// archive that enables more inputs than the unit has still shows it, at the search and at a load
// after it.
TEST_F(HostStatements, TheSettingsWarningShowsOnlyForInputsAnArchiveEnabled) {
  const std::string fiveInputs = api_read::AnalogMember(1000, "11111", std::vector<int>(5, 1));
  for (const char* family :
       {"QX-T4N", "QX-ECG6", "QX-GSR", "QX-BIO4v2", "QX-BIO4", "QLT610", "QX-610F", "UWK910", "PO2-610", "Corpella",
        "QLT724", "PR-610", "QX-NIBP", "QXR-B1", "Talvo Wireless", "TRELO", "Quelt TalvoPro", "QLT918", "QX-VX"}) {
    SCOPED_TRACE(family);
    TearDown();
    SetUp();
    ASSERT_NE(AddByName<qlt::emu::EmulatedUnit>(family), nullptr);
    ASSERT_TRUE(OpenQueltDevice(nullptr));
    ASSERT_EQ(SearchUnits(), 0);
    EXPECT_EQ(SettingsWarnings(), 0u) << "a plain search";
    int inputs = 0, dacs = 0, digIn = 0, digOut = 0;
    ASSERT_EQ(GetNumChannels(&inputs, &dacs, &digIn, &digOut), 0);
    const size_t expected = inputs < 5 ? 1 : 0;
    ASSERT_EQ(LoadConfiguration(Archive(fiveInputs).c_str()), 0);
    EXPECT_EQ(SettingsWarnings(), expected) << "a load after the search, " << inputs << " inputs";
    // A close lets the settings go: the archive is loaded afresh before the next search.
    ASSERT_TRUE(CloseQueltDevice());
    ASSERT_TRUE(OpenQueltDevice(nullptr));
    ASSERT_EQ(LoadConfiguration(Archive(fiveInputs).c_str()), 0);
    ASSERT_EQ(SearchUnits(), 0);
    EXPECT_EQ(SettingsWarnings(), expected) << "a search with the archive loaded";
  }
}

// The QLT918 shares 100000 among the analog inputs it records. A start whose enabled channels
// together stay under 400000 samples a second raises the unit's limit, and the unit keeps it
// until the next search: after a start with one input the same four inputs record at 50000
// where they recorded at 25000, and GetSamplingSpeed gives the raised limit once a load (or a
// search) has the units describe the settings again.
TEST_F(HostStatements, TheSharedLimitFollowsTheUnitsStartsUntilTheNextSearch) {
  ASSERT_NE(AddByName<qlt::emu::EmulatedUnit>("QLT918"), nullptr);
  const std::string four = Archive(api_read::AnalogMember(100000, "1111", std::vector<int>(4, 1)));
  const std::string one = m_dir.Write(
      "one.zip", settings_test::MakeZip({{"unit acq_setting.txt", api_read::AnalogMember(100000, "1", {1})}}));
  ASSERT_TRUE(OpenQueltDevice(nullptr));
  ASSERT_EQ(LoadConfiguration(four.c_str()), 0);
  ASSERT_EQ(SearchUnits(), 0);
  EXPECT_EQ(SharedLimit(), 100000.0f);
  const auto recordsAt = [](float speed) {
    ASSERT_EQ(StartAcq(100), 0);
    EXPECT_EQ(SpeedNow(), speed);
    ASSERT_EQ(StopAcq(), 0);
  };
  recordsAt(25000.0f);
  ASSERT_EQ(LoadConfiguration(one.c_str()), 0);
  recordsAt(100000.0f);
  ASSERT_EQ(LoadConfiguration(four.c_str()), 0);
  EXPECT_EQ(SharedLimit(), 200000.0f);
  recordsAt(50000.0f);
  // A search finds the unit afresh, at its own limit.
  ASSERT_EQ(SearchUnits(), 0);
  EXPECT_EQ(SharedLimit(), 100000.0f);
  recordsAt(25000.0f);
}

// In a chain GetNumChannels counts every unit's digital outputs, and SetDigitalOutput sets the
// first unit's lines only.
TEST_F(HostStatements, AChainsDigitalWordReachesTheFirstUnitsLinesOnly) {
  const auto first = AddByName<qlt::emu::EmulatedQlt9xx>("QLT918");
  const auto second = AddByName<qlt::emu::EmulatedQlt9xx>("QLT926");
  ASSERT_TRUE(first != nullptr && second != nullptr);
  FindWith(api_read::AnalogMember(1000, "1000000000001", std::vector<int>(13, 1)), 12);
  int inputs = 0, dacs = 0, digIn = 0, digOut = 0;
  ASSERT_EQ(GetNumChannels(&inputs, &dacs, &digIn, &digOut), 0);
  EXPECT_EQ(digOut, 8);  // 4 lines each
  EXPECT_EQ(digIn, 4);   // the first unit's
  ASSERT_EQ(StartAcq(10), 0);
  for (const unsigned word : {0x5u, 0xAu, 0xF5u}) {
    SCOPED_TRACE(word);
    EXPECT_EQ(SetDigitalOutput(word), 0);
    EXPECT_EQ(first->DigitalOutputs(), word & 0xFFu);
    EXPECT_EQ(second->DigitalOutputs(), 0u);
  }
  EXPECT_EQ(StopAcq(), 0);
}

// After a search that found no unit GetSamplingSpeed gives -1 and the descriptions describe no
// unit, also where an archive's DEVICE_SETTINGS or an earlier search described some.
TEST_F(HostStatements, DescriptionsAfterASearchThatFoundNoUnit) {
  const auto describesNone = [] {
    EXPECT_EQ(SharedLimit(), -1.0f);
    int inputs = -1, dacs = -1, digIn = -1, digOut = -1, modes = -1;
    EXPECT_EQ(GetNumChannels(&inputs, &dacs, &digIn, &digOut), 0);
    EXPECT_EQ(std::vector<int>({inputs, dacs, digIn, digOut}), std::vector<int>(4, 0));
    EXPECT_EQ(GetNumAnalogInputModes(0, &modes), 0);
    EXPECT_EQ(modes, 0);
    int high = -1, low = -1;
    char units[16] = "-";
    EXPECT_EQ(GetAnalogOutputVoltageRange(0, &high, &low, units, sizeof units), 0);
    EXPECT_EQ(high, 0);
    EXPECT_STREQ(units, "");
  };
  std::string member = api_read::AnalogMember(1000, "1", {1});
  member.insert(member.find("END_HEADER\n") + 11, "DEVICE_SETTINGS\t4\t1\t1\t4\t5000\t0\n");
  ASSERT_TRUE(OpenQueltDevice(nullptr));
  ASSERT_EQ(LoadConfiguration(Archive(member).c_str()), 0);
  ASSERT_EQ(SearchUnits(), 0);
  {
    SCOPED_TRACE("an empty bus, an archive's DEVICE_SETTINGS loaded");
    describesNone();
  }
  ASSERT_NE(AddByName<qlt::emu::EmulatedUnit>("QLT918"), nullptr);
  ASSERT_EQ(SearchUnits(), 0);
  EXPECT_EQ(SharedLimit(), 100000.0f);
  int modes = 0;
  EXPECT_EQ(GetNumAnalogInputModes(0, &modes), 0);
  EXPECT_GT(modes, 0);
  ASSERT_TRUE(m_bus->Remove(0));
  ASSERT_EQ(SearchUnits(), 0);
  SCOPED_TRACE("the unit of the last search gone");
  describesNone();
}

}  // namespace host_statements
