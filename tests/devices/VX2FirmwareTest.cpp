// The VX2's firmware renewal: the dfu-util listing parser, the main controller's update with a
// stand-in dfu-util, the peripheral controller's upload against the emulated M451 (with a step
// failing mid-way) and the instruction pages.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "devices/VX2TestSupport.h"
#include "platform/Clock.h"
#include "platform/Process.h"
#include "platform/ui/HeadlessUi.h"
#include "platform/ui/ScriptedUi.h"
#include "qltBase/devices/vx2/DfuUtil.h"
#include "qltBase/devices/vx2/Folders.h"
#include "qltBase/devices/vx2/M451Upload.h"
#include "qltBase/devices/vx2/VX2FirmwareUpdate.h"

namespace {

namespace fs = std::filesystem;
using qlt::ui::ScriptedUi;
using vx2test::LoopLink;

// Captured from a host with three units in DFU mode and another maker's device.
const std::vector<std::string> kListing = {
    "dfu-util 0.11",
    "",
    "Copyright 2005-2009 Weston Schmidt, Harald Welte and OpenMoko Inc.",
    "Found DFU: [0483:df11] ver=2200, devnum=3, cfg=1, intf=0, path=\"1-1.1\", alt=0, name=\"@Internal Flash  /0x08000000/04*016Kg\", serial=\"3276\"",
    "Found DFU: [7c31:0206] ver=0200, devnum=7, cfg=1, intf=0, path=\"1-1.3\", alt=0, name=\"@Internal Flash  /0x08000000/04*016Kg\", serial=\"VX0001\"",
    "Found DFU: [7c31:0207] ver=0200, devnum=12, cfg=1, intf=0, path=\"1-1.4\", alt=0, name=\"@Internal Flash  /0x08000000/04*016Kg\", serial=\"RA0002\"",
};

// Each case passes listing lines and a bracketed key to ParseDfuListing and expects that line's
// devnum, or -1 when the match must be rejected. Rejection happens when the key does not follow
// "Found DFU: ", when the key or the devnum appears only inside the quoted name, when the devnum
// is not decimal, has six digits or lacks its trailing comma, or when the first line with the key
// has no devnum, in which case later lines are not consulted.
TEST(VX2DfuListing, DeviceNumberOfThisUnitsKeyOnly) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    const char* key;
    int devnum;
  };
  const std::vector<Case> cases = {
      {"second unit", kListing, "[7c31:0207]", 12},
      {"first unit", kListing, "[7c31:0206]", 7},
      {"not listed", kListing, "[7c31:0209]", -1},
      {"key at the line's start", {"[7c31:0207] devnum=5, name=\"x\""}, "[7c31:0207]", -1},
      {"key only in the name", {"Found DFU: [7c31:0206] devnum=4, name=\"[7c31:0207]\""}, "[7c31:0207]", -1},
      {"devnum only in the name", {"Found DFU: [7c31:0207] ver=1, name=\"devnum=9,\""}, "[7c31:0207]", -1},
      {"not a number", {"Found DFU: [7c31:0207] devnum=1a, cfg=1"}, "[7c31:0207]", -1},
      {"too long", {"Found DFU: [7c31:0207] devnum=123456, cfg=1"}, "[7c31:0207]", -1},
      {"no comma", {"Found DFU: [7c31:0207] devnum=12"}, "[7c31:0207]", -1},
      {"first matching line decides", {"Found DFU: [7c31:0207] cfg=1", "Found DFU: [7c31:0207] devnum=8,"}, "[7c31:0207]", -1},
  };
  // All cases run inside one test, so streaming c.name labels whichever case fails.
  for (const Case& c : cases) EXPECT_EQ(vx2::ParseDfuListing(c.lines, c.key), c.devnum) << c.name;
  // With the unit's port path, only the unit listed there: never another of its model.
  std::vector<std::string> two = kListing;
  // This is a second line with the same key at another port path, so the key alone no longer tells
  // the two units apart.
  two.push_back("Found DFU: [7c31:0207] ver=0200, devnum=14, cfg=1, intf=0, path=\"1-2\", alt=0, name=\"@Flash\"");
  // When a path is given, the line whose path matches is chosen, giving 14 here and 12 for
  // "1-1.4", whatever the line order.
  EXPECT_EQ(vx2::ParseDfuListing(two, "[7c31:0207]", "1-2"), 14);
  EXPECT_EQ(vx2::ParseDfuListing(two, "[7c31:0207]", "1-1.4"), 12);
  // "1-1" is a prefix of both "1-1.1" and "1-1.4" but equals neither, and it gets -1, so the path
  // must match whole.
  EXPECT_EQ(vx2::ParseDfuListing(two, "[7c31:0207]", "1-1"), -1);
}

