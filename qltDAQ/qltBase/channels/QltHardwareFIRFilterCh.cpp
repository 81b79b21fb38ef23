#include "qltBase/channels/QltHardwareFIRFilterCh.h"

#include <algorithm>

#include "qltBase/channels/FilterLimits.h"

namespace {
// Samples converted together by ConvertBlock.
constexpr std::size_t kBlock = 16384;
}  // namespace

CQltHardwareFIRFilterCh::CQltHardwareFIRFilterCh(float gain, float offset, float rate, int highPass,
                                                 int subtype)
    : CQltHardwareChUnitsConverter(gain, offset) {
  const double edge = highPass / 1000.0;
  int taps = qlt::channels::BoundedLength(rate / edge + 1.0);
  if (taps < 51) taps = 51;
  m_fir.DesignWindowedSinc(rate, static_cast<float>(edge), rate * 0.5f, taps);
  m_lowPass.Design(m_fir.m_coefficients);
  DesignNotch(m_notch, 50.0 / rate, 60.0 / rate);
  m_notchOn = subtype == 3;
  m_glitchOn = subtype == 4;
}

CQltHardwareFIRFilterCh::~CQltHardwareFIRFilterCh() = default;

float CQltHardwareFIRFilterCh::Prepare(float r) {
  float y = Calibrated(r);
  if (m_glitchOn && !m_holding) {
    // Nothing to hold yet: the first words go through as sent, and the first that is no lost
    // sample (0) starts the hold.
    if (r != 0.0f) {
      m_held = r;
      m_holding = true;
    }
  } else if (m_glitchOn) {
    if (r == 0.0f) {
      y = Calibrated(m_held);
    } else if (r == 32768.0f && (m_held > 32868.0f || m_held < 32668.0f)) {
      if (++m_glitchCount < 5) {
        y = Calibrated(m_held);
      } else {
        m_glitchCount = 0;
        m_held = r;
      }
    } else {
      m_held = r;
    }
  }
  if (m_notchOn) y = static_cast<float>(m_notch.Step(y));
  return y;
}

inline float CQltHardwareFIRFilterCh::Output(double delayed, double lowPassed) {
  // The count only decides whether the line is full; it stops there instead of overflowing.
  const int taps = m_fir.m_taps;
  if (m_fir.m_sampleCount <= taps) ++m_fir.m_sampleCount;
  return m_fir.m_sampleCount > taps ? static_cast<float>(delayed - lowPassed) : 0.0f;
}

float CQltHardwareFIRFilterCh::Convert(const float* raw) {
  const double s = m_lowPass.Push(Prepare(*raw));
  return Output(m_lowPass.Delayed(m_fir.m_taps / 2), s);
}

void CQltHardwareFIRFilterCh::ConvertBlock(const float* raw, float* out, std::size_t n) {
  // The block space comes with the first block: a search builds a converter for modes that
  // never convert one.
  if (m_in.empty() && n > 0) {
    m_in.resize(kBlock);
    m_sums.resize(kBlock);
    m_delayed.resize(kBlock);
  }
  while (n > 0) {
    const std::size_t piece = std::min(n, kBlock);
    if (m_glitchOn || m_notchOn) {
      for (std::size_t i = 0; i < piece; ++i) m_in[i] = Prepare(raw[i]);
    } else {
      for (std::size_t i = 0; i < piece; ++i) m_in[i] = Calibrated(raw[i]);
    }
    m_lowPass.Run(m_in.data(), m_sums.data(), piece, m_delayed.data(), m_fir.m_taps / 2);
    if (m_fir.m_sampleCount > m_fir.m_taps) {
      // The line is full: every output is live.
      for (std::size_t i = 0; i < piece; ++i) out[i] = static_cast<float>(m_delayed[i] - m_sums[i]);
    } else {
      for (std::size_t i = 0; i < piece; ++i) out[i] = Output(m_delayed[i], m_sums[i]);
    }
    raw += piece;
    out += piece;
    n -= piece;
  }
}
