#pragma once
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <wx/event.h>

#include "qltBase/channels/AnalogInChannel.h"
#include "qltBase/channels/DacChannel.h"
#include "qltBase/channels/DigInputChannel.h"
#include "qltBase/channels/HardwareChannel.h"
#include "qltBase/config/ChannelUnitsSettings.h"
#include "qltBase/config/DacChannelSettings.h"
#include "qltBase/core/DacOutputDescription.h"
#include "platform/ZeroedBuffer.h"
#include "qltBase/core/USB.h"
#include "util/Checked.h"

class ByteStream;
class CAcquisitionSettings;
class wxStatusBar;

// A unit's place in the sync chain.
enum SyncRole : int32_t {
  kSyncAlone = 0,       // alone, or not part of a chain
  kSyncMaster = 1,      // first of the sync order
  kSyncMiddleSlave = 2,
  kSyncLastSlave = 3,
};

// The argument of ChangeOutputSetting: unsigned 32-bit words in the global numbering over all
// units of the chain. Word 2: digital output bits to set; word 3: digital output keep mask;
// word 4 + g: step mask of the stimulator output with global index g. Words 0 and 1 are not read.
// Readers check the size before they take a word.
using OutputChangeRequest = std::vector<uint32_t>;

// The device events. A driver sets m_statusText and posts EVT_DEVICE_STATUS to itself (self-tests,
// calibrations); the high-speed recorder's status poll posts EVT_DEVICE_NOTIFY. Nothing in the
// library handles them; they wait in the handler's pending queue.
wxDECLARE_EVENT(EVT_DEVICE_STATUS, wxCommandEvent);
wxDECLARE_EVENT(EVT_DEVICE_NOTIFY, wxCommandEvent);

// Base class of every unit driver. Holds the unit's link, identity texts, sync position,
// channel objects and what the set-up derives from the settings record. The virtual operations
// are the driver interface through which the acquisition module and the exports drive a unit;
// each has a base result that a driver overrides as its family needs.
//
// What a driver's InitializeDevice sets (the set-up and the numbering read them):
//   m_model, m_modelName, m_serial, m_firmwareRevision, m_bytesPerSample, m_maxSpeed,
//   m_oversampleRate, m_chainedOversampleRate, m_maxSpeedIsAggregate, m_numDigitalInputs,
//   m_numDigitalOutputs, m_syncGroup, and the three channel vectors with their modes and labels.
//
// Reads: DeviceSetup sizes m_workBuffer for m_workBufferFrames frames of m_usb.m_bytesPerFrame
// bytes (plus 128 spare bytes): kWorkBufferFrames, or fewer when that many frames would not
// fit the link's ring (at least one). A driver's ReadData clamps every copy out of the ring to
// m_workBufferFrames frames, whatever the host asked for.
class CDevice : public wxEvtHandler {
 public:
  // Frames the work buffer holds after DeviceSetup, and its spare bytes.
  static constexpr int kWorkBufferFrames = 131071;
  static constexpr int kWorkBufferSpareBytes = 128;

  CDevice();                        // the probe unit of a search: USB index -1
  // The driver of `unit`: its link takes the unit the search's probe found (FoundUnit).
  explicit CDevice(const FoundUnit& unit);
  // Stops the link's stream before it closes the link, then frees the work buffer.
  ~CDevice() override;
  CDevice(const CDevice&) = delete;
  CDevice& operator=(const CDevice&) = delete;

