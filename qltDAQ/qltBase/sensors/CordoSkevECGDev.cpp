#include "qltBase/sensors/CordoSkevECGDev.h"

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/Trace.h"
#include "platform/ui/OperatorUi.h"
#include "qltBase/core/USB.h"
#include "qltBase/devices/wireless/WirelessReceiverDevice.h"
#include "qltBase/sensors/SensorModules.h"
#include "util/Status.h"
#include "util/Text.h"

namespace {

using ModeDef = CAmplifierDevice::ModeDef;
using Block = WirelessConfigBlock;

// The respiration input comes as a 16-bit word through the base unit's port, mid-scale (32768)
// at rest, read at half a unit per count. It takes the respiration converter (107): the block
// switches the front end's respiration measurement on for that converter only.
constexpr ModeDef kRespiration = {"Respiration ", "#", 1200, -1200, 1, 32770, 0, 32768, 1, 0x0010, 100, 10, 0, 107};

// The receivers' biopotential modes, with the module's code for "ADC".
std::vector<ModeDef> StandardModes() {
  std::vector<ModeDef> m = CWirelessReceiverDevice::BiopotentialModes();
  m[4].settingCode = 0x0560;
  return m;
}

// The wide-range front end: +-200 mV over the word, the front end's own channel code.
std::vector<ModeDef> WideRangeModes() {
  return {
      {"25mV", "mV", 50, -50, -200, 65535, 200, 0, 1, 0x0060, 0, 10000, 0, 0},
      {"50mV", "mV", 50, -50, -200, 65535, 200, 0, 1, 0x0060, 0, 10000, 0, 0},
      {"ECG", "mV", 25, -25, -200, 65535, 200, 0, 1, 0x0060, 500, 35, 1, 101},
      {"EMG", "mV", 25, -25, -200, 65535, 200, 0, 1, 0x0060, 7000, 10000, 1, 101},
      {"ADC", "#", 25, -25, 1, 1, 0, 0, 1, 0x0060, -1, -1, 0, 0},
      {"Test Signal", "mV", 25, -25, 1, 1, 0, 0, 1, 0x0065, 0, 10000, 0, 113},
  };
}

struct Variant {
  char letter;  // the odd letter of the pair
  const char* name;
  bool respiration;
  int biopotential;
  bool alwaysAccel;
};
constexpr Variant kVariants[] = {
    {'o', "CordoR-ECG", true, 1, false}, {'q', "CordoR-ECGA", true, 1, true}, {'s', "CordoR-B1", false, 1, false},
    {'w', "CordoR-B1A", false, 1, true}, {'u', "CordoR-B2", false, 2, false}, {'y', "CordoR-B2A", false, 2, true},
};

uint16_t CodeOf(const CAnalogInChannel& ch) {
  return CWirelessReceiverDevice::ModeCode(ch, 0);
}
int ConverterOf(const CAnalogInChannel& ch) {
  return CWirelessReceiverDevice::ConverterType(ch);
}

void WarnNoTransmitter() {
  qlt::ui::Ui().MessageBox(qlt::Tr("Warning!!! Only the Skev Cordo detected.\n Unable to find the transmitter"),
                           "Message", qlt::ui::kOk, qlt::ui::Icon::kNone);
}

}  // namespace

bool CCordoSkevECGDev::Query(uint16_t subCommand, uint8_t* reply) {
  std::memset(reply, 0, 8);
  uint32_t received = 0;
  if (m_baseUsb->UsbVendorCmdRead(kModuleReqSubCommand, subCommand, static_cast<uint16_t>(m_port), 8, reply, &received) &&
      received >= 8)
    return true;
  // The zeros after a short reply are not the transmitter's answer: it reads as none.
  std::memset(reply, 0, 8);
  qlt::platform::Trace(qlt::FormatC("CCordoSkevECGDev::Query: request 0x%02x (sub-command %u) failed: %u of 8 bytes\n",
                                    unsigned(kModuleReqSubCommand), unsigned(subCommand), unsigned(received)));
  return false;
}

void CCordoSkevECGDev::StoreBlock() {
  std::memcpy(m_parameters, m_config.Data(), Block::kBytes);
}

void CCordoSkevECGDev::ReadBattery() {
  constexpr int kNotReady = 200;
  uint8_t reply[8];
  for (int i = 0; i < 10; ++i) {
    if (!Query(kModuleBatteryQuery, reply)) {
      m_batteryLevel = kBatteryUnknown;  // no answer: no level rather than 0 %
      return;
    }
    m_batteryLevel = reply[0];
    if (m_batteryLevel != kNotReady) break;
    qlt::platform::SleepMs(110);
  }
  if (m_batteryLevel > 100) m_batteryLevel = kBatteryUnknown;
}

