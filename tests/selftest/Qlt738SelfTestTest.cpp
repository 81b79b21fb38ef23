// The QLT738 bench test against the emulated unit: grounding plugs and test fixture as the
// operator attaches them, the offset trims, a noisy input, cancellation and the guard.
#include <gtest/gtest.h>

#include <string>

#include "emulator/qlt738/EmulatedQlt738.h"
#include "platform/ui/HeadlessUi.h"
#include "qltBase/devices/qlt738/Qlt738Device.h"
#include "qltBase/selftest/SelfTest.h"
#include "selftest/SelfTestSupport.h"

namespace {

using qlt::emu::EmulatedQlt738;
using qlt::ui::Answer;

class Qlt738SelfTest : public selftest_test::SelfTestFixture<CQlt738Device, EmulatedQlt738> {
 protected:
  // Grounding plugs on all ten inputs; the fixture replaces them when the input-output test
  // begins (the operator attaches it at the step prompt).
  void PlugsThenFixture() {
    m_unit->SetBioInputsGrounded(true);
    m_unit->SetGeneralInputsGrounded(true);
    CDevice::SetEventObserver([this](const CDevice&, wxEventType, const std::string& text) {
      m_steps.push_back(text);
      if (text == "LV DAC: Value = -10.0 V\n") m_unit->SetTestFixture(true);
    });
  }
  void Answers(std::initializer_list<Answer> answers) {
    for (Answer a : answers) m_ui->QueueAnswer(a);
  }
};

TEST_F(Qlt738SelfTest, HealthyUnitPassesNoiseAndInputOutputTests) {
  CQlt738Device& d = Start(EmulatedQlt738::kProductId);
  PlugsThenFixture();
  Answers({Answer::kNo, Answer::kYes, Answer::kYes});
  Run();
  const auto prompts = m_ui->Prompts(qlt::ui::ScriptedUi::Kind::kMessageBox);
  ASSERT_EQ(prompts.size(), 3u);
  EXPECT_EQ(prompts[0].buttons, qlt::ui::kYesNoCancel);
  EXPECT_EQ(prompts[0].caption, "Testing QX738");
  const std::string noise = StepWith("Channel\tMean");
  EXPECT_NE(noise.find("1\t0\t0\t0\t0\t0 : PASSED\n"), std::string::npos) << noise;
  EXPECT_EQ(noise.find("FAILED"), std::string::npos) << noise;
  EXPECT_NE(noise.find("\n10\t0\t0\t0\t0\t0 : PASSED\n"), std::string::npos) << noise;
  // At u = -5 the digital output 1 comes back as 8 through the fixture.
  EXPECT_NE(StepWith("\n-10:\t").find("1:8\t"), std::string::npos) << StepWith("\n-10:\t");
  EXPECT_EQ(m_steps.back(),
            "\nRESULT:\tPASS\tPASS\tPASS\tPASS\tPASS\tPASS\tPASS\tPASS\tPASS\tPASS\t\n"
            "Digital Input Output Tests: PASS\nCongratulations!!!! Device Passed Test\n");
  EXPECT_EQ(m_unit->LevelCode(), 0x7FFF);
  EXPECT_FALSE(d.m_usb.IsOpen());
}

TEST_F(Qlt738SelfTest, BothStepsSkippedPass) {
  Start(EmulatedQlt738::kProductId);
  Answers({Answer::kNo, Answer::kNo, Answer::kNo});
  Run();
  EXPECT_EQ(m_steps.back(), "Testing QX738 \n Congratulations!!!! Device Passed Test\n");
}

TEST_F(Qlt738SelfTest, UngroundedGeneralInputsFailTheOffsetNoiseStep) {
  Start(EmulatedQlt738::kProductId);
  m_unit->SetBioInputsGrounded(true);  // the general inputs carry their 1 V sines
  Answers({Answer::kNo, Answer::kYes, Answer::kNo});
  Run();
  const std::string noise = StepWith("Channel\tMean");
  EXPECT_NE(noise.find("2\t0\t0\t0\t0\t0 : PASSED\n3\t"), std::string::npos) << noise;
  EXPECT_NE(noise.find(": FAILED\n4\t"), std::string::npos) << noise;
  size_t attempts = 0;
  for (const auto& s : m_steps) attempts += s == "Analog Input: Offset Noise Test: Values are in mV\n";
  EXPECT_EQ(attempts, 2u);
  EXPECT_TRUE(m_steps.back().ends_with("Device Failed Test\n"));
}

TEST_F(Qlt738SelfTest, OffsetSettingStartsFromFortySixAndTrimsTheUnit) {
  Start(EmulatedQlt738::kProductId);
  m_unit->SetBioInputsGrounded(true);
  m_unit->SetBioOffsetTargets(60, 35);
  Answers({Answer::kYes, Answer::kNo, Answer::kNo});
  Run();
  EXPECT_EQ(m_steps.front(), "Setting Bio Channel Offsets \n ");
  EXPECT_EQ(StepWith("3.3Hz").rfind("3.3Hz Offset: old: 46, 46\t Mean = ", 0), 0u) << StepWith("3.3Hz");
  // The last stage's trims (DACs 4 and 12, copied to 0 and 8) reach the targets within the
  // measurement's dead band of one step.
  int last[16] = {};
  for (const auto& r : m_unit->RequestsFor(0x0F)) last[r.index & 15] = r.value;
  EXPECT_NEAR(last[4], 60, 1);
  EXPECT_NEAR(last[12], 35, 1);
  EXPECT_EQ(last[0], last[4]);
  EXPECT_EQ(last[8], last[12]);
  EXPECT_TRUE(m_steps.back().ends_with("Congratulations!!!! Device Passed Test\n"));
}

TEST_F(Qlt738SelfTest, HeadlessCancelsAtTheEntryPromptAndStreamingIsRefused) {
  CQlt738Device& d = Start(EmulatedQlt738::kProductId);
  qlt::ui::SetUi(std::make_shared<qlt::ui::HeadlessUi>());
  Run();
  EXPECT_EQ(m_steps, std::vector<std::string>{CSelfTest::kCancelled});
  ASSERT_EQ(m_unit->RequestCount(), 1u);  // the LV DAC to 0x8000 only
  EXPECT_EQ(m_unit->Requests()[0].value, 0x8000);

  StartStreaming();
  Run();
  d.m_usb.Stop();
  EXPECT_EQ(m_steps, std::vector<std::string>{CSelfTest::kRefusedStreaming});
}

}  // namespace
