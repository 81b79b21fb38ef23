// The high-speed recorder's channel table: fixed device values, the analog inputs with their
// modes, the outputs with their limit blocks, and the sensor modules' channels after them.
#include <algorithm>
#include <span>

#include "platform/Trace.h"
#include "qltBase/devices/vx2/VX2Device.h"
#include "util/Status.h"
#include "util/Text.h"

namespace {

// Marks a filter, subtype or converter field as unused; AddMode receives it unchanged.
constexpr int kNone = -1;

// One input mode. Point 1 and point 2 are (value, raw word); the conversion is the line
// through them.
struct ModeRow {
  // AddModes passes the label and units through qlt::Tr unless asIs names the one to keep as
  // written; a row can keep only one of them untranslated.
  const char* label;
  const char* units;
  float displayMax, displayMin;
  // Example: kAdc has points (1, 1) and (0, 0), so raw 1234 reads 1234; Filtered has (10, 65535)
  // and (-10, 0), so raw 0 reads -10 V and raw 65535 reads +10 V.
  float value1, raw1, value2, raw2;
  // range becomes the spec's gain code and modeCode its setting code, which ModeCode reads back
  // for the current mode; the last four go to AddMode as they are.
  int32_t range, modeCode, highPass, lowPass, subtype, converter;
  enum AsIs { kTranslated, kLabelAsIs, kUnitsAsIs } asIs = kTranslated;  // what skips the translation
};
constexpr ModeRow::AsIs kLabelAsIs = ModeRow::kLabelAsIs;
constexpr ModeRow::AsIs kUnitsAsIs = ModeRow::kUnitsAsIs;

// The line through (1, 1) and (0, 0) is the identity: the value is the raw word, counted in "#".
constexpr ModeRow kAdc = {"ADC", "#", 10, -10, 1, 1, 0, 0, 1, 0, kNone, kNone, 0, 0};

// Replaces the channel's modes by `rows`; the first is current.
void AddModes(CHardwareChannel& ch, const ModeRow* rows, size_t n) {
  const int count = static_cast<int>(n);
  const int noAux = 0;
  // Clearing first means a second BuildInputs or BuildOutputs replaces the modes and does not
  // append to them.
  ch.ClearModes(&count, &noAux);
  for (const ModeRow& r : std::span(rows, n)) {
    ChannelModeSpec spec;
    spec.m_displayMax = r.displayMax;
    spec.m_displayMin = r.displayMin;
    spec.m_upperUnits = r.value1;
    spec.m_upperRaw = r.raw1;
    spec.m_lowerUnits = r.value2;
    spec.m_lowerRaw = r.raw2;
    spec.m_gainCode = r.range;
    spec.m_settingCode = r.modeCode;
    const std::string units = r.asIs == kUnitsAsIs ? r.units : qlt::Tr(r.units);
    const std::string label = r.asIs == kLabelAsIs ? r.label : qlt::Tr(r.label);
    ch.AddMode(spec, units, label, r.highPass, r.lowPass, r.subtype, r.converter);
  }
}

// Lets the table code pass brace lists; the list lives for the whole call.
void AddModes(CHardwareChannel& ch, std::initializer_list<ModeRow> rows) { AddModes(ch, rows.begin(), rows.size()); }

ModeRow Filtered(const char* label, int lowPass) {
  // Without a low-pass filter the converter is 0; with 5 or 40 Hz it is 101. Raw 32768 reads about
  // +0.0003 V on the line from -10 to +10 V.
  return {label, "Volts", 10, -10, 10, 65535, -10, 0, 1, 0, kNone, lowPass, 0, lowPass == kNone ? 0 : 101};
}

void BncInput(CHardwareChannel& ch, const char* first) {
  // The first row is current, so the unfiltered mode under the given label starts selected and ADC
  // comes last.
  AddModes(ch, {Filtered(first, kNone), Filtered("5Hz Filter", 5), Filtered("40Hz Filter", 40), kAdc});
}

// BuildInputs passes 10 for input 4 and 1 for input 5; only the TM-630 row uses it.
void Din8Input(CHardwareChannel& ch, int temperatureLowPass) {
  // TM-630 runs through (1, -1) and (0, 0), so the value is the raw word negated: raw -25 reads 25
  // degC.
  AddModes(ch, {Filtered("DIN8", kNone), Filtered("5Hz Filter", 5), Filtered("40Hz Filter", 40),
                {"TM-630", "degC", 50, 0, 1, -1, 0, 0, 1, 5, kNone, temperatureLowPass, 5, 100}, kAdc});
}

void SensorInput(CHardwareChannel& ch) {
  // All six rows use the identity line; they differ in units, low pass, subtype and converter, and
  // LS-730 and Resistance carry no filter.
  AddModes(ch, {{"SM-730", "ohm", 10, -10, 1, 1, 0, 0, 1, 0, kNone, 10, 0, 101},
                {"TM-730", "degC", 10, -10, 1, 1, 0, 0, 1, 1, kNone, 10, 1, 100},
                {"TM-731", "degC", 10, -10, 1, 1, 0, 0, 1, 1, kNone, 10, 4, 100},
                {"GSR-830", "uS", 10, -10, 1, 1, 0, 0, 1, 0, kNone, 10, 0, 123},
                {"LS-730", "ohm", 10, -10, 1, 1, 0, 0, 1, 0, kNone, kNone, 0, 0},
                {"Resistance", "ohm", 10, -10, 1, 1, 0, 0, 1, 0, kNone, kNone, 0, 0}});
}

void EventInput(CHardwareChannel& ch, const char* label) {
  // The label names both the channel and its single mode; the units "#" skip translation.
  ch.SetLabel(label);
  AddModes(ch, {{label, "#", 1, 0, 1, 1, 0, 0, 1, 0, kNone, kNone, 0, 0, kUnitsAsIs}});
}

// The wireless peripheral's biopotential inputs, by its front end.
void WirelessEcgInput(CHardwareChannel& ch, const char* label, bool ads1192) {
  ch.SetLabel(label);
  // BuildInputs passes m_wirelessAfeFlag == 1. On this path the biopotential rows map raw 0 to
  // +200 mV and raw 65535 to -200 mV. The other path spans ±50 mV for 25mV/50mV and ±25 mV for
  // ECG/EMG, and it adds four more modes.
  if (ads1192) {
    AddModes(ch, {{"25mV", "mV", 50, -50, -200, 65535, 200, 0, 1, 96, 0, 10000, 0, 126},
                  {"50mV", "mV", 50, -50, -200, 65535, 200, 0, 1, 96, 0, 10000, 0, 126},
                  {"ECG", "mV", 25, -25, -200, 65535, 200, 0, 1, 96, 500, 35, 1, 126},
                  {"EMG", "mV", 25, -25, -200, 65535, 200, 0, 1, 96, 7000, 10000, 1, 126},
                  {"ADC", "#", 25, -25, 1, 1, 0, 0, 1, 96, kNone, kNone, 0, 0},
                  {"Test Signal", "mV", 25, -25, 1, 1, 0, 0, 1, 101, 0, 10000, 0, 113}});
    return;
  }
  AddModes(ch, {{"25mV", "mV", 50, -50, -50, 65535, 50, 0, 2, 1632, 0, 10000, 0, 126},
                {"50mV", "mV", 50, -50, -50, 65535, 50, 0, 2, 1632, 0, 10000, 0, 126},
                {"ECG", "mV", 25, -25, -25, 65535, 25, 0, 1, 1376, 500, 35, 1, 126},
                {"EMG", "mV", 25, -25, -25, 65535, 25, 0, 1, 1376, 7000, 10000, 1, 126},
                {"ADC", "#", 25, -25, 1, 1, 0, 0, 1, 1632, kNone, kNone, 0, 0},
                {"Test Signal", "mV", 25, -25, 1, 1, 0, 0, 1, 1381, 0, 10000, 0, 113},
                {"GND", "#", 25, -25, 1, 1, 0, 0, 1, 1377, kNone, kNone, 0, 0},
                {"RLD", "#", 25, -25, 1, 1, 0, 0, 1, 1378, kNone, kNone, 0, 0},
                {"MVDD", "#", 25, -25, 1, 1, 0, 0, 1, 1379, kNone, kNone, 0, 0},
                {"TEMP", "#", 25, -25, 1, 1, 0, 0, 1, 1380, kNone, kNone, 0, 0}});
}

void AxisInput(CHardwareChannel& ch, const char* channel, const char* mode, float full) {
  ch.SetLabel(channel);
  // Raw 32768 reads 0 g; with full 8, raw 65536 reads +8 g and raw 0 reads -8 g.
  AddModes(ch, {{mode, "g", 10, -10, full, 65536, -full, 0, 1, 0, 0, 10000, 0, 110}, kAdc});
}

}  // namespace

