/*
 * Drives the four-input recorders UWK910 and 914. InitializeDevice first measures each input's
 * zero offset with the inputs shorted, and BuildChannelTable then shifts each channel's 20 V span
 * by that offset. Before a start, TimerFor picks a clock and a 16-bit period for the total word
 * rate. ComputeStartValues packs these into the start request's code and reload fields, which
 * PreStartSetup hands to HoldStart and SendChannelRequest sends again. Stopping sets the digital
 * outputs to 0, waits, and sends the pause request.
 */
#include "qltBase/devices/uwk/UWKDevice.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "platform/Clock.h"
#include "util/Saturate.h"
#include "util/Status.h"
#include "util/Text.h"

// ---- Channel table ----

void CUWKDevice::BuildChannelTable(int model) {
  // The firmware revision is reset before the model check, so a rejected unit leaves it at 0.
  m_firmwareRevision = 0;
  if (!IsFamilyModel(model)) return;
  // Model 11 is named "914", and every other family model "UWK910".
  SetUnitTable({model == 11 ? "914" : "UWK910", 10000.0f, 1000.0f, 1000.0f, false, 4, 4});

  const int oneMode = 1;
  const int noAux = 0;
  m_analogChannels.resize(4);
  for (size_t c = 0; c < 4; ++c) {
    // The measured offset moves the whole 20 V span: the trimmed zero lands on 0 V.
    ChannelModeSpec spec = BipolarMode(10.0f);
    // With the fill value of -10 the span stays at -10 to 10 V. A measured mean word of 32800
    // gives an offset of -10.0098, so the span becomes -10.0098 to 9.9902 V.
    spec.m_lowerUnits = m_zeroOffsets[c];
    spec.m_upperUnits = m_zeroOffsets[c] + 20.0f;
    spec.m_modeUnits = "Volts";
    spec.m_modeLabel = "Record";
    m_analogChannels[c].ClearModes(&oneMode, &noAux);
    m_analogChannels[c].AddBasicMode(spec);
  }
  m_dacChannels.clear();
  // There is no DAC output and one digital input.
  m_digInChannels.resize(1);
}

// ---- Initialisation and zero offsets ----

qlt::CheckedStatus CUWKDevice::InitializeDevice() {
  TraceEntered(ClassName(), "InitializeDevice");
  ReopenForInitialization(false);
  // Without its zero offsets every input would read off by one: the unit is not taken.
  const int zero = IsFamilyModel(m_model) ? ZeroOffsetCalibration() : qlt::kOk;
  BuildChannelTable(m_model);
  // A wrong model is rejected before any calibration failure is reported.
  if (!IsFamilyModel(m_model)) return RejectUnit();
  if (zero != qlt::kOk) return IdentityUnreadable();
  qlt::platform::SleepMs(10);
  if (const int r = ReadIdentity(kReqIdentity, DeviceIdBlock::kSkipFirstUnit13); r != qlt::kOk) return r;
  return qlt::kOk;  // the link stays open
}

int CUWKDevice::SetZeroMode(bool on) {
  if (!IsFamilyModel(m_model)) return -1;
  uint8_t reply = 255;
  // The result is -1 for a wrong model or a failed request, and otherwise the reply byte. Callers
  // treat anything but 0 as failure.
  if (!VendorRequest(kReqZeroMode, on ? 1 : 0, 0xFF, 1, &reply, 1)) return -1;
  return reply;
}

