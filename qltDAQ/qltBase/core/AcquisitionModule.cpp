#include "qltBase/core/AcquisitionModule.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/Clock.h"
#include "platform/Trace.h"
#include "platform/ui/OperatorUi.h"
#include "platform/usb/UsbBackend.h"
#include "qltBase/config/AcquisitionSettings.h"
#include "qltBase/core/ModelCodes.h"
#include "util/BitSet.h"
#include "util/FirstFailure.h"
#include "util/Status.h"
#include "util/Text.h"

namespace {

using qlt::platform::Trace;

// A unit's outcome of an output call: a step of it that did not go out (`steps`) came before
// anything its driver met after it (a request the link no longer sent once the step failed), so
// it outranks the status the driver's send returned (`send`).
int UnitOutcome(int steps, int send) { return steps != qlt::kOk ? steps : send; }

// Roles from the position in the sync order: the head is the master, the tail the last slave.
void MarkEnds(std::vector<CDevice*>& order) {
  if (order.empty()) return;
  CDevice* first = order.front();
  CDevice* last = order.back();
  first->m_isFirst = true;
  first->m_syncRole = kSyncMaster;
  last->m_isLast = true;
  if (last == first)
    last->m_syncRole = kSyncAlone;
  else if (last->m_syncRole == kSyncMiddleSlave)
    last->m_syncRole = kSyncLastSlave;
}

// The outputs of `mask` (in the unit's own numbering, from bit 0) that the unit has; none past
// the mask's width.
uint32_t OwnOutputs(const CDevice& unit, uint32_t mask) {
  return mask & (qlt::ShiftLeft<uint32_t>(1u, static_cast<long long>(unit.m_dacChannels.size())) - 1u);
}

// " at <place>" for a trace line: where the unit is plugged, as the bus names it ("bus 1 port
// 2.3"), which tells apart units of one model; empty for a unit with no place.
std::string AtPlace(const CDevice& unit) {
  return unit.m_usb.Place() ? " at " + unit.m_usb.Place()->Text() : std::string();
}

}  // namespace

CAcquisitionModule::~CAcquisitionModule() {
  // The settings record may already be gone here (its owner destroys it first); only a new
  // search, which runs while it lives, clears its links.
  m_linkedSettings = nullptr;
  m_syncOrder.clear();
  m_master = nullptr;
  m_devices.clear();
}

DriverFactoryResult CAcquisitionModule::DefaultDriverFactory(int modelCode, const FoundUnit& unit) {
  DriverFactoryResult result;
  const DeviceFactoryEntry* entry = LookupDeviceFactory(modelCode);
  if (entry == nullptr || entry->create == nullptr) return result;
  result.device = entry->create(unit);
  result.initialize = entry->callInitialize;
  result.syncClass = entry->syncClass;
  return result;
}

void CAcquisitionModule::DeleteDevices() {
  // Channel records link to the units' channels; drop the links before the channels go.
  if (m_linkedSettings != nullptr) m_linkedSettings->ClearChannelLinks();
  m_linkedSettings = nullptr;
  m_devices.clear();
  m_rejectedDevices.clear();
}

int CAcquisitionModule::FindDevices() {
  Trace("CAcquisitionModule::FindDevices() entered\n");
  m_master = nullptr;
  m_syncOrder.clear();
  DeleteDevices();
  m_deviceCount = 0;
  m_setUp = false;

  int syncClass = 1;
  try {
    m_devices.reserve(2);
    // The units of one enumeration, each probed at its place: a unit that leaves during the
    // search, or that the bus's list drops once it answered "no device", moves no other unit.
    const std::shared_ptr<qlt::usb::UsbBackend> backend = qlt::usb::BackendShared();
    const std::vector<std::shared_ptr<const qlt::usb::UnitPlace>> places =
        backend ? backend->Places() : std::vector<std::shared_ptr<const qlt::usb::UnitPlace>>{};
    SearchStep(kSearchListed, -1);
    for (int index = 0;;) {
      CDevice probe;
      Trace("CDevice::FindDevice() entered\n");
      const size_t at = static_cast<size_t>(index);
      // The probe keeps the unit it found open (held, not yet open for requests) for its driver.
      const int code = probe.m_usb.FindUsbDev(index, at < places.size() ? places[at] : nullptr, false);
      const int opened = probe.m_usb.m_deviceIndex;
      if (code <= 0) probe.m_usb.CloseUsbDev();
      SearchStep(kSearchProbed, index);

      // A unit the bus still lists that answers "no device" has left it: no unit of the search.
      if (code == kNoModel && probe.m_usb.Gone()) {
        ++index;
        continue;
      }
      // From here on the unit is known by where it is plugged, never by its index (a unit that
      // leaves moves every later unit's index): the driver's link takes the probe's place and
      // held handle as it is made, so a driver that opens its unit while it is made opens this
      // one. Its link may end at another place: a unit it flashed out of firmware-download mode
      // comes back as a new unit, and the probe's place is gone.
      const FoundUnit unit(opened, probe.m_usb);
      DriverFactoryResult made = m_seams.factory ? m_seams.factory(code, unit) : DefaultDriverFactory(code, unit);
      if (!made.device) break;  // no unit, or a code without a driver class: the search ends
      if (!made.device->m_usb.Place()) made.device->m_usb.SetPlace(probe.m_usb.Place(), static_cast<ModelCode>(code));
      probe.m_usb.CloseUsbDev();
      // A unit whose initialisation failed marks itself rejected (model -1), which is looked at
      // below; the status adds nothing to that.
      if (made.initialize) (void)made.device->InitializeDevice();
      SearchStep(kSearchMade, index);
      index = std::max(opened, index) + 1;
      if (made.device->m_model < 0) {
        // The driver rejected the unit (a unit in firmware-download mode, an unreadable
        // identity): it had its initialisation, firmware update included, and takes no part in
        // the recording; the other units are ordered and recorded as if it were absent.
        Trace(qlt::FormatC("CAcquisitionModule::FindDevices() unit%s not used: its driver rejected it\n",
                           AtPlace(*made.device).c_str()));
        m_rejectedDevices.push_back(std::move(made.device));
        continue;
      }
      m_devices.push_back(std::move(made.device));
      ++m_deviceCount;
      if (made.syncClass != kKeepSyncClass) syncClass = made.syncClass;
    }

    if (m_deviceCount > 0) {
      CDevice* first = m_devices.front().get();
      if (m_deviceCount == 1)
        m_syncOrder.push_back(first);
      else
        ReorderDevices(syncClass != 0);
      m_master = first;
      m_masterModel = first->m_model;
    }
  } catch (const std::bad_alloc&) {
    Trace("CAcquisitionModule::FindDevices() out of memory\n");
    m_master = nullptr;
    m_syncOrder.clear();
    return qlt::kOutOfMemory;
  }
  return qlt::kOk;
}

