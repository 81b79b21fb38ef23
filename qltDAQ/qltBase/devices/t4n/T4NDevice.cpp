/*
 * Describes the QX amplifier models handled by CqltT4NDevice. A model table gives each model's
 * name and input count, and per-model lists of ModeDef rows give each input's modes.
 * CommonInitialization resets the amplifier, fills the front-end register image with the model's
 * defaults, keeps the lead-off byte from that image in the rules and builds the inputs.
 * InitializeDevice refuses models missing from the table before that step. PreStartSetup then
 * starts from the register image with those rules.
 */
#include "qltBase/devices/t4n/T4NDevice.h"

#include <iterator>
#include <vector>

#include "platform/Clock.h"
#include "platform/Trace.h"
#include "util/Status.h"
#include "util/Text.h"

namespace {

constexpr const char* kClass = "CqltT4NDevice";

using ModeDef = CAmplifierDevice::ModeDef;

// Setting codes: CHnSET in bits 0-7 (gain 12 on the electrode input for 0x60), the unit's
// range byte in bits 8-15, the sensor path in bits 16-23.
constexpr ModeDef Band(const char* label, int highPass, int lowPass, int subtype = 0) {
  // Every band mode uses gain code 1 and setting 0x0560 (CHnSET 0x60, range byte 0x05), the same
  // pair as the 25 mV DC mode. The bands differ only in label, filters and subtype.
  return {label, "mV", 25, -25, 25, 65535, -25, 0, 1, 0x0560, highPass, lowPass, subtype, 4};
}
constexpr ModeDef Dc(const char* label, float range, int32_t gainCode, int32_t code) {
  return {label, "mV", range, -range, range, 65535, -range, 0, gainCode, code, 0, 10000, 0, 4};
}

// The gain code counts 0 to 8 with the row. The range byte goes 0x04 to 0x08 and stays 0x08 from
// 400 mV, where CHnSET changes instead. Ecg6List takes rows 1-3 (25, 50, 100 mV) by index, so
// reordering changes that list.
constexpr ModeDef kDcModes[] = {
    Dc("DC-10kHz 12mV", 12.5f, 0, 0x0460),  Dc("DC-10kHz 25mV", 25, 1, 0x0560),
    Dc("DC-10kHz 50mV", 50, 2, 0x0660),     Dc("DC-10kHz 100mV", 100, 3, 0x0760),
    Dc("DC-10kHz 200mV", 200, 4, 0x0860),   Dc("DC-10kHz 400mV", 400, 5, 0x0800),
    Dc("DC-10kHz 800mV", 800, 6, 0x0830),   Dc("DC-10kHz 1200mV", 1200, 7, 0x0820),
    Dc("DC-10kHz 2400mV", 2400, 8, 0x0810),
};
constexpr ModeDef kTmBioOhm = {"TM-BIO ohm", "ohm", 25, -25, 10000, 48900, 0, 47000, 1, 0x0560, 0, 10, 2, 105};
constexpr ModeDef kEmBio = {"EM-BIO", "#", 25, -25, 1, 32917, 0, 65535, 1, 0x0810, 0, 10000, 2, 105};
constexpr ModeDef kGnBio = {"GN-BIO", "ohm", 25, -25, 10000, 48900, 0, 47000, 1, 0x0560, 0, 1000, 2, 105};
constexpr ModeDef kRmBio = {"RM-BIO", "#", 25, -25, 25, 65535, -25, 0, 1, 0x0560, 0, 3, 0, 107};
constexpr ModeDef kEmg = Band("EMG 25mV", 100000, 10000, 2);

// The sensor input's modes; the labels of the respiration and conductance modes differ by model.
struct SensorLabels {
  const char* resp[4];
  const char* conductance[2];
};
constexpr SensorLabels kT4NSensorLabels = {{"Resp 0.01-10", "Resp 0.02-10", "Resp 0.05-10", "Resp 0.1-10"},
                                           {"CM-BIO_5k", "CM-BIO_20k"}};
constexpr SensorLabels kGsrSensorLabels = {{"Resp1 ", "Resp2", "Resp3", "Resp4"}, {"CM-BIO_", "CM-BIO"}};

// Builds nine rows, GSR first: four respiration modes with high-pass 10, 20, 50 and 100, then
// temperature, GN-BIO and two conductance modes. Only labels come from `l`, so the T4N and GSR
// lists differ in nothing else.
std::vector<ModeDef> SensorList(const SensorLabels& l) {
  constexpr int32_t kSensorCode = 1051408;  // 0x100B10
  std::vector<ModeDef> m;
  // By the layout above, 0x100B10 is sensor path 0x10, range byte 0x0B and CHnSET 0x10.
  m.push_back({"GSR", "uS", 50, 0, 1, 1, 0, 0, 1, kSensorCode, -1, 8, 0, 102});
  const int respHighPass[4] = {10, 20, 50, 100};
  for (int i = 0; i < 4; ++i)
    m.push_back({l.resp[i], "mV", 1200, -1200, 1200, 65535, -1200, 0, 1, 0x0810, respHighPass[i], 10, 1, 102});
  m.push_back({"TM-BIO", "deg C", 1200, -1200, -642.4154052734375f, 1, -644, 0, 1, kSensorCode, -1, 8, 2, 104});
  m.push_back(kGnBio);
  m.push_back({l.conductance[0], "uS", 50, 0, 1, 1, 0, 0, 1, 1051440, 0, 1000, 0, 108});
  m.push_back({l.conductance[1], "uS", 50, 0, 1, 4, 0, 0, 1, 1051488, 0, 1000, 0, 108});
  return m;
}

std::vector<ModeDef> BiopotentialList() {
  // Eighteen rows: four 25 mV bands, the nine DC modes, then ECG and the four BIO modes.
  std::vector<ModeDef> m = {Band("0.5-30Hz 25mV", 500, 30), Band("0.1-150Hz 25mV", 100, 150),
                            Band("5-10kHz 25mV", 5000, 10000), Band("100-10kHz 25mV", 100000, 10000)};
  m.insert(m.end(), std::begin(kDcModes), std::end(kDcModes));
  m.insert(m.end(), {Band("ECG", 500, 30, 1), kTmBioOhm, kEmBio, kGnBio, kRmBio});
  return m;
}

std::vector<ModeDef> EcgList() {
  // Sixteen rows: two bands, the nine DC modes, then human ECG and four more bands.
  std::vector<ModeDef> m = {Band("0.5-30Hz 25mV", 500, 30), Band("0.1-150Hz 25mV", 100, 150)};
  m.insert(m.end(), std::begin(kDcModes), std::end(kDcModes));
  m.insert(m.end(), {Band("Human ECG", 500, 30, 1), Band("0.5-150Hz 25mV", 500, 150), Band("1-150Hz 25mV", 1000, 150),
                     Band("0.5-300Hz 25mV", 500, 300), Band("1-300Hz 25mV", 1000, 300)});
  return m;
}

std::vector<ModeDef> Ecg6List() {
  return {Band("Human ECG", 500, 30, 1), Band("Rodent ECG", 1000, 150), kDcModes[1], kDcModes[2], kDcModes[3]};
}

struct ModelEntry {
  int model;
  const char* name;
  int inputs;
};
// A code absent here is refused by InitializeDevice and gets 0 inputs from AnalogInputsOf.
constexpr ModelEntry kModels[] = {
    {24, "QX-T4N", 4},    {25, "QX-ECG12v2", 8}, {26, "QX-BIO8v2", 8},
    {27, "QX-BIO4v2", 4}, {34, "QX-GSR", 1},     {36, "QX-ECG6", 2},
};

const ModelEntry* FindModel(int model) {
  for (const ModelEntry& m : kModels)
    if (m.model == model) return &m;
  return nullptr;
}

// The modes of input `input` (0-based) of a model.
std::vector<ModeDef> ModesOf(int model, int input) {
  // Only model 24 looks at `input`. Every other model gives all inputs one list, and an unknown
  // model gets an empty list. Models 26 and 27 append EMG to the 18 biopotential rows.
  switch (model) {
    case 24:
      return input == 0 ? SensorList(kT4NSensorLabels) : BiopotentialList();
    case 25:
      return EcgList();
    case 26:
    case 27: {
      std::vector<ModeDef> m = BiopotentialList();
      m.push_back(kEmg);
      return m;
    }
    case 34:
      return SensorList(kGsrSensorLabels);
    case 36:
      return Ecg6List();
    default:
      return {};
  }
}

}  // namespace

