#pragma once
#include <array>

#include "qltBase/devices/recorder/RecorderDevice.h"

// Driver of the two-port recorder QX-VX (model code 22): ten inputs (spirometer, pressure,
// BNC, DIN8, DO2, the SM/TM probe input and two EM inputs), the outputs S1, S2, HVS and Dout,
// a barometer, and two ports for plug-in sensor modules.
class CQlt730Device : public CRecorderDevice {
 public:
  static const Model kModel;
  explicit CQlt730Device(const FoundUnit& unit);

  // The default digital pattern an Off pattern output plays.
  CDacChannelSettings m_doutSettings;
  // Barometer coefficients (a0, b1, b2, c12) as the unit reports them, scaled.
  double m_baroA0 = 0.0, m_baroB1 = 0.0, m_baroB2 = 0.0, m_baroC12 = 0.0;

  // The barometer reading of an 8-byte reply to request 0x0A (byte 7 the sensor kind); false
  // for a sensor kind without a reading.
  bool PressureFromReading(const uint8_t* reply, int32_t* mmHg) const;

 protected:
  bool AcceptsModel(int model) const override { return model == 22; }
  void LoadDefaultCalibration() override;
  void BuildChannels() override;
  void TakeBarometerCoefficients(const uint8_t* reply16) override;
  void ReadBarometricPressure() override;
  void AfterModuleScan() override;
  CDacChannelSettings* DefaultPattern() override { return &m_doutSettings; }
};