int CAcquisitionModule::ReorderDevices(bool showMessage) {
  m_syncOrder.clear();

  // Sync groups.
  int ref = -1;
  bool allSame = true;
  for (const auto& device : m_devices) {
    if (ref < 0) ref = device->m_syncGroup;
    if (device->m_syncGroup != ref) allSame = false;
  }
  for (const auto& device : m_devices) {
    device->SetupSync(false, true, false);
    device->m_allSameGroup = allSame;
  }

  // Master search: a unit that answers false to the query is a candidate.
  CDevice* candidate = nullptr;
  int candidates = 0;
  for (const auto& device : m_devices) {
    if (!device->SetupSync(false, true, true)) {
      ++candidates;
      if (candidate == nullptr) candidate = device.get();
    }
  }

  // The one candidate heads a sync chain only where it drives a sync line; otherwise the units
  // start as a chain without sync (each scans from its own start request, sent back to back).
  const bool synced = candidates == 1 && candidate->DrivesSyncLine();
  if (candidates == 1 && !synced)
    Trace(qlt::FormatC("CAcquisitionModule::ReorderDevices() the %s drives no sync line: the units start "
                       "without sync\n",
                       candidate->TraceName().c_str()));
  if (synced) {
    for (const auto& device : m_devices) device->m_chainIndex = -1;
    int n = 0;
    CDevice* current = candidate;
    while (current != nullptr) {
      current->m_chainIndex = n++;
      current->SetupSync(true, true, false);
      m_syncOrder.push_back(current);
      // The next slave: the first unchained unit that answers false.
      CDevice* next = nullptr;
      CDevice* lastTrue = nullptr;
      for (const auto& device : m_devices) {
        if (device->m_chainIndex >= 0) continue;
        if (!device->SetupSync(false, true, false)) {
          next = device.get();
          break;
        }
        lastTrue = device.get();
      }
      if (next == nullptr && lastTrue != nullptr) {
        // The last unit that answered true ends the chain; its sync output stays off.
        lastTrue->m_chainIndex = n++;
        m_syncOrder.push_back(lastTrue);
      }
      current = next;
    }
    for (CDevice* device : m_syncOrder) device->SetupSync(false, false, false);
    // A walk ends at the last unit that sees a sync: other units that see one too (wired as no
    // cable run from the head could wire them) get no place in the chain and are not recorded.
    for (const auto& device : m_devices)
      if (device->m_chainIndex < 0)
        Trace(
            qlt::FormatC("CAcquisitionModule::ReorderDevices() the %s%s has no place in the sync "
                         "chain from the %s: it is left out of the recording; check the sync cables\n",
                         device->TraceName().c_str(), AtPlace(*device).c_str(), candidate->TraceName().c_str()));
  } else {
    if (showMessage && candidates != 1)
      qlt::ui::Ui().LogMessage("Multiple Master devices found. Please Check the Sync In and Sync Out Connections.");
    for (int i = 0; i < m_deviceCount && i < static_cast<int>(m_devices.size()); ++i)
      m_syncOrder.push_back(m_devices[static_cast<size_t>(i)].get());
  }

  // Roles.
  for (CDevice* device : m_syncOrder) {
    device->m_isFirst = false;
    device->m_isLast = false;
    device->m_syncRole = synced ? kSyncMiddleSlave : kSyncAlone;
  }
  MarkEnds(m_syncOrder);
  return qlt::kOk;
}

