#include "qltBase/channels/MovingAverageFilter.h"

#include <limits>

#include "qltBase/channels/FilterLimits.h"

MovingAverageFilter::~MovingAverageFilter() = default;

void MovingAverageFilter::Allocate(int length) {
  m_length = qlt::channels::BoundedLength(length);
  m_values = std::make_unique<double[]>(static_cast<size_t>(m_length));  // zeroed
  m_position = 0;
  m_runningSum = 0.0;
  m_pushed = 0;
  m_least.Reset(m_length);
  m_most.Reset(m_length);
}

double MovingAverageFilter::Range() const {
  // Without values (never allocated, or only NaN in the window) the extremes stay at their
  // starting points, as a scan of the window would leave them.
  const double lo = m_least.Empty() ? std::numeric_limits<double>::max() : m_least.Front();
  const double hi = m_most.Empty() ? std::numeric_limits<double>::lowest() : m_most.Front();
  return hi - lo;
}
