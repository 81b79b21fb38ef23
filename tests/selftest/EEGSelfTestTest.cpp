// The QX-EEG bench test against the emulated unit on its bench load: the three steps' tables,
// the lead-off position's three responding channels, a fault failing the step that measures it.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "emulator/amplifier/EmulatedEEG.h"
#include "qltBase/devices/eeg/EEGDevice.h"
#include "selftest/SelfTestSupport.h"

namespace {

using qlt::emu::EmulatedAmplifier;
using qlt::emu::EmulatedEEG;

constexpr const char* kStepPassed = " ********************  TEST PASSED    *****************\n";

using selftest_test::Count;

class EEGSelfTest : public selftest_test::SelfTestFixture<CqltEEGDevice, EmulatedEEG> {
 protected:
  CqltEEGDevice& StartOnBench() {
    CqltEEGDevice& d = Start(EmulatedEEG::ProductIdOf("QX-EEG"));
    m_unit->SetBenchLoad(true);
    return d;
  }
};

TEST_F(EEGSelfTest, HealthyUnitPassesAllThreeSteps) {
  CqltEEGDevice& d = StartOnBench();
  std::array<uint8_t, 65> before;
  std::memcpy(before.data(), d.m_frontEndImage, 65);
  Run();
  ASSERT_FALSE(m_steps.empty());
  EXPECT_EQ(m_steps.front(), "Testing QX-EEG \n ");

  const std::string shorted = StepWith("Max-Min value should be less than 3uV");
  EXPECT_EQ(shorted.rfind("Max-Min value should be less than 3uV. \nAll values in uV\nChannel\tADC_Ch\tMax\tMin\tMax-Min\n"
                          "1\tC1\t0\t0\t0 \t\t PASSED\n2\tC2\t",
                          0),
            0u)
      << shorted;
  EXPECT_EQ(Count(shorted, " \t\t PASSED\n"), 24u);
  EXPECT_TRUE(shorted.ends_with("24\tA1\t0\t0\t0 \t\t PASSED\n" + std::string(kStepPassed))) << shorted;

  const std::string signal = StepWith("Max-Min value expected = 3.75 mV");
  EXPECT_EQ(signal.rfind("Max-Min value expected = 3.75 mV\nAll values in mV\nChannel\tADC_Ch\tMean\tMax\tMin\tMax-Min\n", 0),
            0u);
  EXPECT_EQ(Count(signal, "\t1.875\t-1.875\t3.75 \t\t PASSED\n"), 24u) << signal;

  // Input position 3: the channels labelled B3, C3 and A3 carry the lead-off square of
  // +-30 uV; the other 21 stay flat.
  const std::string third = StepWith("Testing Channel 3.All values");
  EXPECT_EQ(third.rfind("Testing Channel 3.All values in uV\nChannel\tADC_Ch\tMean\tMax\tMin\tMax-Min\n1\tC1\t0\t0\t0\t0 \t\t "
                        "PASSED\n2\tC2\t0\t0\t0\t0 \t\t PASSED\n3\tB3\t",
                        0),
            0u)
      << third;
  EXPECT_EQ(Count(third, "\t29.996\t-29.996\t59.9921 \t\t PASSED\n"), 3u) << third;
  EXPECT_NE(third.find("\n5\tA3\t"), std::string::npos);
  EXPECT_EQ(Count(third, "\t0\t0\t0\t0 \t\t PASSED\n"), 21u);
  EXPECT_TRUE(third.ends_with(kStepPassed));
  EXPECT_NE(StepWith("Testing Channel 8.All values"), "");

  EXPECT_TRUE(m_steps.back().ends_with(std::string(kStepPassed) + "Congratulations!!!! Device Passed Test\n"))
      << m_steps.back();
  EXPECT_EQ(d.m_interSampleDelay, 400);
  EXPECT_EQ(d.m_channelMask, 0x00FFFFFFu);
  EXPECT_EQ(0, std::memcmp(before.data(), d.m_frontEndImage, 65));
  EXPECT_FALSE(d.m_usb.IsOpen());
  // Short, test signal, then one lead-off image per input position.
  const auto images = m_unit->Images();
  ASSERT_EQ(images.size(), 10u);
  EXPECT_EQ(images[0][5], 0x61);
  EXPECT_EQ(images[1][2], 0xD0);
  EXPECT_EQ(images[1][12], 0x65);
  EXPECT_EQ(images[9][4], 0x01);
  EXPECT_EQ(images[9][15], 0x80);
  const auto mask = m_unit->RequestsFor(0x01);
  ASSERT_FALSE(mask.empty());
  EXPECT_EQ(mask[0].value, 0x00FF);
  EXPECT_EQ(mask[0].index, 0xFFFF);
  // Every start finds the IN pipe empty: the test reads out what the unit held before it.
  for (const auto& entry : m_unit->WireLog()) {
    if (entry.starts_with("start")) {
      EXPECT_EQ(entry, "start (IN pipe empty)");
    }
  }
}

TEST_F(EEGSelfTest, FaultFailsTheStepThatMeasuresIt) {
  struct Case {
    const char* what;
    int input;  // 0-based
    EmulatedAmplifier::ChannelFault fault;
    double impedanceKohm;
    const char* step;     // the step whose table shows the failure
    const char* failing;  // the failing line's start
  };
  for (const Case c : {Case{"noisy input", 4, {0.0, 0.01, false}, 5.0, "less than 3uV", "\n5\tA3\t"},
                       Case{"dead input", 9, {0.0, 0.0, true}, 5.0, "expected = 3.75", "\n10\tA2\t0\t0\t0\t0\t\t\t FAILED\n"},
                       Case{"high electrode impedance", 2, {}, 20.0, "Testing Channel 3.All values", "\n3\tB3\t"}}) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    StartOnBench();
    m_unit->SetInputFault(c.input, c.fault);
    m_unit->SetImpedance(c.input, c.impedanceKohm);
    Run();
    const std::string step = StepWith(c.step);
    const size_t at = step.find(c.failing);
    ASSERT_NE(at, std::string::npos) << step;
    EXPECT_NE(step.find("\t\t\t FAILED\n", at), std::string::npos);
    EXPECT_EQ(step.find(kStepPassed), std::string::npos);
    EXPECT_TRUE(m_steps.back().ends_with("Device Failed Test\n")) << m_steps.back();
  }
}

