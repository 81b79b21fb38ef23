// Whole scans out of the ring: the wrap, partial scans, limits and overrun.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/Trace.h"
#include "qltBase/core/USB.h"
#include "support/FileText.h"

namespace {

constexpr uint32_t kRing = CUSB::RING_BYTES;

// A link whose ring holds stream byte s at index (s mod 2^24), byte value s mod 251, with the
// producer at `received` and the consumer at `consumed` (no reader thread).
class RingCopy : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(m_link.m_ringBuffer.Allocate(size_t(kRing) + CUSB::GUARD_BYTES)); }

  void Fill(int64_t consumed, int64_t received) {
    for (int64_t s = std::max<int64_t>(consumed, received - kRing); s < received; ++s)
      m_link.m_ringBuffer[size_t(s) & CUSB::RING_MASK] = Byte(s);
    m_link.m_bytesConsumed = consumed;
    m_link.m_readIndex = uint32_t(consumed) & CUSB::RING_MASK;
    m_link.m_bytesReceived = received;
    m_link.m_writeIndex = uint32_t(received) & CUSB::RING_MASK;
  }
  static uint8_t Byte(int64_t s) { return uint8_t(s % 251); }

  CUSB m_link;
};

TEST_F(RingCopy, WrapInsideOneCopy) {
  const int64_t start = 3 * int64_t(kRing) - 6;  // 6 bytes before the ring's end
  Fill(start, start + 20);
  std::vector<uint8_t> out(64, 0xEE);
  const CUSB::ScanCopy copy = m_link.CopyScansFromRing(out.data(), out.size(), 4, 100);
  EXPECT_FALSE(copy.overrun);
  EXPECT_EQ(copy.scans, 5u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(out[i], Byte(start + i)) << i;
  EXPECT_EQ(out[20], 0xEE) << "nothing past the scans copied";
  EXPECT_EQ(m_link.m_readIndex.load(), 14u);
  EXPECT_EQ(m_link.m_bytesConsumed.load(), start + 20);
  EXPECT_EQ(m_link.BytesAvailable(), 0);
}

TEST_F(RingCopy, LimitsLeaveTheRestInTheRing) {
  struct Case {
    int64_t available;
    uint32_t bytesPerScan;
    uint32_t maxScans;
    size_t capacity;
    uint32_t scans;
  } cases[] = {
      {10, 4, 100, 64, 2},    // a partial scan stays
      {3, 4, 100, 64, 0},     // less than a scan
      {400, 4, 10, 4096, 10}, // max scans
      {400, 4, 100, 30, 7},   // destination capacity
      {400, 0, 100, 4096, 0}, // no scan size
      {0, 4, 100, 4096, 0},   // nothing received
      {-64, 4, 100, 4096, 0}, // producer side reset by a pause
  };
  for (const Case& c : cases) {
    const int64_t consumed = 1000;
    Fill(consumed, consumed + c.available);
    std::vector<uint8_t> out(4096);
    const CUSB::ScanCopy copy = m_link.CopyScansFromRing(out.data(), c.capacity, c.bytesPerScan, c.maxScans);
    EXPECT_FALSE(copy.overrun) << c.available;
    EXPECT_EQ(copy.scans, c.scans) << c.available << " " << c.capacity;
    const int64_t taken = int64_t(c.scans) * c.bytesPerScan;
    EXPECT_EQ(m_link.m_bytesConsumed.load(), consumed + taken);
    EXPECT_EQ(m_link.m_readIndex.load(), uint32_t(consumed + taken));
    for (int64_t i = 0; i < taken; ++i) ASSERT_EQ(out[size_t(i)], Byte(consumed + i));
  }
}

TEST_F(RingCopy, NoRingNoCopy) {
  CUSB link;
  link.m_bytesReceived = 100;
  uint8_t out[64];
  EXPECT_EQ(link.CopyScansFromRing(out, sizeof out, 4, 10).scans, 0u);
  EXPECT_EQ(m_link.CopyScansFromRing(nullptr, 64, 4, 10).scans, 0u);
}

TEST_F(RingCopy, OverrunSkipsToTheNewestScanBoundary) {
  // The reader asks m_readSize bytes at a time; unread bytes stay intact up to the ring's
  // size less one read.
  m_link.m_readSize = 512;
  const int64_t intact = int64_t(kRing) - 512;
  std::vector<uint8_t> out(4096);

  Fill(0, intact);
  CUSB::ScanCopy copy = m_link.CopyScansFromRing(out.data(), out.size(), 6, 100);
  EXPECT_FALSE(copy.overrun) << "exactly at the limit";
  EXPECT_EQ(copy.scans, 100u);

  const std::string trace = qlt::test::ProcessTempPath("ring_overrun_trace.log");
  qlt::platform::SetTraceLogPath(trace);
  qlt::platform::TraceTruncate();
  const int64_t consumed = 600;
  const int64_t received = consumed + int64_t(kRing) + 1003;  // the host fell more than a ring behind
  Fill(consumed, received);
  copy = m_link.CopyScansFromRing(out.data(), out.size(), 6, 100);
  EXPECT_TRUE(copy.overrun);
  EXPECT_EQ(copy.scans, 0u) << "no overwritten byte is handed out";
  const int64_t unread = received - consumed;
  EXPECT_EQ(copy.skippedBytes, uint64_t(unread - unread % 6));
  EXPECT_EQ(m_link.m_bytesConsumed.load(), consumed + int64_t(copy.skippedBytes));
  EXPECT_EQ(m_link.m_readIndex.load(), uint32_t(consumed + int64_t(copy.skippedBytes)) & CUSB::RING_MASK);
  EXPECT_LT(m_link.BytesAvailable(), 6) << "a partial scan at most is left";
  FILE* f = std::fopen(trace.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  char line[256] = {};
  ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
  std::fclose(f);
  EXPECT_EQ(std::string(line), "CUSB::CopyScansFromRing: ring overrun, " + std::to_string(copy.skippedBytes) +
                                   " bytes skipped\n");
  qlt::platform::SetTraceLogPath("");
  std::remove(trace.c_str());

  // Scans that arrive after the gap come out whole and in step.
  const int64_t resume = m_link.m_bytesConsumed.load();
  Fill(resume, resume + 60);
  copy = m_link.CopyScansFromRing(out.data(), out.size(), 6, 100);
  EXPECT_FALSE(copy.overrun);
  EXPECT_EQ(copy.scans, 10u);
  EXPECT_EQ(out[0], Byte(resume));
}

}  // namespace
