#include "qltBase/core/Device.h"

#include <pthread.h>
#include <wx/app.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>

#include "platform/Clock.h"
#include "platform/Lifetime.h"
#include "platform/Trace.h"
#include "platform/ui/OperatorUi.h"
#include "qltBase/channels/BiquadFilter.h"
#include "qltBase/config/AcquisitionSettings.h"
#include "util/BitSet.h"
#include "util/FirstFailure.h"
#include "util/Saturate.h"
#include "util/Status.h"
#include "util/Text.h"

wxDEFINE_EVENT(EVT_DEVICE_STATUS, wxCommandEvent);
wxDEFINE_EVENT(EVT_DEVICE_NOTIFY, wxCommandEvent);

namespace {

using qlt::platform::Trace;

// Sampling speeds the aggregate rule may raise a unit's maximum to.
constexpr int kAllowedSpeeds[20] = {1,     2,     5,      10,     20,     50,     100,    200,     500,     1000,
                                    2000,  5000,  10000,  20000,  50000,  100000, 200000, 500000,  1000000, 2000000};
// Total samples per second below which the aggregate rule applies.
constexpr double kAggregateLimit = 400000.0;

// Clears the bits of `mask` at `index` and above (indexes past the width clear nothing).
template <typename W>
void ClearBitsFrom(W& mask, long long index) {
  if (index < 0) index = 0;
  mask &= static_cast<W>(qlt::ShiftLeft<W>(W(1), index) - W(1));
}

// Bits of `mask` at `index` and above.
template <typename W>
W BitsFrom(W mask, long long index) {
  if (index < 0) index = 0;
  return static_cast<W>(mask & ~static_cast<W>(qlt::ShiftLeft<W>(W(1), index) - W(1)));
}

// DIN_CHANNELS_USED bits `dropped`, past the first unit's digital-input words, record nothing:
// they are cleared, with a trace line.
// `words` digital-input words of the first unit, holding its `lines` lines.
void TraceDroppedWords(const char* where, uint32_t dropped, const std::string& firstUnit, size_t words, int lines) {
  if (dropped == 0) return;
  qlt::platform::Trace(qlt::FormatC("%s DIN_CHANNELS_USED bits 0x%x dropped: the %s has %zu digital-input word%s "
                                    "(its %d lines), and only the first unit of a chain records digital inputs\n",
                                    where, static_cast<unsigned>(dropped), firstUnit.c_str(), words,
                                    words == 1 ? "" : "s", lines));
}

uint32_t HardwareSetupWord(const uint8_t (&bytes)[8]) {
  return uint32_t(bytes[0]) | (uint32_t(bytes[1]) << 8) | (uint32_t(bytes[2]) << 16) | (uint32_t(bytes[3]) << 24);
}

std::string NumberedTitle(const char* text, long long number) {
  return qlt::FormatC("%s %d", qlt::Tr(text).c_str(), static_cast<int>(number));
}

template <typename T>
T* RecordAt(std::vector<T>& list, long long index) {
  return (index >= 0 && index < static_cast<long long>(list.size())) ? &list[static_cast<size_t>(index)] : nullptr;
}

// The record asks a mode the channel has, or none (-1: the channel keeps its mode).
bool ModeInList(const CHardwareChannel& channel, const CChannelUnitsSettings& record) {
  const int m = record.m_modeIndex;
  return m == -1 || (m >= 0 && static_cast<size_t>(m) < channel.m_modes.size());
}

// Selects the mode that the channel's record names (RefuseRecordModes has refused any other),
// and rebuilds the channel's current mode for this start: its converter and filters depend on
// the rate, which was not known (or was another) when the mode was last built.
void SelectRecordMode(CHardwareChannel& channel, const CChannelUnitsSettings& record) {
  if (record.m_modeIndex >= 0 && ModeInList(channel, record)) channel.m_modeIndex = record.m_modeIndex;
  channel.SetMode();
}

// Counts and lists an enabled channel, and titles its record with the unit's own number.
void CountEnabled(CHardwareChannel& channel, CChannelUnitsSettings& record, const char* title, size_t ownIndex,
                  const std::string& rawUnits, int32_t& total, int32_t& kindCount,
                  std::vector<CHardwareChannel*>& active) {
  ++total;
  ++kindCount;
  active.push_back(&channel);
  record.m_title = NumberedTitle(title, static_cast<long long>(ownIndex) + 1);
  record.m_rawUnits = rawUnits;
}

// Titles, link, modes and units of a record that describes one of the unit's channels.
void ExportChannel(CHardwareChannel& channel, CChannelUnitsSettings& record, const char* rawTitle,
                   const char* tagFormat, long long globalIndex, bool created) {
  if (channel.m_label != "-") {
    record.m_title = channel.m_label;
    record.m_kindTag = channel.m_label;
  } else {
    record.m_title = NumberedTitle(rawTitle, globalIndex + 1);
    record.m_kindTag = qlt::FormatC(tagFormat, static_cast<int>(globalIndex + 1));
  }
  record.m_hardwareChannel = &channel;
  channel.ExportModes(record.m_options, record.m_optionType, record.m_modes);
  record.m_rawUnits = channel.GetModeUnits();
  if (created) record.m_units = record.m_rawUnits;
}

// A forked child gets a mutex of its own: a unit's thread of the parent may have held this one at
// the fork.
std::mutex*& ObserverMutexSlot() {
  static std::mutex* m = new std::mutex;
  return m;
}
std::mutex& ObserverMutex() { return *ObserverMutexSlot(); }
void ObserverAfterForkInChild() {
  qlt::platform::KeepInherited(ObserverMutexSlot());
  ObserverMutexSlot() = new std::mutex;
}
[[maybe_unused]] const int g_observerForkWatched = pthread_atfork(nullptr, nullptr, &ObserverAfterForkInChild);
// Never destroyed: a unit's thread may still report while the process exits.
CDevice::EventObserver& Observer() {
  static CDevice::EventObserver& observer = *new CDevice::EventObserver;
  return observer;
}

// The name a judge's line gives a record kind no output description names.
const char* WaveformName(int32_t waveform) {
  switch (waveform) {
    case kDacPulse: return "pulse";
    case kDacTrain: return "train";
    case kDacConstant: return "constant level";
    case kDacStep: return "step";
    case kDacRamp: return "ramp";
    case kDacTriangle: return "triangle";
    case kDacCustomVoltage: return "custom levels";
    case kDacHvTrain: return "HV train";
    case kDacCustomTimeVoltage: return "custom time-level pairs";
    case kDacS1S2S3: return "S1-S2-S3";
    case kDacSineWave: return "sine";
    case kDacSquareWave: return "square";
    case kDacBurstPacing: return "burst pacing";
    case kDacAudio: return "tone";
    case kDacHvTissue: return "HV tissue";
    default: return "record";
  }
}

}  // namespace

