#pragma once
// Every status an export returns to a test is noted, and at the end of the test program each
// one is checked against the export's list of codes in the public header ("Results per
// function" in qltDAQ.h, read from the source tree): a code the list does not name fails the
// run. The test binaries reach the exports through link-time wrappers (--wrap), so every test
// that calls them feeds the check.
#include <map>
#include <set>
#include <string>

namespace qlt::test {

// The header's list of codes of each export with a status result, by export name.
using ExportCodeLists = std::map<std::string, std::set<int>>;

// Reads the lists from the header text: each entry of "Results per function" starts with the
// export names and a colon, then the codes (comma-separated, "always 0" for one).
ExportCodeLists ParseExportCodeLists(const std::string& headerText);
// The codes of the header's short list ("Status codes in short").
std::set<int> ParseShortCodeList(const std::string& headerText);
// The header of the source tree.
std::string PublicHeaderText();

// Notes that export `exportName` returned `code` to the test under way; returns `code`.
int NoteExportCode(const char* exportName, int code);

// The exports with a status result, as the header declares them.
const std::set<std::string>& StatusExports();

}  // namespace qlt::test
