/*
 * Brings up a recorder unit from the constructor through InitializeDevice. For firmware-download
 * codes it first updates and reopens. It then stops the unit and reads its identity and status,
 * retrying, and after a prompted restart it finds the unit again. From the versions it derives the
 * firmware flags, the packed revision and the wireless flags, then reads calibration, enumerates
 * the sensor modules and sends the front-end block. CommonInitialization builds the channel table
 * last from these values. Helpers expose the base's enable bitset as per-kind masks, and the
 * gas-module calls delegate to the module list.
 */
#include "qltBase/devices/vx2/VX2Device.h"

#include <cstdlib>
#include <cstring>

#include "platform/Clock.h"
#include "platform/Trace.h"
#include "platform/ui/OperatorUi.h"
#include "qltBase/devices/classic/DeviceIdBlock.h"
#include "qltBase/devices/vx2/VX2FirmwareUpdate.h"
#include "util/Html.h"
#include "util/Saturate.h"
#include "util/Status.h"
#include "util/Text.h"

namespace {

// Offsets in m_enabledMask where the output and digital-input bit ranges start.
constexpr size_t kOutputBit = 64;
constexpr size_t kDigInBit = 96;

// Front-end block defaults (bytes 0-31; the rest are 0).
constexpr uint8_t kFrontEndDefaults[32] = {0x40, 0x02, 0x1F, 0x07, 0x01, 0x31, 0x02, 0x80, 0xFF, 0x00, 0xFF,
                                           0xDF, 0xFF, 0xAF, 0x00, 0x7F, 0xFF, 0x5F, 0x20, 0x4E, 0xE8, 0x03,
                                           0x00, 0x04, 0x10, 0x00, 0x00, 0x04, 0x04, 0x00, 0x04, 0x00};

// Reads the key state at the moment of the call: InitializeDevice samples Shift to force a restart
// and Control for the extra flags and the status report.
bool KeyHeld(qlt::ui::Key key) { return qlt::ui::Ui().KeyDown(key); }

}  // namespace

const char* CqltVX2Device::ModelName(int model) {
  if (model == kModelRa9) return "VU-RA9";
  if (model == kModelRa9S) return "VU-RA9S";
  return "QX-VX-SKEV";
}

CqltVX2Device::CqltVX2Device(const FoundUnit& unit) : CAsciiCommandDevice(unit) {
  m_commands = CommandSet{"CqltVX2Device", kCmdStop, 8, 0, true};
  // Every failure of the initialisation is traced and rejects the unit (model -1), which the
  // search looks at; the status adds nothing to that.
  (void)InitializeDevice();
}

// The module list owns its modules; nothing is sent to the unit.
CqltVX2Device::~CqltVX2Device() { m_sensorModules.clear(); }

// ---- Commands ----

bool CqltVX2Device::Send(uint8_t command, uint16_t value, uint16_t index) {
  // Every plain command sends 8 bytes of m_requestData, whatever the command.
  return m_usb.UsbVendorCmdWrite(command, value, index, 8, m_requestData);
}

bool CqltVX2Device::SendData(uint8_t command, uint16_t value, uint16_t index, const uint8_t* data, uint16_t length) {
  return Command(command, value, index, length, data);
}

qlt::CheckedBool CqltVX2Device::SendStopRequest() { return Send(kCmdStop); }

// Resume: the unit streams again after request 0x36.
qlt::CheckedBool CqltVX2Device::SendChannelRequest() { return VendorRequest(kReqResume, 0, 0, 8); }

// ---- Masks ----

uint64_t CqltVX2Device::ChannelEnableMask() const {
  // Copies bits 0-63 one at a time because the bitset is wider than 64 bits.
  uint64_t mask = 0;
  for (size_t i = 0; i < 64; ++i)
    if (m_enabledMask.test(i)) mask |= uint64_t(1) << i;
  return mask;
}

uint32_t CqltVX2Device::OutputEnableMask() const {
  uint32_t mask = 0;
  for (size_t i = 0; i < 32; ++i)
    if (m_enabledMask.test(kOutputBit + i)) mask |= 1u << i;
  return mask;
}

