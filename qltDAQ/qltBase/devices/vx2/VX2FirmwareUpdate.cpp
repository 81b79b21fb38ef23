/*
 * Main-controller and peripheral-controller firmware updates, plus the QR-code instruction pages
 * for the wireless updates, all driven through the operator UI. UpdateFirmware finds the image in
 * FirmwareFolders() and runs the dfu-util listing and then the download, through the unit's own
 * runner or the system program. It then waits for FirmwareUnit::reopen to find the restarted unit.
 * UpdateM451Firmware reads the peripheral image from GetFirmwareDir(), asks the operator, uploads
 * the image over the unit's link, then restarts the unit or asks for a restart. Progress dialogs
 * are opened before any long step and closed on every path that opened them.
 */
#include "qltBase/devices/vx2/VX2FirmwareUpdate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/Lifetime.h"
#include "platform/Process.h"
#include "platform/Trace.h"
#include "platform/ui/OperatorUi.h"
#include "qltBase/core/HtmlMessage.h"
#include "qltBase/devices/vx2/DfuUtil.h"
#include "qltBase/devices/vx2/Folders.h"
#include "qltBase/devices/vx2/M451Upload.h"
#include "util/Html.h"
#include "util/Status.h"
#include "util/Text.h"

namespace vx2 {

namespace {

// Read by UpdateM451Firmware from GetFirmwareDir() only, not from the FirmwareFolders() search.
constexpr const char* kPeripheralImage = "VX2_PERuC_V14.bin";
// The listing gets 30 s; the download gets 300 s, since flashing the image takes far longer than
// listing.
constexpr uint32_t kListTimeoutMs = 30000;
constexpr uint32_t kDownloadTimeoutMs = 300000;

// True only for an existing regular file; a missing path, a directory or a failed stat gives
// false.
bool IsFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// readlink does not null-terminate, so only the returned byte count is used, and the last buffer
// byte is kept free. "/opt/x/prog" gives "/opt/x", "/prog" gives "/", and a failed read gives
// empty.
std::string ExecutableFolder() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return {};
  std::string exe(path, static_cast<size_t>(n));
  const size_t slash = exe.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : exe.substr(0, slash);
}

// For example, from 30 to 90 step 10 with 400 ms pauses gives seven updates over about 2.8 s.
void ProgressSteps(qlt::ui::OperatorUi& ui, int from, int to, int step, const std::string& text, uint32_t pauseMs) {
  // A process that ends does not wait out the steps.
  for (int v = from; v <= to && !qlt::platform::ExitUnderway(); v += step) {
    ui.ProgressUpdate(v, text);
    qlt::platform::SleepMs(pauseMs);
  }
}

// The title goes in unescaped, while the picture's file URL is HTML-escaped for the attribute.
std::string QrPage(const std::string& title, const std::string& folder, const char* picture) {
  return "\t\t<html>\t\t\t<body>\t\t\t\t<h1>" + title +
         "</h1>\t\t\t\t<b>" + qlt::Tr("Scan this QR code with your Android or Apple device to start the upgrade process.") +
         "</b>\t\t\t\t<br>\t\t\t\t<img src = '" + qlt::HtmlEscape(FileUrl(folder + "/" + picture)) +
         "' width=\"250\" height=\"250\">\t\t\t</body>\t\t</html>";
}

// Without a firmware folder, no page is shown and 0 is returned. The request is sent only on Yes,
// and No or Cancel return 0. The target byte sits second in the 8-byte payload; a refused request
// is traced and returns kRequestFailed.
int ShowWirelessInstructions(UnitLink& link, const char* title, const char* picture, const char* question,
                             uint8_t target) {
  const std::string folder = GetFirmwareDir();
  if (folder.empty()) return 0;
  ShowHtmlMessage(QrPage(qlt::Tr(title), folder, picture), qlt::Tr("Update Firmware"));
  const qlt::ui::Answer answer =
      qlt::ui::Ui().MessageBox(qlt::Tr(question), qlt::Tr("Update Firmware"), qlt::ui::kYesNoCancel, qlt::ui::Icon::kQuestion);
  if (answer == qlt::ui::Answer::kYes) {
    uint8_t data[8] = {0x3D, target, 0, 0, 0, 0, 0, 0};
    if (!link.VendorOut('H', 1, 2, data, sizeof data)) {
      qlt::platform::Trace("CqltVX2Device::ShowWirelessInstructions: request 0x48 (wireless update) failed\n");
      return qlt::kRequestFailed;
    }
  }
  return 0;
}

// Every model gets the same list of steps. Only model code 47 adds the last item and the
// reset-button picture from the given folder.
std::string ResetPage(int model, const std::string& folder) {
  std::string page = "<html><body><ul>";
  page += qlt::Tr(
      " <li>Power off the Recorder</li>\t\t\t<li>Locate the RESET button on the bottom of the Recorder</li>\t\t\t"
      "<li>You will need a paper clip or something similar to press the reset button</li>\t\t\t"
      "<li>If using a paperclip, straighten out the end of the paper clip</li>\t\t\t"
      "<li>Insert the paperclip into the hole for the reset button and press gently.</li>\t\t\t"
      "<li>You will hear a small click when the reset button is pressed.</li>\t\t\t"
      "<li>while pressing the button, turn on the Recorder </li>");
  if (model == 47)
    page += qlt::Tr("<li>The screen will be blank and the SKEV Wireless Charger led will be on.</li></ul>\t\t\t<img src='") +
            qlt::HtmlEscape(FileUrl(folder + "/vx2_reset_button.png")) + "' >";
  return page + "</body>\t</html>";
}

}  // namespace

