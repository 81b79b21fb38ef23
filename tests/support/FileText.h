#pragma once
#include <string>

namespace qlt::test {

// The whole content of a file (empty when it cannot be read).
std::string ReadTextFile(const std::string& path);

// A path in the test framework's temporary folder that is this process's own: the name with the
// process id before its extension, so copies of a test run at once never share a file.
std::string ProcessTempPath(const std::string& name);

}  // namespace qlt::test
