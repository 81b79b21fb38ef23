// The sensor-hub unit's driver against its emulated unit and hub: initialisation, the start
// sequence and its blocks, reading, the hub firmware relay and the blood-pressure calibration.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/SettingsTestSupport.h"
#include "devices/AmplifierTestSupport.h"
#include "emulator/ppg/EmulatedPPG.h"
#include "platform/Trace.h"
#include "platform/ui/ScriptedUi.h"
#include "qltBase/devices/ppg/HubBlocks.h"
#include "qltBase/devices/ppg/PPGDevice.h"
#include "qltBase/devices/ppg/SensorHubFirmwareImage.h"
#include "support/FileText.h"

namespace {

using qlt::emu::ControlFault;
using qlt::emu::EmulatedPPG;
using qlt::ui::ScriptedUi;
using Kind = ScriptedUi::Kind;

class PPGTest : public amplifier_test::AmplifierFixture<CqltPPGDevice, EmulatedPPG> {
 protected:
  void SetUp() override {
    AmplifierFixture::SetUp();
    AddUnit(EmulatedPPG::kProductId);
    m_ui = std::make_shared<ScriptedUi>();
    qlt::ui::SetUi(m_ui);
    unsetenv(CqltPPGDevice::kHubImageSetting);
  }
  void TearDown() override {
    unsetenv(CqltPPGDevice::kHubImageSetting);
    qlt::platform::SetTraceLogPath("");
    qlt::ui::SetUi(nullptr);
    AmplifierFixture::TearDown();
  }
  // Points the image setting at a file holding `bytes`.
  void SetImage(const std::vector<uint8_t>& bytes) {
    const std::string path = m_dir.Write("hub.msbl", std::string(bytes.begin(), bytes.end()));
    setenv(CqltPPGDevice::kHubImageSetting, path.c_str(), 1);
  }
  // The relay commands the unit received, by step.
  std::vector<qlt::emu::ControlRecord> Relayed(int step) const {
    std::vector<qlt::emu::ControlRecord> out;
    for (const auto& r : m_unit->RequestsFor('Z'))
      if (r.value == step) out.push_back(r);
    return out;
  }
  std::vector<std::pair<int, std::string>> Updates() const {
    std::vector<std::pair<int, std::string>> out;
    for (const auto& p : m_ui->Prompts(Kind::kProgressUpdate)) out.emplace_back(p.value, p.text);
    return out;
  }

  std::shared_ptr<ScriptedUi> m_ui;
  settings_test::TempDir m_dir;
};

TEST_F(PPGTest, InitializationAndChannels) {
  CqltPPGDevice& d = Initialized();
  EXPECT_EQ(d.m_model, 51);
  EXPECT_EQ(d.m_modelName, "QX-PPG-830");
  EXPECT_EQ(d.m_serial, "QXPPG-000001F3");
  EXPECT_EQ(d.m_firmwareRevision, 3);
  EXPECT_EQ(d.m_bytesPerSample, 4);
  EXPECT_EQ(d.m_oversampleRate, 500.0f);
  EXPECT_FALSE(d.m_usb.IsOpen());
  ASSERT_EQ(d.m_analogChannels.size(), 9u);
  const char* labels[9] = {"Pulse Led1", "SPO2", "Systolic", "Diastolic", "HR", "R value", "Led 1", "Led 2", "Progress"};
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(d.m_analogChannels[i].m_modes[0].m_modeLabel, labels[i]);
  EXPECT_EQ(d.m_analogChannels[0].m_modes.size(), 3u);
  EXPECT_EQ(d.m_analogChannels[2].m_modes[0].m_modeUnits, "mmHg");
  const auto requests = m_unit->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].requestType, 0x40);
  EXPECT_EQ(requests[0].request, '4');
  EXPECT_EQ(requests[0].value, 0);
  EXPECT_EQ(requests[1].request, 0x00);

  NewBus();
  AddUnit(EmulatedPPG::kProductId)->FaultRequest(0x00, ControlFault::kZeroLength);
  m_dev = std::make_unique<CqltPPGDevice>(0);
  EXPECT_EQ(m_dev->InitializeDevice(), qlt::kIdentityUnreadable);
  EXPECT_EQ(m_dev->m_model, -1);
  EXPECT_FALSE(m_dev->m_usb.IsOpen());
}