CDevice::CDevice() : CDevice(-1) {}

CDevice::CDevice(const FoundUnit& unit)
    : m_serial(qlt::Tr("None")), m_modelName(qlt::Tr("None")), m_usbIndex(unit.usbIndex) {
  if (unit.probe != nullptr) m_usb.TakeUnit(*unit.probe);
}

CDevice::~CDevice() {
  // The reader thread writes into the link; it ends before the link closes.
  if (m_usb.m_running.load(std::memory_order_acquire) || m_usb.m_thread.joinable()) m_usb.Stop();
  m_usb.CloseUsbDev();
  FreeWorkBuffer();
}

// ---- Driver interface: base results ----

qlt::CheckedStatus CDevice::UpdateFirmware() { return qlt::kOk; }
qlt::CheckedStatus CDevice::PollDeviceStatus() { return qlt::kOk; }

int CDevice::GetDeviceId(std::string& id) {
  if (m_deviceId.empty()) m_deviceId = m_modelName + ":" + m_serial;
  id = m_deviceId;
  return m_serial.empty() ? qlt::kEmptySerial : qlt::kOk;
}

int CDevice::GetDeviceParameter() { return m_deviceParameter; }
int CDevice::ShowPeripheralUpdateInstructions() { return qlt::kNotSupported; }
int CDevice::ShowHostUpdateInstructions() { return qlt::kNotSupported; }
qlt::CheckedStatus CDevice::SendWirelessHostCommand() { return qlt::kNotSupported; }
qlt::CheckedStatus CDevice::SetDeviceColour(const ChannelColour&) { return qlt::kNotSupported; }
qlt::CheckedStatus CDevice::CalibrateGasAnalyzer(double, double) { return qlt::kOk; }
qlt::CheckedStatus CDevice::CalibrateSensor() { return qlt::kOk; }
qlt::CheckedStatus CDevice::WaitForWarmup() { return qlt::kNotAvailable; }
qlt::CheckedStatus CDevice::SelectGasValve(int) { return qlt::kOk; }
qlt::CheckedStatus CDevice::SetPumpSpeed(int, bool) { return qlt::kOk; }
qlt::CheckedStatus CDevice::ChangeOutputSetting(const OutputChangeRequest&) { return qlt::kOk; }

qlt::CheckedStatus CDevice::ApplyStimulatorChanges(const std::vector<StimulatorChange>& changes) {
  uint32_t fire = 0;
  uint32_t stop = 0;
  int refused = qlt::kOk;
  const long long count = static_cast<long long>(m_dacChannels.size());
  for (const StimulatorChange& change : changes) {
    const long long k = static_cast<long long>(change.m_output) - m_firstDacIndex;
    if (k < 0 || k >= count) continue;  // another unit's output
    m_dacChannels[static_cast<size_t>(k)].m_settings.NormalizeDacSettings();
    // A change that takes a level or time past the output's limits (or a field past what its
    // wire carries) is refused and the record stays as it was; a stop always goes out.
    const int r = ChangeDacRecord(
        static_cast<size_t>(k), [&change](CDacChannelSettings& s) { return s.ApplyDacParameterChange(change); },
        &refused);
    if (r > 0) qlt::BitSet(fire, k);
    if (r < 0) qlt::BitSet(stop, k);
  }
  // Both go out; the first refusal, or else the first the unit did not take, is the result.
  qlt::FirstFailure status;
  status.Add(refused);
  status.Add(fire != 0 ? StartDacs(fire, 1, false) : qlt::kOk);
  return status.Add(stop != 0 ? StopDacs(stop) : qlt::kOk);
}

