/*
 * Scales the calibrated value by 125; keeps no state.
 */
#include "qltBase/channels/QltHardwareMorvaLeadOffCh.h"

CQltHardwareMorvaLeadOffCh::~CQltHardwareMorvaLeadOffCh() = default;
float CQltHardwareMorvaLeadOffCh::Convert(const float* raw) { return Calibrated(*raw) * 125.0f; }
