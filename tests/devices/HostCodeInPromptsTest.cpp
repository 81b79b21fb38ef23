// A host's event handler that a prompt of the library runs (the toolkit's dispatch while the
// prompt is up, here the scripted UI's) calls back: a close, a search, a load, a start and a
// stop there return at once with a status of their lists and a trace line, and change nothing
// of the call under way, which ends as it would; reads and outputs there run in full. Afterwards
// the library searches, records and closes as before. The prompts the calls of the library
// raise on emulated units: the message box of a search or load that finds settings for more
// inputs than the units have, the firmware update's progress window and boxes of a search that
// finds a unit in firmware-download mode, the conversion offer of a load, and the progress
// window of a start that brings a sensor hub's firmware up to date.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "devices/EmulatedApiSupport.h"
#include "emulator/ppg/EmulatedPPG.h"
#include "emulator/recorder/EmulatedRecorder.h"
#include "platform/ui/ScriptedUi.h"
#include "qltBase/devices/ppg/PPGDevice.h"
#include "qltDAQ.h"
#include "support/FileText.h"

namespace host_code_in_prompts {

using qlt::emu::EmulatedPPG;
using qlt::emu::EmulatedRecorder;
using qlt::emu::EmulatedUnit;
using qlt::ui::ScriptedUi;
using Kind = ScriptedUi::Kind;

// Settings recording every one of 32 analog inputs: more than any unit here has.
std::string MoreInputsThanFound() { return api_read::AnalogMember(1000, std::string(32, '1'), std::vector<int>(32, 1)); }

// The sensor-hub unit's five vitals inputs at 500 Hz.
std::string VitalsMember() {
  std::string m = "SPEED 500\nANALOG_CH_USED 11111\nDAC_CHANNELS_USED 0\nDIN_CHANNELS_USED 0\nNUM_CHANNELS 5\n"
                  "END_HEADER\nAIN_CH_CALIBRATION_BEGIN\t5\n";
  for (int i = 1; i <= 5; ++i)
    m += "GENERAL:A" + std::to_string(i) + ":In" + std::to_string(i) + ":#:#:1:0:25:-25:1\nEND_CHANNEL_SETTING\n";
  return m + "CH_CALIBRATION_END\nEND_ACQUISITION_SETTINGS\n";
}

// The process's working folder is `folder` for the object's life.
class PromptWorkingFolder {
 public:
  explicit PromptWorkingFolder(const std::string& folder) : m_before(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~PromptWorkingFolder() { std::filesystem::current_path(m_before); }
  PromptWorkingFolder(const PromptWorkingFolder&) = delete;
  PromptWorkingFolder& operator=(const PromptWorkingFolder&) = delete;

 private:
  std::filesystem::path m_before;
};

int Search() {
  int model = 0;
  char name[32] = {}, instance[32] = {};
  return FindHardware(&model, name, sizeof name, instance, sizeof instance);
}

// What the host's handlers got back, over every prompt they ran in.
struct Nested {
  int runs = 0;
  int closesNotTrue = 0;
  std::vector<int> refused;  // search, load, start and stop of every run
};

class HostCodeInPrompts : public api_read::EmulatedApiTest {
 protected:
  void SetUp() override {
    EmulatedApiTest::SetUp();
    m_ui->ClearPrompts();
    qlt::ui::SetUi(m_ui);
    m_log = m_dir.Write("trace.txt", "");
  }
  void TearDown() override {
    EmulatedApiTest::TearDown();
    qlt::ui::SetUi(nullptr);
    unsetenv(CqltPPGDevice::kHubImageSetting);
  }

  // A unit of the catalogue on the bus, paced on demand; a name with plugged modules ("QX-VX+|")
  // as QLTDAQ_EMULATE names them.
  std::shared_ptr<EmulatedUnit> Unit(const char* name) {
    if (std::string(name).find('+') == std::string::npos) return AddByName<EmulatedUnit>(name);
    const std::shared_ptr<EmulatedUnit> unit = qlt::emu::MakeBusFromNames(name)->Unit(0);
    if (unit == nullptr) return unit;
    unit->SetPacing(qlt::emu::StreamPacing::kOnDemand);
    m_bus->Add(unit);
    return unit;
  }

