#include "qltBase/devices/recorder/RecorderDevice.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <tuple>

#include "platform/Clock.h"
#include "platform/Trace.h"
#include "qltBase/devices/classic/FirmwareRevision.h"
#include "util/FirstFailure.h"
#include "util/Saturate.h"
#include "util/Status.h"
#include "util/Text.h"

namespace {

constexpr size_t kAnalogBit = 0;
constexpr size_t kOutputBit = 64;
constexpr size_t kDigInBit = 96;
constexpr uint16_t kStopValue = 0x7FFF;
constexpr uint16_t kMidScale = 0x7FFF;

void Trace(const std::string& line) { qlt::platform::Trace(line); }

}  // namespace

CRecorderDevice::CRecorderDevice(const FoundUnit& unit, const Model& model) : CClassicDevice(unit), m_family(model) {}

// ---- Initialisation ----

qlt::CheckedStatus CRecorderDevice::InitializeDevice() {
  TraceEntered(m_family.className, "InitializeDevice");
  ReopenForInitialization();
  m_requestLength = 8;
  if (!AcceptsModel(m_model)) return RejectUnit();
  LoadDefaultCalibration();
  qlt::platform::SleepMs(10);

  DeviceIdBlock block;
  if (!VendorRequest(kReqIdentity, DeviceIdBlock::kRequestValue, 0, DeviceIdBlock::kSize, block.bytes.data(),
                     block.bytes.size())) {
    CommonInitialization();  // the channel table exists all the same
    return IdentityUnreadable();
  }
  m_serial = block.SerialText(DeviceIdBlock::kFromStart15);
  m_firmwareRevision = FirmwareRevision::Parse(m_serial);

  m_enabledMask.reset();
  for (size_t i = 0; i < 8; ++i) m_enabledMask.set(kAnalogBit + i);

  uint8_t coefficients[16] = {};
  if (!VendorRequest(kReqBaroCoefficients, 0, 0, sizeof coefficients, coefficients, sizeof coefficients)) {
    (void)RequestFailed(m_family.className, "InitializeDevice", kReqBaroCoefficients, "barometer coefficients");
    CommonInitialization();
    return IdentityUnreadable();
  }
  TakeBarometerCoefficients(coefficients);
  ReadBarometricPressure();
  if (Checked(kReqInit, 9, 0, "InitializeDevice", "initialise") != qlt::kOk) {
    CommonInitialization();
    return IdentityUnreadable();
  }

  if (EnumerateModules() != qlt::kOk) {
    CommonInitialization();
    return IdentityUnreadable();
  }
  AfterModuleScan();

  if (LoadCalibration() != qlt::kOk) {
    CommonInitialization();
    return IdentityUnreadable();
  }
  m_deviceIdText = std::string(m_family.infoHeading) + m_serial + "<br>";
  CommonInitialization();
  m_deviceIdText += DescribeModules();

  if (m_firmwareRevision <= 9) {
    for (size_t i = 0; i < 3 && i < m_dacChannels.size(); ++i) {
      DacChannelLimits limits = m_dacChannels[i].m_settings.m_limits;
      limits.m_bufferLength = m_family.oldFirmwareTableLength;
      SetOutputLimits(i, limits);
    }
  }
  if (SetInputMode() != qlt::kOk) return IdentityUnreadable();
  m_usb.CloseUsbDev();
  return qlt::kOk;
}

int CRecorderDevice::LoadCalibration() {
  m_calibrationBlock.bytes.fill(0);
  uint32_t received = 0;
  // A unit that does not answer, or answers with part of the block, would leave its inputs on
  // the defaults, not its calibration: the unit is not taken.
  const bool read = VendorRequest(kReqCalibration, 0, 0, RecorderCalibrationBlock::kSize,
                                  m_calibrationBlock.bytes.data(), m_calibrationBlock.bytes.size(), &received);
  if (read && received < RecorderCalibrationBlock::kSize) {
    Trace(qlt::FormatC("%s::LoadCalibration: calibration block of %u of %u bytes\n", m_family.className,
                       unsigned(received), unsigned(RecorderCalibrationBlock::kSize)));
    m_calibrationBlock.bytes.fill(0);
  }
  if (!read || received < RecorderCalibrationBlock::kSize)
    return RequestFailed(m_family.className, "InitializeDevice", kReqCalibration, "calibration block");
  const RecorderCalibrationBlock& b = m_calibrationBlock;
  if (!b.Valid()) return qlt::kOk;
  const int plain = m_family.strictPair7 ? 7 : 8;
  for (int k = 0; k < plain; ++k) {
    const int a = b.RawLow(k);
    const int c = b.RawHigh(k);
    if (std::abs(a - c) <= 1000) continue;
    m_inputCalRaw2[size_t(k)] = static_cast<uint16_t>(c);
    if (a > 1000) m_inputCalRaw1[size_t(k)] = static_cast<uint16_t>(a);
  }
  if (m_family.strictPair7) {
    int v = b.RawLow(7);
    int w = b.RawHigh(7);
    if (!(v >= 30001 && v <= 59999 && w >= 10001 && w <= 39999 && v - w > 3500)) {
      v = 47889;
      w = 40385;
    }
    m_inputCalRaw1[7] = static_cast<uint16_t>(v);
    m_inputCalRaw2[7] = static_cast<uint16_t>(w);
  }
  const std::string who = std::string(m_family.className) + "::LoadCalibration";
  recorder::TakeDacCalibrations({b.DacCodeLow(0), b.DacCodeLow(1)}, {b.DacCodeHigh(0), b.DacCodeHigh(1)}, who.c_str(),
                                m_dacCodeLow, m_dacCodeHigh, m_dacGain, m_dacOffset);
  return qlt::kOk;
}

