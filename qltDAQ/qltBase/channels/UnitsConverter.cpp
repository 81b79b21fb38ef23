/*
 * Plain gain-and-offset conversion; the word and block paths both go back to the virtual Convert.
 */
#include "qltBase/channels/UnitsConverter.h"

CQltHardwareChUnitsConverter::~CQltHardwareChUnitsConverter() = default;

float CQltHardwareChUnitsConverter::Convert(const float* raw) { return m_gain * *raw + m_offset; }

float CQltHardwareChUnitsConverter::ConvertWord(const float* raw, std::uint32_t) { return Convert(raw); }

void CQltHardwareChUnitsConverter::ConvertBlock(const float* raw, float* out, std::size_t n) {
  // A subclass that overrides only Convert thus changes the block results too.
  for (std::size_t i = 0; i < n; ++i) out[i] = Convert(raw + i);
}