TEST_F(PPGTest, StartSequenceAndBlocks) {
  CqltPPGDevice& d = SetUpFor(1000, 0x1FF);
  d.m_allSameGroup = false;
  d.m_syncRole = 2;
  d.m_bpCalibration.blocks[3][5] = 0x55;
  m_unit->ClearRequests();
  ASSERT_EQ(d.PreStartSetup(nullptr), qlt::kOk);
  EXPECT_EQ(d.m_bytesPerSecond, 51200);  // 36000 raised to the floor
  EXPECT_EQ(d.m_repeatFactor, 1);
  const auto requests = m_unit->Requests();
  std::string order;
  for (const auto& r : requests) order += r.request < 0x20 ? char('0' + r.request) : char(r.request);
  // Configure, hub version (up to date: no relay), clock, eight table blocks, start.
  EXPECT_EQ(order, std::string("21688888888") + "5");
  EXPECT_EQ(requests[0].value, 1000);
  EXPECT_EQ(requests[0].index, 0x1FF);
  EXPECT_EQ(requests[0].data, (std::vector<uint8_t>{0xE8, 0x03, 0, 0, 0xFF, 0x01, 0, 0}));
  EXPECT_EQ(requests.back().value, 0);  // not one sync group: no sync role
  EXPECT_EQ(requests.back().data, requests[0].data);
  EXPECT_EQ(m_unit->HubTable()[3][5], 0x55);
  for (size_t k = 0; k < 8; ++k) EXPECT_EQ(requests[3 + k].index, k);
  EXPECT_TRUE(m_unit->Sampling());
  EXPECT_TRUE(m_ui->Prompts().empty());

  // A failed start command is a failed start.
  m_unit->FaultRequest('5', ControlFault::kFail);
  EXPECT_EQ(d.PreStartSetup(nullptr), qlt::kRequestFailed);
}

TEST(HubBlocksTest, ClockBlockAndStreamConfig) {
  BloodPressureCalibrationTable table;
  table.headerA = -2;
  std::tm local{};
  local.tm_year = 2024 - 1900;
  local.tm_mon = 0;
  local.tm_mday = 5;
  local.tm_hour = 9;
  local.tm_min = 7;
  local.tm_sec = 3;
  const auto b = HubClockBlock::Make(table, local);
  auto le = [&b](size_t at) { return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24; };
  EXPECT_EQ(le(0), 0xFFFFFFFEu);
  EXPECT_EQ(le(8), 20240105u);
  EXPECT_EQ(le(12), 90703u);
  for (size_t i = 16; i < 64; ++i) EXPECT_EQ(b[i], 0);
}

// Pulse, vitals set on the hub and LED levels; each scan twice with a repeat factor of 2; the
// trace lines of a read; a capacity below one scan.
TEST_F(PPGTest, ReadsScans) {
  CqltPPGDevice& d = SetUpFor(500, 0x1F);
  m_unit->SetVitals({97, 131, 84, 72, 510});
  ASSERT_EQ(d.PreStartSetup(nullptr), qlt::kOk);
  ASSERT_EQ(d.StartAcquisition(false), qlt::kOk);
  EXPECT_EQ(m_unit->Rate(), 500u);
  const int scans = 500;
  const std::vector<float> v = amplifier_test::ReadPushed(d, *m_unit, scans, 5);
  // One second of the 1 Hz pulse at 0.04 through the modes' 10 Hz low-pass: its peak a little
  // under 0.1 s late, its trough half a second later.
  int peakAt = 0, troughAt = 0;
  for (int s = 0; s < scans; ++s) {
    if (v[size_t(5 * s)] > v[size_t(5 * peakAt)]) peakAt = s;
    if (v[size_t(5 * s)] < v[size_t(5 * troughAt)]) troughAt = s;
    ASSERT_EQ(v[size_t(5 * s + 1)], 97.0f);
    ASSERT_EQ(v[size_t(5 * s + 4)], 72.0f);
  }
  EXPECT_NEAR(v[size_t(5 * peakAt)], 0.04, 0.003);
  EXPECT_NEAR(v[size_t(5 * troughAt)], -0.04, 0.003);
  EXPECT_NEAR(peakAt, 125 + 35, 20);
  EXPECT_NEAR(troughAt, 375 + 35, 20);

  d.m_repeatFactor = 2;
  m_unit->PushScans(2);
  std::vector<float> twice(20, -99.0f);
  int got = 2, marker = 0, keep = 1;
  ASSERT_EQ(d.ReadData(twice.data(), int(twice.size()), &got, &marker, &keep, nullptr), qlt::kOk);
  ASSERT_EQ(got, 4);
  for (size_t c = 0; c < 5; ++c) {
    EXPECT_EQ(twice[c], twice[5 + c]);
    EXPECT_EQ(twice[10 + c], twice[15 + c]);
  }
  EXPECT_EQ(twice[2], 131.0f);

  d.m_repeatFactor = 1;
  const std::string log = m_dir.Write("trace.txt", "");
  qlt::platform::SetTraceLogPath(log);
  m_unit->PushScans(2);
  got = 2;
  ASSERT_EQ(d.ReadData(twice.data(), int(twice.size()), &got, &marker, &keep, nullptr), qlt::kOk);
  ASSERT_EQ(got, 2);
  const std::string text = qlt::test::ReadTextFile(log);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_EQ(std::count(text.begin(), text.end(), ','), 10);
  EXPECT_NE(text.find("97,131,84,72,\n"), std::string::npos) << text;

  got = 1;
  EXPECT_EQ(d.ReadData(twice.data(), 4, &got, &marker, &keep, nullptr), qlt::kOk);
  EXPECT_EQ(got, 0);
  ASSERT_EQ(d.Stop(), qlt::kOk);
  EXPECT_FALSE(m_unit->Sampling());
}