void CqltVX2Device::BuildInputs(int model) {
  const bool skev = model == kModelSkev;
  m_analogChannels.clear();
  // Model 47 gets 18 slots and every other model 7; the clear comes first so each slot starts as a
  // fresh channel.
  m_analogChannels.resize(skev ? 18 : 7);
  std::vector<CAnalogInChannel>& in = m_analogChannels;
  // Index of each input of model 47 on this model; -1 when it has none.
  const auto at = [skev](int input) -> int {
    // Maps a model-47 input number to a slot of the 7-slot table: inputs 2-6 go to 0-4, and 15 and
    // 16 go to 5 and 6. Only these seven are looked up when the model is not 47.
    static constexpr int kSmall[18] = {-1, -1, 0, 1, 2, 3, 4, -1, -1, -1, -1, -1, -1, -1, -1, 5, 6, -1};
    return skev ? input : kSmall[input];
  };
  BncInput(in[size_t(at(2))], "BNC");
  BncInput(in[size_t(at(3))], "BNC");
  Din8Input(in[size_t(at(4))], 10);
  Din8Input(in[size_t(at(5))], 1);
  SensorInput(in[size_t(at(6))]);
  EventInput(in[size_t(at(15))], "EM1");
  EventInput(in[size_t(at(16))], "EM2");
  // Inputs 0, 1, 7-14 and 17 exist only on model 47.
  if (!skev) return;

  const float psi = m_inputCalValue2[1] * 0.0193368f;
  // Spirometer runs through input 0's calibration points, which LoadDefaults sets and
  // ReadCalibrationBlock may replace, so this must run after both.
  AddModes(in[0], {{"Spirometer", "cmH20", 10, -10, m_inputCalValue1[0], float(m_inputCalRaw1[0]), m_inputCalValue2[0],
                    float(m_inputCalRaw2[0]), 1, 0, 0, 10, 0, 101},
                   {"Hearts Sounds", "Volts", 10, -10, 0, 32768, -32768, 0, 1, 1, 0, kNone, 0, 0},
                   kAdc,
                   {"HSM_ADC", "Volts", 10, -10, 10, 10, 0, 0, 1, 1, 0, kNone, 0, 0}});
  // Both pressure modes share point 1. PSI multiplies point 2's value by 0.0193368 and keeps its
  // raw word.
  AddModes(in[1], {{"Pressure-mmHg", "mmHg", 10000, 0, m_inputCalValue1[1], float(m_inputCalRaw1[1]),
                    m_inputCalValue2[1], float(m_inputCalRaw2[1]), 1, 0, kNone, kNone, 0, 0},
                   {"Pressure-PSI", "PSI", 10000, 0, m_inputCalValue1[1], float(m_inputCalRaw1[1]), psi,
                    float(m_inputCalRaw2[1]), 1, 0, kNone, kNone, 0, 0},
                   kAdc});
  in[7].SetLabel("PT");
  AddModes(in[7], {{"Pulse", "mV", 10, -10, 10, 10, 0, 0, 1, 1, 0, kNone, 0, 125},
                   {"Pulse no AGC", "mV", 10, -10, 10, 10, 0, 0, 1, 2, 0, kNone, 0, 125},
                   kAdc,
                   {"ADC no AGC", "#", 10, -10, 10, 10, 0, 0, 1, 2, 0, kNone, 0, 0}});
  in[8].SetLabel("SPO2");
  AddModes(in[8], {{"SPO2", "#", 10, -10, 1, 1, 0, 0, 1, 0, 0, 1, 0, 122},
                   {"ADC", "#", 10, -10, 1, 1, 0, 0, 1, 0, 0, 1, 0, 0},
                   {"DieTemp", "degC", 10, -10, 1, 1, 0, 0, 1, 0, 0, 1, 0, 0}});
  in[9].SetLabel("TEMP");
  // 128 raw per degree: raw 3200 reads 25 degC.
  AddModes(in[9], {{"TEMP", "degC", 10, -10, 100, 12800, 0, 0, 1, 0, kNone, kNone, 0, 0}, kAdc});
  WirelessEcgInput(in[10], "R1", m_wirelessAfeFlag == 1);
  WirelessEcgInput(in[11], "R2", m_wirelessAfeFlag == 1);
  AxisInput(in[12], "Ax", "AccX", 8);
  AxisInput(in[13], "Ay", "AccY", 8);
  // The Z axis spans ±8 g only when the accelerometer flag is 1; otherwise it spans ±13.33 g.
  AxisInput(in[14], "Az", "AccZ", m_wirelessAccelFlag == 1 ? 8.0f : 13.33f);
  in[17].SetLabel("En");
  // The line through (1, 2) and (0, 0) halves the raw word: raw 10 reads 5.
  AddModes(in[17], {{"Encoder", "#", 10, -10, 1, 2, 0, 0, 1, 0, kNone, kNone, 0, 0, kUnitsAsIs}, kAdc});
}

