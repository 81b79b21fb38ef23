#pragma once
// Bounds for filter and window lengths that are derived from rates and cut-offs. A rate or
// cut-off of 0, a tiny cut-off or a non-finite value must not turn into a negative, zero or
// enormous length (and allocation).
#include "util/Saturate.h"

namespace qlt::channels {

// Largest FIR tap count (odd) and largest moving-window or delay length.
inline constexpr int kMaxFilterLength = 1'000'001;
// Largest number of warm-up samples a high-pass collects before priming itself.
inline constexpr int kMaxWarmupLength = 1'000'000;

// A length computed from floating-point values: truncated toward zero, at least 1, at most cap.
inline int BoundedLength(double v, int cap = kMaxFilterLength) {
  const int n = SaturateCast<int>(v);
  return n < 1 ? 1 : (n > cap ? cap : n);
}

}  // namespace qlt::channels
