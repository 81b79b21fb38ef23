#include "qltBase/devices/olddialect/Qlt724Device.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "platform/Clock.h"
#include "platform/Trace.h"
#include "qltBase/devices/classic/OutputChangeWords.h"
#include "util/Saturate.h"
#include "util/Status.h"
#include "util/Text.h"

namespace {

constexpr const char* kClass = "CQlt724Device";

void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v & 0xFF);
  p[1] = static_cast<uint8_t>(v >> 8);
}

bool Refuse(const std::string& why) {
  qlt::platform::Trace(std::string(kClass) + "::StartDacs: " + why + "\n");
  return false;
}

}  // namespace

// ---- Channel table ----

void CQlt724Device::BuildChannelTable(int model) {
  if (!IsFamilyModel(model)) return;
  SetUnitTable({model == 3 ? "QLT724" : "QLT624", model == 3 ? 100000.0f : 10000.0f, 1000.0f, 1000.0f, true, 0, 0});

  const auto spec = [](float range, int code) { return BipolarMode(range, 65535.0f, code); };
  struct Mode {
    ChannelModeSpec spec;
    const char* units;
    const char* label;
  };
  const Mode plain{spec(5.0f, 3), "Volts", "BNC"};
  const Mode bands[3] = {{spec(0.005f, 2), "mV", "0.3-35Hz"},
                         {spec(0.005f, 1), "mV", "0.03-150Hz"},
                         {spec(0.005f, 0), "mV", "3-10KHz"}};
  const Mode digitalByte{spec(5.0f, 0), "Volts", "DIN8"};
  const auto add = [](CHardwareChannel& ch, const Mode& m) {
    ch.AddMode(m.spec, qlt::Tr(m.units), qlt::Tr(m.label), -1, -1, 0, 0);
  };

  const int fourModes = 4;
  const int oneMode = 1;
  const int noAux = 0;
  m_analogChannels.resize(4);
  for (size_t i = 0; i < 4; ++i) {
    CAnalogInChannel& ch = m_analogChannels[i];
    ch.ClearModes(i < 2 ? &fourModes : &oneMode, &noAux);
    if (i >= 2) {
      add(ch, digitalByte);
      continue;
    }
    add(ch, plain);
    if (i == 0 || model == 3)
      for (const Mode& m : bands) add(ch, m);
  }

  const ChannelModeSpec output = BipolarMode(5.0f, 4096.0f);
  m_dacChannels.resize(1);
  CDacChannel& dac = m_dacChannels[0];
  dac.ClearModes(&oneMode, &noAux);
  dac.AddMode(output, qlt::Tr("Volts"), qlt::Tr("Record"), -1, -1, 0, 0);
  dac.SetLimits(DacChannelLimits{0.65f, -5.0f, 5.0f, 0.01f, 15, 0.00001f, 0.65f, 6.5f, 250, 0.65f, 32, 543, 6});
  m_digInChannels.clear();

  m_scanChannelWord = 1;
  m_scanDelay = 21;
}

// ---- Initialisation ----

qlt::CheckedStatus CQlt724Device::InitializeDevice() {
  TraceEntered(kClass, "InitializeDevice");
  m_firmwareRevision = 0;
  ReopenForInitialization(false);
  if (!IsFamilyModel(m_model)) return RejectUnit();
  BuildChannelTable(m_model);
  // A unit that does not take its stop may still be streaming: its identity is not read.
  if (Stop() != qlt::kOk) return IdentityUnreadable();
  qlt::platform::SleepMs(10);
  if (!ReadInformationBlock()) return IdentityUnreadable();
  return qlt::kOk;  // the link stays open
}

// ---- Start ----