// The version decides: up to date or no version, nothing happens; older without an image set,
// the update is skipped and the start goes on; older with an image, the relay runs.
TEST_F(PPGTest, HubVersionCheck) {
  struct Case {
    const char* what;
    std::array<uint8_t, 3> version;
    bool imageSet;
    std::optional<ControlFault> versionFault;
    bool relays;
    const char* traced = nullptr;  // a trace line the case writes
  };
  const char* const unread = "Sensor hub version unread, update skipped";
  const Case cases[] = {{"same version", {40, 6, 0}, true, std::nullopt, false},
                        {"no version", {0, 0, 0}, true, std::nullopt, false},
                        {"version request fails", {40, 5, 2}, true, ControlFault::kFail, false, unread},
                        {"version reply empty", {40, 5, 2}, true, ControlFault::kZeroLength, false, unread},
                        {"version reply short", {40, 5, 2}, true, ControlFault::kShort, false, unread},
                        {"older, no image set", {40, 5, 2}, false, std::nullopt, false, "no hub image set"},
                        {"older", {40, 5, 2}, true, std::nullopt, true}};
  const std::string log = m_dir.Write("trace.txt", "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qlt::platform::SetTraceLogPath(log);
    qlt::platform::TraceTruncate();
    NewBus();
    AddUnit(EmulatedPPG::kProductId);
    m_unit->SetHubVersion(c.version[0], c.version[1], c.version[2]);
    m_ui->ClearPrompts();
    if (c.imageSet)
      SetImage(EmulatedPPG::MakeHubImage(3));
    else
      unsetenv(CqltPPGDevice::kHubImageSetting);
    CqltPPGDevice& d = SetUpFor(500, 0x1);
    if (c.versionFault) m_unit->FaultRequest(0x01, *c.versionFault);
    ASSERT_EQ(d.PreStartSetup(nullptr), qlt::kOk);
    EXPECT_TRUE(m_unit->Sampling());
    EXPECT_EQ(m_unit->RequestsFor('Z').empty(), !c.relays);
    qlt::platform::SetTraceLogPath("");
    if (c.traced != nullptr) {
      EXPECT_NE(qlt::test::ReadTextFile(log).find(c.traced), std::string::npos) << qlt::test::ReadTextFile(log);
    }
    EXPECT_EQ(m_ui->Prompts(Kind::kProgressOpen).size(), c.relays ? 1u : 0u);
    if (!c.relays) continue;
    const auto open = m_ui->Prompts(Kind::kProgressOpen)[0];
    EXPECT_EQ(open.caption, "Updating Firmware ");
    EXPECT_EQ(open.text, "DO NOT UNPLUG DEVICE!\nFirmware Version: 40.5.2");
    EXPECT_EQ(open.value, 110);
    EXPECT_EQ(Updates(), (std::vector<std::pair<int, std::string>>{
                             {0, open.text}, {33, open.text}, {66, open.text}, {100, open.text}}));
    EXPECT_EQ(m_ui->Prompts(Kind::kProgressClose).size(), 1u);
    EXPECT_EQ(m_unit->PagesAccepted(), 3);
    EXPECT_EQ(m_unit->BootError(), "");
    EXPECT_EQ(m_unit->HubVersion(), (std::array<uint8_t, 3>{40, 6, 0}));
    // Every page in 129 chunks; the last one holds the check bytes and 48 zeros.
    const auto chunks = Relayed(4);
    ASSERT_EQ(chunks.size(), 3u * 129u);
    EXPECT_EQ(chunks[128].index, 128);
    EXPECT_EQ(std::count(chunks[128].data.begin() + 16, chunks[128].data.end(), 0), 48);
    EXPECT_EQ(Relayed(1)[0].data[0], 3);
    EXPECT_EQ(Relayed(2)[0].length, 11);
    EXPECT_EQ(Relayed(3)[0].length, 16);
    // The next start finds the hub up to date.
    m_unit->ClearRequests();
    ASSERT_EQ(d.PreStartSetup(nullptr), qlt::kOk);
    EXPECT_TRUE(m_unit->RequestsFor('Z').empty());
  }
}

