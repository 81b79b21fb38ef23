#pragma once
#include <string>
#include <vector>

// The main controller of a VX2 is flashed with the system's dfu-util while the unit waits in
// its DFU mode. This is the listing parser and the two command lines.
namespace vx2 {

// One unit as its main controller's DFU mode shows it.
struct DfuTarget {
  int dfuModel = 0;          // model code of the unit in DFU mode
  const char* key = "";      // vendor:product key in the listing
  const char* name = "";     // unit name in the texts
  const char* image = "";    // main-controller image file
};

// The target of a model code: the DFU codes 10000, 10001, 10002 and the normal-mode codes 47,
// 48, 49 of the same units; any other code takes the first.
const DfuTarget& DfuTargetOf(int model);

// The device number of the first listing line that holds `key` after its first character (and,
// with `path` given, path="<path>": the unit at that port, no other of its model), read from
// "devnum=<digits>," in the text before "name=" of that line. -1 when no line holds them or that
// line carries no device number.
int ParseDfuListing(const std::vector<std::string>& lines, const std::string& key, const std::string& path = {});

// The argument vectors: list the DFU units; download `image` to device `devnum`.
std::vector<std::string> DfuListArgs(const std::string& tool);
std::vector<std::string> DfuDownloadArgs(const std::string& tool, int devnum, const std::string& image);

// The dfu-util of this build.
std::string DfuUtilPath();

}  // namespace vx2
