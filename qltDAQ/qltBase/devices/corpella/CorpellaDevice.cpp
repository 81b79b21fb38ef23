#include "qltBase/devices/corpella/CorpellaDevice.h"

#include <vector>

#include "qltBase/devices/neonatal/NeonatalMouseDevice.h"
#include "util/Status.h"

namespace {

constexpr const char* kClass = "CqltCorpellaDevice";

using ModeDef = CAmplifierDevice::ModeDef;

// Raw values are 24-bit offset-binary codes: 0 and 16777215 are the ends of the range. The low
// byte of a setting code is the channel's CHnSET (gain 1: 0x10, 2: 0x20, 3: 0x30, 6: 0x00,
// 12: 0x60, so that the range is 2400 mV / gain); bits 8-15 go to the unit's range byte.
constexpr float kFullCode = 16777215.0f;

constexpr ModeDef Range(const char* label, float mv, int32_t gainCode, int32_t code, bool inverted) {
  return {label,
          "mV",
          mv,
          -mv,
          inverted ? -mv : mv,
          kFullCode,
          inverted ? mv : -mv,
          0,
          gainCode,
          code,
          0,
          10000,
          0,
          0};
}

constexpr ModeDef Band(const char* label, int highPass, int lowPass, int subtype, int converter) {
  return {label, "mV", 200, -200, 200, kFullCode, -200, 0, 4, 0x0060, highPass, lowPass, subtype, converter};
}

std::vector<ModeDef> Ranges(bool inverted) {
  return {Range("200mV", 200, 4, 0x0060, inverted), Range("400mV", 400, 5, 0x0000, inverted),
          Range("800mV", 800, 6, 0x0030, inverted), Range("1200mV", 1200, 7, 0x0020, inverted),
          Range("2400mV", 2400, 8, 0x0010, inverted)};
}

std::vector<ModeDef> RespirationModes() {
  return {{"Respiration ", "#", 1200, -1200, 1, 8388610, 0, 8388608, 1, 0x0010, 100, 30, 0, 107}};
}

std::vector<ModeDef> BiopotentialModes() {
  std::vector<ModeDef> m = {Band("ECG", 700, 25, 1, 101), Band("EMG", 7000, 500, 0, 101),
                            Band("EOG", 0, 35, 0, 101), Range("200mV", 200, 4, 0x0060, false)};
  const std::vector<ModeDef> r = Ranges(false);
  m.insert(m.end(), r.begin() + 1, r.end());
  return m;
}

std::vector<ModeDef> FourthInputModes() {
  std::vector<ModeDef> m = Ranges(true);
  m.push_back({"EM-730", "#", 25, -25, 1, 8388608, 0, 9109504, 1, 0x0810, 0, 10000, 2,
               CqltCorpellaDevice::kLeadOffConverter});
  return m;
}

}  // namespace

// ---- Channel table ----

void CqltCorpellaDevice::SetImageDefaults(FrontEndRegisterImage image) {
  // The neonatal amplifier's defaults (same front end and layout) with the unit's own
  // Wilson-terminal bytes.
  CqltNeonatalMouseDevice::SetImageDefaults(image);
  image.Set(FrontEndRegisterImage::kWct1, 0x08);
  image.Set(FrontEndRegisterImage::kWct2, 0xD1);
}

void CqltCorpellaDevice::CommonInitialization(int) {
  ResetAmplifier({kClass, kReqChannels, kReqStop, WordKind::kU32}, FrontEndRegisterImage::Layout::kByRegister);
  m_syncGroup = 0;
  SetImageDefaults(Image());
  // Lead-off detection follows the "EM-730" mode; the unit has no right-leg drive bits.
  m_rules = FrontEndRegisterImage::ChannelRules{
      .leadOffConverterType = kLeadOffConverter, .rightLegDrive = false, .loffIdle = Image().Get(FrontEndRegisterImage::kLoff)};
  SetSpeedLimits(1000.0f, false, 4000.0f);
  m_chainedOversampleRate = 1000.0f;
  BuildInputs("Corpella", 4, BiopotentialModes());
  GiveModes(m_analogChannels[0], RespirationModes());
  GiveModes(m_analogChannels[3], FourthInputModes());
}

// ---- Initialisation ----

qlt::CheckedStatus CqltCorpellaDevice::InitializeDevice() {
  TraceEntered(kClass, "InitializeDevice");
  ReopenForInitialization();
  if (m_model != kModel) return RejectUnit();
  CommonInitialization(m_model);
  return FinishInitialization(DeviceIdBlock::kSkipFirstUnit13);
}

// ---- Start ----

qlt::CheckedStatus CqltCorpellaDevice::PreStartSetup(wxStatusBar*) {
  TraceEntered(kClass, "PreStartSetup");
  m_digitalOutputs = 0;
  if (const int r = CheckDevice(); r != qlt::kOk) return r;
  return RegisterImageStart(m_rules);
}
