#include "support/FileText.h"

#include <fstream>
#include <sstream>

namespace qlt::test {

std::string ReadTextFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace qlt::test