int CQlt724Device::StartScan(bool fire) {
  const uint32_t analog = EnabledAnalogWord(4);
  if (!SendScanList(ScanList(kScanRow, 4, analog), false))
    return RequestFailed(kClass, "StartAcquisition", kReqScanListLow, "scan list");
  ComputeScanTimer(static_cast<int>(std::popcount(analog)), m_enabledMask.test(64));
  if (!SendScanTimer(m_scanDelay, m_scanChannelWord))
    return RequestFailed(kClass, "StartAcquisition", kReqScanTimer, "scan timer");
  // A record the output cannot play is not played (traced); a request the unit misses stops the start.
  if (fire)
    if (const int r = StartDacs(1, 1, false); r == qlt::kRequestFailed || r == qlt::kBulkWriteFailed) return r;
  if (!OutRequest(kReqStartStream, 21, 1)) return RequestFailed(kClass, "StartAcquisition", kReqStartStream, "start");
  return qlt::kOk;
}

qlt::CheckedStatus CQlt724Device::StartAcquisition(bool fire) {
  TraceEntered(kClass, "StartAcquisition");
  TraceEntered(kClass, "SetInputMode");
  if (m_analogChannels.size() < 2) return qlt::kInvalidMode;
  int codes[2] = {0, 0};
  for (size_t i = 0; i < 2; ++i) {
    const CAnalogInChannel& ch = m_analogChannels[i];
    if (ch.m_modeIndex < 0 || static_cast<size_t>(ch.m_modeIndex) >= ch.m_modes.size()) return qlt::kInvalidMode;
    codes[i] = ch.m_modes[static_cast<size_t>(ch.m_modeIndex)].m_settingCode;
  }
  if (!OutRequest(kReqInputModes, 0, static_cast<uint16_t>(codes[1] * 4 + codes[0])))
    return RequestFailed(kClass, "StartAcquisition", kReqInputModes, "input modes");
  if (const int r = StartScan(fire); r != qlt::kOk) return r;

  // Two hardware scans; the unit's first two scans are dropped.
  const uint32_t b = static_cast<uint32_t>(m_numEnabled) * 2 * 2;
  m_bytesPerSecond = qlt::ClampTo<int32_t>(int64_t(b) * HardwareScanRate());
  const int r = m_usb.StartRecordingDataFromDevice(m_bytesPerSecond, 0);
  qlt::platform::SleepMs(1);
  if (r != qlt::kOk) {
    (void)Stop();  // the start's failure is the status; a stop the unit misses is traced
    return r;
  }
  // Up to 0.99 s for them, going on as soon as they are in.
  bool discarded = false;
  if (b > 0 && m_usb.WaitForBytes(int64_t(b), 990000)) {
    uint8_t drop[64];
    discarded = m_usb.CopyScansFromRing(drop, sizeof drop, b, 1).scans == 1;
  }
  qlt::platform::Trace("CQlt724Device::StartAcquisition: Bytes Read\n");
  if (!discarded) {
    TraceFailure(kClass, "StartAcquisition", "the unit sent no scan within 0.99 s of its start");
    (void)Stop();  // the start's failure is the status; a stop the unit misses is traced
    return qlt::kNoReadYet;
  }
  return qlt::kOk;
}

qlt::CheckedStatus CQlt724Device::ReadData(float* out, int capacity, int* numScans, int*, int* keepWaiting, std::string*) {
  StimWordRule rule;
  rule.keepBits = 0x7FFF;  // the read-back's flag bit; the 724 reports no marks
  return ReadScans(out, capacity, numScans, keepWaiting, WordKind::kU16, &rule);
}

// ---- Stimulator ----

uint16_t CQlt724Device::LevelCode(double level) {
  // The nearest code as the unit plays it (2048 is 0 V, 409.5 codes per volt): a code truncated
  // from (level + 5) x 409.5 played up to a code and a half below the level asked, and 0 V as
  // 2047. Judged levels lie within +-5 V, where the bound moves +5 V by half a code at most.
  const int code = qlt::SaturateCast<int>(std::round(kZeroVoltLevel + level * 409.5));
  return static_cast<uint16_t>(std::clamp(code, 0, 0xFFF));
}

uint16_t CQlt724Device::DurationCode(float duration) {
  if (duration == kLongestSegment) return 0;
  // A code within single-precision rounding below a whole code is that code, as described.
  return static_cast<uint16_t>(qlt::SaturateWhole<int64_t>(duration * 100000.0f + 257.0f) & 0xFFFF);
}

