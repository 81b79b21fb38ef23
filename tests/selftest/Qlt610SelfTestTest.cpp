// The QLT610's prompt-only bench test: the operator's answer, the headless host and the
// guard.
#include <gtest/gtest.h>

#include "emulator/qlt610/EmulatedQlt610.h"
#include "platform/ui/HeadlessUi.h"
#include "qltBase/devices/qlt610/Qlt610Device.h"
#include "qltBase/selftest/SelfTest.h"
#include "selftest/SelfTestSupport.h"

namespace {

using qlt::emu::EmulatedQlt610;
using qlt::ui::Answer;

class Qlt610SelfTest : public selftest_test::SelfTestFixture<CQlt610Device, EmulatedQlt610> {};

TEST_F(Qlt610SelfTest, YesReportsThePassAndSendsNothing) {
  CQlt610Device& d = Start(EmulatedQlt610::kProductId610);
  m_ui->QueueAnswer(Answer::kYes);
  Run();
  const auto prompts = m_ui->Prompts(qlt::ui::ScriptedUi::Kind::kMessageBox);
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0].caption, "Testing ZA610B");
  EXPECT_EQ(prompts[0].text, "Connect the ZA610B Test cable \n and press YES to Test Hardware\n NO to quit the Testing.");
  EXPECT_EQ(prompts[0].buttons, qlt::ui::kYesNo);
  EXPECT_EQ(prompts[0].icon, qlt::ui::Icon::kQuestion);
  EXPECT_EQ(m_steps, (std::vector<std::string>{"Testing ZA610B \n ",
                                               "Testing ZA610B \n Congratulations!!!! Device Passed Test\n"}));
  EXPECT_EQ(m_unit->RequestCount(), 0u);
  EXPECT_FALSE(d.m_usb.IsOpen());
}

TEST_F(Qlt610SelfTest, HeadlessHostAndNoStopAtTheFirstPromptAsCancelled) {
  CQlt610Device& d = Start(EmulatedQlt610::kProductId610);
  m_ui->QueueAnswer(Answer::kNo);
  Run();
  EXPECT_EQ(m_steps, std::vector<std::string>{CSelfTest::kCancelled});

  qlt::ui::SetUi(std::make_shared<qlt::ui::HeadlessUi>());
  d.m_statusText.clear();
  Run();
  EXPECT_EQ(d.m_statusText, CSelfTest::kCancelled);
  EXPECT_EQ(m_unit->RequestCount(), 0u);
}

TEST_F(Qlt610SelfTest, RefusesWhileStreaming) {
  CQlt610Device& d = Start(EmulatedQlt610::kProductId610);
  StartStreaming();
  Run();
  d.m_usb.Stop();
  EXPECT_EQ(m_steps, std::vector<std::string>{CSelfTest::kRefusedStreaming});
  EXPECT_TRUE(m_ui->Prompts().empty());
}

}  // namespace