void CqltVX2Device::BuildOutputs(int model) {
  struct OutputRow {
    const char* channelLabel;
    std::vector<ModeRow> modes;
    DacChannelLimits limits;
  };
  // Record maps 7.5 V to the high DAC code and 0 V to the low one. With the defaults 49152 and
  // 32768, 7.5 V is code 49152.
  const float s1High = m_dacCodeHigh[0], s1Low = m_dacCodeLow[0];
  const float s2High = m_dacCodeHigh[1], s2Low = m_dacCodeLow[1];
  // Rows go in output order and only the first `count` are used. HVS runs through (1, 32868) and
  // (0, 32768), which is 100 codes per mA. Limit values pass to the channel as written.
  const OutputRow rows[kOutputCount] = {
      {"S1",
       {{"Record", "Volts", 15, -15, 7.5f, s1High, 0, s1Low, 1, 0, kNone, kNone, 0, 0}},
       {1000, -15, 15, 0.001f, 4000, 0.0001f, 6.55f, 6.55f, 30000, 6.55f, 2048, 0x0008EE1F, 0x0000FF7F}},
      {"S2",
       {{"Record", "Volts", 15, -15, 7.5f, s2High, 0, s2Low, 1, 0, kNone, kNone, 0, 0}},
       {1000, -15, 15, 0.001f, 330, 0.0001f, 6.55f, 6.55f, 30000, 6.55f, 2048, 0x0008FE1F, 0x0000FF7F}},
      {"HVS",
       {{"HVS", "mA", 20, -20, 1, 32868, 0, 32768, 1, 0, kNone, kNone, 0, 0, kLabelAsIs}, kAdc},
       {1000, -20, 20, 0.01f, 4000, 0.00005f, 3.275f, 3.275f, 65500, 3.275f, 2048, 0x00048501, 0x00010310}},
      {"D_IO",
       {{"Dig I/O", "#", 255, 0, 1, 1, 0, 0, 1, 0, kNone, kNone, 0, 0}},
       {1000, 0, 255, 1, 330, 0.0001f, 6.55f, 6.55f, 30000, 6.55f, 2048, 0x00000209, 0x0000FF6F}},
      {"Sim",
       {{"SimuLator", "mV", 16, -16, 16, 65535, -16, 0, 1, 0, kNone, kNone, 0, 0, kLabelAsIs}},
       {1000, -16, 16, 0.05f, 65500, 0.0001f, 65500, 65500, 65500, 6.55f, 2048, 0x00020001, 0}},
      {"Audio",
       {{"Beep", "Hz", 8000, 0, 1, 1, 0, 0, 1, 0, 0, 10000, 0, 124, kLabelAsIs},
        {"Feedback", "V", 10, -10, 10, 65535, -10, 0, 1, 0, kNone, kNone, 0, 0, kLabelAsIs}},
       {1000, 0, 64, 1, 330, 0.001f, 65.5f, 65.5f, 30000, 65.5f, 32, 0x00010801, 2}},
  };
  // Model 47 gets 6 outputs, model 49 gets 3 (S1, S2, HVS), and 48 or any other code gets 2.
  const size_t count = model == kModelSkev ? 6 : (model == kModelRa9S ? 3 : 2);
  m_dacChannels.clear();
  m_dacChannels.resize(count);
  for (size_t i = 0; i < count; ++i) {
    CDacChannel& ch = m_dacChannels[i];
    AddModes(ch, rows[i].modes.data(), rows[i].modes.size());
    ch.SetLimits(rows[i].limits);
    // The limits go both to the channel and to its settings copy.
    ch.m_settings.m_limits = rows[i].limits;
    ch.SetLabel(rows[i].channelLabel);
  }
}

