#pragma once
#include <cstddef>
#include <cstdint>

#include "qltBase/core/Device.h"

// Reads the words of an OutputChangeRequest with its size checked: a word the request does
// not hold reads as "no change".
struct OutputChangeWords {
  static constexpr uint32_t kKeepAll = 0xFFFFFFFFu;

  static uint32_t DigitalBits(const OutputChangeRequest& r) { return Word(r, 2, 0); }
  static uint32_t KeepMask(const OutputChangeRequest& r) { return Word(r, 3, kKeepAll); }
  // Step mask of the stimulator output with this global index; 0 leaves it alone.
  static uint32_t StepMask(const OutputChangeRequest& r, long long globalOutput) {
    return globalOutput < 0 ? 0 : Word(r, 4 + static_cast<size_t>(globalOutput), 0);
  }
  // Word 2 = 0 with all 32 keep bits set: the digital lines stay as they are.
  static bool LeavesDigitalOutputs(const OutputChangeRequest& r) {
    return DigitalBits(r) == 0 && KeepMask(r) == kKeepAll;
  }

 private:
  static uint32_t Word(const OutputChangeRequest& r, size_t i, uint32_t absent) { return i < r.size() ? r[i] : absent; }
};