// A temporary working directory with a firmware folder, a scripted UI and virtual time.
class VX2Firmware : public ::testing::Test {
 protected:
  // The directory name joins the process id and the test's name, so parallel runs and successive
  // tests never share a folder.
  VX2Firmware() {
    m_dir = fs::temp_directory_path() / ("vx2fw" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(m_dir / "firmware");
    // The working directory is saved before it is changed, so the destructor can put it back.
    m_previous = fs::current_path();
    // The working directory becomes m_dir because firmware lookup searches the working directory's
    // firmware folder first.
    fs::current_path(m_dir);
    qlt::ui::SetUi(ui);
  }
  // Process runners installed by the tests capture their locals by reference. Clearing the runner
  // and the UI keeps either from outliving the test. The working directory is restored before
  // m_dir is removed, so the process is not left inside a deleted folder.
  ~VX2Firmware() override {
    qlt::ui::SetUi(nullptr);
    qlt::platform::SetProcessRunner(nullptr);
    fs::current_path(m_previous);
    fs::remove_all(m_dir);
  }
  std::string Folder() const { return (m_dir / "firmware").string(); }
  // Byte i is (i * 7 + 3) truncated to 8 bits; for example byte 40 is 283 - 256 = 27. Because of
  // this, a lost, reordered or altered chunk changes the programmed image. The bytes are returned
  // so a test can compare against them.
  std::vector<uint8_t> WriteImage(const char* name, size_t size) {
    std::vector<uint8_t> image(size);
    for (size_t i = 0; i < size; ++i) image[i] = static_cast<uint8_t>(i * 7 + 3);
    // The unnamed stream closes at the end of the statement, so the file is complete before the
    // function returns.
    std::ofstream(m_dir / "firmware" / name, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), size);
    return image;
  }
  // This returns the texts of the UI's log prompts in the order they were recorded.
  std::vector<std::string> Logs() const {
    std::vector<std::string> out;
    for (const auto& p : ui->Prompts(ScriptedUi::Kind::kLog)) out.push_back(p.text);
    return out;
  }
  qlt::platform::ScopedVirtualClock clock;
  std::shared_ptr<ScriptedUi> ui = std::make_shared<ScriptedUi>();
  // The link is shared by a test's cases, so each case calls Clear on it first.
  LoopLink link;
  fs::path m_dir, m_previous;
};

