/*
 * Resolves folder paths by name: a subfolder of the current directory, kept only when stat shows a
 * directory, or a path under the build-time data folder.
 */
#include "qltBase/devices/vx2/Folders.h"

#include <sys/stat.h>
#include <unistd.h>

#ifndef QLTDAQ_DATA_DIR
#define QLTDAQ_DATA_DIR "/usr/share/qltDAQ"
#endif

namespace vx2 {

bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string WorkingFolder(const char* name) {
  char cwd[4096];
  // A failed getcwd returns empty, just as a missing folder does.
  if (::getcwd(cwd, sizeof cwd) == nullptr) return {};
  const std::string folder = std::string(cwd) + "/" + name;
  return IsFolder(folder) ? folder : std::string();
}

std::string DataFolder(const char* name) { return std::string(QLTDAQ_DATA_DIR) + "/" + name; }

}  // namespace vx2