int CUWKDevice::ZeroOffsetCalibration() {
  // These are the defaults used when the measurement fails.
  m_zeroOffsets.fill(-10.0f);
  if (SetZeroMode(true) != 0) return RequestFailed(ClassName(), "ZeroOffsetCalibration", kReqZeroMode, "zero mode on");
  qlt::platform::SleepMs(10);
  if (!SetRequest(kReqStart, kCalibrationCode, kCalibrationReload)) {
    // The inputs stay shorted otherwise: zero mode is left whatever it costs.
    (void)SetZeroMode(false);
    return RequestFailed(ClassName(), "ZeroOffsetCalibration", kReqStart, "measurement start");
  }
  uint8_t bytes[kCalibrationReadBytes] = {};
  uint32_t got = 0;
  const bool read = m_usb.UsbDataReadPipe(kCalibrationReadBytes, bytes, &got);
  // Five scans settle, fifteen are averaged.
  const bool measured = read && got >= kMinCalibrationBytes;
  if (measured) {
    double sum[4] = {0, 0, 0, 0};
    for (int s = 0; s < 15; ++s)
      for (int c = 0; c < 4; ++c) {
        // The first 20 words (five scans of four inputs) are skipped, and each word is
        // little-endian. For example, s = 0 and c = 0 read bytes 40 and 41.
        const size_t at = 2 * size_t(20 + 4 * s + c);
        sum[c] += static_cast<double>(bytes[at] | (bytes[at + 1] << 8));
      }
    // The mean word scales to volts as mean × -20 / 65536, so a mean of 32768 gives -10.0.
    for (int c = 0; c < 4; ++c) m_zeroOffsets[size_t(c)] = static_cast<float>(sum[c] / 15.0 * -20.0 / 65536.0);
  }
  if (!measured) TraceFailure(ClassName(), "ZeroOffsetCalibration", "the measurement read came back short");
  qlt::platform::SleepMs(10);
  // The stop request is sent whether or not the read succeeded. Zero mode is then switched off
  // before the stop result is checked, so the inputs are released even when the stop failed.
  const bool stopped = SetRequest(kReqStop, 0x15, 1);
  if (SetZeroMode(false) != 0) return RequestFailed(ClassName(), "ZeroOffsetCalibration", kReqZeroMode, "zero mode off");
  if (!stopped) return RequestFailed(ClassName(), "ZeroOffsetCalibration", kReqStop, "measurement stop");
  return measured ? qlt::kOk : qlt::kRequestFailed;
}

// ---- Start ----

CUWKDevice::WordTimer CUWKDevice::TimerFor(double wordsPerSecond) {
  WordTimer t;
  // Below 400 whole words a second the slow clock keeps the count within its 16 bits.
  t.clock = qlt::SaturateCast<int32_t>(wordsPerSecond) >= 400 ? 24000000.0 : 2400000.0;
  // The nearest count, so that the rate reported for it gives the same count back; no rate
  // (no input) takes the slowest count.
  const int64_t period = NearestDivider(t.clock, wordsPerSecond);
  // For 4000 words/s on the 24 MHz clock the period is 6000. A period above 0xFFFF is capped, and
  // a result of 0 or below takes 0xFFFF.
  t.period = period > 0 ? std::min<int64_t>(period, 0xFFFF) : 0xFFFF;
  return t;
}

double CUWKDevice::AchievableScanRate(double rate, int inputs) const {
  // An invalid rate or input count is returned unchanged.
  if (inputs <= 0 || !std::isfinite(rate) || rate <= 0.0) return rate;
  const WordTimer t = TimerFor(rate * inputs);
  // For example, 3 inputs at 700 scans/s gives 2100 words/s and a period of 11429, so the
  // achievable rate reported is about 699.97 scans/s.
  return t.clock / static_cast<double>(t.period) / inputs;
}

CUWKDevice::StartValues CUWKDevice::ComputeStartValues(uint16_t inputBits, bool digitalWord, int inputs,
                                                       double scanRate) {
  StartValues v;
  v.total = qlt::SaturateCast<int32_t>(scanRate * inputs);
  // The low 4 input bits are used, and 0x10 is added when the digital word is streamed.
  v.code = static_cast<uint16_t>((inputBits & 0xF) | (digitalWord ? 0x10 : 0));
  const WordTimer t = TimerFor(scanRate * inputs);
  if (t.clock < 24000000.0) v.code = static_cast<uint16_t>(v.code + 2560);
  // The timer counts up from the reload value, so a period of 6000 gives a reload of 59536.
  v.reload = static_cast<uint16_t>(65536 - t.period);
  return v;
}

