#pragma once
#include <string_view>

// The revision number a classic unit carries in its serial text: the decimal number that begins
// the text after the last letter 'F' (the whole text when there is none) — its leading digits,
// anything after them ignored. Families switch protocol variants by it.
struct FirmwareRevision {
  // `fallback` is the value when the text after the last 'F' begins with no digit; each family
  // chooses its own (0 unless its protocol says otherwise). Too many digits saturate.
  static int Parse(std::string_view serial, int fallback = 0);
};
