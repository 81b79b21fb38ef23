/*
 * Holds the logic shared by the wireless receivers: the biopotential and accelerometer mode
 * tables, resetting the configuration block, initialisation and the start sequence.
 * InitializeReceiver stops the unit, reads its identity and then the transmitter's status and
 * version, recording the version digits, battery and accelerometer type before BuildTables runs.
 * WirelessStart then checks the link, stops the unit, fills the configuration block from the
 * current channel modes, sends it over the bulk pipe, sets up streaming and hands the start
 * request to HoldStart. Holding Tab during initialisation runs a sleep sequence instead.
 */
#include "qltBase/devices/wireless/WirelessReceiverDevice.h"

#include <bit>
#include <cstdio>

#include "platform/Clock.h"
#include "platform/ui/OperatorUi.h"
#include "util/Status.h"
#include "util/Text.h"

namespace {

constexpr const char* kCaption = "Message";

// Shows the translated text in a message box with a single OK button.
void Tell(const char* text) {
  qlt::ui::Ui().MessageBox(qlt::Tr(text), kCaption, qlt::ui::kOk, qlt::ui::Icon::kNone);
}

// A reported type other than 'A' or 'D' is treated as 'A'.
uint8_t AccelTypeOf(uint8_t reported) {
  return WirelessConfigBlock::KnownAccelerometer(reported) ? reported : WirelessConfigBlock::kAccelA;
}

}  // namespace

// ---- Mode tables ----

std::vector<CAmplifierDevice::ModeDef> CWirelessReceiverDevice::BiopotentialModes() {
  // The biopotential scale is inverted: raw 0 is the positive end.
  return {
      {"25mV", "mV", 50, -50, -50, 65535, 50, 0, 2, 0x0660, 0, 10000, 0, 0},
      {"50mV", "mV", 50, -50, -50, 65535, 50, 0, 2, 0x0660, 0, 10000, 0, 0},
      {"ECG", "mV", 25, -25, -25, 65535, 25, 0, 1, 0x0560, 500, 35, 1, 101},
      {"EMG", "mV", 25, -25, -25, 65535, 25, 0, 1, 0x0560, 7000, 10000, 1, 101},
      {"ADC", "#", 25, -25, 1, 1, 0, 0, 1, 0x0660, -1, -1, 0, 0},
      {"Test Signal", "mV", 25, -25, 1, 1, 0, 0, 1, 0x0565, 0, 10000, 0, 113},
  };
}

// axis indexes kAxes, so it must be 0-2. Both modes carry converter 110, which WirelessStart uses
// to find an enabled accelerometer channel.
std::vector<CAmplifierDevice::ModeDef> CWirelessReceiverDevice::AccelerometerModes(int axis, const char* rawLabel) {
  static const char* const kAxes[] = {"AccX", "AccY", "AccZ"};
  return {{kAxes[axis], "g", 10, -10, 8, 65536, -8, 0, 1, 0, 0, 10000, 0, WirelessConfigBlock::kAccelerometerConverter},
          {rawLabel, "ADC", 10, -10, 1, 1, 0, 0, 1, 0, 0, 10000, 0, WirelessConfigBlock::kAccelerometerConverter}};
}

// A negative or out-of-range mode index gives the fallback; otherwise the low 16 bits of the
// setting code are returned. For 0x0565, the low byte 0x65 is the test setting and the high byte
// 0x05 goes to an input-code byte.
uint16_t CWirelessReceiverDevice::ModeCode(const CAnalogInChannel& ch, uint16_t fallback) {
  if (ch.m_modeIndex < 0 || size_t(ch.m_modeIndex) >= ch.m_modes.size()) return fallback;
  return static_cast<uint16_t>(ch.m_modes[size_t(ch.m_modeIndex)].m_settingCode & 0xFFFF);
}

// -1 matches neither the respiration nor the accelerometer converter.
int CWirelessReceiverDevice::ConverterType(const CAnalogInChannel& ch) {
  if (ch.m_modeIndex < 0 || size_t(ch.m_modeIndex) >= ch.m_modes.size()) return -1;
  return ch.m_modes[size_t(ch.m_modeIndex)].m_converterType;
}

// ---- Channel table ----

void CWirelessReceiverDevice::ResetReceiver(const char* className, WirelessConfigBlock::AccelDefaults accel) {
  ResetAmplifier({className, kReqStream, kReqStop, WordKind::kU16}, FrontEndRegisterImage::Layout::kByRegister);
  m_syncGroup = 0;
  m_variantFlag = 0;
  SetSpeedLimits(5000.0f, true, 100.0f);
  // The format follows the third version digit last stored by ReadTransmitter, since
  // InitializeReceiver builds the tables after that read.
  m_wirelessConfig.SetDefaults(WirelessConfigBlock::FormatFor(m_transmitterVersion[2]), m_accelerometerType, accel);
}

// ---- Initialisation ----