CUWKDevice::StartValues CUWKDevice::CurrentStartValues() const {
  int n = 0;
  // Counts the enabled channels among mask bits 0 to 63. The rate passed on is m_decimation ×
  // m_speed.
  for (size_t i = 0; i < 64; ++i) n += m_enabledMask.test(i) ? 1 : 0;
  return ComputeStartValues(EnabledAnalogWord(4), m_enabledMask.test(96), n,
                            static_cast<double>(m_decimation) * static_cast<double>(m_speed));
}

// The start request carries the whole set-up; it is held for the chain's back-to-back starts.
qlt::CheckedStatus CUWKDevice::PreStartSetup(wxStatusBar*) {
  TraceEntered(ClassName(), "PreStartSetup");
  if (const int r = CheckDevice(); r != qlt::kOk) return r;
  const StartValues v = CurrentStartValues();
  // Each word is 2 bytes.
  m_bytesPerSecond = qlt::ClampTo<int32_t>(int64_t(v.total) * 2);
  return HoldStart([this, v] {
    return SetRequest(kReqStart, v.code, v.reload) ? int(qlt::kOk)
                                                   : RequestFailed(ClassName(), "StartAcquisition", kReqStart, "start");
  });
}

int CUWKDevice::StartUnit() {
  TraceEntered(ClassName(), "StartAcquisition");
  if (const int r = CheckDevice(); r != qlt::kOk) return r;
  return m_usb.StartRecordingDataFromDevice(m_bytesPerSecond, 0);
}

qlt::CheckedStatus CUWKDevice::StartAcquisition(bool) { return StartUnit(); }

qlt::CheckedStatus CUWKDevice::ReadData(float* out, int capacity, int* numScans, int* markerScan, int* keepWaiting, std::string*) {
  // These units send no markers.
  if (markerScan != nullptr) *markerScan = -1;
  return ReadScans(out, capacity, numScans, keepWaiting, WordKind::kU16);
}

// ---- Digital outputs, stop, pause, resume ----

qlt::CheckedStatus CUWKDevice::SetDigitalOutputs(uint32_t bits) { return SendDigitalOutputs(bits, 0xF, kReqDigitalOut); }

qlt::CheckedBool CUWKDevice::SendStopRequest() {
  // The stop request goes out whatever the lines' request returned (that one is traced).
  const bool lines = SetDigitalOutputs(0) == qlt::kOk;
  qlt::platform::SleepMs(100);
  const bool stopped = SendPauseRequest();
  if (!stopped) (void)RequestFailed(ClassName(), "Stop", kReqStop, "stop");
  return lines && stopped;
}

qlt::CheckedBool CUWKDevice::SendPauseRequest() { return SetRequest(kReqStop, 0x15, 1); }

qlt::CheckedBool CUWKDevice::SendChannelRequest() {
  const StartValues v = CurrentStartValues();
  return SetRequest(kReqStart, v.code, v.reload);
}

qlt::CheckedStatus CUWKDevice::Stop() {
  TraceEntered(ClassName(), "Stop");
  return StopSequence();
}

qlt::CheckedStatus CUWKDevice::StopRecording() {
  if (!m_usb.IsOpen()) return ClosedLinkStatus();
  // Unlike SendStopRequest, this sends only the pause request and leaves the digital outputs as
  // they are.
  return SendPauseRequest() ? qlt::kOk : qlt::kRequestFailed;
}

qlt::CheckedStatus CUWKDevice::PauseSampling() { return PauseSequence(); }

qlt::CheckedStatus CUWKDevice::ResumeSampling() { return ResumeSequence(); }
