// The hub's blood-pressure calibration and the read-back of its calibration table.
#include <algorithm>
#include <cstring>

#include "platform/Clock.h"
#include "platform/Lifetime.h"
#include "platform/ui/OperatorUi.h"
#include "qltBase/devices/ppg/PPGDevice.h"
#include "util/Status.h"
#include "util/Text.h"

namespace {
constexpr const char* kClass = "CqltPPGDevice";
constexpr const char* kOperation = "CalibrateSensor";
}  // namespace

bool CqltPPGDevice::ReadCalibrationTable() {
  // Every block is read before the stored table changes: a block the hub does not send keeps
  // the whole table the unit had, never a mix of old and new blocks.
  auto blocks = m_bpCalibration.blocks;
  for (size_t k = 0; k < blocks.size(); ++k)
    if (!VendorRequest(kReqCalBlock, 0, static_cast<uint16_t>(k), blocks[k].size(), blocks[k].data(), blocks[k].size())) {
      TraceFailure(kClass, kOperation,
                   qlt::FormatC("calibration block %d not read; the stored table is kept", static_cast<int>(k)).c_str());
      return false;
    }
  m_bpCalibration.blocks = blocks;
  return true;
}

qlt::CheckedStatus CqltPPGDevice::CalibrateSensor() {
  qlt::ui::OperatorUi& ui = qlt::ui::Ui();
  const auto show = [&ui](int value, const char* message) {
    return ui.ProgressUpdate(std::clamp(value, 0, kProgressMaximum), qlt::Tr(message));
  };
  ui.ProgressOpen(qlt::Tr("Calibrating "), qlt::Tr("Configurating Sensor..."), kProgressMaximum, true);
  // A clock the hub misses is traced; the ready wait below ends a calibration the hub cannot run.
  (void)SendClock();
  qlt::platform::SleepMs(5);
  show(0, "Starting Calibration...");

  int status = qlt::kOk;
  uint8_t byte = 0;
  const qlt::platform::Stopwatch readyWait;
  while (!(VendorRequest(kReqCalReady, 0, 0, 1, &byte, 1) && byte != 0)) {
    // A process that ends does not wait for the hub.
    if (readyWait.ElapsedMs() >= kCalibrationReadyTimeoutMs || qlt::platform::ExitUnderway()) {
      TraceFailure(kClass, kOperation, "Sensor hub not ready to calibrate");
      status = qlt::kRequestFailed;
      break;
    }
    qlt::platform::SleepMs(kCalibrationReadyPollMs);
  }

  int progress = 0;
  if (status == qlt::kOk) {
    const auto reference = m_bpReference.Bytes();
    if (!Command(kCmdReference, 0, 0, reference.data(), BloodPressureReference::kBytes)) {
      status = RequestFailed(kClass, kOperation, kCmdReference, "reference");
      ui.ProgressClose();
      return status;
    }
    int analysis = 0;
    bool goOn = true;
    const qlt::platform::Stopwatch elapsed;
    // A failed 0x04 or 0x03 request counts as no answer and the loop carries on; the time
    // limit ends it when the hub stays silent or never finishes.
    for (;;) {
      if (VendorRequest(kReqCalDone, 0, 0, 1, &byte, 1) && byte != 0) break;
      const bool answered = VendorRequest(kReqCalProgress, 0, 0, 1, &byte, 1);
      if (answered) progress = byte;
      if (answered && progress != 0) {
        goOn = show(progress, "Calculating Parameters...");
        qlt::platform::SleepMs(100);
      } else {
        qlt::platform::SleepMs(100);
        if (progress == 0) {
          analysis = analysis > 100 ? 1 : analysis + 1;
          goOn = show(analysis, "Analyzing Pulse Waveform...");
        }
      }
      if (!goOn) break;
      if (elapsed.ElapsedMs() >= kCalibrationTimeoutMs || qlt::platform::ExitUnderway()) {
        status = qlt::kRequestFailed;
        TraceFailure(kClass, kOperation, "Sensor hub did not finish, calibration ended");
        break;
      }
    }
  }

  // A calibration that ran out of time keeps the table the unit had; a finished or cancelled
  // one reads the hub's table back.
  if (status == qlt::kOk) {
    show(progress + 1, "Saving Calibration Table");
    if (!ReadCalibrationTable()) status = RequestFailed(kClass, kOperation, kReqCalBlock, "calibration table");
    show(progress + 1, "Done Saving Calibration Table");
  }
  ui.ProgressClose();
  return status;
}
