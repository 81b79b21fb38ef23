#include "qltBase/channels/MovingAverageFilter.h"

#include <limits>

#include "qltBase/channels/FilterLimits.h"

MovingAverageFilter::~MovingAverageFilter() = default;

void MovingAverageFilter::Allocate(int length) {
  m_length = qlt::channels::BoundedLength(length);
  m_values = std::make_unique<double[]>(static_cast<size_t>(m_length));  // zeroed
  m_position = 0;
  m_runningSum = 0.0;
}

double MovingAverageFilter::Range() const {
  double lo = std::numeric_limits<double>::max();
  double hi = std::numeric_limits<double>::lowest();
  for (int i = 0; i < m_length; ++i) {
    if (m_values[i] < lo) lo = m_values[i];
    if (m_values[i] > hi) hi = m_values[i];
  }
  return hi - lo;
}
