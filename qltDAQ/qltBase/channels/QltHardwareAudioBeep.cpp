/*
 * Raw words above 32000 read 0; others pass through uncalibrated.
 */
#include "qltBase/channels/QltHardwareAudioBeep.h"

CQltHardwareAudioBeep::~CQltHardwareAudioBeep() = default;
float CQltHardwareAudioBeep::Convert(const float* raw) { return *raw > 32000.0f ? 0.0f : *raw; }