// The order here is the search order for FindFirmwareImage. The cwd entry is left out when getcwd
// fails, and the executable's folder is left out when it cannot be read; existence is checked
// later, per file.
std::vector<std::string> FirmwareFolders() {
  std::vector<std::string> folders;
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) != nullptr) folders.push_back(std::string(cwd) + "/firmware");
  folders.push_back(DataFolder("firmware"));
  const std::string exe = ExecutableFolder();
  if (!exe.empty()) folders.push_back(exe);
  return folders;
}

std::string FindFirmwareImage(const std::string& name, const std::vector<std::string>& folders) {
  for (const std::string& folder : folders)
    if (IsFile(folder + "/" + name)) return folder + "/" + name;
  return {};
}

// Unlike FirmwareFolders, this checks that the folder exists, and it returns the executable's own
// folder rather than a "firmware" subfolder in it.
std::string GetFirmwareDir() {
  const std::string local = WorkingFolder("firmware");
  if (!local.empty()) return local;
  const std::string shared = DataFolder("firmware");
  if (IsFolder(shared)) return shared;
  const std::string exe = ExecutableFolder();
  if (!exe.empty() && IsFolder(exe)) return exe;
  return {};
}

std::string FileUrl(const std::string& path) {
  static const char* kHex = "0123456789ABCDEF";
  std::string url = "file://";
  if (path.empty() || path[0] != '/') url += '/';
  for (const char ch : path) {
    const unsigned char c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.' || c == '~' || c == '/';
    if (plain) {
      url += ch;
    } else {
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 0x0F];
    }
  }
  return url;
}

