#pragma once
#include <bit>
#include <cstdint>
#include <type_traits>

namespace qlt {

// Bit helpers on unsigned words. An index at or beyond the word's width, or negative,
// reads as clear and changes nothing.
template <typename W>
constexpr bool BitTest(W word, long long index) {
  static_assert(std::is_unsigned_v<W>);
  return index >= 0 && index < static_cast<long long>(sizeof(W) * 8) && ((word >> index) & W(1)) != 0;
}
template <typename W>
constexpr void BitSet(W& word, long long index, bool on = true) {
  static_assert(std::is_unsigned_v<W>);
  if (index < 0 || index >= static_cast<long long>(sizeof(W) * 8)) return;
  if (on)
    word |= W(W(1) << index);
  else
    word &= W(~(W(1) << index));
}
template <typename W>
constexpr W BitMask(long long index) {
  W w = 0;
  BitSet(w, index);
  return w;
}
// Shift that yields 0 for counts at or past the width instead of undefined behaviour.
template <typename W>
constexpr W ShiftLeft(W word, long long count) {
  return (count < 0 || count >= static_cast<long long>(sizeof(W) * 8)) ? W(0) : W(word << count);
}
template <typename W>
constexpr W ShiftRight(W word, long long count) {
  return (count < 0 || count >= static_cast<long long>(sizeof(W) * 8)) ? W(0) : W(word >> count);
}
template <typename W>
constexpr int BitCount(W word) {
  return std::popcount(word);
}

}  // namespace qlt