  // The host's handlers: inside every prompt they call every function that would take down or
  // replace what the call under way uses, and the reads and outputs, which run in full (a read
  // during a recording takes the scans pushed before the call).
  void HandlersCallBack(const std::string& archive) {
    m_ui->SetWhileShown([this, archive] {
      ++m_nested.runs;
      if (!CloseQueltDevice()) ++m_nested.closesNotTrue;
      m_nested.refused.push_back(Search());
      m_nested.refused.push_back(LoadConfiguration(archive.c_str()));
      m_nested.refused.push_back(StartAcq(10));
      m_nested.refused.push_back(StopAcq());
      float speed = 0, high = 0, low = 0, hp = 0, lp = 0;
      int channels = 0, a = 0, d = 0, i = 0, o = 0, modes = 0;
      char units[16] = {}, mode[32] = {};
      EXPECT_EQ(GetCurrentSamplingInfo(&speed, &channels), 0);
      EXPECT_EQ(GetNumChannels(&a, &d, &i, &o), 0);
      EXPECT_EQ(GetNumAnalogInputModes(0, &modes), 0);
      EXPECT_EQ(GetAnalogInputInfo(0, 0, &high, &low, &hp, &lp, units, sizeof units, mode, sizeof mode), 0);
      // Their statuses are held to their lists by the export-code check.
      (void)SetDigitalOutput(0);
      (void)SetAnalogOutputValue(0, 0.0f);
      (void)RefireAnalogOutput(0);
      (void)SetAnalogOutputSequence(0, (m_dir.Path() + "/no such record.txt").c_str());
      std::vector<float> values(64);
      int scans = 10, marker = 0;
      (void)ReadDataFromDevice(&scans, &marker, nullptr, 0, values.data(), int(values.size()));
      unsigned count = unsigned(values.size());
      (void)ReadChannelData(0, values.data(), &count);
    });
  }

  // The handlers ran, each refused call returned at once with 7 (the close with true), and the
  // trace names every refusal; then the handlers are let go.
  void ExpectRefusedAndTraced() {
    m_ui->SetWhileShown(nullptr);
    m_ui->SetKeyDown(qlt::ui::Key::kControl, false);
    EXPECT_GE(m_nested.runs, 1);
    EXPECT_EQ(m_nested.closesNotTrue, 0);
    EXPECT_EQ(m_nested.refused, std::vector<int>(size_t(4 * m_nested.runs), 7));
    const std::string trace = qlt::test::ReadTextFile(m_log);
    for (const char* call : {"CloseQueltDevice", "FindHardware", "LoadConfiguration", "StartAcq", "StopAcq"})
      EXPECT_NE(trace.find(std::string(call) + ": called from host code while a prompt of a call under way is up: "
                                               "refused, nothing changes"),
                std::string::npos)
          << call;
  }

  // The recording under way delivers scans and stops.
  static void ExpectRecordingOn(const std::vector<std::shared_ptr<EmulatedUnit>>& units) {
    float speed = 0;
    int channels = 0;
    ASSERT_EQ(GetCurrentSamplingInfo(&speed, &channels), 0);
    ASSERT_GT(channels, 0);
    (void)api_read::PushAndRead(units, 10, channels);
    EXPECT_EQ(StopAcq(), 0);
  }
  // The library searches, records and closes.
  static void ExpectSearchRecordClose(const std::vector<std::shared_ptr<EmulatedUnit>>& units) {
    ASSERT_EQ(Search(), 0);
    ASSERT_EQ(StartAcq(10), 0);
    ExpectRecordingOn(units);
    EXPECT_TRUE(CloseQueltDevice());
  }
  // The recording under way goes on, then the library searches, records and closes.
  void ExpectWorksOn(const std::vector<std::shared_ptr<EmulatedUnit>>& units) {
    ExpectRecordingOn(units);
    if (!HasFatalFailure()) ExpectSearchRecordClose(units);
  }

  size_t PromptsOf(Kind kind, const std::string& part) const {
    size_t n = 0;
    for (const auto& p : m_ui->Prompts(kind)) n += (p.text + p.caption).find(part) != std::string::npos ? 1 : 0;
    return n;
  }