uint32_t CqltVX2Device::DigInEnableMask() const {
  uint32_t mask = 0;
  for (size_t i = 0; i < 32; ++i)
    if (m_enabledMask.test(kDigInBit + i)) mask |= 1u << i;
  return mask;
}

uint64_t CqltVX2Device::UnitChannelMask() const {
  const uint64_t m = ChannelEnableMask();
  if (m_model == kModelSkev) return m;
  // Example: input 0 alone (m = 1) becomes 0x4; input 5 alone (m = 0x20) becomes bit 15, 0x8000;
  // input 7 moves to bit 18.
  uint64_t moved = (m & 0x1F) << 2;            // inputs 0-4 at bits 2-6
  moved |= ((m >> 5) & 1) << 15;               // input 5
  moved |= ((m >> 6) & 1) << 16;               // input 6
  moved |= (m >> 7) << 18;                     // inputs 7 on at bits 18 on (bits beyond 63 drop)
  return moved;
}

int32_t CqltVX2Device::ModeCode(size_t input, int32_t fallback) const {
  if (input >= m_analogChannels.size()) return fallback;
  const CAnalogInChannel& ch = m_analogChannels[input];
  // A negative or stale mode index falls back in the same way as a missing input.
  if (ch.m_modeIndex < 0 || size_t(ch.m_modeIndex) >= ch.m_modes.size()) return fallback;
  return ch.m_modes[size_t(ch.m_modeIndex)].m_settingCode;
}

// ---- Defaults, status, calibration ----

void CqltVX2Device::LoadDefaults() {
  m_ecgSimFile.clear();
  m_gasModulePresent = 0;
  m_ppgModulePresent = 0;
  m_dacGain = {1.0, 1.0};
  m_dacOffset = {0.0, 0.0};
  m_dacCodeLow = {32768, 32768};
  m_dacCodeHigh = {49152, 49152};
  // Seven entries, one per input of the small table. Inputs 2-6 map raw 0 to -10 and 65535 to +10;
  // entries 0 and 1 feed the spirometer and pressure lines.
  m_inputCalRaw1 = {27621, 32768, 0, 0, 0, 0, 0};
  m_inputCalRaw2 = {15000, 41349, 65535, 65535, 65535, 65535, 65535};
  m_inputCalValue1 = {0, 0, -10, -10, -10, -10, -10};
  m_inputCalValue2 = {8, 100, 10, 10, 10, 10, 10};
  m_accelerometerType = 'D';
  m_wirelessAfeFlag = 0;
  m_wirelessAccelFlag = 0;
  m_frontEndBlock.fill(0);
  // Only the first 32 of the 64 bytes get values; fill(0) clears the rest.
  std::memcpy(m_frontEndBlock.data(), kFrontEndDefaults, sizeof kFrontEndDefaults);
  for (CDacChannelSettings& s : m_outputSettings) s.ResetDacSettings();
  m_expectedUsbFirmware = 18;
  m_expectedPeripheralFirmware = 14;
  m_expectedHostFirmware = 13;
  m_expectedWirelessFirmware = 10;
  m_peripheralImage = "VX2_PERuC_V14.bin";
  m_usbImage = {"VX2_USBuC_V18.bin", "JQ9_USBuC_V18.bin", "JQ9S_USBuC_V18.bin"};
}

bool CqltVX2Device::ReadStatus(bool refresh) {
  if (refresh) {
    if (!Send(kCmdRefreshStatus)) return (void)RequestFailed("CqltVX2Device", "ReadStatus", kCmdRefreshStatus, "refresh"), false;
    qlt::platform::SleepMs(50);
  }
  // The status is read into a local first, so a failed request leaves m_status and the battery and
  // pressure values derived from it unchanged.
  RecorderStatusBlock status;
  if (!VendorRequest(kReqStatus, 1, 0, RecorderStatusBlock::kSize, status.bytes.data(), status.bytes.size()))
    return (void)RequestFailed("CqltVX2Device", "ReadStatus", kReqStatus, "status"), false;
  m_status = status;
  m_batteryLevel = m_status.BatteryLevel();
  m_barometricPressure = m_status.BarometricPressure();
  qlt::platform::SleepMs(1);
  return true;
}

