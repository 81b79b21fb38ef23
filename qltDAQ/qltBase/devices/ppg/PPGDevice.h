#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "qltBase/devices/classic/ClassicDevice.h"
#include "qltBase/devices/ppg/HubBlocks.h"

// Driver of the photoplethysmography and blood-pressure unit (model code 51, "QX-PPG-830"): a
// sensor hub turns the light of two LEDs into nine signed 32-bit channels (pulse, saturation,
// systolic and diastolic pressure, heart rate, R value, the two LED levels, calibration
// progress). The unit takes ASCII vendor OUT commands; vendor IN requests read its identity,
// the hub's firmware version, the calibration state and the bootloader status.
//
// Every start configures the stream, brings the hub's firmware to kHubFirmwareVersion when an
// image is set (QLTDAQ_HUB_FIRMWARE), sends the clock and the blood-pressure calibration table,
// and starts the stream; an update that fails ends the start with its status. CalibrateSensor
// runs the hub's blood-pressure calibration.
//
// Every wait for the hub is bounded: a hub that does not get ready ends the firmware update or
// the calibration with a status, and the unit stays usable.
class CqltPPGDevice : public CClassicDevice {
 public:
  static constexpr int kModel = 51;
  // Vendor OUT commands (0x40).
  enum Command : uint8_t {
    kCmdConfigure = '2',  // value = rate, index = mask, data HubStreamConfig
    kCmdStop = '4',       // value 0x7FFF (0 at initialisation), 8 zero bytes
    kCmdStart = '5',      // value = sync word, data HubStreamConfig
    kCmdClock = '6',      // HubClockBlock
    kCmdReference = '7',  // BloodPressureReference
    kCmdTable = '8',      // index = block number, 64 bytes
    kCmdRelay = 'Z',      // hub firmware relay: value = step, index = chunk number
  };
  // Vendor IN requests (0xC0).
  enum Request : uint8_t {
    kReqIdentity = 0x00,
    kReqHubVersion = 0x01,   // 5 bytes: version in bytes 2-4
    kReqCalReady = 0x02,     // 1 byte: non-zero when the hub is ready to calibrate
    kReqCalProgress = 0x03,  // 1 byte: progress of the parameter calculation, 0 while analysing
    kReqCalDone = 0x04,      // 1 byte: non-zero when the calibration is finished
    kReqCalBlock = 0x05,     // index = block number, 64 bytes
    kReqBootStatus = 0x06,   // 1 byte: 2 = step done, ready for the next; 5 = error
  };
  enum RelayStep : uint16_t { kStepStart = 0, kStepPageCount = 1, kStepNonce = 2, kStepAuth = 3, kStepChunk = 4 };
  static constexpr uint8_t kBootReady = 2;
  static constexpr uint8_t kBootError = 5;  // the bootloader refused a step; it waits for a new start
  static constexpr const char* kHubFirmwareVersion = "40.6.0";
  // The setting that names the hub's image file; unset or empty: no update.
  static constexpr const char* kHubImageSetting = "QLTDAQ_HUB_FIRMWARE";
  static constexpr uint32_t kMinStreamBytesPerSecond = 51200;
  static constexpr int kChunkBytes = 64;
  static constexpr int kChunksPerPage = 129;  // the last one carries the page's 16 check bytes
  // Bounds of the waits for the hub.
  static constexpr uint32_t kRelayStepTimeoutMs = 30000;     // one relay step or page
  static constexpr uint32_t kCalibrationReadyTimeoutMs = 10000;
  static constexpr uint32_t kCalibrationReadyPollMs = 10;
  static constexpr uint32_t kCalibrationTimeoutMs = 300000;  // analysis and parameter calculation
  static constexpr int kProgressMaximum = 110;

  using CClassicDevice::CClassicDevice;

  // The stream configuration carries the scan rate as a whole number per second.
  double AchievableScanRate(double rate, int) const override { return WholeScanRate(rate); }

  qlt::CheckedStatus CalibrateSensor() override;
  qlt::CheckedStatus SetDigitalOutputs(uint32_t bits) override;
  qlt::CheckedStatus Stop() override;
  qlt::CheckedStatus StopRecording() override;
  qlt::CheckedStatus ResumeSampling() override;
  qlt::CheckedStatus PauseSampling() override;
  qlt::CheckedStatus PreStartSetup(wxStatusBar* statusBar) override;
  qlt::CheckedStatus ReadData(float* out, int capacity, int* numScans, int* markerScan, int* keepWaiting,
               std::string* markText) override;
  qlt::CheckedStatus StartAcquisition(bool fire) override;
  qlt::CheckedStatus InitializeDevice() override;

  // The settings and the channel table.
  void CommonInitialization();
  // Sends the clock block (local date and time now); 0 whatever the transfer did.
  [[nodiscard]] int SendClock();
  // Brings the hub to kHubFirmwareVersion when it reports an older one and an image is set:
  // 0 when the hub is up to date (also after the update), reports no version, or no image is
  // set; 16 when the image is unreadable, inconsistent or fails its CRC-32 trailer (nothing is
  // sent); 9 when the hub did not get ready in time, its bootloader reported an error, or it
  // does not report kHubFirmwareVersion after the update. Each failure writes a trace line.
  [[nodiscard]] int UpdateSensorHubFirmware();
  // Reads the hub's calibration table into m_bpCalibration; a block whose read fails keeps
  // its content. True when the last block's read succeeded.
  [[nodiscard]] bool ReadCalibrationTable();
  // The hub's firmware version text "major.minor.patch" ("0.0.0" when it reports none); none
  // when the read fails or its reply is short (traced).
  std::optional<std::string> ReadHubVersion();
  // The path of the hub's image from its setting (empty when unset).
  static std::string HubImagePath();

  BloodPressureCalibrationTable m_bpCalibration;
  // The reference values CalibrateSensor sends the hub.
  BloodPressureReference m_bpReference;

 protected:
  qlt::CheckedBool SendStopRequest() override;

 private:
  // A vendor OUT command with `length` bytes of `data` (zeros when null).
  [[nodiscard]] bool Command(uint8_t command, uint16_t value, uint16_t index, const uint8_t* data, uint16_t length);
  // The bootloader status byte, or -1 when the request failed.
  [[nodiscard]] int BootStatus();
  // Relay step `step` with `length` bytes of `data`.
  [[nodiscard]] bool Relay(uint16_t step, uint16_t index, const uint8_t* data, uint16_t length);
  // Polls until the bootloader reports ready: each cycle runs `send` (when given), waits
  // `pauseMs` and asks the status. kError as soon as the bootloader reports its error status,
  // kTimeout when it is not ready within kRelayStepTimeoutMs.
  enum class HubWait { kReady, kError, kTimeout };
  HubWait WaitHubReady(uint32_t pauseMs, const std::function<void()>& send);
  HubStreamConfig m_streamConfig;
};
