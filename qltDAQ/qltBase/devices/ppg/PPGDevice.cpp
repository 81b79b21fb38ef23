/*
 * Driver of the sensor-hub unit. CommonInitialization fills the nine-channel table.
 * InitializeDevice stops the unit, reads its identity and enables the default inputs.
 * PreStartSetup configures the stream and sends the firmware, clock and calibration table, then
 * hands the start command to HoldStart. StartAcquisition begins the USB transfer, and ReadData
 * repeats each hardware scan into output scans. m_bytesPerSecond and m_repeatFactor are set by
 * PreStartSetup and read by StartAcquisition and ReadData, so PreStartSetup has to run first.
 * Every vendor OUT transfer goes through Command.
 */
#include "qltBase/devices/ppg/PPGDevice.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <ctime>

#include "platform/Clock.h"
#include "platform/Trace.h"
#include "util/Saturate.h"
#include "util/Status.h"
#include "util/Text.h"

namespace {

constexpr const char* kClass = "CqltPPGDevice";
// Value word of the stop command sent by SendStopRequest; InitializeDevice sends 0 instead.
constexpr uint16_t kStopValue = 0x7FFF;

struct PpgMode {
  const char* label;
  const char* units;
  float displayMax, displayMin;
  float upperUnits, upperRaw, lowerRaw;
  int32_t gainCode;
  int32_t settingCode;
};

// Every mode: the second point's value is -0 (it reads 0), high-pass 0, low-pass 10 Hz,
// subtype 0, converter type 101. "Pulse Led1" falls by 1 per 1536 counts below 2^23; the
// others pass the hub's value through.
void GiveModes(CAnalogInChannel& channel, std::initializer_list<PpgMode> modes) {
  const int count = static_cast<int>(modes.size());
  const int noAux = 0;
  channel.ClearModes(&count, &noAux);
  for (const PpgMode& m : modes) {
    ChannelModeSpec spec;
    spec.m_displayMax = m.displayMax;
    spec.m_displayMin = m.displayMin;
    spec.m_upperUnits = m.upperUnits;
    spec.m_upperRaw = m.upperRaw;
    spec.m_lowerUnits = -0.0f;
    spec.m_lowerRaw = m.lowerRaw;
    spec.m_gainCode = m.gainCode;
    spec.m_settingCode = m.settingCode;
    channel.AddMode(spec, qlt::Tr(m.units), qlt::Tr(m.label), 0, 10, 0, 101);
  }
}

constexpr PpgMode Passed(const char* label, const char* units, int32_t code = 0) {
  // Raw 1 maps to 1 unit and raw 0 to 0, so the hub's value passes unchanged: a raw 72 on HR reads
  // 72 bpm.
  return {label, units, 2400, -2400, 1, 1, 0, 8, code};
}

}  // namespace

// ---- Channel table ----

void CqltPPGDevice::CommonInitialization() {
  m_syncGroup = 0;
  m_bytesPerSecond = 100;
  m_numDigitalInputs = 0;
  m_numDigitalOutputs = 0;
  m_bytesPerSample = 4;
  m_maxSpeed = 1000.0f;
  m_maxSpeedIsAggregate = 0;
  m_oversampleRate = 500.0f;
  m_chainedOversampleRate = 500.0f;
  SetModelName("QX-PPG-830");
  m_dacChannels.clear();
  m_digInChannels.clear();
  m_analogChannels.clear();
  m_analogChannels.resize(9);
  // The two points are raw 8387072 at 1.0 and raw 8388608 at 0, so the value falls 1 per 1536
  // counts; for example, raw 8385536 (3072 below 2^23) reads 2.0.
  GiveModes(m_analogChannels[0], {{"Pulse Led1", "#", 0.4f, -0.2f, 1.0f, 8387072, 8388608, 1, 0},
                                  Passed("Pulse Led2", "#", 1), Passed("Pulse BothLeds", "#", 2)});
  GiveModes(m_analogChannels[1], {Passed("SPO2", "#")});
  GiveModes(m_analogChannels[2], {Passed("Systolic", "mmHg")});
  GiveModes(m_analogChannels[3], {Passed("Diastolic", "mmHg")});
  GiveModes(m_analogChannels[4], {Passed("HR", "bpm")});
  GiveModes(m_analogChannels[5], {Passed("R value", "#")});
  GiveModes(m_analogChannels[6], {Passed("Led 1", "#")});
  GiveModes(m_analogChannels[7], {Passed("Led 2", "#")});
  GiveModes(m_analogChannels[8], {Passed("Progress", "#")});
}

// ---- Requests ----