void CRecorderDevice::CommonInitialization() {
  const std::string cls = m_family.className;
  const bool traced = m_family.barometer;  // the two-port recorder traces its table building
  if (traced) Trace(cls + "::CommonInitialization entered\n");
  m_syncGroup = 2;
  m_fireDacsAtStart = 0;
  m_scanDivider = 1;
  m_bytesPerSecond = 100;
  m_configWords[1] = 10;
  if (traced) Trace(cls + "::CommonInitialization Cordo done\n");
  for (auto& table : m_outputTables) table.fill(OutputTableEntry{0x7FFF, 1});
  for (auto& header : m_outputTableHeaders) header = OutputTableHeader{0, 0, 0x7FFF, 1, 1, 0x7FFF, 1, 0};

  m_numDigitalInputs = 8;
  m_numDigitalOutputs = 8;
  m_bytesPerSample = 2;
  m_digInChannels.clear();
  m_digInChannels.resize(1);
  BuildChannels();
  ConfigureModuleChannels();
  m_maxSpeed = 100000.0f;
  m_maxSpeedIsAggregate = 0;
  if (traced) Trace(cls + "::CommonInitialization exit\n");
}

void CRecorderDevice::ResetModuleFlagsAndDacs() {
  m_gasModulePresent = 0;
  m_ppgModulePresent = 0;
  m_dacGain = {1.0, 1.0};
  m_dacOffset = {0.0, 0.0};
  m_dacCodeLow = {32768, 32768};
  m_dacCodeHigh = {49152, 49152};
}

void CRecorderDevice::SetOutputLimits(size_t output, const DacChannelLimits& limits) {
  if (output >= m_dacChannels.size()) return;
  m_dacChannels[output].SetLimits(limits);
  m_dacChannels[output].m_settings.m_limits = limits;
}

void CRecorderDevice::SetInputModes(CHardwareChannel& channel, const InputModeRow* rows, size_t count) const {
  const int modes = static_cast<int>(count);
  const int noAux = 0;
  channel.ClearModes(&modes, &noAux);
  for (size_t i = 0; i < count; ++i) {
    const InputModeRow& r = rows[i];
    ChannelModeSpec spec;
    spec.m_displayMax = r.displayMax;
    spec.m_displayMin = r.displayMin;
    if (r.pair >= 0) {
      spec.m_upperUnits = m_inputCalValue1[size_t(r.pair)];
      spec.m_upperRaw = m_inputCalRaw1[size_t(r.pair)];
      spec.m_lowerUnits = m_inputCalValue2[size_t(r.pair)];
      spec.m_lowerRaw = m_inputCalRaw2[size_t(r.pair)];
    } else {
      spec.m_upperUnits = r.upperUnits;
      spec.m_upperRaw = r.upperRaw;
      spec.m_lowerUnits = r.lowerUnits;
      spec.m_lowerRaw = r.lowerRaw;
    }
    spec.m_gainCode = 1;
    spec.m_settingCode = r.modeCode;
    channel.AddMode(spec, qlt::Tr(r.units), qlt::Tr(r.label), -1, r.lowPass, r.subtype, r.converter);
  }
}

