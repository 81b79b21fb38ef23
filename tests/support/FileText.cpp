/*
 * Reads a whole file into a string and builds per-process file names in the test framework's
 * temporary folder.
 */
#include "support/FileText.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace qlt::test {

std::string ReadTextFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string ProcessTempPath(const std::string& name) {
  // For example, "run.log" in process 412 gives "run_412.log" in TempDir, and a name with no dot
  // just gets "_412" appended.
  const size_t dot = name.rfind('.');
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
  return ::testing::TempDir() + stem + "_" + std::to_string(::getpid()) + ext;
}

}  // namespace qlt::test
