// A thread's mark for virtual time: one for the thread's whole life, also while the thread's
// own thread-locals are destroyed (a host's thread-local whose destructor calls the library),
// read as ended once the thread has ended; a forked child's thread has a mark of its own.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "platform/Clock.h"

namespace {

using qlt::platform::ThisThreadMark;
using MarkRef = std::shared_ptr<const qlt::platform::ThreadMark>;

// Takes the thread's mark as its thread-locals are destroyed. Built before the thread's mark
// is first made, it is destroyed after any thread-local made for the mark.
struct MarkAtThreadLocalsEnd {
  MarkRef* seen = nullptr;
  ~MarkAtThreadLocalsEnd() {
    if (seen != nullptr) *seen = ThisThreadMark();
  }
};

TEST(ThreadMark, LastsThroughTheThreadsThreadLocalDestructorsAndEndsWithTheThread) {
  // Nothing outside the thread holds its mark until the destructor takes it.
  const qlt::platform::ThreadMark* first = nullptr;
  MarkRef atEnd;
  std::thread([&] {
    thread_local MarkAtThreadLocalsEnd late;
    late.seen = &atEnd;
    first = ThisThreadMark().get();
    EXPECT_EQ(ThisThreadMark().get(), first);
  }).join();
  ASSERT_NE(atEnd, nullptr);
  EXPECT_EQ(atEnd.get(), first);
  EXPECT_FALSE(atEnd->alive.load());
  EXPECT_TRUE(ThisThreadMark()->alive.load());
}

TEST(ThreadMark, AForkedChildsThreadHasAMarkOfItsOwn) {
  const MarkRef parent = ThisThreadMark();
  const pid_t pid = fork();
  if (pid == 0) {
    const MarkRef child = ThisThreadMark();
    _exit(child != parent && child->alive.load() && child->waiting.load() == 0 && ThisThreadMark() == child ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(ThisThreadMark(), parent);
}

}  // namespace