  // ---- Driver interface (in interface order) ----
  virtual qlt::CheckedStatus UpdateFirmware();                                   // 0
  virtual qlt::CheckedStatus PollDeviceStatus();                                 // 0
  virtual int GetDeviceId(std::string& id);                       // 10 with an empty serial, else 0
  virtual int GetDeviceParameter();                               // m_deviceParameter
  virtual int ShowPeripheralUpdateInstructions();                 // 11
  virtual int ShowHostUpdateInstructions();                       // 11
  virtual qlt::CheckedStatus SendWirelessHostCommand();                          // 11
  virtual qlt::CheckedStatus SetDeviceColour(const ChannelColour& colour);       // 11
  virtual qlt::CheckedStatus CalibrateGasAnalyzer(double o2Percent, double co2Percent);  // 0
  virtual qlt::CheckedStatus CalibrateSensor();                                  // 0
  // Waits until the unit's gas sensors are warm: 0 warm, -10 aborted or out of time, 9 when a
  // status read failed (traced).
  virtual qlt::CheckedStatus WaitForWarmup();                                    // 6
  virtual qlt::CheckedStatus SelectGasValve(int open);                           // 0
  // Returns the pump speed set, or -1; the flag is a second argument that callers pass as false.
  virtual qlt::CheckedStatus SetPumpSpeed(int speed, bool flag = false);         // 0
  virtual qlt::CheckedStatus ChangeOutputSetting(const OutputChangeRequest& request);  // 0
  virtual qlt::CheckedStatus ApplyStimulatorChanges(const std::vector<StimulatorChange>& changes);  // 0
  virtual qlt::CheckedStatus CheckDevice();                                      // 0, or 7 when the unit is gone
  // The status of a request a closed link does not send: 7 when the unit has left its place
  // (CUSB::Gone); 9 when the link was lost (CUSB::OpenOrLost: the unit may still stream and
  // the request did not reach it); else 0 (the unit is there and its link closed between
  // recordings).
  int ClosedLinkStatus();
  virtual qlt::CheckedStatus SetDigitalOutputs(uint32_t bits);                   // 6
  virtual qlt::CheckedStatus Stop();                                             // 6
  virtual qlt::CheckedStatus StopRecording();                                    // 6
  virtual qlt::CheckedStatus StartDacs(uint32_t mask, int fire, bool loadOnly);  // 0 (mask in the unit's own numbering)
  virtual qlt::CheckedStatus StopDacs(uint32_t mask);                            // 0
  // Whether output `output` (the unit's own numbering) can play `record` as given, before it is
  // stored: 0, or the status the record is refused with. The base judges the normalised record
  // against the output's description (JudgeDacRecord); 41 for an output the unit lacks.
  virtual int AcceptDacRecord(size_t output, const CDacChannelSettings& record) const;  // 0, 11 or 41
  // What output `output` (the unit's own numbering) carries on its wire (DacOutputDescription).
  // The base describes nothing: every record is carried and every output holds a level.
  virtual DacOutputDescription DescribeDacOutput(size_t output) const;
  // The one judge of records: 0 when every wire field of the normalised `record`'s kind carries
  // its value on output `output` and no level or time it plays lies past the output's limits
  // (CDacChannelSettings::LimitBreach), else 11 with the trace line "<model> output <n>: <why>;
  // <consequence>" (n counts from 1; the consequence says what happens, "record refused" or
  // "output switched off"). A limit's <why> reads "<kind> <field> <value> <unit> outside <min>
  // to <max> <unit>", levels in the output's units and times in s, as a wire field's does.
  int JudgeDacRecord(size_t output, const CDacChannelSettings& record, const char* consequence) const;
  // What JudgeDacRecord would trace as <why>, without tracing: empty when the judge passes the record.
  std::string DacRecordRefusal(size_t output, const CDacChannelSettings& record) const;
  // Applies `change` (a step or a parameter change: 1 to fire, -1 to stop, else 0) to output
  // `output`'s record and returns its result when the judge passes the changed record. A change
  // the judge refuses is undone: 0 then, and the refusal (11, traced with "change refused")
  // goes to *refused unless one is there already. A stop is not judged, nor an Off record,
  // which plays nothing until a record that is judged replaces it.
  int ChangeDacRecord(size_t output, const std::function<int(CDacChannelSettings&)>& change, int* refused);
  // The refusal a fire of the outputs in `mask` (the unit's own numbering) would meet with their
  // records as they are, sending nothing: 0, or the first refusal. The base asks
  // AcceptDacRecord of each output's own record.
  virtual int JudgeDacOutputs(uint32_t mask);  // 0 or AcceptDacRecord's refusal
  // Whether output `output` (the unit's own numbering) can hold a constant level: 0, or the
  // status a level is refused with, before anything changes. The base refuses a level with 6
  // and the trace line "<model> output <n> has no constant-level mode; level refused" where the
  // output's description says it holds none, and accepts otherwise.
  virtual int AcceptDacLevel(size_t output) const;  // 0 or 6
  virtual qlt::CheckedStatus ResumeSampling();                                   // 6
  virtual qlt::CheckedStatus PauseSampling();                                    // 6
  // True when the unit sees a sync signal on its sync input.
  virtual bool SetupSync(bool out, bool enable, bool queryOnly);  // false
  // Whether the unit drives a sync line when it starts as a chain's master (its start carries
  // the sync role). A unit that drives none never heads a sync chain: its slaves would wait for
  // a sync that never comes.
  virtual bool DrivesSyncLine() const { return true; }
  virtual qlt::CheckedStatus PreStartSetup(wxStatusBar* statusBar);              // 0 (null from the module)
  // Before a unit's set-up for a start: drops what the unit queued on its bulk IN pipe (a failed
  // start's replies, a stream it did not stop, part of a packet), so the start begins from a clean
  // link. A closed link is opened for it (the unit keeps its queue across a close); nothing while
  // the reader runs. Bounded as CUSB::DrainInPipe; the playback device has no link.
  virtual void DrainBeforeStart();
  // A chain's start in two phases, so that its units start together: while the module sets the
  // units up (m_holdStart), PreStartSetup holds back the request that makes the unit scan
  // (HoldStart); once every unit is set up, the module sends each unit's held request back to
  // back (SendHeldStart), slaves before their master, and then StartAcquisition starts the
  // readers (a unit whose set-up held nothing first: it starts there). Outside that, HoldStart
  // sends the request at once.
  // Sends the held start request, once: 0 when none is held, else what the request returns.
  qlt::CheckedStatus SendHeldStart();
  bool HoldsStart() const { return static_cast<bool>(m_heldStart); }
  // Forgets a held start request that was not sent (a start that failed before it).
  void DropHeldStart() { m_heldStart = nullptr; }
  // Holds `start` (the unit's start request with its failure trace) for SendHeldStart and
  // returns 0 while m_holdStart is set; else runs it and returns its status.
  int HoldStart(std::function<int()> start);
  // The pause a unit takes after an output request before its next request: that request is due
  // then on the unit's link (CUSB::PauseBetweenSteps), and nobody sleeps for it.
  void PauseAfterOutput(uint32_t ms);
  // Sends ahead what a fire or level of the outputs in `mask` (the unit's own numbering) opens
  // with, when a pause follows it before the unit's next request: a call over a chain has every
  // unit send it first, so that the units' pauses run side by side. The unit's StartDacs that
  // follows in the same call sends it no second time and takes only what is left of its pause.
  // True when the unit sent something ahead (its output requests then wait out the pause). The
  // base sends nothing.
  virtual bool AnnounceDacs(uint32_t mask, bool loadOnly);
  // A write the driver took as sent did not go out after all (its wait was deferred to the end
  // of a call over a chain): the driver forgets what it keeps of the outputs its unit holds, so
  // that the next call sends them whole. The base keeps nothing.
  virtual void ForgetSentOutputs();
  // The writes a call over a chain queued for this unit went out (their waits were deferred to
  // the call's end): what the driver takes from them counts from where they went out. The base
  // keeps nothing.
  virtual void OutputCallWentOut();
  // numScans: scans wanted on entry (below 1: all complete scans, -3 when none), scans written
  // on return; capacity in floats; keepWaiting: wait for the scans while it is set. A read that
  // does not wait (*keepWaiting 0) takes the whole scans there and leaves the link to signal
  // once the rest of the scans asked are in (CUSB::WakeReadAt): a read over several units so
  // waits on all of them at once (CUSB::ReadWakeDue) and disarms the links when it ends.
  virtual qlt::CheckedStatus ReadData(float* out, int capacity, int* numScans, int* markerScan, int* keepWaiting,
                       std::string* markText);                    // 6
  virtual std::string GetFileName();                              // empty
  virtual int LoadPlaybackStream(ByteStream& stream, const std::string& entryName);  // 0
  virtual qlt::CheckedStatus RunHardwareTest();                                  // 0
  virtual int ReservedOperation();                                // 0
  virtual int SetReadBlock(int blocks);                           // 0
  virtual int GetDeviceInfo(std::string& text);                   // 0 (appends to text)
  virtual qlt::CheckedStatus StartAcquisition(bool fire);                        // 6
  virtual qlt::CheckedStatus InitializeDevice();                                 // 7