bool CqltPPGDevice::Command(uint8_t command, uint16_t value, uint16_t index, const uint8_t* data, uint16_t length) {
  // The payload always goes out of a zero-filled 64-byte buffer. A null `data` sends `length` zero
  // bytes, and a length above kChunkBytes is refused before any transfer.
  uint8_t buffer[kChunkBytes] = {};
  if (length > sizeof buffer) return false;
  if (data != nullptr) std::memcpy(buffer, data, length);
  return m_usb.UsbVendorCmdWrite(command, value, index, length, buffer);
}

qlt::CheckedBool CqltPPGDevice::SendStopRequest() {
  // The stop command carries eight zero bytes.
  return Command(kCmdStop, kStopValue, 0, nullptr, 8);
}

// ---- Initialisation ----

qlt::CheckedStatus CqltPPGDevice::InitializeDevice() {
  TraceEntered(kClass, "InitializeDevice");
  ReopenForInitialization();
  // Any other model code is rejected before the channel table is touched.
  if (m_model != kModel) return RejectUnit();
  CommonInitialization();
  if (!Command(kCmdStop, 0, 0, nullptr, 8))
    return (void)RequestFailed(kClass, "InitializeDevice", kCmdStop, "stop"), IdentityUnreadable();
  qlt::platform::SleepMs(100);
  if (const int r = ReadIdentity(kReqIdentity, DeviceIdBlock::kFromStart14); r != qlt::kOk) return r;
  // Only inputs 0-7 are enabled, so Progress (input 8) and every bit above it start off.
  for (size_t i = 0; i < 64; ++i) m_enabledMask.set(i, i < 8);
  for (size_t i = 64; i < 96; ++i) m_enabledMask.reset(i);
  m_usb.CloseUsbDev();
  return qlt::kOk;
}

// ---- Start ----

qlt::CheckedStatus CqltPPGDevice::PreStartSetup(wxStatusBar*) {
  TraceEntered(kClass, "PreStartSetup");
  m_digitalOutputs = 0;
  if (const int r = CheckDevice(); r != qlt::kOk) return r;

  // The hardware rate is the decimation times the speed, for example decimation 2 at 250 scans/s
  // gives 500.
  int32_t rate = qlt::SaturateCast<int32_t>(static_cast<float>(m_decimation) * m_speed);
  if (rate < 1) {
    TraceFailure(kClass, "PreStartSetup", "Scan rate below one scan per second");
    return qlt::kSettingsUnreadable;
  }
  // Output scans per hardware scan; never fewer than one, or a read would deliver nothing.
  m_repeatFactor = std::max(1, qlt::SaturateCast<int32_t>(static_cast<float>(rate) / m_maxSpeed));
  if (static_cast<float>(rate) > m_maxSpeed) rate = qlt::SaturateCast<int32_t>(m_maxSpeed);

  uint32_t mask = 0;
  for (size_t i = 0; i < 32; ++i)
    if (m_enabledMask.test(i)) mask |= 1u << i;
  // Enabled inputs times 4 bytes times the rate, floored at 51200. Eight inputs at 100 scans/s
  // give 3200, which is raised to 51200.
  const int64_t bytes = int64_t(std::popcount(mask)) * m_bytesPerSample * rate;
  m_bytesPerSecond = qlt::ClampTo<int32_t>(std::max<int64_t>(bytes, kMinStreamBytesPerSecond));

  // The config holds the low 20 bits of the mask, while the command's 16-bit index word carries
  // only its low 16 bits.
  m_streamConfig = HubStreamConfig{static_cast<uint32_t>(rate), mask & 0xFFFFF};
  const auto config = m_streamConfig.Bytes();
  if (!Command(kCmdConfigure, static_cast<uint16_t>(rate), static_cast<uint16_t>(mask & 0xFFFFF), config.data(),
               HubStreamConfig::kBytes))
    return RequestFailed(kClass, "PreStartSetup", kCmdConfigure, "stream configuration");
  qlt::platform::SleepMs(1000);
  qlt::platform::SleepMs(1);
  // The sync word carries the role only when every unit shares one group; otherwise it is 0.
  const uint16_t sync = m_allSameGroup ? static_cast<uint16_t>(m_syncRole) : 0;

  // An update that was asked for (an image is set) and failed fails the start, so that the
  // caller learns of it; the stream is not started.
  if (const int r = UpdateSensorHubFirmware(); r != qlt::kOk) {
    TraceFailure(kClass, "PreStartSetup", "Sensor hub firmware not updated, the stream is not started");
    return r;
  }
  if (const int r = SendClock(); r != qlt::kOk) return r;
  // Blocks go out in order with the block number as the index. The first failure ends the start,
  // and later blocks are not sent. Before any calibration all blocks are zero.
  for (size_t k = 0; k < BloodPressureCalibrationTable::kBlocks; ++k)
    if (!Command(kCmdTable, 0, static_cast<uint16_t>(k), m_bpCalibration.blocks[k].data(),
                 BloodPressureCalibrationTable::kBlockBytes))
      return RequestFailed(kClass, "PreStartSetup", kCmdTable, "calibration table");
  // sync and config are captured by value, so the callable stays valid after PreStartSetup
  // returns.
  return HoldStart([this, sync, config] {
    if (Command(kCmdStart, sync, 0, config.data(), HubStreamConfig::kBytes)) return int(qlt::kOk);
    TraceFailure(kClass, "PreStartSetup", "Failed to start the stream");
    return int(qlt::kRequestFailed);
  });
}