qlt::CheckedStatus CDevice::CheckDevice() {
  // A unit that has left its place stays gone: its link opens no other unit there or elsewhere.
  if (m_usb.Gone()) {
    Trace("CDevice::CheckDevice() the unit has left its place\n");
    return qlt::kNoUnit;
  }
  const int code = m_usb.OpenDevice(m_usbIndex);
  // No unit at the index is never the unit's model, also for a unit whose model is unknown.
  if (code == m_model && code != kNoModel) return qlt::kOk;
  m_usb.CloseUsbDev();
  // A unit still at its place that cannot be opened (another program holds it, or the user may
  // not open it) is not gone: its requests cannot be made now, and a later open may succeed.
  if (m_usb.Refused()) {
    Trace(qlt::FormatC("CDevice::CheckDevice() the %s cannot be opened: another program holds it, or the user may "
                       "not open it\n",
                       TraceName().c_str()));
    return qlt::kRequestFailed;
  }
  Trace("CDevice::CheckDevice() if model != m_model\n");
  return qlt::kNoUnit;
}

int CDevice::ClosedLinkStatus() {
  if (m_usb.Gone()) return qlt::kNoUnit;
  if (!m_usb.OpenOrLost()) return qlt::kOk;
  qlt::platform::Trace("CDevice: the link was lost and could not be opened again: the request did not reach the unit (9)\n");
  return qlt::kRequestFailed;
}

qlt::CheckedStatus CDevice::SetDigitalOutputs(uint32_t) { return qlt::kNotAvailable; }
qlt::CheckedStatus CDevice::Stop() { return qlt::kNotAvailable; }
qlt::CheckedStatus CDevice::StopRecording() { return qlt::kNotAvailable; }
qlt::CheckedStatus CDevice::StartDacs(uint32_t, int, bool) { return qlt::kOk; }
qlt::CheckedStatus CDevice::StopDacs(uint32_t) { return qlt::kOk; }
int CDevice::AcceptDacRecord(size_t output, const CDacChannelSettings& record) const {
  if (output >= m_dacChannels.size()) return qlt::kOutputIndexRange;
  return JudgeDacRecord(output, NormalizedRecord(output, record), "record refused");
}
DacOutputDescription CDevice::DescribeDacOutput(size_t) const { return {}; }
int CDevice::JudgeDacRecord(size_t output, const CDacChannelSettings& record, const char* consequence) const {
  const std::string why = DacRecordRefusal(output, record);
  if (why.empty()) return qlt::kOk;
  Trace(qlt::FormatC("%s output %d: %s; %s\n", TraceName().c_str(), static_cast<int>(output) + 1, why.c_str(),
                     consequence));
  return qlt::kNotSupported;
}
std::string CDevice::DacRecordRefusal(size_t output, const CDacChannelSettings& record) const {
  const DacOutputDescription description = DescribeDacOutput(output);
  // A record kind the output does not play is named first, then a time unit the wire does not
  // play (the record's limits scale with it); then a level or time past the output's own
  // limits, as the record gives it; then the wire fields.
  std::string why;
  const char* name = WaveformName(record.m_waveform);
  if (description.namedKindsOnly && record.m_waveform != kDacOff && description.Kind(record.m_waveform) == nullptr)
    why = std::string(name) == "record" ? qlt::FormatC("waveform %d is no record kind the output plays", record.m_waveform)
                                        : qlt::FormatC("%s is no record kind the output plays", name);
  if (why.empty()) why = description.UnplayableTimeUnit(record, name);
  const std::optional<DacLimitBreach> breach = why.empty() ? record.LimitBreach() : std::nullopt;
  if (breach) {
    const DacRecordKind* kind = description.Kind(record.m_waveform);
    // A tone's level is a volume in its own steps, not in the output's recorded units.
    const bool tone = record.m_waveform == kDacAudio;
    const std::string unit = breach->level ? (output < m_dacChannels.size() && !tone ? m_dacChannels[output].GetModeUnits()
                                                                                       : std::string())
                                           : std::string("s");
    const std::string suffix = unit.empty() ? std::string() : " " + unit;
    why = qlt::FormatC("%s %s %.7g%s outside %.7g to %.7g%s",
                       kind != nullptr ? kind->name.c_str() : WaveformName(record.m_waveform), breach->field.c_str(),
                       breach->value, suffix.c_str(), breach->min, breach->max, suffix.c_str());
  } else if (why.empty()) {
    why = description.Unplayable(record);
  }
  return why;
}
int CDevice::ChangeDacRecord(size_t output, const std::function<int(CDacChannelSettings&)>& change, int* refused) {
  CDacChannelSettings& record = m_dacChannels.at(output).m_settings;
  const CDacChannelSettings before = record;
  const int r = change(record);
  if (r < 0 || before.m_waveform == kDacOff) return r;
  const int judged = JudgeDacRecord(output, NormalizedRecord(output, record), "change refused");
  if (judged == qlt::kOk) return r;
  record = before;
  if (*refused == qlt::kOk) *refused = judged;
  return 0;
}
int CDevice::AcceptDacLevel(size_t output) const {
  if (DescribeDacOutput(output).constantLevel) return qlt::kOk;
  Trace(qlt::FormatC("%s output %d has no constant-level mode; level refused\n", TraceName().c_str(),
                     static_cast<int>(output) + 1));
  return qlt::kNotAvailable;
}
int CDevice::JudgeDacOutputs(uint32_t mask) {
  qlt::FirstFailure status;
  for (size_t i = 0; i < m_dacChannels.size() && i < 32; ++i)
    if (((mask >> i) & 1u) != 0) status.Add(AcceptDacRecord(i, m_dacChannels[i].m_settings));
  return status.Status();
}
qlt::CheckedStatus CDevice::ResumeSampling() { return qlt::kNotAvailable; }
qlt::CheckedStatus CDevice::PauseSampling() { return qlt::kNotAvailable; }
bool CDevice::SetupSync(bool, bool, bool) { return false; }
qlt::CheckedStatus CDevice::PreStartSetup(wxStatusBar*) { return qlt::kOk; }

