#include "qltBase/devices/morva/MorvaStimDevice.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/Trace.h"
#include "platform/ui/OperatorUi.h"
#include "qltBase/devices/amplifier/AmplifierDevice.h"
#include "qltBase/devices/classic/FirmwareRevision.h"
#include "util/FirstFailure.h"
#include "util/Saturate.h"
#include "util/Status.h"
#include "util/Text.h"

namespace {

constexpr const char* kClass = "CMorvaStimDevice";
using ModeDef = CAmplifierDevice::ModeDef;
constexpr uint32_t kDefaultHeader[8] = {25, 3, 4, 10, 0, 2560, 1536, 2048};
constexpr uint32_t kDefaultProgram[3] = {0xC0000014u, 0x80000014u, 100};
constexpr uint16_t kHeaderBytes = 32;
// The program tick: 50 us held in single precision.
const double kTick = static_cast<double>(0.00005f);

uint32_t Ticks(double seconds) {
  return static_cast<uint32_t>(std::clamp<int64_t>(qlt::SaturateRound<int64_t>(seconds / kTick), 0,
                                                   CMorvaStimDevice::kMaxTicks));
}

}  // namespace

std::array<uint8_t, CMorvaStimDevice::ProgramTable::kBytes> CMorvaStimDevice::ProgramTable::Bytes() const {
  std::array<uint8_t, kBytes> b{};
  size_t at = 0;
  const auto put = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at++] = static_cast<uint8_t>(v >> (8 * i));
  };
  for (const auto& h : headers)
    for (uint32_t v : h) put(v);
  for (const auto& w : words)
    for (uint32_t v : w) put(v);
  return b;
}

CMorvaStimDevice::CMorvaStimDevice(const FoundUnit& unit) : CMorvaDevice(unit) {
  m_commands = {kClass, kCmdStop, kShortData, 10, true};
}

CMorvaStimDevice::~CMorvaStimDevice() {
  if (m_model != kModel) return;  // a unit that never passed the model check gets nothing
  (void)SetHighVoltageSupply(false);  // traced when the unit misses it; nothing is left to do
  // The unit may be gone already: the link closes whatever it answers.
  if (m_usb.IsOpen()) (void)Command(kCmdClose, 0, 0);
}

// ---- Channel table ----

void CMorvaStimDevice::CommonInitialization() {
  SetUnitTable({"Morva-Stimulation", 20000.0f, 1000.0f, 1000.0f, false, 0, 0});
  m_syncGroup = 2;
  m_bytesPerSample = 2;
  std::memset(m_frontEndImage, 0, sizeof m_frontEndImage);
  m_digInChannels.clear();

  const std::vector<ModeDef> monitorModes = {
      {"IM_ADC", "#", 180, -180, 1, 1, 0, 0, 1, 0, 0, 25000, 0, 101},
      {"CV_ADC", "V", 180, -180, -20, 4096, 0, 2048, 1, 0, 0, 25000, 0, 101},
      {"CC_ADC", "mA", 100, -100, -102.4f, 4096, 0, 2048, 1, 0, 0, 25000, 0, 101}};
  m_analogChannels.clear();
  m_analogChannels.resize(kOutputs);
  for (size_t k = 0; k < m_analogChannels.size(); ++k) {
    CAmplifierDevice::GiveModes(m_analogChannels[k], monitorModes);
    m_analogChannels[k].SetLabel("O" + std::to_string(k + 1));
  }
  const std::vector<ModeDef> outputModes = {{"Record", "V", 100, 0, 20, 4096, 0, 2048, 1, 0, -1, -1, 0, 0},
                                            {"Record", "mA", 100, 0, 100, 4096, 0, 2048, 1, 0, -1, -1, 0, 0}};
  m_dacChannels.clear();
  m_dacChannels.resize(kOutputs);
  for (size_t k = 0; k < m_dacChannels.size(); ++k) {
    CDacChannel& ch = m_dacChannels[k];
    CAmplifierDevice::GiveModes(ch, outputModes);
    ch.SetLabel("S" + std::to_string(k + 1));
    ch.SetLimits(DacChannelLimits{1000.0f, -100.0f, 100.0f, 0.5f, 32, 0.00005f, 10.0f, 0.001f, 65500, 10.0f, 32, 261,
                                  66320u});
  }
  for (int k = 0; k < kOutputs; ++k) {
    std::copy(std::begin(kDefaultHeader), std::end(kDefaultHeader), m_table.headers[k]);
    std::fill(std::begin(m_table.words[k]), std::end(m_table.words[k]), 0u);
    std::copy(std::begin(kDefaultProgram), std::end(kDefaultProgram), m_table.words[k]);
  }
}

