/*
 * Builds the channel lists and the front-end register image of the biopotential sensor modules.
 * ConfigureChannels appends a module's channels to the base unit's analog vector. It gives each
 * channel the mode list chosen by its type letter and input number, and records where the channels
 * start and how many there are. PreStartSetup later reads those same slots back, so it depends on
 * the vector still holding them. Both methods start from InitRegisterImage and then lay the
 * letter's register changes over it. PreStartSetup also writes each channel's current mode code
 * into its register and high byte, then downloads the whole image as the module's parameter block.
 */
#include "qltBase/sensors/CordoT4NDev.h"

#include <algorithm>
#include <vector>

#include "platform/Trace.h"
#include "qltBase/devices/amplifier/AmplifierDevice.h"
#include "qltBase/devices/amplifier/FrontEndRegisterImage.h"
#include "qltBase/sensors/SensorModules.h"
#include "util/Status.h"
#include "util/Text.h"

namespace {

using ModeDef = CAmplifierDevice::ModeDef;
using R = FrontEndRegisterImage;

constexpr int32_t kSensorPath = 1 << 20;  // mode codes above 0xFFFF switch the sensor path on
constexpr int kLeadOffConverter = 105;
constexpr int kTestSignalConverter = 113;
constexpr int kInputShortedConverter = 112;

// A +-range voltage mode: range index and mode code of the range, then the mode's own values.
struct Range {
  float span;
  int32_t index;
  int32_t code;
};
constexpr Range kR2400{2400, 8, 0x0810}, kR1200{1200, 7, 0x0820}, kR800{800, 6, 0x0830}, kR400{400, 5, 0x0800},
    kR200{200, 4, 0x0860}, kR100{100, 3, 0x0760}, kR50{50, 2, 0x0660}, kR25{25, 1, 0x0560}, kR12{12.5f, 0, 0x0460};

// The display range is plus and minus the span, and calibration maps raw 0 to -span and raw 65535
// to +span. For example, kR25 gives display 25/-25, range index 1 and mode code 0x0560. The
// converter is 4 unless the caller passes another type (test signal, input shorted, or 0 for
// audio).
constexpr ModeDef Volt(const char* label, Range r, int highPass, int lowPass, int subtype = 0, int converter = 4) {
  return {label, "mV", r.span, -r.span, r.span, 65535, -r.span, 0, r.index, r.code, highPass, lowPass, subtype, converter};
}
// Direct-coupled: high-pass 0, low-pass 10000, subtype 0 and converter 4.
constexpr ModeDef Dc(const char* label, Range r) {
  return Volt(label, r, 0, 10000);
}

// These fixed modes are written field by field rather than through Volt. TM-BIO ohm and EM-BIO use
// converter 105, which PreStartSetup treats as lead-off and turns into that channel's lead-off
// sense bit.
constexpr ModeDef kTmBioOhm = {"TM-BIO ohm", "ohm", 25, -25, 10000, 48900, 0, 47000, 1, 0x0560, 0, 10, 2, 105};
constexpr ModeDef kEmBio = {"EM-BIO", "#", 25, -25, 1, 32917, 0, 65535, 1, 0x0810, 0, 10000, 2, 105};
constexpr ModeDef kRmBio = {"RM-BIO", "#", 25, -25, 25, 65535, -25, 0, 1, 0x0560, 0, 3, 0, 107};
constexpr ModeDef kEog = Volt("EOG", kR25, 0, 30);

// The nine direct-coupled modes, 12.5 mV to 2400 mV.
std::vector<ModeDef> DcModes() {
  return {Dc("DC-10kHz 12mV", kR12),    Dc("DC-10kHz 25mV", kR25),   Dc("DC-10kHz 50mV", kR50),
          Dc("DC-10kHz 100mV", kR100),  Dc("DC-10kHz 200mV", kR200), Dc("DC-10kHz 400mV", kR400),
          Dc("DC-10kHz 800mV", kR800),  Dc("DC-10kHz 1200mV", kR1200), Dc("DC-10kHz 2400mV", kR2400)};
}

// List A ('f', 'g'); with `t4n` the variant of 'd' inputs 2 to 4.
std::vector<ModeDef> BiopotentialList(bool t4n) {
  // Builds 21 modes: four filtered 25 mV modes, the nine DC ranges, then the ECG, spike, bio and
  // EMG modes. The two variants differ in three ways: the label of the mode with high-pass 300000,
  // the order of EOG, Rodent ECG and RM-BIO, and Rodent ECG's high-pass (500 against 5000). So the
  // same mode index names different modes on 'd' and on the other letters.
  std::vector<ModeDef> m = {Volt("0.5-30Hz 25mV", kR25, 500, 30), Volt("0.1-150Hz 25mV", kR25, 100, 150),
                            Volt("10-10kHz 25mV", kR25, 10000, 10000), Volt("100-10kHz 25mV", kR25, 100000, 10000)};
  for (const ModeDef& d : DcModes()) m.push_back(d);
  m.push_back(Volt("ECG", kR25, 500, 30, 1));
  m.push_back(Volt(t4n ? "Spikes" : "300-5kHz 25mV", kR25, 300000, 5000));
  m.push_back(kTmBioOhm);
  m.push_back(kEmBio);
  if (t4n) {
    m.insert(m.end(), {kEog, Volt("Rodent ECG", kR25, 500, 1000), kRmBio});
  } else {
    m.insert(m.end(), {kRmBio, kEog, Volt("Rodent ECG", kR25, 5000, 1000)});
  }
  m.push_back(Volt("EMG", kR25, 10000, 10000, 3));
  return m;
}

// List B ('e').
std::vector<ModeDef> EcgList() {
  // Builds 14 modes: ECG and two filtered modes, the nine DC ranges, then EOG and Rodent ECG.
  std::vector<ModeDef> m = {Volt("ECG", kR25, 500, 30, 1), Volt("0.5-30Hz 25mV", kR25, 500, 30),
                            Volt("0.1-150Hz 25mV", kR25, 100, 150)};
  for (const ModeDef& d : DcModes()) m.push_back(d);
  m.insert(m.end(), {kEog, Volt("Rodent ECG", kR25, 500, 1000)});
  return m;
}

// List C ('k'), input `n` (1 microphone, 2 audio right, 3 audio left).
std::vector<ModeDef> AudioList(int n) {
  // `n` selects the label row as n - 1, so it must be 1 to 3; the AM module calls this with its
  // three inputs.
  static const char* const kLabels[3][5] = {
      {"Mic 25mV", "Mic 100mV", "Mic 400mV", "Mic 1.2V", "Mic 2.4V"},
      {"Audio R 25mV", "Audio R 100mV", "Audio R 400mV", "Audio R 1.2V", "Audio R 2.4V"},
      {"Audio L 25mV", "Audio L 100mV", "Audio L 400mV", "Audio L 1.2V", "Audio L 2.4V"}};
  const Range ranges[5] = {kR25, kR100, kR400, kR1200, kR2400};
  std::vector<ModeDef> m;
  // Each mode is DC to 10000 with converter 0, over one of five ranges from 25 mV to 2400 mV.
  for (int i = 0; i < 5; ++i) m.push_back(Volt(kLabels[n - 1][i], ranges[i], 0, 10000, 0, 0));
  return m;
}

// List D ('d' input 1: the sensor input).
std::vector<ModeDef> SensorList() {
  constexpr float kTempUpper = -642.4154052734375f;  // single-precision bits 0xC4209A96
  std::vector<ModeDef> m;
  // GSR, TM-BIO and CM-BIO add kSensorPath to their codes. When one of them is channel 1's mode,
  // PreStartSetup sets the first-channel flag. Only the low 16 bits reach the registers: GSR's
  // 0x100B10 writes register value 0x10 and high byte 0x0B.
  m.push_back({"GSR", "uS", 50, 0, 1, 1, 0, 0, 1, kSensorPath + 0x0B10, -1, 8, 0, 102});
  const char* resp[4] = {"Resp1 ", "Resp2", "Resp3", "Resp4"};
  const int respHighPass[4] = {10, 20, 50, 100};
  for (int i = 0; i < 4; ++i)
    m.push_back({resp[i], "mV", 1200, -1200, 1200, 65535, -1200, 0, 1, 0x0810, respHighPass[i], 10, 1, 107});
  m.push_back({"TM-BIO", "deg C", 1200, -1200, kTempUpper, 1, -644, 0, 1, kSensorPath + 0x0B10, -1, 8, 2, 104});
  m.push_back({"CM-BIO", "mV", 50, 0, 1, 1, 0, 0, 1, kSensorPath + 0x0430, -1, 1000, 1, 108});
  // PreStartSetup recognises these last two modes by converter type alone, and only on channel 1,
  // where they override every channel's register.
  m.push_back(Volt("Test Signal", kR25, 0, 10000, 0, kTestSignalConverter));
  m.push_back(Volt("Input Shorted", kR25, 0, 10000, 0, kInputShortedConverter));
  return m;
}

// The current mode of a channel, or null when its index names none.
const CChannelMode* CurrentMode(const CAnalogInChannel& ch) {
  // Rejects both a negative index and one at or past the end of the list before indexing.
  if (ch.m_modeIndex < 0 || static_cast<size_t>(ch.m_modeIndex) >= ch.m_modes.size()) return nullptr;
  return &ch.m_modes[static_cast<size_t>(ch.m_modeIndex)];
}

}  // namespace

