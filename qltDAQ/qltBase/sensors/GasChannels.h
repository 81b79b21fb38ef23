#pragma once
// The input modes of the gas channels (the analyzers' own and the gas sensor module's).
#include "qltBase/channels/AnalogInChannel.h"

namespace qlt::gas {

// One mode: display range, two calibration points (raw, units), translated units and label,
// high-pass, low-pass, subtype and converter type. Gain code 1; setting code 1 for the
// "TM-730" temperature probe, else 0.
struct GasModeRow {
  float displayMax, displayMin;
  float raw0, units0, raw1, units1;
  const char* units;
  const char* label;
  int highPass, lowPass, subtype, converter;
};
void AddGasMode(CAnalogInChannel& channel, const GasModeRow& row);

}  // namespace qlt::gas