bool CqltT4NDevice::IsFamilyModel(int model) {
  return FindModel(model) != nullptr;
}

int CqltT4NDevice::AnalogInputsOf(int model) {
  const ModelEntry* m = FindModel(model);
  return m ? m->inputs : 0;
}

// ---- Channel table ----

void CqltT4NDevice::SetImageDefaults(FrontEndRegisterImage image, int model) {
  using R = FrontEndRegisterImage;
  // Cleared first, so registers not set below keep the cleared value.
  image.Clear();
  image.Set(R::kConfig1, 0xC3);
  image.Set(R::kConfig2, 0x22);
  image.Set(R::kConfig3, 0xCE);
  // The lead-off byte is 0x02 on models 26 and 27 and 0x03 otherwise. CommonInitialization copies
  // it into the rules as the idle value.
  image.Set(R::kLoff, (model == 26 || model == 27) ? 0x02 : 0x03);
  for (uint8_t n = 0; n < R::kChannels; ++n) {
    image.Set(static_cast<uint8_t>(R::kCh1Set + n), 0x60);
    // High bytes go straight into the byte array at kHighByteBase + n, not through Set.
    image.Bytes()[R::kHighByteBase + n] = 0x08;
  }
  // The two RLD sense registers get 0x03 only on models 25 and 36.
  const uint8_t rld = (model == 25 || model == 36) ? 0x03 : 0x00;
  image.Set(R::kRldSensP, rld);
  image.Set(R::kRldSensN, rld);
  image.Set(R::kGpio, 0x0F);
  // The two units with a sensor input (24 and 34) set the respiration and config-4 bytes; the
  // others keep them 0.
  const bool sensorUnit = model == 24 || model == 34;
  image.Set(R::kResp, sensorUnit ? 0xF2 : 0x00);
  image.Set(R::kConfig4, sensorUnit ? 0x20 : 0x00);
  image.Set(R::kWct1, 0x08);
  image.Set(R::kWct2, 0xD1);
}

