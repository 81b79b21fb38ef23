#include "qltBase/devices/vx2/VX2OutputEngine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "platform/Trace.h"
#include "qltBase/devices/vx2/SimFiles.h"
#include "util/FirstFailure.h"
#include "util/Saturate.h"
#include "util/Status.h"
#include "util/Text.h"

namespace vx2 {

namespace {

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v & 0xFF);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t Ticks(double seconds, double h) { return qlt::SaturateWhole<uint64_t>(seconds / h); }

// Bytes of a table upload of `bytes`: whole chunks with one more when the entries fill their
// last one, never more than the whole table (S1, S2 and the pattern).
size_t PaddedTableBytes(size_t bytes) { return std::min((bytes / kChunkBytes + 1) * kChunkBytes, kTableBytes); }
// Whole chunks only (the high-voltage table and the simulator's samples).
size_t WholeChunkBytes(size_t bytes) { return (bytes + kChunkBytes - 1) / kChunkBytes * kChunkBytes; }

// The entries of a (code, ticks) table as they travel: code then ticks, little-endian.
std::vector<uint8_t> EntryBytes(const recorder::OutputTableEntries& table, size_t count) {
  std::vector<uint8_t> out(count * 4);
  for (size_t i = 0; i < count; ++i) {
    Put16(&out[4 * i], table[i].code);
    Put16(&out[4 * i + 2], table[i].ticks);
  }
  return out;
}

const char* OutputLabel(int output) { return output == kS1 ? "S1:" : output == kS2 ? "S2:" : "HVS:"; }

// The operations the engine's trace lines name.
constexpr const char* kSendOperation = "SendDacParameters";
constexpr const char* kPatternOperation = "SendDOUTParameters";
constexpr const char* kSimulatorOperation = "SendECGSimParameters";
constexpr const char* kAudioOperation = "SendAudioParameters";

// A request the unit did not take: "CqltVX2Device::<operation>: request 0x<rr> (<what>) failed"; 9.
int RequestFailed(const char* operation, uint8_t request, const char* what) {
  qlt::platform::Trace(
      qlt::FormatC("CqltVX2Device::%s: request 0x%02x (%s) failed\n", operation, unsigned(request), what));
  return qlt::kRequestFailed;
}
// 0 when the request went through, else RequestFailed.
int Checked(bool taken, const char* operation, uint8_t request, const char* what) {
  return taken ? qlt::kOk : RequestFailed(operation, request, what);
}

}  // namespace

void HighSpeedOutputHeader::Write(uint8_t* block64) const {
  std::memset(block64, 0, 64);
  const uint32_t words[7] = {startTicks, initialCode, entries, repeatCount, tickMultiplier, holdCode, 0};
  for (size_t i = 0; i < 7; ++i) Put32(block64 + 4 * i, words[i]);
}

void HighVoltageHeader::Write(uint8_t* block64) const {
  std::memset(block64, 0, 64);
  Put32(block64, startTicks);
  Put16(block64 + 4, entries);
  Put16(block64 + 6, repeatCount);
  Put16(block64 + 8, amplitudeWord);
  block64[10] = tickMultiplier10;
  block64[11] = waveformSet;
  block64[12] = 37;
  block64[13] = 37;
  Put16(block64 + 14, lowFullScale);
  Put16(block64 + 16, highFullScale);
}

void DigitalPatternHeader::Write(uint8_t* block16) const {
  std::memset(block16, 0, 16);
  Put32(block16, startTicks);
  Put16(block16 + 4, initialPattern);
  Put16(block16 + 6, entries);
  Put16(block16 + 8, repeatCount);
  Put16(block16 + 10, holdPattern);
  Put16(block16 + 12, tickMultiplier);
  block16[14] = custom;
}

void AudioToneHeader::Write(uint8_t* block16) const {
  std::memset(block16, 0, 16);
  const uint16_t words[6] = {startDelayMs, pulseCount, widthMs, offMs, repeatCount, frequency};
  for (size_t i = 0; i < 6; ++i) Put16(block16 + 2 * i, words[i]);
  block16[12] = static_cast<uint8_t>(level);
  block16[13] = static_cast<uint8_t>(level2);
  block16[14] = toneMode;
  block16[15] = toneArg;
}

uint16_t HvsAmplitudeWord(float amplitude, uint16_t lowFullScale, uint16_t highFullScale) {
  const float low = static_cast<float>(lowFullScale) / 10.0f;
  const float high = static_cast<float>(highFullScale) / 10.0f;
  const float threshold = std::min(10.0f, low - 0.5f);
  const float magnitude = std::fabs(amplitude);
  uint16_t word = 0;
  float scale = 4096.0f / low;
  if (magnitude > threshold) {
    scale = 4096.0f / high;
    word |= kHvsHighRange;
  }
  word |= static_cast<uint16_t>(std::min(qlt::SaturateCast<int>(static_cast<double>(std::round(magnitude * scale))), 0xFFF));
  if (amplitude < 0.0f) word |= kHvsNegative;
  return word;
}