int UpdateFirmware(const FirmwareUnit& unit) {
  qlt::ui::OperatorUi& ui = qlt::ui::Ui();
  const DfuTarget& target = DfuTargetOf(unit.model);
  const std::string imageName = target.image;
  // The image is taken from the first folder that holds it; a missing one is named with every
  // folder searched.
  const std::vector<std::string> folders = FirmwareFolders();
  const std::string image = FindFirmwareImage(imageName, folders);
  // Three folders A, B, C are named as "A, B or C", and two as "A or B".
  const auto logMissingImage = [&] {
    std::string where;
    for (size_t i = 0; i < folders.size(); ++i)
      where += (i == 0 ? "" : i + 1 == folders.size() ? " or " : ", ") + folders[i];
    ui.LogMessage("Error: Unable to find " + imageName + " in " + where + " to update firmware");
  };
  // The folder holding the found image, or the firmware folder, supplies the reset page's
  // pictures. The image path always contains '/' because it was built as folder + "/" + name.
  const std::string folder = image.empty() ? GetFirmwareDir() : image.substr(0, image.rfind('/'));
  if (folder.empty()) {
    logMissingImage();
    return 0;
  }
  // Shown for model codes 47 to 49 only, before any tool check, so the operator sees it even if
  // the update stops next.
  if (unit.model >= 47 && unit.model <= 49) ShowHtmlMessage(ResetPage(unit.model, folder), qlt::Tr("Update Firmware"));

  const std::string tool = DfuUtilPath();
  // The unit's bus may stand in for the program: an emulated bus runs none.
  const auto run = [&unit](const std::vector<std::string>& argv, uint32_t timeoutMs) {
    return unit.tool ? unit.tool(argv, timeoutMs) : qlt::platform::RunProcess(argv, timeoutMs);
  };
  bool missing = false;
  // When the bus gives its own runner, the system program is never run, so its presence is not
  // required.
  if (!unit.tool && !qlt::platform::ProgramExists(tool)) {
    ui.LogMessage("Error: Unable to find " + tool + " to update firmware");
    missing = true;
  }
  if (image.empty()) {
    logMissingImage();
    missing = true;
  }
  // Both checks run first so that a missing tool and a missing image are each logged before
  // returning 0.
  if (missing) return 0;

  ui.ProgressOpen(qlt::Tr("Quelt Recorder Update"), qlt::Tr("Updating the Main Microcontroller..."), 100, false);
  ui.BusyCursor(true);
  const auto finish = [&ui] {
    ui.ProgressClose();
    ui.BusyCursor(false);
    return 0;
  };

  // ParseDfuListing looks for the target's key, at the unit's port path when it is known; a
  // negative result means not found. A failed listing leaves devnum at -1 and is traced with its
  // exit status.
  const qlt::platform::ProcessResult listing = run(DfuListArgs(tool), kListTimeoutMs);
  int devnum = -1;
  std::string name;
  if (listing.Succeeded()) {
    devnum = ParseDfuListing(listing.out, target.key, unit.portPath);
    if (devnum >= 0) name = target.name;
  } else {
    qlt::platform::Trace(qlt::FormatC("CqltVX2Device::UpdateFirmware: dfu-util -l failed (exit status %d%s)\n",
                                      listing.exitStatus, listing.timedOut ? ", timed out" : ""));
  }
  // This step is reported even when nothing was found, in which case the name is empty.
  ui.ProgressUpdate(10, name + qlt::Tr(" in DFU mode detected..."));
  if (devnum < 0) {
    ui.MessageBox((name.empty() ? name : name + " ") + qlt::Tr("Unable to enter Firmware update Mode. Firmware was not updated.\n"), qlt::Tr("Message"),
                  qlt::ui::kOk, qlt::ui::Icon::kNone);
    return finish();
  }

  const std::string downloading = qlt::Tr("Quelt Recorder: downloading ") + imageName + " ...";
  ui.ProgressUpdate(20, downloading);
  const qlt::platform::ProcessResult download =
      run(DfuDownloadArgs(tool, devnum, image), kDownloadTimeoutMs);
  // A failed or timed-out download is traced, reported to the operator and closes the progress
  // dialog.
  if (!download.Succeeded()) {
    qlt::platform::Trace(qlt::FormatC("CqltVX2Device::UpdateFirmware: dfu-util download failed (exit status %d%s)\n",
                                      download.exitStatus, download.timedOut ? ", timed out" : ""));
    ui.MessageBox(imageName + qlt::Tr(" could not be downloaded. Firmware was not updated.\n"), qlt::Tr("Message"),
                  qlt::ui::kOk, qlt::ui::Icon::kNone);
    return finish();
  }
  ProgressSteps(ui, 30, 90, 10, downloading, 400);
  // The operator restarts the unit and confirms before the wait for it begins.
  ui.MessageBox(imageName + qlt::Tr(" Firmware was downloaded.\nRestart the ") + name +
                    qlt::Tr(" to update the firmware\n and Then Click ok"),
                qlt::Tr("Message"), qlt::ui::kOk, qlt::ui::Icon::kNone);

  const std::string waiting = qlt::Tr("Waiting for the ") + name + qlt::Tr(" to Restart");
  // One immediate attempt first; if it fails, up to nine more follow, one second apart. The bar
  // advances 10 per attempt, so success on the third retry leaves it at 30. A missing reopen still
  // waits out all nine seconds.
  if (!unit.reopen || !unit.reopen()) {
    int counter = 0;
    for (int attempt = 0; attempt < 9 && !qlt::platform::ExitUnderway(); ++attempt) {
      const bool opened = unit.reopen && unit.reopen();
      qlt::platform::SleepMs(1000);
      counter += 10;
      ui.ProgressUpdate(counter, waiting);
      if (opened) break;
    }
  }
  // These steps run whether or not the unit was found again; the result is 0 either way.
  ProgressSteps(ui, 50, 90, 10, waiting, 400);
  return finish();
}

