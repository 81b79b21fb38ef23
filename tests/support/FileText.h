#pragma once
#include <string>

namespace qlt::test {

// The whole content of a file (empty when it cannot be read).
std::string ReadTextFile(const std::string& path);

}  // namespace qlt::test
