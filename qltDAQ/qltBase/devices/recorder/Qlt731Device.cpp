/*
 * Drives the four-port recorder and its model-205 variant on the shared recorder base. Every
 * calibration pair defaults to -10 ... 10 over raw 0 ... 65535. BuildChannels lays out four BNC
 * inputs, four DIN8 inputs and two EM inputs, plus the outputs the base defines.
 */
#include "qltBase/devices/recorder/Qlt731Device.h"

const CRecorderDevice::Model CQlt731Device::kModel = {
    "CQlt731Device", 4, 8, false, false, false, false, false, true, 200, "<b>VU-RA-517 </b><br>Serial Number: ",
};

CQlt731Device::CQlt731Device(const FoundUnit& unit) : CRecorderDevice(unit, kModel) {}

void CQlt731Device::LoadDefaultCalibration() {
  ResetModuleFlagsAndDacs();
  // With these points, raw 32768 reads -10 + 20 × 32768 / 65535 ≈ 0.00015.
  for (size_t k = 0; k < 8; ++k) {
    m_inputCalValue1[k] = -10.0f;
    m_inputCalValue2[k] = 10.0f;
    m_inputCalRaw1[k] = 0;
    m_inputCalRaw2[k] = 65535;
  }
}

void CQlt731Device::BuildChannels() {
  m_modelName = m_model == 205 ? "Melvane 517" : "VU-RA";
  // Display max / min, point 1, point 2: the BNC numbers are +-10 V over raw 0 ... 65535.
  static constexpr InputModeRow kBnc[] = {
      {"BNC", "Volts", 10, -10, -1, 10, 65535, -10, 0, 0, -1, 0, 0},
      {"5Hz Filter", "Volts", 10, -10, -1, 10, 65535, -10, 0, 0, 5, 0, 101},
      {"40Hz Filter", "Volts", 10, -10, -1, 10, 65535, -10, 0, 0, 40, 0, 101},
  };
  static constexpr InputModeRow kDin8[] = {
      {"DIN8", "Volts", 10, -10, -1, 10, 65535, -10, 0, 0, -1, 0, 0},
      {"5Hz Filter", "Volts", 10, -10, -1, 10, 65535, -10, 0, 0, 5, 0, 101},
      {"40Hz Filter", "Volts", 10, -10, -1, 10, 65535, -10, 0, 0, 40, 0, 101},
      {"TM-630", "degC", 50, 0, -1, 0, 65535, -65535, 0, 5, 1, 5, 100},
  };
  static constexpr InputModeRow kEm1[] = {{"EM1", "#", 1, 0, -1, 1, 32767, 0, 0, 0, -1, 0, 0}};
  static constexpr InputModeRow kEm2[] = {{"EM2", "#", 1, 0, -1, 1, 32767, 0, 0, 0, -1, 0, 0}};
  // No row names a calibration pair (the fifth column is -1). So these modes keep the row's own
  // points even after LoadCalibration writes the unit's raw codes.
  m_analogChannels.clear();
  m_analogChannels.resize(kInputs);
  for (size_t i = 0; i < 4; ++i) SetInputModes(m_analogChannels[i], kBnc, std::size(kBnc));
  for (size_t i = 4; i < 8; ++i) SetInputModes(m_analogChannels[i], kDin8, std::size(kDin8));
  SetInputModes(m_analogChannels[8], kEm1, 1);
  m_analogChannels[8].SetLabel("EM1");
  SetInputModes(m_analogChannels[9], kEm2, 1);
  m_analogChannels[9].SetLabel("EM2");
  BuildOutputs(1.0f, 1.0f, {1000.0f, 0.0f, 1.0f, 0.0025f, 65500, 0.00005f, 3.275f, 3.275f, 65500, 3.275f, 2240, 34049, 0x10300});
  // Sampling alone oversamples ten times faster than on the two-port unit; the chained rate stays
  // at 1000.
  m_oversampleRate = 10000.0f;
  m_chainedOversampleRate = 1000.0f;
}