// ---- Initialisation ----

qlt::CheckedStatus CMorvaStimDevice::InitializeDevice() {
  if (const int r = OpenForInitialization(kModel); r != qlt::kOk) return r;
  CommonInitialization();
  if (m_usb.IsOpen() && !Command(kCmdOpen, 0, 0))
    return (void)RequestFailed(kClass, "InitializeDevice", kCmdOpen, "open"), IdentityUnreadable();
  qlt::platform::SleepMs(500);
  if (const int r = StopAndReadIdentity(DeviceIdBlock::kFromStart14, m_firmwareRevision); r != qlt::kOk) return r;
  uint8_t block[64] = {};
  if (!VendorRequest(kReqFirmware, 0, 0, sizeof block, block, sizeof block))
    return (void)RequestFailed(kClass, "InitializeDevice", kReqFirmware, "firmware"), IdentityUnreadable();
  m_firmwareRevision = FirmwareRevision::Parse(m_serial, block[0]);
  OfferVendorDialog();
  ReportSelfCheck();
  // The block holds the high-voltage calibration a train record carries: a unit that does not
  // give it is not taken, as for its firmware block.
  if (ReadDeviceInfo() != qlt::kOk)
    return (void)RequestFailed(kClass, "InitializeDevice", kReqDeviceInfo, "device information"), IdentityUnreadable();
  m_usb.CloseUsbDev();
  return qlt::kOk;
}

void CMorvaStimDevice::ReportSelfCheck() {
  qlt::platform::Trace("CMorvaStimDevice::ReportSelfCheck\n");
  // A report for the log only: a request the unit misses is traced and the reply reads as zeros.
  if (!Command(kCmdSelfCheck, 0)) (void)RequestFailed(kClass, "ReportSelfCheck", kCmdSelfCheck, "self-check");
  qlt::platform::SleepMs(100);
  uint8_t reply[kShortData] = {};
  if (!VendorRequest(kReqSelfCheck, 0, 0, kShortData, reply, sizeof reply))
    (void)RequestFailed(kClass, "ReportSelfCheck", kReqSelfCheck, "self-check result");
  std::string text = "Device Info feedback: ";
  for (uint8_t b : reply) text += qlt::FormatC("%x, ", unsigned(b));
  qlt::ui::Ui().LogMessage(text);
}

int CMorvaStimDevice::ReadDeviceInfo() {
  m_deviceInfo.fill(0);
  if (!VendorRequest(kReqDeviceInfo, 0, 0, static_cast<uint16_t>(m_deviceInfo.size()), m_deviceInfo.data(),
                     m_deviceInfo.size())) {
    m_deviceInfo.fill(0);
    return qlt::kStimulatorInfoUnreadable;
  }
  return qlt::kOk;
}

int CMorvaStimDevice::SetHighVoltageSupply(bool on) {
  qlt::platform::Trace(on ? "Start HV Power Supply\n" : "Stop HV Power Supply\n");
  const bool ok = on ? Command(kCmdSupplyOn, 0, 1) : Command(kCmdSupplyOff, 0, 0);
  if (!ok) return RequestFailed(kClass, "SetHighVoltageSupply", on ? kCmdSupplyOn : kCmdSupplyOff, on ? "supply on" : "supply off");
  return qlt::kOk;
}

// ---- Start and stop ----

uint32_t CMorvaStimDevice::StreamMask() const {
  uint32_t mask = AnalogBits(kOutputs);
  for (size_t k = 0; k < kOutputs; ++k)
    if (m_enabledMask.test(64 + k)) mask |= 1u << k;
  return mask;
}