void CDevice::DrainBeforeStart() {
  // A unit gone from the bus opens nothing here: its set-up's check reports it.
  if (m_usb.m_running.load(std::memory_order_acquire) || !m_usb.ReopenIfClosed()) return;
  (void)m_usb.DrainInPipe();
}

int CDevice::HoldStart(std::function<int()> start) {
  if (!m_holdStart) return start();
  m_heldStart = std::move(start);
  return qlt::kOk;
}

void CDevice::PauseAfterOutput(uint32_t ms) { m_usb.PauseBetweenSteps(ms); }

bool CDevice::AnnounceDacs(uint32_t, bool) { return false; }
void CDevice::ForgetSentOutputs() {}

void CDevice::OutputCallWentOut() {}

qlt::CheckedStatus CDevice::SendHeldStart() {
  if (!m_heldStart) return qlt::kOk;
  const std::function<int()> start = std::move(m_heldStart);
  m_heldStart = nullptr;
  return start();
}
qlt::CheckedStatus CDevice::ReadData(float*, int, int*, int*, int*, std::string*) { return qlt::kNotAvailable; }
std::string CDevice::GetFileName() { return {}; }
int CDevice::LoadPlaybackStream(ByteStream&, const std::string&) { return qlt::kOk; }
qlt::CheckedStatus CDevice::RunHardwareTest() { return qlt::kOk; }
int CDevice::ReservedOperation() { return qlt::kOk; }

int CDevice::SetReadBlock(int blocks) {
  m_readBlockDivider = 1;
  // A base of 0 (no driver sets one) or a block count below 1 keeps the divider at 1.
  if (m_readBlockBase > 0 && blocks > 0 && blocks < 1000 / m_readBlockBase)
    m_readBlockDivider = 1000 / m_readBlockBase / blocks;
  return qlt::kOk;
}

int CDevice::GetDeviceInfo(std::string&) { return qlt::kOk; }
qlt::CheckedStatus CDevice::StartAcquisition(bool) { return qlt::kNotAvailable; }
qlt::CheckedStatus CDevice::InitializeDevice() { return qlt::kNoUnit; }

// ---- Shared operations ----

std::string CDevice::GetInstanceName() const {
  if (m_serial.empty()) return {};
  if (m_syncRole != kSyncAlone) return m_serial + qlt::FormatC("_%d", m_usbIndex);
  return m_serial;
}

CDacChannelSettings CDevice::NormalizedRecord(size_t output, const CDacChannelSettings& record) const {
  CDacChannelSettings s = record;
  s.m_limits = m_dacChannels.at(output).m_limits;
  s.NormalizeDacSettings();
  return s;
}

void CDevice::FreeWorkBuffer() {
  m_workBuffer.Release();
  m_workBufferBytes = 0;
  m_workBufferFrames = 0;
}

void CDevice::PostDeviceEvent(wxEventType type, const std::string* eventString) {
  EventObserver observer;
  {
    std::lock_guard<std::mutex> lock(ObserverMutex());
    observer = Observer();
  }
  if (observer) observer(*this, type, eventString != nullptr ? *eventString : m_statusText);
  // Queued events need the UI library's application object; without one nothing could
  // ever take them from the queue.
  // The console base: wxTheApp would claim a GUI application object, which a console one is not.
  if (wxAppConsole::GetInstance() == nullptr) return;
  auto* event = new wxCommandEvent(type, -1);
  if (eventString != nullptr) event->SetString(wxString::FromUTF8(*eventString));
  QueueEvent(event);
}

void CDevice::SetEventObserver(EventObserver observer) {
  std::lock_guard<std::mutex> lock(ObserverMutex());
  Observer() = std::move(observer);
}

std::string CDevice::TraceName() const {
  static constexpr std::string_view kJoin = " & ";
  const std::string_view name = m_modelName;
  return std::string(name.ends_with(kJoin) ? name.substr(0, name.size() - kJoin.size()) : name);
}

