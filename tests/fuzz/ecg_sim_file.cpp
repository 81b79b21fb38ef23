// Fuzzes the ECG simulator file parser: any bytes end in 0 or 15 without a sanitizer report;
// a file shorter than its header gives 15 and no samples, and the samples are the whole words
// present up to the bound.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "qltBase/devices/vx2/SimFiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vx2::EcgSimWaveform out;
  const int r = vx2::ParseEcgSimFile(data, size, out);
  if (r != 0 && r != vx2::kSimFileUnreadable) std::abort();
  if (size < vx2::kSimHeaderBytes && (r == 0 || !out.samples.empty())) std::abort();
  if (out.samples.size() > vx2::kSimMaxSamples) std::abort();
  if (size >= vx2::kSimHeaderBytes &&
      out.samples.size() != std::min<size_t>((size - vx2::kSimHeaderBytes) / 4, vx2::kSimMaxSamples))
    std::abort();
  return 0;
}
