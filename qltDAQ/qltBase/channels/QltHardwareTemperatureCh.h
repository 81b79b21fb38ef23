#pragma once
#include "qltBase/channels/UnitsConverter.h"

// Thermistor tables: 51 values each, entry i belonging to i degrees C, decreasing with
// temperature. Subtype 2..5 selects table B..E; any other non-zero subtype table A.
inline constexpr int kThermistorTableSize = 51;
const double* ThermistorTable(int subtype);

// Calibrated value (a resistance) to temperature by walking the table from the last position
// and interpolating linearly within the bracket, cut to 0.01 degree. Beyond the table's ends
// the end bracket's line is extended.
class CQltHardwareTemperatureCh : public CQltHardwareChUnitsConverter {
 public:
  CQltHardwareTemperatureCh(float gain, float offset, const double* table);
  ~CQltHardwareTemperatureCh() override;
  float Convert(const float* raw) override;

  const double* m_table;
  int m_position = 25;
  double m_lastValue = 0.0;
  double m_lastResult = 0.0;
};