int CDevice::RefuseRecordModes(const CAcquisitionSettings& settings) const {
  const auto judge = [this](const auto& channels, const std::vector<CChannelUnitsSettings>& records,
                            const auto& mask, int32_t first, const char* kind) {
    for (size_t j = 0; j < channels.size(); ++j) {
      const long long g = static_cast<long long>(first) + static_cast<long long>(j);
      if (!qlt::BitTest(mask, g) || g < 0 || static_cast<size_t>(g) >= records.size()) continue;
      const CChannelUnitsSettings& record = records[static_cast<size_t>(g)];
      if (ModeInList(channels[j], record)) continue;
      // Named as the archive counts modes: from 1, 0 for none.
      Trace(qlt::FormatC("StartAcq: %s %s %d asks mode %lld; its modes are 1 to %d: nothing started\n",
                         TraceName().c_str(), kind, static_cast<int>(j + 1),
                         static_cast<long long>(record.m_modeIndex) + 1, static_cast<int>(channels[j].m_modes.size())));
      return static_cast<int>(qlt::kInvalidMode);
    }
    return static_cast<int>(qlt::kOk);
  };
  if (const int r = judge(m_analogChannels, settings.m_analogInputSettings, settings.m_analogMask, m_firstAnalogIndex,
                          "input");
      r != qlt::kOk)
    return r;
  return judge(m_dacChannels, settings.m_dacOutputSettings, settings.m_dacMask, m_firstDacIndex, "output read-back");
}

int CDevice::DeviceSetup(CAcquisitionSettings& settings, int unitCount) {
  Trace("CDevice::DeviceSetup() entered\n");
  if (const int r = RefuseRecordModes(settings); r != qlt::kOk) return r;
  // The host counts each unit's scan from the enabled channels that have a record; a channel
  // streamed without one would shift every later value of the scan.
  const auto missingRecord = [this] {
    Trace("CDevice::DeviceSetup() enabled channel without settings record\n");
    m_enabled = false;
    return static_cast<int>(qlt::kSettingsUnreadable);
  };

  settings.m_deviceName += m_modelName;
  settings.m_deviceSerial += GetInstanceName();
  if (unitCount > 1) {
    settings.m_deviceName += ":";
    settings.m_deviceSerial += ":";
  }
  settings.m_deviceHardwareSetup = HardwareSetupWord(m_hardwareSetup);

  // Everything below divides by the speed.
  double speed = settings.m_samplingSpeed;
  if (!std::isfinite(speed) || speed <= 0.0) {
    Trace("CDevice::DeviceSetup() sampling speed is not a positive number\n");
    m_enabled = false;
    return qlt::kSettingsUnreadable;
  }

  // The speed the unit records at: clamped to its limit, then coerced to a rate its scan timer
  // makes. Channels, filters and the settings record all take this speed. A unit without an
  // enabled channel does not run, so it leaves the speed of the units that do as it is.
  if (EnablesChannels(settings)) {
    if (const double limit = SpeedLimit(settings); limit > 0.0 && speed > limit) speed = limit;
    speed = SettledSpeed(speed, settings);
  }
  settings.m_samplingSpeed = speed;
  m_speed = static_cast<float>(speed);

  // Decimation from the unit's hardware rate.
  m_decimation = DecimationFor(speed);
  m_repeatFactor = 1;
  m_setupDecimation = m_decimation;

  m_numEnabled = 0;
  m_numAnalogEnabled = 0;
  m_numDacEnabled = 0;
  m_numDigInEnabled = 0;
  m_fireDacsAtStart = static_cast<uint16_t>(settings.m_fireAtStart);
  m_enabledMask.reset();
  m_activeAnalog.clear();
  m_activeDacs.clear();
  m_activeDigIn.clear();

  // Analog inputs.
  for (size_t j = 0; j < m_analogChannels.size(); ++j) {
    const long long g = static_cast<long long>(m_firstAnalogIndex) + static_cast<long long>(j);
    if (!qlt::BitTest(settings.m_analogMask, g)) continue;
    CChannelUnitsSettings* record = RecordAt(settings.m_analogInputSettings, g);
    if (record == nullptr) return missingRecord();
    CAnalogInChannel& ch = m_analogChannels[j];
    if (j < 64) m_enabledMask.set(j);
    // Anti-alias low-pass at the output rate's Nyquist frequency.
    ch.m_antiAlias.Reset();
    ch.m_outRate = static_cast<float>(speed);
    ch.m_hwRate = static_cast<float>(static_cast<double>(m_decimation) * speed);
    ch.m_cutoff = static_cast<float>(1.0 / (2.0 * static_cast<double>(m_decimation)));
    DesignLowHighPass(ch.m_antiAlias, ch.m_cutoff, ch.m_hwRate, 0, 0);
    SelectRecordMode(ch, *record);
    CountEnabled(ch, *record, "Raw Ch", j, ch.GetModeUnits(), m_numEnabled, m_numAnalogEnabled, m_activeAnalog);
  }

  // Stimulator outputs.
  for (size_t k = 0; k < m_dacChannels.size(); ++k) {
    const long long g = static_cast<long long>(m_firstDacIndex) + static_cast<long long>(k);
    if (!qlt::BitTest(settings.m_dacMask, g)) continue;
    CChannelUnitsSettings* record = RecordAt(settings.m_dacOutputSettings, g);
    if (record == nullptr) return missingRecord();
    CDacChannel& ch = m_dacChannels[k];
    if (k < 32) m_enabledMask.set(64 + k);
    SelectRecordMode(ch, *record);
    CountEnabled(ch, *record, "Stim", k, ch.GetModeUnits(), m_numEnabled, m_numDacEnabled, m_activeDacs);
  }

  // Digital inputs come from the first unit of the sync order only: the numbering gives no
  // later unit a place for them, so a later unit streaming them would shift its scans.
  if (m_isFirst) {
    for (size_t i = 0; i < m_digInChannels.size(); ++i) {
      const long long g = static_cast<long long>(m_firstDigInIndex) + static_cast<long long>(i);
      if (!qlt::BitTest(settings.m_digInMask, g)) continue;
      CChannelUnitsSettings* record = RecordAt(settings.m_digitalInputSettings, g);
      if (record == nullptr) return missingRecord();
      if (i < 32) m_enabledMask.set(96 + i);
      CountEnabled(m_digInChannels[i], *record, "Dig. Input", i, "#",
                   m_numEnabled, m_numDigInEnabled, m_activeDigIn);
    }
  }

  // The last unit clears the bits of channels that no unit has. Digital inputs belong to the
  // first unit alone, so it clears theirs: a later unit's own count must not drop the first
  // unit's enabled inputs from the mask that the scan layout is counted from.
  if (m_isLast) {
    ClearBitsFrom(settings.m_analogMask, static_cast<long long>(m_firstAnalogIndex) + static_cast<long long>(m_analogChannels.size()));
    ClearBitsFrom(settings.m_dacMask, static_cast<long long>(m_firstDacIndex) + static_cast<long long>(m_dacChannels.size()));
  }
  if (m_isFirst) {
    // A bit past the first unit's words (a later unit's word, or one no unit has) records
    // nothing: it is dropped, and the trace says so.
    const long long end = static_cast<long long>(m_firstDigInIndex) + static_cast<long long>(m_digInChannels.size());
    TraceDroppedWords("CDevice::DeviceSetup()", BitsFrom(settings.m_digInMask, end), TraceName(), m_digInChannels.size(),
                      m_numDigitalInputs);
    ClearBitsFrom(settings.m_digInMask, end);
  }

  // Aggregate rule: a unit whose channels together stay below the total may run faster.
  if (m_numEnabled > 0 && static_cast<double>(m_numEnabled) * m_maxSpeed < kAggregateLimit) {
    const double perChannel = kAggregateLimit / m_numEnabled;
    double raised = perChannel;
    for (int i = 19; i >= 0; --i) {
      if (kAllowedSpeeds[i] <= perChannel) {
        raised = kAllowedSpeeds[i];
        break;
      }
    }
    m_maxSpeed = static_cast<float>(raised);
  }

  SyncDacSettings(settings.m_stimulatorSettings);
  m_stopModeValue = qlt::SaturateCast<int32_t>(settings.m_stopValue);

  m_enabled = true;
  if (m_numEnabled == 0) {
    m_enabled = false;
    if (unitCount == 1) return qlt::kNoChannelEnabled;
  }

  // Frame size and work buffer, sized in 64 bits: a frame must fit the link's 32-bit field.
  const int64_t frame = static_cast<int64_t>(m_numEnabled) * static_cast<int64_t>(m_bytesPerSample) *
                        static_cast<int64_t>(m_decimation);
  FreeWorkBuffer();
  if (frame < 0 || frame > std::numeric_limits<int32_t>::max()) {
    // Only a speed far below any the unit makes gets here: unusable settings, not a lack of memory.
    Trace("CDevice::DeviceSetup() frame size out of range: the sampling speed is too low for the unit\n");
    m_usb.m_bytesPerFrame = 0;
    return qlt::kSettingsUnreadable;
  }
  m_usb.m_bytesPerFrame = static_cast<int>(frame);
  // One read never takes more out of the ring than the ring holds, so the buffer holds at
  // most that many whole frames (and at least one): slow speeds with high decimation make
  // large frames, not a buffer that grows as the speed falls.
  const int64_t frames = std::clamp<int64_t>(int64_t(CUSB::RING_BYTES) / std::max<int64_t>(frame, 1), 1,
                                             kWorkBufferFrames);
  const int64_t bytes = frame * frames + kWorkBufferSpareBytes;
  if (!m_workBuffer.Allocate(static_cast<size_t>(bytes))) {
    Trace("CDevice::DeviceSetup() work buffer allocation failed\n");
    return qlt::kOutOfMemory;
  }
  m_workBufferBytes = static_cast<size_t>(bytes);
  m_workBufferFrames = static_cast<int32_t>(frames);
  return qlt::kOk;
}