int CqltVX2Device::ReadCalibrationBlock() {
  // The HVS points go back to the defaults on every read and change only when the block supplies
  // both.
  m_hvsCalibration = {111, 1010};
  // The SP 620 differential-pressure sensor has fixed points on input 1.
  const auto sp620 = [this] {
    if (!m_status.Sp620Sensor()) return;
    m_inputCalRaw1[0] = 0x8000;
    m_inputCalRaw2[0] = 51345;
  };
  // Applied before the read so the early returns still carry the fixed points, and again after the
  // loop, which may overwrite input 0.
  sp620();
  qlt::platform::SleepMs(100);
  m_calibrationBlock.bytes.fill(0);
  uint32_t received = 0;
  // A unit that does not answer, or answers with part of the block, would leave its inputs on
  // the defaults, not its calibration: the unit is not taken.
  const bool read = VendorRequest(kReqCalibration, 0, 0, HighSpeedCalibrationBlock::kSize,
                                  m_calibrationBlock.bytes.data(), m_calibrationBlock.bytes.size(), &received);
  if (read && received < HighSpeedCalibrationBlock::kSize) {
    qlt::platform::Trace(qlt::FormatC("CqltVX2Device::ReadCalibrationBlock: calibration block of %u of %u bytes\n",
                                      unsigned(received), unsigned(HighSpeedCalibrationBlock::kSize)));
    m_calibrationBlock.bytes.fill(0);
  }
  // A short answer fails like no answer; its bytes are zeroed first so none of them survive.
  if (!read || received < HighSpeedCalibrationBlock::kSize)
    return RequestFailed("CqltVX2Device", "InitializeDevice", kReqCalibration, "calibration block");
  const HighSpeedCalibrationBlock& b = m_calibrationBlock;
  if (!b.Valid()) return qlt::kOk;
  for (int i = 0; i < HighSpeedCalibrationBlock::kInputs; ++i) {
    const int a = b.RawA(i);
    const int c = b.RawB(i);
    // Raw points within 1000 counts of each other are ignored: a = 30000 with c = 30500 keeps that
    // input's defaults.
    if (std::abs(a - c) <= 1000) continue;
    m_inputCalRaw2[size_t(i)] = static_cast<uint16_t>(c);
    // Raw point 1 is taken only above 1000: a = 500 with c = 40000 replaces only raw point 2.
    if (a > 1000) m_inputCalRaw1[size_t(i)] = static_cast<uint16_t>(a);
  }
  sp620();
  recorder::TakeDacCalibrations({b.DacCodeLow(0), b.DacCodeLow(1)}, {b.DacCodeHigh(0), b.DacCodeHigh(1)},
                                "CqltVX2Device::ReadCalibrationBlock", m_dacCodeLow, m_dacCodeHigh, m_dacGain,
                                m_dacOffset);
  if (b.HvsValue(0) != 0 && b.HvsValue(1) != 0) m_hvsCalibration = {b.HvsValue(0), b.HvsValue(1)};
  return qlt::kOk;
}

// ---- Initialisation ----

