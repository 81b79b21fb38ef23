/*
 * Designs the notch filter once from the settings, with the high-pass setting read as a frequency
 * in Hz, and then filters calibrated samples either one at a time or in blocks.
 */
#include "qltBase/channels/QltHardwareNotchFilterCh.h"

CQltHardwareNotchFilterCh::CQltHardwareNotchFilterCh(float gain, float offset, float rate, int highPass,
                                                     int lowPass)
    : CQltHardwareChUnitsConverter(gain, offset) {
  // Normalised to the rate: a setting of 50 at 1000 Hz gives 0.05, and a non-zero low-pass setting
  // adds a second notch at 0.1.
  const double first = highPass / static_cast<double>(rate);
  DesignNotch(m_notch, first, lowPass != 0 ? 2.0 * highPass / static_cast<double>(rate) : 0.0);
}

CQltHardwareNotchFilterCh::~CQltHardwareNotchFilterCh() = default;

float CQltHardwareNotchFilterCh::Convert(const float* raw) {
  return static_cast<float>(m_notch.Step(Calibrated(*raw)));
}

void CQltHardwareNotchFilterCh::ConvertBlock(const float* raw, float* out, std::size_t n) {
  // Each piece is calibrated into this stack buffer, filtered in place and narrowed to float; any
  // n, including 0, is handled in pieces of at most 256.
  constexpr std::size_t kPiece = 256;  // the filter's state stays in registers over a piece
  double v[kPiece];
  while (n > 0) {
    const std::size_t piece = n < kPiece ? n : kPiece;
    for (std::size_t i = 0; i < piece; ++i) v[i] = Calibrated(raw[i]);
    m_notch.StepBlock(v, piece);
    for (std::size_t i = 0; i < piece; ++i) out[i] = static_cast<float>(v[i]);
    raw += piece;
    out += piece;
    n -= piece;
  }
}