void CRecorderDevice::BuildOutputs(float hvsDisplayMax, float hvsUpperUnits, const DacChannelLimits& hvsLimits) {
  struct OutputRow {
    const char* channelLabel;
    const char* modeLabel;
    const char* units;
    float displayMax, displayMin, upperUnits, upperRaw, lowerUnits, lowerRaw;
    int32_t converter;
    DacChannelLimits limits;
  };
  const OutputRow rows[kOutputs] = {
      {"S1", "Record", "Volts", 15.0f, -15.0f, 7.5f, float(m_dacCodeHigh[0]), 0.0f, float(m_dacCodeLow[0]), 0,
       {1000.0f, -15.0f, 15.0f, 0.001f, 330, 0.00005f, 3.275f, 3.275f, 30000, 3.275f, 2240, 60959, 0xFF7F}},
      {"S2", "Record", "Volts", 15.0f, -15.0f, 7.5f, float(m_dacCodeHigh[1]), 0.0f, float(m_dacCodeLow[1]), 0,
       {1000.0f, -15.0f, 15.0f, 0.001f, 330, 0.00005f, 3.275f, 3.275f, 30000, 3.275f, 2240, 65055, 0xFF7F}},
      {"HVS", "Record", "mA", hvsDisplayMax, 0.0f, hvsUpperUnits, 400.0f, 0.0f, 0.0f, 0, hvsLimits},
      // The read-back word is the byte as wired: the two-port unit's, whose halves the host
      // exchanged, reads back through the converter that exchanges them again.
      {"Dout", "Dig out", "#", 255.0f, 0.0f, 1.0f, 1.0f, 0.0f, 0.0f, m_family.swapPattern ? 109 : 0,
       {1000.0f, 0.0f, 255.0f, 1.0f, 330, 0.00005f, 3.275f, 3.275f, 30000, 3.275f, 256, 521, 0xFF6F}},
  };
  m_dacChannels.clear();
  m_dacChannels.resize(kOutputs);
  const int one = 1;
  const int noAux = 0;
  for (size_t i = 0; i < kOutputs; ++i) {
    const OutputRow& r = rows[i];
    CDacChannel& ch = m_dacChannels[i];
    ch.ClearModes(&one, &noAux);
    ChannelModeSpec spec;
    spec.m_displayMax = r.displayMax;
    spec.m_displayMin = r.displayMin;
    spec.m_upperUnits = r.upperUnits;
    spec.m_upperRaw = r.upperRaw;
    spec.m_lowerUnits = r.lowerUnits;
    spec.m_lowerRaw = r.lowerRaw;
    spec.m_gainCode = 1;
    ch.AddMode(spec, qlt::Tr(r.units), qlt::Tr(r.modeLabel), -1, -1, 0, r.converter);
    ch.SetLabel(r.channelLabel);
    SetOutputLimits(i, r.limits);
  }
}

uint8_t CRecorderDevice::RateCode(int d) {
  if (d <= 1) return 0;
  if (d == 2) return 1;
  if (d <= 4) return 2;
  if (d <= 10) return 3;
  if (d <= 20) return 4;
  if (d <= 40) return 5;
  return 6;
}

int CRecorderDevice::SetInputMode() {
  TraceEntered(m_family.className, "SetInputMode");
  uint8_t inputOption = 0;
  if (!m_analogChannels.empty()) {
    const CAnalogInChannel& input1 = m_analogChannels[0];
    if (input1.m_modeIndex >= 0 && size_t(input1.m_modeIndex) < input1.m_modes.size())
      inputOption = static_cast<uint8_t>(input1.m_modes[size_t(input1.m_modeIndex)].m_settingCode & 1);
  }
  m_adcConfig = {static_cast<uint8_t>(RateCode(m_scanDivider) & 0x7F), static_cast<uint8_t>(0x08 | inputOption), 0x87,
                 0x0F};
  return Checked(kReqAdcConfig, static_cast<uint16_t>(m_adcConfig[0] | (m_adcConfig[1] << 8)),
                 static_cast<uint16_t>(m_adcConfig[2] | (m_adcConfig[3] << 8)), "SetInputMode", "converter set-up");
}

bool CRecorderDevice::RunSelfTestRequests(std::array<uint8_t, 64>& reply) {
  return VendorRequest(kReqSelfTestRun, 0, 0, 8, reply.data(), reply.size()) &&
         VendorRequest(kReqSelfTestResult, 0, 0, 64, reply.data(), reply.size());
}

// ---- Start ----