qlt::CheckedStatus CMorvaStimDevice::PreStartSetup(wxStatusBar*) {
  if (const int r = BeginPreStartSetup(m_commands.className, nullptr); r != qlt::kOk) return r;
  const uint32_t streamMask = StreamMask();
  // A stream without a word would deliver nothing for ever.
  if (streamMask == 0) return qlt::kNoChannelEnabled;
  // From here on a start that fails leaves the supply off.
  const auto fail = [this](int status) {
    (void)SetHighVoltageSupply(false);  // traced when missed; the start's own failure is the status
    return status;
  };
  if (const int r = SetHighVoltageSupply(true); r != qlt::kOk) return fail(r);
  const int32_t rate = PrepareStream(std::popcount(streamMask));
  const AcqStreamConfig config = AcqStreamConfig::Build(rate, streamMask, m_stopModeValue);
  if (!Command(kCmdConfigure, 0, AcqStreamConfig::kContentBytes, static_cast<uint16_t>(config.bytes.size()),
               config.bytes.data()))
    return fail(RequestFailed(kClass, "PreStartSetup", kCmdConfigure, "stream configuration"));
  // A program the output cannot hold leaves that output off; the others and the stream start.
  for (int k = 0; k < static_cast<int>(m_dacChannels.size()); ++k) {
    if (SendDacParameters(k) == qlt::kRequestFailed) return fail(qlt::kRequestFailed);
    qlt::platform::SleepMs(25);
  }
  return HoldStart([this, fail] {
    return Command(kCmdStart, 0, 0) ? int(qlt::kOk) : fail(RequestFailed(kClass, "PreStartSetup", kCmdStart, "start"));
  });
}

qlt::CheckedStatus CMorvaStimDevice::StartAcquisition(bool fire) {
  const int r = CAsciiCommandDevice::StartAcquisition(fire);
  if (r != qlt::kOk) (void)SetHighVoltageSupply(false);  // traced when missed; r is the status
  return r;
}

qlt::CheckedStatus CMorvaStimDevice::Stop() {
  // A stop command the unit missed is the call's status (traced); the supply goes off all the
  // same (StopCleanup runs whatever the stop command returned).
  return CAsciiCommandDevice::Stop();
}

void CMorvaStimDevice::StopCleanup() {
  (void)SetHighVoltageSupply(false);  // after the stop request, taken or not; a miss is traced
}

qlt::CheckedStatus CMorvaStimDevice::StopRecording() {
  if (!m_usb.IsOpen()) return ClosedLinkStatus();
  (void)SetHighVoltageSupply(false);  // traced when missed; the result is the stop request's
  return SendStopRequest() ? 1 : 0;
}

// ---- Reading ----

qlt::CheckedStatus CMorvaStimDevice::ReadData(float* out, int capacity, int* numScans, int*, int* keepWaiting, std::string*) {
  // One word a streamed monitor, ascending; it feeds the monitor's channel and the channel of
  // the output it watches, whichever are enabled.
  const uint32_t streamMask = StreamMask();
  const auto words = static_cast<size_t>(std::popcount(streamMask));
  const size_t values = m_activeAnalog.size() + m_activeDacs.size();
  uint32_t scans = 0;
  const int r = TakeScans(out != nullptr ? capacity : 0, numScans, keepWaiting, words, values, 2, &scans);
  if (r != qlt::kOk || scans == 0) return r;
  const uint8_t* in = m_workBuffer.get();
  const int decimation = std::max(1, m_decimation);
  const size_t monitors = std::min<size_t>(kOutputs, m_analogChannels.size());
  const size_t outputs = std::min<size_t>(kOutputs, m_dacChannels.size());
  for (uint32_t s = 0; s < scans; ++s) {
    for (int d = 0; d < decimation; ++d)
      for (size_t k = 0; k < kOutputs; ++k) {
        if ((streamMask & (1u << k)) == 0) continue;
        uint16_t w;
        std::memcpy(&w, in, sizeof w);
        in += sizeof w;
        if (k < monitors && m_enabledMask.test(k)) m_analogChannels[k].AddSample(&w);
        if (k < outputs && m_enabledMask.test(64 + k)) m_dacChannels[k].AddSample(&w);
      }
    for (CHardwareChannel* ch : m_activeAnalog) *out++ = static_cast<float>(ch->GetValue());
    for (CHardwareChannel* ch : m_activeDacs) *out++ = static_cast<float>(ch->GetValue());
  }
  return qlt::kOk;
}

