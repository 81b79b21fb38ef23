/*
 * Emulates the 24-input QX-EEG. The constructor registers handlers for the channel mask, the
 * register block, sync and the scan divider. For each selected input, PutChannelWord looks up the
 * input's front-end channel and reads that channel's CHnSET for gain and input select. It then
 * picks a bench-load reading, the skin-conductance or EM channel, an impedance reading, the
 * electrode signal or the test signal, and writes a signed word. The setters change the
 * impedances, faults and bench-load flag under Mutex(), and word building reads them.
 */
#include "emulator/amplifier/EmulatedEEG.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <numbers>

namespace qlt::emu {

namespace {
constexpr uint8_t kVendorIn = 0xC0;
constexpr uint8_t kLoff = 4;
constexpr uint8_t kLoffSensP = 15;
// Indexed by LOFF bits 2-3.
constexpr double kExcitationNa[4] = {6.0, 24.0, 6000.0, 24000.0};  // LOFF bits 2-3
constexpr double kExcitationHz = 7.8125;                          // LOFF bits 0-1 = 01
constexpr int kGsrInput = 22;
constexpr int kEmInput = 23;
constexpr double kGsrFullScale = 833.333;  // kohm
constexpr double kGsrHz = 0.5;
constexpr double kEmFullScale = 2.0;       // V
constexpr double kReferenceMv = 4500.0;
constexpr double kTestSignalMv = 1.875;  // +-VREF / 2.4
constexpr int kGains[8] = {1, 2, 4, 6, 8, 12, 24, 24};
// Inputs 0-23 map to channels 0-7, three inputs per channel, so one CHnSET governs three inputs.
constexpr int kFrontEndChannel[EmulatedEEG::kInputs] = {0, 1, 2, 2, 2, 3, 3, 4, 4, 1, 5, 5,
                                                        6, 6, 3, 7, 7, 0, 1, 4, 5, 6, 7, 0};

constexpr EmulatedAmplifier::Model kModels[] = {{"QX-EEG", 0x0113, 29, EmulatedEEG::kInputs, EmulatedEEG::kInputs}};

void PutS32(uint8_t* p, int32_t v) {
  // Writes the two's-complement value little-endian.
  const uint32_t u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(u >> (8 * i));
}
}  // namespace

EmulatedEEG::EmulatedEEG(uint16_t productId) : EmulatedAmplifier(Pick(kModels, productId), Layout::kByRegister) {
  m_impedance.fill(kDefaultImpedanceKohm);
  m_identityLead = "";
  SetSerialText("QX29-0000001F1");
  OnControl(kVendorIn, 0x01, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    // wValue forms bits 16-31 and wIndex bits 0-15: wValue 0x0080 with wIndex 0x0001 gives
    // 0x00800001, inputs 1 and 24.
    return ChannelRequestReply(s, data, (uint32_t(s.wValue) << 16) | s.wIndex);
  });
  OnControl(kVendorIn, 0x02, [this](const usb::UsbSetupPacket& s, uint8_t* data) { return RegisterBlockReply(s, data); });
  OnControl(kVendorIn, 0x05, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    SetSyncOutput((s.wValue & 1) != 0);
    return SyncReply(s, data);
  });
  OnControl(kVendorIn, 0x07, [this](const usb::UsbSetupPacket& s, uint8_t* data) {
    LogRequest(0x07);
    SetDivider(s.wValue);
    return Ack(s, data);
  });
}

std::shared_ptr<EmulatedUnit> EmulatedEEG::Make(uint16_t productId) {
  return std::make_shared<EmulatedEEG>(productId);
}

uint16_t EmulatedEEG::ProductIdOf(const std::string& modelName) {
  return ProductIdIn(kModels, modelName);
}

int EmulatedEEG::FrontEndChannelOf(int input) {
  // An input out of range maps to channel 0.
  return (input >= 0 && input < kInputs) ? kFrontEndChannel[input] : 0;
}

void EmulatedEEG::SetImpedance(int input, double kohm) {
  std::lock_guard lock(Mutex());
  // An input out of range is ignored.
  if (input >= 0 && input < kInputs) m_impedance[size_t(input)] = kohm;
}

double EmulatedEEG::Impedance(int input) const {
  std::lock_guard lock(Mutex());
  // Without the bench load, inputs 22 and 23 (skin conductance, EM) read 0 kohm.
  return (input >= 0 && input < (m_benchLoad ? kInputs : kElectrodes)) ? m_impedance[size_t(input)] : 0.0;
}

void EmulatedEEG::SetBenchLoad(bool on) {
  std::lock_guard lock(Mutex());
  m_benchLoad = on;
}

void EmulatedEEG::SetInputFault(int input, ChannelFault fault) {
  std::lock_guard lock(Mutex());
  if (input >= 0 && input < kInputs) m_inputFaults[size_t(input)] = fault;
}