int CAcquisitionModule::DeviceSetup(CAcquisitionSettings& settings) {
  Trace("CAcquisitionModule::DeviceSetup() entered\n");
  if (m_master == nullptr || m_master->m_usbIndex < 0) {
    Trace("CAcquisitionModule::DeviceSetup() no unit to set up: no search has found one (7)\n");
    return qlt::kNoUnit;
  }
  // A mode no channel has is refused before any unit is set up.
  for (const CDevice* device : m_syncOrder)
    if (const int r = device->RefuseRecordModes(settings); r != qlt::kOk) return r;
  Trace("CAcquisitionModule::DeviceSetup() setting device\n");
  m_setUp = true;
  settings.m_deviceName.clear();
  settings.m_deviceSerial.clear();
  if (const int r = SettleChainSpeed(settings); r != qlt::kOk) return r;
  int r = qlt::kOk;
  const int unitCount = static_cast<int>(m_syncOrder.size());
  for (CDevice* device : m_syncOrder) {
    r = device->DeviceSetup(settings, unitCount);
    if (r != qlt::kOk) return r;
  }
  // A chain none of whose units records a channel has nothing to start, as a single unit
  // without one: the set-up above sent nothing, and no unit is sent anything.
  if (unitCount > 1 &&
      std::none_of(m_syncOrder.begin(), m_syncOrder.end(), [](const CDevice* d) { return d != nullptr && d->m_enabled; })) {
    Trace("CAcquisitionModule::DeviceSetup() no unit of the chain records a channel: nothing is started\n");
    return qlt::kNoChannelEnabled;
  }
  return qlt::kOk;
}

int CAcquisitionModule::SettleChainSpeed(CAcquisitionSettings& settings) {
  double speed = settings.m_samplingSpeed;
  // A speed that is not a positive number is the units' to refuse.
  if (!std::isfinite(speed) || speed <= 0.0 || m_syncOrder.size() < 2) return qlt::kOk;
  // Every unit that runs records at the chain's speed: at most the lowest limit of those units,
  // and a rate each of them makes. A unit without an enabled channel is neither set up nor
  // started, so it has no say.
  std::vector<const CDevice*> running;
  for (CDevice* device : m_syncOrder)
    if (device->EnablesChannels(settings)) running.push_back(device);
  for (const CDevice* device : running)
    if (const double limit = device->SpeedLimit(settings); limit > 0.0 && speed > limit) speed = limit;
  const double settled = CommonRate(running, speed, settings);
  if (settled > 0.0) {
    settings.m_samplingSpeed = settled;
    return qlt::kOk;
  }
  Trace(qlt::FormatC("CAcquisitionModule::DeviceSetup() the units make no common rate near %g Hz\n",
                     settings.m_samplingSpeed));
  return qlt::kSettingsUnreadable;
}

namespace {

// The rate `device` makes next to `rate` (one of its rates) towards `bound`, above it when
// `up`; 0 when there is none before the bound. A unit's rates are the values of its
// SettledSpeed, a step function of the speed asked: the step's edge is found by doubling a
// probe beyond `rate`, then halving the gap to it.
double NextRate(const CDevice& device, const CAcquisitionSettings& settings, double rate, double bound, bool up) {
  const auto beyond = [&](double x) { return up ? x > rate : x < rate; };
  const auto settle = [&](double x) { return device.SettledSpeed(x, settings); };
  double near = rate;
  double far = rate;
  for (double step = rate * 1e-9;; step *= 2.0) {
    far = up ? rate + step : rate - step;
    if (up ? far >= bound : far <= bound) {
      far = bound;
      if (!beyond(settle(far))) return 0.0;
      break;
    }
    if (beyond(settle(far))) break;
    near = far;
  }
  for (int i = 0; i < 64; ++i) {
    const double middle = near + (far - near) / 2.0;
    if (middle == near || middle == far) break;
    (beyond(settle(middle)) ? far : near) = middle;
  }
  const double next = settle(far);
  return (up ? next <= bound : next >= bound) ? next : 0.0;
}

}  // namespace