int CqltPPGDevice::SendClock() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const auto block = HubClockBlock::Make(m_bpCalibration, local);
  if (!Command(kCmdClock, 0, 0, block.data(), HubClockBlock::kBytes))
    return RequestFailed(kClass, "SendClock", kCmdClock, "clock");
  return qlt::kOk;
}

qlt::CheckedStatus CqltPPGDevice::StartAcquisition(bool) {
  TraceEntered(kClass, "StartAcquisition");
  if (const int r = CheckDevice(); r != qlt::kOk) return r;
  // The transfer is sized by the m_bytesPerSecond that PreStartSetup computed.
  return m_usb.StartRecordingDataFromDevice(m_bytesPerSecond, 0);
}

// ---- Reading ----

qlt::CheckedStatus CqltPPGDevice::ReadData(float* out, int capacity, int* numScans, int*, int* keepWaiting, std::string*) {
  const int repeat = std::max(1, m_repeatFactor);
  // Only capacity / repeat is requested, so the repeated result never exceeds `capacity`; capacity
  // 900 with repeat 2 asks for 450.
  const int r = ReadScans(out, capacity / repeat, numScans, keepWaiting, WordKind::kS32);
  if (r != qlt::kOk || numScans == nullptr || *numScans <= 0) return r;
  const size_t n = m_activeAnalog.size();
  const size_t scans = static_cast<size_t>(*numScans);
  // With n 2, repeat 2 and two scans, scan 1 at [2,3] goes to [6,7] and then [4,5]. Only after
  // that does scan 0 overwrite [2,3] and [0,1].
  if (repeat > 1) {
    // Spread the scans out from the back so that no scan is overwritten before it is copied.
    for (size_t s = scans; s-- > 0;)
      for (int k = repeat; k-- > 0;) std::memmove(out + (s * repeat + size_t(k)) * n, out + s * n, n * sizeof(float));
  }
  if (qlt::platform::TraceEnabled()) {
    std::string lines;
    for (size_t s = 0; s < scans; ++s) {
      // Only the first copy of each hardware scan is traced.
      for (size_t c = 0; c < n; ++c) lines += qlt::FormatC("%g,", double(out[s * repeat * n + c]));
      lines += "\n";
    }
    qlt::platform::Trace(lines);
  }
  *numScans = static_cast<int>(scans) * repeat;
  return qlt::kOk;
}

// ---- Stop, pause, resume ----

qlt::CheckedStatus CqltPPGDevice::Stop() {
  TraceEntered(kClass, "Stop");
  // The USB transfer is stopped before the stop command. The command is sent only when OpenOrLost
  // reports true.
  m_usb.Stop();
  qlt::platform::SleepMs(10);
  int status = qlt::kOk;
  if (m_usb.OpenOrLost() && !SendStopRequest()) status = RequestFailed(kClass, "Stop", kCmdStop, "stop");
  if (status == qlt::kOk) FreeWorkBuffer();  // a stop the unit did not take keeps it
  return status;
}

qlt::CheckedStatus CqltPPGDevice::StopRecording() {
  // With the link closed, no request is sent.
  if (!m_usb.IsOpen()) return ClosedLinkStatus();
  return SendStopRequest() ? 1 : 0;
}

qlt::CheckedStatus CqltPPGDevice::PauseSampling() {
  return PauseSequence();
}

qlt::CheckedStatus CqltPPGDevice::ResumeSampling() {
  return ResumeSequence();
}

qlt::CheckedStatus CqltPPGDevice::SetDigitalOutputs(uint32_t) {
  // The unit has no digital outputs (CommonInitialization sets none), so `bits` is ignored.
  return qlt::kOk;
}
