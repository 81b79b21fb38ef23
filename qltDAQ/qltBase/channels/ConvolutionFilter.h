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
// and blocks above a measured length take FFT overlap-save, by chunks of a bounded transform
// size. A long filter is partitioned by frames of `head` samples (uniformly partitioned
// overlap-save, the newest `head` taps as partition 0): a frame a call completes costs one
// transform pair; the part of a frame a call leaves unfinished comes from a zero-padded window,
// or from the head's direct sum plus the older partitions' share (which only needs complete
// frames, so no call waits for a whole frame). Every result stays within a float rounding step
// of the left-to-right sum at the scale of its terms (ConvolutionTest checks it against a
// long-double reference).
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
  struct Frames;     // a partitioned filter's partitions and past frames' spectra

  double DotAt(std::size_t newest) const;
  void MakeRoom(std::size_t n);
  // Sums for the m_line samples at [from, from + n) through the transform `t`.
  void SumsByTransform(Transform& t, std::size_t from, std::size_t n, double* sums);
  // The transform for the first `chunk` of n new samples, or nullptr where the direct sum over
  // them is cheaper.
  Transform* TransformFor(std::size_t n, std::size_t& chunk);
  // A partitioned filter's sums[0..n) for the samples at m_line[from, from + n).
  void RunFrames(std::size_t from, std::size_t n, double* sums);

  std::vector<double> m_reversed;  // the head's coefficients, oldest first
  int m_length = 0;
  std::size_t m_head = 0;          // taps summed directly (for a partitioned filter, its frame)
  enum class Symmetry { kNone, kEven, kOdd } m_symmetry = Symmetry::kNone;
  std::vector<double> m_line;      // history (m_length - 1 samples) then the samples pushed
  std::size_t m_position = 0;      // one past the newest sample in m_line
  std::vector<std::unique_ptr<Transform>> m_transforms;  // ascending sizes, unpartitioned only
  std::unique_ptr<Frames> m_frames;  // only for a partitioned filter
};