  // ---- Shared operations ----
  // Applies the settings to the unit before a start: enabled channels, decimation, anti-alias
  // filters, modes, speed limit, frame size and work buffer. 0, 14 (the only unit has no
  // channel enabled), 16 (speed not a positive finite number or so low that a frame passes
  // 2^31 - 1 bytes, or an enabled channel without its record in the settings lists), 22 (as
  // RefuseRecordModes, before anything changes) or 23 (out of memory).
  int DeviceSetup(CAcquisitionSettings& settings, int unitCount);
  // 22 and a trace line naming the channel when the record of a channel the settings record
  // (an enabled analog input or output read-back) asks a mode outside the channel's list; 0
  // when each asks a mode the channel has, or none (-1, the archive's 0: the mode it has).
  // Digital-input words have no modes: their records' mode is not used.
  [[nodiscard]] int RefuseRecordModes(const CAcquisitionSettings& settings) const;
  // ---- Sampling rate ----
  // A requested speed is coerced to one the unit makes: the scan rate (decimation x speed) goes
  // to AchievableScanRate, and the speed recorded, reported and given to the channels is the
  // rate it returns divided by the decimation.
  //
  // The clock the unit's scan timer divides, Hz; 0 for a unit that makes any rate it is asked.
  virtual double ScanClock() const;
  // The scan rate the unit runs when asked for `rate` scans per second with `inputs` of its
  // analog inputs enabled. A unit whose scan timer divides ScanClock() runs the rate of the
  // divider nearest `rate`; a unit without one runs `rate`. Families with other timers
  // override it with the rate that what they send the unit makes.
  virtual double AchievableScanRate(double rate, int inputs) const;
  // The divider of `clock` whose rate comes nearest `rate` (of two as near, the slower), at
  // least 1; 0 when either is not a positive number.
  static int64_t NearestDivider(double clock, double rate);
  // The divider of ScanClock() for the scan rate (m_decimation x m_speed).
  int32_t ScanDivider() const;
  // The scan rate, m_decimation x m_speed, unrounded.
  double ExactScanRate() const { return static_cast<double>(m_decimation) * static_cast<double>(m_speed); }
  // Hardware samples per output sample at `speed`, from the oversample rate of the unit's place
  // (alone or in a chain).
  int32_t DecimationFor(double speed) const;
  // The highest speed per channel the unit allows with the channels the settings enable.
  double SpeedLimit(const CAcquisitionSettings& settings) const;
  // The speed the unit records at when asked for `speed` (at most its limit) with the channels
  // the settings enable: a speed that comes back unchanged is one the unit makes exactly.
  double SettledSpeed(double speed, const CAcquisitionSettings& settings) const;
  // How many of the unit's analog inputs the settings enable.
  int EnabledAnalogInputs(const CAcquisitionSettings& settings) const;
  // Whether the settings enable any channel of the unit: a unit without one is neither set up
  // nor started, so it does not run in a chain.
  bool EnablesChannels(const CAcquisitionSettings& settings) const;