bool EmulatedEEG::ExcitationOn(int input) const {
  if (input < 0 || input >= (m_benchLoad ? kInputs : kElectrodes)) return false;
  const int n = kFrontEndChannel[input];
  // Mask 0x87 needs bit 7 clear (powered up) and bits 0-2 zero (electrode input), and the
  // channel's LOFF_SENSP bit must be set.
  return (ChannelSetting(n) & 0x87) == 0 && ((Register(kLoffSensP) >> n) & 1) != 0;
}

bool EmulatedEEG::MeasuringImpedance(int input) const {
  std::lock_guard lock(Mutex());
  // LOFF bits 0-1 = 10 select the impedance measurement.
  return ExcitationOn(input) && (Register(kLoff) & 0x03) == 0x02;
}

double EmulatedEEG::ExcitationMv(int input, double t) const {
  const uint8_t loff = Register(kLoff);
  // nA x 1e-9 gives amperes, kohm x 1e3 gives ohms, and x 1e3 gives mV: 6 nA through 5 kohm is
  // 0.03 mV.
  const double mv = kExcitationNa[(loff >> 2) & 0x03] * 1e-9 * m_impedance[size_t(input)] * 1e3 * 1e3;
  if ((loff & 0x03) == 0) return mv;  // DC current
  // Any non-zero setting of bits 0-1 gives a square: plus for the first half of each 7.8125 Hz
  // cycle, minus for the second.
  const double phase = t * kExcitationHz - std::floor(t * kExcitationHz);
  return phase < 0.5 ? mv : -mv;
}

double EmulatedEEG::FirstModeDisplayMax(int) const {
  return 180.0;
}

double EmulatedEEG::DataRateOf(uint8_t config1) const {
  const int dr = config1 & 0x07;
  // DR 0-6 gives 16000 down to 250 conversions per second; DR 7 gives 0.
  return dr == 7 ? 0.0 : 16000.0 / double(1 << dr);
}

double EmulatedEEG::InputValue(int input, double t) const {
  if (input == kGsrInput) return InputAmplitude(input) * std::sin(2.0 * std::numbers::pi * kGsrHz * t);
  if (input == kEmInput) return 0.1 * kEmFullScale * std::sin(2.0 * std::numbers::pi * (input + 1) * t);
  return SignalMv(input, t);
}

int32_t EmulatedEEG::ConversionWord(double value, double fullScale) {
  // Scales to +-8388607, saturates, and moves the code into bits 8-31: half of full scale rounds
  // to 4194304, giving 0x40000000.
  const double code = std::clamp(std::round(value / fullScale * 8388607.0), -8388608.0, 8388607.0);
  return static_cast<int32_t>(code) * 256;
}

void EmulatedEEG::PutChannelWord(int input, double t, uint8_t* out) const {
  const int n = FrontEndChannelOf(input);
  const uint8_t set = ChannelSetting(n);
  // Gain codes 6 and 7 both give 24: CHnSET 0x60 spans +-187.5 mV.
  const double rangeMv = kReferenceMv / kGains[(set >> 4) & 0x07];
  const ChannelFault& fault = m_inputFaults[size_t(input)];
  // The fault's offset plus a 97 Hz ripple of noiseMv peak to peak, added to every live reading
  // except the skin-conductance, EM and impedance paths.
  const double stage = fault.offsetMv + fault.noiseMv / 2 * std::sin(2 * std::numbers::pi * 97.0 * t);
  int32_t word = 0;
  // A powered-down channel or a dead stage leaves the word 0.
  if ((set & 0x80) == 0 && !fault.dead) {
    switch (set & 0x07) {
      case 0:
        // The bench load is checked first, so it overrides the derived channels and the impedance
        // reading.
        if (m_benchLoad) {
          word = ConversionWord((ExcitationOn(input) ? ExcitationMv(input, t) : 0.0) + stage, rangeMv);
        } else if (input == kGsrInput) {
          word = ConversionWord(InputValue(input, t), kGsrFullScale);
        } else if (input == kEmInput) {
          word = ConversionWord(InputValue(input, t), kEmFullScale);
        } else if (MeasuringImpedance(input)) {
          // In counts: 5 kohm gives (25 + 260) x 1e6 / 2 = 142.5e6 peak, and the full scale of
          // 8388607 x 256 makes the word about equal to the counts.
          const double amplitude = (5.0 * m_impedance[size_t(input)] + 260.0) * 1e6 / 2.0;
          const double counts = amplitude * std::sin(2.0 * std::numbers::pi * kImpedanceHz * t);
          word = ConversionWord(counts, 8388607.0 * 256.0);
        } else {
          const double excitation = ExcitationOn(input) ? ExcitationMv(input, t) : 0.0;
          word = ConversionWord(InputValue(input, t) + excitation + stage, rangeMv);
        }
        break;
      case 5:
        word = ConversionWord(kTestSignalMv * TestSignalLevel(t) + stage, rangeMv);
        break;
      default:
        // A shorted input or any other select reads only the stage's offset and ripple.
        word = ConversionWord(stage, rangeMv);
        break;
    }
  }
  PutS32(out, word);
}

}  // namespace qlt::emu