double CAcquisitionModule::CommonRate(const std::vector<const CDevice*>& running, double speed,
                                      const CAcquisitionSettings& settings) {
  if (running.empty()) return speed;
  const auto everyUnitMakes = [&](double rate) {
    return std::all_of(running.begin(), running.end(),
                       [&](const CDevice* d) { return d->SettledSpeed(rate, settings) == rate; });
  };
  // First the rate the units reach in turn, the head first, each making its own rate of the
  // rate before: most chains take it, and it stays the rate they have always recorded at.
  double inTurn = speed;
  for (const CDevice* device : running) inTurn = device->SettledSpeed(inTurn, settings);
  if (inTurn > 0.0 && std::isfinite(inTurn) && everyUnitMakes(inTurn)) return inTurn;
  // The search starts 2 % either side of the speed, or as far as the farthest rate a unit
  // makes alone for it, and widens (doubling) until it holds a rate every unit makes: the
  // nearest such rate is taken however far it lies, and the speed reported tells the host.
  // Above the speed it goes no further than the lowest limit of the units (when that lies
  // beyond the first reach).
  double reach = 0.02 * speed;
  for (const CDevice* device : running) reach = std::max(reach, std::abs(device->SettledSpeed(speed, settings) - speed));
  double ceiling = std::numeric_limits<double>::infinity();
  for (const CDevice* device : running)
    if (const double limit = device->SpeedLimit(settings); limit > 0.0) ceiling = std::min(ceiling, limit);
  ceiling = std::max(ceiling, speed + reach);
  const double farthest = std::min(ceiling, 4.0 * speed);  // the search's end above the speed
  // Candidates: every rate each unit makes within the reach, found from its own steps and
  // walked on outwards as the reach widens. A unit whose rates lie closer than a part in ten
  // million makes any rate there and adds none; a walk ends after a bounded count of rates.
  struct Walk {
    const CDevice* device;
    double rate;
    bool up;
    size_t count = 0;
    bool ended = false;
  };
  std::vector<double> candidates = {speed};
  std::vector<Walk> walks;
  for (const CDevice* device : running) {
    const double own = device->SettledSpeed(speed, settings);
    if (!(own > 0.0) || !std::isfinite(own)) continue;
    candidates.push_back(own);
    walks.push_back({device, own, true});
    walks.push_back({device, own, false});
  }
  constexpr size_t kMostPerSide = 4096;
  for (;;) {
    const double low = std::max(speed - reach, 0.0);
    const double high = std::min(speed + reach, farthest);
    for (Walk& w : walks) {
      while (!w.ended && w.count < kMostPerSide) {
        const double next = NextRate(*w.device, settings, w.rate, w.up ? high : low, w.up);
        if (!(next > 0.0)) break;  // none before the bound: walked on when the reach widens
        if (std::abs(next - w.rate) < 1e-7 * w.rate) {
          w.ended = true;
          break;
        }
        candidates.push_back(next);
        w.rate = next;
        ++w.count;
      }
    }
    // The nearest that every unit makes exactly (of two as near, the slower).
    std::sort(candidates.begin(), candidates.end(), [speed](double a, double b) {
      const double da = std::abs(a - speed), db = std::abs(b - speed);
      return da != db ? da < db : a < b;
    });
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    for (double c : candidates)
      if (c >= low && c <= high && c > 0.0 && everyUnitMakes(c)) return c;
    if (low <= 0.0 && high >= farthest) return 0.0;
    reach *= 2.0;
  }
}

int CAcquisitionModule::GetDeviceAcquisitionSettings(CAcquisitionSettings& settings) {
  if (m_master == nullptr) return qlt::kNoUnit;
  for (CDevice* device : m_syncOrder) {
    device->m_isFirst = false;
    device->m_isLast = false;
  }
  Trace("CAcquisitionModule::GetDeviceAcquisitionSettings \n");
  MarkEnds(m_syncOrder);

  int r = qlt::kOk;
  for (CDevice* device : m_syncOrder) {
    Trace("CAcquisitionModule::GetDeviceAcquisitionSettings GetDeviceAcquisitionSettings begin\n");
    r = device->GetAcquisitionSettings(settings);
    Trace("CAcquisitionModule::GetDeviceAcquisitionSettings GetDeviceAcquisitionSettings end\n");
    if (r != qlt::kOk) break;
  }
  Trace("CAcquisitionModule::GetDeviceAcquisitionSettings exit OK\n");
  for (CDevice* device : m_syncOrder) device->SyncDacSettings(settings.m_stimulatorSettings);
  // The records link to our channels now; the record linked before lets go of its links.
  if (m_linkedSettings != nullptr && m_linkedSettings != &settings) m_linkedSettings->ClearChannelLinks();
  m_linkedSettings = &settings;
  return r;
}

int CAcquisitionModule::FireAnalogOutputs(uint32_t mask, bool loadOnly, const char* call) {
  if (m_master == nullptr) return qlt::kNoUnit;
  int r = qlt::kOk;
  // A request a unit missed outranks a refused record: it is the status the call reports.
  const auto missed = [](int status) {
    return status == qlt::kRequestFailed || status == qlt::kBulkWriteFailed || status == qlt::kNoUnit;
  };
  const auto keep = [&](int unit) {
    if (r == qlt::kOk || (missed(unit) && !missed(r))) r = unit;
  };
  SendOutputs(
      m_syncOrder,
      // Each unit sees its own outputs from bit 0.
      [mask](const CDevice& device) {
        return OwnOutputs(device, qlt::ShiftRight<uint32_t>(mask, device.m_firstDacIndex));
      },
      // A unit none of whose outputs the call fires, or gone from its place, is sent nothing ahead.
      [](CDevice& device) { return device.m_enabled && !device.m_usb.Gone(); }, loadOnly,
      [&](CDevice& device, uint32_t owned) {
        // A unit that refuses one of its outputs does not keep the other units' outputs from firing.
        // A unit none of whose outputs the fire asks is not asked: it gets no request, and what
        // it is (gone, closed, idle) is no part of the status.
        if (owned == 0) return int(qlt::kOk);
        // A unit gone from its place is reached by nothing; an output of it is refused.
        if (RefuseGone(device, call != nullptr ? call : "FireAnalogOutputs") != qlt::kOk) return int(qlt::kNoUnit);
        int unit = device.m_enabled ? device.StartDacs(owned, 1, loadOnly) : qlt::kOk;
        // A unit without enabled channels or with its link closed plays nothing, but its records are
        // judged as a fire would judge them: the refusal does not depend on the state.
        if (unit == qlt::kOk && !(device.m_enabled && device.m_usb.IsOpen())) unit = device.JudgeDacOutputs(owned);
        // A request missed by a unit that has left the bus is the unit being gone.
        if (call != nullptr && missed(unit) && unit != qlt::kNoUnit) unit = UnitGoneOr(device, unit, call);
        // A unit of a chain that records nothing is not started: an output of it with a record to
        // play would stay silent behind a call that returned 0.
        if (unit == qlt::kOk && IdleInChain(device) && call != nullptr)
          for (size_t k = 0; k < device.m_dacChannels.size() && k < 32; ++k) {
            if (!qlt::BitTest(owned, static_cast<long long>(k))) continue;
            if (device.m_dacChannels[k].m_settings.m_waveform == kDacOff) continue;
            unit = RefuseIdleOutput(device, k, call);
            break;
          }
        return unit;
      },
      [&](CDevice& device, int status, bool atEnd) {
        // A step the unit missed: gone from the bus (7) when it has left it.
        keep(atEnd && call != nullptr ? UnitGoneOr(device, status, call) : status);
      });
  return r;
}

