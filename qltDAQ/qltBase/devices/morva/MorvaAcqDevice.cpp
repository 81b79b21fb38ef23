/*
 * Sets up and runs the 16-input acquisition unit. Initialisation builds the channel table, in
 * which every input gets the same mode list and channel 1 is copied as the reference. It then
 * reads the identity, runs the self-check and offers the vendor dialog. A start sends the stream
 * configuration and waits. It then rebuilds and writes the front-end register image from channel
 * 1's mode and the scan rate, sets the unit active, and hands the start request to HoldStart.
 * Reading takes signed 32-bit words, and a stop leaves the unit idle.
 */
#include "qltBase/devices/morva/MorvaAcqDevice.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/Clock.h"
#include "platform/Trace.h"
#include "qltBase/devices/amplifier/AmplifierDevice.h"
#include "util/Status.h"
#include "util/Text.h"

namespace {

constexpr const char* kClass = "CMorvaAcqDevice";
using ModeDef = CAmplifierDevice::ModeDef;
constexpr float kFullWord = 2147483392.0f;  // 2^31 - 256: the 24-bit conversion in the high bits

// Builds a mode whose lower display bound mirrors the upper one (-display) and whose full-scale
// word is kFullWord. High-pass, low-pass and converter take their defaults unless given.
constexpr ModeDef Input(const char* label, const char* units, float display, float upper, int code, int highPass = 0,
                        int lowPass = 10000, int converter = 101) {
  return {label, units, display, -display, upper, kFullWord, 0, 0, 1, code, highPass, lowPass, 0, converter};
}

// A mode's place in this list is the mode index a channel stores. Its code is the m_settingCode
// that picks the register changes in WriteFrontEndRegisters. The two notch-filter modes share code
// 1 and differ only in later fields.
std::vector<ModeDef> InputModes() {
  return {Input("DC-10kHz", "uV", 1000, -187500, 0),
          Input("EMG with LeadOff", "uV", 1000, -187500, 1),
          {"Lead OFF All Channels", "kohm", 180, -180, 314.48f, 10000000, 0, 0, 1, 2, 0, 10000, 0, 115},
          {"Lead OFF Positive All Channels", "kohm", 180, -180, 314.48f, 10000000, 0, 0, 1, 3, 0, 10000, 0, 116},
          {"Lead OFF Negative All Channels", "kohm", 180, -180, 314.48f, 10000000, 0, 0, 1, 4, 0, 10000, 0, 116},
          Input("Input Shorted All Channels", "uV", 180, -187500, 5),
          Input("cal signal", "mV", 180, -187500, 6),
          Input("Gain x1", "uV", 180, -15625, 7),
          Input("cal signal 2 Ch", "mV", 180, -187500, 8),
          Input("Single Ended", "uV", 1000, -187500, 9),
          Input("Single Ended Loff", "uV", 1000, -187500, 10),
          Input("NotchFilter50", "uV", 1000, -187500, 1, 50, 1, 120),
          Input("NotchFilter60", "uV", 1000, -187500, 1, 60, 1, 120),
          Input("100-10kHz", "uV", 1000, -187500, 0, 10000),
          Input("10-1kHz", "uV", 1000, -187500, 0, 1000, 1000),
          {"ADC", "ADC", 180, -180, 1, 1, 0, 0, 1, 0, 0, 10000, 0, 0}};
}

}  // namespace

CMorvaAcqDevice::CMorvaAcqDevice(const FoundUnit& unit) : CMorvaDevice(unit) {
  m_commands = {kClass, kCmdStop, kShortData, 10, true};
}

// ---- Channel table ----

void CMorvaAcqDevice::SetImageDefaults() {
  FrontEndRegisterImage image = Image();
  const uint8_t defaults[kRegisterCount - 1] = {0x95, 0xC2, 0x6C, 0x00, 0x60, 0x60, 0x60, 0x60, 0x60, 0x60, 0x60, 0x60,
                                                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0F, 0x00, 0x00, 0x02};
  // Register 0 is never set here. defaults[r - 1] holds register r, so registers 1 to
  // kRegisterCount - 1 take the table's bytes.
  for (uint8_t r = 1; r < kRegisterCount; ++r) image.Set(r, defaults[r - 1]);
}

