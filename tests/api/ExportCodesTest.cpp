// The header's per-export lists of status codes, read from the header itself: every export with
// a status result has one, and together they are the header's short list. Every code an export
// returns in any test of the suite is checked against them as each test program ends
// (support/ExportCodes.cpp).
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/ExportCodes.h"

namespace {

TEST(ExportCodeLists, EveryExportHasAListOfTheShortListsCodes) {
  const std::string header = qlt::test::PublicHeaderText();
  ASSERT_FALSE(header.empty());
  const qlt::test::ExportCodeLists lists = qlt::test::ParseExportCodeLists(header);
  const std::set<int> shortList = qlt::test::ParseShortCodeList(header);
  ASSERT_GE(shortList.size(), 16u);
  std::set<int> named;
  for (const std::string& name : qlt::test::StatusExports()) {
    SCOPED_TRACE(name);
    const auto list = lists.find(name);
    ASSERT_NE(list, lists.end()) << "no list of codes";
    EXPECT_EQ(list->second.count(0), 1u);
    EXPECT_EQ(list->second.count(23), 1u);  // out of memory, any function
    for (const int code : list->second) {
      EXPECT_EQ(shortList.count(code), 1u) << code << " is not in the short list";
      named.insert(code);
    }
  }
  EXPECT_EQ(lists.size(), qlt::test::StatusExports().size());
  EXPECT_EQ(named, shortList);
}

// The parser reads an entry's leading codes only, for one export or several.
TEST(ExportCodeLists, EntriesAreReadToTheirFirstText) {
  const qlt::test::ExportCodeLists lists = qlt::test::ParseExportCodeLists(
      "/* Results per function:\n"
      " *   OpenQueltDevice, CloseQueltDevice: always true.\n"
      " *   StopAcq: 0, 7, 9. 0 when nothing 11 is acquiring.\n"
      " *     ReadDataFromDevice: 5, 6 (a continuation line, not an entry).\n"
      " *   GetNumChannels, GetSamplingSpeed: always 0. Then 7.\n"
      " *   ReadDataFromDevice: -3, 0, 17 (17 for the pipe).\n */\n");
  EXPECT_EQ(lists.at("StopAcq"), (std::set<int>{0, 7, 9}));
  EXPECT_EQ(lists.at("GetNumChannels"), std::set<int>{0});
  EXPECT_EQ(lists.at("GetSamplingSpeed"), std::set<int>{0});
  EXPECT_EQ(lists.at("ReadDataFromDevice"), (std::set<int>{-3, 0, 17}));
  EXPECT_EQ(lists.size(), 4u);
}

}  // namespace