bool CqltVX2Device::FindAfterRestart(const std::vector<std::shared_ptr<const qlt::usb::UnitPlace>>& before) {
  if (!m_usb.Gone()) return true;  // still at its place
  // A unit that restarts attaches afresh: the one new unit of this model, once it says this
  // unit's serial number. Any other is let go, and this unit is gone.
  const std::shared_ptr<const qlt::usb::UnitPlace> left = m_usb.Place();
  // Nothing new of this model came back, so the unit counts as gone.
  if (!m_usb.FindReturned(static_cast<ModelCode>(m_model), before)) return false;
  DeviceIdBlock block;
  if (VendorRequest(kReqIdentity, kInitValue, 0, DeviceIdBlock::kSize, block.bytes.data(), block.bytes.size()) &&
      block.SerialText(DeviceIdBlock::kFromStart15) == m_serial)
    return true;
  qlt::platform::Trace(qlt::FormatC("CqltVX2Device::InitializeDevice: the unit at %s is not the %s %s: it is let go\n",
                                    m_usb.Place()->Text().c_str(), ModelName(m_model), m_serial.c_str()));
  m_usb.CloseUsbDev();
  // Puts back the place it had before the restart, so the object still names where this unit was.
  m_usb.SetPlace(left, static_cast<ModelCode>(m_model));
  return false;
}