// Each case sets one fault on a fresh link and expects the step UploadM451Image stops at, the
// requests sent and the chunks delivered. A chunk that fails stops at kChunks after two chunks
// with no 'D' sent. A chunk altered in transit is only caught at kEnd, after all three chunks, and
// before '[' is sent. An image of exactly kM451MaxImage bytes is refused, as is an empty one,
// before any request.
TEST_F(VX2Firmware, M451UploadStopsAtTheFirstFailedStep) {
  const std::vector<uint8_t> image = WriteImage("x.bin", 1300);
  struct Case {
    const char* name;
    uint8_t refuse;
    int failChunk;
    int corruptChunk;
    size_t size;
    vx2::M451Step step;
    std::string letters;
    size_t chunks;
  };
  const std::vector<Case> cases = {
      {"whole upload", 0, -1, -1, 1300, vx2::M451Step::kDone, "CD[", 3},
      {"begin refused", 'C', -1, -1, 1300, vx2::M451Step::kBegin, "C", 0},
      {"second chunk fails", 0, 1, -1, 1300, vx2::M451Step::kChunks, "C", 2},
      {"chunk altered on the way: checksum", 0, -1, 1, 1300, vx2::M451Step::kEnd, "CD", 3},
      {"program refused", '[', -1, -1, 1300, vx2::M451Step::kProgram, "CD[", 3},
      {"too large", 0, -1, -1, vx2::kM451MaxImage, vx2::M451Step::kSize, "", 0},
      {"empty", 0, -1, -1, 0, vx2::M451Step::kSize, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new LoopLink per case keeps one case's refusal or failing chunk from reaching the next.
    LoopLink l;
    l.refuse = c.refuse;
    l.failChunk = c.failChunk;
    l.corruptChunk = c.corruptChunk;
    // The 1300-byte cases upload the file written above; the size cases use a filler of ones.
    std::vector<uint8_t> upload = c.size == 1300 ? image : std::vector<uint8_t>(c.size, 1);
    std::vector<int> progress;
    EXPECT_EQ(vx2::UploadM451Image(l, upload, [&progress](int v) { progress.push_back(v); }), c.step);
    EXPECT_EQ(l.Letters(), c.letters);
    EXPECT_EQ(l.chunks.size(), c.chunks);
    // The emulated M451 programs once, and only after an upload that reached kDone.
    EXPECT_EQ(l.m451.ProgramCount(), c.step == vx2::M451Step::kDone ? 1u : 0u);
    if (c.step == vx2::M451Step::kDone) {
      EXPECT_EQ(l.m451.ProgrammedImage(), image);
      EXPECT_EQ(progress, (std::vector<int>{10, 20, 70, 80, 90}));
      // The first request carries index 7 and the image length, 1300, as a little-endian 32-bit
      // word at offset 0.
      EXPECT_EQ(l.sent[0].index, 7);
      EXPECT_EQ(vx2test::Le32(l.sent[0].data, 0), 1300u);
    }
  }
}

TEST_F(VX2Firmware, PeripheralUpdateAsksThenRestartsByFirmware) {
  WriteImage("VX2_PERuC_V14.bin", 2000);
  struct Case {
    qlt::ui::Answer answer;
    uint8_t usbFirmware;
    int result;
    std::string letters;
    bool restartLogged;
  };
  // No: nothing sent, 0. Main controller 9 or more: restart request and a status read; 8: the
  // operator is told to restart.
  const Case cases[] = {{qlt::ui::Answer::kNo, 18, 0, "", false},
                        {qlt::ui::Answer::kYes, 18, -1, "CD[?", false},
                        {qlt::ui::Answer::kYes, 8, -1, "CD[", true}};
  // Link traffic and prompts are cleared per case, and the queued answer is consumed by the
  // update's question.
  for (const Case& c : cases) {
    link.Clear();
    ui->ClearPrompts();
    ui->QueueAnswer(c.answer);
    int statusReads = 0;
    vx2::FirmwareUnit unit;
    unit.link = &link;
    unit.usbFirmware = c.usbFirmware;
    unit.readStatus = [&statusReads] { ++statusReads; };
    // A "No" answer yields 0 with nothing sent; both "Yes" rows yield -1 even though the upload's
    // three requests were all sent.
    EXPECT_EQ(vx2::UpdateM451Firmware(unit), c.result);
    EXPECT_EQ(link.Letters(), c.letters);
    // The status callback runs exactly once when '?' was sent, and never otherwise.
    EXPECT_EQ(statusReads, c.letters.find('?') != std::string::npos ? 1 : 0);
    bool logged = false;
    for (const std::string& text : Logs()) logged |= text.find("Please restart the VX-SKEV") != std::string::npos;
    EXPECT_EQ(logged, c.restartLogged);
  }
  // An image the peripheral controller cannot hold is refused before anything is sent.
  WriteImage("VX2_PERuC_V14.bin", vx2::kM451MaxImage);
  link.Clear();
  ui->QueueAnswer(qlt::ui::Answer::kYes);
  vx2::FirmwareUnit unit;
  unit.link = &link;
  // The update is refused by size before any request goes out, so even 'C' is never sent.
  EXPECT_EQ(vx2::UpdateM451Firmware(unit), -1);
  EXPECT_EQ(link.Letters(), "");
}

TEST_F(VX2Firmware, MainControllerThroughAStandInDfuUtil) {
  WriteImage("JQ9_USBuC_V18.bin", 100);
  std::vector<std::vector<std::string>> runs;
  int downloadStatus = 0;
  // The listing call ("-l") always exits 0 and prints kListing. Any other call exits with
  // downloadStatus, so a failed download can be simulated.
  qlt::platform::SetProcessRunner([&](const std::vector<std::string>& argv, uint32_t) {
    runs.push_back(argv);
    qlt::platform::ProcessResult r;
    r.started = true;
    r.exitStatus = argv.size() > 1 && argv[1] == "-l" ? 0 : downloadStatus;
    if (argv.size() > 1 && argv[1] == "-l") r.out = kListing;
    return r;
  });
  int opens = 0;
  vx2::FirmwareUnit unit;
  unit.model = 10001;
  // reopen succeeds only from its third call on, so the update must keep reopening until the unit
  // answers.
  unit.reopen = [&opens] { return ++opens >= 3; };
  EXPECT_EQ(vx2::UpdateFirmware(unit), 0);
  const std::string tool = vx2::DfuUtilPath();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0], (std::vector<std::string>{tool, "-l"}));
  // Model 10001 is downloaded to devnum 12, the listing's [7c31:0207] line, with the image taken
  // from the working directory's firmware folder.
  EXPECT_EQ(runs[1], (std::vector<std::string>{tool, "-n", "12", "-D", Folder() + "/JQ9_USBuC_V18.bin"}));
  EXPECT_EQ(opens, 3);  // the unit came back at the third open
  const auto boxes = ui->Prompts(ScriptedUi::Kind::kMessageBox);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "JQ9_USBuC_V18.bin Firmware was downloaded.\nRestart the VU-RA9 to update the firmware\n and Then Click ok");
  bool waiting = false;  // the unit's name stands apart in the progress text
  for (const auto& p : ui->Prompts(ScriptedUi::Kind::kProgressUpdate)) waiting |= p.text == "Waiting for the VU-RA9 to Restart";
  EXPECT_TRUE(waiting);

  // A download that fails is not reported as done; the unit is not waited for.
  runs.clear();
  ui->ClearPrompts();
  // Any nonzero exit of the download counts as a failure.
  downloadStatus = 74;
  opens = 0;
  // UpdateFirmware still returns 0; the failure shows only in the message box, and reopen is never
  // called.
  EXPECT_EQ(vx2::UpdateFirmware(unit), 0);
  EXPECT_EQ(runs.size(), 2u);
  EXPECT_EQ(opens, 0);
  const auto failed = ui->Prompts(ScriptedUi::Kind::kMessageBox);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].text.find("was not updated"), std::string::npos);

  // A unit whose DFU key is not listed is not flashed.
  runs.clear();
  ui->ClearPrompts();
  unit.model = 10002;
  // The image is present, so the refusal below comes from the key missing from the listing, not
  // from a missing file.
  WriteImage("JQ9S_USBuC_V18.bin", 100);
  EXPECT_EQ(vx2::UpdateFirmware(unit), 0);
  // Only the listing ran; no download was attempted.
  EXPECT_EQ(runs.size(), 1u);
  EXPECT_EQ(ui->Prompts(ScriptedUi::Kind::kMessageBox).at(0).text,
            "Unable to enter Firmware update Mode. Firmware was not updated.\n");
}