// ---- Pulse programs ----

int CMorvaStimDevice::SendDacParameters(int k) {
  qlt::platform::Trace("CMorvaStimDevice::SendDacParameters \n");
  if (k < 0 || k >= kOutputs || static_cast<size_t>(k) >= m_dacChannels.size()) return qlt::kOutputIndexRange;
  CDacChannelSettings& s = m_dacChannels[static_cast<size_t>(k)].m_settings;
  s.NormalizeDacSettings();
  const auto bit = static_cast<uint16_t>(1u << k);
  std::optional<CDacChannelSettings>& held = m_heldRecords[static_cast<size_t>(k)];
  held.reset();
  if (s.m_waveform == kDacOff) {
    if (!Command(kCmdOutputsOff, 0, bit)) return RequestFailed(kClass, "SendDacParameters", kCmdOutputsOff, "output off");
    m_refusedOutputs &= ~uint32_t{bit};
    held = s;
    return qlt::kOk;
  }
  uint32_t* header = m_table.headers[k];
  if (s.m_preTime < 0.0f) {
    s.m_preTime = 0.0f;
    header[0] = 1;
  } else {
    header[0] = static_cast<uint32_t>(std::max<int32_t>(qlt::SaturateWhole<int32_t>(double(s.m_preTime) / kTick), 1));
  }
  header[2] = static_cast<uint32_t>(s.m_repeatCount);
  header[3] = 10;
  ComputeDacCodes(k);
  if (s.m_pulseWidth > s.m_interval) s.m_interval = s.m_pulseWidth;
  const uint32_t width = Ticks(s.m_pulseWidth);
  const uint32_t interval = Ticks(s.m_interval);
  const uint32_t hold = Ticks(s.m_repeatDelay);
  const bool holdWord = hold > 1;
  // The refusal is the status, or the switch-off's failure when the unit missed it.
  if (JudgeDacRecord(static_cast<size_t>(k), s, "output switched off") != qlt::kOk) {
    m_refusedOutputs |= bit;
    if (!Command(kCmdOutputsOff, 0, bit)) return RequestFailed(kClass, "SendDacParameters", kCmdOutputsOff, "output off");
    return qlt::kNotSupported;
  }
  m_refusedOutputs &= ~uint32_t{bit};
  uint32_t* words = m_table.words[k];
  std::fill(words, words + kProgramWords, 0u);
  uint32_t i = 0;
  for (int32_t p = 0; p < s.m_pulseCount; ++p) {
    words[i++] = width | kFirstPhase;
    if (s.m_biphasic) words[i++] = width | kSecondPhase;
    if (interval != 0) words[i++] = interval;
  }
  if (holdWord) words[i++] = hold;
  header[1] = i;

  const auto table = m_table.Bytes();
  if (!Command(kCmdHeader, kHeaderBytes, static_cast<uint16_t>(k), 64, table.data() + kHeaderBytes * size_t(k)))
    return RequestFailed(kClass, "SendDacParameters", kCmdHeader, "program header");
  // The unit's pauses after each request are when its next step is due on its link.
  PauseAfterOutput(10);
  const uint8_t* program = table.data() + sizeof m_table.headers + sizeof m_table.words[0] * size_t(k);
  if (!Command(kCmdProgram, static_cast<uint16_t>(4 * i), static_cast<uint16_t>(k), 64, program))
    return RequestFailed(kClass, "SendDacParameters", kCmdProgram, "pulse program");
  if (i > 7) {
    PauseAfterOutput(10);
    if (!Command(kCmdProgram, static_cast<uint16_t>(4 * i + 0x8000), static_cast<uint16_t>(k), 64, program + 64))
      return RequestFailed(kClass, "SendDacParameters", kCmdProgram, "pulse program, second half");
  }
  // Kept as a fire normalises the record it compares (the download widened the interval).
  held = s;
  held->NormalizeDacSettings();
  PauseAfterOutput(10);
  return qlt::kOk;
}