// A healthy unit whose first capture of a step breaks off passes: the short attempt is
// reported and repeated, and the repeat measures every channel within its limits.
TEST_F(EEGSelfTest, ShortCaptureIsRepeatedWithoutFailingTheStep) {
  struct Case {
    const char* attemptText;
    const char* shortStep;
    const char* table;  // the table of the repeat
  };
  for (const Case c : {Case{"Testing Input shorted Noise :  This test takes 10 seconds.\n ",
                            "Testing Input shorted Noise :  This test takes 10 seconds.\n Capture incomplete: 1000 of "
                            "486400 bytes\n",
                            "Max-Min value should be less than 3uV"},
                       Case{"Testing Channel 2.", "Testing Channel 2.Capture incomplete: 1000 of 121600 bytes\n",
                            "Testing Channel 2.All values"}}) {
    SCOPED_TRACE(c.attemptText);
    TearDown();
    SetUp();
    StartOnBench();
    int announced = 0;
    CDevice::SetEventObserver([this, &c, &announced](const CDevice&, wxEventType, const std::string& text) {
      m_steps.push_back(text);
      if (text == c.attemptText && ++announced == 1) m_unit->PipeErrorAfter(1000);
    });
    Run();
    EXPECT_EQ(announced, 2);  // the short attempt is repeated
    EXPECT_NE(StepWith(c.shortStep), "");
    const std::string repeat = StepWith(c.table);
    EXPECT_EQ(Count(repeat, " PASSED\n"), 24u);
    EXPECT_TRUE(repeat.ends_with(kStepPassed)) << repeat;
    EXPECT_TRUE(m_steps.back().ends_with("Congratulations!!!! Device Passed Test\n")) << m_steps.back();
  }
}

// A failed attempt followed by a short capture: the step keeps the failure and the unit fails.
// The fault lasts for the first attempt only, so every other step passes.
TEST_F(EEGSelfTest, FailedAttemptThenShortCaptureFailsTheUnit) {
  struct Case {
    const char* what;
    int input;  // 0-based
    EmulatedAmplifier::ChannelFault fault;
    const char* attemptText;  // announced before each capture of the failing step
    const char* table;        // the failing step's table
  };
  for (const Case c : {Case{"noisy input", 4, {0.0, 0.01, false},
                            "Testing Input shorted Noise :  This test takes 10 seconds.\n ", "less than 3uV"},
                       Case{"dead input", 9, {0.0, 0.0, true}, "Starting... :  This test takes 10 seconds.\n ",
                            "expected = 3.75"}}) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    StartOnBench();
    OnAttempt(c.attemptText, [this, &c](int attempt) {
      m_unit->SetInputFault(c.input, attempt == 1 ? c.fault : EmulatedAmplifier::ChannelFault{});
      if (attempt == 2) m_unit->PipeErrorAfter(1000);
    });
    Run();
    EXPECT_EQ(m_attempts, 2);
    const std::string table = StepWith(c.table);
    EXPECT_NE(table.find("\t\t\t FAILED\n"), std::string::npos) << table;
    EXPECT_EQ(StepWith("Capture incomplete"), std::string(c.attemptText) + "Capture incomplete: 1000 of 486400 bytes\n");
    EXPECT_TRUE(m_steps.back().ends_with("Device Failed Test\n")) << m_steps.back();
  }
}

TEST_F(EEGSelfTest, LeadOffPositionWithoutACompleteCaptureFailsTheUnit) {
  StartOnBench();
  CDevice::SetEventObserver([this](const CDevice&, wxEventType, const std::string& text) {
    m_steps.push_back(text);
    if (text == "Testing Channel 5.") m_unit->PipeErrorAfter(1000);
  });
  Run();
  size_t shortAttempts = 0;
  for (const auto& step : m_steps) shortAttempts += step == "Testing Channel 5.Capture incomplete: 1000 of 121600 bytes\n";
  EXPECT_EQ(shortAttempts, 2u);
  EXPECT_TRUE(m_steps.back().ends_with("Device Failed Test\n")) << m_steps.back();
}

}  // namespace