// A missing image is logged with every folder searched, in the order searched: the working
// directory's firmware folder, the library's data folder, the host program's folder. So it is
// when no firmware folder exists at all.
TEST_F(VX2Firmware, MissingImageIsLoggedWithEveryFolderAndNothingRuns) {
  int runs = 0;
  // The runner only counts calls, because nothing may be run when the image is absent.
  qlt::platform::SetProcessRunner([&runs](const std::vector<std::string>&, uint32_t) {
    ++runs;
    return qlt::platform::ProcessResult{};
  });
  vx2::FirmwareUnit unit;
  unit.model = 10000;
  // The host program's folder is read from /proc/self/exe, which exists on Linux.
  const std::string program = fs::read_symlink("/proc/self/exe").parent_path().string();
  const std::string expected = "Error: Unable to find VX2_USBuC_V18.bin in " + Folder() + ", " +
                               vx2::DataFolder("firmware") + " or " + program + " to update firmware";
  for (const bool folderExists : {true, false}) {
    SCOPED_TRACE(folderExists ? "with a firmware folder" : "without one");
    // The second pass removes the firmware folder, yet the expected message still names that
    // folder's path.
    if (!folderExists) fs::remove_all(m_dir / "firmware");
    ui->ClearPrompts();
    EXPECT_EQ(vx2::UpdateFirmware(unit), 0);
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(Logs(), (std::vector<std::string>{expected}));
    // No progress dialog was opened, so the search fails before any work is shown.
    EXPECT_TRUE(ui->Prompts(ScriptedUi::Kind::kProgressOpen).empty());
  }
}