bool CQlt724Device::BuildTable(CDacChannelSettings& s, Table& t) {
  for (Segment& seg : t.segments) seg = {s.m_holdingLevel, kLongestSegment};
  t.count = 1;
  const float A = s.m_amplitude;
  const float W = s.m_pulseWidth;
  const float I = s.m_interval;
  const float L = kLongestSegment;
  int k = 0;  // next segment
  const auto put = [&t, &k](float level, float duration) {
    if (k < static_cast<int>(kSegments)) t.segments[size_t(k)] = {level, duration};
    ++k;
  };
  switch (s.m_waveform) {
    case kDacPulse: {
      const int w = qlt::SaturateCast<int>(W / L);
      const int i = qlt::SaturateCast<int>(I / L);
      int last;
      if (!s.m_biphasic) {
        if (int64_t(w) + 2 + i >= int64_t(kSegments)) return Refuse("pulse does not fit the segment table");
        for (int j = 0; j < w; ++j) put(A, L);
        put(A, W - static_cast<float>(w) * L);
        last = w;
      } else {
        const int h = w / 2;
        if (int64_t(i) + 2 * (int64_t(h) + 1) >= int64_t(kSegments))
          return Refuse("pulse does not fit the segment table");
        for (int j = 0; j < h; ++j) put(A, L);
        put(A, W / 2.0f - static_cast<float>(h) * L);
        for (int j = 0; j < h; ++j) put(-A, L);
        put(-A, W / 2.0f - static_cast<float>(h) * L);
        last = 2 * h + 1;
      }
      k = last + 1;
      for (int j = 0; j < i; ++j) put(s.m_offLevel, L);
      put(s.m_holdingLevel, I - static_cast<float>(i) * L);
      t.count = last + i + 2;
      break;
    }
    case kDacTrain:
    case kDacStep: {
      const int N = s.m_pulseCount;
      const float step = N > 0 ? (s.m_stopAmplitude - A) / static_cast<float>(N) : 0.0f;
      for (int p = 0; p < N; ++p) {
        const float level = A + static_cast<float>(p) * step;
        if (!s.m_biphasic) {
          put(level, W);
        } else {
          put(level, W / 2.0f);
          put(-level, W / 2.0f);
        }
        if (I > 0.0f) put(s.m_offLevel, I);
      }
      const float D = s.m_repeatDelay;
      const int d = qlt::SaturateCast<int>(D / L);
      if (int64_t(d) + k < 31) {
        for (int j = 0; j < d; ++j) put(s.m_holdingLevel, L);
        put(s.m_holdingLevel, D - static_cast<float>(d) * L);
        t.count = k;
      } else {
        t.count = static_cast<int>(kSegments);
      }
      break;
    }
    case kDacCustomTimeVoltage: {
      const size_t pairs = s.m_customPoints.size() / 2;
      // Judged (DescribeDacOutput): at most 32 segments, each within its duration code
      // and level code: the bounds below change nothing.
      for (size_t j = 0; j < pairs && j < kSegments; ++j)
        t.segments[j] = {std::clamp(s.m_customPoints[2 * j + 1], -5.0f, 5.0f),
                         std::min(s.m_customPoints[2 * j], L)};
      t.count = static_cast<int>(std::min(pairs, kSegments));
      break;
    }
    default:
      break;
  }
  return true;
}

std::array<uint8_t, CQlt724Device::kTableBytes> CQlt724Device::EncodeTable(const Table& table) {
  std::array<uint8_t, kTableBytes> bytes{};
  for (size_t j = 0; j < kSegments; ++j) {
    PutU16(&bytes[4 * j], LevelCode(table.segments[j].level));
    PutU16(&bytes[4 * j + 2], DurationCode(table.segments[j].duration));
  }
  return bytes;
}

