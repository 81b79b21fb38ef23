// The high-speed recorder's acquisition: set-up before the start (stream configuration,
// wireless peripheral, start command), the stream, the scan reader, stop, pause and resume,
// and the small controls (sync, digital lines, wireless host, colour).
#include <bit>
#include <cstring>

#include "platform/Clock.h"
#include "platform/Trace.h"
#include "platform/ui/OperatorUi.h"
#include "qltBase/devices/vx2/VX2Device.h"
#include "util/Status.h"
#include "util/Text.h"

namespace {

constexpr size_t kStreamOutputs = 10;

}  // namespace

qlt::CheckedStatus CqltVX2Device::PreStartSetup(wxStatusBar*) {
  qlt::platform::Trace("CqltVX2Device::PreStartSetup() entered\n");
  if (const int r = CheckDevice(); r != qlt::kOk) {
    qlt::platform::SleepMs(100);
    return r;
  }
  const uint64_t enabled = ChannelEnableMask();
  // The unit numbers the module channels by the modules it holds now.
  if (const int r = CheckSensorModulePorts(m_sensorModules, &m_usb, kModulePorts, "CqltVX2Device", "PreStartSetup",
                                           enabled);
      r != qlt::kOk)
    return r;
  if (!ReadStatus(true)) return qlt::kRequestFailed;

  const int n = std::popcount(enabled);
  const int rate = static_cast<int>(static_cast<float>(m_decimation) * m_speed);
  if (rate < 1) {
    TraceFailure("CqltVX2Device", "PreStartSetup", "Scan rate below one scan per second");
    return qlt::kSettingsUnreadable;
  }
  m_scanDivider = static_cast<uint16_t>(ScanDivider());
  uint16_t outputs = m_fireDacsAtStart;
  // Outputs the unit still plays from before would run on into the recording.
  if (const int r = StopDacs(255); r != qlt::kOk) return r;

  const uint64_t unitMask = UnitChannelMask();
  for (size_t i = 0; i < m_dacChannels.size(); ++i) {
    // An output whose record was refused or did not reach the unit whole does not start with
    // the stream: the unit would play what it held before.
    const int loaded = SendDacParameters(static_cast<int>(i), 1, true, false);
    // A request of the output the unit missed fails the start (traced where it failed); a record
    // the output cannot play only keeps that output from starting.
    if (loaded == qlt::kRequestFailed || loaded == qlt::kBulkWriteFailed) return loaded;
    qlt::platform::SleepMs(1);
    CDacChannelSettings& s = m_dacChannels[i].m_settings;
    s.NormalizeDacSettings();
    if (s.m_waveform <= 0 || loaded != qlt::kOk) outputs = static_cast<uint16_t>(outputs & ~(1u << i));
  }

  // The modules find their channels by their indexes in the unit's analog inputs, so they get
  // the mask in that numbering (the unit's own mask on models 48 and 49 has other bit places).
  const uint32_t outputMask = OutputEnableMask();
  for (const auto& module : m_sensorModules) {
    if (m_barometricPressure < 400 && module->m_hasPump != 0 && module->m_barometricPressure > 400 &&
        module->m_barometricPressure < 1000)
      m_barometricPressure = module->m_barometricPressure;
  }
  if (const int r = PrepareSensorModules(m_sensorModules, "CqltVX2Device", TraceName(), rate, static_cast<int>(m_speed),
                                         m_analogChannels, m_dacChannels, enabled, outputMask);
      r != qlt::kOk)
    return r;
  m_bytesPerSecond = rate * m_bytesPerSample * n;

  m_streamConfig.fill(0);
  for (size_t i = 0; i < 6; ++i) m_streamConfig[i] = static_cast<uint8_t>(unitMask >> (8 * i));
  m_streamConfig[8] = static_cast<uint8_t>((outputMask & 0x7F) | ((DigInEnableMask() & 1u) << 7));
  m_streamConfig[9] = static_cast<uint8_t>(m_scanDivider & 0xFF);
  m_streamConfig[kStreamOutputs] = static_cast<uint8_t>(outputs & 0xFF);
  m_streamConfig[11] = 200;
  if (const int r = SetInputMode(); r != qlt::kOk) return r;

  uint8_t config[16] = {};
  std::memcpy(config, m_streamConfig.data(), m_streamConfig.size());
  if (!SendData(kCmdStreamConfig, 0, 0, config, sizeof config))
    return RequestFailed("CqltVX2Device", "PreStartSetup", kCmdStreamConfig, "stream configuration");
  qlt::platform::SleepMs(10);
  if (WirelessModulePresent()) qlt::platform::SleepMs(200);

  if ((unitMask >> kWirelessFirstInput) & 0x1F) {
    if (!WaitForWirelessPeripheral()) {
      // Never connected: the unit is not started and the start fails (a stop it misses is traced).
      if (!Send(kCmdStop)) (void)RequestFailed("CqltVX2Device", "PreStartSetup", kCmdStop, "stop");
      TraceFailure("CqltVX2Device", "PreStartSetup", "the wireless peripheral did not connect");
      return qlt::kNoUnit;
    }
    qlt::platform::SleepMs(2);
    if (!SendData(kCmdWirelessConfig, 0, kWirelessConfigIndex, m_wirelessConfig.Data(), WirelessConfigBlock::kBytes))
      return RequestFailed("CqltVX2Device", "PreStartSetup", kCmdWirelessConfig, "wireless configuration");
    qlt::platform::SleepMs(m_status.WirelessFirmware() > 5 ? 4 : 8);
  }

  const uint16_t role = m_allSameGroup ? static_cast<uint16_t>(m_syncRole) : 0;
  return HoldStart([this, role] {
    if (Send(kCmdStart, role)) return int(qlt::kOk);
    TraceFailure("CqltVX2Device", "PreStartSetup", "start request failed");
    return int(qlt::kRequestFailed);
  });
}

