#pragma once
#include <string>

// The folders the VX2 looks for its files in: one in the current directory, then the library's
// data folder (fixed at build time).
namespace vx2 {

bool IsFolder(const std::string& path);
// The current directory's folder `name` when it exists, else empty.
std::string WorkingFolder(const char* name);
// The data folder's `name` (not checked).
std::string DataFolder(const char* name);

}  // namespace vx2