  // Exports the unit's channels into the settings record with the multi-unit numbering.
  int GetAcquisitionSettings(CAcquisitionSettings& settings);
  // Gives the unit's stimulator records their limits and copies them into the output channels.
  void SyncDacSettings(std::vector<CDacChannelSettings>& list);
  // Serial text, with "_<usb index>" appended inside a chain; empty without a serial.
  std::string GetInstanceName() const;
  void SetModelName(const std::string& name) { m_modelName = name; }
  // The unit as trace lines name it: the model name the search reports, without the " & " that
  // ends it on a unit whose family joins its sensor modules' names to it and that has no module
  // ("QX-VX-SKEV & " is traced "QX-VX-SKEV"; "VU-RA9 & Cordo-T4N" stays as it is).
  std::string TraceName() const;

  // Frees the work buffer (drivers' Stop); its frame capacity drops to 0.
  void FreeWorkBuffer();
  // A copy of `record` under the limits of output `output` (which the unit has), normalised as
  // the output would play it: what AcceptDacRecord looks at.
  CDacChannelSettings NormalizedRecord(size_t output, const CDacChannelSettings& record) const;

  // Queues a command event (id -1) of the given type to this unit's own handler; drivers set
  // m_statusText first. Tests observe the posts through SetEventObserver. With `eventString`
  // the event carries that text, and the observer sees it in place of m_statusText.
  void PostDeviceEvent(wxEventType type, const std::string* eventString = nullptr);
  using EventObserver = std::function<void(const CDevice& device, wxEventType type, const std::string& statusText)>;
  // Installs an observer called for every PostDeviceEvent (tests); an empty one removes it.
  static void SetEventObserver(EventObserver observer);