bool CqltVX2Device::WaitForWirelessPeripheral() {
  qlt::ui::OperatorUi& ui = qlt::ui::Ui();
  ui.ProgressOpen(qlt::Tr("Waiting for SKEV Wireless"), qlt::Tr("Waiting to Connect to SKEV Wireless"),
                  kWirelessWaitPasses, true);
  int passes = 0;
  bool cancelled = false;
  while (!m_status.WirelessConnected()) {
    if (cancelled || passes >= kWirelessWaitPasses) break;
    qlt::platform::SleepMs(100);
    (void)ReadStatus(false);  // a missed read is traced; the wait's bound ends it
    if (!ui.ProgressUpdate(passes, qlt::Tr("Waiting to Connect to SKEV Wireless..."))) {
      cancelled = true;
      continue;
    }
    ++passes;
  }
  ui.ProgressClose();
  return m_status.WirelessConnected() || passes < kWirelessWaitPasses;
}

qlt::CheckedStatus CqltVX2Device::StartAcquisition(bool) {
  qlt::platform::SleepMs(100);  // the unit's pause after its start, before the stream is read
  return StartStreamSequence("CqltVX2Device");
}

qlt::CheckedStatus CqltVX2Device::ReadData(float* out, int capacity, int* numScans, int*, int* keepWaiting, std::string*) {
  const int r = ReadScans(out, capacity, numScans, keepWaiting, WordKind::kU16);
  // The knob poll serves the outputs only: a status read the unit misses is traced, and the knob
  // waits for the next read; the scans read are the read's result.
  if ((KnobAssignment() & 0x0F) != 0) (void)PollDeviceStatus();
  return r;
}