qlt::CheckedStatus CRecorderDevice::PreStartSetup(wxStatusBar*) {
  TraceEntered(m_family.className, "PreStartSetup");
  if (const int r = CheckDevice(); r != qlt::kOk) return r;
  // The unit is told of 32 analog inputs at most (two 16-bit words).
  for (size_t i = 32; i < 64; ++i) {
    if (m_enabledMask.test(kAnalogBit + i)) {
      Trace(std::string(m_family.className) + "::PreStartSetup: more than 32 analog channels enabled\n");
      return qlt::kSettingsUnreadable;
    }
  }
  const int rate = qlt::SaturateCast<int>(static_cast<double>(static_cast<float>(m_decimation) * m_speed));
  if (rate < 1) {
    TraceFailure(m_family.className, "PreStartSetup", "Scan rate below one scan per second");
    return qlt::kSettingsUnreadable;
  }
  uint32_t analog = 0;
  int nAnalog = 0;
  for (size_t i = 0; i < 32; ++i)
    if (m_enabledMask.test(kAnalogBit + i)) {
      analog |= 1u << i;
      ++nAnalog;
    }
  // The unit numbers the module channels by the modules it holds now.
  if (const int r = CheckSensorModulePorts(m_sensorModules, &m_usb, m_family.ports, m_family.className,
                                           "PreStartSetup", analog);
      r != qlt::kOk)
    return r;
  ReadBarometricPressure();
  uint16_t outputs = 0;
  for (size_t i = 0; i < 4; ++i)
    if (m_enabledMask.test(kOutputBit + i)) outputs = static_cast<uint16_t>(outputs | (1u << i));
  const uint16_t digIn = m_enabledMask.test(kDigInBit) ? 1 : 0;
  const std::pair<uint16_t, uint16_t> masks[] = {{static_cast<uint16_t>(analog & 0xFFFF), kMaskAnalogLow},
                                                 {static_cast<uint16_t>(analog >> 16), kMaskAnalogHigh},
                                                 {outputs, kMaskOutputs},
                                                 {digIn, kMaskDigitalIn}};
  for (const auto& [value, index] : masks) {
    m_configWords[1] = value;
    if (const int r = Checked(kReqConfigure, value, index, "PreStartSetup", "channels"); r != qlt::kOk) return r;
  }

  m_scanDivider = ScanDivider();
  if (const int r = StopDacs(0x0F); r != qlt::kOk) return r;
  uint16_t flags = m_fireDacsAtStart;
  for (size_t i = 0; i < m_dacChannels.size() && i < kOutputs; ++i) {
    // An output whose record was refused or did not reach the unit whole does not start with
    // the stream: the unit would play what it held before.
    const int loaded = SendDacParameters(static_cast<int>(i), 1, true, false);
    // A request of the output the unit missed fails the start (traced where it failed); a record
    // the output cannot play only keeps that output from starting.
    if (loaded == qlt::kRequestFailed || loaded == qlt::kBulkWriteFailed) return loaded;
    CDacChannelSettings& s = m_dacChannels[i].m_settings;
    s.NormalizeDacSettings();
    if (s.m_waveform <= 0 || loaded != qlt::kOk) flags = static_cast<uint16_t>(flags & ~(1u << i));
  }
  if (m_family.patternFlag) flags |= 1u << 3;
  flags |= 1u << 7;

  if (const int r = PrepareModules(rate); r != qlt::kOk) return r;
  if (AnyWirelessModule()) qlt::platform::SleepMs(200);

  const uint16_t divider = static_cast<uint16_t>(m_scanDivider - 1);
  if (const int r = Checked(kReqScanSetup, divider, flags, "PreStartSetup", "scan set-up"); r != qlt::kOk) return r;
  m_bytesPerSecond = rate * 2 * nAnalog;
  if (const int r = SetInputMode(); r != qlt::kOk) return r;
  // The flushes drop stale bytes only (an earlier stream's, a failed start's): an empty pipe is
  // as good.
  (void)m_usb.DrainInPipe();
  if (m_family.repeatScanSetup) {
    qlt::platform::SleepMs(20);
    if (const int r = Checked(kReqScanSetup, divider, flags, "PreStartSetup", "scan set-up"); r != qlt::kOk) return r;
    qlt::platform::SleepMs(1);
    (void)m_usb.DrainInPipe();
  }
  const uint16_t role = m_allSameGroup ? static_cast<uint16_t>(m_syncRole) : 0;
  return HoldStart([this, role, divider] {
    if (Request(kReqStart, role, divider)) return int(qlt::kOk);
    TraceFailure(m_family.className, "PreStartSetup", "start request failed");
    return int(qlt::kRequestFailed);
  });
}

qlt::CheckedStatus CRecorderDevice::StartAcquisition(bool) { return StartStreamSequence(m_family.className); }

// ---- Reading ----

qlt::CheckedStatus CRecorderDevice::ReadData(float* out, int capacity, int* numScans, int*, int* keepWaiting, std::string*) {
  const size_t values = m_activeAnalog.size() + m_activeDacs.size() + m_activeDigIn.size();
  uint32_t scans = 0;
  const int r = TakeScans(out != nullptr ? capacity : 0, numScans, keepWaiting, values, values, 2, &scans);
  if (r != qlt::kOk || scans == 0) return r;
  const int decimation = std::max(1, m_decimation);
  const uint8_t* in = m_workBuffer.get();
  auto next = [&in]() {
    uint16_t w;
    std::memcpy(&w, in, 2);
    in += 2;
    return w;
  };
  for (uint32_t s = 0; s < scans; ++s) {
    for (int d = 0; d < decimation; ++d) {
      for (CHardwareChannel* ch : m_activeAnalog) {
        const uint16_t w = next();
        ch->AddSample(&w);
      }
      for (CHardwareChannel* ch : m_activeDacs) {
        const uint16_t w = next();
        ch->AddSample(&w);
      }
      for (CHardwareChannel* ch : m_activeDigIn) {
        const uint16_t w = next() & 0xFF;  // the lines are the low byte
        ch->AddSample(&w);
      }
    }
    for (CHardwareChannel* ch : m_activeAnalog) *out++ = static_cast<float>(ch->GetValue());
    for (CHardwareChannel* ch : m_activeDacs) *out++ = static_cast<float>(ch->GetValue());
    for (CHardwareChannel* ch : m_activeDigIn) {
      auto* dig = static_cast<CDigInputChannel*>(ch);
      *out++ = static_cast<float>(dig->m_bits);
      dig->m_bits = 0;
    }
  }
  return qlt::kOk;
}

