#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <string>
#include <vector>

#include "SettingsTestSupport.h"
#include "qltBase/config/MemoryByteStream.h"
#include "qltBase/config/SettingsReader.h"
#include "qltBase/config/TextLineReader.h"

namespace {

std::vector<std::string> AllLines(std::string_view bytes) {
  MemoryByteStream stream(bytes);
  TextLineReader reader(stream);
  std::vector<std::string> lines;
  while (!stream.AtEnd()) lines.push_back(reader.ReadLine());
  return lines;
}

TEST(TextLineReader, LineEnds) {
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;
  } cases[] = {
      {"A\r\nB\rC\nD", {"A", "B", "C", "D"}},
      {"tail without end", {"tail without end"}},
      {"x\n\ny\n", {"x", "", "y"}},
      {"\r\r\n", {"", ""}},
      {"line\x04rest\n", {"line", "rest"}},  // a 04 byte ends the line; reading goes on after it
      {"a\r\x04" "b", {"a", "b"}},               // CR then 04: both eaten as one line end
  };
  for (const Case& c : cases) EXPECT_EQ(AllLines(c.bytes), c.lines) << c.bytes;

  MemoryByteStream stream(std::string_view("A\r\nB"));
  TextLineReader reader(stream);
  EXPECT_EQ(reader.ReadLine(), "A");
  EXPECT_EQ(reader.ReadLine(), "B");
  EXPECT_EQ(reader.ReadLine(), "");  // at the end: an empty line
  EXPECT_EQ(reader.ReadLine(), "");
}

TEST(TextLineReader, Utf8Decoding) {
  struct Case {
    std::string bytes;
    std::vector<char16_t> chars;  // GetChar results, up to and including the end mark
  } cases[] = {
      {"\xC3\xA9", {0xE9, 4}},
      {"\xFF" "ABCDEFGHI", {0xFF, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 4}},
      {"A\xFF" "B", {'A', 4}},  // an undecodable tail cut short by the end is lost
      {"\xE2\x82\xAC!", {0x20AC, '!', 4}},
      {"\xF0\x9F\x98\x80", {0xD83D, 4}},  // outside 16 bits: first UTF-16 unit
      // Overlong forms and surrogates are rejected byte by byte.
      {"\xC0\x80" "12345678", {0xC0, 0x80, '1', '2', '3', '4', '5', '6', '7', '8', 4}},
      {"\xED\xA0\x80" "12345678", {0xED, 0xA0, 0x80, '1', '2', '3', '4', '5', '6', '7', '8', 4}},
      // Pushback keeps every byte, a zero among them included.
      {std::string("\xFF\x00" "ABCDEFGH", 10), {0xFF, 0, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 4}},
  };
  for (const Case& c : cases) {
    MemoryByteStream stream(c.bytes);
    TextLineReader reader(stream);
    std::vector<char16_t> got;
    for (size_t i = 0; i < c.chars.size(); ++i) got.push_back(reader.GetChar());
    EXPECT_EQ(got, c.chars) << c.bytes;
  }
  // Lines carry the text as UTF-8; a character beyond 16 bits stays whole, a stray byte
  // becomes the character of the same code.
  EXPECT_EQ(AllLines("caf\xC3\xA9 \xF0\x9F\x98\x80\n\xFF" "ABCDEFGHIJ\n"),
            (std::vector<std::string>{"caf\xC3\xA9 \xF0\x9F\x98\x80", "\xC3\xBF" "ABCDEFGHIJ"}));
}

TEST(TextLineReader, Words) {
  MemoryByteStream stream(std::string_view("  12\t-3\r\n4"));
  TextLineReader reader(stream);
  EXPECT_EQ(reader.ReadWord(), "12");
  EXPECT_EQ(reader.ReadWord(), "-3");
  EXPECT_EQ(reader.ReadWord(), "4");
  EXPECT_EQ(reader.ReadWord(), "");

  // A reader created later continues exactly where the previous one stopped.
  MemoryByteStream shared(std::string_view("one\rtwo three\n"));
  {
    TextLineReader first(shared);
    EXPECT_EQ(first.ReadWord(), "one");
  }
  TextLineReader second(shared);
  EXPECT_EQ(second.ReadLine(), "two three");
  EXPECT_EQ(second.SkipSeparators(), 0);
}

using settings_test::FailingStream;

TEST(ByteStream, PushBackAndErrors) {
  MemoryByteStream stream(std::string_view("xy"));
  const uint8_t back[] = {'a', 0, 'b'};
  stream.PushBack(back, 3);
  std::string got;
  uint8_t b;
  while (stream.ReadByte(b)) got.push_back(static_cast<char>(b));
  EXPECT_EQ(got, std::string("a\0bxy", 5));
  EXPECT_TRUE(stream.AtEnd());
  EXPECT_FALSE(stream.Failed());

  // A failing source ends every reader: the line so far, then the end, never a loop.
  FailingStream failing("END_HEADER\nAIN_CH_CALIBRATION_BEGIN\t1\nGENERAL:A:B\nCHANNEL_COL");
  CAcquisitionSettings s;
  double t;
  int32_t f1, f2;
  EXPECT_EQ(LoadAcquisitionSettings(s, failing, t, f1, f2), 0);
  EXPECT_TRUE(failing.Failed());
  EXPECT_TRUE(failing.AtEnd());
  EXPECT_FALSE(failing.ReadByte(b));
}

