/*
 * Notes each status a wrapped export returns, keyed by export name and code, together with the
 * first test that saw it. At the end of the test program it checks every noted pair against the
 * code lists parsed from the public header's comment. The link wrappers call NoteExportCode, which
 * fills one process-wide table under its mutex. The global environment's TearDown parses "Results
 * per function" into lists and fails the run for any pair its export's list does not name. An
 * atexit hook marks the table as exiting, after which codes pass through without being noted.
 */
#include "support/ExportCodes.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <utility>
#include <vector>

#include "support/FileText.h"

namespace qlt::test {

namespace {

// The (export, code) pairs seen, with the first test that saw each.
struct Seen {
  std::mutex mutex;
  // emplace keeps the first test's name for a pair: a later test that returns the same code from
  // the same export leaves the entry as it is.
  std::map<std::pair<std::string, int>, std::string> codes;
  bool exiting = false;  // the process exits: the test framework's records are going away
};
Seen& Codes() {
  static Seen* seen = new Seen;  // outlives the threads a test leaves behind
  return *seen;
}
void StopNamingTests() {
  Seen& s = Codes();
  std::lock_guard lock(s.mutex);
  s.exiting = true;
}

}  // namespace

// Any exception from the framework's lookups or from building the name is swallowed, so the
// wrapped export's status always reaches its caller unchanged.
int NoteExportCode(const char* exportName, int code) {
  try {
    ::testing::UnitTest* unit = ::testing::UnitTest::GetInstance();
    // Registered after the test framework's instance, so it runs before that is destroyed: a
    // thread still calling while the process exits (a child's read loop) names no test then.
    static const bool g_watchesExit = std::atexit(&StopNamingTests) == 0;
    (void)g_watchesExit;
    Seen& s = Codes();
    std::lock_guard lock(s.mutex);
    // Once the exit hook has run, the code is returned without being recorded.
    if (s.exiting) return code;
    const ::testing::TestInfo* test = unit->current_test_info();
    // A call made while no test is running is recorded under "(no test)".
    std::string where = test != nullptr ? std::string(test->test_suite_name()) + "." + test->name() : "(no test)";
    s.codes.emplace(std::make_pair(std::string(exportName), code), std::move(where));
  } catch (...) {
  }
  return code;
}

namespace {

// Strips leading and trailing whitespace, and an all-blank string gives an empty one. The cast to
// unsigned char keeps isspace defined for bytes above 127.
std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// The comment lines between `from` and the end of the comment, without their " *" prefix.
std::vector<std::string> SectionLines(const std::string& text, const std::string& from) {
  std::vector<std::string> lines;
  const size_t start = text.find(from);
  if (start == std::string::npos) return lines;
  // With no closing comment mark, the section runs to the end of the text.
  const size_t end = text.find("*/", start);
  std::istringstream in(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
  std::string line;
  // This first line holds `from` itself and is dropped.
  std::getline(in, line);  // the section's title
  while (std::getline(in, line)) lines.push_back(line.rfind(" *", 0) == 0 ? line.substr(2) : line);
  return lines;
}

// The leading codes of `text`: "-3, 0, 7 (...)" gives -3, 0, 7.
std::set<int> LeadingCodes(std::string text) {
  std::set<int> codes;
  // "always 0" gives {0}: the word is dropped before the numbers are read.
  if (text.rfind("always ", 0) == 0) text = text.substr(7);
  size_t i = 0;
  while (i < text.size()) {
    size_t j = i;
    if (text[j] == '-') ++j;
    const size_t digits = j;
    while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
    // Stops at the first item that is not a number, such as a word or a lone "-".
    if (j == digits) break;
    codes.insert(std::stoi(text.substr(i, j - i)));
    // Only ", " leads on to another code. For "-3, 0, 7 (...)", -3 and 0 are each followed by ",
    // ", while 7 is followed by " (", so reading stops there.
    if (text.compare(j, 2, ", ") != 0) break;
    i = j + 2;
  }
  return codes;
}

// Checks every code seen against the header's lists when the test program ends.
class ExportCodeCheck : public ::testing::Environment {
 public:
  // Runs once after all tests. If the header cannot be read, its text is empty, the lists are
  // empty, and every noted code fails.
  void TearDown() override {
    const ExportCodeLists lists = ParseExportCodeLists(PublicHeaderText());
    Seen& s = Codes();
    std::lock_guard lock(s.mutex);
    for (const auto& [key, where] : s.codes) {
      const auto list = lists.find(key.first);
      // An export missing from the lists fails in the same way as a code its list lacks.
      if (list == lists.end() || list->second.count(key.second) == 0)
        ADD_FAILURE() << key.first << " returned " << key.second
                      << ", a code its list in qltDAQ.h does not name (first seen in " << where << ")";
    }
  }
};
// Registering during static initialisation hands the environment to the test framework; the
// pointer is kept only so the call is made.
[[maybe_unused]] ::testing::Environment* const kExportCodeCheck =
    ::testing::AddGlobalTestEnvironment(new ExportCodeCheck);

}  // namespace

// Only these names are taken from the header's entries: ParseExportCodeLists drops any entry that
// names another.
const std::set<std::string>& StatusExports() {
  static const std::set<std::string> names = {
      "FindHardware", "GetCurrentSamplingInfo", "GetSamplingSpeed", "GetNumChannels", "GetNumAnalogInputModes",
      "GetAnalogInputInfo", "GetAnalogOutputVoltageRange", "LoadConfiguration", "StartAcq", "StopAcq",
      "ReadDataFromDevice", "ReadChannelData", "SetAnalogOutputValue", "SetAnalogOutputSequence",
      "RefireAnalogOutput", "SetDigitalOutput"};
  return names;
}

std::string PublicHeaderText() { return ReadTextFile(QLTDAQ_PUBLIC_HEADER); }

ExportCodeLists ParseExportCodeLists(const std::string& headerText) {
  ExportCodeLists lists;
  for (const std::string& line : SectionLines(headerText, "Results per function")) {
    // An entry starts three spaces in; its continuation lines are indented further.
    if (line.size() < 4 || line.compare(0, 3, "   ") != 0 || line[3] == ' ') continue;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::set<std::string> names;
    std::istringstream in(line.substr(0, colon));
    std::string name;
    bool allExports = true;
    while (std::getline(in, name, ',')) {
      name = Trim(name);
      allExports = allExports && StatusExports().count(name) != 0;
      names.insert(name);
    }
    // An entry that names any export outside StatusExports is skipped whole, so its codes reach
    // none of the names listed beside it.
    if (!allExports) continue;
    const std::set<int> codes = LeadingCodes(Trim(line.substr(colon + 1)));
    // Codes merge across entries. For example, "StartAcq, StopAcq: 0, -3" gives both exports {-3,
    // 0}, and a later entry for StartAcq adds its codes to these.
    for (const std::string& n : names) lists[n].insert(codes.begin(), codes.end());
  }
  return lists;
}

// Gathers the leading codes of each line of "Status codes in short", up to the first blank line.
std::set<int> ParseShortCodeList(const std::string& headerText) {
  std::set<int> codes;
  for (const std::string& line : SectionLines(headerText, "Status codes in short")) {
    if (Trim(line).empty()) break;
    const std::set<int> c = LeadingCodes(Trim(line));
    codes.insert(c.begin(), c.end());
  }
  return codes;
}

}  // namespace qlt::test

// The link-time wrappers: a test's call of an export runs the export and notes its status.
#define QLT_NOTED_EXPORT(name, params, args)                                   \
  extern "C" int __real_##name params;                                           \
  extern "C" int __wrap_##name params;                                           \
  int __wrap_##name params { return qlt::test::NoteExportCode(#name, __real_##name args); }

// Each line defines __wrap_<name> with the export's parameters. The linker's --wrap option sends
// callers there, and __real_<name> reaches the export itself.
QLT_NOTED_EXPORT(FindHardware, (int* a, char* b, int c, char* d, int e), (a, b, c, d, e))
QLT_NOTED_EXPORT(GetCurrentSamplingInfo, (float* a, int* b), (a, b))
QLT_NOTED_EXPORT(GetSamplingSpeed, (float* a, float* b, char* c), (a, b, c))
QLT_NOTED_EXPORT(GetNumChannels, (int* a, int* b, int* c, int* d), (a, b, c, d))
QLT_NOTED_EXPORT(GetNumAnalogInputModes, (unsigned int a, int* b), (a, b))
QLT_NOTED_EXPORT(GetAnalogInputInfo,
                 (unsigned int a, int b, float* c, float* d, float* e, float* f, char* g, unsigned int h, char* i,
                  unsigned int j),
                 (a, b, c, d, e, f, g, h, i, j))
QLT_NOTED_EXPORT(GetAnalogOutputVoltageRange, (unsigned int a, int* b, int* c, char* d, unsigned int e),
                 (a, b, c, d, e))
QLT_NOTED_EXPORT(LoadConfiguration, (const char* a), (a))
QLT_NOTED_EXPORT(StartAcq, (unsigned int a), (a))
QLT_NOTED_EXPORT(StopAcq, (void), ())
QLT_NOTED_EXPORT(ReadDataFromDevice, (int* a, int* b, char* c, int d, float* e, int f), (a, b, c, d, e, f))
QLT_NOTED_EXPORT(ReadChannelData, (int a, float* b, unsigned int* c), (a, b, c))
QLT_NOTED_EXPORT(SetAnalogOutputValue, (int a, float b), (a, b))
QLT_NOTED_EXPORT(SetAnalogOutputSequence, (unsigned int a, const char* b), (a, b))
QLT_NOTED_EXPORT(RefireAnalogOutput, (int a), (a))
QLT_NOTED_EXPORT(SetDigitalOutput, (unsigned int a), (a))