void DisplayBlock(const std::string& text, uint8_t* block64) {
  std::memset(block64, 0, 64);
  size_t n = std::min<size_t>(text.size(), 64);
  // Never end inside a UTF-8 sequence: step back over continuation bytes and their lead.
  if (n < text.size()) {
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(block64, text.data(), n);
}

int AudioFrequency(float hz) {
  const int f = qlt::SaturateWhole<int>(static_cast<double>(hz) / 100.0) * 100;
  return std::max(f, 100);
}

bool VX2OutputEngine::Command(uint8_t request, uint16_t value, uint16_t index, uint16_t length) {
  return m_link.VendorOut(request, value, index, m_requestData.data(), length);
}

bool VX2OutputEngine::SetMode(uint8_t mode, uint16_t value, uint16_t index) {
  m_requestData[0] = mode;
  return Command(kReqMode, value, index);
}

bool VX2OutputEngine::SwitchMode(uint8_t mode, uint16_t value, int output) {
  if (!SetMode(mode, value, static_cast<uint16_t>(output))) return false;
  Switched(output);
  return true;
}

bool VX2OutputEngine::Fire(uint16_t mask) {
  if (!Command(kReqFire, 0, mask)) return false;
  m_link.MarkSwitch();
  return true;
}

void VX2OutputEngine::Switched(int output) {
  m_link.MarkSwitch();
  m_switchedBySend |= 1u << output;
}

bool VX2OutputEngine::Display(uint16_t index, const std::string& text) {
  uint8_t block[64];
  DisplayBlock(text, block);
  return m_link.VendorOut(kReqDisplay, 0, index, block, sizeof block);
}

bool VX2OutputEngine::Announce(int output, bool loadOnly) {
  m_announced = Announced{};
  if ((output != kS1 && output != kS2 && output != kHvs) || !m_link.IsOpen()) return false;
  const CDacChannelSettings* record = unit.records[static_cast<size_t>(output)];
  if (record == nullptr) return false;
  CDacChannelSettings s = *record;
  s.NormalizeDacSettings();
  if (output != kHvs && recorder::UnplayableReason(s, ScaleOf(output)) != nullptr) return false;
  const bool line = output != kHvs || loadOnly;
  const std::string text = line ? OutputLabel(output) + s.DescribeDacSettings() : std::string();
  const bool taken = !line || Display(static_cast<uint16_t>(output), text);
  // The send's first pause runs from here: its first step is due 10 ms after the line.
  m_link.Pause(kOpenPauseMs);
  m_announced = Announced{output, text, taken};
  return true;
}

bool VX2OutputEngine::OpenSend(int output, const std::string* text) {
  const Announced announced = m_announced;
  m_announced = Announced{};
  // An announced line went out with its pause: the send's first step is due after it.
  if (announced.output == output && announced.text == (text != nullptr ? *text : std::string())) return announced.taken;
  if (text != nullptr && !Display(static_cast<uint16_t>(output), *text)) return false;
  m_link.Pause(kOpenPauseMs);
  return true;
}

void VX2OutputEngine::SetByteCounts(uint32_t bytes, uint32_t samples) {
  Put32(m_requestData.data(), bytes);
  Put32(m_requestData.data() + 4, samples);
}

CDacChannelSettings* VX2OutputEngine::Prepare(int output, const char* trace) {
  CDacChannelSettings* record = unit.records[static_cast<size_t>(output)];
  if (record == nullptr) return nullptr;
  qlt::platform::Trace(trace);
  record->NormalizeDacSettings();
  return record;
}

recorder::OutputScale VX2OutputEngine::ScaleOf(int output) const {
  recorder::OutputScale scale;
  scale.output = output;
  scale.dacGain = unit.dacGain[static_cast<size_t>(output)];
  scale.dacOffset = unit.dacOffset[static_cast<size_t>(output)];
  scale.tableEntries = kTableEntries;
  scale.sinePointMs = 0.1;
  return scale;
}

namespace {
// A time in whole ms as a tone header word takes it, before truncation.
void ToneMs(float seconds, std::vector<double>& out) { out.push_back(static_cast<double>(seconds) * 1000.0); }
}  // namespace

DacOutputDescription VX2OutputEngine::Describe(int output) const {
  const CDacChannelSettings* record =
      output >= 0 && output < kOutputCount ? unit.records[static_cast<size_t>(output)] : nullptr;
  if (record == nullptr) return {};
  const DacChannelLimits& limits = record->m_limits;
  // The gain of an output that follows an input travels as a whole number in the high byte of
  // the word whose low byte names the output.
  const auto follow = [](std::vector<int32_t> waveforms) {
    DacRecordKind kind{std::move(waveforms),
                       "follow",
                       {{"follow gain", "x", 1.0, 255.0, 1.0,
                         [](const CDacChannelSettings& s, std::vector<double>& out) { out.push_back(s.m_followGain); },
                         [](CDacChannelSettings& s, double v) { s.m_followGain = static_cast<float>(v); }}}};
    return kind;
  };
  if (output == kS1 || output == kS2) {
    DacOutputDescription d =
        recorder::DescribeTableOutput(output == kS1 ? "S1" : "S2", ScaleOf(output), limits.m_bufferLength, limits.m_limitFlags);
    d.kinds.push_back(follow({kDacAnalogChannel, kDacAnalogChannelTtl}));
    return d;
  }
  // The digital pattern plays a table as the two-port recorder's does, of at most 2048 entries.
  if (output == kPattern) return recorder::DescribePatternOutput(kTableEntries, limits.m_minTimeStep);
  DacOutputDescription d;
  if (output == kHvs) {
    d.name = "HVS";
    d.constantLevel = false;
    // The header carries the code's factor in tenths (judged below, with codes 2 and 3): code
    // -1 is a tenth, code 4 a factor of 20 on the output's 50 us.
    d.timeUnit = DacOutputDescription::TimeUnits(-1, 4);
    const double capacity =
        static_cast<double>(std::min<size_t>(static_cast<size_t>(std::max(limits.m_bufferLength, 0)), kTableEntries));
    const auto tick = [](const CDacChannelSettings& s) {
      return static_cast<double>(s.GetTimeUnitFactor()) * static_cast<double>(s.m_limits.m_minTimeStep);
    };
    // The pulses a record asks for, judged before the entries they make.
    DacRecordKind table{{},
                        "table",
                        {recorder::TablePulses(static_cast<size_t>(capacity), limits.m_limitFlags),
                         recorder::StepTicks(static_cast<double>(kHvDurationMask))}};
    for (int32_t w = kDacPulse; w < kDacWaveformCount; ++w) table.waveforms.push_back(w);
    table.fields.push_back({"entries", "entries", 0.0, capacity, 1.0,
                            [tick](const CDacChannelSettings& s, std::vector<double>& out) {
                              size_t needed = 0;
                              BuildHvTable(s, tick(s), nullptr, needed);
                              out.push_back(static_cast<double>(needed));
                            },
                            [](CDacChannelSettings& s, double v) {
                              // Pulses of two entries (the pulse and its interval), and an odd
                              // count's last entry the closing hold: a table past the entries has
                              // no more pulses than they hold.
                              if (v < 0) throw std::length_error("a table of fewer than no entries");
                              const auto entries = static_cast<int64_t>(v);
                              s.m_waveform = kDacS1S2S3;
                              s.m_biphasic = false;
                              s.m_interval = 0.001f;
                              s.m_repeatDelay = entries % 2 != 0 ? 0.001f : 0.0f;
                              s.m_s2Count = 0;
                              s.m_s3Count = 0;
                              s.m_stepCount = static_cast<int32_t>(entries / 2);
                              s.m_pulseCount = static_cast<int32_t>(entries / 2);
                            }});
    table.fields.push_back({"repeat", "times", 0.0, 0xFFFF, 1.0,
                            [](const CDacChannelSettings& s, std::vector<double>& out) {
                              const bool oneStep =
                                  (s.m_waveform == kDacHvTrain || s.m_waveform == kDacHvTissue) && s.m_stepCount == 0;
                              if (!oneStep && s.m_waveform != kDacS1S2S3) out.push_back(s.m_repeatCount);
                            },
                            {}});
    // No record field holds the multiplier itself: it follows from the time unit code, whose
    // codes give a handful of factors.
    table.fields.push_back({"tick multiplier", "tenths", 1.0, 255.0, 1.0,
                            [](const CDacChannelSettings& s, std::vector<double>& out) {
                              out.push_back(static_cast<double>(s.GetTimeUnitFactor()) * 10.0);
                            },
                            {}});
    table.fields.push_back({"pause between extra pulses", "ticks", 0.0, 0xFFFF, 1.0,
                            [tick](const CDacChannelSettings& s, std::vector<double>& out) {
                              if (s.m_waveform != kDacS1S2S3) return;
                              if (s.m_s1s2Period > 0.0f && s.m_s2Count > 0)
                                out.push_back(static_cast<double>(s.m_s1s2Period) * 0.001 / tick(s));
                              if (s.m_s2s3Period > 0.0f && s.m_s3Count > 0)
                                out.push_back(static_cast<double>(s.m_s2s3Period) * 0.001 / tick(s));
                            },
                            // One extra pulse after an S1-S2 pause (ms) half a tick past `v` ticks.
                            [step = static_cast<double>(limits.m_minTimeStep)](CDacChannelSettings& s, double v) {
                              s.m_waveform = kDacS1S2S3;
                              s.m_s2Count = 1;
                              s.m_s1s2Period = static_cast<float>((v + 0.5) * step * 1000.0);
                            }});
    d.kinds.push_back(std::move(table));
  } else if (output == kEcgSim) {
    d.name = "Sim";
    d.constantLevel = false;
    // The segment is cut from the file at its own rate, whatever the record's time unit. The
    // output plays a simulator record only: any other would stop it.
    d.timeUnit = DacOutputDescription::TimeUnits(0, 0);
    d.namedKindsOnly = true;
    // The segment's byte count travels in 16 bits: 16383 samples of 4 bytes. A file that cannot
    // be read, declares no samples or no rate, or holds none gives a segment of 0. No record
    // field alone sets the count: it is the width at the rate of the simulator file the record
    // names, cut at the samples that file holds.
    d.kinds.push_back({{kDacSimulator},
                       "simulator",
                       {{"segment", "samples", 1.0, 0xFFFF / 4, 1.0,
                         [](const CDacChannelSettings& s, std::vector<double>& out) {
                           EcgSimWaveform wave;
                           out.push_back(static_cast<double>(EcgSimSegment(s, wave).count));
                         },
                         {}},
                        {"repeat", "times", 0.0, 0xFFFF, 1.0,
                         [](const CDacChannelSettings& s, std::vector<double>& out) { out.push_back(s.m_repeatCount); },
                         {}}}});
  } else if (output == kAudio) {
    d.name = "Audio";
    d.constantLevel = false;
    // Tone times go out in ms, whatever the record's time unit. The output plays a tone or
    // follows an input: any other record would switch it off.
    d.timeUnit = DacOutputDescription::TimeUnits(0, 0);
    d.namedKindsOnly = true;
    const auto ms = [](float CDacChannelSettings::*field) {
      return [field](const CDacChannelSettings& s, std::vector<double>& out) { ToneMs(s.*field, out); };
    };
    const auto setMs = [](float CDacChannelSettings::*field) {
      return [field](CDacChannelSettings& s, double v) { s.*field = static_cast<float>(v / 1000.0); };
    };
    const auto count = [](int32_t CDacChannelSettings::*field) {
      return [field](const CDacChannelSettings& s, std::vector<double>& out) { out.push_back(s.*field); };
    };
    d.kinds.push_back(follow({kDacAnalogChannel}));
    d.kinds.push_back(
        {{kDacAudio},
         "tone",
         {{"start delay", "ms", 0.0, 0xFFFF, 1.0, ms(&CDacChannelSettings::m_preTime), setMs(&CDacChannelSettings::m_preTime)},
          {"width", "ms", 0.0, 0xFFFF, 1.0, ms(&CDacChannelSettings::m_pulseWidth), setMs(&CDacChannelSettings::m_pulseWidth)},
          {"off time", "ms", 0.0, 0xFFFF, 1.0, ms(&CDacChannelSettings::m_offLevel), setMs(&CDacChannelSettings::m_offLevel)},
          {"pulses", "pulses", 0.0, 0xFFFF, 1.0, count(&CDacChannelSettings::m_pulseCount),
           [](CDacChannelSettings& s, double v) { s.m_pulseCount = static_cast<int32_t>(v); }},
          // A record gives its repeat count as its train count (NormalizeDacSettings copies it).
          {"repeat", "times", 0.0, 0xFFFF, 1.0, count(&CDacChannelSettings::m_repeatCount),
           [](CDacChannelSettings& s, double v) { s.m_trainCount = static_cast<int32_t>(v); }},
          {"frequency", "Hz", 100.0, 65500.0, 100.0,
           [](const CDacChannelSettings& s, std::vector<double>& out) { out.push_back(s.m_frequency); },
           [](CDacChannelSettings& s, double v) {
             // A tone's frequency is given, not derived from its width.
             s.m_optionBits |= CDacChannelSettings::kOptionFrequencyGiven;
             s.m_frequency = static_cast<float>(v);
           }},
          {"level", "dB", 0.0, 64.0, 1.0,
           [](const CDacChannelSettings& s, std::vector<double>& out) {
             out.push_back(s.m_amplitude);
             out.push_back(s.m_stopAmplitude);
           },
           [](CDacChannelSettings& s, double v) {
             s.m_amplitude = static_cast<float>(v);
             s.m_stopAmplitude = static_cast<float>(v);
           }}}});
  }
  return d;
}

VX2OutputEngine::EcgSegment VX2OutputEngine::EcgSimSegment(const CDacChannelSettings& s, EcgSimWaveform& wave) {
  EcgSegment seg;
  if (ReadEcgSimFile(wave, s.m_label) != qlt::kOk || wave.count <= 0 || wave.rate == 0) return seg;
  const double rate = static_cast<double>(wave.rate);
  const int64_t limit = std::min<int64_t>(wave.count, static_cast<int64_t>(wave.samples.size()));
  seg.first = std::clamp<int64_t>(qlt::SaturateWhole<int64_t>(rate * static_cast<double>(s.m_preTime)), 0, limit);
  const int64_t last = std::clamp<int64_t>(
      qlt::SaturateWhole<int64_t>(rate * static_cast<double>(s.m_pulseWidth) + static_cast<double>(seg.first)), 0, limit);
  seg.count = std::max<int64_t>(last - seg.first, 0);
  return seg;
}

int VX2OutputEngine::JudgeOutputs(uint32_t mask) const {
  qlt::FirstFailure status;
  for (int output : {kS1, kS2}) {
    const CDacChannelSettings* record = unit.records[static_cast<size_t>(output)];
    if (((mask >> output) & 1u) == 0 || record == nullptr) continue;
    CDacChannelSettings s = *record;
    s.NormalizeDacSettings();
    status.Add(recorder::RefuseUnplayable("CqltVX2Device::StartDacs", output, s, ScaleOf(output)));
  }
  return status.Status();
}

int VX2OutputEngine::StartDacs(uint32_t mask, int flag, bool loadOnly) {
  if (!m_link.IsOpen()) return qlt::kOk;
  uint16_t sent = 0;
  m_switchedBySend = 0;
  qlt::FirstFailure status;
  for (int output = 0; output < kOutputCount; ++output) {
    if (((mask >> output) & 1u) == 0 || unit.records[static_cast<size_t>(output)] == nullptr) continue;
    // An output whose record was refused or did not reach the unit whole is not fired: the
    // unit would play what it held before.
    if (const int r = SendDacParameters(output, flag, loadOnly, false); r != qlt::kOk) {
      status.Add(r);
      continue;
    }
    // The pattern's table fires with the others (the fire's bit 3); a constant byte or Off
    // plays without a fire.
    const int32_t waveform = unit.records[static_cast<size_t>(output)]->m_waveform;
    if (output != kPattern || (waveform != kDacOff && waveform != kDacConstant))
      sent |= static_cast<uint16_t>(1u << output);
  }
  // The outputs sent keep their parameters on the unit; a fire it missed leaves them silent,
  // and the next fire of the same records fires them without sending them again.
  // The fire is the switch of the outputs sent that did not switch on a step of their own (a
  // table, a tone); one that did (a level) plays its record whether or not the fire goes out.
  if (!loadOnly && sent != 0) {
    const bool fires = (sent & ~m_switchedBySend) != 0;
    status.Add(Checked(fires ? Fire(sent) : Command(kReqFire, 0, sent), "StartDacs", kReqFire, "fire"));
  }
  ForgetAnnounced();
  return status.Status();
}

void VX2OutputEngine::ForgetHeld() {
  // A record of no table kind matches no table record: each table output sends its table again.
  for (CDacChannelSettings& held : m_outputSettings) held.m_waveform = kDacOff;
  m_ecgSimFile.clear();
  m_ecgSimSegment = EcgSegment{};
  // The run of a send that did not go out whole did not reach the unit: it runs as before.
  m_simulatorRuns = m_simulatorRanBefore;
}

int VX2OutputEngine::StopDacs(uint32_t mask) {
  if (!m_link.IsOpen()) return qlt::kOk;
  if (mask == 0) return qlt::kOk;
  if ((mask & (1u << kEcgSim)) != 0) m_simulatorRuns = m_simulatorRanBefore = false;
  return Checked(Command(kReqStop, 0, static_cast<uint16_t>(mask & 0xFFFF)), "StopDacs", kReqStop, "stop outputs");
}

int VX2OutputEngine::SendDacParameters(int output, int flag, bool loadOnly, bool fire) {
  if (output >= 0 && output < kOutputCount) m_switchedBySend &= ~(1u << output);
  switch (output) {
    case kHvs: return SendHighVoltageStimParameters(loadOnly, fire);
    case kPattern: return SendDOUTParameters(loadOnly, fire);
    case kEcgSim: return SendECGSimParameters(loadOnly);
    case kAudio: return SendAudioParameters(loadOnly);
    case kS1:
    case kS2: break;
    default: return qlt::kOk;
  }
  CDacChannelSettings* record = Prepare(output, "CqltVX2Device::SendDacParameters \n");
  if (record == nullptr) return qlt::kOk;
  CDacChannelSettings& s = *record;
  // A record no table can play is refused before anything goes out: the output plays on what
  // it had, and the unit is not told of a table that would never come.
  const recorder::OutputScale scale = ScaleOf(output);
  if (const int r = recorder::RefuseUnplayable("CqltVX2Device::SendDacParameters", output, s, scale); r != qlt::kOk)
    return r;
  // Nothing the unit plays is changed before its display line was taken: a unit that misses
  // it refuses the record as it would refuse its table.
  const std::string line = OutputLabel(output) + s.DescribeDacSettings();
  if (!OpenSend(output, &line)) return RequestFailed(kSendOperation, kReqDisplay, "display line");

  const uint16_t index = static_cast<uint16_t>(output);
  // An output put in another mode no longer holds the table it had: the record it now holds
  // is this one, so that a table record afterwards is sent whole, never only fired.
  const auto holds = [this, output, &s] { m_outputSettings[static_cast<size_t>(output)] = s; };
  switch (s.m_waveform) {
    case kDacOff:
      holds();
      if (!SwitchMode(kModeOff, 0, output)) return RequestFailed(kSendOperation, kReqMode, "output off");
      return qlt::kOk;
    case kDacAnalogChannel:
    case kDacAnalogChannelTtl: {
      const uint16_t hold = scale.Code(s.m_limits, s.m_holdingLevel);
      holds();
      // Judged (Describe): the gain's whole part fits its byte. Its fraction stays out of the
      // low byte, which names the output.
      uint16_t gainIndex = static_cast<uint16_t>(static_cast<unsigned>(s.m_followGain) * 256u + unsigned(output));
      if (s.m_followGain > 1.0f || hold != 0) gainIndex |= 0x80;
      m_requestData[0] = s.m_waveform == kDacAnalogChannel ? kModeFollow : kModeFollowTtl;
      if (!Command(kReqFollowGain, hold, gainIndex)) return RequestFailed(kSendOperation, kReqFollowGain, "follow gain");
      if (!SwitchMode(m_requestData[0], static_cast<uint16_t>(s.m_followSource), output))
        return RequestFailed(kSendOperation, kReqMode, "follow mode");
      return qlt::kOk;
    }
    case kDacDifferential:
      holds();
      return Checked(SwitchMode(kModeDifferential, 0x7FFF, output), kSendOperation, kReqMode, "differential mode");
    case kDacConstant:
      holds();
      return Checked(SwitchMode(kModeConstant, scale.Code(s.m_limits, s.m_amplitude), output), kSendOperation,
                     kReqMode, "constant level");
    default:
      if (!loadOnly && s.CompareDacSettings(m_outputSettings[static_cast<size_t>(output)], nullptr) == 0) {
        if (fire && !Fire(static_cast<uint16_t>(1u << output))) return RequestFailed(kSendOperation, kReqFire, "fire");
        return qlt::kOk;
      }
      break;
  }

  // From here the unit's table is being replaced: until the new one plays whole the output
  // holds no record a later call could only fire.
  m_outputSettings[static_cast<size_t>(output)].m_waveform = kDacOff;
  if (!SetMode(kModeTable, 0x8000, index)) return RequestFailed(kSendOperation, kReqMode, "table mode");
  recorder::BuiltTable built;
  if (const int r = recorder::BuildAnalogTable(s, scale, m_tables[static_cast<size_t>(output)], built); r != qlt::kOk)
    return r;
  HighSpeedOutputHeader& hd = m_analogHeaders[static_cast<size_t>(output)];
  hd.startTicks = (static_cast<uint32_t>(built.header.startHigh) << 16) | built.header.startLow;
  hd.initialCode = built.header.initialCode;
  hd.entries = static_cast<uint32_t>(built.count);
  hd.repeatCount = built.header.repeatCount;
  hd.tickMultiplier = built.header.tickMultiplier;
  hd.holdCode = built.header.holdCode;
  return UploadAnalog(output, s, built.count, fire);
}

int VX2OutputEngine::UploadAnalog(int output, const CDacChannelSettings& s, size_t entries, bool fire) {
  const uint16_t index = static_cast<uint16_t>(output);
  uint8_t block[64];
  m_analogHeaders[static_cast<size_t>(output)].Write(block);
  if (!m_link.VendorOut(kReqHeader, 0, index, block, sizeof block))
    return RequestFailed(kSendOperation, kReqHeader, "table header");
  const size_t bytes = entries * 4;
  SetByteCounts(static_cast<uint32_t>(bytes), 0);
  const uint16_t tableIndex = static_cast<uint16_t>(output * 256 + 1);
  if (!Command(kReqBeginTable, static_cast<uint16_t>(entries), tableIndex))
    return RequestFailed(kSendOperation, kReqBeginTable, "table begin");
  m_link.Pause(10);
  const std::vector<uint8_t> wire = EntryBytes(m_tables[static_cast<size_t>(output)], entries);
  // A table the unit did not get whole is neither ended nor played; the next call uploads again
  // (the output's record is taken as sent only once the table plays; queued steps whose wait
  // ends with the call and that then did not all go out make the driver forget it, ForgetHeld).
  if (WriteBulkChunks(PaddedTableBytes(bytes), wire.data(), wire.size(), 10) != qlt::kOk) return qlt::kBulkWriteFailed;
  m_link.Pause(10);
  if (!Command(kReqEndTable, static_cast<uint16_t>(entries), tableIndex))
    return RequestFailed(kSendOperation, kReqEndTable, "table end");
  m_link.Pause(5);
  if (!SetMode(kModeTable, static_cast<uint16_t>(entries), index))
    return RequestFailed(kSendOperation, kReqMode, "table mode");
  m_outputSettings[static_cast<size_t>(output)] = s;
  if (fire) {
    m_link.Pause(5);
    // The table is on the unit: a fire it missed is sent alone by the next call.
    if (!Fire(static_cast<uint16_t>(1u << output))) return RequestFailed(kSendOperation, kReqFire, "fire");
  }
  return qlt::kOk;
}

size_t VX2OutputEngine::BuildHvTable(const CDacChannelSettings& s, double h,
                                     std::array<uint32_t, kTableEntries>* table, size_t& needed) {
  const size_t end = std::min<size_t>(static_cast<size_t>(std::max(s.m_limits.m_bufferLength, 0)), kTableEntries);
  // Every entry the record asks for is counted, also past the table's end, so that a judge can
  // refuse a table the output cannot hold; past kCountBound the count says enough.
  constexpr size_t kCountBound = size_t{1} << 20;
  size_t n = 0;
  needed = 0;
  const auto open = [&] { return needed < kCountBound; };
  const auto add = [&](uint32_t entry) {
    if (n == needed && n < end) {
      if (table != nullptr) (*table)[n] = entry;
      ++n;
    }
    ++needed;
  };
  const auto duration = [](uint64_t ticks) { return static_cast<uint32_t>(std::min<uint64_t>(ticks, kHvDurationMask)); };
  const auto pause = [&](uint64_t ticks) { add(duration(ticks)); };
  const bool positive = s.m_amplitude >= 0.0f;
  const auto stimulus = [&](bool pos, uint64_t ticks) { add(kHvStimulus | (pos ? kHvPositive : 0u) | duration(ticks)); };
  const uint64_t width = Ticks(s.m_pulseWidth, h);
  const uint64_t gap = Ticks(s.m_interval, h);
  // One pulse: W ticks of A's polarity, or two halves (A's polarity first) with `between` ticks
  // of no stimulus between them when not 0.
  const auto pulse = [&](uint64_t between) {
    if (!s.m_biphasic) {
      stimulus(positive, width);
      return;
    }
    stimulus(positive, width / 2);
    if (between != 0) pause(between);
    stimulus(!positive, width / 2);
  };

  switch (s.m_waveform) {
    case kDacBurstPacing: {
      double burstGap = s.m_interval;
      for (int32_t b = 0; b < s.m_trainCount && open(); ++b) {
        const int64_t pulses = qlt::SaturateCast<int64_t>(static_cast<double>(s.m_duration) /
                                                          (burstGap + static_cast<double>(s.m_pulseWidth)));
        const uint64_t gapTicks = Ticks(burstGap, h);
        for (int64_t p = 0; p < pulses && open(); ++p) {
          pulse(0);
          if (gapTicks != 0) pause(gapTicks);
        }
        burstGap += static_cast<double>(s.m_s2s3Period) / 1000.0;
      }
      break;
    }
    case kDacS1S2S3: {
      for (int32_t i = 0; i < s.m_stepCount && open(); ++i) {
        pulse(0);
        if (gap != 0) pause(gap);
      }
      const auto extra = [&](float periodMs, int32_t count, bool stepBack) {
        if (!(periodMs > 0.0f) || count <= 0) return;
        if (stepBack && needed > 0) {
          --needed;
          n = std::min(n, needed);
        }
        // Judged: the pause fits its 16 bits (Describe); one the judge carries as the last
        // whole tick stays there.
        const uint64_t between = std::min<uint64_t>(Ticks(static_cast<double>(periodMs) * 0.001, h), 0xFFFF);
        for (int32_t i = 0; i < count && open(); ++i) {
          if (between != 0) pause(between);
          pulse(0);
        }
      };
      extra(s.m_s1s2Period, s.m_s2Count, true);
      extra(s.m_s2s3Period, s.m_s3Count, false);
      break;
    }
    default: {
      const bool oneStep = (s.m_waveform == kDacHvTrain || s.m_waveform == kDacHvTissue) && s.m_stepCount == 0;
      const int32_t steps = oneStep ? 1 : s.m_stepCount;
      const uint64_t between = Ticks(static_cast<double>(s.m_s2s3Period), h * 1000.0);
      for (int32_t i = 0; i < steps && open(); ++i) {
        pulse(between);
        if (gap != 0) pause(gap);
      }
      break;
    }
  }
  uint64_t hold = Ticks(s.m_repeatDelay, h);
  while (hold > kHvLongestHold && open()) {
    add(kHvLongestHold);
    hold -= kHvLongestHold;
  }
  if (hold != 0) add(static_cast<uint32_t>(hold));
  return n;
}

int VX2OutputEngine::SendHighVoltageStimParameters(bool loadOnly, bool fire) {
  CDacChannelSettings* record = Prepare(kHvs, "CqltVX2Device::SendDacParameters \n");
  if (record == nullptr) return qlt::kOk;
  CDacChannelSettings& s = *record;
  const std::string line = OutputLabel(kHvs) + s.DescribeDacSettings();
  if (!OpenSend(kHvs, loadOnly ? &line : nullptr)) return RequestFailed(kSendOperation, kReqDisplay, "display line");
  HighVoltageHeader& hd = m_hvHeader;
  uint8_t block[64];

  if (s.m_waveform == kDacOff) {
    hd.amplitudeWord = 0;
    hd.waveformSet = 0;
    if (loadOnly || unit.usbFirmware < 9) {
      hd.Write(block);
      if (!m_link.VendorOut(kReqHeader, 20, kHvs, block, sizeof block))
        return RequestFailed(kSendOperation, kReqHeader, "stimulator header");
      m_link.Pause(10);
    }
    if (!SwitchMode(kModeOff, 0, kHvs)) return RequestFailed(kSendOperation, kReqMode, "output off");
    m_outputSettings[kHvs] = s;
    return qlt::kOk;
  }

  bool amplitudeChanged = false;
  const uint32_t diff = s.CompareDacSettings(m_outputSettings[kHvs], &amplitudeChanged);
  if (!loadOnly && diff == 0) {
    if (fire && !Fire(1u << kHvs)) return RequestFailed(kSendOperation, kReqFire, "fire");
    return qlt::kOk;
  }

  hvsCalibration = {113, 1020};
  hd.lowFullScale = hvsCalibration[0];
  hd.highFullScale = hvsCalibration[1];
  hd.amplitudeWord = HvsAmplitudeWord(s.m_amplitude, hvsCalibration[0], hvsCalibration[1]);
  hd.entries = 1;
  hd.waveformSet = 1;
  const float factor = s.GetTimeUnitFactor();
  hd.tickMultiplier10 = static_cast<uint8_t>(qlt::SaturateCast<uint32_t>(static_cast<double>(factor) * 10.0) & 0xFF);
  const double h = static_cast<double>(factor) * static_cast<double>(s.m_limits.m_minTimeStep);
  if (s.m_preTime < 0.0f) s.m_preTime = 0.0f;
  const uint32_t start = qlt::SaturateWhole<uint32_t>(static_cast<double>(s.m_preTime) / h);
  hd.startTicks = start == 0 ? 1 : start;
  const bool oneStep = (s.m_waveform == kDacHvTrain || s.m_waveform == kDacHvTissue) && s.m_stepCount == 0;
  int32_t repeat = oneStep ? 0 : s.m_repeatCount;
  if (s.m_waveform == kDacS1S2S3) repeat = 1;
  hd.repeatCount = static_cast<uint16_t>(repeat);
  size_t needed = 0;
  const size_t entries = BuildHvTable(s, h, &m_hvTable, needed);
  hd.entries = static_cast<uint16_t>(entries);

  // A change of the amplitude alone (the stop amplitude follows it; neither is in the table)
  // can skip the table and, on newer main controllers, the header; when anything else changed
  // too, both go out.
  constexpr uint32_t kAmplitudeFields = CDacChannelSettings::kDiffAmplitude | CDacChannelSettings::kDiffStopAmplitude;
  const bool amplitudeOnly = amplitudeChanged && !loadOnly && (diff & ~kAmplitudeFields) == 0;
  // From here what the unit holds is being replaced: until the record is on it whole, no later
  // call may take it as sent and only fire it.
  m_outputSettings[kHvs].m_waveform = kDacOff;
  if (!(amplitudeOnly && unit.hvsFirmware >= 2)) {
    const size_t bytes = entries * 4;
    SetByteCounts(static_cast<uint32_t>(bytes), 0);
    if (!Command(kReqBeginTable, static_cast<uint16_t>(entries), 0x201))
      return RequestFailed(kSendOperation, kReqBeginTable, "table begin");
    m_link.Pause(10);
    std::vector<uint8_t> wire(bytes);
    for (size_t i = 0; i < entries; ++i) Put32(&wire[4 * i], m_hvTable[i]);
    if (WriteBulkChunks(WholeChunkBytes(bytes), wire.data(), wire.size(), 20) != qlt::kOk) return qlt::kBulkWriteFailed;
    if (!Command(kReqEndTable, static_cast<uint16_t>(entries), 0x201))
      return RequestFailed(kSendOperation, kReqEndTable, "table end");
    m_link.Pause(1);
  }
  if (amplitudeOnly && unit.usbFirmware >= 9) {
    if (!SetMode(kModeTable, hd.amplitudeWord, kHvs)) return RequestFailed(kSendOperation, kReqMode, "amplitude");
  } else {
    hd.Write(block);
    if (!m_link.VendorOut(kReqHeader, 20, kHvs, block, sizeof block))
      return RequestFailed(kSendOperation, kReqHeader, "stimulator header");
  }
  m_link.Pause(10);
  m_outputSettings[kHvs] = s;
  // The record is on the unit: a fire it missed is sent alone by the next call.
  if (fire && unit.usbFirmware < 9 && !Fire(1u << kHvs)) return RequestFailed(kSendOperation, kReqFire, "fire");
  return qlt::kOk;
}

int VX2OutputEngine::SendDOUTParameters(bool loadOnly, bool fire) {
  CDacChannelSettings* record = Prepare(kPattern, "CqltVX2Device::SendDOUTParameters \n");
  if (record == nullptr) return qlt::kOk;
  CDacChannelSettings& s = *record;
  const uint16_t level = recorder::PatternCode(s.m_amplitude, false);
  if (s.m_waveform == kDacConstant && !loadOnly)
    return Checked(SwitchMode(kModeConstant, level, kPattern), kPatternOperation, kReqMode, "constant pattern");
  if (s.m_waveform == kDacOff)
    return Checked(SwitchMode(kModeOff, level, kPattern), kPatternOperation, kReqMode, "output off");
  recorder::BuiltTable built;
  recorder::BuildPatternTable(s, false, m_tables[kPattern], built, kTableEntries);
  DigitalPatternHeader& hd = m_patternHeader;
  hd.startTicks = (static_cast<uint32_t>(built.header.startHigh) << 16) | built.header.startLow;
  hd.initialPattern = built.header.initialCode;
  hd.entries = static_cast<uint16_t>(built.count);
  hd.repeatCount = built.header.repeatCount;
  hd.holdPattern = built.header.holdCode;
  hd.tickMultiplier = built.header.tickMultiplier;
  hd.custom = s.m_waveform == kDacCustomTimeVoltage ? 4 : 0;
  uint8_t block[16];
  hd.Write(block);
  if (!m_link.VendorOut(kReqHeader, 0, kPattern, block, sizeof block))
    return RequestFailed(kPatternOperation, kReqHeader, "pattern header");
  m_link.Pause(10);
  const size_t bytes = built.count * 4;
  SetByteCounts(static_cast<uint32_t>(bytes), 0);
  if (!Command(kReqBeginTable, static_cast<uint16_t>(built.count), 0x301))
    return RequestFailed(kPatternOperation, kReqBeginTable, "table begin");
  m_link.Pause(10);
  const std::vector<uint8_t> wire = EntryBytes(m_tables[kPattern], built.count);
  if (WriteBulkChunks(PaddedTableBytes(bytes), wire.data(), wire.size(), 20) != qlt::kOk) return qlt::kBulkWriteFailed;
  if (!Command(kReqEndTable, static_cast<uint16_t>(built.count), 0x301))
    return RequestFailed(kPatternOperation, kReqEndTable, "table end");
  if (fire && !Fire(8)) return RequestFailed(kPatternOperation, kReqFire, "fire");
  return qlt::kOk;
}

int VX2OutputEngine::SendECGSimParameters(bool loadOnly) {
  CDacChannelSettings* record = Prepare(kEcgSim, "CqltVX2Device::SendECGSimParameters \n");
  if (record == nullptr) return qlt::kOk;
  CDacChannelSettings& s = *record;
  m_simulatorRanBefore = m_simulatorRuns;
  if (s.m_waveform != kDacSimulator) {
    m_simulatorRuns = false;
    const bool stopped = Command(kReqStop, 0, 0x10);
    if (stopped) Switched(kEcgSim);
    return Checked(stopped, kSimulatorOperation, kReqStop, "simulator stop");
  }
  // Judged (Describe): the segment lies within the file and its byte count fits 16 bits. The
  // unit holds the segment last sent: a record that asks for another part of the same file
  // sends it again too.
  EcgSimWaveform wave;
  const EcgSegment seg = EcgSimSegment(s, wave);
  if (loadOnly || s.m_label != m_ecgSimFile || seg.first != m_ecgSimSegment.first ||
      seg.count != m_ecgSimSegment.count) {
    m_ecgSimFile = s.m_label;
    m_ecgSimSegment = seg;
    const int64_t count = std::min<int64_t>(seg.count, static_cast<int64_t>(wave.samples.size()) - seg.first);
    if (count > 0) {
      // A segment the unit did not take whole is neither ended nor run: the file is read and
      // sent again next time.
      m_ecgSimFile.clear();
      const size_t bytes = static_cast<size_t>(count) * 4;
      SetByteCounts(static_cast<uint32_t>(bytes), static_cast<uint32_t>(count));
      if (!Command(kReqBeginTable, static_cast<uint16_t>(bytes), 0x401))
        return RequestFailed(kSimulatorOperation, kReqBeginTable, "segment begin");
      m_link.Pause(20);
      std::vector<uint8_t> wire(bytes);
      for (int64_t i = 0; i < count; ++i)
        Put32(&wire[static_cast<size_t>(4 * i)], wave.samples[static_cast<size_t>(seg.first + i)]);
      if (const int r = WriteBulkChunks(WholeChunkBytes(bytes), wire.data(), wire.size(), 20); r != qlt::kOk) return r;
      if (!Command(kReqEndTable, static_cast<uint16_t>(bytes), 0x401))
        return RequestFailed(kSimulatorOperation, kReqEndTable, "segment end");
      // A running simulator plays the new segment from its end on: the run after it only starts
      // it again.
      if (m_simulatorRuns) Switched(kEcgSim);
      m_link.Pause(10);
      m_ecgSimFile = s.m_label;
    }
  }
  if (!Command(kReqRunSimulator, static_cast<uint16_t>(s.m_repeatCount), 1))
    return RequestFailed(kSimulatorOperation, kReqRunSimulator, "run simulator");
  if ((m_switchedBySend & (1u << kEcgSim)) == 0) Switched(kEcgSim);
  m_simulatorRuns = true;
  return qlt::kOk;
}

int VX2OutputEngine::SendAudioParameters(bool loadOnly) {
  CDacChannelSettings* record = Prepare(kAudio, "CqltVX2Device::SendAudioParameters \n");
  if (record == nullptr) return qlt::kOk;
  CDacChannelSettings& s = *record;
  // The tone table is sent again only for a record that differs from the one the output last
  // played from a table: a record of another kind (or a tone of its own) takes its place.
  if (s.m_waveform != kDacAudio) m_outputSettings[kAudio] = s;
  if (s.m_waveform == kDacAnalogChannel) {
    m_requestData[0] = kModeFollow;
    if (unit.usbFirmware >= 17) {
      // Judged (Describe): the gain's whole part fits its byte, the low byte names the output.
      const uint16_t gainIndex = static_cast<uint16_t>(static_cast<unsigned>(s.m_followGain) * 256u + unsigned(kAudio));
      if (!Command(kReqFollowGain, 0, gainIndex | 0x80)) return RequestFailed(kAudioOperation, kReqFollowGain, "follow gain");
      m_link.Pause(2);
    }
    return Checked(SwitchMode(kModeFollow, static_cast<uint16_t>(s.m_followSource), kAudio), kAudioOperation,
                   kReqMode, "follow mode");
  }
  if (s.m_waveform != kDacAudio)
    return Checked(SwitchMode(kModeOff, static_cast<uint16_t>(s.m_followSource), kAudio), kAudioOperation, kReqMode,
                   "output off");
  const int f = AudioFrequency(s.m_frequency);
  s.m_frequency = static_cast<float>(f);
  AudioToneHeader& hd = m_toneHeader;
  hd.startDelayMs = qlt::SaturateWhole<uint16_t>(static_cast<double>(s.m_preTime) * 1000.0);
  hd.pulseCount = qlt::ClampTo<uint16_t>(s.m_pulseCount);
  hd.widthMs = qlt::SaturateWhole<uint16_t>(static_cast<double>(s.m_pulseWidth) * 1000.0);
  hd.offMs = qlt::SaturateWhole<uint16_t>(static_cast<double>(s.m_offLevel) * 1000.0);
  hd.repeatCount = qlt::ClampTo<uint16_t>(s.m_repeatCount);
  hd.frequency = qlt::ClampTo<uint16_t>(f);
  hd.level = qlt::SaturateCast<int8_t>(static_cast<double>(s.m_amplitude) - 60.0);
  hd.level2 = qlt::SaturateCast<int8_t>(static_cast<double>(s.m_stopAmplitude) - 60.0);
  if (f <= 4800 && 48000 % f == 0) {
    hd.toneMode = kToneStandard;
    hd.toneArg = static_cast<uint8_t>(f / 100);
    m_outputSettings[kAudio] = s;
  } else {
    hd.toneMode = kToneTable;
    hd.toneArg = 1;
    if (s.CompareDacSettings(m_outputSettings[kAudio], nullptr) != 0) {
      // Until the new table is on the unit whole, no record is taken as its table.
      m_outputSettings[kAudio].m_waveform = kDacOff;
      m_toneCount = static_cast<uint16_t>(std::min<int>(48000 / f, static_cast<int>(kToneSamples)));
      m_toneSamples.fill(0);
      for (int i = 0; i < m_toneCount; ++i)
        m_toneSamples[static_cast<size_t>(i)] = static_cast<int16_t>(std::trunc(std::sin(i * 6.28318 / m_toneCount) * 30000.0));
      const uint32_t bytes = m_toneCount * 2u;
      SetByteCounts(bytes, 0);
      if (!Command(kReqBeginTable, static_cast<uint16_t>(bytes), 0x501))
        return RequestFailed(kAudioOperation, kReqBeginTable, "tone table begin");
      m_link.Pause(1);
      uint8_t wire[kToneSamples * 2];
      for (size_t i = 0; i < kToneSamples; ++i) Put16(&wire[2 * i], static_cast<uint16_t>(m_toneSamples[i]));
      if (WriteBulkChunks(kChunkBytes, wire, sizeof wire, 10) != qlt::kOk) return qlt::kBulkWriteFailed;
      if (!Command(kReqEndTable, static_cast<uint16_t>(bytes), 0x501))
        return RequestFailed(kAudioOperation, kReqEndTable, "tone table end");
      m_link.Pause(1);
      m_outputSettings[kAudio] = s;
    }
  }
  if (loadOnly && (unit.outputActiveMask & (1u << kAudio)) == 0) hd.toneMode = kToneLoadOnly;
  uint8_t block[64];
  hd.Write(block);
  for (size_t i = 0; i < 24; ++i) Put16(&block[16 + 2 * i], static_cast<uint16_t>(m_toneSamples[i]));
  if (!m_link.VendorOut(kReqHeader, 0, kAudio, block, sizeof block))
    return RequestFailed(kAudioOperation, kReqHeader, "tone header");
  m_link.Pause(1);
  return qlt::kOk;
}

int VX2OutputEngine::ApplyKnob(const uint8_t status[16], uint8_t knobAssignment, bool& notify) {
  notify = false;
  const int target = knobAssignment & 0x0F;
  if (target == 0) return 0;
  const bool resend = (status[0] & 0x40) != 0;
  float d = static_cast<float>(static_cast<int>(status[2]) - 100);
  if (d == 0.0f && !resend) return 0;
  static constexpr float kSteps[5] = {0.001f, 0.01f, 0.1f, 1.0f, 10.0f};
  const int stepCode = knobAssignment >> 4;
  if (stepCode > 4 || target > 6) return 0;
  d *= kSteps[stepCode];
  const int output = (target - 1) / 2;
  CDacChannelSettings* record = unit.records[static_cast<size_t>(output)];
  if (record == nullptr) return 0;
  CDacChannelSettings& s = *record;
  s.NormalizeDacSettings();
  if (target % 2 == 1) {
    s.m_amplitude = std::max(std::min(s.m_amplitude + d, s.m_limits.m_maxLevel), s.m_limits.m_minLevel);
  } else {
    const int32_t count = qlt::SaturateCast<int32_t>(static_cast<double>(s.m_pulseCount) + static_cast<double>(d));
    s.m_pulseCount = std::max(std::min(count, s.m_limits.m_maxPulses), 0);
  }
  // The step is the unit's own (its knob): the record follows it whether or not the unit then
  // takes the display line or the record sent back, and the host is told of the change; a
  // request it missed makes that request's status the result (traced).
  int result = 1;
  if (d != 0.0f) {
    notify = true;
    if (!Display(0, OutputLabel(output) + s.DescribeDacSettings()))
      result = RequestFailed("PollDeviceStatus", kReqDisplay, "display line");
  }
  if (resend) {
    if (const int r = SendDacParameters(output, 0, false, true); r != qlt::kOk && result == 1) result = r;
  }
  return result;
}

}  // namespace vx2
