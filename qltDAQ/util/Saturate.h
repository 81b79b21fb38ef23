#pragma once
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

namespace qlt {

// The one float-to-integer conversion for values that can be NaN, infinite or out of range:
// truncates toward zero like a cast, clamps to the target's range, and maps NaN to 0.
template <typename I>
constexpr I SaturateCast(double v) {
  static_assert(std::is_integral_v<I>);
  if (std::isnan(v)) return I(0);
  constexpr double lo = static_cast<double>(std::numeric_limits<I>::min());
  // max()+1 is exact as a double for every integer width; anything at or past it clamps.
  constexpr double hiExclusive = static_cast<double>(std::numeric_limits<I>::max() / 2 + 1) * 2.0;
  if (v <= lo) return std::numeric_limits<I>::min();
  if (v >= hiExclusive) return std::numeric_limits<I>::max();
  return static_cast<I>(v);
}

// Nearest-integer form of the same conversion (rounds half away from zero).
template <typename I>
constexpr I SaturateRound(double v) {
  if (std::isnan(v)) return I(0);
  return SaturateCast<I>(std::round(v));
}

// The whole steps in a value computed from single-precision fields, truncated as SaturateCast
// does, except that a value within single precision's rounding below a whole number is that
// number: 1 ms in ticks of 0.1 ms computes as 9.99999985 and is 10 ticks, not 9.
template <typename I>
constexpr I SaturateWhole(double v) {
  if (std::isnan(v)) return I(0);
  const double whole = std::ceil(v);
  if (whole != v && whole - v <= std::abs(v) * 0x1p-21) return SaturateCast<I>(whole);
  return SaturateCast<I>(v);
}

// Integer-to-integer clamp into I's range.
template <typename I, typename J>
constexpr I ClampTo(J v) {
  static_assert(std::is_integral_v<I> && std::is_integral_v<J>);
  if (std::cmp_less(v, std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
  if (std::cmp_greater(v, std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
  return static_cast<I>(v);
}

}  // namespace qlt