void CqltT4NDevice::CommonInitialization(int model) {
  const ModelEntry* entry = FindModel(model);
  // An unknown model leaves the device untouched.
  if (entry == nullptr) return;
  ResetAmplifier({kClass, kReqChannels, kReqStop, WordKind::kU16}, FrontEndRegisterImage::Layout::kByRegister);
  SetImageDefaults(Image(), model);
  m_rules = FrontEndRegisterImage::ChannelRules{};
  // Must follow SetImageDefaults, so it holds the model's lead-off byte (0x02 or 0x03).
  m_rules.loffIdle = Image().Get(FrontEndRegisterImage::kLoff);
  SetSpeedLimits(10000.0f, false, 1000.0f);
  // Input 1 of the QX-T4N has the sensor list, the others the model's list.
  BuildInputs(entry->name, static_cast<size_t>(entry->inputs), ModesOf(model, 1));
  // Model 24's first channel swaps the biopotential list for the sensor list. The GSR's single
  // input already has the sensor list through ModesOf(34, 1).
  if (model == 24) GiveModes(m_analogChannels[0], ModesOf(model, 0));
}

// ---- Initialisation ----

qlt::CheckedStatus CqltT4NDevice::InitializeDevice() {
  TraceEntered(kClass, "InitializeDevice");
  ReopenForInitialization();
  // Refused here because CommonInitialization does nothing for an unknown model.
  if (!IsFamilyModel(m_model)) return RejectUnit();
  CommonInitialization(m_model);
  return FinishInitialization(DeviceIdBlock::kSkipFirstUnit13);
}

// ---- Start ----

qlt::CheckedStatus CqltT4NDevice::PreStartSetup(wxStatusBar*) {
  TraceEntered(kClass, "PreStartSetup");
  // Cleared before the device check, so the outputs read 0 even when the check fails.
  m_digitalOutputs = 0;
  if (const int r = CheckDevice(); r != qlt::kOk) return r;
  // Uses the rules from CommonInitialization, including the idle lead-off byte.
  return RegisterImageStart(m_rules);
}

// ---- Sync ----

bool CqltT4NDevice::SetupSync(bool out, bool enable, bool queryOnly) {
  // Query, enable and direction all go through the one request kReqSync.
  return SyncSettingRequest(kReqSync, out, enable, queryOnly);
}
