// The lock all copies of the library in a process share: threads holding it never overlap, each
// with a lock of its own (as two copies would have), and it is held for real, not skipped.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/ProcessLock.h"

namespace {

TEST(ProcessWideLock, HoldersNeverOverlap) {
  static int key;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        qlt::platform::ProcessWideLock lock(&key);
        ASSERT_TRUE(lock.Held());
        if (inside.fetch_add(1) != 0) ++overlaps;
        std::this_thread::yield();
        inside.fetch_sub(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
}

}  // namespace
