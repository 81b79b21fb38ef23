// The sensor hub's firmware update: the unit relays the hub vendor's bootloader image to the
// hub page by page (command 'Z'), waiting for the bootloader's ready status between steps.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/Clock.h"
#include "platform/Lifetime.h"
#include "platform/Trace.h"
#include "platform/ui/OperatorUi.h"
#include "qltBase/devices/ppg/PPGDevice.h"
#include "qltBase/devices/ppg/SensorHubFirmwareImage.h"
#include "util/Status.h"
#include "util/Text.h"

namespace {
constexpr const char* kClass = "CqltPPGDevice";
constexpr const char* kOperation = "UpdateSensorHubFirmware";
}  // namespace

std::string CqltPPGDevice::HubImagePath() {
  const char* path = std::getenv(kHubImageSetting);
  return path != nullptr ? std::string(path) : std::string();
}

std::optional<std::string> CqltPPGDevice::ReadHubVersion() {
  uint8_t reply[5] = {};
  // A short reply fails here too: its zeros would read as a hub that reports no version.
  if (!VendorRequest(kReqHubVersion, 0, 0, sizeof reply, reply, sizeof reply)) {
    (void)RequestFailed(kClass, kOperation, kReqHubVersion, "sensor hub version");
    return std::nullopt;
  }
  return qlt::FormatC("%i.%i.%i", int(reply[2]), int(reply[3]), int(reply[4]));
}

int CqltPPGDevice::BootStatus() {
  uint8_t status = 0;
  if (!VendorRequest(kReqBootStatus, 0, 0, 1, &status, 1)) return -1;
  return status;
}

bool CqltPPGDevice::Relay(uint16_t step, uint16_t index, const uint8_t* data, uint16_t length) {
  return Command(kCmdRelay, step, index, data, length);
}

CqltPPGDevice::HubWait CqltPPGDevice::WaitHubReady(uint32_t pauseMs, const std::function<void()>& send) {
  const qlt::platform::Stopwatch elapsed;
  for (;;) {
    // A process that ends does not wait for the hub: the update ends as after a silent step.
    if (qlt::platform::ExitUnderway()) return HubWait::kTimeout;
    if (send) send();
    qlt::platform::SleepMs(pauseMs);
    const int status = BootStatus();
    if (status == kBootReady) return HubWait::kReady;
    if (status == kBootError) return HubWait::kError;
    if (elapsed.ElapsedMs() >= kRelayStepTimeoutMs) return HubWait::kTimeout;
  }
}

int CqltPPGDevice::UpdateSensorHubFirmware() {
  const std::optional<std::string> read = ReadHubVersion();
  // A hub whose version is unknown is left as it is, and the start goes on: the next start
  // reads the version again.
  if (!read) {
    TraceFailure(kClass, kOperation, "Sensor hub version unread, update skipped; the hub may run older firmware");
    return qlt::kOk;
  }
  const std::string& version = *read;
  if (version == kHubFirmwareVersion || version == "0.0.0") return qlt::kOk;

  const std::string path = HubImagePath();
  if (path.empty()) {
    TraceFailure(kClass, kOperation,
                 ("Sensor hub runs " + version + "; no hub image set (" + kHubImageSetting + "), update skipped").c_str());
    return qlt::kOk;
  }
  // The whole image is read and checked before anything goes to the hub.
  SensorHubFirmwareImage image;
  std::string why;
  if (!image.Load(path, &why)) {
    TraceFailure(kClass, kOperation, ("Hub image refused, update skipped: " + why).c_str());
    return qlt::kSettingsUnreadable;
  }
  if (image.trailerBytes > 0)
    TraceFailure(kClass, kOperation,
                 image.crcTrailer ? "The image's CRC-32 trailer matches; it is not sent"
                                  : "Bytes after the image's last page are not sent (no CRC-32 trailer, not checked)");

  qlt::ui::OperatorUi& ui = qlt::ui::Ui();
  const std::string message = "DO NOT UNPLUG DEVICE!\nFirmware Version: " + version;
  ui.ProgressOpen(qlt::Tr("Updating Firmware "), message, kProgressMaximum, true);
  ui.ProgressUpdate(0, message);

  const uint8_t* header = image.header.data();
  uint8_t pageCount[kChunkBytes] = {};
  pageCount[0] = header[SensorHubFirmwareImage::kPageCountAt];
  const auto resend = [this](uint16_t step, const uint8_t* data, uint16_t length) {
    // A relay the hub misses shows in its boot status, which the wait reads.
    return [this, step, data, length] { (void)Relay(step, 0, data, length); };
  };
  // The step that did not end ready, and how it ended.
  std::string step;
  HubWait outcome = HubWait::kReady;
  if (!Relay(kStepStart, 0, nullptr, kChunkBytes))
    step = "start step", outcome = HubWait::kTimeout;  // the relay itself failed
  else if ((outcome = WaitHubReady(50, {})) != HubWait::kReady)
    step = "start step";
  else if ((outcome = WaitHubReady(50, resend(kStepPageCount, pageCount, kChunkBytes))) != HubWait::kReady)
    step = "page count step";
  else if ((outcome = WaitHubReady(50, resend(kStepNonce, header + SensorHubFirmwareImage::kNonceAt,
                                              SensorHubFirmwareImage::kNonceBytes))) != HubWait::kReady)
    step = "initialisation vector step";
  else if ((outcome = WaitHubReady(1600, resend(kStepAuth, header + SensorHubFirmwareImage::kAuthAt,
                                                SensorHubFirmwareImage::kAuthBytes))) != HubWait::kReady)
    step = "authentication step";

  const size_t pages = image.PageCount();
  for (size_t done = 0; step.empty() && done < pages;) {
    const uint8_t* page = image.Page(done);
    bool relayed = true;
    for (int c = 0; c < kChunksPerPage; ++c) {
      uint8_t chunk[kChunkBytes] = {};
      const size_t at = size_t(c) * kChunkBytes;
      std::memcpy(chunk, page + at, std::min<size_t>(kChunkBytes, SensorHubFirmwareImage::kPageBytes - at));
      relayed = Relay(kStepChunk, static_cast<uint16_t>(c), chunk, kChunkBytes) && relayed;
    }
    if (!relayed) outcome = HubWait::kTimeout;
    if (!relayed || (outcome = WaitHubReady(100, {})) != HubWait::kReady) {
      step = qlt::FormatC("page %zu of %zu", done, pages);
      break;
    }
    ++done;
    ui.ProgressUpdate(static_cast<int>(double(done) * 100.0 / double(pages)), message);
  }
  ui.ProgressClose();
  if (!step.empty()) {
    TraceFailure(kClass, kOperation,
                 (outcome == HubWait::kError ? "Sensor hub bootloader reports an error after the " + step
                                             : "Sensor hub not ready after the " + step)
                     .append(", update ended")
                     .c_str());
    return qlt::kRequestFailed;
  }
  // The hub runs the image's firmware only when it says so.
  const std::optional<std::string> now = ReadHubVersion();
  if (now != kHubFirmwareVersion) {
    TraceFailure(kClass, kOperation,
                 ("Sensor hub reports " + now.value_or("no version") + " after the update, not " + kHubFirmwareVersion)
                     .c_str());
    return qlt::kRequestFailed;
  }
  return qlt::kOk;
}