void CWirelessReceiverDevice::StoreBattery(const Receiver& r, int battery) {
  // The Talvo receiver sets this flag; the Skev ECG receiver does not.
  if (r.batteryInStatusWord)
    m_deviceStatus = battery;
  else
    m_batteryLevel = battery;
}

CWirelessReceiverDevice::Transmitter CWirelessReceiverDevice::ReadTransmitter(const Receiver& r, bool clearBit7,
                                                                              int* battery) {
  // The version reply lands in the buffer that held the status reply.
  uint8_t block[kBlockLength] = {};
  // In the status reply, byte 0 is the battery and byte 1 the third version digit; 0 means no
  // transmitter.
  if (!VendorRequest(kReqStatus, kBlockValue, 0, kBlockLength, block, sizeof block)) {
    (void)RequestFailed(r.className, "InitializeDevice", kReqStatus, "transmitter status");
    return Transmitter::kUnreadable;
  }
  // The digit is stored before the absence check, so an absent transmitter leaves 0, and FormatFor
  // then gives format 28.
  m_transmitterVersion[2] = block[1];
  if (block[1] == 0) return Transmitter::kAbsent;
  *battery = block[0];
  StoreBattery(r, *battery);
  qlt::platform::SleepMs(100);
  if (!VendorRequest(kReqVersion, kBlockValue, 0, kBlockLength, block, sizeof block)) {
    (void)RequestFailed(r.className, "InitializeDevice", kReqVersion, "transmitter version");
    return Transmitter::kUnreadable;
  }
  m_transmitterVersion[1] = block[0];
  m_transmitterVersion[0] = block[1];
  // Bit 7 of the type byte is cleared only when asked, which the initialisation path does and the
  // sleep path does not.
  m_accelerometerType = AccelTypeOf(clearBit7 ? static_cast<uint8_t>(block[2] & 0x7F) : block[2]);
  return Transmitter::kPresent;
}

int CWirelessReceiverDevice::SleepSequence(const Receiver& r) {
  uint8_t block[kBlockLength] = {};
  // Whether the transmitter went to sleep is read from it next.
  (void)VendorRequest(kReqSleep, kBlockValue, 0, kBlockLength, block, sizeof block);
  qlt::platform::SleepMs(100);
  int battery = 0;
  // A missing transmitter here means the sleep worked, while one that still answers means it
  // failed.
  switch (ReadTransmitter(r, false, &battery)) {
    case Transmitter::kUnreadable:
      break;
    case Transmitter::kAbsent:
      m_usbIndex = -1;
      m_modelName += " USB Only";
      Tell("Device successfully put to sleep.");
      break;
    case Transmitter::kPresent: {
      char text[64];
      // The digits are printed back to back: version 1, 2, 3 with battery 80 adds ":v123 Battery:
      // 80pct".
      std::snprintf(text, sizeof text, ":v%d%d%d Battery: %dpct", m_transmitterVersion[0], m_transmitterVersion[1],
                    m_transmitterVersion[2], battery);
      m_serial += text;
      Tell("Device failed to sleep!");
      break;
    }
  }
  // The device is closed and kOk returned in every case, including an unreadable transmitter.
  // Tables are not built on this path.
  m_usb.CloseUsbDev();
  return qlt::kOk;
}

int CWirelessReceiverDevice::InitializeReceiver(const Receiver& r, bool (*isFamilyModel)(int)) {
  TraceEntered(r.className, "InitializeDevice");
  ReopenForInitialization();
  // Other models are rejected before any request is sent.
  if (!isFamilyModel(m_model)) return RejectUnit();
  m_requestLength = kSetRequestLength;
  if (qlt::ui::Ui().KeyDown(qlt::ui::Key::kTab)) return SleepSequence(r);

  if (!SetRequest(kReqStop, 0)) {
    (void)RequestFailed(r.className, "InitializeDevice", kReqStop, "stop");
    // Tables are still built, so the device has channels even when the unit did not answer.
    BuildTables(m_model);
    return IdentityUnreadable();
  }
  qlt::platform::SleepMs(100);
  // A failed identity read builds tables for the model held before the read; a successful one uses
  // m_model afterwards.
  const int model = m_model;
  if (ReadIdentity(kReqIdentity, DeviceIdBlock::kFromStart13) != qlt::kOk) {
    BuildTables(model);
    return qlt::kIdentityUnreadable;
  }
  // Enables channels 0-7 and clears 8-95.
  for (size_t i = 0; i < 64; ++i) m_enabledMask.set(i, i < 8);
  for (size_t i = 64; i < 96; ++i) m_enabledMask.reset(i);
  qlt::platform::SleepMs(100);

  int battery = 0;
  switch (ReadTransmitter(r, true, &battery)) {
    case Transmitter::kUnreadable:  // traced: the unit answered neither as linked nor as alone
      BuildTables(model);
      return IdentityUnreadable();
    case Transmitter::kAbsent:
      m_usbIndex = -1;  // every later device check fails: the unit cannot start
      if (r.usbOnlySuffix) m_modelName += " USB Only";
      Tell("Warning!!! Only the Skev USB detected.\nTap the transmitter to wake it up.\n The USB dongle LED will be "
           "solid green when connected to the transmitter.");
      break;
    case Transmitter::kPresent: {
      char text[80];
      std::snprintf(text, sizeof text, ":v%d%d%d:Acc=%d Battery: %dpct", m_transmitterVersion[0],
                    m_transmitterVersion[1], m_transmitterVersion[2], m_accelerometerType, battery);
      m_serial += text;
      break;
    }
  }
  // Running after ReadTransmitter lets the Skev and Talvo BuildTables pass the version just read
  // and the accelerometer type to SetDefaults.
  BuildTables(m_model);
  m_usb.CloseUsbDev();
  return qlt::kOk;
}