DacOutputDescription CQlt724Device::DescribeDacOutput(size_t) const {
  DacOutputDescription d;
  d.name = "Output 1";
  // Durations go out in fixed 10 us codes, whatever the record's time unit.
  d.timeUnit = DacOutputDescription::TimeUnits(0, 0);
  // Durations go out as 10 us codes offset by 257 in 16 bits; code 0 is the longest segment.
  // A code within single-precision rounding below a whole code goes out as that code.
  const auto code = [](float seconds) {
    const double c = seconds * 100000.0f + 257.0f;
    const double whole = std::ceil(c);
    return whole != c && whole - c <= std::abs(c) * 0x1p-21 ? whole : c;
  };
  // A time half a code past `v`, so that the code survives rounding.
  const auto seconds = [](double v) { return static_cast<float>((v - 257.0 + 0.5) / 100000.0); };
  DacWireField start{"start delay", "code", 257.0, 0xFFFF, 1.0,
                     [code](const CDacChannelSettings& s, std::vector<double>& out) { out.push_back(code(s.m_preTime)); },
                     [seconds](CDacChannelSettings& s, double v) { s.m_preTime = seconds(v); }};
  DacWireField repeat{"repeat", "times", 0.0, 255.0, 1.0,
                      [](const CDacChannelSettings& s, std::vector<double>& out) { out.push_back(s.m_repeatCount); },
                      // A record gives its repeat count as its train count, a pulse record as its
                      // pulse count (NormalizeDacSettings copies it).
                      [](CDacChannelSettings& s, double v) {
                        s.m_trainCount = static_cast<int32_t>(v);
                        if (s.m_waveform == kDacPulse) s.m_pulseCount = static_cast<int32_t>(v);
                      }};
  DacWireField segments{"segments", "segments", 0.0, static_cast<double>(kSegments), 1.0,
                        [](const CDacChannelSettings& s, std::vector<double>& out) {
                          out.push_back(static_cast<double>(s.m_customPoints.size() / 2));
                        },
                        [](CDacChannelSettings& s, double v) {
                          s.m_customPoints.clear();
                          for (int64_t i = 0; i < static_cast<int64_t>(v); ++i)
                            s.m_customPoints.insert(s.m_customPoints.end(), {0.01f, static_cast<float>(i % 3)});
                        }};
  DacWireField duration{"segment duration", "code", 257.0, 0xFFFF, 1.0,
                        [code](const CDacChannelSettings& s, std::vector<double>& out) {
                          for (size_t j = 0; j + 1 < s.m_customPoints.size(); j += 2)
                            if (s.m_customPoints[j] != kLongestSegment) out.push_back(code(s.m_customPoints[j]));
                        },
                        [seconds](CDacChannelSettings& s, double v) { s.m_customPoints = {seconds(v), 1.0f}; }};
  DacWireField level{"segment level", "code", 0.0, 0xFFF, 1.0,
                     [](const CDacChannelSettings& s, std::vector<double>& out) {
                       for (size_t j = 1; j < s.m_customPoints.size(); j += 2)
                         out.push_back(kZeroVoltLevel + static_cast<double>(s.m_customPoints[j]) * 409.5);
                     },
                     // Levels go out as the nearest code.
                     [](CDacChannelSettings& s, double v) {
                       s.m_customPoints = {0.01f, static_cast<float>((v - kZeroVoltLevel) / 409.5)};
                     }};
  DacWireField pulses{"pulses", "pulses", 0.0, static_cast<double>(kMaxTrainPulses), 1.0,
                      [](const CDacChannelSettings& s, std::vector<double>& out) {
                        if (!s.m_biphasic) out.push_back(s.m_pulseCount);
                      },
                      // Pulses of 1 V falling towards 0 V, so that each shows on the wire apart
                      // from the gaps and the delay at 0 V.
                      [](CDacChannelSettings& s, double v) {
                        s.m_biphasic = false;
                        s.m_amplitude = 1.0f;
                        s.m_pulseCount = static_cast<int32_t>(v);
                      }};
  // A biphasic pulse takes two segments.
  DacWireField biphasic{"biphasic pulses", "pulses", 0.0, static_cast<double>(kMaxBiphasicTrainPulses), 1.0,
                        [](const CDacChannelSettings& s, std::vector<double>& out) {
                          if (s.m_biphasic) out.push_back(s.m_pulseCount);
                        },
                        [](CDacChannelSettings& s, double v) {
                          s.m_biphasic = true;
                          s.m_amplitude = 1.0f;
                          s.m_pulseCount = static_cast<int32_t>(v);
                        }};
  // The durations BuildTable gives a pulse or train that are not whole longest segments: what
  // is left of a width, interval or repeat delay after its longest segments, or a train's
  // width and interval whole; past the last code they would wrap to a short segment.
  DacWireField pieces{"segment duration", "code", 257.0, 0xFFFF, 1.0,
                      [code](const CDacChannelSettings& s, std::vector<double>& out) {
                        const float L = kLongestSegment;
                        const float W = s.m_pulseWidth;
                        const float I = s.m_interval;
                        if (s.m_waveform == kDacPulse) {
                          const int w = qlt::SaturateCast<int>(W / L);
                          const int i = qlt::SaturateCast<int>(I / L);
                          out.push_back(code(s.m_biphasic ? W / 2.0f - static_cast<float>(w / 2) * L
                                                          : W - static_cast<float>(w) * L));
                          out.push_back(code(I - static_cast<float>(i) * L));
                          return;
                        }
                        out.push_back(code(s.m_biphasic ? W / 2.0f : W));
                        if (I > 0.0f) out.push_back(code(I));
                        const int d = qlt::SaturateCast<int>(s.m_repeatDelay / L);
                        out.push_back(code(s.m_repeatDelay - static_cast<float>(d) * L));
                      },
                      [seconds](CDacChannelSettings& s, double v) { s.m_pulseWidth = seconds(v); }};
  d.kinds.push_back({{kDacCustomTimeVoltage}, "custom segments", {segments, duration, level, repeat, start}});
  d.kinds.push_back({{kDacTrain, kDacStep}, "train", {pulses, biphasic, repeat, start, pieces}});
  d.kinds.push_back({{kDacPulse}, "pulse", {repeat, start, pieces}});
  // A constant level goes out as the output's level request. The segment table is built for
  // the kinds above only: any other would play an empty table.
  d.kinds.push_back({{kDacConstant}, "constant level", {}});
  d.namedKindsOnly = true;
  return d;
}

