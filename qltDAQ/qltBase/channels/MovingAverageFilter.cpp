/*
 * Sets up the ring: bounded length, zeroed slots, position, sum and push count restart, and both
 * extreme queues sized to the length.
 */
#include "qltBase/channels/MovingAverageFilter.h"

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