qlt::CheckedStatus CqltVX2Device::InitializeDevice() {
  TraceEntered("CqltVX2Device", "InitializeDevice");
  ReopenForInitialization();
  if (m_model >= kFirstDfuModel && m_model <= kLastDfuModel) {
    m_usb.CloseUsbDev();
    // Defaults first, so the update sees the image names and expected versions.
    LoadDefaults();
    // The update always returns 0 (each failure is traced and shown to the operator): whether
    // it took shows in the model the unit opens as next, and a unit still in firmware-download
    // mode is rejected below.
    (void)UpdateFirmware();
    ReopenForInitialization(false);
  }
  // A restart ends the unit's session: whether it took it shows at its next search.
  if (KeyHeld(qlt::ui::Key::kShift)) (void)Send(kCmdRestart);
  // A code that is not 47-49 after the optional update gets a restart request and is rejected.
  if (!IsRecordingModel()) {
    (void)Send(kCmdRestart);
    return RejectUnit();
  }

  LoadDefaults();
  if (!Send(kCmdStop)) {
    (void)RequestFailed("CqltVX2Device", "InitializeDevice", kCmdStop, "stop");
    CommonInitialization(m_model);  // the channel table exists all the same
    return IdentityUnreadable();
  }
  qlt::platform::SleepMs(10);
  DeviceIdBlock block;
  if (!VendorRequest(kReqIdentity, kInitValue, 0, DeviceIdBlock::kSize, block.bytes.data(), block.bytes.size())) {
    (void)Send(kCmdRestart);
    CommonInitialization(m_model);  // the channel table exists all the same
    return IdentityUnreadable();
  }
  const std::string name = ModelName(m_model);
  m_serial = block.SerialText(DeviceIdBlock::kFromStart15);

  const auto unreadable = [this] {
    CommonInitialization(m_model);  // the channel table exists all the same
    return IdentityUnreadable();
  };
  if (!ReadStatus(true)) return unreadable();
  // A peripheral version of 0 or above 100 gets a second status read after 50 ms.
  if (m_status.PeripheralFirmware() == 0 || m_status.PeripheralFirmware() > 100) {
    qlt::platform::SleepMs(50);
    if (!ReadStatus(true)) return unreadable();
  }
  // Taking the list of places before the restart lets FindAfterRestart tell the returning unit
  // from those already attached.
  if (m_status.UsbFirmware() > 100) {
    const std::shared_ptr<qlt::usb::UsbBackend> bus = qlt::usb::BackendShared();
    const std::vector<std::shared_ptr<const qlt::usb::UnitPlace>> before =
        bus ? bus->Places() : std::vector<std::shared_ptr<const qlt::usb::UnitPlace>>{};
    (void)Send(kCmdRestart);  // the operator restarts the unit; the status read after it decides
    qlt::ui::Ui().MessageBox(qlt::Tr("Please restart the ") + name + qlt::Tr("\n Then click ok"), "Message",
                             qlt::ui::kOk, qlt::ui::Icon::kNone);
    if (!FindAfterRestart(before) || !ReadStatus(true)) return unreadable();
  }

  const bool ctrl = KeyHeld(qlt::ui::Key::kControl);
  int usb = m_status.UsbFirmware();
  int peripheral = m_status.PeripheralFirmware();
  uint8_t& flags = FirmwareFlags();
  // Bit 1 is cleared and then set when Control is held or the USB version lies between 4 and the
  // expected version: 10 against 18 sets it, and 18 does not.
  flags = static_cast<uint8_t>(flags & ~0x02u);
  if (ctrl || (usb > 4 && usb < m_expectedUsbFirmware)) flags |= 0x02;
  // Example: USB 18 and peripheral 10 run the update; a peripheral of 14 or of 5 does not.
  if (usb == m_expectedUsbFirmware && usb > 6 && peripheral >= 6 && peripheral < m_expectedPeripheralFirmware) {
    // Done or failed alike (-1), or not run (0): the versions the update read afterwards decide,
    // and a status read it missed is traced and keeps the versions read before.
    (void)updateM451Firmware();
    usb = m_status.UsbFirmware();
    peripheral = m_status.PeripheralFirmware();
  }
  const int hvs = m_status.HvsFirmware();
  const int host = m_status.HostFirmware();
  const int wireless = m_status.WirelessFirmware();
  // Held in 64 bits: a main-controller version of 22 or more would overflow 32.
  m_packedFirmware = int64_t(usb) * 100000000 + int64_t(peripheral) * 1000000 + int64_t(hvs) * 10000 +
                     int64_t(host) * 100 + wireless;
  // A packed value above the int32 range clamps, so USB 22 gives INT32_MAX.
  m_firmwareRevision = qlt::SaturateCast<int32_t>(static_cast<double>(m_packedFirmware));

  m_wirelessAfeFlag = m_wirelessAccelFlag = 0;
  if (wireless > 3) m_wirelessAfeFlag = m_wirelessAccelFlag = 1;
  const int accel = m_status.AccelerometerByte();
  // An accelerometer byte from 1 to 127 clears the front-end flag again; 0 and 128 or more leave
  // it as set above.
  if (accel >= 1 && accel <= 127) m_wirelessAfeFlag = 0;
  // Only the low 7 bits count: 0xC1 gives 'A', and anything but 'A' or 'D' falls back to 'D'.
  m_accelerometerType = static_cast<uint8_t>(accel & 0x7F);
  if (m_accelerometerType != 'A' && m_accelerometerType != 'D') m_accelerometerType = 'D';

  const bool skev = m_model == kModelSkev;
  auto setFlag = [&flags](int bit, bool on) {
    flags = static_cast<uint8_t>(on ? (flags | (1u << bit)) : (flags & ~(1u << bit)));
  };
  // Bits 0, 4, 5 and 6 are set only on model 47 and cleared on the others; bit 5 also needs
  // Control or a wireless version between 8 and the expected one.
  setFlag(0, skev && host >= 7);
  setFlag(4, skev && ctrl);
  setFlag(5, skev && ((wireless > 8 && wireless < m_expectedWirelessFirmware) || ctrl));
  setFlag(6, skev && usb > 15);
  if (skev) {
    m_serial += qlt::FormatC("  F:%d:%d:%d   Skev:%d:%d", usb, peripheral, hvs, host, wireless);
    if (m_status.EncoderValue() != 100) m_serial += " Encoder: " + std::to_string(m_status.EncoderValue()) + ":";
  } else {
    m_serial += qlt::FormatC("  F:%d:%d:%d", usb, peripheral, hvs);
  }

  m_enabledMask.reset();
  // The first 8 analog inputs start enabled.
  for (size_t i = 0; i < 8; ++i) m_enabledMask.set(i);
  if (ReadCalibrationBlock() != qlt::kOk) return unreadable();

  m_usb.m_maxPacketSize = 512;
  // The newer module protocol is used from USB version 2 up.
  if (usb > 1) m_usb.m_newModuleProtocol = 1;
  if (EnumerateSensorModules(m_sensorModules, &m_usb, kModulePorts, m_gasModulePresent, m_ppgModulePresent,
                             "CqltVX2Device") != qlt::kOk)
    return unreadable();
  if (skev) SleepModulesOnTab(m_sensorModules, &m_usb);

  // The serial comes from the unit: escaped before it joins the page.
  m_deviceIdText = "<b>" + name + "</b><br>Serial Number: " + qlt::HtmlEscape(m_serial) + "<br>";
  // The front-end block goes out with kInitValue as the value.
  if (!SendData(kCmdFrontEnd, kInitValue, 0, m_frontEndBlock.data(), static_cast<uint16_t>(m_frontEndBlock.size()))) {
    (void)RequestFailed("CqltVX2Device", "InitializeDevice", kCmdFrontEnd, "front end");
    return unreadable();
  }
  qlt::platform::SleepMs(10);
  // This runs after m_deviceIdText is rebuilt, so the module line follows the serial number.
  CommonInitialization(m_model);
  AppendInformation(name, ctrl);
  // The device is closed once initialisation succeeds.
  m_usb.CloseUsbDev();
  return qlt::kOk;
}