void CCordoT4NDev::InitRegisterImage() {
  R image(m_parameters, R::Layout::kByRegister);
  // The whole image is cleared first, so nothing written by a previous start survives into the
  // defaults.
  image.Clear();
  image.Set(R::kConfig1, 0xC3);
  image.Set(R::kConfig2, 0x22);
  image.Set(R::kConfig3, 0xCE);
  image.Set(R::kLoff, 0x03);
  // Each channel register gets 0x60 and its high byte 0x08. Together they form 0x0860, the same
  // code PreStartSetup falls back to when channel 1 has no mode.
  for (uint8_t n = 0; n < R::kChannels; ++n) {
    image.Set(static_cast<uint8_t>(R::kCh1Set + n), 0x60);
    m_parameters[R::kHighByteBase + n] = 0x08;
  }
  image.Set(R::kGpio, 0x0F);
  image.Set(R::kWct1, 0x08);
  image.Set(R::kWct2, 0xD1);
}

int CCordoT4NDev::ConfigureChannels(std::vector<CAnalogInChannel>& analog, std::vector<CDacChannel>&) {
  qlt::platform::Trace("CCordoT4NDev::ConfigureChannels() entered\n");
  InitRegisterImage();
  R image(m_parameters, R::Layout::kByRegister);
  // Channels are appended: the module's first channel is the vector's size on entry. PreStartSetup
  // finds the channels again through this index and m_numChannels.
  m_firstChannel = static_cast<int32_t>(analog.size());
  int count = 0;
  // Letters outside these five leave count 0 and no name, so the vector is not grown and no
  // channels are set up.
  switch (m_typeCode) {
    case kModuleBIO8:
    case kModuleBIO4:
      SetName(m_typeCode == kModuleBIO8 ? "Cordo-BIO8" : "Cordo-BIO4");
      count = m_typeCode == kModuleBIO8 ? 8 : 4;
      // BIO and AM clear the lead-off register that InitRegisterImage set to 0x03. ECG12 keeps it
      // and also sets both RLD sense registers.
      image.Set(R::kLoff, 0);
      break;
    case kModuleECG12:
      SetName("Cordo-ECG12");
      count = 8;
      image.Set(R::kRldSensP, 0x03);
      image.Set(R::kRldSensN, 0x03);
      break;
    case kModuleAM:
      SetName("Cordo-AM");
      count = 3;
      image.Set(R::kLoff, 0);
      break;
    case kModuleT4N:
      image.Set(R::kResp, 0xF2);
      image.Set(R::kConfig4, 0x20);
      SetName("Cordo-T4N");
      count = 4;
      break;
    default:
      break;
  }
  analog.resize(static_cast<size_t>(m_firstChannel + count));
  for (int n = 1; n <= count; ++n) {
    CAnalogInChannel& ch = analog[static_cast<size_t>(m_firstChannel + n - 1)];
    std::vector<ModeDef> modes;
    switch (m_typeCode) {
      case kModuleT4N:
        // On the T4N only input 1 is the sensor input; inputs 2 to 4 get the T4N variant of the
        // biopotential list.
        modes = n == 1 ? SensorList() : BiopotentialList(true);
        break;
      case kModuleECG12:
        modes = EcgList();
        break;
      case kModuleAM:
        modes = AudioList(n);
        break;
      default:
        modes = BiopotentialList(false);
        break;
    }
    CAmplifierDevice::GiveModes(ch, modes);
    // Port and input are both shown 1-based: port 0, input 2 gives "i1 2".
    ch.SetLabel(qlt::FormatC("i%d %d", m_port + 1, n));
  }
  m_numChannels = count;
  return qlt::kOk;
}