// A hub that answers busy before ready: steps 1-3 send their command again after each busy
// answer, step 0 and the pages only poll again.
TEST_F(PPGTest, BusyHubGetsStepsAgain) {
  m_unit->SetHubVersion(40, 5, 2);
  m_unit->SetBusyPolls(3);
  SetImage(EmulatedPPG::MakeHubImage(2));
  CqltPPGDevice& d = Initialized();
  ASSERT_TRUE(d.CheckDevice() == qlt::kOk);
  EXPECT_EQ(d.UpdateSensorHubFirmware(), qlt::kOk);
  EXPECT_EQ(Relayed(0).size(), 1u);
  EXPECT_EQ(Relayed(1).size(), 4u);
  EXPECT_EQ(Relayed(2).size(), 4u);
  EXPECT_EQ(Relayed(3).size(), 4u);
  EXPECT_EQ(Relayed(4).size(), 2u * 129u);
  EXPECT_EQ(m_unit->PagesAccepted(), 2);
  EXPECT_EQ(m_unit->HubVersion(), (std::array<uint8_t, 3>{40, 6, 0}));
}

// Bytes after the last page (a CRC-32 trailer that matches, or a count of bytes that is no such
// trailer) are taken and not sent: the header's page count is relayed, and the hub is brought up
// to date.
TEST_F(PPGTest, ImageWithBytesAfterItsLastPage) {
  using ImageEnd = EmulatedPPG::ImageEnd;
  const std::vector<uint8_t> plain = EmulatedPPG::MakeHubImage(3);
  std::vector<uint8_t> oneByte = plain;
  oneByte.push_back(0x5A);
  std::vector<uint8_t> pageMore = EmulatedPPG::MakeHubImage(4);
  pageMore[68] = 3;  // a fourth page its header does not count
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* trace;
  };
  const Case cases[] = {
      {"CRC-32 trailer", EmulatedPPG::MakeHubImage(3, 1, ImageEnd::kCrc32),
       "The image's CRC-32 trailer matches; it is not sent"},
      {"one byte", oneByte, "Bytes after the image's last page are not sent (no CRC-32 trailer, not checked)"},
      {"a page more than the header counts", pageMore,
       "Bytes after the image's last page are not sent (no CRC-32 trailer, not checked)"},
  };
  CqltPPGDevice& d = Initialized();
  ASSERT_EQ(d.CheckDevice(), qlt::kOk);
  const std::string log = m_dir.Write("trace.txt", "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m_unit->SetHubVersion(40, 5, 2);
    m_unit->ClearRequests();
    SetImage(c.bytes);
    qlt::platform::SetTraceLogPath(log);
    qlt::platform::TraceTruncate();
    EXPECT_EQ(d.UpdateSensorHubFirmware(), qlt::kOk);
    qlt::platform::SetTraceLogPath("");
    const std::string text = qlt::test::ReadTextFile(log);
    const std::string prefix = "CqltPPGDevice::UpdateSensorHubFirmware: ";
    const size_t at = text.find(prefix);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(text.substr(at, text.find('\n', at) - at), prefix + c.trace);
    EXPECT_EQ(text.find(prefix, at + 1), std::string::npos);
    ASSERT_EQ(Relayed(1).size(), 1u);
    EXPECT_EQ(Relayed(1)[0].data[0], 3);
    const auto chunks = Relayed(4);
    ASSERT_EQ(chunks.size(), 3u * 129u);
    // The last chunk is the third page's check bytes and zeros: nothing of the trailer.
    EXPECT_TRUE(std::equal(chunks.back().data.begin(), chunks.back().data.begin() + 16,
                           c.bytes.begin() + 76 + 3 * 8208 - 16));
    EXPECT_EQ(std::count(chunks.back().data.begin() + 16, chunks.back().data.end(), 0), 48);
    EXPECT_EQ(m_unit->PagesAccepted(), 3);
    EXPECT_EQ(m_unit->BootError(), "");
    EXPECT_EQ(m_unit->HubVersion(), (std::array<uint8_t, 3>{40, 6, 0}));
  }
}