// The order matters: no folder gives 0, a missing or unreadable file gives -1, and both happen
// before the operator is asked. The link is checked only after a Yes.
int UpdateM451Firmware(const FirmwareUnit& unit) {
  const std::string folder = GetFirmwareDir();
  if (folder.empty()) return 0;
  const std::string path = folder + "/" + kPeripheralImage;
  if (!IsFile(path)) return -1;
  qlt::ui::OperatorUi& ui = qlt::ui::Ui();
  std::string bytes;
  // The read is capped at kM451MaxImage, and an oversized file is reported separately from an
  // unreadable one.
  const qlt::platform::FileOpen read = qlt::platform::ReadRegularFile(path, kM451MaxImage, bytes);
  if (read == qlt::platform::FileOpen::kTooLarge) {
    ui.LogMessage(qlt::FormatC("Error: firmware file too large for the peripheral microcontroller: \"%s\"", path.c_str()));
    return -1;
  }
  if (read != qlt::platform::FileOpen::kOk) {
    ui.LogMessage(qlt::FormatC("Error: Unable to open firmware file: \"%s\"", path.c_str()));
    return -1;
  }
  const qlt::ui::Answer answer = ui.MessageBox(qlt::Tr("Update the Peripheral Microcontroller?"), qlt::Tr("Update Firmware"),
                                               qlt::ui::kYesNoCancel, qlt::ui::Icon::kQuestion);
  if (answer != qlt::ui::Answer::kYes) return 0;
  if (unit.link == nullptr) return -1;

  ui.ProgressOpen(qlt::Tr("VX-SKEV Update"), qlt::Tr("Updating the Peripheral Microcontroller..."), 100, false);
  const std::vector<uint8_t> image(bytes.begin(), bytes.end());
  const std::string updating = qlt::Tr("Updating the Peripheral Microcontroller...");
  // The uploader reports its own progress through the callback; any step other than kDone counts
  // as failure and closes the dialog.
  const M451Step step = UploadM451Image(*unit.link, image, [&ui, &updating](int v) { ui.ProgressUpdate(v, updating); });
  if (step != M451Step::kDone) {
    ui.LogMessage(qlt::Tr("Error: the peripheral microcontroller was not updated.\n"));
    ui.ProgressClose();
    return -1;
  }
  // 19 steps one second apart, about 19 s of waiting after the upload.
  ProgressSteps(ui, 0, 90, 5, qlt::Tr("Updating the Peripheral microcontroller..."), 1000);
  // USB firmware 9 or later is restarted by request and its status read again. Older firmware
  // leaves the restart to the operator.
  if (unit.usbFirmware >= 9) {
    const std::string restarting = qlt::Tr("Restarting the VX-SKEV...");
    ui.ProgressUpdate(95, restarting);
    uint8_t data[8] = {};
    // The new image restarts the controller: a unit may leave the bus before it answers the
    // request, so its reply says nothing; the status read after shows the unit as it came back.
    (void)unit.link->VendorOut(kReqRestart, 0, 0, data, sizeof data);
    ProgressSteps(ui, 0, 90, 5, restarting, 500);
    if (unit.readStatus) unit.readStatus();
  } else {
    ui.LogMessage(qlt::Tr("VX-SKEV peripheral microcontroller updated.\n Please restart the VX-SKEV \n"));
  }
  ui.ProgressClose();
  // Returned after both a restart and an operator notice, as for a failed upload.
  return -1;
}

int ShowPeripheralUpdateInstructions(UnitLink& link) {
  return ShowWirelessInstructions(link, "VX-SKEV Wireless Peripheral Update Instructions", "quelt_QR_Code_Peripheral_BLE.png",
                                  "Update the VX-SKEV BLE Peripheral Microcontroller?", 0x5D);
}

int ShowHostUpdateInstructions(UnitLink& link) {
  return ShowWirelessInstructions(link, "VX-SKEV Wireless Host Update Instructions", "quelt_QR_Code_Host_BLE.png",
                                  "Update the VX-SKEV BLE Host Microcontroller?", 0x5E);
}

}  // namespace vx2
