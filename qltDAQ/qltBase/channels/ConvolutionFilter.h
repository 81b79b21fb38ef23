#pragma once
#include <cstddef>
#include <memory>
#include <vector>

// A long FIR convolution over a channel's samples: s[n] = sum over k of c[k] * x[n - k], in
// double precision, one sample at a time or a read's block at a time. Both forms share one
// history, so a channel may mix them.
//
// The sum's order is not the written left-to-right one: several partial sums let the compiler
// vectorise, taps that are symmetric (or antisymmetric) about the centre are folded in pairs,
// and blocks above a measured length take FFT overlap-save. A long filter is split: its newest
// `head` taps run as above over whatever a call brings, the older ones as a partitioned
// convolution in the frequency domain, one frame of `head` samples at a time (their share of a
// frame's sums only needs samples older than the frame, so it is ready when the frame starts
// and no call waits for a whole frame). Every result stays within a float rounding step of the
// left-to-right sum at the scale of its terms (ConvolutionTest checks it against a long-double
// reference).
//
// The history starts as zeros. The filter allocates at Design and never afterwards.
class ConvolutionFilter {
 public:
  ConvolutionFilter();
  ~ConvolutionFilter();
  ConvolutionFilter(const ConvolutionFilter&) = delete;
  ConvolutionFilter& operator=(const ConvolutionFilter&) = delete;

  // Coefficient k weighs the sample k steps old (k = 0 is the newest). Clears the history.
  void Design(const std::vector<double>& coefficients);
  int Length() const { return m_length; }

  // Appends x and returns the sum for it.
  double Push(double x);
  // The sample `age` steps older than the newest one pushed (age < Length()).
  double Delayed(int age) const { return m_line[m_position - 1 - static_cast<std::size_t>(age)]; }
  // Appends x[0..n) and writes their sums to sums[0..n); with `delayed`, also the sample
  // `age` steps older than each one (age < Length()). x and sums may not overlap.
  void Run(const double* x, double* sums, std::size_t n, double* delayed = nullptr, int age = 0);

 private:
  struct Transform;  // an FFT size's plans, buffers and the coefficients' spectrum
  struct Tail;       // the older taps of a split filter, by frames

  double DotAt(std::size_t newest) const;
  void MakeRoom(std::size_t n);
  // Sums for the m_line samples at [from, from + n) through the transform `t`.
  void SumsByTransform(Transform& t, std::size_t from, std::size_t n, double* sums);
  Transform* TransformFor(std::size_t n);
  // Adds the older taps' share to sums[0..n) of the samples at m_line[from, from + n).
  void AddTail(std::size_t from, std::size_t n, double* sums);

  std::vector<double> m_reversed;  // the head's coefficients, oldest first
  int m_length = 0;
  std::size_t m_head = 0;          // taps summed directly or by a block's transform
  enum class Symmetry { kNone, kEven, kOdd } m_symmetry = Symmetry::kNone;
  std::vector<double> m_line;      // history (m_length - 1 samples) then the samples pushed
  std::size_t m_position = 0;      // one past the newest sample in m_line
  std::vector<std::unique_ptr<Transform>> m_transforms;  // ascending sizes
  std::unique_ptr<Tail> m_tail;    // only for a split filter
};
