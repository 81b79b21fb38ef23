// The UI toolkit as the library starts it in a process that has no application of its own: its
// assertions reach the trace log, not stderr.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <wx/app.h>
#include <wx/debug.h>

#include "platform/Trace.h"
#include "platform/ui/UiLibrary.h"
#include "support/FileText.h"

namespace {

TEST(UiLibrary, AssertionsGoToTheTraceLog) {
  if (wxAppConsole::GetInstance() != nullptr) GTEST_SKIP() << "the toolkit ran before this test";
  qlt::platform::StartUiLibrary();
  ASSERT_NE(wxAppConsole::GetInstance(), nullptr);
  char path[] = "/tmp/qltdaq-ui-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const std::string before = qlt::platform::TraceLogPath();
  qlt::platform::SetTraceLogPath(path);
  testing::internal::CaptureStderr();
  wxFAIL_MSG("a probe");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  qlt::platform::SetTraceLogPath(before);
  const std::string trace = qlt::test::ReadTextFile(path);
  std::remove(path);
  EXPECT_NE(trace.find("UI library assertion at "), std::string::npos) << trace;
  EXPECT_NE(trace.find("(a probe)"), std::string::npos) << trace;
}

}  // namespace