namespace {
// Output record `record` holding constant level `value`, as a level sets it (a copy: the judge
// sees the record before the output takes it).
CDacChannelSettings LevelRecord(const CDacChannelSettings& record, float value) {
  CDacChannelSettings st = record;
  st.NormalizeDacSettings();
  st.m_amplitude = value;
  st.m_waveform = kDacConstant;
  st.m_auxLevel = 0.0f;
  st.NormalizeDacSettings();
  st.ValidateDacSettings();
  return st;
}
}  // namespace

int CAcquisitionModule::SetOutputLevel(int output, float value, bool loadOnly, const char* call) {
  if (m_master == nullptr) return qlt::kNoUnit;
  const uint32_t mask = qlt::BitMask<uint32_t>(output);
  // The output index counts in each unit's own numbering.
  const auto ownMask = [mask](const CDevice& unit) { return OwnOutputs(unit, mask); };
  // An index no unit has reaches no unit.
  if (std::none_of(m_syncOrder.begin(), m_syncOrder.end(),
                   [&](const CDevice* u) { return u != nullptr && ownMask(*u) != 0; })) {
    Trace(qlt::FormatC("%s: no unit has output %d: nothing changes\n", call, output));
    return qlt::kOk;
  }
  // A unit gone from its place takes nothing: no unit takes the level.
  for (CDevice* unit : m_syncOrder)
    if (unit != nullptr && ownMask(*unit) != 0)
      if (const int r = RefuseGone(*unit, call); r != qlt::kOk) return r;
  for (CDevice* unit : m_syncOrder) {
    if (unit == nullptr) continue;
    const uint32_t m = ownMask(*unit);
    for (size_t i = 0; i < unit->m_dacChannels.size() && i < 16; ++i) {
      if (!qlt::BitTest(m, static_cast<long long>(i))) continue;
      // An output that cannot hold a constant level says so rather than take one it ignores.
      if (const int r = unit->AcceptDacLevel(i); r != qlt::kOk) return r;
      // A unit of a chain that records nothing is not started and its link stays closed: a
      // level meant to go out at once would reach no unit, as a fire would not (see
      // FireAnalogOutputs). Refused before any unit takes the level.
      if (!loadOnly && IdleInChain(*unit)) return RefuseIdleOutput(*unit, i, call);
      const DacChannelLimits& limits = unit->m_dacChannels[i].m_settings.m_limits;
      if (value < limits.m_minLevel || value > limits.m_maxLevel) {
        Trace(qlt::FormatC("%s: level %g outside the output's range\n", call, static_cast<double>(value)));
        return qlt::kLevelOutOfRange;
      }
      // The level as the record it becomes, judged as any record: a level whose code the
      // output's wire cannot carry is refused before any output changes.
      if (const int r = unit->AcceptDacRecord(i, LevelRecord(unit->m_dacChannels[i].m_settings, value)); r != qlt::kOk)
        return r;
    }
  }
  for (CDevice* unit : m_syncOrder) {
    if (unit == nullptr) continue;
    const uint32_t m = ownMask(*unit);
    for (size_t i = 0; i < unit->m_dacChannels.size() && i < 16; ++i)
      if (qlt::BitTest(m, static_cast<long long>(i)))
        unit->m_dacChannels[i].m_settings = LevelRecord(unit->m_dacChannels[i].m_settings, value);
  }
  // Every unit gets its level, back to back, from the chain's last unit to its head; the first
  // unit that did not take it gives the result.
  qlt::FirstFailure status;
  SendOutputs(
      {m_syncOrder.rbegin(), m_syncOrder.rend()}, ownMask, [](CDevice&) { return true; }, loadOnly,
      [&](CDevice& unit, uint32_t m) {
        // A unit without the output is not asked: no request, and nothing of it in the status.
        if (m == 0) return int(qlt::kOk);
        // A level the unit missed because it has left the bus is the unit being gone (7).
        const int r = unit.StartDacs(m, 1, loadOnly);
        return r == qlt::kRequestFailed || r == qlt::kBulkWriteFailed ? UnitGoneOr(unit, r, call) : r;
      },
      [&](CDevice& unit, int r, bool atEnd) {
        // A level the unit missed because it has left the bus is the unit being gone (7).
        if (atEnd) r = UnitGoneOr(unit, r, call);
        Trace(qlt::FormatC("%s: the %s did not take the level (%d)\n", call, unit.TraceName().c_str(), r));
        status.Add(r);
      });
  return status.Status();
}

