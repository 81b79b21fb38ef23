#include "qltBase/channels/UnitsConverter.h"

CQltHardwareChUnitsConverter::~CQltHardwareChUnitsConverter() = default;

float CQltHardwareChUnitsConverter::Convert(const float* raw) { return m_gain * *raw + m_offset; }

float CQltHardwareChUnitsConverter::ConvertWord(const float* raw, std::uint32_t) { return Convert(raw); }
