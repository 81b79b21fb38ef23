#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "qltBase/core/Device.h"

class CAcquisitionSettings;

// What the driver factory makes of a model code found for a unit.
struct DriverFactoryResult {
  std::unique_ptr<CDevice> device;  // null: the code has no driver class, which ends the search
  bool initialize = true;           // the search calls the driver's InitializeDevice
  int syncClass = -1;               // the search's sync class after this unit; -1 keeps the previous one
};
// Builds the driver for a model code the search's probe found, for the unit the probe holds
// (`unit`: the USB index it opened, and its link). May throw std::bad_alloc (the search then
// returns 23).
using DriverFactory = std::function<DriverFactoryResult(int modelCode, const FoundUnit& unit)>;

// The steps of a search a test may act at (SearchSeams::step): the bus was listed (index -1); the
// unit listed at `index` was probed (opened, or found absent); its driver was made and initialised.
enum SearchStepKind { kSearchListed, kSearchProbed, kSearchMade };
using SearchStepHook = std::function<void(SearchStepKind step, int index)>;

// What a module's search calls out to, which tests replace (CAcquisitionModule::SetSearchSeams).
struct SearchSeams {
  DriverFactory factory;  // makes each unit's driver; empty: the production table (DefaultDriverFactory)
  SearchStepHook step;    // runs at every step of the search, on the searching thread; empty: none
};

// The unit manager: finds the units, builds one driver per unit, orders several units into a
// sync chain and runs the multi-unit operations over them.
class CAcquisitionModule {
 public:
  CAcquisitionModule() = default;
  // Deletes every unit (each stops its stream and closes its link).
  virtual ~CAcquisitionModule();
  CAcquisitionModule(const CAcquisitionModule&) = delete;
  CAcquisitionModule& operator=(const CAcquisitionModule&) = delete;