void CMorvaAcqDevice::CommonInitialization() {
  // The image is cleared first, so register 0 gets no default and nothing from an earlier mode
  // survives.
  Image().Clear();
  SetImageDefaults();
  m_digInChannels.clear();
  m_dacChannels.clear();
  SetUnitTable({"Morva-Acquisition", 20000.0f, 500.0f, 500.0f, false, 0, 0});
  m_syncGroup = 2;
  m_bytesPerSample = 4;
  m_analogChannels.clear();
  // All 16 inputs get the same mode list, so a mode index means the same mode on each of them.
  m_analogChannels.resize(16);
  const std::vector<ModeDef> modes = InputModes();
  for (CAnalogInChannel& ch : m_analogChannels) CAmplifierDevice::GiveModes(ch, modes);
  // The copy keeps channel 1's full mode list. WriteFrontEndRegisters reads calibration from it,
  // and uses its mode list when the table has no channels.
  m_referenceChannel = m_analogChannels[0];
}

// ---- Initialisation ----

qlt::CheckedStatus CMorvaAcqDevice::InitializeDevice() {
  // Each failed request after the open is traced, then reported as IdentityUnreadable. The link is
  // closed only after the unit has been set idle again.
  if (const int r = OpenForInitialization(kModel); r != qlt::kOk) return r;
  CommonInitialization();
  if (const int r = StopAndReadIdentity(DeviceIdBlock::kFromStart14, m_firmwareRevision); r != qlt::kOk) return r;
  const char* cls = m_commands.className;
  if (!Command(kCmdActive, 1)) return (void)RequestFailed(cls, "InitializeDevice", kCmdActive, "active"), IdentityUnreadable();
  if (!Command(kCmdSelfCheck, 0))
    return (void)RequestFailed(cls, "InitializeDevice", kCmdSelfCheck, "self-check"), IdentityUnreadable();
  // The wait sits between the self-check command and the request that reads its result.
  qlt::platform::SleepMs(100);
  uint8_t reply[kShortData];
  if (!VendorRequest(kReqSelfCheck, 0, 0, kShortData, reply, sizeof reply))
    return (void)RequestFailed(cls, "InitializeDevice", kReqSelfCheck, "self-check result"), IdentityUnreadable();
  // The dialog opens while the unit is still active, before the idle command.
  OfferVendorDialog();
  if (!Command(kCmdActive, 0)) return (void)RequestFailed(cls, "InitializeDevice", kCmdActive, "idle"), IdentityUnreadable();
  m_usb.CloseUsbDev();
  return qlt::kOk;
}

// ---- Register image ----

uint8_t CMorvaAcqDevice::Config1ForScanRate(int32_t r) {
  // Example: 3000 is above 2000 but not above 4000, giving 0x92. 8000 is not above 8000, giving
  // 0x91. Any rate of 200 or less gives 0x96.
  if (r > 8000) return 0x90;
  if (r > 4000) return 0x91;
  if (r > 2000) return 0x92;
  if (r > 1000) return 0x93;
  if (r > 500) return 0x94;
  if (r > 200) return 0x95;
  return 0x96;
}

