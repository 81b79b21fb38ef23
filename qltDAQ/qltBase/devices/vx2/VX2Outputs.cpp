// The output engine of the high-speed recorder (S1, S2, HVS, digital pattern, ECG simulator,
// audio) and the knob poll, over this unit's link (the engine: VX2OutputEngine).
#include <functional>

#include "platform/Clock.h"
#include "qltBase/devices/vx2/VX2Device.h"
#include "qltBase/devices/vx2/VX2OutputEngine.h"
#include "util/FirstFailure.h"
#include "util/Status.h"

namespace {

// The engine's view of the unit's link, through the driver's own calls.
class DeviceLink final : public vx2::UnitLink {
 public:
  std::function<bool()> isOpen;
  std::function<bool(uint8_t, uint16_t, uint16_t, const uint8_t*, uint16_t)> out;
  std::function<bool(const uint8_t*, size_t)> bulk;
  std::function<void(uint32_t ms)> pause;
  std::function<void()> markSwitch;

  bool IsOpen() const override { return isOpen(); }
  qlt::CheckedBool VendorOut(uint8_t request, uint16_t value, uint16_t index, const uint8_t* data, uint16_t length) override {
    return out(request, value, index, data, length);
  }
  qlt::CheckedBool BulkOut(const uint8_t* data, size_t length) override { return bulk(data, length); }
  // The link plays a unit's requests and writes in order, each step once the pause before it is
  // over, and reads on meanwhile.
  void Pause(uint32_t ms) override { pause(ms); }
  void MarkSwitch() override { markSwitch(); }
};

}  // namespace

vx2::UnitLink& CqltVX2Device::EngineLink() {
  if (!m_engineLink) {
    auto link = std::make_shared<DeviceLink>();
    link->isOpen = [this] { return m_usb.IsOpen(); };
    link->out = [this](uint8_t request, uint16_t value, uint16_t index, const uint8_t* data, uint16_t length) {
      return SendData(request, value, index, data, length);
    };
    link->bulk = [this](const uint8_t* data, size_t length) {
      return m_usb.UsbDataWritePipe(static_cast<unsigned>(length), data);
    };
    link->pause = [this](uint32_t ms) { m_usb.PauseBetweenSteps(ms); };
    link->markSwitch = [this] { m_usb.MarkSwitchStep(); };
    m_engineLink = link;
  }
  return *m_engineLink;
}

// The engine reads the output channels' records, the DAC calibration and the firmware versions
// as they are now; the high-voltage pair it sets goes back to the unit's fields.
vx2::VX2OutputEngine& CqltVX2Device::OutputEngine() {
  if (!m_outputEngine) {
    m_outputEngine = std::make_shared<vx2::VX2OutputEngine>(EngineLink());
    m_outputEngine->hvsCalibration = m_hvsCalibration;
  }
  vx2::VX2OutputEngine::Unit& unit = m_outputEngine->unit;
  for (size_t i = 0; i < unit.records.size(); ++i)
    unit.records[i] = i < m_dacChannels.size() ? &m_dacChannels[i].m_settings : nullptr;
  unit.dacGain = m_dacGain;
  unit.dacOffset = m_dacOffset;
  unit.usbFirmware = static_cast<uint8_t>(m_status.UsbFirmware());
  unit.hvsFirmware = static_cast<uint8_t>(m_status.HvsFirmware());
  unit.outputActiveMask = m_fireDacsAtStart;
  return *m_outputEngine;
}

uint32_t CqltVX2Device::SwitchOffUnjudged(uint32_t mask, qlt::FirstFailure& status) {
  for (size_t i = 0; i < m_dacChannels.size() && i < 32; ++i) {
    if (((mask >> i) & 1u) == 0) continue;
    CDacChannelSettings& s = m_dacChannels[i].m_settings;
    s.NormalizeDacSettings();
    if (JudgeDacRecord(i, s, "output switched off") == qlt::kOk) continue;
    // The refusal is the call's status, or the stop's failure when the unit missed it (traced
    // by the engine).
    const int stopped = OutputEngine().StopDacs(1u << i);
    mask &= ~(1u << i);
    status.Add(stopped != qlt::kOk ? stopped : qlt::kNotSupported);
  }
  return mask;
}

