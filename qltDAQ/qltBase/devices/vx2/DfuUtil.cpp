/*
 * Maps model codes to DFU targets, pulls a unit's device number out of the DFU tool's listing
 * lines, and builds the list and download argument vectors. The number ParseDfuListing returns is
 * the value DfuDownloadArgs passes after "-n". All three targets are fixed at compile time and
 * returned by reference, so a returned reference stays valid for the program's life.
 */
#include "qltBase/devices/vx2/DfuUtil.h"

#include <array>

#ifndef QLTDAQ_DFU_UTIL
// The build can define another path. DfuUtilPath returns whatever this macro holds.
#define QLTDAQ_DFU_UTIL "/usr/bin/dfu-util"
#endif

namespace vx2 {

namespace {
// The order matters: DfuTargetOf's default returns index 0, and its two explicit cases return
// indexes 1 and 2.
constexpr std::array<DfuTarget, 3> kTargets = {{
    {10000, "[7c31:0206]", "QX-VX-SKEV", "VX2_USBuC_V18.bin"},
    {10001, "[7c31:0207]", "VU-RA9", "JQ9_USBuC_V18.bin"},
    {10002, "[7c31:0209]", "VU-RA9S", "JQ9S_USBuC_V18.bin"},
}};
// Capping the digits at five keeps the value at most 99999, so the int accumulator below cannot
// overflow.
constexpr size_t kMaxDevnumDigits = 5;
}  // namespace

// Codes 47 and 10000 have no case of their own. They reach kTargets[0] through the default, as any
// unknown code does.
const DfuTarget& DfuTargetOf(int model) {
  switch (model) {
    case 10001:
    case 48: return kTargets[1];
    case 10002:
    case 49: return kTargets[2];
    default: return kTargets[0];
  }
}

int ParseDfuListing(const std::vector<std::string>& lines, const std::string& key, const std::string& path) {
  for (const std::string& line : lines) {
    // The unit's own fields come before "name="; a name or serial could hold anything.
    const std::string fields = line.substr(0, line.find("name="));
    const size_t at = fields.find(key);
    if (at == std::string::npos || at == 0) continue;
    if (!path.empty() && fields.find("path=\"" + path + "\"") == std::string::npos) continue;
    const size_t devnum = fields.find("devnum=");
    // A matching line without a device number ends the search with -1, and later lines are not
    // tried.
    if (devnum == std::string::npos) return -1;
    // 7 is the length of "devnum=", so first is the first digit's place.
    const size_t first = devnum + 7;
    const size_t comma = fields.find(',', first);
    // For example, "devnum=12," gives two digits and returns 12. "devnum=," or a six-digit number
    // returns -1 without trying the next line.
    if (comma == std::string::npos || comma == first || comma - first > kMaxDevnumDigits) return -1;
    int value = 0;
    for (size_t i = first; i < comma; ++i) {
      if (fields[i] < '0' || fields[i] > '9') return -1;
      value = value * 10 + (fields[i] - '0');
    }
    return value;
  }
  return -1;
}

std::vector<std::string> DfuListArgs(const std::string& tool) { return {tool, "-l"}; }

std::vector<std::string> DfuDownloadArgs(const std::string& tool, int devnum, const std::string& image) {
  return {tool, "-n", std::to_string(devnum), "-D", image};
}

std::string DfuUtilPath() { return QLTDAQ_DFU_UTIL; }

}  // namespace vx2