// ---- Stop, pause, resume, sync, digital outputs ----

qlt::CheckedBool CRecorderDevice::SendStopRequest() { return Request(kReqStop, kStopValue, 0); }

qlt::CheckedBool CRecorderDevice::SendChannelRequest() { return Request(kReqConfigure, m_configWords[0], m_configWords[1]); }

qlt::CheckedStatus CRecorderDevice::Stop() {
  TraceEntered(m_family.className, "Stop");
  m_fireDacsAtStart = 0;
  qlt::FirstFailure status;
  const bool streamed = m_usb.m_thread.joinable();
  m_usb.Stop();
  if (m_usb.IsOpen()) {
    // A module unplugged during the recording is traced (its channels read mid-scale since); the
    // stop's status is the unit's stop, and the next start checks the modules again.
    if (streamed) (void)CheckSensorModulePorts(m_sensorModules, &m_usb, m_family.ports, m_family.className, "Stop", 0);
    // A module that did not take its stop is traced; the unit is stopped all the same.
    (void)StopModules();
    // Every step runs whatever one returns (each failure is traced by name); the status is the
    // first failure, 9: an output may still be driving.
    if (!SendStopRequest()) status.Add(RequestFailed(m_family.className, "Stop", kReqStop, "stop"));
    for (const auto& [code, index, what] : {std::tuple{m_dacCodeLow[0], uint16_t{0x0300}, "output 1 level"},
                                            std::tuple{m_dacCodeLow[1], uint16_t{0x0301}, "output 2 level"}})
      status.Add(Checked(kReqOutputLevel, code, index, "Stop", what));
    qlt::platform::SleepMs(10);
  }
  m_usb.CloseUsbDev();
  if (!status.Failed()) FreeWorkBuffer();  // a stop the unit did not take keeps it
  return status.Status();
}

qlt::CheckedStatus CRecorderDevice::StopRecording() {
  if (!m_usb.IsOpen()) return ClosedLinkStatus();
  return SendStopRequest() ? 1 : 0;
}

qlt::CheckedStatus CRecorderDevice::PauseSampling() { return PauseSequence(); }

qlt::CheckedStatus CRecorderDevice::ResumeSampling() { return ResumeSequence(); }

bool CRecorderDevice::SetupSync(bool out, bool enable, bool queryOnly) {
  // A unit that is gone (7) has its link closed: it answers no sync request.
  if (CheckDevice() != qlt::kOk || !m_usb.IsOpen()) return false;
  uint16_t word = 0;
  if (!queryOnly) {
    word = static_cast<uint16_t>((out ? 1 : 0) | (enable ? 2 : 0));
    if (Checked(kReqSyncSet, word, 0, "SetupSync", "sync setting") != qlt::kOk) return false;
  }
  uint8_t reply[8] = {};
  if (!VendorRequest(kReqSyncQuery, word, 0, 8, reply, sizeof reply))
    return (void)RequestFailed(m_family.className, "SetupSync", kReqSyncQuery, "sync query"), false;
  return reply[0] != 0;
}

qlt::CheckedStatus CRecorderDevice::SetDigitalOutputs(uint32_t bits) {
  if (!m_usb.IsOpen()) return qlt::kNotOpen;
  const uint8_t b = static_cast<uint8_t>(bits & 0xFF);
  m_digitalOutputs = b;
  // The lines show the byte asked: the two-port unit's take the byte's halves exchanged.
  return Checked(kReqDigitalOut, recorder::PatternCode(b, m_family.swapPattern), 0, "SetDigitalOutputs",
                 "digital outputs");
}

int CRecorderDevice::GetDeviceInfo(std::string& text) {
  for (int k = 0; k < m_family.calibrationPairs; ++k)
    text += qlt::FormatC("Channel %d, Y1 = %g, Y2 = %g, X1 = %d, X2 = %d\n", k + 1,
                         static_cast<double>(m_inputCalValue1[size_t(k)]),
                         static_cast<double>(m_inputCalValue2[size_t(k)]), int(m_inputCalRaw1[size_t(k)]),
                         int(m_inputCalRaw2[size_t(k)]));
  text += DescribeModulesWithParameters();
  return qlt::kOk;
}

// ---- Output engine ----

recorder::OutputScale CRecorderDevice::ScaleOf(int output) const {
  recorder::OutputScale scale;
  scale.output = output;
  if (output < 2) {
    scale.dacGain = m_dacGain[size_t(output)];
    scale.dacOffset = m_dacOffset[size_t(output)];
    scale.zeroCode = m_dacCodeLow[size_t(output)];
  }
  return scale;
}