void CAcquisitionModule::SendOutputs(const std::vector<CDevice*>& order,
                                     const std::function<uint32_t(const CDevice&)>& maskOf,
                                     const std::function<bool(CDevice&)>& announces, bool loadOnly,
                                     const std::function<int(CDevice&, uint32_t)>& sendUnit,
                                     const std::function<void(CDevice&, int, bool)>& report) {
  std::vector<std::pair<CDevice*, int>> sent;  // in the order the units' steps were queued
  std::vector<std::pair<CDevice*, int>> lost;
  // Each unit's own outputs of the call, taken once: what it announces is what it sends.
  std::vector<std::pair<CDevice*, uint32_t>> masks;
  for (CDevice* unit : order)
    if (unit != nullptr) masks.emplace_back(unit, maskOf(*unit));
  const auto maskOfUnit = [&masks](const CDevice& unit) {
    const auto it = std::find_if(masks.begin(), masks.end(), [&unit](const auto& m) { return m.first == &unit; });
    return it != masks.end() ? it->second : 0u;
  };
  RunOutputCall(
      [&] {
        // What a unit sends ahead of its outputs is a step of its send like the others, and the
        // pause after it its next step's due time on its link. Every unit's steps are queued,
        // none waited for; the readers play them side by side.
        const std::vector<CDevice*> units =
            AnnounceOutputs(order, [&](CDevice& unit) { return announces(unit) ? maskOfUnit(unit) : 0u; }, loadOnly);
        for (CDevice* unit : units)
          if (unit != nullptr) sent.emplace_back(unit, sendUnit(*unit, maskOfUnit(*unit)));
      },
      [&](CDevice& unit, int status) { lost.emplace_back(&unit, status); });
  // One outcome per unit.
  for (const auto& [unit, status] : sent) {
    const auto it = std::find_if(lost.begin(), lost.end(), [unit = unit](const auto& l) { return l.first == unit; });
    const int steps = it != lost.end() ? it->second : int(qlt::kOk);
    if (const int r = UnitOutcome(steps, status); r != qlt::kOk) report(*unit, r, steps != qlt::kOk);
  }
}

void CAcquisitionModule::RunOutputCall(const std::function<void()>& send,
                                       const std::function<void(CDevice&, int)>& lost) {
  std::vector<std::pair<CDevice*, int>> missed;
  // Ends the call on every unit however it leaves. A call that leaves before its end (a failure
  // thrown inside a send) ends it on every unit it has not seen through: none of its steps goes
  // out later, and the unit forgets what its driver noted as sent. The one place a call ends early.
  struct OutputCall {
    const std::vector<CDevice*>& units;
    std::vector<std::pair<CDevice*, int>>& missed;
    size_t seen = 0;  // the units seen through, in order
    bool ended = false;
    void End() {
      // Every unit's steps are queued by now: one deadline for the whole call, 1 s past the time
      // the last step of any unit is due (the pauses its send asks for count), set on every
      // unit's link before any is waited for. A step its link has not taken by then is withdrawn
      // on every unit, whatever another unit's step under way does meanwhile; a step taken is
      // waited for to its end and counts as what it was.
      uint64_t lastDue = qlt::platform::NowUs();
      for (CDevice* unit : units)
        if (unit != nullptr) lastDue = std::max(lastDue, unit->m_usb.CallLastDueUs());
      const uint64_t deadline = CUSB::CallDeadline(lastDue);
      for (CDevice* unit : units)
        if (unit != nullptr) unit->m_usb.HandOutputCall(deadline);
      // Every unit's link plays its own steps, side by side, so the outcome does not depend on
      // the units' order (CUSB::EndOutputCalls).
      std::vector<CUSB*> links;
      for (CDevice* unit : units) links.push_back(unit != nullptr ? &unit->m_usb : nullptr);
      const std::vector<int> statuses = CUSB::EndOutputCalls(links);
      for (; seen < units.size(); ++seen)
        if (CDevice* unit = units[seen]; unit != nullptr) {
          if (statuses[seen] != qlt::kOk)
            missed.emplace_back(unit, statuses[seen]);
          else
            unit->OutputCallWentOut();
        }
      ended = true;
    }
    ~OutputCall() {
      if (ended) return;
      // Every unit not seen through ends its call now: none of its steps goes out later.
      for (size_t k = seen; k < units.size(); ++k)
        if (CDevice* unit = units[k]; unit != nullptr) {
          unit->m_usb.AbandonOutputCall();
          unit->ForgetSentOutputs();
        }
      for (auto [unit, status] : missed) unit->ForgetSentOutputs();
    }
  } outputCall{m_syncOrder, missed};
  for (CDevice* unit : m_syncOrder)
    if (unit != nullptr) unit->m_usb.OpenOutputCall();
  send();
  outputCall.End();
  for (auto [unit, status] : missed) {
    unit->ForgetSentOutputs();
    lost(*unit, status);
  }
}