// ---- Sampling rate ----

int64_t CDevice::NearestDivider(double clock, double rate) {
  if (!std::isfinite(clock) || !std::isfinite(rate) || clock <= 0.0 || rate <= 0.0) return 0;
  // Of the dividers either side of clock / rate, the one whose rate is nearer; of two as near,
  // the larger (the slower rate).
  const double low = std::max(1.0, std::floor(std::min(clock / rate, 1e18)));
  const double high = low + 1.0;
  const bool slower = std::abs(clock / high - rate) <= std::abs(clock / low - rate);
  return qlt::SaturateCast<int64_t>(slower ? high : low);
}

double CDevice::ScanClock() const { return 0.0; }

double CDevice::AchievableScanRate(double rate, int) const {
  const double clock = ScanClock();
  const int64_t divider = NearestDivider(clock, rate);
  return divider > 0 ? clock / static_cast<double>(divider) : rate;
}

int32_t CDevice::ScanDivider() const {
  return qlt::ClampTo<int32_t>(NearestDivider(ScanClock(), ExactScanRate()));
}

int32_t CDevice::DecimationFor(double speed) const {
  int32_t decimation = 1;
  if (m_isFirst && m_isLast) {
    // Alone: from the unit's own rate, replaced by the chained rate's quotient when that is
    // at least 100.
    if (m_oversampleRate > speed) {
      decimation = qlt::SaturateCast<int32_t>(m_oversampleRate / speed);
      if (m_chainedOversampleRate > speed) {
        const int32_t q = qlt::SaturateCast<int32_t>(m_chainedOversampleRate / speed);
        if (q >= 100) decimation = q;
      }
    }
  } else if (m_chainedOversampleRate > speed) {
    decimation = qlt::SaturateCast<int32_t>(m_chainedOversampleRate / speed);
  }
  return std::max<int32_t>(1, decimation);
}