int CMorvaAcqDevice::WriteFrontEndRegisters() {
  // With no channels, the index is -1 and the mode list is the reference channel's.
  const int32_t m = m_analogChannels.empty() ? -1 : m_analogChannels[0].m_modeIndex;
  const auto& modes = m_analogChannels.empty() ? m_referenceChannel.m_modes : m_analogChannels[0].m_modes;
  // An index outside the list gives code 0. No row matches code 0, so the defaults stand.
  const bool valid = m >= 0 && static_cast<size_t>(m) < modes.size();
  const int32_t code = valid ? modes[static_cast<size_t>(m)].m_settingCode : 0;

  // Each write starts from the defaults, so a register changed by an earlier mode returns to its
  // default.
  SetImageDefaults();
  FrontEndRegisterImage image = Image();
  // Register changes of the mode codes; -1 keeps the default.
  struct CodeChanges {
    int32_t code;
    int config2, loff, ch1Set, loffSensP, loffSensN, misc1;
  };
  // Each row lists, for one mode code, the value of each register, with -1 meaning the default
  // stays. Example: code 3 sets LOFF to 0x06 and LOFF_SENSP to 0xFF, and leaves LOFF_SENSN at its
  // default.
  static constexpr CodeChanges kChanges[] = {
      {1, -1, -1, -1, 0xFF, 0xFF, -1},   {2, -1, 0x06, -1, 0xFF, 0xFF, -1}, {3, -1, 0x06, -1, 0xFF, -1, -1},
      {4, -1, 0x06, -1, -1, 0xFF, -1},   {5, -1, -1, 0x61, -1, -1, -1},     {6, 0xD0, -1, 0x65, -1, -1, -1},
      {7, -1, -1, 0x00, -1, -1, -1},     {8, 0xD0, -1, 0x65, -1, -1, -1},   {9, -1, -1, -1, -1, -1, 0x20},
      {10, -1, 0x06, -1, 0xFF, -1, 0x20},
  };
  for (const CodeChanges& c : kChanges) {
    if (c.code != code) continue;
    const std::pair<uint8_t, int> sets[] = {{kConfig2, c.config2}, {kLoff, c.loff},           {kCh1Set, c.ch1Set},
                                            {kLoffSensP, c.loffSensP}, {kLoffSensN, c.loffSensN}, {kMisc1, c.misc1}};
    for (const auto& [reg, value] : sets)
      if (value >= 0) image.Set(reg, static_cast<uint8_t>(value));
  }
  image.Set(kLoffFlip, 0x00);
  // Outside code 8, every other channel register copies CH1SET. Example: code 6 puts 0x65 in all
  // of them. Code 8 sets only CH1SET to 0x65, and the others keep the default 0x60.
  if (code != 8)
    for (uint8_t n = 1; n < FrontEndRegisterImage::kChannels; ++n)
      image.Set(static_cast<uint8_t>(kCh1Set + n), image.Get(kCh1Set));

  // Every channel follows channel 1's mode, with the calibration of that mode as built: the
  // front-end registers hold one mode. A recorded input asked for another mode is traced.
  if (m >= 0) {
    std::string others;
    // Collects the 1-based numbers of recorded inputs whose mode differs from input 1's, e.g. "3,
    // 5".
    for (size_t i = 1; i < m_analogChannels.size(); ++i)
      if (m_analogChannels[i].m_modeIndex != m &&
          std::find(m_activeAnalog.begin(), m_activeAnalog.end(), &m_analogChannels[i]) != m_activeAnalog.end())
        others += (others.empty() ? "" : ", ") + std::to_string(i + 1);
    if (!others.empty() && valid)
      qlt::platform::Trace(qlt::FormatC("%s: input %s asked another mode than input 1; every input takes input 1's "
                                        "mode \"%s\"\n",
                                        TraceName().c_str(), others.c_str(),
                                        modes[static_cast<size_t>(m)].m_modeLabel.c_str()));
    // A channel whose mode list is too short for index m keeps its own mode.
    for (size_t i = 1; i < m_analogChannels.size(); ++i) {
      CAnalogInChannel& ch = m_analogChannels[i];
      if (ch.m_modes.size() <= static_cast<size_t>(m)) continue;
      ch.m_modeIndex = m;
      ch.SetMode();
    }
    if (static_cast<size_t>(m) < m_referenceChannel.m_modes.size()) {
      const CChannelMode& ref = m_referenceChannel.m_modes[static_cast<size_t>(m)];
      // A straight line through the mode's upper and lower raw-to-units points. Example: 100 units
      // at raw 200 and -100 at raw -200 give a gain of 0.5 and an offset of 0.
      const float gain = (ref.m_upperUnits - ref.m_lowerUnits) / (ref.m_upperRaw - ref.m_lowerRaw);
      const float offset = ref.m_upperUnits - gain * ref.m_upperRaw;
      // Only recorded inputs take the reference calibration.
      for (CHardwareChannel* ch : m_activeAnalog) ch->SetCalibration(gain, offset);
    }
  }
  // CONFIG1 comes from the same StartScanRate that PreStartSetup sends in the stream
  // configuration.
  image.Set(kConfig1, Config1ForScanRate(StartScanRate()));
  if (!Command(kCmdRegisters, 0, kRegisterCount, FrontEndRegisterImage::kSentBytes, m_frontEndImage))
    return RequestFailed(m_commands.className, "PreStartSetup", kCmdRegisters, "front-end registers");
  qlt::platform::SleepMs(1);
  return qlt::kOk;
}

