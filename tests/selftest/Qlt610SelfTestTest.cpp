// The QLT610's prompt-only bench test: the operator's answer, the headless host and the
// guard.
#include <gtest/gtest.h>

#include "emulator/qlt610/EmulatedQlt610.h"
#include "platform/ui/HeadlessUi.h"
#include "qltBase/devices/qlt610/Qlt610Device.h"
#include "qltBase/devices/qlt610/Qlt610ZDevice.h"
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

namespace {

class Qlt610ZSelfTest : public selftest_test::SelfTestFixture<CQlt610ZDevice, EmulatedQlt610> {};

TEST_F(Qlt610ZSelfTest, ShortedInputPassesTheNoiseStep) {
  CQlt610ZDevice& d = Start(EmulatedQlt610::kProductId610Z);
  m_unit->SetInputShorted(true);
  m_ui->QueueAnswer(Answer::kYes);
  m_ui->QueueAnswer(Answer::kNo);  // no stimulator wiring: the test ends after the noise report
  Run();
  ASSERT_GE(m_steps.size(), 4u);
  EXPECT_EQ(m_steps[0], "Testing \tZA610Z \n SN \t" + d.GetInstanceName() + " \n ");
  const std::string noise = StepWith("All values in uV");
  EXPECT_EQ(noise.rfind("All values in uV\nSpeed\tMean\tMax\tMin\tMax-Min\n10K sampling\t", 0), 0u) << noise;
  EXPECT_EQ(noise.find("FAILED"), std::string::npos) << noise;
  EXPECT_TRUE(noise.ends_with("\t PASSED\n")) << noise;
  size_t attempts = 0;
  for (const auto& s : m_steps) attempts += s == "Testing \tInput shorted Noise \n ";
  EXPECT_EQ(attempts, 1u);  // a passing first attempt is not repeated
  EXPECT_EQ(m_steps.back(), noise + CSelfTest::kCancelled);  // no verdict
  const auto mode = m_unit->RequestsFor(0x0B);
  ASSERT_GE(mode.size(), 2u);
  EXPECT_EQ(mode[0].index, 0x7C);
  EXPECT_EQ(mode[1].index, 0x3C);
  EXPECT_EQ(m_unit->RequestsFor(0x02)[0].index, 0xFFED);
}

TEST_F(Qlt610ZSelfTest, OpenInputFailsTheNoiseStepTwice) {
  Start(EmulatedQlt610::kProductId610Z);  // no plugs: the input carries its 20 uV sine
  m_ui->QueueAnswer(Answer::kYes);
  m_ui->QueueAnswer(Answer::kNo);
  Run();
  size_t attempts = 0;
  for (const auto& s : m_steps) attempts += s == "Testing \tInput shorted Noise \n ";
  EXPECT_EQ(attempts, 2u);
  EXPECT_NE(StepWith("All values in uV").find("FAILED\t mean < 20; Diff < 10\n"), std::string::npos)
      << StepWith("All values in uV");
}

TEST_F(Qlt610ZSelfTest, HeadlessCancelsAfterTheInputModeAndStreamingIsRefused) {
  CQlt610ZDevice& d = Start(EmulatedQlt610::kProductId610Z);
  qlt::ui::SetUi(std::make_shared<qlt::ui::HeadlessUi>());
  Run();
  EXPECT_EQ(m_steps, std::vector<std::string>{CSelfTest::kCancelled});
  ASSERT_EQ(m_unit->RequestCount(), 1u);
  EXPECT_EQ(m_unit->Requests()[0].request, 0x0B);

  StartStreaming();
  Run();
  d.m_usb.Stop();
  EXPECT_EQ(m_steps, std::vector<std::string>{CSelfTest::kRefusedStreaming});
}

}  // namespace
