#include "qltBase/devices/olddialect/Qlt628Device.h"

#include <algorithm>
#include <bit>
#include <bitset>
#include <cmath>

#include "platform/Clock.h"
#include "qltBase/config/AcquisitionSettings.h"
#include "util/FirstFailure.h"
#include "util/Saturate.h"
#include "util/Status.h"
#include "util/Text.h"

namespace {

constexpr const char* kClass = "CQlt628Device";

// A count triple: the low byte (1 in place of 0), then the value shifted right by 8 and by 16,
// each plus 1, cut to 8 bits.
void PutCount(uint8_t* p, int64_t x) {
  if (x < 0) x = 0;
  const uint8_t low = static_cast<uint8_t>(x & 0xFF);
  p[0] = low == 0 ? 1 : low;
  p[1] = static_cast<uint8_t>(((x >> 8) + 1) & 0xFF);
  p[2] = static_cast<uint8_t>(((x >> 16) + 1) & 0xFF);
}

void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v & 0xFF);
  p[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

// ---- Channel table ----

void CQlt628Device::BuildChannelTable(int model) {
  if (!IsFamilyModel(model)) return;
  SetUnitTable({"QLT628", 100000.0f, 10000.0f, 1000.0f, true, 4, 8});

  const int oneMode = 1;
  const int noAux = 0;
  const std::string volts = qlt::Tr("Volts");
  const std::string record = qlt::Tr("Record");
  const ChannelModeSpec input = BipolarMode(10.0f);
  m_analogChannels.resize(8);
  for (CAnalogInChannel& ch : m_analogChannels) {
    ch.ClearModes(&oneMode, &noAux);
    ch.AddMode(input, volts, record, -1, -1, 0, 0);
  }

  const ChannelModeSpec output = BipolarMode(10.0f, 4096.0f);
  const DacChannelLimits limits{1500.0f, -10.0f, 10.0f, 0.01f, 250, 0.0001f, 6.0f, 6.0f, 250, 1500.0f, 0, 31, 0};
  m_dacChannels.resize(2);
  for (CDacChannel& dac : m_dacChannels) {
    dac.ClearModes(&oneMode, &noAux);
    dac.AddMode(output, volts, record, -1, -1, 0, 0);
    dac.SetLimits(limits);
  }
  m_digInChannels.resize(1);
}

// ---- Initialisation ----

qlt::CheckedStatus CQlt628Device::InitializeDevice() {
  m_scanChannelWord = 1;
  m_scanDelay = 1;
  m_firmwareRevision = 0;
  ReopenForInitialization(false);
  if (!IsFamilyModel(m_model)) return RejectUnit();
  // A unit that does not take its stop may still be streaming: its identity is not read.
  if (Stop() != qlt::kOk) return IdentityUnreadable();
  BuildChannelTable(m_model);
  qlt::platform::SleepMs(10);
  if (!ReadInformationBlock()) return IdentityUnreadable();
  m_usb.CloseUsbDev();
  return qlt::kOk;
}

// ---- Start ----

qlt::CheckedStatus CQlt628Device::StartAcquisition(bool fire) {
  (void)TriggerModeNames();  // the marks' name is made here: a recording's reads allocate nothing
  const uint32_t analog = EnabledAnalogWord(8);
  if (!SendScanList(ScanList(kScanRow, 8, analog), true))
    return RequestFailed(kClass, "StartAcquisition", kReqScanListLow, "scan list");
  const uint16_t extra = static_cast<uint16_t>((m_enabledMask.test(64) ? 1 : 0) | (m_enabledMask.test(65) ? 2 : 0) |
                                               (m_enabledMask.test(96) ? 0x400 : 0));
  if (!InRequest(kReqExtraWords, extra, 0)) return RequestFailed(kClass, "StartAcquisition", kReqExtraWords, "extra words");
  ComputeScanTimer(static_cast<int>(std::popcount(analog)), extra != 0);
  if (!SendScanTimer(m_scanDelay, m_scanChannelWord))
    return RequestFailed(kClass, "StartAcquisition", kReqScanTimer, "scan timer");
  if (SetDigitalOutputs(0) != qlt::kOk)
    return RequestFailed(kClass, "StartAcquisition", kReqDigitalOut, "digital outputs");
  // The settings' fire flag is a mask of the outputs the start fires (bit 0 output 1, bit 1
  // output 2). A record the outputs cannot play leaves them off (traced); a write the unit
  // misses stops the start.
  const uint32_t fired = fire ? m_fireDacsAtStart & 0x3u : 0u;
  if (const int r = StartDacs(fired, 1, false); r == qlt::kRequestFailed || r == qlt::kBulkWriteFailed)
    return r;
  if (!OutRequest(kReqStartStream, 21, 1)) return RequestFailed(kClass, "StartAcquisition", kReqStartStream, "start");
  m_bytesPerSecond = qlt::ClampTo<int32_t>(int64_t(m_scanChannelWord) * 2 * HardwareScanRate());
  return m_usb.StartRecordingDataFromDevice(m_bytesPerSecond, 0);
}

qlt::CheckedStatus CQlt628Device::ReadData(float* out, int capacity, int* numScans, int* markerScan, int* keepWaiting,
                            std::string* markText) {
  // The flag bit never reaches the sample path: a flagged word is the level below it.
  StimWordRule rule;
  rule.keepBits = static_cast<uint16_t>(~kMarkBit);
  rule.markBit = kMarkBit;
  rule.marker = markerScan;
  rule.markText = markText;
  rule.markName = &TriggerModeNames().at(2);
  return ReadScans(out, capacity, numScans, keepWaiting, WordKind::kU16, &rule);
}

// ---- Stimulator ----

uint16_t CQlt628Device::LevelCode(float volts) {
  // The nearest code: a truncated code played up to a code below the level asked; 0 V stays
  // the unit's zero code 2048.
  const double code = std::round((static_cast<double>(volts) + 10.0) * 4096.0 / 20.0);
  return qlt::SaturateCast<uint16_t>(code);
}

CQlt628Device::Block CQlt628Device::BuildStimulatorBlock(const CDacChannelSettings& out1,
                                                         const CDacChannelSettings& out2, uint32_t mask) {
  Block b{};
  // Bytes 3-5 of both groups follow output 1's type.
  const float shared = out1.m_waveform == kDacPulse ? out1.m_interval : out1.m_repeatDelay;
  const CDacChannelSettings* outputs[2] = {&out1, &out2};
  for (int k = 0; k < 2; ++k) {
    const CDacChannelSettings& s = *outputs[k];
    uint8_t* g = &b[size_t(21 * k)];
    const bool step = s.m_waveform == kDacStep;
    PutCount(g + 0, qlt::SaturateCast<int64_t>((static_cast<double>(s.m_preTime) + 0.1) * 20000.0));
    PutCount(g + 3, qlt::SaturateCast<int64_t>(shared * 20000.0f));
    int64_t width = qlt::SaturateCast<int64_t>(s.m_pulseWidth * 10000.0f);
    if (k == 0 && step) width *= 2;
    PutCount(g + 6, width);
    PutCount(g + 9, qlt::SaturateCast<int64_t>(s.m_interval * 20000.0f));
    PutU16(g + 12, LevelCode(s.m_holdingLevel));
    const float amplitude = (mask & (1u << k)) ? s.m_amplitude : 0.0f;
    PutU16(g + 14, LevelCode(amplitude));
    float f;
    if (step)
      f = s.m_amplitudeStep >= 0.0f ? s.m_amplitudeStep - 10.0f : s.m_amplitudeStep + 10.01f;
    else
      f = s.m_biphasic ? -amplitude : amplitude;
    PutU16(g + 16, LevelCode(f));
    // Judged (DescribeDacOutput): both counts fit their byte.
    g[18] = static_cast<uint8_t>(StepByte(s) & 0xFF);
    g[19] = static_cast<uint8_t>(s.m_repeatCount & 0xFF);
    g[20] = step ? (s.m_interval > 0.0f ? 10 : 12) : 9;
  }
  b[42] = 3;
  return b;
}

qlt::CheckedStatus CQlt628Device::StartDacs(uint32_t mask, int, bool loadOnly) {
  mask &= 0x3u;
  // No output asked: no block goes out (the block would reach the unit for nothing).
  if (m_dacChannels.size() < 2 || mask == 0) return qlt::kOk;
  // The block fires the outputs it gives a level: a load-only call cannot send one, it only
  // judges the records.
  if (loadOnly) return JudgeDacOutputs(mask);
  CDacChannelSettings& out1 = m_dacChannels[0].m_settings;
  CDacChannelSettings& out2 = m_dacChannels[1].m_settings;
  out1.NormalizeDacSettings();
  out2.NormalizeDacSettings();
  // A count its byte cannot carry would play another waveform: that output goes out off.
  qlt::FirstFailure status;
  CDacChannelSettings sent[2] = {out1, out2};
  for (size_t k = 0; k < 2; ++k) {
    sent[k].NormalizeDacSettings();  // a copy derives its step count again
    if (JudgeDacRecord(k, sent[k], "output switched off") == qlt::kOk) continue;
    sent[k].m_waveform = kDacOff;
    sent[k].NormalizeDacSettings();
    mask &= ~(1u << k);
    status.Add(qlt::kNotSupported);
  }
  const Block block = BuildStimulatorBlock(sent[0], sent[1], mask);
  if (!m_usb.IsOpen()) return status.Add(ClosedLinkStatus());
  if (!m_usb.UsbDataWritePipe(kBlockBytes, block.data())) {
    TraceFailure(kClass, "StartDacs", "the unit did not take the stimulator block");
    return status.Add(qlt::kBulkWriteFailed);
  }
  // The block starts no output whose level is the zero code: the unit would keep the level it
  // had. Such an output (a level of 0 V, a record of amplitude 0) is set to 0 V by its level
  // request.
  constexpr uint8_t kLevelRequests[2] = {kReqOutput1Level, kReqOutput2Level};
  for (size_t k = 0; k < 2; ++k) {
    if ((mask & (1u << k)) == 0 || LevelCode(sent[k].m_amplitude) != kZeroVoltLevel) continue;
    // The level follows the block just sent: the link sends it behind the block.
    if (!OutRequest(kLevelRequests[k], kZeroVoltLevel, 0))
      status.Add(RequestFailed(kClass, "StartDacs", kLevelRequests[k], k == 0 ? "output 1 level" : "output 2 level"));
  }
  return status.Status();
}

int64_t CQlt628Device::StepByte(const CDacChannelSettings& s) {
  int64_t steps = s.m_stepCount;
  if (s.m_waveform == kDacStep) steps += s.m_interval <= 0.0f ? 2 : 1;
  return steps;
}

DacOutputDescription CQlt628Device::DescribeDacOutput(size_t output) const {
  DacOutputDescription d;
  d.name = qlt::FormatC("Output %d", static_cast<int>(output) + 1);
  // Times go out in fixed 0.1 ms counts, whatever the record's time unit.
  d.timeUnit = DacOutputDescription::TimeUnits(0, 0);
  DacRecordKind group{{}, "stimulator group", {}};
  for (int32_t w = kDacPulse; w < kDacWaveformCount; ++w) group.waveforms.push_back(w);
  // A step record's count as asked: the byte adds one or two to it, so a negative count would
  // go out as a byte of a few steps with a step of the wrong sign.
  group.fields.push_back({"step count", "steps", 0.0, 255.0, 1.0,
                          [](const CDacChannelSettings& s, std::vector<double>& out) {
                            if (s.m_waveform == kDacStep) out.push_back(s.m_stepCount);
                          },
                          {}});
  group.fields.push_back({"steps", "steps", 0.0, 255.0, 1.0,
                          [](const CDacChannelSettings& s, std::vector<double>& out) {
                            out.push_back(static_cast<double>(StepByte(s)));
                          },
                          // A train's steps are its pulses.
                          [](CDacChannelSettings& s, double v) {
                            s.m_waveform = kDacTrain;
                            s.m_pulseCount = static_cast<int32_t>(v);
                          }});
  group.fields.push_back({"repeat", "times", 0.0, 255.0, 1.0,
                          [](const CDacChannelSettings& s, std::vector<double>& out) { out.push_back(s.m_repeatCount); },
                          // A record gives its repeat count as its train count, a pulse record as
                          // its pulse count (NormalizeDacSettings copies it).
                          [](CDacChannelSettings& s, double v) {
                            s.m_trainCount = static_cast<int32_t>(v);
                            if (s.m_waveform == kDacPulse) s.m_pulseCount = static_cast<int32_t>(v);
                          }});
  d.kinds.push_back(std::move(group));
  return d;
}

qlt::CheckedStatus CQlt628Device::StopDacs(uint32_t mask) {
  // Each output goes to 0 V whatever the other returned; the status is the first failure.
  qlt::FirstFailure status;
  if ((mask & 1u) && !OutRequest(kReqOutput1Level, kZeroVoltLevel, 0))
    status.Add(RequestFailed(kClass, "StopDacs", kReqOutput1Level, "output 1 level"));
  if ((mask & 2u) && !OutRequest(kReqOutput2Level, kZeroVoltLevel, 0))
    status.Add(RequestFailed(kClass, "StopDacs", kReqOutput2Level, "output 2 level"));
  return status.Status();
}

// ---- Digital outputs ----

qlt::CheckedStatus CQlt628Device::SetDigitalOutputs(uint32_t bits) {
  if (!m_usb.IsOpen() || !IsFamilyModel(m_model)) return qlt::kNotOpen;
  m_digitalOutputs = static_cast<uint16_t>(bits);
  if (OutRequest(kReqDigitalOut, m_digitalOutputs, m_outputSelect ? 1 : 0)) return qlt::kOk;
  return RequestFailed(kClass, "SetDigitalOutputs", kReqDigitalOut, "digital outputs");
}

// ---- Stop, pause, resume ----

qlt::CheckedBool CQlt628Device::SendStopRequest() {
  // The scan timer request stops the scans; then the outputs go to 0 V and the lines low. Each
  // is sent, and the stop holds only when the unit took them all.
  const bool stopped = SendScanTimer(m_scanDelay, m_scanChannelWord);
  if (!stopped) (void)RequestFailed(kClass, "Stop", kReqScanTimer, "scan timer");
  qlt::platform::SleepMs(5);
  const bool outputs = StopDacs(0x3) == qlt::kOk;
  const bool lines = SetDigitalOutputs(0) == qlt::kOk;
  if (!lines) (void)RequestFailed(kClass, "Stop", kReqDigitalOut, "digital outputs");
  return stopped && outputs && lines;
}

qlt::CheckedBool CQlt628Device::SendPauseRequest() { return SendScanTimer(m_scanDelay, m_scanChannelWord); }

qlt::CheckedBool CQlt628Device::SendChannelRequest() { return SendScanTimer(m_scanDelay, m_scanChannelWord); }

qlt::CheckedStatus CQlt628Device::Stop() {
  TraceEntered(kClass, "Stop");
  return StopSequence();
}

qlt::CheckedStatus CQlt628Device::StopRecording() {
  TraceEntered(kClass, "Stop");
  m_usb.Stop();
  qlt::platform::SleepMs(100);
  if (m_usb.OpenOrLost() && !SendScanTimer(m_scanDelay, m_scanChannelWord))
    return RequestFailed(kClass, "StopRecording", kReqScanTimer, "scan timer");
  return qlt::kOk;
}

qlt::CheckedStatus CQlt628Device::PauseSampling() { return PauseSequence(); }

qlt::CheckedStatus CQlt628Device::ResumeSampling() {
  // Both outputs are reloaded as their records stand.
  if (m_usb.IsOpen())
    if (const int r = StartDacs(0x3, 1, false); r == qlt::kRequestFailed || r == qlt::kBulkWriteFailed) return r;
  return ResumeSequence();
}
