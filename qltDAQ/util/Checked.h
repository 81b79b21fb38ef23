#pragma once
// The result of a request to a unit, or of an operation that makes one. The type itself is
// [[nodiscard]]: a caller that drops it does not compile (-Werror=unused-result), also where the
// function is virtual and called through a base, which a function's own [[nodiscard]] does not
// cover. It converts to and from T, so callers and bodies read as with a plain T; a call site
// whose reply does not matter says why in a comment and casts the result to void.
namespace qlt {
template <typename T>
class [[nodiscard]] Checked {
 public:
  constexpr Checked(T value) noexcept : m_value(value) {}  // NOLINT: implicit by design
  constexpr operator T() const noexcept { return m_value; }
  constexpr T value() const noexcept { return m_value; }

 private:
  T m_value;
};
using CheckedStatus = Checked<int>;  // a status: 0 or the failure's code
using CheckedBool = Checked<bool>;   // true when the unit took the request
}  // namespace qlt