int CAcquisitionModule::SetDigitalWord(CDevice& unit, uint32_t bits) {
  int sent = qlt::kOk;
  int lost = qlt::kOk;
  RunOutputCall([&] { sent = unit.SetDigitalOutputs(bits); }, [&](CDevice&, int status) { lost = status; });
  return UnitOutcome(lost, sent);
}

std::vector<CDevice*> CAcquisitionModule::AnnounceOutputs(const std::vector<CDevice*>& units,
                                                          const std::function<uint32_t(CDevice&)>& maskOf,
                                                          bool loadOnly) {
  std::vector<CDevice*> quiet;
  std::vector<CDevice*> announced;
  for (CDevice* unit : units) {
    if (unit == nullptr) continue;
    const uint32_t mask = maskOf(*unit);
    (mask != 0 && unit->AnnounceDacs(mask, loadOnly) ? announced : quiet).push_back(unit);
  }
  quiet.insert(quiet.end(), announced.begin(), announced.end());
  return quiet;
}

// A call on a unit that has left its place (pulled, or pulled and plugged in again) is reported
// as the unit being gone (7), whatever it returned.
int CAcquisitionModule::UnitGoneOr(CDevice& unit, int r, const char* call) {
  // A failure is checked at the unit's place: a closed link is opened there afresh. While the
  // unit's reader runs (it may not have met the loss yet) the open link asks the unit itself,
  // as Gone() does. Either way a gone unit stays gone and its link is closed. A unit still
  // there that cannot be opened (another program holds it, no access) is not gone.
  const bool gone = unit.m_usb.Gone() || (r != qlt::kOk && !unit.m_usb.m_running.load(std::memory_order_acquire) &&
                                          unit.CheckDevice() == qlt::kNoUnit);
  if (!gone) return r;
  qlt::platform::Trace(qlt::FormatC("%s: the %s is gone from the bus (%d)\n", call, unit.TraceName().c_str(), r));
  return qlt::kNoUnit;
}

int CAcquisitionModule::RefuseGone(CDevice& unit, const char* call) {
  if (!unit.m_usb.Gone()) return qlt::kOk;
  qlt::platform::Trace(qlt::FormatC("%s: the %s is gone from the bus (%d)\n", call, unit.TraceName().c_str(),
                                    static_cast<int>(qlt::kNoUnit)));
  return qlt::kNoUnit;
}

int CAcquisitionModule::RefuseGoneUnits(const char* call) {
  qlt::FirstFailure status;
  for (CDevice* unit : m_syncOrder)
    if (unit != nullptr) status.Add(RefuseGone(*unit, call));
  return status.Status();
}

int CAcquisitionModule::RefuseUnreachableUnits(const char* call) {
  if (const int gone = RefuseGoneUnits(call); gone != qlt::kOk) return gone;
  for (CDevice* unit : m_syncOrder) {
    if (unit == nullptr || unit->m_usb.IsOpen()) continue;
    // A link closed between recordings is opened as the call would open it, and closed again:
    // the call opens it where it always does, and a call refused here leaves it as it was.
    const int r = unit->CheckDevice();
    unit->m_usb.CloseUsbDev();
    if (r == qlt::kOk) continue;
    if (r == qlt::kNoUnit) return UnitGoneOr(*unit, r, call);
    Trace(qlt::FormatC("%s: the %s cannot be opened (another program holds it, or the user may not open it): no "
                       "unit is sent anything (%d)\n",
                       call, unit->TraceName().c_str(), r));
    return r;
  }
  return qlt::kOk;
}

bool CAcquisitionModule::IdleInChain(const CDevice& unit) const {
  if (m_syncOrder.size() < 2) return false;
  // Before the first set-up since the search, the settings say which units will record.
  if (!m_setUp && m_linkedSettings != nullptr) return !unit.EnablesChannels(*m_linkedSettings);
  return !unit.m_enabled;
}

namespace {

// The sync places the units of a chain start with. A slave of a sync chain scans from the sync
// its master sends when it starts; a unit that records nothing is not started, so were it the
// chain's head no sync would ever come and its slaves would never scan. For the start, the
// running units of a chain take the places of a chain of their own: the first heads it, the
// last ends it. The places found by the search come back when the start is done.
class StartPlaces {
 public:
  explicit StartPlaces(const std::vector<CDevice*>& order) {
    bool chained = false;
    std::vector<CDevice*> running;
    for (CDevice* unit : order) {
      if (unit == nullptr) continue;
      chained = chained || unit->m_syncRole == 2 || unit->m_syncRole == 3;
      if (unit->m_enabled) running.push_back(unit);
    }
    if (!chained) return;
    for (CDevice* unit : order)
      if (unit != nullptr) m_saved.push_back({unit, unit->m_syncRole, unit->m_isFirst, unit->m_isLast});
    for (size_t k = 0; k < running.size(); ++k) {
      CDevice* unit = running[k];
      unit->m_isFirst = k == 0;
      unit->m_isLast = k + 1 == running.size();
      unit->m_syncRole = running.size() == 1 ? 0 : k == 0 ? 1 : unit->m_isLast ? 3 : 2;
    }
  }
  ~StartPlaces() {
    for (const Saved& s : m_saved) {
      s.unit->m_syncRole = s.role;
      s.unit->m_isFirst = s.first;
      s.unit->m_isLast = s.last;
    }
  }
  StartPlaces(const StartPlaces&) = delete;
  StartPlaces& operator=(const StartPlaces&) = delete;

