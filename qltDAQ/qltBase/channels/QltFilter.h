#pragma once
#include <vector>

class CCompChannelSettings;

// FIR designs: a Hamming-windowed sinc low-pass prototype (for the FIR high-pass converter)
// and Savitzky-Golay or moving-average coefficients (for the pulse converter). It also holds
// the delay line that the FIR converter runs: every sample is stored twice (at i and
// i + m_taps) so that a convolution never wraps.
class CQltFilter {
 public:
  virtual ~CQltFilter();

  // Window code 0; edges in Hz. The prototype is the low-pass at the low edge with unit gain at
  // 0 Hz; the high edge is recorded only.
  void DesignWindowedSinc(float rate, float lowEdge, float highEdge, int taps);
  // Design from a computed-channel record used as a parameter block (function id = class).
  // Class 8: parameter 4 is the length, 5 the window code (0 moving average, else derivative
  // order + 1), 2 the polynomial order, 1 the rate and 3 the low edge in Hz.
  void DesignFromSettings(CCompChannelSettings& params);
  // Least-squares smoothing/derivative weights over a symmetric window of `taps` points;
  // coefficient j + n belongs to offset j (j = -n..n). Bad arguments print a message to
  // standard output and leave zero coefficients.
  void SavitzkyGolay(int taps, int derivative, int order);

  std::vector<double> m_coefficients;
  int m_taps = 0;                 // always odd after a design
  std::vector<double> m_delay;    // 2 * m_taps values
  int m_index = 0;                // current delay-line position
  float m_lowEdge = 0.0f;         // normalised low edge times 2
  float m_highEdge = 0.0f;        // normalised high edge times 2
  int m_window = 0;               // 0 Hamming; Savitzky-Golay: derivative + 1, 0 moving average
  int m_sampleCount = 0;          // samples taken by the FIR converter since the design

 private:
  void PrepareDelayLine(int taps);
};