int CRecorderDevice::UploadTable(int output, size_t count) {
  const bool pattern = output == kPatternOutput;
  const uint16_t headerIndex = pattern ? 4 : static_cast<uint16_t>(output * 256);
  const uint16_t entryIndex = pattern ? 3 : static_cast<uint16_t>(output * 256 + 1);
  // A request must not overtake a bulk write still queued: the unit would take the header
  // block as the pattern's entries and drop the entries (the pattern output too). The link plays
  // them in order: a request goes out behind the writes queued before it.
  const uint16_t entryBytes = static_cast<uint16_t>(count * 4);

  uint8_t header[64];
  m_outputTableHeaders[size_t(output)].Write(header);
  if (const int r = Checked(kReqBlockBegin, 16, headerIndex, "SendDacParameters", "table header begin"); r != 0) return r;
  if (!m_usb.UsbDataWritePipe(sizeof header, header)) return qlt::kBulkWriteFailed;
  if (const int r = Checked(kReqBlockEnd, 16, headerIndex, "SendDacParameters", "table header end"); r != 0) return r;

  // Entries as (code, ticks) little-endian words, zero padding after them.
  static_assert(sizeof(OutputTableEntry) == 4);
  uint8_t block[recorder::kTableBytes] = {};
  const recorder::OutputTableEntries& entries = m_outputTables[size_t(output)];
  for (size_t i = 0; i < count; ++i) {
    block[4 * i] = static_cast<uint8_t>(entries[i].code & 0xFF);
    block[4 * i + 1] = static_cast<uint8_t>(entries[i].code >> 8);
    block[4 * i + 2] = static_cast<uint8_t>(entries[i].ticks & 0xFF);
    block[4 * i + 3] = static_cast<uint8_t>(entries[i].ticks >> 8);
  }
  if (const int r = Checked(kReqBlockBegin, entryBytes, entryIndex, "SendDacParameters", "table begin"); r != 0) return r;
  if (!m_usb.UsbDataWritePipe(static_cast<unsigned>(recorder::EntryBlockBytes(count)), block))
    return qlt::kBulkWriteFailed;
  if (const int r = Checked(kReqBlockEnd, entryBytes, entryIndex, "SendDacParameters", "table end"); r != 0) return r;
  return qlt::kOk;
}

int CRecorderDevice::Switching(int r, int output) {
  if (r != qlt::kOk) return r;
  m_usb.MarkSwitchStep();
  m_switchedBySend |= 1u << output;
  return r;
}

int CRecorderDevice::SendDacParameters(int output, int, bool loadOnly, bool fire) {
  if (output >= 0 && output < 32) m_switchedBySend &= ~(1u << output);
  if (output == kPatternOutput) return SendDOUTParameters(loadOnly, fire);
  if (output < 0 || output > 2 || size_t(output) >= m_dacChannels.size()) return qlt::kOutputIndexRange;
  Trace(std::string(m_family.className) + "::SendDacParameters \n");
  CDacChannelSettings& s = m_dacChannels[size_t(output)].m_settings;
  s.NormalizeDacSettings();
  const uint16_t out = static_cast<uint16_t>(output);
  if (s.m_waveform == kDacAnalogChannel) {
    return Switching(Checked(kReqOutputLevel, static_cast<uint16_t>(s.m_followSource),
                             static_cast<uint16_t>(0x100 + out), "SendDacParameters", "output source"),
                     output);
  }
  if (s.m_waveform == kDacDifferential) {
    return Switching(
        Checked(kReqOutputLevel, 0, static_cast<uint16_t>(0x200 + out), "SendDacParameters", "output source"), output);
  }
  // A record no table can play is refused before anything goes out: the output plays on what
  // it had.
  const recorder::OutputScale scale = ScaleOf(output);
  if (const int r = recorder::RefuseUnplayable((std::string(m_family.className) + "::SendDacParameters").c_str(), output,
                                               s, scale);
      r != qlt::kOk)
    return r;
  // A table the output cannot hold whole would be cut: the output is switched off instead.
  // The refusal is the status, or the rest level's failure when the unit missed it.
  if (JudgeDacRecord(size_t(output), s, "output switched off") != qlt::kOk) {
    if (const int r = Checked(kReqOutputLevel, output < 2 ? kMidScale : 0, out, "SendDacParameters", "output off");
        r != qlt::kOk)
      return r;
    return qlt::kNotSupported;
  }
  // The level request sets the output's level at once, in the code of the output's table
  // entries (the stimulator's: 400 codes over its range): only a constant level goes out so. A
  // table's levels are its entries; a level sent before it would play from the load to the fire.
  if (s.m_waveform == kDacConstant && !loadOnly)
    return Switching(Checked(kReqOutputLevel, scale.Code(s.m_limits, s.m_amplitude), out, "SendDacParameters",
                             output < 2 ? "output level" : "stimulator level"),
                     output);
  if (s.m_waveform == kDacOff && output == 2)
    return Switching(Checked(kReqOutputLevel, 0, 2, "SendDacParameters", "stimulator level"), output);
  recorder::BuiltTable built;
  if (const int r = recorder::BuildAnalogTable(s, scale, m_outputTables[size_t(output)], built); r != qlt::kOk)
    return r;
  m_outputTableHeaders[size_t(output)] = built.header;
  if (const int r = UploadTable(output, built.count); r != qlt::kOk) return r;
  if (fire)
    return Switching(Checked(kReqFire, 0, static_cast<uint16_t>(1u << output), "SendDacParameters", "fire"), output);
  return qlt::kOk;
}

