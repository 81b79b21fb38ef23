#include "qltBase/devices/neonatal/NeonatalMouseDevice.h"

#include <vector>

#include "util/Status.h"

namespace {

constexpr const char* kClass = "CqltNeonatalMouseDevice";

using ModeDef = CAmplifierDevice::ModeDef;

// Offset-binary 24-bit words: 0 and 16777215 are the ends of a range. The codes are CHnSET
// values: 0x60, 0x00, 0x30, 0x20, 0x10 select gains 12, 6, 3, 2, 1 on the electrode input.
constexpr ModeDef Range(const char* label, float range, int32_t gainCode, int32_t code) {
  return {label, "mV", range, -range, range, 16777215.0f, -range, 0, gainCode, code, 0, 10000, 0, 0};
}
constexpr ModeDef kRespiration = {"Respiration ", "#", 1200, -1200, 1, 8388610, 0, 8388608, 1, 0x10, 100, 30, 0, 107};
constexpr ModeDef kEcg = {"ECG", "mV", 200, -200, 200, 16777215.0f, -200, 0, 4, 0x60, 700, 250, 1, 101};

std::vector<ModeDef> EcgInputModes() {
  return {kEcg,
          Range("200mV", 200, 4, 0x60),
          Range("400mV", 400, 5, 0x00),
          Range("800mV", 800, 6, 0x30),
          Range("1200mV", 1200, 7, 0x20),
          Range("2400mV", 2400, 8, 0x10)};
}

}  // namespace

// ---- Channel table ----

void CqltNeonatalMouseDevice::SetImageDefaults(FrontEndRegisterImage image) {
  using R = FrontEndRegisterImage;
  image.Clear();
  image.Set(R::kConfig1, 0xC3);
  image.Set(R::kConfig2, 0x22);
  image.Set(R::kConfig3, 0xCE);
  image.Set(R::kLoff, 0x03);
  for (uint8_t n = 0; n < R::kChannels; ++n) {
    image.Set(static_cast<uint8_t>(R::kCh1Set + n), 0x60);
    image.Bytes()[R::kHighByteBase + n] = 0x08;
  }
  image.Set(R::kGpio, 0x0F);
  image.Set(R::kResp, 0xF2);
  image.Set(R::kConfig4, 0x20);
  image.Set(R::kWct1, 0x0A);
  image.Set(R::kWct2, 0xE3);
}

void CqltNeonatalMouseDevice::CommonInitialization() {
  ResetAmplifier({kClass, kReqChannels, kReqStop, WordKind::kU32}, FrontEndRegisterImage::Layout::kByRegister);
  m_syncGroup = 0;
  SetImageDefaults(Image());
  // No lead-off detection and no right-leg drive from the modes: LOFF and the sense bytes
  // keep their defaults at every start.
  m_rules = FrontEndRegisterImage::ChannelRules{};
  m_rules.leadOff = false;
  m_rules.rightLegDrive = false;
  SetSpeedLimits(1000.0f, false, 4000.0f);
  m_chainedOversampleRate = 1000.0f;
  BuildInputs("NeoNatal Mouse", kInputs, EcgInputModes());
  GiveModes(m_analogChannels[0], {kRespiration});
}

// ---- Initialisation ----

qlt::CheckedStatus CqltNeonatalMouseDevice::InitializeDevice() {
  TraceEntered(kClass, "InitializeDevice");
  ReopenForInitialization();
  if (m_model != kModel) return RejectUnit();
  CommonInitialization();
  return FinishInitialization(DeviceIdBlock::kSkipFirstUnit13);
}

// ---- Start ----

qlt::CheckedStatus CqltNeonatalMouseDevice::PreStartSetup(wxStatusBar*) {
  TraceEntered(kClass, "PreStartSetup");
  m_digitalOutputs = 0;
  if (const int r = CheckDevice(); r != qlt::kOk) return r;
  return RegisterImageStart(m_rules);
}
