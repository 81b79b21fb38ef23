// Child processes: an argument vector reaches the program as it is (no shell), both streams
// are captured as lines, the exit status is kept, and a program that outlives its timeout is
// killed.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "platform/Process.h"

namespace {

using qlt::platform::ProcessResult;
using qlt::platform::RunProcess;

TEST(Process, RunsAnArgumentVector) {
  const ProcessResult r = RunProcess({"/usr/bin/printf", "%s\\n%s\\n", "$(id); echo x", "two words"}, 10000);
  EXPECT_TRUE(r.Succeeded());
  EXPECT_EQ(r.out, (std::vector<std::string>{"$(id); echo x", "two words"}));
  EXPECT_TRUE(r.err.empty());
}

TEST(Process, ExitStatusAndErrors) {
  const ProcessResult failed = RunProcess({"/usr/bin/ls", "/nonexistent-qltdaq-path"}, 10000);
  EXPECT_TRUE(failed.started);
  EXPECT_FALSE(failed.Succeeded());
  EXPECT_NE(failed.exitStatus, 0);
  EXPECT_FALSE(failed.err.empty());

  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{}, {"printf", "x"}, {"/nonexistent/program"}}) {
    const ProcessResult r = RunProcess(argv, 1000);
    EXPECT_FALSE(r.Succeeded());
    EXPECT_EQ(r.exitStatus == 0, false);
  }
}

TEST(Process, TimeoutKills) {
  const ProcessResult r = RunProcess({"/usr/bin/sleep", "30"}, 100);
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timedOut);
  EXPECT_FALSE(r.Succeeded());
}

TEST(Process, RunnerStandsIn) {
  std::vector<std::string> seen;
  qlt::platform::SetProcessRunner([&seen](const std::vector<std::string>& argv, uint32_t) {
    seen = argv;
    ProcessResult r;
    r.started = true;
    r.exitStatus = 0;
    r.out = {"stand-in"};
    return r;
  });
  EXPECT_TRUE(qlt::platform::ProgramExists("/nonexistent/dfu-util"));
  EXPECT_EQ(RunProcess({"/nonexistent/dfu-util", "-l"}, 1).out, std::vector<std::string>{"stand-in"});
  EXPECT_EQ(seen, (std::vector<std::string>{"/nonexistent/dfu-util", "-l"}));
  qlt::platform::SetProcessRunner(nullptr);
  EXPECT_FALSE(qlt::platform::ProgramExists("/nonexistent/dfu-util"));
  EXPECT_TRUE(qlt::platform::ProgramExists("/usr/bin/printf"));
}

// A host that ignores SIGCHLD has its children reaped by the kernel: their exit status cannot be
// collected, and a run whose status is unknown is a failure, never a success.
TEST(Process, StatusThatCannotBeCollectedIsAFailure) {
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &previous), 0);
  const ProcessResult failed = RunProcess({"/bin/false"}, 10000);
  const ProcessResult passed = RunProcess({"/bin/true"}, 10000);
  const ProcessResult printed = RunProcess({"/usr/bin/printf", "out\\n"}, 10000);
  ::sigaction(SIGCHLD, &previous, nullptr);

  for (const ProcessResult* r : {&failed, &passed, &printed}) {
    EXPECT_TRUE(r->started);
    EXPECT_FALSE(r->timedOut);
    EXPECT_FALSE(r->Succeeded());
    EXPECT_EQ(r->exitStatus, -1);
  }
  EXPECT_EQ(printed.out, std::vector<std::string>{"out"});  // the output is still captured
  // With the disposition restored the status is collected again.
  EXPECT_TRUE(RunProcess({"/bin/true"}, 10000).Succeeded());
  EXPECT_EQ(RunProcess({"/bin/false"}, 10000).exitStatus, 1);
}

}  // namespace