  std::shared_ptr<ScriptedUi> m_ui = std::make_shared<ScriptedUi>();
  std::string m_log;
  Nested m_nested;
};

// The search's prompts: its settings warning ("Recorder detected: ...") on a QLT918 and a QX-VX (settings
// for more inputs than found), where the units the search found then record (a close there once
// freed the units it went on with); and the firmware update's progress window and boxes of a
// unit waiting in firmware-download mode, its image in the working folder's firmware folder,
// which the search then finds in its new firmware; and the warm-up progress window of a gas
// module whose sensor warms within a few seconds.
TEST_F(HostCodeInPrompts, SearchPrompts) {
  struct Case {
    const char* unit;
    const char* found;
    Kind kind;
    const char* prompt;
    bool recordsAtOnce;  // the units the search found record without a new search
  };
  const Case cases[] = {{"QLT918", "QLT918", Kind::kMessageBox, "Recorder detected: ", true},
                        {"QX-VX", "QX-VX", Kind::kMessageBox, "Recorder detected: ", true},
                        {"QX-VX-SKEV DFU", "QX-VX-SKEV & ", Kind::kProgressOpen, "Quelt Recorder Update", false},
                        {"QX-VX+|", "QX-VX & Cordo-LV1", Kind::kProgressOpen, "Waiting For Gas Analyzer to Warmup",
                         true}};
  std::filesystem::create_directories(m_dir.Path() + "/firmware");
  (void)m_dir.Write("firmware/VX2_USBuC_V18.bin", std::string(256, '\x5A'));
  const PromptWorkingFolder working(m_dir.Path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unit);
    TearDown();
    m_nested = {};
    SetUp();
    const std::shared_ptr<EmulatedUnit> unit = Unit(c.unit);
    ASSERT_NE(unit, nullptr);
    if (auto recorder = std::dynamic_pointer_cast<EmulatedRecorder>(unit); recorder != nullptr)
      (void)recorder->Bank().SetGasSensor(0, {.initialWarmupSeconds = 3});
    ASSERT_TRUE(OpenQueltDevice(m_log.c_str()));
    const std::string archive = Archive(MoreInputsThanFound());
    ASSERT_EQ(LoadConfiguration(archive.c_str()), 0);
    HandlersCallBack(archive);
    int model = 0;
    char found[32] = {}, instance[32] = {};
    EXPECT_EQ(FindHardware(&model, found, sizeof found, instance, sizeof instance), 0);
    EXPECT_STREQ(found, c.found);
    EXPECT_EQ(PromptsOf(c.kind, c.prompt), 1u);
    ExpectRefusedAndTraced();
    if (c.recordsAtOnce) {
      ASSERT_EQ(StartAcq(10), 0);
      ExpectRecordingOn({unit});
    }
    ExpectSearchRecordClose({unit});
  }
}

// A load during a recording: the same box (settings for more inputs than found), and the
// conversion offer a held Control key brings; the recording goes on through either.
TEST_F(HostCodeInPrompts, LoadPromptsDuringARecording) {
  struct Case {
    const char* what;
    bool control;
    std::string member;
    const char* prompt;
  };
  const Case cases[] = {{"settings for more inputs", false, MoreInputsThanFound(), "Recorder detected: "},
                        {"conversion offered", true, api_read::AnalogMember(1000, "1", {1}), "Convert VX Settings"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    m_nested = {};
    SetUp();
    auto unit = Unit("QLT918");
    ASSERT_NE(unit, nullptr);
    ASSERT_TRUE(OpenQueltDevice(m_log.c_str()));
    ASSERT_EQ(LoadConfiguration(Archive(api_read::AnalogMember(1000, "1", {1})).c_str()), 0);
    ASSERT_EQ(Search(), 0);
    ASSERT_EQ(StartAcq(10), 0);
    (void)api_read::PushAndRead(std::vector{unit}, 10, 1);
    const std::string archive = m_dir.Write("load.zip", settings_test::MakeZip({{"unit acq_setting.txt", c.member}}));
    m_ui->SetKeyDown(qlt::ui::Key::kControl, c.control);
    HandlersCallBack(archive);
    unit->PushScans(10);
    EXPECT_EQ(LoadConfiguration(archive.c_str()), 0);
    EXPECT_EQ(PromptsOf(Kind::kMessageBox, c.prompt), 1u);
    ExpectRefusedAndTraced();
    ExpectWorksOn({unit});
  }
}

// A start that brings the sensor hub's firmware up to date shows a progress window (opened,
// updated, closed); the start still records.
TEST_F(HostCodeInPrompts, StartProgressWindow) {
  auto unit = std::dynamic_pointer_cast<EmulatedPPG>(Unit("QX-NIBP"));
  ASSERT_NE(unit, nullptr);
  unit->SetHubVersion(40, 5, 2);
  const std::vector<uint8_t> image = EmulatedPPG::MakeHubImage(3);
  setenv(CqltPPGDevice::kHubImageSetting, m_dir.Write("hub.msbl", std::string(image.begin(), image.end())).c_str(), 1);
  ASSERT_TRUE(OpenQueltDevice(m_log.c_str()));
  const std::string archive = Archive(VitalsMember());
  ASSERT_EQ(LoadConfiguration(archive.c_str()), 0);
  ASSERT_EQ(Search(), 0);
  HandlersCallBack(archive);
  EXPECT_EQ(StartAcq(500), 0);
  EXPECT_EQ(m_ui->Prompts(Kind::kProgressOpen).size(), 1u);
  EXPECT_EQ(m_ui->Prompts(Kind::kProgressClose).size(), 1u);
  EXPECT_EQ(m_nested.runs, int(2 + m_ui->Prompts(Kind::kProgressUpdate).size()));
  EXPECT_EQ(unit->HubVersion(), (std::array<uint8_t, 3>{40, 6, 0}));
  ExpectRefusedAndTraced();
  ExpectWorksOn({unit});
}

}  // namespace host_code_in_prompts
