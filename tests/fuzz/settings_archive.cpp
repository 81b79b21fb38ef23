// Fuzzes the settings archive walk over a ZIP archive in memory: the result is always 16, 5
// or 0, without a hang or a sanitizer report.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <wx/mstream.h>

#include "qltBase/config/SettingsReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  wxMemoryInputStream input(data, size);
  CAcquisitionSettings settings;
  const int r = LoadSettingsArchive(input, settings);
  if (r != 16 && r != 5 && r != 0) std::abort();
  return 0;
}