int CRecorderDevice::SendDOUTParameters(bool loadOnly, bool fire) {
  if (size_t(kPatternOutput) >= m_dacChannels.size()) return qlt::kOutputIndexRange;
  Trace(std::string(m_family.className) + "::SendDOUTParameters \n");
  CDacChannelSettings* s = &m_dacChannels[kPatternOutput].m_settings;
  s->NormalizeDacSettings();
  // A record its table cannot carry would play another pattern: the outputs go to 0. The
  // refusal is the status, or that request's failure when the unit missed it.
  if (JudgeDacRecord(size_t(kPatternOutput), *s, "output switched off") != qlt::kOk) {
    if (const int r = Checked(kReqDigitalOut, 0, 0, "SendDOUTParameters", "digital outputs"); r != qlt::kOk) return r;
    return qlt::kNotSupported;
  }
  if (s->m_waveform == kDacConstant && !loadOnly) {
    return Switching(Checked(kReqDigitalOut, recorder::PatternCode(s->m_amplitude, m_family.swapPattern), 0,
                             "SendDOUTParameters", "digital outputs"),
                     kPatternOutput);
  }
  if (s->m_waveform == kDacOff) {
    if (const int r = Checked(kReqDigitalOut, 0, 0, "SendDOUTParameters", "digital outputs"); r != qlt::kOk) return r;
    s = DefaultPattern();
    if (s == nullptr) return qlt::kOk;
    fire = true;  // the default pattern plays whatever the caller asked
  }
  recorder::BuiltTable built;
  if (const int r = recorder::BuildPatternTable(*s, m_family.swapPattern, m_outputTables[kPatternOutput], built);
      r != qlt::kOk)
    return r;
  m_outputTableHeaders[kPatternOutput] = built.header;
  if (const int r = UploadTable(kPatternOutput, built.count); r != qlt::kOk) return r;
  if (fire) return Switching(Checked(kReqFire, 0, 8, "SendDOUTParameters", "fire"), kPatternOutput);
  return qlt::kOk;
}

int CRecorderDevice::JudgeDacOutputs(uint32_t mask) {
  const std::string who = std::string(m_family.className) + "::StartDacs";
  qlt::FirstFailure status;
  for (size_t i = 0; i <= size_t(kPatternOutput) && i < m_dacChannels.size(); ++i) {
    if (((mask >> i) & 1u) == 0) continue;
    CDacChannelSettings s = m_dacChannels[i].m_settings;
    s.NormalizeDacSettings();
    int r = i == size_t(kPatternOutput)
                ? qlt::kOk
                : recorder::RefuseUnplayable(who.c_str(), static_cast<int>(i), s, ScaleOf(static_cast<int>(i)));
    if (r == qlt::kOk) r = JudgeDacRecord(i, s, "record refused");
    status.Add(r);
  }
  return status.Status();
}

DacOutputDescription CRecorderDevice::DescribeDacOutput(size_t output) const {
  if (output >= m_dacChannels.size()) return {};
  if (output == size_t(kPatternOutput))
    return recorder::DescribePatternOutput(recorder::kTableEntries, m_dacChannels[output].m_limits.m_minTimeStep);
  if (output > 2) return {};
  static const char* const kNames[3] = {"S1", "S2", "HVS"};
  return recorder::DescribeTableOutput(kNames[output], ScaleOf(static_cast<int>(output)),
                                       m_dacChannels[output].m_limits.m_bufferLength,
                                       m_dacChannels[output].m_limits.m_limitFlags);
}

qlt::CheckedStatus CRecorderDevice::StartDacs(uint32_t mask, int fire, bool loadOnly) {
  if (!m_usb.IsOpen()) return ClosedLinkStatus();
  uint16_t sent = 0;
  m_switchedBySend = 0;
  qlt::FirstFailure status;
  for (int i = 0; i < 3; ++i) {
    if (((mask >> i) & 1u) == 0) continue;
    // An output whose record was refused or did not reach the unit whole is not fired: the
    // unit would play what it held before.
    if (const int r = SendDacParameters(i, fire, loadOnly, false); r != qlt::kOk) {
      status.Add(r);
      continue;
    }
    sent = static_cast<uint16_t>(sent | (1u << i));
  }
  // The pattern's table fires with the others (the fire's bit 3); a constant byte or Off plays
  // without a fire.
  if ((mask & 0x8u) != 0) {
    const int r = SendDOUTParameters(loadOnly, false);
    status.Add(r);
    const int32_t waveform = m_dacChannels.size() > size_t(kPatternOutput)
                                 ? m_dacChannels[kPatternOutput].m_settings.m_waveform
                                 : kDacOff;
    if (r == qlt::kOk && waveform != kDacOff && waveform != kDacConstant) sent = static_cast<uint16_t>(sent | 0x8u);
  }
  // The fire is the switch of the tables sent; an output whose own request switched it (a level)
  // plays its record whether or not the fire goes out.
  if (!loadOnly && sent != 0) {
    const int fired = Checked(kReqFire, 0, sent, "StartDacs", "fire");
    if (fired == qlt::kOk && (sent & ~m_switchedBySend) != 0) m_usb.MarkSwitchStep();
    status.Add(fired);
  }
  return status.Status();
}

