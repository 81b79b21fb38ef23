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

// Drives the ZA610B driver against the emulated QLT610 through the shared self-test fixture.
class Qlt610SelfTest : public selftest_test::SelfTestFixture<CQlt610Device, EmulatedQlt610> {};

TEST_F(Qlt610SelfTest, YesReportsThePassAndSendsNothing) {
  CQlt610Device& d = Start(EmulatedQlt610::kProductId610);
  // Answers are consumed in order by the scripted UI, one per prompt.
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
  // The ZA610B test only asks the operator, so a pass must send no requests to the unit.
  EXPECT_EQ(m_unit->RequestCount(), 0u);
  EXPECT_FALSE(d.m_usb.IsOpen());
}

// Both a No answer and a host with no UI end the test as cancelled at the first prompt.
TEST_F(Qlt610SelfTest, HeadlessHostAndNoStopAtTheFirstPromptAsCancelled) {
  CQlt610Device& d = Start(EmulatedQlt610::kProductId610);
  m_ui->QueueAnswer(Answer::kNo);
  Run();
  EXPECT_EQ(m_steps, std::vector<std::string>{CSelfTest::kCancelled});

  qlt::ui::SetUi(std::make_shared<qlt::ui::HeadlessUi>());
  // Clearing the status first shows that this second run set the cancelled text itself.
  d.m_statusText.clear();
  Run();
  EXPECT_EQ(d.m_statusText, CSelfTest::kCancelled);
  EXPECT_EQ(m_unit->RequestCount(), 0u);
}

// The refusal comes before any prompt, so the operator is never asked.
TEST_F(Qlt610SelfTest, RefusesWhileStreaming) {
  CQlt610Device& d = Start(EmulatedQlt610::kProductId610);
  StartStreaming();
  Run();
  // Streaming is stopped only after Run, so it is active for the whole self-test.
  d.m_usb.Stop();
  EXPECT_EQ(m_steps, std::vector<std::string>{CSelfTest::kRefusedStreaming});
  EXPECT_TRUE(m_ui->Prompts().empty());
}

}  // namespace