// The image is taken from the first folder that holds it.
TEST_F(VX2Firmware, ImageLookupTakesTheFirstFolderHoldingIt) {
  const fs::path later = m_dir / "later";
  fs::create_directories(later);
  // At first only the later folder holds the file, so the lookup must skip the first folder.
  std::ofstream(later / "image.bin") << "x";
  const std::vector<std::string> folders = {Folder(), later.string()};
  EXPECT_EQ(vx2::FindFirmwareImage("image.bin", folders), later.string() + "/image.bin");
  std::ofstream(m_dir / "firmware" / "image.bin") << "y";
  // Once the first folder holds the file too, that folder wins.
  EXPECT_EQ(vx2::FindFirmwareImage("image.bin", folders), Folder() + "/image.bin");
  // A name found in no folder yields an empty string.
  EXPECT_EQ(vx2::FindFirmwareImage("other.bin", folders), "");
  EXPECT_EQ(vx2::FirmwareFolders().at(0), Folder());
}

TEST_F(VX2Firmware, InstructionPages) {
  // A firmware folder whose path holds HTML's own characters.
  const fs::path odd = m_dir / "a'b&<c>";
  fs::create_directories(odd / "firmware");
  fs::current_path(odd);
  ui->QueueAnswer(qlt::ui::Answer::kYes);
  EXPECT_EQ(vx2::ShowPeripheralUpdateInstructions(link), 0);
  const auto pages = ui->Prompts(ScriptedUi::Kind::kHtmlPage);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].caption, "Update Firmware");
  const std::string url = vx2::FileUrl((odd / "firmware").string() + "/quelt_QR_Code_Peripheral_BLE.png");
  EXPECT_NE(pages[0].text.find("<img src = '" + url + "' width"), std::string::npos);
  // None of ' & < > " or a space survives in the URL that FileUrl returns.
  EXPECT_EQ(url.find_first_of("'&<>\" "), std::string::npos);
  EXPECT_NE(pages[0].text.find("<h1>VX-SKEV Wireless Peripheral Update Instructions</h1>"), std::string::npos);
  // After "Yes", exactly one 'H' request goes out, with value 1, index 2 and eight data bytes.
  ASSERT_EQ(link.Letters(), "H");
  EXPECT_EQ(link.sent[0].value, 1);
  EXPECT_EQ(link.sent[0].index, 2);
  EXPECT_EQ(link.sent[0].data, (std::vector<uint8_t>{0x3D, 0x5D, 0, 0, 0, 0, 0, 0}));
  // A unit that does not take the update request: 9.
  link.refuse = 'H';
  ui->QueueAnswer(qlt::ui::Answer::kYes);
  // When the unit refuses 'H', the call returns 9 instead of 0.
  EXPECT_EQ(vx2::ShowPeripheralUpdateInstructions(link), 9);
  link.refuse = 0;

  // Headless: the page is not shown, the question takes No, nothing goes to the unit.
  link.Clear();
  qlt::ui::SetUi(std::make_shared<qlt::ui::HeadlessUi>());
  EXPECT_EQ(vx2::ShowHostUpdateInstructions(link), 0);
  EXPECT_TRUE(link.sent.empty());
  qlt::ui::SetUi(ui);
  // The working directory returns to m_dir, out of the odd folder, before the destructor runs.
  fs::current_path(m_dir);
}

TEST_F(VX2Firmware, ResetPageForAUnitInNormalMode) {
  WriteImage("VX2_USBuC_V18.bin", 10);
  // Every run exits 0 but prints no listing, so no unit in DFU mode is found.
  qlt::platform::SetProcessRunner([](const std::vector<std::string>&, uint32_t) {
    qlt::platform::ProcessResult r;
    r.started = true;
    r.exitStatus = 0;
    return r;
  });
  vx2::FirmwareUnit unit;
  unit.model = 47;
  vx2::UpdateFirmware(unit);
  const auto pages = ui->Prompts(ScriptedUi::Kind::kHtmlPage);
  ASSERT_EQ(pages.size(), 1u);
  // rfind at position 0 checks that the page begins with the power-off step.
  EXPECT_EQ(pages[0].text.rfind("<html><body><ul> <li>Power off the Recorder</li>", 0), 0u);
  EXPECT_NE(pages[0].text.find("<img src='" + vx2::FileUrl(Folder() + "/vx2_reset_button.png") + "' >"), std::string::npos);
}

}  // namespace