qlt::CheckedStatus CQlt724Device::StartDacs(uint32_t mask, int, bool loadOnly) {
  // Only output 0 exists: a mask without it plays nothing; a load-only call judges only.
  if ((mask & 1u) == 0 || m_dacChannels.empty()) return qlt::kOk;
  if (!m_usb.IsOpen())
    if (const int r = ClosedLinkStatus(); r != qlt::kOk) return r;
  if (!m_usb.IsOpen() || loadOnly) return JudgeDacOutputs(mask & 1u);
  CDacChannelSettings& s = m_dacChannels[0].m_settings;
  // A record its table cannot carry is refused as asked, never cut or wrapped to what fits:
  // the pulse count as asked (the record's limits would lower it), then every field.
  if (s.m_waveform == kDacTrain || s.m_waveform == kDacStep) {
    const int most = s.m_biphasic ? kMaxBiphasicTrainPulses : kMaxTrainPulses;
    if (s.m_pulseCount > most) {
      Refuse(qlt::FormatC("pulse count %d does not fit the segment table (at most %d)", int(s.m_pulseCount), most));
      return qlt::kNotSupported;
    }
  }
  s.NormalizeDacSettings();
  if (JudgeDacRecord(0, s, "not played") != qlt::kOk) return qlt::kNotSupported;
  s.NormalizeDacSettings();
  if (s.m_waveform == kDacOff) {
    if (!OutRequest(kReqOutput1Level, kZeroVoltLevel, 0))
      return RequestFailed(kClass, "StartDacs", kReqOutput1Level, "output level");
    return qlt::kOk;
  }
  if (s.m_waveform == kDacConstant) {
    if (!OutRequest(kReqOutput1Level, LevelCode(s.m_amplitude), 0))
      return RequestFailed(kClass, "StartDacs", kReqOutput1Level, "output level");
    return qlt::kOk;
  }
  Table table;
  if (!BuildTable(s, table)) return qlt::kNotSupported;
  const auto bytes = EncodeTable(table);
  if (!m_usb.UsbDataWritePipe(kTableBytes, bytes.data())) return qlt::kBulkWriteFailed;
  const uint16_t value = static_cast<uint16_t>((int64_t(s.m_repeatCount) * 256 + table.count) & 0xFFFF);
  const uint16_t pre = static_cast<uint16_t>(qlt::SaturateWhole<int64_t>(s.m_preTime * 100000.0f + 257.0f) & 0xFFFF);
  // The start plays the table just sent: the link sends it behind the table.
  if (!OutRequest(kReqWaveStart, value, pre)) return RequestFailed(kClass, "StartDacs", kReqWaveStart, "waveform start");
  return qlt::kOk;
}