int CDevice::EnabledAnalogInputs(const CAcquisitionSettings& settings) const {
  int analog = 0;
  for (size_t j = 0; j < m_analogChannels.size(); ++j)
    if (qlt::BitTest(settings.m_analogMask, static_cast<long long>(m_firstAnalogIndex) + static_cast<long long>(j)))
      ++analog;
  return analog;
}

bool CDevice::EnablesChannels(const CAcquisitionSettings& settings) const {
  const auto any = [](const auto& mask, int32_t first, size_t count) {
    for (size_t j = 0; j < count; ++j)
      if (qlt::BitTest(mask, static_cast<long long>(first) + static_cast<long long>(j))) return true;
    return false;
  };
  // Digital inputs stream from the first unit of the sync order only (DeviceSetup).
  return any(settings.m_analogMask, m_firstAnalogIndex, m_analogChannels.size()) ||
         any(settings.m_dacMask, m_firstDacIndex, m_dacChannels.size()) ||
         (m_isFirst && any(settings.m_digInMask, m_firstDigInIndex, m_digInChannels.size()));
}

double CDevice::SpeedLimit(const CAcquisitionSettings& settings) const {
  // From the maximum as it stands before the aggregate rule of DeviceSetup.
  double limit = m_maxSpeed;
  if (m_maxSpeedIsAggregate) {
    if (const int analog = EnabledAnalogInputs(settings); analog > 0) limit /= analog;
  }
  return limit;
}

double CDevice::SettledSpeed(double speed, const CAcquisitionSettings& settings) const {
  const int inputs = EnabledAnalogInputs(settings);
  // A coerced rate may move the decimation, which may move the rate: a few rounds reach a
  // speed that comes back unchanged.
  for (int round = 0; round < 8 && std::isfinite(speed) && speed > 0.0; ++round) {
    const double decimation = DecimationFor(speed);
    const double settled = AchievableScanRate(decimation * speed, inputs) / decimation;
    if (settled == speed) break;
    speed = settled;
  }
  return speed;
}