// ---- Start ----

qlt::CheckedStatus CMorvaAcqDevice::PreStartSetup(wxStatusBar*) {
  if (const int r = BeginPreStartSetup(m_commands.className, nullptr); r != qlt::kOk) return r;
  const int32_t rate = PrepareStream(EnabledAnalog());
  const AcqStreamConfig config = AcqStreamConfig::Build(rate, AnalogBits(20), m_stopModeValue);
  const char* cls = m_commands.className;
  if (!Command(kCmdConfigure, 0, AcqStreamConfig::kContentBytes, static_cast<uint16_t>(config.bytes.size()),
               config.bytes.data()))
    return RequestFailed(cls, "PreStartSetup", kCmdConfigure, "stream configuration");
  // The order is: stream configuration, a 1 s wait, the register image, the active command, then
  // the held start.
  qlt::platform::SleepMs(1000);
  if (const int r = WriteFrontEndRegisters(); r != qlt::kOk) return r;
  if (!Command(kCmdActive, 1, 0, kShortData, config.bytes.data()))
    return RequestFailed(cls, "PreStartSetup", kCmdActive, "active");
  // A sync word goes out only when all units share a group; otherwise the value is 0.
  const uint16_t sync = m_allSameGroup ? static_cast<uint16_t>(m_syncRole) : 0;
  // The lambda captures the configuration by value, so its bytes are still there when HoldStart
  // runs the start later.
  return HoldStart([this, cls, sync, config] {
    return Command(kCmdStart, sync, 0, kShortData, config.bytes.data()) ? int(qlt::kOk)
                                                                         : RequestFailed(cls, "PreStartSetup", kCmdStart, "start");
  });
}

// Always returns true. A failed sync-out request is traced but does not change the result, and
// queryOnly is ignored.
bool CMorvaAcqDevice::SetupSync(bool out, bool enable, bool) {
  // A unit that is gone (7) has its link closed: nothing is sent to it.
  if (CheckDevice() == qlt::kOk && m_usb.IsOpen() && (out || enable) && !Command(kCmdSyncOut, 1, 0))
    (void)RequestFailed(m_commands.className, "SetupSync", kCmdSyncOut, "sync out");
  return true;
}

// ---- Reading and stopping ----

qlt::CheckedStatus CMorvaAcqDevice::ReadData(float* out, int capacity, int* numScans, int*, int* keepWaiting, std::string*) {
  // Marker scan and mark text are left untouched.
  return ReadScans(out, capacity, numScans, keepWaiting, WordKind::kS32);
}

void CMorvaAcqDevice::StopCleanup() {
  // The stream is stopped already; an idle request the unit misses is traced, the next start
  // sets the unit active again.
  if (!Command(kCmdActive, 0)) (void)RequestFailed(m_commands.className, "Stop", kCmdActive, "idle");
}

// ---- Debug dialog ----

void CMorvaAcqDevice::SendVendorCommand(int32_t command, int32_t value, int32_t index, std::array<uint8_t, 64>& buffer) {
  // Command, value and index keep only their low 8 bits; for example, a value of 300 is sent as
  // 44.
  const auto request = static_cast<uint8_t>(command & 0xFF);
  const auto v = static_cast<uint16_t>(value & 0xFF);
  const auto i = static_cast<uint16_t>(index & 0xFF);
  // The debug dialog shows whatever the unit answered; a request that fails leaves the buffer.
  if (request <= 6)
    VendorInto(request, v, i, buffer);
  else if ((request >= '2' && request <= '7') || (request >= ':' && request <= '>'))
    (void)Command(request, v, i, static_cast<uint16_t>(buffer.size()), buffer.data());
}
