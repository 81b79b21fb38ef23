/*
 * Drives the two-port recorder on the shared recorder base. It fills the default calibration pairs
 * and the default digital pattern, builds the ten inputs and four outputs, and turns barometer
 * replies into mmHg. InitializeDevice first loads these defaults. It then reads the barometer
 * coefficients and a first reading, and scans the modules. Next it overwrites raw codes from the
 * unit's calibration block. Only after that does CommonInitialization call BuildChannels, so any
 * mode whose row names a pair takes the calibrated points.
 */
#include "qltBase/devices/recorder/Qlt730Device.h"

#include "platform/Clock.h"
#include "platform/ui/OperatorUi.h"
#include "util/Text.h"
#include "util/Saturate.h"

const CRecorderDevice::Model CQlt730Device::kModel = {
    "CQlt730Device", 2, 10, true, true, true, true, true, false, 400, "<b>QX-VX-730 </b><br>Serial Number: ",
};

CQlt730Device::CQlt730Device(const FoundUnit& unit) : CRecorderDevice(unit, kModel) {}

void CQlt730Device::LoadDefaultCalibration() {
  ResetModuleFlagsAndDacs();
  struct Pair {
    float y1, y2;
    uint16_t x1, x2;
  };
  // Each pair is (value 1, value 2, raw 1, raw 2). A mode row naming pair k uses value 1 at raw 1
  // as its upper point and value 2 at raw 2 as its lower point. For example, pair 2 maps raw 0 to
  // -10 and raw 65535 to 10.
  static constexpr Pair kPairs[8] = {
      {0.0f, 8.0f, 32768, 58982},     {760.0f, 860.0f, 13895, 19283}, {-10.0f, 10.0f, 0, 65535},
      {-10.0f, 10.0f, 0, 65535},      {-10.0f, 10.0f, 0, 65535},      {-10.0f, 10.0f, 0, 65535},
      {0.0f, 1.6f, 33267, 43768},     {4990.0f, 10000.0f, 47889, 40385},
  };
  for (size_t k = 0; k < 8; ++k) {
    m_inputCalValue1[k] = kPairs[k].y1;
    m_inputCalValue2[k] = kPairs[k].y2;
    m_inputCalRaw1[k] = kPairs[k].x1;
    m_inputCalRaw2[k] = kPairs[k].x2;
  }

  // DefaultPattern hands this pattern to SendDOUTParameters when the Dout output is set to Off,
  // and that path then fires it whatever the caller asked.
  m_doutSettings.m_timeUnit = 4;
  m_doutSettings.m_limits = {1000.0f, 0.0f, 255.0f, 1.0f, 330, 0.00005f, 3.275f, 3.275f, 30000, 3.275f, 256, 521, 0xFF6F};
  m_doutSettings.ResetDacSettings();
  m_doutSettings.m_waveform = kDacCustomTimeVoltage;
  m_doutSettings.m_repeatCount = 0;
  m_doutSettings.m_trainCount = 0;
  m_doutSettings.m_customPoints.clear();
  for (int i = 0; i < 10; ++i) {
    m_doutSettings.m_customPoints.push_back(0.1f);
    m_doutSettings.m_customPoints.push_back(0.0f);
  }
}