  // Deletes the units of the previous search, lists the bus once and probes the units of that
  // list in its order, each at its place, until one yields no unit or a code without a driver
  // class; each driver is made for its probe's unit (FoundUnit). A unit plugged meanwhile
  // is not probed and is sent nothing. A unit that its driver rejects goes
  // to m_rejectedDevices; the first unit kept is the master. 0, or 23 when memory ran out.
  int FindDevices();
  // Orders several units by their sync answers and gives every unit its SyncRole. Returns 0.
  int ReorderDevices(bool showMessage);
  // CDevice::DeviceSetup on every unit in sync order, after the chain's speed is settled;
  // first non-zero result, 7 without master, 16 when the units make no common rate, 22 before
  // any unit or the settings change when a unit refuses a record's mode (RefuseRecordModes).
  int DeviceSetup(CAcquisitionSettings& settings);
  // Settles the speed a chain records at before any unit is set up: at most the lowest limit
  // of its units, then a rate every running unit makes exactly (CommonRate). 0, or 16 when
  // the units make no common rate at all.
  int SettleChainSpeed(CAcquisitionSettings& settings);
  // A rate every unit of `running` makes exactly for `speed`: the rate the units reach in turn
  // (each unit's rate for the one before, the head's for `speed`) when every unit makes it;
  // else the one nearest `speed` of the rates every unit makes, however far (of two as near,
  // the slower; above `speed` no further than the units' lowest limit or four times `speed`).
  // 0 when none.
  static double CommonRate(const std::vector<const CDevice*>& running, double speed,
                           const CAcquisitionSettings& settings);
  // CDevice::GetAcquisitionSettings on every unit in sync order; first non-zero result, 7 without master.
  // The record's channel records then link to the units' channels; the module remembers the
  // record and clears those links before a new search deletes the units, so the record must
  // live while the module may search again. The destructor does not touch it. The module takes
  // the record only once every unit has described it: one cut short keeps the record before.
  int GetDeviceAcquisitionSettings(CAcquisitionSettings& settings);
  // The record the module took (GetDeviceAcquisitionSettings) now lives at `settings`, moved
  // there whole: its channel records kept their links.
  void SettingsMovedTo(CAcquisitionSettings& settings) noexcept { m_linkedSettings = &settings; }
  // StartDacs on every enabled unit the mask names an output of, with the mask shifted to the
  // unit's own numbering (a unit it names none of is not asked and adds nothing to the status);
  // a unit that plays nothing now (no enabled channels, or its link closed) has its records
  // judged instead (JudgeDacOutputs). With `call` named, a unit of a chain that records nothing
  // (and so is not started) with a record on an output of the mask refuses it with 14 and the
  // trace line "<call>: the <model> at <place> records no channel and is not started: its output
  // <n> does not play" (n counts the chain's outputs from 1), and a request missed by a unit that has
  // left the bus is 7 (CheckDevice). The first request a unit missed (9, 31, 7), else the first
  // unit's failure; 7 without master.
  [[nodiscard]] int FireAnalogOutputs(uint32_t mask, bool loadOnly, const char* call = nullptr);
  // Sets output `output` (each unit's own numbering) of every unit that has it to the constant
  // level `value` (SetAnalogOutputValue). Before any output changes: a unit gone from its place
  // gives 7; an output without a constant-level mode 6; a unit of a chain that records nothing
  // 14 when the level is to play now (not `loadOnly`); a level outside an output's range 24; a
  // level whose code the output cannot carry 11 (each traced under `call`). No unit with the
  // output: 0, traced "<call>: no unit has output <n>: nothing changes". Then every such unit
  // takes the level through SendOutputs; a unit that did not take it is traced "<call>: the
  // <model> did not take the level (<status>)" and the first such failure is the status.
  [[nodiscard]] int SetOutputLevel(int output, float value, bool loadOnly, const char* call);
  // The one send of outputs over several units, for a fire and a level. `maskOf` gives each unit
  // of `order` its own outputs of the call, once. Each unit that `announces` sends what it sends
  // ahead of those outputs (AnnounceOutputs); then `sendUnit` queues each unit's steps for its
  // outputs, back to back; then every unit's steps are waited for once, under one deadline
  // (RunOutputCall). Then `report` hears each unit that failed, once, in the order the
  // units sent: the failure of its steps that did not go out (atEnd), which came before anything
  // its driver met after them, else the status its send returned.
  void SendOutputs(const std::vector<CDevice*>& order, const std::function<uint32_t(const CDevice&)>& maskOf,
                   const std::function<bool(CDevice&)>& announces, bool loadOnly,
                   const std::function<int(CDevice&, uint32_t mask)>& sendUnit,
                   const std::function<void(CDevice&, int, bool atEnd)>& report);
  // PreStartSetup, then the held start requests (SendHeldStart) back to back, then
  // StartAcquisition (first on the units whose set-up held no start), each on every enabled
  // unit from the last slave to the master.
  // A unit whose start fails and that has left the bus (or whose place another unit took)
  // gives 7, see UnitGoneOr. A unit that fails ends the start: every unit set up so far (the
  // failing one too) is stopped, with a trace line, and its status is returned.
  int StartDevices(bool fire);
  // The units of a chain that record nothing are not started, but they are units of the
  // recording: one that has left the bus (CheckDevice) gives 7 with the trace line
  // "<call>: the <model> is gone from the bus (7)", as its stop does. 0 when every such unit is there.
  int CheckIdleUnits(const char* call);
  // A unit of a chain that records nothing: it is not started, so its outputs play nothing.
  // As set up by the last start; before the first start since the search, as the settings
  // the units describe enable its channels.
  bool IdleInChain(const CDevice& unit) const;
  // Refuses an output (the unit's own index) of such a unit that was to play: 14 and the trace
  // line "<call>: the <model> at <place> records no channel and is not started: its output <n>
  // does not play" (n counts the chain's outputs from 1; the place as the bus names it).
  static int RefuseIdleOutput(const CDevice& unit, size_t output, const char* call);
  // Stop on every unit from the last slave to the master; results are not looked at.
  void StopDevices();
  // Runs `send` (the output steps of one call to one unit or several) as one call on every
  // unit's link (CUSB::OpenOutputCall): every step its send makes, requests included, is held for
  // the unit's link and returns once held, and a unit's pause (after a display line, between
  // chunks, after an output request: CDevice::PauseAfterOutput) is when its next step is due on
  // its link. Then one deadline for the whole call (CUSB::CallDeadline of the time the last step
  // of any unit is due) is set on every unit's link before any is waited for
  // (CUSB::HandOutputCall), and every unit's link plays its own steps side by side
  // (CUSB::EndOutputCalls): its reader, or with no reader a player of its own. A step not taken
  // by then is withdrawn, a step under way then is waited for to its end, whichever unit it is
  // on, so no outcome depends on the units' order. A call that leaves before its end (`send`
  // throws) ends it on every unit not seen through (CUSB::AbandonOutputCall): no step of it goes
  // out later, and the unit forgets what its driver noted as sent. A unit whose steps did not all
  // go out (the first failure among its own steps: 9, or 31 for a write that failed, a step
  // withdrawn or a unit whose stream ended) forgets what its driver noted as sent
  // (CDevice::ForgetSentOutputs) and is handed to `lost` with that status. So a chain's level
  // lands within one pass of its slowest unit, and the call takes that long, whatever the
  // chain's length.
  void RunOutputCall(const std::function<void()>& send, const std::function<void(CDevice&, int)>& lost);
  // Sets the digital word of `unit` (CDevice::SetDigitalOutputs) as one output call on every
  // unit's link (RunOutputCall): the driver's status, unless a step of the call did not
  // go out: then that step's (9, or 31: among them every step to a unit whose stream ended,
  // which is sent nothing).
  int SetDigitalWord(CDevice& unit, uint32_t bits);
  // Has every unit of `units` (in the order their output requests are to go out) send what it
  // sends ahead of the outputs `maskOf` gives it (CDevice::AnnounceDacs; nothing for a mask of
  // 0: inside an output call, steps of the units' sends like the others), and returns the units in
  // the order their requests then go out: those that sent nothing ahead first.
  static std::vector<CDevice*> AnnounceOutputs(const std::vector<CDevice*>& units,
                                               const std::function<uint32_t(CDevice&)>& maskOf, bool loadOnly);
  // `r` as it is, unless it is a failure of `unit` that no longer answers on the bus: then a
  // trace line "<call>: the <model> is gone from the bus (<r>)" and 7.
  // A unit that is gone (CUSB::Gone) reports so whatever `r` is.
  static int UnitGoneOr(CDevice& unit, int r, const char* call);
  // 7 and the trace line "<call>: the <model> is gone from the bus (7)" when `unit` has left
  // its place (CUSB::Gone): a call that would reach it sends nothing to it. Else 0.
  static int RefuseGone(CDevice& unit, const char* call);
  // RefuseGone on every unit of the sync order (each gone one is traced); 0 when none is gone.
  int RefuseGoneUnits(const char* call);
  // Before a call that reaches several units sends any of them anything: RefuseGoneUnits, then
  // every unit whose link is closed is opened and closed again. A unit that has left its place
  // gives 7 (traced as gone); one still there that cannot be opened (another program holds it,
  // or the user may not open it) gives 9 and the trace line "<call>: the <model> cannot be
  // opened (...): no unit is sent anything (9)", and is not gone. 0 when every unit can be reached.
  int RefuseUnreachableUnits(const char* call);