// An image that is not whole, or whose CRC-32 trailer shows damage, goes nowhere; a page the
// bootloader refuses ends the update as soon as the bootloader reports its error, with a status
// that the start returns without starting the stream.
TEST_F(PPGTest, RelayFailures) {
  m_unit->SetHubVersion(40, 5, 2);
  std::vector<uint8_t> image = EmulatedPPG::MakeHubImage(3);
  struct Bad {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* why = nullptr;  // the reason the trace line gives, when the case checks it
  };
  std::vector<uint8_t> damaged = EmulatedPPG::MakeHubImage(3, 1, EmulatedPPG::ImageEnd::kCrc32);
  damaged[76 + 8208 + 100] ^= 0xFF;  // a byte of page 1 after the trailer was made
  std::vector<uint8_t> shortImage(image.begin(), image.end() - 100);
  std::vector<uint8_t> noPages(image.begin(), image.begin() + 76);
  std::vector<uint8_t> countMismatch = image;
  countMismatch[68] = 4;
  std::vector<uint8_t> tooMany = image;
  tooMany[69] = 1;  // 259 pages: the page-count step carries one byte
  const Bad bad[] = {{"short", shortImage},
                     {"header only", noPages},
                     {"count differs", countMismatch},
                     {"over 255 pages", tooMany},
                     {"shorter than a header", std::vector<uint8_t>(image.begin(), image.begin() + 50)},
                     {"CRC-32 trailer fails", damaged,
                      "Hub image refused, update skipped: its CRC-32 trailer does not match the header and pages "
                      "(damaged image)"}};
  CqltPPGDevice& d = Initialized();
  ASSERT_EQ(d.CheckDevice(), qlt::kOk);
  const std::string log = m_dir.Write("trace.txt", "");
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    SetImage(b.bytes);
    qlt::platform::SetTraceLogPath(log);
    qlt::platform::TraceTruncate();
    EXPECT_EQ(d.UpdateSensorHubFirmware(), qlt::kSettingsUnreadable);
    qlt::platform::SetTraceLogPath("");
    if (b.why) {
      EXPECT_NE(qlt::test::ReadTextFile(log).find(b.why), std::string::npos) << qlt::test::ReadTextFile(log);
    }
    EXPECT_TRUE(m_unit->RequestsFor('Z').empty());
    EXPECT_TRUE(m_ui->Prompts().empty());
  }
  setenv(CqltPPGDevice::kHubImageSetting, (m_dir.Path() + "/missing.msbl").c_str(), 1);
  EXPECT_EQ(d.UpdateSensorHubFirmware(), qlt::kSettingsUnreadable);
  // A FIFO without a writer is refused at once, not waited on.
  const std::string fifo = m_dir.Path() + "/fifo.msbl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  setenv(CqltPPGDevice::kHubImageSetting, fifo.c_str(), 1);
  EXPECT_EQ(d.UpdateSensorHubFirmware(), qlt::kSettingsUnreadable);
  EXPECT_TRUE(m_unit->RequestsFor('Z').empty());

  // Page 2 of 3 corrupted after its check was made (no trailer to tell): the bootloader's error
  // ends the update at its first status poll, and the trace names the page.
  image[76 + 8208 + 100] ^= 0xFF;
  SetImage(image);
  SetUpFor(500, 0x1);
  qlt::platform::SetTraceLogPath(log);
  qlt::platform::TraceTruncate();
  const uint64_t before = m_clock.clock().NowUs();
  EXPECT_EQ(d.PreStartSetup(nullptr), qlt::kRequestFailed);
  const uint64_t took = m_clock.clock().NowUs() - before;
  qlt::platform::SetTraceLogPath("");
  EXPECT_NE(qlt::test::ReadTextFile(log).find("CqltPPGDevice::UpdateSensorHubFirmware: Sensor hub bootloader reports "
                                              "an error after the page 1 of 3, update ended"),
            std::string::npos)
      << qlt::test::ReadTextFile(log);
  EXPECT_FALSE(m_unit->Sampling());
  EXPECT_TRUE(m_unit->RequestsFor('5').empty());
  EXPECT_EQ(m_unit->PagesAccepted(), 1);
  EXPECT_EQ(m_unit->BootError(), "page 1 failed its check");
  EXPECT_EQ(Relayed(4).size(), 2u * 129u);  // nothing after the refused page
  EXPECT_EQ(m_ui->Prompts(Kind::kProgressClose).size(), 1u);
  EXPECT_LT(took, 5'000'000u);  // the start's and the steps' own pauses (about 3 s), not the 30 s step bound
  EXPECT_EQ(m_unit->HubVersion(), (std::array<uint8_t, 3>{40, 5, 2}));

  // A hub that stops answering during the relay.
  m_unit->ClearRequests();
  m_unit->FaultRequest(0x06, ControlFault::kFail, 1000000);
  EXPECT_EQ(d.UpdateSensorHubFirmware(), qlt::kRequestFailed);
  EXPECT_EQ(Relayed(0).size(), 1u);
  EXPECT_TRUE(Relayed(1).empty());
}