  // ---- Fields ----
  int32_t m_chainIndex = -1;        // position in the sync chain
  bool m_enabled = false;           // the unit has enabled channels (DeviceSetup)
  int32_t m_syncGroup = 0;          // sync family value, compared across units by the module
  bool m_allSameGroup = true;       // all units found have the same m_syncGroup
  int32_t m_syncRole = kSyncAlone;  // SyncRole
  std::string m_deviceId;           // cache of "<model name>:<serial>" (GetDeviceId)
  uint8_t m_hardwareSetup[8] = {};  // hardware set-up bytes; the first 32 bits go to the settings
  CUSB m_usb;                       // the unit's USB link
  std::string m_statusText;         // status text posted with EVT_DEVICE_STATUS
  uint8_t m_requestData[64] = {};   // data buffer of vendor OUT requests; persists between requests
  int32_t m_deviceParameter = -1;   // GetDeviceParameter (the gas analyzers keep their pump speed here)
  int32_t m_deviceStatus = -1;      // driver status word
  int32_t m_batteryLevel = -1;      // battery level reported by wireless units

  // Raw-sample work buffer, zeroed at allocation. Its pages are zeroed by the kernel when first
  // touched, so a set-up costs nothing for the part of it no read uses.
  qlt::platform::ZeroedBuffer m_workBuffer;
  size_t m_workBufferBytes = 0;             // its size in bytes
  int32_t m_workBufferFrames = 0;           // frames it holds after DeviceSetup (0 when freed)

