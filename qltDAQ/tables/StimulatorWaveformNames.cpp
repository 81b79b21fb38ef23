// Names of the stimulator waveforms, element k for waveform type code k of the stimulator
// record (0 is the output switched off).
#include "tables/SharedTables.h"
#include "tables/HostTables.h"

namespace qlt::tables {

const wxString StimulatorWaveformNames[20] = {
    Translated("Off"),            Translated("Pulse"),          Translated("Train"),
    Translated("Constant"),       Translated("Step"),           Translated("Ramp"),
    Translated("Triangle"),       Translated("Custom_Voltage"), Translated("HV Train mA"),
    Translated("Custom_Time_Voltage"), Translated("S1-S2-S3"),  Translated("Analog Channel"),
    Translated("Differential"),   Translated("SineWave"),       Translated("SquareWave"),
    Translated("Burst Pacing"),   Translated("Audio"),          Translated("Simulator"),
    Translated("HV Tissue"),      Translated("Analog Ch. TTL out")};

}  // namespace qlt::tables