int CCordoSkevECGDev::ConfigureChannels(std::vector<CAnalogInChannel>& analog, std::vector<CDacChannel>&) {
  m_variantFlag = 0;
  m_wideRangeFrontEnd = 0;
  m_batteryLevel = -1;
  m_firstChannel = static_cast<int32_t>(analog.size());
  if (m_typeCode < kModuleWirelessFirst || m_typeCode > kModuleWirelessLast) return qlt::kOk;
  MarkWirelessConfigured();

  // Until a transmitter answers, the block holds the odd letter's defaults with type 'A' and
  // the old format: an even letter and a module without a base link download those.
  m_accelerometerType = Block::kAccelA;
  m_config.SetDefaults(Block::kFormatOld, m_accelerometerType, Block::AccelDefaults::kByType);
  StoreBlock();

  std::string suffix;
  char letter = static_cast<char>(m_typeCode);
  if ((m_typeCode - kModuleWirelessFirst) % 2 == 1) {
    letter = static_cast<char>(letter - 1);
    suffix = " only without Transmitter";
    WarnNoTransmitter();
  } else {
    qlt::platform::SleepMs(50);
    if (m_baseUsb != nullptr) {
      uint8_t q[8];
      // Whether the transmitter woke is read from its version next; a query that fails reads as
      // zeros, which is "no transmitter" (warned below).
      (void)SendSubCommand(kSubWake);
      qlt::platform::SleepMs(100);
      (void)Query(kSubVersion, q);
      std::memset(m_parameters, 0, kParameterBytes);
      if (q[0] == 0) {
        qlt::platform::SleepMs(200);
        (void)Query(kSubVersion, q);
        if (q[0] == 0) {
          WarnNoTransmitter();
          return qlt::kOk;
        }
      }
      const uint8_t type = static_cast<uint8_t>(q[3] & 0x7F);
      m_accelerometerType = Block::KnownAccelerometer(type) ? type : Block::kAccelA;
      m_wideRangeFrontEnd = (q[3] & 0x80) ? 1 : 0;
      m_config.SetDefaults(Block::FormatFor(q[0]), m_accelerometerType, Block::AccelDefaults::kByType);
      if (q[0] > 2) m_config[Block::kModuleType] = static_cast<uint8_t>(m_typeCode & 0xFF);
      StoreBlock();
      suffix = qlt::FormatC(":v%d%d%d", q[2], q[1], q[0]);
      ReadBattery();
      suffix += qlt::FormatC(": Battery: %d pct", m_batteryLevel);
    }
  }

  const bool keys = qlt::ui::Ui().KeyDown(qlt::ui::Key::kShift) && qlt::ui::Ui().KeyDown(qlt::ui::Key::kControl);
  const Variant* v = &kVariants[0];
  for (const Variant& x : kVariants)
    if (x.letter == letter) v = &x;
  SetName(std::string(v->name) + suffix);
  m_variantFlag = (letter == 's' || letter == 'w') ? 1 : 0;
  const bool accel = v->alwaysAccel || keys;
  const int count = (v->respiration ? 1 : 0) + v->biopotential + (accel ? 3 : 0);
  analog.resize(size_t(m_firstChannel + count));

  const int portNo = m_port + 1;
  size_t next = size_t(m_firstChannel);
  if (v->respiration) {
    analog[next].SetLabel(qlt::FormatC("i%d R", portNo));
    CAmplifierDevice::GiveModes(analog[next++], {kRespiration});
  }
  const std::vector<ModeDef> bio = m_wideRangeFrontEnd ? WideRangeModes() : StandardModes();
  for (int b = 0; b < v->biopotential; ++b) {
    analog[next].SetLabel(qlt::FormatC("i%d B%d", portNo, b + 1));
    CAmplifierDevice::GiveModes(analog[next++], bio);
  }
  if (accel) {
    static const char* const kAxis[] = {"Ax", "Ay", "Az"};
    static const char* const kRaw[] = {"AccX_ADC", "AccY_ADC", "AccZ_ADC"};
    for (int a = 0; a < 3; ++a) {
      analog[next].SetLabel(qlt::FormatC("i%d %s", portNo, kAxis[a]));
      CAmplifierDevice::GiveModes(analog[next++], CWirelessReceiverDevice::AccelerometerModes(a, kRaw[a]));
    }
  }
  m_numChannels = count;
  return qlt::kOk;
}

qlt::CheckedStatus CCordoSkevECGDev::PreStartSetup(int, int speed, std::vector<CAnalogInChannel>& analog, std::vector<CDacChannel>&,
                                    uint64_t analogEnableMask, uint32_t) {
  qlt::platform::Trace("CCordoSkevECGDev::PreStartSetup() entered\n");
  const int f = m_firstChannel;
  const int n = m_numChannels;
  uint32_t local = 0;
  for (int i = 0; i < n && f + i < 64; ++i)
    if ((analogEnableMask >> (f + i)) & 1u) local |= 1u << i;
  // A module without channels, or with none of them selected, has nothing to configure: the
  // block is not sent rather than sent empty or stale.
  if (n <= 0 || local == 0 || size_t(f + n) > analog.size()) return qlt::kOk;

  Block::Start s;
  s.rate = speed;
  s.table = Block::RateTable::kModule;
  s.mask = local;
  s.secondChannelInput = m_variantFlag != 0;
  s.accelType = m_accelerometerType;
  s.code0 = CodeOf(analog[size_t(f)]);
  s.channel0Respiration = ConverterOf(analog[size_t(f)]) == Block::kRespirationConverter;
  // CH2SET and its code follow the module's second channel (the ECG or second biopotential
  // input), as on the receiver units; the one-input variants have none.
  if (n > 1 && !s.secondChannelInput) s.code1 = CodeOf(analog[size_t(f + 1)]);
  for (int i = 0; i < n; ++i)
    if ((local >> i) & 1u && ConverterOf(analog[size_t(f + i)]) == Block::kAccelerometerConverter)
      s.accelerometerEnabled = true;
  s.moduleTestByte = true;
  m_config.ApplyStart(s);
  StoreBlock();

  const uint8_t b0 = m_config[Block::kFormat];
  const uint16_t header = static_cast<uint16_t>(((b0 + 0x80) & 0xFF) * 256 + b0);
  const int r = DownloadModuleParameters(m_baseUsb, static_cast<uint8_t>(m_port), header, kBlockId, m_parameters);
  qlt::platform::SleepMs(2);
  return r;
}