int CDevice::GetAcquisitionSettings(CAcquisitionSettings& settings) {
  const int32_t numAnalog = qlt::ClampTo<int32_t>(m_analogChannels.size());
  const int32_t numDacs = qlt::ClampTo<int32_t>(m_dacChannels.size());

  // Multi-unit numbering.
  if (m_isFirst) {
    m_firstAnalogIndex = 0;
    m_firstDacIndex = 0;
    m_firstDigInIndex = 0;
    m_digOutShift = 0;
    settings.m_analogUnitEnds.Clear();
    settings.m_dacUnitEnds.Clear();
    settings.m_digInUnitEnds.Clear();
    settings.m_numAnalogInputs = numAnalog;
    settings.m_numDacOutputs = numDacs;
    settings.m_numDigitalInputs = m_numDigitalInputs;
    settings.m_numDigitalOutputs = m_numDigitalOutputs;
    settings.m_maxSamplingSpeed = m_maxSpeed;
    settings.m_maxIsAggregate = m_maxSpeedIsAggregate != 0;
    settings.m_digInUnitEnds.Set(m_numDigitalInputs > 0 ? 1 : 0);
  } else {
    m_digOutShift = settings.m_numDigitalOutputs;
    m_firstAnalogIndex = settings.m_numAnalogInputs;
    m_firstDacIndex = settings.m_numDacOutputs;
    settings.m_numAnalogInputs = qlt::ClampTo<int32_t>(int64_t(settings.m_numAnalogInputs) + numAnalog);
    settings.m_numDacOutputs = qlt::ClampTo<int32_t>(int64_t(settings.m_numDacOutputs) + numDacs);
    settings.m_numDigitalOutputs = qlt::ClampTo<int32_t>(int64_t(settings.m_numDigitalOutputs) + m_numDigitalOutputs);
    settings.m_maxSamplingSpeed = std::max(settings.m_maxSamplingSpeed, m_maxSpeed);
    if (m_maxSpeedIsAggregate) settings.m_maxIsAggregate = true;
  }
  settings.m_analogUnitEnds.Set(settings.m_numAnalogInputs);
  settings.m_dacUnitEnds.Set(settings.m_numDacOutputs);

  const size_t analogBefore = settings.m_analogInputSettings.size();
  const size_t dacBefore = settings.m_dacOutputSettings.size();
  settings.AdjustChannelLists(m_isLast);

  // Analog inputs.
  for (size_t j = 0; j < m_analogChannels.size(); ++j) {
    const long long g = static_cast<long long>(m_firstAnalogIndex) + static_cast<long long>(j);
    CChannelUnitsSettings* record = RecordAt(settings.m_analogInputSettings, g);
    if (record == nullptr) continue;
    ExportChannel(m_analogChannels[j], *record, "Raw Ch", "A%d", g, static_cast<size_t>(g) >= analogBefore);
  }

  if (m_isLast) {
    const long long end = static_cast<long long>(m_firstAnalogIndex) + numAnalog;
    for (long long g = std::max(end, 0LL); g < static_cast<long long>(settings.m_analogInputSettings.size()); ++g) {
      settings.m_analogInputSettings[static_cast<size_t>(g)].m_modeIndex = -1;
      qlt::BitSet(settings.m_analogMask, g, false);
    }
    const long long size = static_cast<long long>(settings.m_analogInputSettings.size());
    // Only inputs an archive enabled are worth a warning: the default mask names five inputs
    // for no unit in particular, and a unit with fewer records the ones it has.
    const bool dropped = BitsFrom(settings.m_analogMask, size) != 0;
    ClearBitsFrom(settings.m_analogMask, size);
    if (dropped && settings.m_analogMaskLoaded) {
      // The units the settings were made for: DEVICE_NAME_SN of the archive, or the units of the
      // last start. An archive without it names none, and the box then leaves that line out.
      const std::string createdFor =
          settings.m_deviceName.empty() ? std::string() : "Settings were created for " + settings.m_deviceName + "\n";
      qlt::ui::Ui().MessageBox("Warning!!! " + createdFor + "Recorder detected: " + m_modelName +
                                   "\nUnable to open the settings completely.\nCheck your recorder and Cordo "
                                   "connections.\nThen click Find Hardware icon and reopen the settings",
                               "Message", qlt::ui::kOk, qlt::ui::Icon::kInformation);
    }
  }

  // Stimulator outputs.
  for (size_t k = 0; k < m_dacChannels.size(); ++k) {
    const long long j = static_cast<long long>(m_firstDacIndex) + static_cast<long long>(k);
    CDacChannel& ch = m_dacChannels[k];
    if (j < settings.m_numDacOutputs) {
      if (CChannelUnitsSettings* record = RecordAt(settings.m_dacOutputSettings, j)) {
        ExportChannel(ch, *record, "Stim", "S%d", j, static_cast<size_t>(j) >= dacBefore);
        std::vector<std::string>& names = StimOutputNames();
        if (j < 32 && j < static_cast<long long>(names.size())) names[static_cast<size_t>(j)] = record->m_title;
      }
      if (CDacChannelSettings* stim = RecordAt(settings.m_stimulatorSettings, j)) stim->m_limits = ch.m_limits;
    } else {
      qlt::BitSet(settings.m_dacMask, j, false);
      if (CChannelUnitsSettings* record = RecordAt(settings.m_dacOutputSettings, j)) record->m_modeIndex = -1;
    }
  }
  if (m_isLast) {
    const long long end = static_cast<long long>(m_firstDacIndex) + numDacs;
    for (long long j = std::max(end, 0LL); j < static_cast<long long>(settings.m_dacOutputSettings.size()); ++j) {
      settings.m_dacOutputSettings[static_cast<size_t>(j)].m_modeIndex = -1;
      qlt::BitSet(settings.m_dacMask, j, false);
    }
    ClearBitsFrom(settings.m_dacMask, static_cast<long long>(settings.m_dacOutputSettings.size()));
  }

  // Digital inputs: the first unit's only.
  if (m_isFirst) {
    std::vector<CChannelUnitsSettings>& records = settings.m_digitalInputSettings;
    if (!records.empty() && !m_digInChannels.empty()) {
      const CDigInputChannel& ch = m_digInChannels.front();
      CChannelUnitsSettings& record = records.front();
      if (ch.m_label != "-") {
        record.m_title = ch.m_label;
        record.m_kindTag = ch.m_label;
      } else {
        record.m_title = NumberedTitle("Dig. Input", 1);
        record.m_rawUnits = "#";
        record.m_kindTag = "Din";
      }
    }
    uint32_t dropped = 0;
    for (size_t i = 1; i < std::min<size_t>(records.size(), 4); ++i) {
      records[i].m_modeIndex = -1;
      if (qlt::BitTest(settings.m_digInMask, static_cast<long long>(i))) dropped |= 1u << i;
      qlt::BitSet(settings.m_digInMask, static_cast<long long>(i), false);
    }
    TraceDroppedWords("CDevice::GetAcquisitionSettings()", dropped, TraceName(), m_digInChannels.size(),
                      m_numDigitalInputs);
  }

  settings.m_deviceHardwareSetup = HardwareSetupWord(m_hardwareSetup);
  return qlt::kOk;
}

void CDevice::SyncDacSettings(std::vector<CDacChannelSettings>& list) {
  for (size_t k = 0; k < m_dacChannels.size(); ++k) {
    const long long j = static_cast<long long>(m_firstDacIndex) + static_cast<long long>(k);
    CDacChannelSettings* record = RecordAt(list, j);
    if (record == nullptr) continue;
    CDacChannel& ch = m_dacChannels[k];
    record->m_limits = ch.m_limits;
    record->ValidateDacSettings();
    ch.m_settings = *record;
  }
}