// An over-long line or word is cut, the reader says so, and reading goes on after it.
TEST(TextLineReader, OverlongLineIsCutAndReadingGoesOn) {
  std::string text(TextLineReader::kMaxLineBytes + 1000, 'x');
  text += "\nnext";
  const auto lines = AllLines(text);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), TextLineReader::kMaxLineBytes);
  EXPECT_EQ(lines[1], "next");

  for (bool words : {false, true}) {
    SCOPED_TRACE(words ? "ReadWord" : "ReadLine");
    MemoryByteStream stream(text);
    TextLineReader reader(stream);
    EXPECT_EQ((words ? reader.ReadWord() : reader.ReadLine()).size(), TextLineReader::kMaxLineBytes);
    EXPECT_TRUE(reader.Truncated());
    EXPECT_EQ(words ? reader.ReadWord() : reader.ReadLine(), "next");
    EXPECT_FALSE(reader.Truncated());
  }
}

TEST(ParseNumber, Table) {
  struct Case {
    const char* text;
    double value;
  } cases[] = {
      {"2.5E-3", 0.0025}, {"+7.", 7.0},    {"1e", 1.0},        {"1.5e3", 1500.0}, {" -.25 ", -0.25},
      {"12abc", 12.0},    {"abc", 0.0},    {"", 0.0},          {"1,5", 1.0},      {"\t\r\n 42\v\f", 42.0},
      {"1e+2", 100.0},    {"-0", 0.0},     {"3.", 3.0},        {".5", 0.5},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(ParseNumber(c.text), c.value) << c.text;
  EXPECT_TRUE(std::signbit(ParseNumber("-")));
  EXPECT_EQ(ParseNumber("-"), 0.0);
  // Exponents saturate instead of overflowing.
  EXPECT_TRUE(std::isinf(ParseNumber("1e99999999999999999999")));
  EXPECT_EQ(ParseNumber("1e-99999999999999999999"), 0.0);
  EXPECT_EQ(ParseNumber("1e400"), INFINITY);
}

TEST(ParseNumber, IgnoresTheHostLocale) {
  // A host may set a numeric locale with a decimal comma; the readers must not follow it.
  const char* old = std::setlocale(LC_NUMERIC, nullptr);
  const std::string saved = old ? old : "C";
  const bool switched = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
  EXPECT_DOUBLE_EQ(ParseNumber("1.5"), 1.5);
  EXPECT_EQ(ToDouble("2.25"), 2.25);
  double whole = 0;
  EXPECT_TRUE(ToDoubleWhole("2.25", whole));
  std::setlocale(LC_NUMERIC, saved.c_str());
  if (!switched) GTEST_LOG_(INFO) << "de_DE.UTF-8 not installed; checked in the C locale only";
}

TEST(TextSplits, Table) {
  using V = TextValues;
  EXPECT_EQ(SplitRecord("KEY:1::3:"), (V{"KEY", "1", "", "3"}));
  EXPECT_EQ(SplitRecord(":A"), (V{"", "A"}));
  EXPECT_EQ(SplitRecord("A:::"), (V{"A"}));
  EXPECT_EQ(SplitRecord("A: :"), (V{"A", " "}));
  EXPECT_EQ(SplitRecord(""), (V{}));
  EXPECT_EQ(SplitBody("KEY\t\t5 6\t7"), (V{"KEY", "5 6", "7"}));
  EXPECT_EQ(SplitBody("\tKEY\t"), (V{"KEY"}));
  EXPECT_EQ(SplitHeader("  SPEED \t 1000\r\n"), (V{"SPEED", "1000"}));
  EXPECT_EQ(ValueAt(V{"KEY"}, 3), "");
}

TEST(TextConversions, Integers) {
  struct Case {
    const char* text;
    std::optional<int32_t> value;
  } cases[] = {
      {"12abc", 12},           {"  -42", -42},         {"+7", 7},
      {"abc", std::nullopt},   {"", std::nullopt},     {"-", std::nullopt},
      {"2147483647", 2147483647}, {"-2147483648", INT32_MIN},
      {"2147483648", std::nullopt}, {"-2147483649", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ToInteger(c.text), c.value) << c.text;

  struct UCase {
    const char* text;
    std::optional<uint32_t> value;
  } ucases[] = {
      {"4294967295", 4294967295u}, {"-1", 4294967295u}, {"0x10", 0u}, {"4294967296", std::nullopt},
      {"x", std::nullopt},
  };
  for (const UCase& c : ucases) EXPECT_EQ(ToUnsigned(c.text), c.value) << c.text;
}

TEST(TextConversions, StandardDouble) {
  EXPECT_EQ(ToDouble("24.5"), 24.5);
  EXPECT_EQ(ToDouble("24.5abc"), 24.5);  // longest valid prefix
  EXPECT_EQ(ToDouble("abc"), std::nullopt);
  EXPECT_EQ(ToDouble("1e999"), std::nullopt);  // out of range
  double v = -1.0;
  EXPECT_FALSE(ToDoubleWhole("24.5abc", v));
  EXPECT_EQ(v, -1.0);
  EXPECT_FALSE(ToDoubleWhole("", v));
  EXPECT_TRUE(ToDoubleWhole(" 2e3", v));
  EXPECT_EQ(v, 2000.0);
}

}  // namespace