qlt::CheckedStatus CqltVX2Device::Stop() {
  qlt::platform::Trace("CqltVX2Device::Stop() entered\n");
  m_fireDacsAtStart = 0;
  int status = qlt::kOk;
  const bool streamed = m_usb.m_thread.joinable();
  m_usb.Stop();
  if (m_usb.IsOpen()) {
    // A module unplugged during the recording is traced (its channels read mid-scale since); the
    // stop's status is the unit's stop, and the next start checks the modules again.
    if (streamed) (void)CheckSensorModulePorts(m_sensorModules, &m_usb, kModulePorts, "CqltVX2Device", "Stop", 0);
    // A failure is traced; the unit stops all the same.
    (void)StopSensorModules(m_sensorModules, "CqltVX2Device", TraceName());
    // The link closes whatever the stop command returned; the status is the stop's.
    if (Send(kCmdStop)) {
      qlt::platform::SleepMs(10);
    } else {
      status = RequestFailed("CqltVX2Device", "Stop", kCmdStop, "stop");
    }
  }
  m_usb.CloseUsbDev();
  if (status == qlt::kOk) FreeWorkBuffer();  // a stop the unit did not take keeps it
  return status;
}

qlt::CheckedStatus CqltVX2Device::StopRecording() {
  if (!m_usb.IsOpen()) return ClosedLinkStatus();
  return Send(kCmdStop) ? 1 : 0;
}

qlt::CheckedStatus CqltVX2Device::PauseSampling() { return PauseSequence(); }

qlt::CheckedStatus CqltVX2Device::ResumeSampling() { return ResumeSequence(); }

bool CqltVX2Device::SetupSync(bool out, bool enable, bool queryOnly) {
  // A unit that is gone (7) has its link closed: it answers no sync request.
  if (CheckDevice() != qlt::kOk || !m_usb.IsOpen()) return false;
  uint16_t word = 0;
  if (!queryOnly) {
    word = static_cast<uint16_t>((out ? 1 : 0) | (enable ? 2 : 0));
    if (!VendorRequest(kReqSyncSet, word, 0, 8))
      return (void)RequestFailed("CqltVX2Device", "SetupSync", kReqSyncSet, "sync setting"), false;
  }
  uint8_t reply[8] = {};
  if (!VendorRequest(kReqSyncQuery, word, 0, 8, reply, sizeof reply))
    return (void)RequestFailed("CqltVX2Device", "SetupSync", kReqSyncQuery, "sync query"), false;
  return reply[0] != 0;
}

qlt::CheckedStatus CqltVX2Device::SetDigitalOutputs(uint32_t bits) {
  if (!m_usb.IsOpen()) return qlt::kNotOpen;
  m_digitalOutputs = static_cast<uint16_t>(bits & 0xFFFF);
  m_requestData[0] = 1;
  if (Send(kCmdSetOutput, m_digitalOutputs, kDigitalLinesOutput)) return qlt::kOk;
  return RequestFailed("CqltVX2Device", "SetDigitalOutputs", kCmdSetOutput, "digital outputs");
}

qlt::CheckedStatus CqltVX2Device::SendWirelessHostCommand() {
  if (m_status.HostFirmware() < 7) return qlt::kNotSupported;
  if (!Send(kCmdWirelessHost, 1)) return RequestFailed("CqltVX2Device", "SendWirelessHostCommand", kCmdWirelessHost, "host");
  return qlt::kOk;
}

qlt::CheckedStatus CqltVX2Device::SetDeviceColour(const ChannelColour& colour) {
  if (m_status.UsbFirmware() < 8) return qlt::kNotSupported;
  const uint8_t head[5] = {colour.m_red, 1, 2, 3, 4};
  std::memcpy(m_requestData, head, sizeof head);
  if (!m_usb.UsbVendorCmdWrite(kCmdColour, colour.m_blue, static_cast<uint16_t>(colour.m_green * 256 + colour.m_red), 64,
                               m_requestData))
    return RequestFailed("CqltVX2Device", "SetDeviceColour", kCmdColour, "colour");
  return qlt::kOk;
}