int64_t CMorvaStimDevice::ProgramWords(const CDacChannelSettings& s) {
  const uint32_t interval = Ticks(std::max(s.m_interval, s.m_pulseWidth));
  const int64_t perPulse = 1 + (s.m_biphasic ? 1 : 0) + (interval != 0 ? 1 : 0);
  return int64_t(std::max(s.m_pulseCount, 0)) * perPulse + (Ticks(s.m_repeatDelay) > 1 ? 1 : 0);
}

DacOutputDescription CMorvaStimDevice::DescribeDacOutput(size_t output) const {
  DacOutputDescription d;
  d.name = qlt::FormatC("Output %d", static_cast<int>(output) + 1);
  d.constantLevel = false;
  // Programs count a fixed tick, whatever the record's time unit.
  d.timeUnit = DacOutputDescription::TimeUnits(0, 0);
  const double limit =
      output < m_dacChannels.size()
          ? static_cast<double>(std::clamp<int32_t>(m_dacChannels[output].m_limits.m_bufferLength, 0, kProgramWords))
          : 0.0;
  // The outputs play a train (levels either side of the middle code, first phase negative) and
  // the one-sided high-voltage train, each at its own gain; no other record kind.
  d.namedKindsOnly = true;
  DacRecordKind program{{kDacTrain}, "pulse program", {}};
  // The pulses the program is written for: a train of single pulses takes two words a pulse
  // (the pulse and its interval). Judged before the words they make.
  program.fields.push_back({"pulses", "pulses", 0.0, std::floor(limit / 2.0), 1.0,
                            [](const CDacChannelSettings& s, std::vector<double>& out) { out.push_back(s.m_pulseCount); },
                            [](CDacChannelSettings& s, double v) {
                              s.m_biphasic = false;
                              s.m_interval = 0.0f;
                              s.m_repeatDelay = 0.0f;
                              s.m_pulseCount = static_cast<int32_t>(v);
                            }});
  program.fields.push_back({"words", "words", 0.0, limit, 1.0,
                            [](const CDacChannelSettings& s, std::vector<double>& out) {
                              out.push_back(static_cast<double>(ProgramWords(s)));
                            },
                            [](CDacChannelSettings& s, double v) {
                              // A train's monophasic pulses take two words each (the pulse and
                              // its interval); an odd count ends in a hold word (a single pulse
                              // has none). No program has a negative number of words.
                              if (v < 0) throw std::length_error("a program of fewer than no words");
                              const auto words = static_cast<int32_t>(v);
                              s.m_biphasic = false;
                              s.m_interval = 0.0f;
                              s.m_repeatDelay = words % 2 != 0 ? 0.01f : 0.0f;
                              s.m_pulseCount = words / 2;
                            }});
  // The header's repeat word.
  program.fields.push_back({"repeat", "times", 0.0, 0xFFFFFFFF, 1.0,
                            [](const CDacChannelSettings& s, std::vector<double>& out) { out.push_back(s.m_repeatCount); },
                            {}});
  program.fields.push_back({"level code", "code", 0.0, 4095.0, 1.0,
                            [](const CDacChannelSettings& s, std::vector<double>& out) {
                              const Codes c = LevelCodes(s);
                              out.push_back(c.high);
                              out.push_back(c.low);
                            },
                            // A train's upper code (2048 + level x 102), half a code past `v`.
                            [](CDacChannelSettings& s, double v) {
                              s.m_amplitude = static_cast<float>((v + 0.5 - 2048.0) / 102.0);
                            }});
  DacRecordKind high = program;
  high.waveforms = {kDacHvTrain};
  high.name = "high-voltage pulse program";
  // Its one code: the level x 40 (a negative level on the other side), half a code past `v`.
  high.fields.back().set = [](CDacChannelSettings& s, double v) {
    if (v < 0) throw std::length_error("no level gives a negative code");
    s.m_amplitude = static_cast<float>((v + 0.5) / 40.0);
  };
  d.kinds.push_back(std::move(program));
  d.kinds.push_back(std::move(high));
  return d;
}