 private:
  struct Saved {
    CDevice* unit;
    int32_t role;
    bool first, last;
  };
  std::vector<Saved> m_saved;
};

}  // namespace

int CAcquisitionModule::StartDevices(bool fire) {
  if (m_master == nullptr) return qlt::kNoUnit;
  const StartPlaces places(m_syncOrder);
  // The units set up so far, in start order: a set-up may already start a unit's stream, so a
  // unit that fails stops all of them (itself too: its request may have been taken though its
  // reply was lost), and no unit of the chain runs on after a start that failed.
  std::vector<CDevice*> touched;
  const auto failed = [&](CDevice& unit, int r) {
    qlt::platform::Trace(qlt::FormatC("StartAcq: the %s did not start (%d); the chain's units are stopped\n",
                                      unit.TraceName().c_str(), r));
    for (CDevice* device : touched) {
      device->DropHeldStart();
      // The start's status is what the host gets; a stop that fails too is traced only.
      if (const int stopped = device->Stop(); stopped != qlt::kOk)
        qlt::platform::Trace(
            qlt::FormatC("StartAcq: the %s did not take its stop (%d)\n", device->TraceName().c_str(), stopped));
    }
    return r;
  };
  // Units whose set-up holds no start request send it in StartAcquisition, with the steps
  // that must come just before it.
  std::vector<CDevice*> startOnTheirOwn;
  for (auto it = m_syncOrder.rbegin(); it != m_syncOrder.rend(); ++it) {
    if (*it == nullptr || !(*it)->m_enabled) continue;
    touched.push_back(*it);
    (*it)->DropHeldStart();
    // Each unit starts from a clean link: what it queued before is dropped ahead of its set-up,
    // never between the start requests below.
    (*it)->DrainBeforeStart();
    (*it)->m_holdStart = true;
    const int set = (*it)->PreStartSetup(nullptr);
    (*it)->m_holdStart = false;
    const int r = UnitGoneOr(**it, set, "StartAcq");
    if (r != qlt::kOk) return failed(**it, r);
    if (!(*it)->HoldsStart()) startOnTheirOwn.push_back(*it);
  }
  // Every unit is set up: the start requests go out back to back, so that units that do not
  // share a sync (each scans from its own start) start within milliseconds of each other.
  // Slaves start before their master, which sends the sync they scan from.
  for (CDevice* unit : touched) {
    const int r = UnitGoneOr(*unit, unit->SendHeldStart(), "StartAcq");
    if (r != qlt::kOk) return failed(*unit, r);
  }
  // Then the units that start on their own, right after, and the readers of the others (some
  // pause after their start before the stream is read).
  const auto startAcquisition = [&](CDevice& unit) {
    unit.m_repeatFactor = 1;
    unit.m_digitalOutputs = 0;
    return UnitGoneOr(unit, unit.StartAcquisition(fire), "StartAcq");
  };
  for (CDevice* unit : startOnTheirOwn)
    if (const int r = startAcquisition(*unit); r != qlt::kOk) return failed(*unit, r);
  for (CDevice* unit : touched) {
    if (std::find(startOnTheirOwn.begin(), startOnTheirOwn.end(), unit) != startOnTheirOwn.end()) continue;
    if (const int r = startAcquisition(*unit); r != qlt::kOk) return failed(*unit, r);
  }
  return qlt::kOk;
}

int CAcquisitionModule::RefuseIdleOutput(const CDevice& unit, size_t output, const char* call) {
  // The place names the unit where the chain has several of its model.
  Trace(qlt::FormatC("%s: the %s%s records no channel and is not started: its output %d does not play\n", call,
                     unit.TraceName().c_str(), AtPlace(unit).c_str(), unit.m_firstDacIndex + static_cast<int>(output) + 1));
  return qlt::kNoChannelEnabled;
}

int CAcquisitionModule::CheckIdleUnits(const char* call) {
  if (m_syncOrder.size() < 2) return qlt::kOk;
  for (CDevice* unit : m_syncOrder) {
    if (unit == nullptr || unit->m_enabled) continue;
    if (const int r = UnitGoneOr(*unit, unit->CheckDevice(), call); r != qlt::kOk) return r;
  }
  return qlt::kOk;
}

void CAcquisitionModule::StopDevices() {
  for (auto it = m_syncOrder.rbegin(); it != m_syncOrder.rend(); ++it)
    // A stop before a new set-up: the set-up and start that follow report what the unit does
    // not take, and StopAcq reports its own stops.
    if (*it != nullptr) (void)(*it)->Stop();
}