// The update counts only when the hub then reports the version the library keeps it at: a hub
// that stays on its old firmware fails the start with 9 and a trace line, at every start.
TEST_F(PPGTest, HubThatKeepsItsOldFirmwareFailsTheStart) {
  m_unit->SetHubVersion(40, 5, 2);
  m_unit->SetUpdatedVersion(40, 5, 2);
  SetImage(EmulatedPPG::MakeHubImage(2));
  CqltPPGDevice& d = SetUpFor(500, 0x1);
  const std::string log = m_dir.Write("trace.txt", "");
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    m_unit->ClearRequests();
    qlt::platform::SetTraceLogPath(log);
    qlt::platform::TraceTruncate();
    EXPECT_EQ(d.PreStartSetup(nullptr), qlt::kRequestFailed);
    qlt::platform::SetTraceLogPath("");
    const std::string text = qlt::test::ReadTextFile(log);
    EXPECT_NE(text.find("CqltPPGDevice::UpdateSensorHubFirmware: Sensor hub reports 40.5.2 after the update, not "
                        "40.6.0"),
              std::string::npos)
        << text;
    EXPECT_EQ(m_unit->PagesAccepted(), 2);
    EXPECT_EQ(Relayed(4).size(), 2u * 129u);
    EXPECT_FALSE(m_unit->Sampling());
    EXPECT_TRUE(m_unit->RequestsFor('5').empty());
  }
}

TEST_F(PPGTest, CalibrationSequenceAndTableReadBack) {
  m_unit->SetCalibrationScript(2, 3, {37, 80});
  CqltPPGDevice& d = Initialized();
  d.m_bpReference = {130, 85};
  EXPECT_EQ(d.CalibrateSensor(), qlt::kOk);
  const auto open = m_ui->Prompts(Kind::kProgressOpen);
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].caption, "Calibrating ");
  EXPECT_EQ(open[0].text, "Configurating Sensor...");
  EXPECT_EQ(Updates(), (std::vector<std::pair<int, std::string>>{{0, "Starting Calibration..."},
                                                                  {1, "Analyzing Pulse Waveform..."},
                                                                  {2, "Analyzing Pulse Waveform..."},
                                                                  {3, "Analyzing Pulse Waveform..."},
                                                                  {37, "Calculating Parameters..."},
                                                                  {80, "Calculating Parameters..."},
                                                                  {81, "Saving Calibration Table"},
                                                                  {81, "Done Saving Calibration Table"}}));
  EXPECT_EQ(m_ui->Prompts(Kind::kProgressClose).size(), 1u);
  const auto reference = m_unit->Reference();
  EXPECT_EQ(reference[0], 130);
  EXPECT_EQ(reference[4], 85);
  // The table read back in order, and downloaded again at the next start.
  const auto blocks = m_unit->RequestsFor(0x05);
  ASSERT_EQ(blocks.size(), 8u);
  for (size_t k = 0; k < 8; ++k) {
    EXPECT_EQ(blocks[k].index, k);
    EXPECT_EQ(blocks[k].length, 64);
    EXPECT_EQ(d.m_bpCalibration.blocks[k], m_unit->HubTable()[k]);
  }
  EXPECT_EQ(d.m_bpCalibration.blocks[1][2], uint8_t(64 + 2 + 130 + 85));
  SetUpFor(500, 0x1);
  m_unit->ClearRequests();
  ASSERT_EQ(d.PreStartSetup(nullptr), qlt::kOk);
  const auto downloads = m_unit->RequestsFor('8');
  ASSERT_EQ(downloads.size(), 8u);
  EXPECT_EQ(downloads[1].data, std::vector<uint8_t>(d.m_bpCalibration.blocks[1].begin(), d.m_bpCalibration.blocks[1].end()));
}

