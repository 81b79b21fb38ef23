#pragma once
#include <memory>

// Fixed-length ring of doubles with a running sum (the SpO2 converters' windows).
class MovingAverageFilter {
 public:
  virtual ~MovingAverageFilter();

  // Allocates `length` zeroed slots (bounded to at least 1) and restarts the ring.
  void Allocate(int length);
  // Replaces the value in the slot at the position by v, keeping the running sum, and advances
  // the position (wrapping at the length).
  void Push(double v) {
    m_runningSum -= m_values[m_position];
    m_values[m_position] = v;
    m_runningSum += v;
    if (++m_position >= m_length) m_position = 0;
  }
  double Mean() const { return m_runningSum / m_length; }
  // Largest minus smallest stored value.
  double Range() const;

  std::unique_ptr<double[]> m_values;
  int m_position = 0;        // next slot to overwrite
  double m_runningSum = 0.0;
  int m_length = 0;
};