DacOutputDescription CqltVX2Device::DescribeDacOutput(size_t output) const {
  // The engine reads the records' limits and the calibration; refreshing its view changes
  // nothing of the unit.
  return const_cast<CqltVX2Device*>(this)->OutputEngine().Describe(static_cast<int>(output));
}

int CqltVX2Device::SendDacParameters(int output, int flag, bool loadOnly, bool fire) {
  qlt::FirstFailure judged;
  if (output >= 0 && output < 32 && SwitchOffUnjudged(1u << output, judged) == 0) return judged.Status();
  vx2::VX2OutputEngine& engine = OutputEngine();
  const int status = engine.SendDacParameters(output, flag, loadOnly, fire);
  m_hvsCalibration = engine.hvsCalibration;
  m_ecgSimFile = engine.EcgSimFile();
  return status;
}

bool CqltVX2Device::AnnounceDacs(uint32_t mask, bool loadOnly) {
  // StartDacs switches off a refused output before it sends anything else: with one in the mask
  // nothing is announced, so that no request comes between the line and its pause. The records
  // are judged as StartDacs judges them, without tracing (StartDacs traces a refusal).
  int first = -1;
  for (size_t i = 0; i < m_dacChannels.size() && i < 32; ++i) {
    if (((mask >> i) & 1u) == 0) continue;
    CDacChannelSettings s = m_dacChannels[i].m_settings;
    s.NormalizeDacSettings();
    if (!DacRecordRefusal(i, s).empty()) return false;
    if (first < 0) first = static_cast<int>(i);
  }
  return first >= 0 && m_usb.IsOpen() && OutputEngine().Announce(first, loadOnly);
}

qlt::CheckedStatus CqltVX2Device::StartDacs(uint32_t mask, int fire, bool loadOnly) {
  // The refusals come first: the outputs are judged before any goes out.
  qlt::FirstFailure status;
  vx2::VX2OutputEngine& engine = OutputEngine();
  if (const int r = m_usb.IsOpen() ? qlt::kOk : ClosedLinkStatus(); r != qlt::kOk) {
    engine.ForgetAnnounced();
    return r;
  }
  if (m_usb.IsOpen()) mask = SwitchOffUnjudged(mask, status);
  status.Add(mask != 0 ? engine.StartDacs(mask, fire, loadOnly) : qlt::kOk);
  engine.ForgetAnnounced();
  m_hvsCalibration = engine.hvsCalibration;
  m_ecgSimFile = engine.EcgSimFile();
  return status.Status();
}

void CqltVX2Device::ForgetSentOutputs() {
  CAsciiCommandDevice::ForgetSentOutputs();
  if (m_outputEngine) m_outputEngine->ForgetHeld();
  m_ecgSimFile.clear();
}

qlt::CheckedStatus CqltVX2Device::StopDacs(uint32_t mask) {
  if (!m_usb.IsOpen()) return ClosedLinkStatus();
  return OutputEngine().StopDacs(mask);
}

int CqltVX2Device::JudgeDacOutputs(uint32_t mask) {
  qlt::FirstFailure status;
  status.Add(OutputEngine().JudgeOutputs(mask));
  return status.Add(CDevice::JudgeDacOutputs(mask));
}

qlt::CheckedStatus CqltVX2Device::PollDeviceStatus() {
  if (!ReadStatus(false)) return qlt::kRequestFailed;  // traced; the knob waits for the next poll
  bool notify = false;
  const int handled = OutputEngine().ApplyKnob(m_status.bytes.data(), KnobAssignment(), notify);
  if (notify) PostDeviceEvent(EVT_DEVICE_NOTIFY);
  return handled;
}