namespace {

// The ZA610Z variant uses the same emulator, started with its own product id.
class Qlt610ZSelfTest : public selftest_test::SelfTestFixture<CQlt610ZDevice, EmulatedQlt610> {};

TEST_F(Qlt610ZSelfTest, ShortedInputPassesTheNoiseStep) {
  CQlt610ZDevice& d = Start(EmulatedQlt610::kProductId610Z);
  m_unit->SetInputShorted(true);
  m_ui->QueueAnswer(Answer::kYes);
  m_ui->QueueAnswer(Answer::kNo);  // no stimulator wiring: the test ends after the noise report
  Run();
  // At least four steps must exist before m_steps[0] is indexed.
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
  // These are the first input-mode requests, sent for the noise step, and they are checked as
  // logged.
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
  // A failing first attempt is repeated once, so the step is announced twice.
  EXPECT_EQ(attempts, 2u);
  EXPECT_NE(StepWith("All values in uV").find("FAILED\t mean < 20; Diff < 10\n"), std::string::npos)
      << StepWith("All values in uV");
}

TEST_F(Qlt610ZSelfTest, HeadlessCancelsAfterTheInputModeAndStreamingIsRefused) {
  CQlt610ZDevice& d = Start(EmulatedQlt610::kProductId610Z);
  qlt::ui::SetUi(std::make_shared<qlt::ui::HeadlessUi>());
  Run();
  EXPECT_EQ(m_steps, std::vector<std::string>{CSelfTest::kCancelled});
  // Exactly one request reaches the unit: the input-mode request is sent before the first prompt
  // cancels the test.
  ASSERT_EQ(m_unit->RequestCount(), 1u);
  EXPECT_EQ(m_unit->Requests()[0].request, 0x0B);

  StartStreaming();
  Run();
  d.m_usb.Stop();
  // The second run's steps consist of the refusal alone.
  EXPECT_EQ(m_steps, std::vector<std::string>{CSelfTest::kRefusedStreaming});
}

// The full run on the bench: shorting plugs for the noise step, then (when the filter step
// begins) the stimulator wired to the input, or left unwired, for the high-pass filters and
// the gain ranges.
TEST_F(Qlt610ZSelfTest, FilterAndGainStepsWithTheStimulatorWiredOrNot) {
  // Each case tears down and rebuilds the fixture so the two runs share no unit state.
  for (const bool wired : {true, false}) {
    SCOPED_TRACE(wired ? "wired" : "not wired");
    TearDown();
    SetUp();
    Start(EmulatedQlt610::kProductId610Z);
    m_unit->SetInputShorted(true);
    // The observer flips the unit's inputs when the filter step is announced. The noise step
    // therefore sees shorting plugs, and the filter and gain steps see the stimulator either wired
    // or not.
    CDevice::SetEventObserver([this, wired](const CDevice&, wxEventType, const std::string& text) {
      m_steps.push_back(text);
      if (text.starts_with("\nTesting \tHigh Pass Filters")) {
        m_unit->SetInputShorted(false);
        m_unit->SetStimulatorWired(wired);
      }
    });
    // The first Yes starts the test and the second continues past the noise report into the filter
    // and gain steps.
    m_ui->QueueAnswer(Answer::kYes);
    m_ui->QueueAnswer(Answer::kYes);
    Run();
    const std::string slow = StepWith("0.5Hz\t");
    const std::string gains = m_steps.back();
    if (wired) {
      EXPECT_EQ(slow,
                "\nTesting \tHigh Pass Filters \n Values in mV\nFilter\tFilter Droop\tMax\tMin\tMax-Min\n"
                "0.05Hz\t16.0643\t0\t-20.1309\t20.1309\t PASSED\n0.5Hz\t3.58278\t0\t-20.0836\t20.0836\t PASSED\n");
      // The faster filters' rows each replace the report; their droop is a count of samples.
      EXPECT_EQ(StepWith("5Hz\t320\t"), "5Hz\t320\t0\t-19.4946\t19.4946\t PASSED\n");
      EXPECT_EQ(StepWith("30Hz\t"), "30Hz\t55\t0\t-17.5491\t17.5491\t PASSED\n");
      EXPECT_EQ(StepWith("100Hz\t"), "100Hz\t18\t0\t-14.3936\t14.3936\t PASSED\n");
      EXPECT_EQ(gains,
                "\nTesting \tGain Stages\n Values in mV\nRange\tInput\t Output\n25mV\t2.0\t2.13547\t PASSED\n"
                "10mV\t2.0\t2.13501\t PASSED\n5mV\t2.0\t2.13501\t PASSED\n2.5mV\t2.0\t2.13501\t PASSED\n"
                "1mV\t0.6\t0.610016\t PASSED\n0.5mV\t0.6\t0.5\t PASSED\nCongratulations!!!! Device Passed Test\n");
    } else {
      EXPECT_NE(slow.find("0.5Hz\t"), std::string::npos);
      EXPECT_NE(slow.find("FAILED\t Filter droop 3-5; Diff 18-22\n"), std::string::npos) << slow;
      // With nothing wired, each of the six gain ranges fails.
      EXPECT_EQ(selftest_test::Count(gains, "\t FAILED\n"), 6u) << gains;
      EXPECT_TRUE(gains.ends_with("Device Failed Test\n")) << gains;
    }
    // One stimulator packet before each of the 11 captures: the pulse of 0x8041, then 0x8006
    // for the 25 mV to 2.5 mV ranges and 0x8001 for the 1 mV and 0.5 mV ranges.
    const auto packets = m_unit->Packets();
    // Eleven packets are expected: five high-pass filters plus six gain ranges.
    ASSERT_EQ(packets.size(), 11u);
    std::vector<uint16_t> levels;
    for (const auto& p : packets) levels.push_back(p.firstLevel);
    EXPECT_EQ(levels, (std::vector<uint16_t>{0x8041, 0x8041, 0x8041, 0x8041, 0x8041, 0x8006, 0x8006, 0x8006, 0x8006,
                                             0x8001, 0x8001}));
    std::vector<uint16_t> modes;
    for (const auto& r : m_unit->RequestsFor(0x0B)) modes.push_back(r.index);
    // Only the last eleven input-mode requests are compared, one per capture, because earlier ones
    // belong to the noise step.
    EXPECT_EQ(std::vector<uint16_t>(modes.end() - 11, modes.end()),
              (std::vector<uint16_t>{0x04, 0x24, 0x64, 0xA4, 0xE4, 0x08, 0x0C, 0x10, 0x14, 0x18, 0x1C}));
  }
}

}  // namespace