  // What this module's later searches call out to (tests; empty seams are production's). Set
  // while no search of the module runs, never from inside one: the library's module under the
  // library lock (SetLibrarySearchSeams).
  void SetSearchSeams(SearchSeams seams) { m_seams = std::move(seams); }
  const SearchSeams& Seams() const { return m_seams; }
  // The production factory: the model-code table of the known driver classes.
  static DriverFactoryResult DefaultDriverFactory(int modelCode, const FoundUnit& unit);

  int32_t m_masterModel = -1;                      // ModelCode of the master
  std::vector<std::unique_ptr<CDevice>> m_devices;  // every unit found, in discovery order; owned
  int32_t m_deviceCount = 0;                       // units found
  CDevice* m_master = nullptr;                     // the first unit found; null = no unit
  std::vector<CDevice*> m_syncOrder;               // units in sync order, chain head first; not owned
  // Units found whose driver rejected them at initialisation (model code -1 afterwards): kept,
  // never ordered, set up, started or read.
  std::vector<std::unique_ptr<CDevice>> m_rejectedDevices;

 private:
  void DeleteDevices();
  void SearchStep(SearchStepKind step, int index) const {
    if (m_seams.step) m_seams.step(step, index);
  }
  SearchSeams m_seams;
  // The settings record whose channel records link to our units' channels (last export).
  CAcquisitionSettings* m_linkedSettings = nullptr;
  bool m_setUp = false;  // a set-up (DeviceSetup) ran since the search
};