CMorvaStimDevice::Codes CMorvaStimDevice::LevelCodes(const CDacChannelSettings& s) {
  Codes c;
  c.gain = s.m_waveform == kDacTrain ? 204.0f : s.m_waveform == kDacHvTrain ? 40.0f : 1.0f;
  const float a = s.m_amplitude;
  if (s.m_waveform == kDacHvTrain) {
    c.high = a >= 0.0f ? 0.0f : -a * c.gain;
    c.low = a >= 0.0f ? a * c.gain : 0.0f;
  } else {
    const float h = a * c.gain * 0.5f;
    c.high = 2048.0f + h;
    c.low = 2048.0f - h;
  }
  return c;
}

int CMorvaStimDevice::ComputeDacCodes(int k) {
  if (k < 0 || k >= kOutputs || static_cast<size_t>(k) >= m_dacChannels.size()) return qlt::kOutputIndexRange;
  CDacChannelSettings& s = m_dacChannels[static_cast<size_t>(k)].m_settings;
  s.NormalizeDacSettings();
  uint32_t* header = m_table.headers[k];
  if (s.m_waveform == kDacTrain) header[4] = 2;
  else if (s.m_waveform == kDacHvTrain) header[4] = 3;
  // Judged codes (DescribeDacOutput) are within 0-4095 already.
  const Codes c = LevelCodes(s);
  const int32_t hi = qlt::SaturateCast<int32_t>(c.high);
  const int32_t lo = qlt::SaturateCast<int32_t>(c.low);
  int32_t codeA = hi, codeB = lo;
  uint32_t third = 4096;
  if (s.m_waveform == kDacTrain) {
    codeA = lo;
    codeB = hi;
    third = 0;
  } else if (s.m_waveform == kDacHvTrain) {
    int16_t v;
    std::memcpy(&v, &m_deviceInfo[24 + 2 * size_t(k)], sizeof v);
    third = m_firmwareRevision < 3 ? 0u : static_cast<uint32_t>(static_cast<uint16_t>(v)) * 65536u + 0x00250025u;
  }
  header[5] = static_cast<uint32_t>(std::clamp(codeA, 0, 4095));
  header[6] = static_cast<uint32_t>(std::clamp(codeB, 0, 4095));
  header[7] = third;
  return qlt::kOk;
}

// ---- Firing ----

