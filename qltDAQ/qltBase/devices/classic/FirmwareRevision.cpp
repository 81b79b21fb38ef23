/*
 * Reads the leading decimal digits after the last 'F' of a serial text as an int, so "AB12F3x"
 * gives 3.
 */
#include "qltBase/devices/classic/FirmwareRevision.h"

#include <limits>

int FirmwareRevision::Parse(std::string_view serial, int fallback) {
  const size_t f = serial.rfind('F');
  std::string_view rest = (f == std::string_view::npos) ? serial : serial.substr(f + 1);
  if (rest.empty() || rest.front() < '0' || rest.front() > '9') return fallback;
  long long value = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
    // Returns INT_MAX once the value passes it, before further digits could overflow the long
    // long.
    if (value > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  }
  return static_cast<int>(value);
}