  uint16_t m_fireDacsAtStart = 0;   // the settings' m_fireAtStart (DeviceSetup)
  int32_t m_numAnalogEnabled = 0;   // enabled analog inputs of this unit
  int32_t m_numDacEnabled = 0;      // enabled stimulator outputs
  int32_t m_numDigInEnabled = 0;    // enabled digital-input channels
  int32_t m_decimation = 1;         // hardware samples per output sample (>= 1)
  int32_t m_setupDecimation = 1;    // m_decimation as DeviceSetup derived it (drivers that scan faster start from it)
  int32_t m_repeatFactor = 1;       // output scans per hardware scan
  float m_speed = 0.0f;             // sampling speed per channel after clamping, Hz
  int32_t m_stopModeValue = 0;      // the settings' m_stopValue cut to an integer
  // Unit-local enabled channels: bits 0-63 analog inputs, 64-95 stimulator outputs,
  // 96-127 digital-input channels.
  std::bitset<128> m_enabledMask;
  std::vector<uint8_t> m_driverBytes;  // driver-owned bytes (the high-speed recorder's input flags)
  uint16_t m_digitalOutputs = 0;    // digital output bits last written; 0 at every start

  int32_t m_model = -1;             // ModelCode, set by InitializeDevice; -1 none
  int32_t m_serialNumber = 0;       // serial number parsed from the identity block
  int32_t m_serialYear = 0;         // year parsed from the identity block
  int32_t m_firmwareRevision = 0;   // FirmwareRevision
  float m_maxSpeed = 0.0f;          // maximum speed, per channel or the unit's total (aggregate)
  float m_oversampleRate = 0.0f;    // hardware rate for the decimation when the unit runs alone
  float m_chainedOversampleRate = 0.0f;  // hardware rate for the decimation in a chain
  int32_t m_readBlockBase = 0;      // base of SetReadBlock
  int32_t m_readBlockDivider = 0;   // result of SetReadBlock
  uint8_t m_maxSpeedIsAggregate = 0;  // m_maxSpeed is shared by all enabled analog inputs
  int32_t m_numDigitalInputs = 0;   // digital input lines
  int32_t m_numDigitalOutputs = 0;  // digital output lines
  int32_t m_bytesPerSample = 2;     // bytes per raw sample word
  int32_t m_firstAnalogIndex = 0;   // global index of the first analog input
  int32_t m_firstDacIndex = 0;      // global index of the first stimulator output
  int32_t m_firstDigInIndex = 0;    // global index of the first digital-input channel
  int32_t m_digOutShift = 0;        // global index of the first digital output line
  bool m_isLast = true;             // last unit of the sync order
  bool m_isFirst = true;            // first unit of the sync order

  // Family data.
  int32_t m_gasModulePresent = 0;   // a gas sensor module is plugged in (recorders)
  uint8_t m_ppgModulePresent = 0;   // a PPG sensor module is plugged in (recorders)
  uint8_t m_frontEndImage[65] = {}; // front-end register image: bytes 0-63 go to the unit
  int32_t m_bytesPerSecond = 100;   // stream rate handed to the reader at start
  uint16_t m_interSampleDelay = 1;  // scan-timer word sent with the start requests

  std::vector<CAnalogInChannel> m_analogChannels;   // analog inputs
  std::vector<CHardwareChannel*> m_activeAnalog;    // enabled analog inputs in order
  std::vector<CDacChannel> m_dacChannels;           // stimulator outputs
  std::vector<CHardwareChannel*> m_activeDacs;      // enabled stimulator outputs in order
  std::vector<CDigInputChannel> m_digInChannels;    // digital-input channels
  std::vector<CHardwareChannel*> m_activeDigIn;     // enabled digital-input channels in order
  std::string m_serial;             // serial or information text (translated "None" at construction)
  int32_t m_barometricPressure = -1;  // mmHg reported by the unit
  std::string m_modelName;          // model name (translated "None" at construction)
  int32_t m_usbIndex = -1;          // USB enumeration index; -1 for the probe unit
  int32_t m_numEnabled = 0;         // enabled channels: analog + stimulator + digital input
  bool m_holdStart = false;           // PreStartSetup holds its start request (a chain's start)
  std::function<int()> m_heldStart;  // the start request PreStartSetup held back, if any
};
