/*
 * Checks the operator UI's two test implementations. The headless one answers each message box
 * without blocking, declines input prompts, and writes prompts and log text to the trace file. The
 * scripted one, installed process-wide through SetUi, answers from per-kind queues, falls back to
 * headless answers once a queue is empty, and records each prompt for inspection.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/Trace.h"
#include "support/FileText.h"
#include "platform/ui/HeadlessUi.h"
#include "platform/ui/OperatorUi.h"
#include "platform/ui/ScriptedUi.h"

using namespace qlt;
using namespace qlt::ui;

TEST(HeadlessUi, TakesTheNonDestructiveAnswerAndNeverBlocks) {
  const std::string trace = qlt::test::ProcessTempPath("headless_ui_trace.txt");
  platform::SetTraceLogPath(trace);
  platform::TraceTruncate();
  HeadlessUi ui;
  struct Case {
    uint32_t buttons;
    Answer answer;
  };
  // Each mask gets the answer that changes nothing: No or Cancel when present, so kYes|kCancel
  // gives kCancel, and kOk for an empty mask (0).
  const Case cases[] = {{kYesNo, Answer::kNo}, {kYesNoCancel, Answer::kNo}, {kOkCancel, Answer::kCancel},
                        {kOk, Answer::kOk},    {kYes | kCancel, Answer::kCancel}, {0, Answer::kOk}};
  for (const auto& c : cases) EXPECT_EQ(ui.MessageBox("Delete it?", "Caption", c.buttons, Icon::kQuestion), c.answer);

  // A declined entry leaves the out-parameter as it was, so "kept" survives.
  std::string value = "kept";
  EXPECT_FALSE(ui.TextEntry("m", "c", value));
  EXPECT_EQ(value, "kept");
  EXPECT_FALSE(ui.FileDialog("m", "*.txt", false, value));
  EXPECT_FALSE(ui.ShowHtmlPage("t", "<p>x</p>"));
  ui.ProgressOpen("t", "m", 10, true);
  EXPECT_TRUE(ui.ProgressUpdate(5, "m"));
  ui.ProgressClose();
  EXPECT_FALSE(ui.KeyDown(Key::kControl));
  ui.LogMessage("Logged text");

  // With no one to see the prompts, their caption and text must appear in the trace; a logged line
  // ends with a newline.
  const std::string log = qlt::test::ReadTextFile(trace);
  EXPECT_NE(log.find("Caption"), std::string::npos);
  EXPECT_NE(log.find("Delete it?"), std::string::npos);
  EXPECT_NE(log.find("Logged text\n"), std::string::npos);
  // An empty path keeps later tests from writing into this test's file.
  platform::SetTraceLogPath("");
}

TEST(ScriptedUi, QueuedAnswersThenHeadlessFallbackAndRecordedPrompts) {
  auto ui = std::make_shared<ScriptedUi>();
  SetUi(ui);
  EXPECT_EQ(&Ui(), ui.get());

  ui->QueueAnswer(Answer::kYes);
  ui->QueueTextEntry(std::string("abc"));
  ui->QueueTextEntry(std::nullopt);
  ui->QueueFile(std::string("/tmp/x.txt"));
  ui->QueueHtmlPage(true);
  ui->QueueProgress(false);
  ui->SetKeyDown(Key::kTab, true);

  EXPECT_EQ(Ui().MessageBox("Convert?", "Settings", kYesNo, Icon::kQuestion), Answer::kYes);
  EXPECT_EQ(Ui().MessageBox("Convert?", "Settings", kYesNo, Icon::kQuestion), Answer::kNo);  // queue empty
  std::string v;
  EXPECT_TRUE(Ui().TextEntry("Serial", "Enter", v));
  EXPECT_EQ(v, "abc");
  EXPECT_FALSE(Ui().TextEntry("Serial", "Enter", v));
  EXPECT_TRUE(Ui().FileDialog("Open", "*.txt", false, v));
  EXPECT_EQ(v, "/tmp/x.txt");
  EXPECT_TRUE(Ui().ShowHtmlPage("Update", "<p>1</p>"));
  EXPECT_FALSE(Ui().ShowHtmlPage("Update", "<p>2</p>"));
  // The queued false is used once; with that queue empty, the headless answer true follows.
  EXPECT_FALSE(Ui().ProgressUpdate(1, "warming"));
  EXPECT_TRUE(Ui().ProgressUpdate(2, "warming"));
  EXPECT_TRUE(Ui().KeyDown(Key::kTab));
  EXPECT_FALSE(Ui().KeyDown(Key::kShift));
  Ui().LogMessage("note");

  auto boxes = ui->Prompts(ScriptedUi::Kind::kMessageBox);
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].caption, "Settings");
  EXPECT_EQ(boxes[0].text, "Convert?");
  EXPECT_EQ(boxes[0].buttons, uint32_t(kYesNo));
  EXPECT_EQ(ui->Prompts(ScriptedUi::Kind::kHtmlPage)[1].text, "<p>2</p>");
  EXPECT_EQ(ui->Prompts(ScriptedUi::Kind::kLog).at(0).text, "note");
  // Prompts() without a kind returns every recorded prompt; the twelve calls above leave ten.
  EXPECT_EQ(ui->Prompts().size(), 10u);

  // Clearing the installed UI makes Ui() hand out a headless instance again.
  SetUi(nullptr);
  EXPECT_NE(dynamic_cast<HeadlessUi*>(&Ui()), nullptr);
}