int CqltVX2Device::CommonInitialization(int model) {
  qlt::platform::Trace("CqltVX2Device::CommonInitialization entered\n");
  m_syncGroup = 2;
  m_hardwareSetup[1] = 100;
  m_inputFlags.fill(0);
  m_fireDacsAtStart = 0;
  m_scanDivider = 1;
  m_bytesPerSecond = 100;
  qlt::platform::Trace("CqltVX2Device::CommonInitialization Cordo done\n");
  // Bit 0x40 is set for every model. Below, bits 0x0C are set on model 47 and cleared on 48 and
  // 49.
  FirmwareFlags() |= 0x40;
  // Each output table entry and the S1/S2 header words go back to their defaults on every call.
  for (auto& table : m_outputTables) table.fill(OutputTableEntry{32767, 1});
  for (auto& header : m_outputHeaderWords) header = {0, 32767, 1, 1, 1, 32767, 0};

  // Any other model code gets only the fixed values and the wireless defaults, with no channel
  // table.
  if (model == kModelSkev || model == kModelRa9 || model == kModelRa9S) {
    const bool skev = model == kModelSkev;
    m_digInChannels.clear();
    if (skev) {
      m_digInChannels.resize(1);
      FirmwareFlags() |= 0x0C;
    } else {
      FirmwareFlags() &= static_cast<uint8_t>(~0x0Cu);
    }
    m_numDigitalInputs = m_numDigitalOutputs = skev ? 16 : 0;
    m_bytesPerSample = 2;
    std::string name = ModelName(model);
    // Inputs and outputs must exist before the modules' ConfigureChannels, which receives both
    // vectors.
    BuildInputs(model);
    BuildOutputs(model);

    std::string modules;
    for (size_t i = 0; i < m_sensorModules.size(); ++i) {
      m_sensorModules[i]->ConfigureChannels(m_analogChannels, m_dacChannels);
      // Module names are joined with " & ", so modules named A and B give "A & B".
      modules += (i == 0 ? "" : " & ") + m_sensorModules[i]->GetModuleName();
    }
    name += " & " + modules;
    if (m_sensorModules.empty()) modules = qlt::Tr("None");
    // This appends to the text InitializeDevice rebuilds just before its final call.
    m_deviceIdText += "Cordo Devices:" + modules + "<br>";
    m_modelName = name;
    m_maxSpeed = 100000.0f;
    m_oversampleRate = 1000.0f;
    m_chainedOversampleRate = 1000.0f;
    m_maxSpeedIsAggregate = 0;
  }
  SetWirelessDefaults();
  qlt::platform::Trace("CqltVX2Device::CommonInitialization exit\n");
  return qlt::kOk;
}