qlt::CheckedStatus CCordoT4NDev::PreStartSetup(int scanRate, int, std::vector<CAnalogInChannel>& analog, std::vector<CDacChannel>&,
                                uint64_t, uint32_t) {
  qlt::platform::Trace("CCordoT4NDev::PreStartSetup() entered\n");
  R image(m_parameters, R::Layout::kByRegister);
  // The image wraps m_parameters, so this reset is seen through it. The reset also drops the
  // letter changes ConfigureChannels made, which is why the T4N's resp and config4 values are set
  // again further down.
  InitRegisterImage();
  // Config1 follows the scan rate, except on AM, which forces 0xC1 and sets channel 8's high byte
  // to 0xA0.
  image.Set(R::kConfig1, R::Config1ForScanRate(scanRate));
  if (m_typeCode == kModuleAM) {
    image.Set(R::kConfig1, 0xC1);
    m_parameters[R::kHighByteBase + 7] = 0xA0;
  }
  const size_t first = static_cast<size_t>(m_firstChannel);
  // At most R::kChannels channels are written, even when the module counted more.
  const int channels = std::min<int>(m_numChannels, static_cast<int>(R::kChannels));
  if (channels < 1 || first + static_cast<size_t>(channels) > analog.size()) {
    // The base unit's vector no longer holds this module's channels: send the defaults.
    return DownloadModuleParameters(m_baseUsb, static_cast<uint8_t>(m_port), kHeaderWord, kBlockId, m_parameters);
  }
  // Channel 1 decides the sensor path and the front-end check modes.
  const CChannelMode* firstMode = CurrentMode(analog[first]);
  int32_t code = firstMode ? firstMode->m_settingCode : 0x0860;  // no mode: the image defaults
  uint8_t leadOff = 0;
  // The flag comes from channel 1's code alone. A code above 0xFFFF carries the kSensorPath bit:
  // GSR's 0x100B10 gives 1, while kR25's 0x0560 gives 0.
  m_parameters[R::kFirstChannelFlag] = code > 0xFFFF ? 1 : 0;
  for (int n = 1; n <= channels; ++n) {
    const CChannelMode* mode = CurrentMode(analog[first + static_cast<size_t>(n - 1)]);
    if (mode != nullptr) code = mode->m_settingCode;  // a channel without a mode keeps the previous code
    // The code is split in two: the low byte goes into the channel register and the next byte into
    // the parallel high-byte array. Bits above 15, such as kSensorPath, are dropped; for example,
    // 0x0810 writes 0x10 and 0x08.
    image.Set(static_cast<uint8_t>(R::kCh1Set + n - 1), static_cast<uint8_t>(code & 0xFF));
    m_parameters[R::kHighByteBase + static_cast<size_t>(n - 1)] = static_cast<uint8_t>((code >> 8) & 0xFF);
    // A lead-off channel sets bit n-1: converter-105 modes on channels 2 and 3 give 0x06.
    if (mode != nullptr && mode->m_converterType == kLeadOffConverter) leadOff = static_cast<uint8_t>(leadOff | (1u << (n - 1)));
  }
  // The lead-off registers change only when some channel asked for lead-off; otherwise kLoff keeps
  // its InitRegisterImage default.
  if (leadOff != 0) {
    image.Set(R::kLoff, R::kLoffActive);
    image.Set(R::kLoffSensP, leadOff);
    image.Set(R::kLoffSensN, leadOff);
  }
  if (m_typeCode == kModuleT4N) {
    image.Set(R::kResp, 0xF2);
    image.Set(R::kConfig4, 0x20);
  }
  // This block must follow the per-channel loop to take effect. Channel 1's test-signal or
  // input-shorted mode rewrites every channel register whatever the others chose, while their high
  // bytes keep the loop's values.
  if (firstMode != nullptr && firstMode->m_converterType == kTestSignalConverter) {
    image.Set(R::kConfig2, 0x30);
    for (uint8_t n = 0; n < R::kChannels; ++n) image.Set(static_cast<uint8_t>(R::kCh1Set + n), 0x65);
  } else if (firstMode != nullptr && firstMode->m_converterType == kInputShortedConverter) {
    for (uint8_t n = 0; n < R::kChannels; ++n) image.Set(static_cast<uint8_t>(R::kCh1Set + n), 0x61);
  }
  return DownloadModuleParameters(m_baseUsb, static_cast<uint8_t>(m_port), kHeaderWord, kBlockId, m_parameters);
}