void CqltVX2Device::AppendInformation(const std::string& name, bool ctrlHeld) {
  const int wireless = m_status.WirelessFirmware();
  if (wireless > 2) {
    m_deviceIdText += qlt::FormatC("<br>Skev Peripheral v%d<br>", wireless);
    // The battery level is shown only when it is below 101.
    if (m_batteryLevel < 101) m_deviceIdText += "<br>Skev Battery: " + std::to_string(m_batteryLevel) + "%<br>";
  }
  m_deviceIdText += qlt::FormatC("Barometric Pressure = %d mmHg", m_status.BarometricPressure()) + "<br>";
  if (m_status.PpgSensor()) m_deviceIdText += "PT Sensor: PPG-830.<br>";
  const int usb = m_status.UsbFirmware();
  // The update link appears only for USB versions 8 to 10.
  if (usb >= 8 && usb <= 10)
    m_deviceIdText += "<br><b>Firmware Update Available:</b> <a href='" +
                      qlt::HtmlEscape(vx2::FileUrl(GetFirmwareDir() + "/vx-skev-firmware-update.htm")) +
                      "'>details</a><br>";
  if (ctrlHeld) m_deviceIdText += FormatStatusReport();
  (void)name;
}

int CqltVX2Device::GetDeviceInfo(std::string& text) {
  // Inputs are numbered from 1 in the text; there are seven of them, matching the calibration
  // arrays.
  for (size_t k = 0; k < 7; ++k)
    text += qlt::FormatC("Channel %d, Y1 = %g, Y2 = %g, X1 = %d, X2 = %d\n", int(k + 1),
                         static_cast<double>(m_inputCalValue1[k]), static_cast<double>(m_inputCalValue2[k]),
                         int(m_inputCalRaw1[k]), int(m_inputCalRaw2[k]));
  std::string report = FormatStatusReport();
  // The search resumes one past the replacement; "\n" is one character, so no "<br>" is skipped.
  for (size_t at = report.find("<br>"); at != std::string::npos; at = report.find("<br>", at + 1))
    report.replace(at, 4, "\n");
  text += report;
  text += DescribeModulesWithParameters(m_sensorModules);
  return qlt::kOk;
}

// ---- Sensor modules ----

int CqltVX2Device::GetDeviceParameter() { return ModulesDeviceParameter(m_sensorModules, m_gasModulePresent); }

qlt::CheckedStatus CqltVX2Device::CalibrateGasAnalyzer(double o2Percent, double co2Percent) {
  // Each gas call hands the module list and m_gasModulePresent to the shared module helper, which
  // does the work.
  return ModulesCalibrateGas(m_sensorModules, m_gasModulePresent, o2Percent, co2Percent);
}

qlt::CheckedStatus CqltVX2Device::SelectGasValve(int open) { return ModulesSelectGasValve(m_sensorModules, m_gasModulePresent, open); }

qlt::CheckedStatus CqltVX2Device::SetPumpSpeed(int speed, bool) {
  return ModulesSetPumpSpeed(m_sensorModules, m_gasModulePresent, speed);
}