// Each block of the table read back after a calibration, refused, empty or short in turn: the
// calibration gives 9, and the stored table stays whole as it was (the next start would send it
// to the hub), never a mix of old and new blocks.
TEST_F(PPGTest, ATableBlockNotReadKeepsTheStoredTable) {
  CqltPPGDevice& d = Initialized();
  for (uint8_t k = 0; k < BloodPressureCalibrationTable::kBlocks; ++k)
    for (const ControlFault fault : {ControlFault::kFail, ControlFault::kZeroLength, ControlFault::kShort}) {
      SCOPED_TRACE("block " + std::to_string(k) + " fault " + std::to_string(int(fault)));
      for (auto& block : d.m_bpCalibration.blocks) block.fill(0xAB);
      const auto before = d.m_bpCalibration.blocks;
      m_unit->SetCalibrationScript(0, 0, {50});
      m_unit->FaultRequest(0x05, fault, 1, k);
      EXPECT_EQ(d.CalibrateSensor(), qlt::kRequestFailed);
      EXPECT_EQ(d.m_bpCalibration.blocks, before);
      m_unit->FaultRequest(0x05, fault, 0);
    }
  m_unit->SetCalibrationScript(0, 0, {50});
  EXPECT_EQ(d.CalibrateSensor(), qlt::kOk);
  for (size_t k = 0; k < BloodPressureCalibrationTable::kBlocks; ++k)
    EXPECT_EQ(d.m_bpCalibration.blocks[k], m_unit->HubTable()[k]);
}