qlt::CheckedStatus CQlt724Device::StopDacs(uint32_t) {
  if (!OutRequest(kReqOutput1Level, kZeroVoltLevel, 0))
    return RequestFailed(kClass, "StopDacs", kReqOutput1Level, "output level");
  return qlt::kOk;
}

qlt::CheckedStatus CQlt724Device::ChangeOutputSetting(const OutputChangeRequest& request) {
  qlt::platform::Trace("CQlt724Device::ChangeOutputSetting\n");
  if (m_dacChannels.empty()) return qlt::kOk;
  const uint32_t step = OutputChangeWords::StepMask(request, m_firstDacIndex);
  if (step == 0) return qlt::kOk;
  // A step past the output's limits is refused: the record stays as it was, nothing is fired.
  int refused = qlt::kOk;
  const int r = ChangeDacRecord(0, [step](CDacChannelSettings& s) { return s.StepDacSettings(step); }, &refused);
  if (refused != qlt::kOk) return refused;
  if (r > 0) return StartDacs(1, 1, false);
  if (r < 0) return StopDacs(1);
  return qlt::kOk;
}

qlt::CheckedStatus CQlt724Device::SetDigitalOutputs(uint32_t) { return qlt::kNotSupported; }

// ---- Stop, pause, resume ----

qlt::CheckedBool CQlt724Device::SendStopRequest() {
  // The scan timer request stops the scans, then the output goes to 0 V: the stop holds only
  // when the unit took both.
  const bool stopped = InRequest(kReqScanTimer, 100, 1);
  if (!stopped) (void)RequestFailed(kClass, "Stop", kReqScanTimer, "scan timer");
  qlt::platform::SleepMs(5);
  return StopDacs(1) == qlt::kOk && stopped;
}

qlt::CheckedStatus CQlt724Device::Stop() {
  TraceEntered(kClass, "Stop");
  return StopSequence();
}

qlt::CheckedStatus CQlt724Device::StopRecording() {
  TraceEntered(kClass, "Stop");
  m_usb.Stop();
  qlt::platform::SleepMs(10);
  if (m_usb.OpenOrLost() && !InRequest(kReqScanTimer, 100, 1))
    return RequestFailed(kClass, "StopRecording", kReqScanTimer, "scan timer");
  return qlt::kOk;
}

qlt::CheckedStatus CQlt724Device::PauseSampling() {
  if (!m_usb.IsOpen()) return ClosedLinkStatus();
  m_usb.PauseStream();
  qlt::platform::SleepMs(100);
  if (!SendScanTimer(m_scanDelay, m_scanChannelWord)) return qlt::kRequestFailed;
  qlt::platform::SleepMs(50);
  return qlt::kOk;
}

qlt::CheckedStatus CQlt724Device::ResumeSampling() {
  if (!m_usb.IsOpen()) return qlt::kNoUnit;
  qlt::platform::SleepMs(10);
  if (const int r = StartDacs(1, 1, false); r == qlt::kRequestFailed || r == qlt::kBulkWriteFailed) return r;
  qlt::platform::SleepMs(10);
  // The output was reloaded just now; the scan starts without firing it a second time.
  if (StartScan(false) != qlt::kOk) return qlt::kNoUnit;
  return ResumeSequence();
}