// ---- Start ----

int CWirelessReceiverDevice::WirelessStart(const char* className) {
  TraceEntered(className, "PreStartSetup");
  m_digitalOutputs = 0;
  // Only channels 0-15 reach the configuration block and the stream set-up.
  const uint32_t mask = AnalogMask() & 0xFFFF;
  if (const int checked = CheckDevice(); checked != qlt::kOk) return checked;

  // A transmitter out of range answers the link check with 0: no unit to record from. A check
  // the receiver does not answer is a request it missed.
  uint8_t reply[kSetRequestLength] = {};
  if (!VendorRequest(kReqLinked, 0, 0, kSetRequestLength, reply, sizeof reply))
    return RequestFailed(className, "PreStartSetup", kReqLinked, "link check");
  // A zero first byte means no linked transmitter.
  if (reply[0] == 0) {
    Tell("Warning!!! Skev peripheral not detected");
    return qlt::kNoUnit;
  }
  if (!SetRequest(kReqStop, 0)) return RequestFailed(className, "PreStartSetup", kReqStop, "stop");
  qlt::platform::SleepMs(20);

  const int32_t rate = ScanRate();
  // The integer rate picks the rate row, while the exact rate gives the divider. With no divider,
  // the start is refused before anything is sent.
  const auto divider = FrontEndRegisterImage::ScanDivider(ExactScanRate());
  if (!divider) {
    TraceFailure(className, "PreStartSetup", "Scan rate out of range");
    return qlt::kNotSupported;
  }
  m_interSampleDelay = *divider;

  WirelessConfigBlock::Start s;
  s.rate = rate;
  s.mask = mask;
  s.secondChannelInput = m_variantFlag != 0;
  s.accelType = m_accelerometerType;
  if (!m_analogChannels.empty()) {
    s.code0 = ModeCode(m_analogChannels[0], 0);
    s.channel0Respiration = ConverterType(m_analogChannels[0]) == WirelessConfigBlock::kRespirationConverter;
  }
  // If channel 1's mode index is invalid, its code falls back to channel 0's.
  if (m_analogChannels.size() > 1) s.code1 = ModeCode(m_analogChannels[1], s.code0);
  // The i < 32 bound keeps the shift within the 32-bit mask.
  for (size_t i = 0; i < m_analogChannels.size() && i < 32; ++i)
    if ((mask >> i) & 1u && ConverterType(m_analogChannels[i]) == WirelessConfigBlock::kAccelerometerConverter)
      s.accelerometerEnabled = true;
  m_wirelessConfig.ApplyStart(s);

  // The whole 64-byte block is sent as ApplyStart left it. A failure returns before streaming is
  // set up.
  if (!m_usb.UsbDataWritePipe(WirelessConfigBlock::kBytes, m_wirelessConfig.Data())) {
    TraceFailure(className, "PreStartSetup", "the unit did not take its configuration block");
    return qlt::kBulkWriteFailed;
  }
  qlt::platform::SleepMs(1);
  m_bytesPerSecond = StreamBytesPerSecond(mask, rate);

  // Resume sends the divider and the channel mask again.
  m_configWords[0] = m_interSampleDelay;
  m_configWords[1] = static_cast<uint16_t>(mask);
  m_configSent = true;
  const int n = std::popcount(mask);
  // The second value packs the channel count in the high byte and samples per packet in the low
  // byte: 3 channels at 20 samples give 788.
  if (!SetRequest(kReqStream, m_interSampleDelay,
                  static_cast<uint16_t>(n * 256 + m_wirelessConfig[WirelessConfigBlock::kPacketSamples])))
    return RequestFailed(className, "PreStartSetup", kReqStream, "stream set-up");
  // Pending input is discarded, then a one-second wait follows before the start.
  FlushInPipe();
  qlt::platform::SleepMs(1000);
  // The start request goes into a callable handed to HoldStart, whose result is returned. The sync
  // role is captured now, not when the callable runs.
  return HoldStart([this, className, sync = SyncRoleValue()] {
    return SetRequest(kReqStart, sync) ? int(qlt::kOk) : RequestFailed(className, "PreStartSetup", kReqStart, "start");
  });
}
