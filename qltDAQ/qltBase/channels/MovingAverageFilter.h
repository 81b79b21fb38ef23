#pragma once
#include <cstdint>
#include <limits>
#include <memory>

// Fixed-length ring of doubles with a running sum (the SpO2 converters' windows), and the
// window's smallest and largest value kept in O(1) per sample by two monotonic queues.
class MovingAverageFilter {
 public:
  virtual ~MovingAverageFilter();

  // Allocates `length` zeroed slots (bounded to at least 1) and restarts the ring.
  void Allocate(int length);
  // Replaces the value in the slot at the position by v, keeping the running sum, and advances
  // the position (wrapping at the length).
  [[gnu::always_inline]] void Push(double v) {
    m_runningSum -= m_values[m_position];
    m_values[m_position] = v;
    m_runningSum += v;
    if (++m_position >= m_length) m_position = 0;
    ++m_pushed;
    m_least.Push(v, m_pushed, m_length);
    m_most.Push(v, m_pushed, m_length);
  }
  double Mean() const { return m_runningSum / m_length; }
  // Largest minus smallest stored value (NaN values are passed over). Without values (never
  // allocated, or only NaN in the window) the extremes stay at their starting points, as a
  // scan of the window would leave them.
  double Range() const {
    const double lo = m_least.Empty() ? std::numeric_limits<double>::max() : m_least.Front();
    const double hi = m_most.Empty() ? std::numeric_limits<double>::lowest() : m_most.Front();
    return hi - lo;
  }

  std::unique_ptr<double[]> m_values;
  int m_position = 0;        // next slot to overwrite
  double m_runningSum = 0.0;
  int m_length = 0;

 private:
  // Candidates for the window's extreme, oldest first: each later one beats every earlier one
  // (strictly smaller for the least, larger for the most), so the front is the extreme.
  template <bool kLeast>
  struct Extreme {
    struct Entry {
      double value;
      std::int64_t serial;  // push number; the zeros of a new ring count as push 0
    };
    std::unique_ptr<Entry[]> ring;
    int capacity = 0, head = 0, size = 0;

    void Reset(int length) {
      capacity = length + 1;
      ring = std::make_unique<Entry[]>(static_cast<size_t>(capacity));
      head = 0;
      size = 1;
      ring[0] = Entry{0.0, 0};  // the newest of the zeros a ring starts with
    }
    static bool Beats(double v, double old) { return kLeast ? !(old < v) : !(old > v); }
    [[gnu::always_inline]] void Push(double v, std::int64_t serial, int length) {
      if (size > 0 && ring[head].serial <= serial - length) {  // left the window
        head = head + 1 == capacity ? 0 : head + 1;
        --size;
      }
      if (v != v) return;  // NaN never becomes an extreme
      // The slot after the back, without a division: head + size < 2 * capacity.
      int end = head + size;
      if (end >= capacity) end -= capacity;
      while (size > 0) {
        const int back = end == 0 ? capacity - 1 : end - 1;
        if (!Beats(v, ring[back].value)) break;
        end = back;
        --size;
      }
      ring[end] = Entry{v, serial};
      ++size;
    }
    bool Empty() const { return size == 0; }
    double Front() const { return ring[head].value; }
  };

  std::int64_t m_pushed = 0;
  Extreme<true> m_least;
  Extreme<false> m_most;
};
