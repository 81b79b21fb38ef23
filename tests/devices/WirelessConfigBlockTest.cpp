// The wireless transmitter's 64-byte configuration block byte by byte: defaults of each
// caller, the rate tables of the units and of the module, and the start rules per variant.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>

#include "qltBase/devices/wireless/WirelessConfigBlock.h"

namespace {

using Block = WirelessConfigBlock;
using Bytes = std::array<uint8_t, Block::kBytes>;

// Bytes 0-26 given, the rest zero.
Bytes Head(std::initializer_list<uint8_t> head) {
  // Bytes b{} value-initializes the whole array, so every byte past the list stays zero; the list
  // must be no longer than kBytes.
  Bytes b{};
  size_t i = 0;
  for (uint8_t v : head) b[i++] = v;
  return b;
}

// One call of SetDefaults and the full block it must leave; thirdDigit is passed through FormatFor
// to pick the format.
struct DefaultCase {
  const char* name;
  uint8_t thirdDigit;
  uint8_t accelType;
  Block::AccelDefaults accel;
  Bytes expected;
};

// The whole block is compared, so bytes 19-26 and everything after them are pinned as well: type A
// and type D differ in byte 0 and bytes 21-26, while an unknown type or kNone leaves 21-26 at
// zero. Third digit 3 gives 0x1E in byte 0, and digits 2 and 0 both give 0x1C.
TEST(WirelessConfigBlock, DefaultsOfEachCaller) {
  // clang-format off
  const DefaultCase cases[] = {
      {"unit, type A, new format", 3, 'A', Block::AccelDefaults::kByType,
       Head({0x1E, 0x53, 0x03, 0, 0, 0, 0x03, 0xA0, 0x10, 0x60, 0x60, 0x20, 0, 0, 0xC2, 0x07, 0x04, 0x06, 0x06,
             0, 0, 0x3F, 0x00, 0x08, 0x34, 0x00, 0x01})},
      {"unit, type D, old format", 2, 'D', Block::AccelDefaults::kByType,
       Head({0x1C, 0x53, 0x03, 0, 0, 0, 0x03, 0xA0, 0x10, 0x60, 0x60, 0x20, 0, 0, 0xC2, 0x07, 0x04, 0x06, 0x06,
             0, 0, 0x50, 0x04, 0x00, 0x04, 0x01, 0x20})},
      {"unit, unknown type", 3, 'X', Block::AccelDefaults::kByType,
       Head({0x1E, 0x53, 0x03, 0, 0, 0, 0x03, 0xA0, 0x10, 0x60, 0x60, 0x20, 0, 0, 0xC2, 0x07, 0x04, 0x06, 0x06})},
      {"Talvo receiver: no accelerometer defaults", 0, 'A', Block::AccelDefaults::kNone,
       Head({0x1C, 0x53, 0x03, 0, 0, 0, 0x03, 0xA0, 0x10, 0x60, 0x60, 0x20, 0, 0, 0xC2, 0x07, 0x04, 0x06, 0x06})},
  };
  // clang-format on
  for (const DefaultCase& c : cases) {
    // A fresh block per case, dirtied at byte 40 before SetDefaults so that a byte left uncleared
    // shows up in the comparison.
    Block b;
    b[40] = 0x77;  // stale content is cleared
    b.SetDefaults(Block::FormatFor(c.thirdDigit), c.accelType, c.accel);
    EXPECT_EQ(b.Bytes(), c.expected) << c.name;
  }
}

// A rate, the table to look it up in and the row that lookup must return.
struct RateCase {
  int32_t rate;
  Block::RateTable table;
  Block::RateRow row;
};

// Each threshold is tested with its own value and with the value one below it: in the unit table
// 8000 takes the 160-sample row and 7999 falls to the 80-sample row, and 0 still gets the lowest
// row. The module table has no rows above 1000, so 8000 returns the 1000 row (20, 6, 3).
TEST(WirelessConfigBlock, RateTables) {
  using T = Block::RateTable;
  const RateCase cases[] = {
      {20000, T::kUnit, {160, 9, 6, 0x6F, 0x94}}, {8000, T::kUnit, {160, 9, 6, 0x6F, 0x94}},
      {7999, T::kUnit, {80, 8, 5, 0x6F, 0x94}},   {4000, T::kUnit, {80, 8, 5, 0x6F, 0x94}},
      {3999, T::kUnit, {40, 7, 4, 0x6F, 0x94}},   {2000, T::kUnit, {40, 7, 4, 0x6F, 0x94}},
      {1999, T::kUnit, {20, 6, 3, 0x6F, 0x94}},   {1000, T::kUnit, {20, 6, 3, 0x6F, 0x94}},
      {999, T::kUnit, {10, 5, 2, 0x6F, 0x94}},    {500, T::kUnit, {10, 5, 2, 0x6F, 0x94}},
      {499, T::kUnit, {4, 4, 1, 0x4F, 0x74}},     {200, T::kUnit, {4, 4, 1, 0x4F, 0x74}},
      {199, T::kUnit, {2, 3, 0, 0x3F, 0x50}},     {0, T::kUnit, {2, 3, 0, 0x3F, 0x50}},
      {8000, T::kModule, {20, 6, 3, 0x6F, 0x94}}, {1000, T::kModule, {20, 6, 3, 0x6F, 0x94}},
      {999, T::kModule, {10, 5, 2, 0x6F, 0x94}},  {500, T::kModule, {10, 5, 2, 0x6F, 0x94}},
      {499, T::kModule, {4, 4, 1, 0x4F, 0x74}},   {199, T::kModule, {2, 3, 0, 0x3F, 0x50}},
  };
  // The fields are compared one at a time so that a failure names the rate and the table.
  for (const RateCase& c : cases) {
    const Block::RateRow r = Block::RateFor(c.rate, c.table);
    const bool module = c.table == T::kModule;
    EXPECT_EQ(r.packetSamples, c.row.packetSamples) << c.rate << " module " << module;
    EXPECT_EQ(r.radioRate, c.row.radioRate) << c.rate << " module " << module;
    EXPECT_EQ(r.config1, c.row.config1) << c.rate << " module " << module;
    EXPECT_EQ(r.accelA, c.row.accelA) << c.rate << " module " << module;
    EXPECT_EQ(r.accelD, c.row.accelD) << c.rate << " module " << module;
  }
}

// Mode codes of the tables: respiration, biopotential (normal and test signal), "ADC" of the
// Talvo receiver.
constexpr uint16_t kRespiration = 0x0010;
// In the cases below, a biopotential code's high byte lands in byte 17 or 18 and its low byte in
// byte 9 or 10. For example, kTest on channel 0 gives 0x05 in byte 17 and 0x65 in byte 9.
constexpr uint16_t kEcg = 0x0560;
constexpr uint16_t k25mV = 0x0660;
constexpr uint16_t kTest = 0x0565;

// Only the bytes named in expected are checked among the ones ApplyStart may rewrite; every other
// byte must keep the value SetDefaults gave it.
struct StartCase {
  const char* name;
  uint8_t thirdDigit;
  Block::Start start;
  std::map<size_t, uint8_t> expected;  // bytes that must hold these values
};

// The packet byte values fit packet samples times enabled channels times 2, kept to the low 8
// bits. At 1000 with two channels that is 20 × 2 × 2 = 80 (0x50), and five channels at 8000 give
// 160 × 5 × 2 = 1600, which wraps to 64. Byte 2 likewise keeps only the low 8 bits of the mask, so
// 0x1FF becomes 0xFF.
TEST(WirelessConfigBlock, StartRules) {
  using T = Block::RateTable;
  // clang-format off
  const StartCase cases[] = {
      {"respiration and ECG at 1000, both enabled, type A, no accelerometer", 3,
       {.rate = 1000, .mask = 0x3, .accelType = 'A', .code0 = kRespiration, .code1 = kEcg, .channel0Respiration = true},
       {{2, 0x03}, {3, 0x14}, {4, 0x50}, {5, 0x06}, {6, 0x03}, {7, 0xA0}, {9, 0x60}, {10, 0x60}, {14, 0xEA},
        {17, 0x00}, {18, 0x05}, {21, 0x0F}}},
      {"five channels at 8000: packet bytes wrap", 3,
       {.rate = 8000, .mask = 0x1F, .accelType = 'A', .code0 = kRespiration, .code1 = kEcg,
        .channel0Respiration = true, .accelerometerEnabled = true},
       {{2, 0x1F}, {3, 160}, {4, 64}, {5, 9}, {6, 6}, {21, 0x6F}}},
      {"nine inputs at 8000", 3,
       {.rate = 8000, .mask = 0x1FF, .accelType = 'A', .code0 = kEcg, .code1 = kEcg, .accelerometerEnabled = true},
       {{2, 0xFF}, {3, 160}, {4, 64}}},
      {"rate 199, type D keeps its rate code without accelerometer channel", 3,
       {.rate = 199, .mask = 0x3, .accelType = 'D', .code0 = kEcg, .code1 = kEcg},
       {{3, 2}, {5, 3}, {6, 0}, {21, 0x50}, {14, 0x02}}},
      {"rate 200, type A with an accelerometer channel", 3,
       {.rate = 200, .mask = 0x7, .accelType = 'A', .code0 = kEcg, .code1 = kEcg, .accelerometerEnabled = true},
       {{3, 4}, {5, 4}, {6, 1}, {21, 0x4F}}},
      {"unknown accelerometer type leaves byte 21", 3,
       {.rate = 1000, .mask = 0x3, .accelType = 'X', .code0 = kEcg, .code1 = kEcg},
       {{21, 0x00}}},
      {"single biopotential, its channel enabled", 3,
       {.rate = 1000, .mask = 0x1, .secondChannelInput = true, .accelType = 'A', .code0 = k25mV},
       {{2, 0x02}, {9, 0x61}, {10, 0x60}, {14, 0x02}, {17, 0x06}, {18, 0x06}, {4, 40}}},
      {"single biopotential in the test signal", 3,
       {.rate = 1000, .mask = 0x1, .secondChannelInput = true, .accelType = 'A', .code0 = kTest},
       {{7, 0xA3}, {9, 0x61}, {10, 0x65}, {17, 0x05}, {18, 0x05}}},
      {"respiration and ECG with channel 0 disabled", 3,
       {.rate = 1000, .mask = 0x2, .accelType = 'A', .code0 = kRespiration, .code1 = kEcg, .channel0Respiration = true},
       {{2, 0x02}, {9, 0x61}, {10, 0x60}, {14, 0x02}, {18, 0x05}, {4, 40}}},
      // Each input of a two-input unit takes its own mode; either on the test signal switches it on.
      {"two biopotential, channel 0 in the test signal", 3,
       {.rate = 1000, .mask = 0x3, .accelType = 'A', .code0 = kTest, .code1 = k25mV},
       {{7, 0xA3}, {9, 0x65}, {10, 0x60}, {17, 0x05}, {18, 0x06}, {14, 0x02}}},
      {"two biopotential, channel 1 in the test signal", 3,
       {.rate = 1000, .mask = 0x3, .accelType = 'A', .code0 = k25mV, .code1 = kTest},
       {{7, 0xA3}, {9, 0x60}, {10, 0x65}, {17, 0x06}, {18, 0x05}, {14, 0x02}}},
      {"two biopotential, both in the test signal", 3,
       {.rate = 1000, .mask = 0x3, .accelType = 'A', .code0 = kTest, .code1 = kTest},
       {{7, 0xA3}, {9, 0x65}, {10, 0x65}, {17, 0x05}, {18, 0x05}}},
      {"two biopotential, channel 0 disabled in the test signal: its input shorted", 3,
       {.rate = 1000, .mask = 0x2, .accelType = 'A', .code0 = kTest, .code1 = k25mV},
       {{7, 0xA3}, {9, 0x61}, {10, 0x60}, {18, 0x06}, {4, 40}, {2, 0x02}}},
      {"module at 500, respiration and ECG", 3,
       {.rate = 500, .table = T::kModule, .mask = 0x3, .accelType = 'A', .code0 = kRespiration, .code1 = kEcg,
        .channel0Respiration = true},
       {{2, 0x03}, {3, 10}, {4, 40}, {14, 0xEA}, {9, 0x60}, {21, 0x0F}}},
      {"module at 8000 stays at the 1000 row", 3,
       {.rate = 8000, .table = T::kModule, .mask = 0x1, .accelType = 'D', .code0 = kEcg},
       {{3, 20}, {5, 6}, {6, 3}, {21, 0x94}}},
      {"module test signal, new format: byte 29", 3,
       {.rate = 1000, .table = T::kModule, .mask = 0x1, .accelType = 'A', .code0 = kTest, .moduleTestByte = true},
       {{7, 0xA3}, {29, 3}}},
      {"module, second channel in the test signal, new format: byte 29", 3,
       {.rate = 1000, .table = T::kModule, .mask = 0x3, .accelType = 'A', .code0 = kEcg, .code1 = kTest,
        .moduleTestByte = true},
       {{7, 0xA3}, {9, 0x60}, {10, 0x65}, {18, 0x05}, {29, 3}}},
      {"module test signal, old format: no byte 29", 2,
       {.rate = 1000, .table = T::kModule, .mask = 0x1, .accelType = 'A', .code0 = kTest, .moduleTestByte = true},
       {{7, 0xA3}, {29, 0}}},
      {"single input unit keeps bytes 10 and 18", 3,
       {.rate = 1000, .mask = 0x0, .accelType = 'A', .code0 = kEcg},
       {{9, 0x61}, {10, 0x60}, {18, 0x06}, {2, 0x00}, {4, 0}}},
  };
  // clang-format on
  for (const StartCase& c : cases) {
    // The defaults use the case's own accelerometer type, so that any difference from before comes
    // from ApplyStart alone.
    Block b;
    b.SetDefaults(Block::FormatFor(c.thirdDigit), c.start.accelType, Block::AccelDefaults::kByType);
    // A copy taken before the start, which serves as the expected value of every byte the case
    // does not name.
    const Bytes before = b.Bytes();
    b.ApplyStart(c.start);
    for (size_t i = 0; i < Block::kBytes; ++i) {
      const auto it = c.expected.find(i);
      const uint8_t want = it != c.expected.end() ? it->second : before[i];
      // Bytes the rules always write are checked where the case names them.
      const bool ruleByte = i == 2 || i == 3 || i == 4 || i == 5 || i == 6 || i == 7 || i == 9 || i == 10 ||
                            i == 14 || i == 17 || i == 18 || i == 21 || i == 29;
      // A rule byte that the case does not name is skipped, since its value there is not part of
      // that case's claim.
      if (it != c.expected.end() || !ruleByte) {
        EXPECT_EQ(b[i], want) << c.name << ", byte " << i;
      }
    }
  }
}

// A start that selects the test signal leaves state that a later start in the normal mode does not
// undo.
TEST(WirelessConfigBlock, TestBitsStayForLaterStarts) {
  Block b;
  b.SetDefaults(Block::kFormatNew, 'A', Block::AccelDefaults::kByType);
  // This start sets the test bits: CONFIG2 becomes 0xA3 and CH2SET 0x65.
  b.ApplyStart({.rate = 1000, .mask = 0x1, .code0 = kTest});
  // This second start has the same rate and mask with kEcg, so only its mode differs from the
  // previous start.
  b.ApplyStart({.rate = 1000, .mask = 0x1, .code0 = kEcg});
  // CONFIG2 keeps the value the test start wrote and does not go back to the default 0xA0.
  EXPECT_EQ(b[Block::kConfig2], 0xA3);
  EXPECT_EQ(b[Block::kCh2Set], 0x65);  // a one-input start leaves CH2SET as the test start wrote it
}

}  // namespace
