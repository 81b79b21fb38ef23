// Once the process's exit has begun on one thread, a long call on any other thread leaves at its
// next step: a file read through the toolkit fails, a flasher run is cut short, a warm-up's
// bound has run out and a gas step's dialog asks it to end. The exiting thread itself goes on
// (its exit handlers' calls run in full). Each case runs in a process of its own: the exit's
// mark is never taken back.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <thread>

#include <wx/mstream.h>

#include "platform/Lifetime.h"
#include "platform/Process.h"
#include "qltBase/config/WxByteStream.h"
#include "qltBase/sensors/GasDialogs.h"

namespace {

using qlt::platform::ExitUnderway;

// 0 when every long step leaves on this thread, else the bits of those that do not.
int StepsThatStay() {
  int stay = 0;
  if (!ExitUnderway()) stay |= 1;
  {
    static const char kText[] = "SPEED 1000\nEND_HEADER\n0.5\n";
    wxMemoryInputStream input(kText, sizeof kText - 1);
    WxByteStream stream(input);
    uint8_t byte = 0;
    if (stream.ReadByte(byte) || !stream.Failed()) stay |= 2;
  }
  {
    // A flasher that would run for a minute is killed at once; the bound only catches a wait
    // for the whole minute.
    const auto started = std::chrono::steady_clock::now();
    const qlt::platform::ProcessResult r = qlt::platform::RunProcess({"/usr/bin/sleep", "60"}, 60000);
    if (!r.timedOut || std::chrono::steady_clock::now() - started > std::chrono::seconds(30)) stay |= 4;
  }
  if (!qlt::gas::WarmupBound().Expired()) stay |= 8;
  if (qlt::gas::ShowProgress(1, "step")) stay |= 16;
  return stay;
}

TEST(LifetimeDeathTest, LongStepsLeaveOnceTheExitBegan) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int stay = 0;
        // The exiting thread: its own steps still run.
        std::thread([&stay] {
          qlt::platform::BeginExit();
          if (ExitUnderway()) stay |= 32;
        }).join();
        _exit(stay | StepsThatStay());
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
