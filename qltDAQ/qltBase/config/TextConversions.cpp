// Value splits and conversions of the text conventions: locale-independent throughout.
#include <locale.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "qltBase/config/TextLineReader.h"

// Tests for the six ASCII white-space characters that isspace accepts in the C locale, so the
// result never depends on the process locale.
bool IsTextSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view TrimLeading(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsTextSpace(text[i])) ++i;
  return text.substr(i);
}

std::string_view Trim(std::string_view text) {
  text = TrimLeading(text);
  size_t n = text.size();
  while (n > 0 && IsTextSpace(text[n - 1])) --n;
  return text.substr(0, n);
}

// Reads an optional sign, digits, an optional fraction and an optional exponent, and stops
// silently at the first other character; empty text gives 0.0. Fraction digits go into the
// mantissa and lower the power of ten: "1.25e2" gives m=125, fractionDigits=2, e=2, so p=0 and the
// result is 125.
double ParseNumber(std::string_view text) {
  text = Trim(text);
  if (text.empty()) return 0.0;
  size_t i = 0;
  const auto digitAt = [&](size_t k) { return k < text.size() && text[k] >= '0' && text[k] <= '9'; };
  double sign = 1.0;
  if (text[i] == '+') {
    ++i;
  } else if (text[i] == '-') {
    sign = -1.0;
    ++i;
  }
  double m = 0.0;
  for (; digitAt(i); ++i) m = m * 10.0 + (text[i] - '0');
  long long fractionDigits = 0;
  if (i < text.size() && text[i] == '.') {
    for (++i; digitAt(i); ++i, ++fractionDigits) m = m * 10.0 + (text[i] - '0');
  }
  // Exponents far beyond the double range saturate: 10^±100000 is already inf or 0.
  constexpr long long kExponentCap = 100000;
  long long e = 0;
  if (i < text.size() && (text[i] == 'E' || text[i] == 'e')) {
    ++i;
    bool negative = false;
    if (i < text.size() && text[i] == '+') {
      ++i;
    } else if (i < text.size() && text[i] == '-') {
      negative = true;
      ++i;
    }
    for (; digitAt(i); ++i) {
      e = e * 10 + (text[i] - '0');
      if (e > kExponentCap) e = kExponentCap;
    }
    if (negative) e = -e;
  }
  // The clamp keeps the power within ±kExponentCap even when a long fraction pushes it further.
  long long p = e - fractionDigits;
  if (p > kExponentCap) p = kExponentCap;
  if (p < -kExponentCap) p = -kExponentCap;
  return std::pow(10.0, static_cast<double>(p)) * (sign * m);
}

// An index past the end yields a reference to one shared empty string, which stays valid for the
// whole process.
const std::string& ValueAt(const TextValues& values, size_t index) {
  // Never destroyed: a call may still run while the process exits.
  static const std::string& kEmpty = *new std::string;
  return index < values.size() ? values[index] : kEmpty;
}

namespace {

// Runs of separators count as one; no empty values.
TextValues SplitRuns(std::string_view line, std::string_view separators) {
  TextValues out;
  size_t i = 0;
  while (i < line.size()) {
    const size_t start = line.find_first_not_of(separators, i);
    if (start == std::string_view::npos) break;
    size_t end = line.find_first_of(separators, start);
    if (end == std::string_view::npos) end = line.size();
    out.emplace_back(line.substr(start, end - start));
    i = end;
  }
  return out;
}

// Created once, on first use. strtod_l then always reads '.' as the decimal point, whatever the
// process locale is.
locale_t CNumericLocale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

// Leading white space, a sign and decimal digits; the magnitude saturates just past 2^32.
bool ScanInteger(std::string_view text, bool& negative, uint64_t& magnitude) {
  size_t i = 0;
  while (i < text.size() && IsTextSpace(text[i])) ++i;
  negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  magnitude = 0;
  bool any = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    any = true;
    // Once the magnitude passes 2^33 it stops growing. It stays below 2^33*10+9, so it cannot
    // overflow uint64, and it still compares above every 32-bit limit.
    if (magnitude <= (uint64_t(1) << 33)) magnitude = magnitude * 10 + uint64_t(text[i] - '0');
  }
  return any;
}

struct DoubleScan {
  bool any = false;
  bool whole = false;
  double value = 0.0;
};

// strtod_l needs a null-terminated string, and the view may not end in one, so the text is copied
// first.
DoubleScan ScanDouble(std::string_view text) {
  DoubleScan r;
  const std::string copy(text);
  const char* start = copy.c_str();
  char* end = nullptr;
  errno = 0;
  const double v = strtod_l(start, &end, CNumericLocale());
  if (end == start) return r;
  // Underflow sets ERANGE too, but it returns a finite value, and that value is kept.
  if (errno == ERANGE && std::isinf(v)) return r;  // overflow: outside the target's range
  r.any = true;
  r.value = v;
  // Trailing white space makes the value not whole.
  r.whole = static_cast<size_t>(end - start) == copy.size();
  return r;
}

}  // namespace

TextValues SplitHeader(std::string_view line) { return SplitRuns(line, " \t\r\n"); }

TextValues SplitBody(std::string_view line) { return SplitRuns(line, "\t"); }

// Empty values inside the line are kept, while trailing colons add no value: "a::b:" gives "a", ""
// and "b". An empty line or a line of colons gives no values.
TextValues SplitRecord(std::string_view line) {
  TextValues out;
  // Values exist while a non-colon character follows: up to the last one.
  const size_t last = line.find_last_not_of(':');
  if (last == std::string_view::npos) return out;
  size_t pos = 0;
  while (pos <= last) {
    size_t end = line.find(':', pos);
    if (end == std::string_view::npos) end = line.size();
    out.emplace_back(line.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

std::optional<int32_t> ToInteger(std::string_view text) {
  bool negative;
  uint64_t magnitude;
  if (!ScanInteger(text, negative, magnitude)) return std::nullopt;
  constexpr uint64_t kMaxPositive = uint64_t(std::numeric_limits<int32_t>::max());
  // A negative value may be one larger in magnitude, so "-2147483648" is accepted.
  if (magnitude > kMaxPositive + (negative ? 1 : 0)) return std::nullopt;
  return static_cast<int32_t>(negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude));
}

std::optional<uint32_t> ToUnsigned(std::string_view text) {
  bool negative;
  uint64_t magnitude;
  if (!ScanInteger(text, negative, magnitude)) return std::nullopt;
  if (magnitude > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  const uint32_t m = static_cast<uint32_t>(magnitude);
  // A negative value wraps modulo 2^32: "-1" gives 4294967295.
  return negative ? static_cast<uint32_t>(0u - m) : m;
}

std::optional<double> ToDouble(std::string_view text) {
  const DoubleScan r = ScanDouble(text);
  // Accepts text after the number: "3.5abc" gives 3.5.
  if (!r.any) return std::nullopt;
  return r.value;
}

// Leaves `value` unchanged on failure.
bool ToDoubleWhole(std::string_view text, double& value) {
  const DoubleScan r = ScanDouble(text);
  if (!r.any || !r.whole) return false;
  value = r.value;
  return true;
}