qlt::CheckedStatus CRecorderDevice::StopDacs(uint32_t mask) {
  if (!m_usb.IsOpen()) return ClosedLinkStatus();
  qlt::FirstFailure status;
  const auto keep = [&status](int r) { status.Add(r); };
  if ((mask & 0x1u) != 0) keep(Checked(kReqOutputLevel, kMidScale, 0, "StopDacs", "output 1 level"));
  if ((mask & 0x2u) != 0) keep(Checked(kReqOutputLevel, kMidScale, 1, "StopDacs", "output 2 level"));
  if ((mask & 0x4u) != 0 && m_dacChannels.size() > 2) {
    CDacChannelSettings& s = m_dacChannels[2].m_settings;
    s.NormalizeDacSettings();
    // The stimulator goes to no current at once, then plays its record at no current (a record
    // no table can play is refused whole).
    keep(Checked(kReqOutputLevel, 0, 2, "StopDacs", "stimulator level"));
    const float amplitude = s.m_amplitude;
    s.m_amplitude = 0.0f;
    // Plays the record at no current; only a request the unit misses counts (a refused record is traced above).
    if (const int r = SendDacParameters(2, 1, false, true); r == qlt::kRequestFailed || r == qlt::kBulkWriteFailed) keep(r);
    s.m_amplitude = amplitude;
  }
  if ((mask & 0x8u) != 0) keep(Checked(kReqDigitalOut, 0, 0, "StopDacs", "digital outputs"));
  return status.Status();
}

// ---- Sensor modules ----

int CRecorderDevice::EnumerateModules() {
  // The flags describe the modules of this scan only: a module unplugged since is not kept.
  m_gasModulePresent = 0;
  m_ppgModulePresent = 0;
  return EnumerateSensorModules(m_sensorModules, &m_usb, m_family.ports, m_gasModulePresent, m_ppgModulePresent,
                                m_family.className);
}

void CRecorderDevice::ConfigureModuleChannels() {
  for (const auto& module : m_sensorModules) {
    module->ConfigureChannels(m_analogChannels, m_dacChannels);
    m_modelName += " & " + module->GetModuleName();
  }
}

int CRecorderDevice::PrepareModules(int hardwareRate) {
  uint64_t analog = 0;
  for (size_t i = 0; i < 64; ++i)
    if (m_enabledMask.test(kAnalogBit + i)) analog |= uint64_t(1) << i;
  uint32_t outputs = 0;
  for (size_t i = 0; i < 32; ++i)
    if (m_enabledMask.test(kOutputBit + i)) outputs |= 1u << i;
  for (const auto& module : m_sensorModules) {
    if (m_family.barometer && m_barometricPressure < 400 && module->m_hasPump != 0 &&
        module->m_barometricPressure > 400 && module->m_barometricPressure < 1000)
      m_barometricPressure = module->m_barometricPressure;
  }
  return PrepareSensorModules(m_sensorModules, m_family.className, TraceName(), hardwareRate, static_cast<int>(m_speed),
                              m_analogChannels, m_dacChannels, analog, outputs);
}

int CRecorderDevice::StopModules() { return StopSensorModules(m_sensorModules, m_family.className, TraceName()); }

std::string CRecorderDevice::DescribeModules() const { return DescribeSensorModules(m_sensorModules, false); }

std::string CRecorderDevice::DescribeModulesWithParameters() const { return ::DescribeModulesWithParameters(m_sensorModules); }

bool CRecorderDevice::AnyWirelessModule() const { return WirelessModulePresent(); }

qlt::CheckedStatus CRecorderDevice::SelectGasValve(int open) { return ModulesSelectGasValve(m_sensorModules, m_gasModulePresent, open); }

qlt::CheckedStatus CRecorderDevice::SetPumpSpeed(int speed, bool) { return ModulesSetPumpSpeed(m_sensorModules, m_gasModulePresent, speed); }

int CRecorderDevice::GetDeviceParameter() { return ModulesDeviceParameter(m_sensorModules, m_gasModulePresent); }

qlt::CheckedStatus CRecorderDevice::CalibrateGasAnalyzer(double o2Percent, double co2Percent) {
  return ModulesCalibrateGas(m_sensorModules, m_gasModulePresent, o2Percent, co2Percent);
}