qlt::CheckedStatus CMorvaStimDevice::StartDacs(uint32_t mask, int, bool loadOnly) {
  // Nothing is fired with the link closed or on a load-only call, but the records of the mask
  // are judged as at a start: a program the output cannot hold is refused.
  if (!m_usb.IsOpen())
    if (const int r = ClosedLinkStatus(); r != qlt::kOk) return r;
  if (!m_usb.IsOpen() || loadOnly) return JudgeDacOutputs(mask);
  qlt::FirstFailure status;
  // The unit takes a program while it records: an output whose record changed since its
  // program went out (or that has none yet) gets the program of its record first, so a fire
  // never plays an old program with new codes.
  for (int k = 0; k < kOutputs && static_cast<size_t>(k) < m_dacChannels.size(); ++k) {
    if ((mask & (1u << k)) == 0) continue;
    CDacChannelSettings& s = m_dacChannels[static_cast<size_t>(k)].m_settings;
    s.NormalizeDacSettings();
    const std::optional<CDacChannelSettings>& held = m_heldRecords[static_cast<size_t>(k)];
    if (held && held->CompareDacSettings(s, nullptr) == 0) continue;
    if (const int r = SendDacParameters(k); r == qlt::kRequestFailed || r == qlt::kBulkWriteFailed) return status.Add(r);
  }
  // An output whose program was refused holds no program of its record: it is not fired.
  if ((mask & m_refusedOutputs) != 0) {
    TraceFailure(kClass, "StartDacs", "an output whose pulse program was refused is not fired");
    mask &= ~m_refusedOutputs;
    status.Add(qlt::kNotSupported);
  }
  for (int k = 0; k < kOutputs && m_usb.IsOpen(); ++k) {
    if ((mask & (1u << k)) == 0) continue;
    // An output switched off plays nothing until a record that plays replaces its own.
    if (static_cast<size_t>(k) < m_dacChannels.size() && m_dacChannels[static_cast<size_t>(k)].m_settings.m_waveform == kDacOff) {
      mask &= ~(1u << k);
      continue;
    }
    if (ComputeDacCodes(k) != qlt::kOk) continue;
    // A record changed since its program went out (a step of its level) is judged again: codes
    // beyond the field are not fired.
    if (JudgeDacRecord(static_cast<size_t>(k), m_dacChannels[static_cast<size_t>(k)].m_settings, "not fired") !=
        qlt::kOk) {
      mask &= ~(1u << k);
      status.Add(qlt::kNotSupported);
      continue;
    }
    std::memset(m_requestData, 0, sizeof m_requestData);
    for (int c = 0; c < 3; ++c) {
      const uint32_t code = m_table.headers[k][5 + c];
      m_requestData[2 * c] = static_cast<uint8_t>(code & 0xFF);
      m_requestData[2 * c + 1] = static_cast<uint8_t>((code >> 8) & 0xFF);
    }
    if (!Command(kCmdCodes, 0, static_cast<uint16_t>(k), sizeof m_requestData, m_requestData))
      return status.Add(RequestFailed(kClass, "StartDacs", kCmdCodes, "amplitude codes"));
  }
  if (mask == 0) return status.Status();
  if (!Command(kCmdFire, 0, static_cast<uint16_t>(mask))) return status.Add(RequestFailed(kClass, "StartDacs", kCmdFire, "fire"));
  return status.Status();
}

void CMorvaStimDevice::ForgetSentOutputs() {
  CMorvaDevice::ForgetSentOutputs();
  for (std::optional<CDacChannelSettings>& held : m_heldRecords) held.reset();
}

qlt::CheckedStatus CMorvaStimDevice::StopDacs(uint32_t mask) {
  if (!m_usb.IsOpen()) return ClosedLinkStatus();
  if (!Command(kCmdOutputsOff, 0, static_cast<uint16_t>(mask)))
    return RequestFailed(kClass, "StopDacs", kCmdOutputsOff, "outputs off");
  return qlt::kOk;
}

// ---- Debug dialog ----

void CMorvaStimDevice::SendVendorCommand(int32_t command, int32_t value, int32_t index, std::array<uint8_t, 64>& buffer) {
  const auto code = static_cast<uint16_t>(command & 0xFFFF);
  const auto v = static_cast<uint16_t>(value & 0xFFFF);
  const auto i = static_cast<uint16_t>(index & 0xFFFF);
  // The debug dialog shows whatever the unit answered; a request that fails leaves the buffer.
  if (code <= 5 || code == 7) {
    VendorInto(static_cast<uint8_t>(code), v, i, buffer);
  } else if ((code >= '2' && code <= '?') || code == 'B') {
    (void)Command(static_cast<uint8_t>(code), v, i, static_cast<uint16_t>(buffer.size()), buffer.data());
  } else if (code == '@') {
    const uint16_t w = i <= 5 ? i : 0;
    (void)Command(kCmdHeader, kHeaderBytes, w, 64, m_table.Bytes().data() + kHeaderBytes * size_t(w));
  } else if (code == 'A') {
    // 512 bytes from the program of output v: only outputs 0-2 have that many behind them.
    constexpr size_t kChunk = 512;
    const size_t at = sizeof m_table.headers + sizeof m_table.words[0] * size_t(v);
    if (at + kChunk > ProgramTable::kBytes) {
      TraceFailure(kClass, "ExerciseVendorCommand", "'A' refused: the program table ends before 512 bytes");
      return;
    }
    (void)Command(kCmdProgram, v, i, static_cast<uint16_t>(kChunk), m_table.Bytes().data() + at);
  }
}