// Finished at once; the analysis counter wrapping; a cancel; failed requests carrying on; an
// out-of-range progress byte; a hub that is silent, never gets ready or never finishes.
TEST_F(PPGTest, CalibrationEndings) {
  CqltPPGDevice& d = Initialized();
  const auto updates = [this] { return Updates(); };

  m_unit->SetCalibrationScript(0, 0, {200});
  EXPECT_EQ(d.CalibrateSensor(), qlt::kOk);
  EXPECT_EQ(updates(), (std::vector<std::pair<int, std::string>>{{0, "Starting Calibration..."},
                                                                  {110, "Calculating Parameters..."},
                                                                  {110, "Saving Calibration Table"},
                                                                  {110, "Done Saving Calibration Table"}}));

  // Cancel on the fifth analysis update: the table is still read back.
  m_ui->ClearPrompts();
  m_unit->ClearRequests();
  m_unit->SetCalibrationScript(0, 500, {50});
  for (int i = 0; i < 5; ++i) m_ui->QueueProgress(true);
  m_ui->QueueProgress(false);
  EXPECT_EQ(d.CalibrateSensor(), qlt::kOk);
  EXPECT_EQ(updates().back(), (std::pair<int, std::string>{1, "Done Saving Calibration Table"}));
  EXPECT_EQ(m_unit->RequestsFor(0x05).size(), 8u);

  // A failed 0x04 or 0x03 request counts as no answer and the loop carries on: progress 37,
  // then a cycle whose both requests fail (no update), then the hub reports finished; the
  // table is read back and the saving messages show 38.
  m_ui->ClearPrompts();
  m_unit->ClearRequests();
  m_unit->SetCalibrationScript(0, 0, {37});
  m_unit->FaultControlAfter(6, ControlFault::kFail);  // clock, ready, '7', done, progress, done
  m_unit->FaultControlAfter(7, ControlFault::kFail);  // ... progress
  EXPECT_EQ(d.CalibrateSensor(), qlt::kOk);
  EXPECT_EQ(updates(), (std::vector<std::pair<int, std::string>>{{0, "Starting Calibration..."},
                                                                  {37, "Calculating Parameters..."},
                                                                  {38, "Saving Calibration Table"},
                                                                  {38, "Done Saving Calibration Table"}}));
  EXPECT_EQ(m_unit->RequestsFor(0x04).size(), 3u);
  EXPECT_EQ(m_unit->RequestsFor(0x05).size(), 8u);
  EXPECT_EQ(d.m_bpCalibration.blocks[0], m_unit->HubTable()[0]);

  // A failed progress read while the hub still analyses: no update in that cycle, and the
  // counter goes on from where it was.
  m_ui->ClearPrompts();
  m_unit->ClearRequests();
  m_unit->SetCalibrationScript(0, 3, {50});
  m_unit->FaultControlAfter(7, ControlFault::kFail);  // the second progress read
  EXPECT_EQ(d.CalibrateSensor(), qlt::kOk);
  EXPECT_EQ(updates(), (std::vector<std::pair<int, std::string>>{{0, "Starting Calibration..."},
                                                                  {1, "Analyzing Pulse Waveform..."},
                                                                  {2, "Analyzing Pulse Waveform..."},
                                                                  {3, "Analyzing Pulse Waveform..."},
                                                                  {4, "Analyzing Pulse Waveform..."},
                                                                  {50, "Calculating Parameters..."},
                                                                  {51, "Saving Calibration Table"},
                                                                  {51, "Done Saving Calibration Table"}}));

  // A hub that answers neither request ends the calibration at the time limit (counting its
  // analysis meanwhile) and keeps the table the unit had.
  m_ui->ClearPrompts();
  m_unit->ClearRequests();
  d.m_bpCalibration.blocks[0][0] = 0xAB;
  m_unit->SetCalibrationScript(0, 0, {37, 80});
  m_unit->FaultRequest(0x04, ControlFault::kFail, 1000000);
  m_unit->FaultRequest(0x03, ControlFault::kFail, 1000000);
  EXPECT_EQ(d.CalibrateSensor(), qlt::kRequestFailed);
  EXPECT_EQ(updates().back().second, "Analyzing Pulse Waveform...");
  EXPECT_TRUE(m_unit->RequestsFor(0x05).empty());
  EXPECT_EQ(d.m_bpCalibration.blocks[0][0], 0xAB);
  EXPECT_EQ(m_ui->Prompts(Kind::kProgressClose).size(), 1u);
  m_unit->FaultRequest(0x04, ControlFault::kFail, 0);
  m_unit->FaultRequest(0x03, ControlFault::kFail, 0);

  // The analysis counter runs 1 to 101 and starts again; a hub that never finishes ends the
  // calibration once its bound has passed.
  m_ui->ClearPrompts();
  m_unit->SetCalibrationScript(0, 1000000, {});
  const uint64_t before = m_clock.clock().NowUs();
  EXPECT_EQ(d.CalibrateSensor(), qlt::kRequestFailed);
  const auto u = updates();
  ASSERT_GT(u.size(), 103u);
  EXPECT_EQ(u[101].first, 101);
  EXPECT_EQ(u[102].first, 1);
  EXPECT_GE(m_clock.clock().NowUs() - before, uint64_t(CqltPPGDevice::kCalibrationTimeoutMs) * 1000);
  EXPECT_LT(m_clock.clock().NowUs() - before, uint64_t(CqltPPGDevice::kCalibrationTimeoutMs) * 1000 + 1'000'000);

  // A hub never ready to calibrate gets no reference block.
  m_ui->ClearPrompts();
  m_unit->ClearRequests();
  m_unit->SetCalibrationScript(1000000, 0, {50});
  EXPECT_EQ(d.CalibrateSensor(), qlt::kRequestFailed);
  EXPECT_TRUE(m_unit->RequestsFor('7').empty());
  EXPECT_EQ(m_ui->Prompts(Kind::kProgressClose).size(), 1u);
}

}  // namespace
