/*
 * Checks the small numeric and text helpers at their edges. Float-to-integer conversions clamp
 * NaN, infinities and out-of-range values, and otherwise truncate toward zero. Bit helpers ignore
 * indexes and shift counts outside the word. CopyTextOut cuts text only between whole UTF-8
 * characters. FormatC prints with a dot whatever the process's numeric locale is.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>

#include "util/BitSet.h"
#include "util/Saturate.h"
#include "util/Text.h"

using namespace qlt;

TEST(Saturate, ClampsNaNInfinityAndRange) {
  // NaN has no sign or magnitude, so it maps to 0 rather than to either bound.
  EXPECT_EQ(SaturateCast<int32_t>(std::nan("")), 0);
  EXPECT_EQ(SaturateCast<int32_t>(INFINITY), INT32_MAX);
  EXPECT_EQ(SaturateCast<int32_t>(-INFINITY), INT32_MIN);
  EXPECT_EQ(SaturateCast<int32_t>(3e9), INT32_MAX);
  // -2.7 gives -2, not -3, so the cast truncates toward zero rather than flooring.
  EXPECT_EQ(SaturateCast<int32_t>(-2.7), -2);
  EXPECT_EQ(SaturateCast<uint16_t>(-1.0), 0);
  EXPECT_EQ(SaturateCast<uint16_t>(65535.9), 65535);
  EXPECT_EQ(SaturateCast<int64_t>(1e300), INT64_MAX);
  EXPECT_EQ(SaturateRound<int>(2.5), 3);
}

// A quotient of single-precision values just below a whole number is that number; a value
// truly between two keeps truncating, and the target's range still bounds it.
TEST(SaturateWhole, TakesTheWholeNumberASinglePrecisionValueStandsFor) {
  // In single precision the quotient comes out slightly under 10, and plain truncation would give
  // 9.
  EXPECT_EQ(SaturateWhole<int>(static_cast<double>(0.001f * 1000.0f) / static_cast<double>(0.1f)), 10);
  EXPECT_EQ(SaturateWhole<int>(static_cast<double>(0.009f) * 1000.0), 9);
  EXPECT_EQ(SaturateWhole<int>(1.5), 1);
  // 9.9999 is too far below 10 to count as 10, so it truncates to 9.
  EXPECT_EQ(SaturateWhole<int>(9.9999), 9);
  EXPECT_EQ(SaturateWhole<int>(-0.5), 0);
  EXPECT_EQ(SaturateWhole<uint16_t>(65535.99999), 65535);
  EXPECT_EQ(SaturateWhole<int>(std::nan("")), 0);
}

TEST(BitSet, IndexesPastTheWidthDoNothing) {
  uint32_t w = 0;
  // Index 32 is one past a 32-bit word and -1 is below it; both calls must leave w unchanged.
  BitSet(w, 32);
  BitSet(w, -1);
  EXPECT_EQ(w, 0u);
  BitSet(w, 31);
  EXPECT_TRUE(BitTest(w, 31));
  EXPECT_FALSE(BitTest(w, 40));
  // A shift by the full width is undefined for built-in C++ shifts; these helpers give 0.
  EXPECT_EQ(ShiftLeft<uint32_t>(1, 32), 0u);
  EXPECT_EQ(ShiftRight<uint64_t>(~0ull, 64), 0u);
}

TEST(CopyTextOut, TruncatesAtCharacterBoundary) {
  char buf[8];
  struct Case { const char* text; long long len; const char* want; };
  // len is the whole buffer size, terminator included. For example "None" with 3 keeps only "No".
  const Case cases[] = {
      {"None", 3, "No"},
      {"abc", 8, "abc"},
      {"ab\xC3\xA9z", 4, "ab"},  // a 2-byte character that does not fit whole is left out
      {"ab\xC3\xA9z", 5, "ab\xC3\xA9"},
  };
  for (const auto& c : cases) {
    // Prefilling with 'x' makes a missing terminator show up as a mismatch.
    std::memset(buf, 'x', sizeof buf);
    CopyTextOut(c.text, buf, c.len);
    EXPECT_STREQ(buf, c.want) << c.text << " " << c.len;
  }
  // A zero-length buffer must be left untouched, and a null buffer must not be written.
  buf[0] = 'q';
  CopyTextOut("abc", buf, 0);
  EXPECT_EQ(buf[0], 'q');
  CopyTextOut("abc", nullptr, 5);
}

TEST(FormatC, IgnoresTheHostLocale) {
  // The current numeric locale is saved so that it can be restored at the end.
  const char* old = setlocale(LC_NUMERIC, nullptr);
  std::string saved = old ? old : "C";
  // A German locale uses a comma as the decimal separator. If it is not installed, the test falls
  // back to "C" and checks only the plain case.
  if (setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) setlocale(LC_NUMERIC, "C");
  EXPECT_EQ(FormatC("%g", 1.5), "1.5");
  setlocale(LC_NUMERIC, saved.c_str());
}