void CQlt730Device::BuildChannels() {
  // Input 1's point 1 and 2 come from pair 0, and so on (pair index in the fifth column).
  static constexpr InputModeRow kInput1[] = {
      {"Spirometer", "cmH20", 10, -10, 0, 0, 0, 0, 0, 0, -1, 0, 0},
      {"Hearts Sounds", "Volts", 10, -10, -1, 10, 65535, -10, 0, 1, -1, 0, 0},
      {"ADC", "#", 10, -10, -1, 1, 1, 0, 0, 0, -1, 0, 0},
  };
  static constexpr InputModeRow kInput2[] = {{"Pressure", "mmHg", 10000, 0, 1, 0, 0, 0, 0, 0, -1, 0, 0}};
  static constexpr InputModeRow kBnc[] = {{"BNC", "Volts", 10, -10, -1, 10, 65535, -10, 0, 0, -1, 0, 0}};
  static constexpr InputModeRow kDin8[] = {
      {"DIN8", "Volts", 10, -10, -1, 10, 65535, -10, 0, 0, -1, 0, 0},
      {"5Hz Filter", "Volts", 10, -10, -1, 10, 65535, -10, 0, 0, 5, 0, 101},
      {"40Hz Filter", "Volts", 10, -10, -1, 10, 65535, -10, 0, 0, 40, 0, 101},
      {"TM-630", "degC", 50, 0, -1, 0, 65535, -65535, 0, 5, 1, 5, 100},
  };
  static constexpr InputModeRow kDo2[] = {{"DO2", "nA", 10, -10, 6, 0, 0, 0, 0, 0, -1, 0, 0}};
  static constexpr InputModeRow kInput8[] = {
      {"SM-730", "ohm", 10, -10, 7, 0, 0, 0, 0, 0, 10, 0, 100},
      {"TM-730", "degC", 10, -10, 7, 0, 0, 0, 0, 1, 10, 1, 100},
      {"TM-731", "degC", 10, -10, 7, 0, 0, 0, 0, 4, 10, 4, 100},
      {"LS-730", "#", 10, -10, -1, 1, 1, 0, 0, 0, -1, 0, 0},
      {"ADC", "#", 10, -10, -1, 1, 1, 0, 0, 0, -1, 0, 0},
  };
  static constexpr InputModeRow kEm1[] = {{"EM1", "#", 1, 0, -1, 1, 32767, 0, 0, 0, -1, 0, 0}};
  static constexpr InputModeRow kEm2[] = {{"EM2", "#", 1, 0, -1, 1, 32767, 0, 0, 0, -1, 0, 0}};

  m_modelName = "QX-VX";
  m_analogChannels.clear();
  m_analogChannels.resize(kInputs);
  // The channel order fixes the index each input keeps in PreStartSetup's enable mask and in the
  // stream. Bit 0 of the mode code of input 1's selected mode is the converter option that
  // SetInputMode sends.
  SetInputModes(m_analogChannels[0], kInput1, std::size(kInput1));
  SetInputModes(m_analogChannels[1], kInput2, 1);
  SetInputModes(m_analogChannels[2], kBnc, 1);
  SetInputModes(m_analogChannels[3], kBnc, 1);
  SetInputModes(m_analogChannels[4], kDin8, std::size(kDin8));
  SetInputModes(m_analogChannels[5], kDin8, std::size(kDin8));
  SetInputModes(m_analogChannels[6], kDo2, 1);
  m_analogChannels[6].SetLabel("DO2");
  SetInputModes(m_analogChannels[7], kInput8, std::size(kInput8));
  SetInputModes(m_analogChannels[8], kEm1, 1);
  m_analogChannels[8].SetLabel("EM1");
  SetInputModes(m_analogChannels[9], kEm2, 1);
  m_analogChannels[9].SetLabel("EM2");
  BuildOutputs(20.0f, 20.0f, {1000.0f, 0.0f, 20.0f, 0.05f, 65500, 0.00005f, 3.275f, 3.275f, 65500, 3.275f, 2240, 34049, 0x10300});
  m_oversampleRate = 1000.0f;
  m_chainedOversampleRate = 1000.0f;
}

void CQlt730Device::TakeBarometerCoefficients(const uint8_t* r) {
  // Reads four signed 16-bit words, high byte first, at offsets 1, 3, 5 and 7; byte 0 is not read.
  // For example, bytes 0x00 0x10 at offset 1 give a0 = 16 / 8 = 2.0.
  auto be = [r](int at) { return static_cast<int16_t>((r[at] << 8) | r[at + 1]); };
  m_baroA0 = be(1) / 8.0;
  m_baroB1 = be(3) / 8192.0;
  m_baroB2 = be(5) / 16384.0;
  m_baroC12 = be(7) / 16777216.0;
}

bool CQlt730Device::PressureFromReading(const uint8_t* r, int32_t* mmHg) const {
  // Sensor kind 0: the pressure and temperature counts, in 1/64 steps, go through the coefficient
  // polynomial. The result is then scaled by 65/1023 and offset by 50 kPa.
  if (r[7] == 0) {
    const double padc = (r[0] * 256 + r[1]) * 0.015625;
    const double tadc = (r[2] * 256 + r[3]) * 0.015625;
    const double kPa = ((tadc * m_baroC12 + m_baroB1) * padc + m_baroA0 + tadc * m_baroB2) * 65.0 / 1023.0 + 50.0;
    *mmHg = qlt::SaturateCast<int32_t>(kPa * 7.50061683);
    return true;
  }
  if (r[7] == 1 || r[7] == 2) {
    // Sensor kinds 1 and 2 use a 24-bit count in 1/16 steps. For example, bytes 0x00 0x40 0x00
    // give 1024, then 0.256 kPa, then about 1.92 mmHg before the saturating cast.
    const double p = (r[0] * 65536.0 + r[1] * 256.0 + r[2]) * 0.0625;
    const float kPa = static_cast<float>(p * 0.25 / 1000.0);
    *mmHg = qlt::SaturateCast<int32_t>(static_cast<double>(kPa) * 7.50061561303);
    return true;
  }
  return false;
}

void CQlt730Device::ReadBarometricPressure() {
  uint8_t reply[8] = {};
  // The reading goes to the unit's report only: one the unit misses keeps the reading before.
  if (!VendorRequest(kReqBarometer, 0, 0, 8, reply, sizeof reply)) {
    (void)RequestFailed("CQlt730Device", "ReadBarometricPressure", kReqBarometer, "barometer; the reading before is kept");
    return;
  }
  int32_t mmHg = 0;
  // A reply from another sensor kind also keeps the earlier reading. PrepareModules may later
  // replace a reading below 400 with a pump module's reading.
  if (PressureFromReading(reply, &mmHg)) m_barometricPressure = mmHg;
}

// Runs right after EnumerateModules in InitializeDevice, so m_sensorModules holds the modules from
// that scan.
void CQlt730Device::AfterModuleScan() {
  // Tab held while the unit initialises sends its wireless modules to sleep.
  SleepModulesOnTab(m_sensorModules, &m_usb);
}
