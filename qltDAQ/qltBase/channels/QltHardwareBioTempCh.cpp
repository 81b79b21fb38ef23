/*
 * Builds the temperature converter on thermistor table 1 with the caller's gain and offset.
 */
#include "qltBase/channels/QltHardwareBioTempCh.h"

CQltHardwareBioTempCh::CQltHardwareBioTempCh(float gain, float offset)
    : CQltHardwareTemperatureCh(gain, offset, ThermistorTable(1)) {}

CQltHardwareBioTempCh::~CQltHardwareBioTempCh() = default;
