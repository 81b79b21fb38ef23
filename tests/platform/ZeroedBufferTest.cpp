// Large buffers that read as zeros until written: size, alignment, a new allocation zeroed
// again, failure leaving nothing, and the inaccessible page past the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "platform/ZeroedBuffer.h"

namespace {

using qlt::platform::ZeroedBuffer;

bool AllZero(const ZeroedBuffer& b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t v) { return v == 0; });
}

TEST(ZeroedBuffer, EveryAllocationReadsAsZerosAndIsAligned) {
  ZeroedBuffer b;
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b, nullptr);
  for (size_t bytes : {size_t(1), size_t(63), size_t(4096), size_t(4097), size_t(1) << 24 | 127}) {
    ASSERT_TRUE(b.Allocate(bytes)) << bytes;
    EXPECT_EQ(b.size(), bytes);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data()) % 64, 0u) << bytes;
    EXPECT_TRUE(AllZero(b)) << bytes;
    std::fill(b.begin(), b.end(), uint8_t(0xA5));  // every byte writable
  }
  ASSERT_TRUE(b.Allocate(1 << 20));
  EXPECT_TRUE(AllZero(b)) << "a new allocation does not show the last one's bytes";

  ZeroedBuffer moved(std::move(b));
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(moved.size(), size_t(1) << 20);
  ASSERT_TRUE(moved.Allocate(0));
  EXPECT_TRUE(moved.empty());
  EXPECT_EQ(moved.size(), 0u);
}

TEST(ZeroedBuffer, AnImpossibleSizeLeavesItEmpty) {
  ZeroedBuffer b;
  ASSERT_TRUE(b.Allocate(100));
  EXPECT_FALSE(b.Allocate(SIZE_MAX - 10));
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.size(), 0u);
  EXPECT_FALSE(b.Allocate(size_t(1) << 62));  // more than the address space holds
  EXPECT_TRUE(b.empty());
}

TEST(ZeroedBufferDeathTest, ARunPastTheEndFaults) {
  ZeroedBuffer b;
  ASSERT_TRUE(b.Allocate(1000));
  volatile uint8_t* past = b.data() + b.size() + 64;  // beyond the alignment slack
  EXPECT_DEATH(*past = 1, "");
}

}  // namespace
