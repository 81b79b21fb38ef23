// The amplifier bench tests against emulated QX-T4N-family, QX-ECG12-family, neonatal and
// Corpella units: the
// report of a healthy unit, a faulty channel failing the step that measures it, a short
// capture, the refusal while streaming, and what the test leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "emulator/amplifier/EmulatedCorpella.h"
#include "emulator/amplifier/EmulatedECG12.h"
#include "emulator/amplifier/EmulatedNeonatalMouse.h"
#include "emulator/amplifier/EmulatedT4N.h"
#include "qltBase/devices/corpella/CorpellaDevice.h"
#include "qltBase/devices/ecg12/ECG12Device.h"
#include "qltBase/devices/neonatal/NeonatalMouseDevice.h"
#include "qltBase/devices/t4n/T4NDevice.h"
#include "qltBase/selftest/SelfTest.h"
#include "selftest/SelfTestSupport.h"

namespace {

using qlt::emu::EmulatedAmplifier;
using qlt::emu::EmulatedCorpella;
using qlt::emu::EmulatedECG12;
using qlt::emu::EmulatedT4N;

constexpr const char* kTable = "All values in mV\nChannel\tMean\tMax\tMin\tMax-Min\tStdDev\n";

using selftest_test::Count;

class T4NSelfTest : public selftest_test::SelfTestFixture<CqltT4NDevice, EmulatedT4N> {};
class ECG12SelfTest : public selftest_test::SelfTestFixture<CqltECG12Device, EmulatedECG12> {};

struct T4NCase {
  const char* model;
  const char* heading;
  int lines;
};

TEST_F(T4NSelfTest, HealthyUnitsPassWithTheirHeadingAndChannelCount) {
  for (const T4NCase c : {T4NCase{"QX-T4N", "Testing QX-T4N \n ", 4}, T4NCase{"QX-ECG6", "Testing QX-ECG6 \n ", 2},
                          T4NCase{"QX-BIO8v2", "Testing QX-BIO8 \n ", 8}, T4NCase{"QX-GSR", "Testing QX-T4N \n ", 4}}) {
    SCOPED_TRACE(c.model);
    TearDown();
    SetUp();
    CqltT4NDevice& d = Start(EmulatedT4N::ProductIdOf(c.model));
    std::array<uint8_t, 65> before;
    std::memcpy(before.data(), d.m_frontEndImage, 65);
    Run();
    // Heading with the serial line, the shorted-input table, the test-signal table, verdict.
    ASSERT_FALSE(m_steps.empty());
    EXPECT_EQ(m_steps.front(), std::string(c.heading) + "SN \t" + d.GetInstanceName() + " \n ");
    const std::string& last = m_steps.back();
    EXPECT_EQ(last.rfind(kTable, 0), 0u) << last;
    EXPECT_EQ(Count(last, "PASSED\n"), size_t(c.lines)) << last;
    EXPECT_EQ(Count(last, "FAILED"), 0u) << last;
    EXPECT_TRUE(last.ends_with("\nCongratulations!!!! Device Passed Test\n")) << last;
    // One attempt per step: heading, attempt, table, test-signal intro, attempt, table, verdict.
    EXPECT_EQ(m_steps.size(), 7u);
    // The image in memory is as before; the unit got the short, then the test signal.
    EXPECT_EQ(0, std::memcmp(before.data(), d.m_frontEndImage, 65));
    const auto images = m_unit->Images();
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[0][5], 0x61);
    EXPECT_EQ(images[1][2], 0x30);
    EXPECT_EQ(images[1][12], 0x65);
    EXPECT_EQ(d.m_interSampleDelay, 200);
    EXPECT_FALSE(d.m_usb.IsOpen());
    EXPECT_FALSE(m_unit->Sampling());
    const auto channels = m_unit->RequestsFor(0x01);
    ASSERT_EQ(channels.size(), 2u);
    EXPECT_EQ(channels[0].value, 200);
    EXPECT_EQ(channels[0].index, 0x00FF);
    EXPECT_EQ(channels[0].length, 8);
  }
}

TEST_F(T4NSelfTest, SensorInputOfTheT4NSitsNearTheTopOfItsSpan) {
  Start(EmulatedT4N::ProductIdOf("QX-T4N"));
  Run();
  const std::string shorted = StepWith("1\t199.994");
  EXPECT_NE(shorted.find("1\t199.994\t199.994\t199.994\t0\t0\t PASSED\n2\t0\t0\t0\t0\t0\t PASSED\n"),
            std::string::npos)
      << shorted;
  // In the test-signal table channel 1 passes flat, with its own line format.
  EXPECT_NE(m_steps.back().find("1\t199.994\t199.994\t199.994\t0\t0 \t PASSED\n"), std::string::npos)
      << m_steps.back();
}

TEST_F(T4NSelfTest, FaultyChannelFailsTheStepThatMeasuresIt) {
  struct Case {
    const char* what;
    int channel;
    EmulatedAmplifier::ChannelFault fault;
    const char* failedStepLine;  // the failing line's start and end
  };
  for (const Case c : {Case{"noisy input", 2, {0.0, 0.1, false}, "3\t"},
                       Case{"offset out of limit", 0, {1.5, 0.0, false}, "2\t"},
                       Case{"dead channel", 1, {0.0, 0.0, true}, "2\t"}}) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    Start(EmulatedT4N::ProductIdOf("QX-BIO4v2"));
    m_unit->SetChannelFault(c.channel, c.fault);
    Run();
    const std::string& last = m_steps.back();
    EXPECT_TRUE(last.ends_with("Device Failed Test\n")) << last;
    // The shorted-input step fails the noisy and offset channels (both attempts run); the
    // dead channel passes it and fails the test signal.
    const std::string line = std::string(c.failedStepLine);
    if (c.fault.dead) {
      EXPECT_EQ(Count(StepWith("\t FAILED\n"), "FAILED"), 0u);
      EXPECT_NE(last.find("\n2\t0\t0\t0\t0\t0: FAILED\n"), std::string::npos) << last;
    } else {
      const std::string shorted = StepWith("\t FAILED\n");
      EXPECT_EQ(Count(shorted, "\t FAILED\n"), 1u) << shorted;
      EXPECT_NE(shorted.find("\n" + line), std::string::npos);
      size_t attempts = 0;
      for (const auto& s : m_steps) attempts += s == "Testing Input shorted Noise \n ";
      EXPECT_EQ(attempts, 2u);
    }
  }
}

TEST_F(T4NSelfTest, ShortCaptureIsAReportedFailedAttempt) {
  Start(EmulatedT4N::ProductIdOf("QX-BIO4v2"));
  // The first capture breaks off after 1000 bytes; the second attempt reads a whole one.
  m_unit->PipeErrorAfter(1000);
  Run();
  const std::string shortStep = StepWith("Capture incomplete");
  EXPECT_EQ(shortStep, "Testing Input shorted Noise \n Capture incomplete: 1000 of 89600 bytes\n");
  EXPECT_EQ(Count(StepWith(kTable), "PASSED"), 4u);
  EXPECT_TRUE(m_steps.back().ends_with("Congratulations!!!! Device Passed Test\n"));
}

TEST_F(T4NSelfTest, ShortCapturesInBothAttemptsFailTheUnit) {
  Start(EmulatedT4N::ProductIdOf("QX-BIO4v2"));
  // Every capture of the shorted-input step breaks off after 1000 bytes.
  CDevice::SetEventObserver([this](const CDevice&, wxEventType, const std::string& text) {
    m_steps.push_back(text);
    if (text == "Testing Input shorted Noise \n ") m_unit->PipeErrorAfter(1000);
  });
  Run();
  size_t shortAttempts = 0;
  for (const auto& step : m_steps) shortAttempts += step.ends_with("Capture incomplete: 1000 of 89600 bytes\n");
  EXPECT_EQ(shortAttempts, 2u);
  EXPECT_EQ(StepWith(" : PASSED\n").rfind(kTable, 0), 0u);  // the test-signal table
  EXPECT_TRUE(m_steps.back().ends_with("Device Failed Test\n")) << m_steps.back();
}

// A failed attempt followed by a short capture: the short capture measured nothing, so the
// step keeps the failure and the unit fails. The fault lasts for the first attempt only.
TEST_F(T4NSelfTest, FailedAttemptThenShortCaptureFailsTheUnit) {
  struct Case {
    const char* what;
    int channel;  // 0-based
    EmulatedAmplifier::ChannelFault fault;
    const char* attemptText;  // announced before each capture of the failing step
  };
  for (const Case c : {Case{"offset in the shorted-input step", 0, {1.5, 0.0, false}, "Testing Input shorted Noise \n "},
                       Case{"dead channel in the test-signal step", 1, {0.0, 0.0, true}, "Starting... \n "}}) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    Start(EmulatedT4N::ProductIdOf("QX-BIO4v2"));
    OnAttempt(c.attemptText, [this, &c](int attempt) {
      m_unit->SetChannelFault(c.channel, attempt == 1 ? c.fault : EmulatedAmplifier::ChannelFault{});
      if (attempt == 2) m_unit->PipeErrorAfter(1000);
    });
    Run();
    EXPECT_EQ(m_attempts, 2);
    EXPECT_NE(StepWith("FAILED\n"), "");
    EXPECT_EQ(StepWith("Capture incomplete"), std::string(c.attemptText) + "Capture incomplete: 1000 of 89600 bytes\n");
    EXPECT_TRUE(m_steps.back().ends_with("Device Failed Test\n")) << m_steps.back();
  }
}

TEST_F(T4NSelfTest, RefusesWhileStreamingAndStaysSilentForAGoneUnit) {
  CqltT4NDevice& d = Start(EmulatedT4N::ProductIdOf("QX-T4N"));
  StartStreaming();
  Run();
  d.m_usb.Stop();
  EXPECT_EQ(m_steps, std::vector<std::string>{CSelfTest::kRefusedStreaming});
  EXPECT_EQ(d.m_statusText, CSelfTest::kRefusedStreaming);
  EXPECT_TRUE(m_unit->BulkOut().empty());

  // A unit unplugged while its link is closed: the guard's reopen finds nothing.
  d.m_statusText = "before";
  d.m_usb.CloseUsbDev();
  m_unit->Unplug();
  Run();
  EXPECT_TRUE(m_steps.empty());
  EXPECT_EQ(d.m_statusText, "before");
}

TEST_F(ECG12SelfTest, HealthyUnitsPassWithTheirHeadingAndChannelCount) {
  for (const T4NCase c : {T4NCase{"QX-ECG12", "Testing QX-ECG12 \n ", 8}, T4NCase{"QX-BIO4", "Testing QX-BIO4 \n ", 4}}) {
    SCOPED_TRACE(c.model);
    TearDown();
    SetUp();
    CqltECG12Device& d = Start(EmulatedECG12::ProductIdOf(c.model));
    Run();
    ASSERT_FALSE(m_steps.empty());
    EXPECT_EQ(m_steps.front(), c.heading);  // no serial line
    const std::string& last = m_steps.back();
    EXPECT_EQ(last.rfind(kTable, 0), 0u) << last;
    EXPECT_EQ(Count(last, " : PASSED\n"), size_t(c.lines)) << last;
    EXPECT_TRUE(last.ends_with("Congratulations!!!! Device Passed Test\n")) << last;
    EXPECT_EQ(m_steps.size(), 7u);
    EXPECT_EQ(d.m_interSampleDelay, 56);
    const auto timer = m_unit->RequestsFor(0x02);
    ASSERT_EQ(timer.size(), 2u);
    EXPECT_EQ(timer[0].index, 56);
    EXPECT_EQ(timer[0].length, 0);
    EXPECT_FALSE(d.m_usb.IsOpen());
  }
}

TEST_F(ECG12SelfTest, NoisyInputFailsTheShortedStepButAnOffsetDoesNot) {
  Start(EmulatedECG12::ProductIdOf("QX-ECG12"));
  m_unit->SetChannelFault(4, {25.0, 0.0, false});  // offset: printed, not limited
  m_unit->SetChannelFault(6, {0.0, 0.05, false});
  Run();
  const std::string shorted = StepWith("FAILED");
  EXPECT_EQ(Count(shorted, ": FAILED\n"), 1u) << shorted;
  EXPECT_NE(shorted.find("\n7\t"), std::string::npos);
  EXPECT_NE(shorted.find("\n5\t24.99"), std::string::npos) << shorted;
  EXPECT_TRUE(m_steps.back().ends_with("Device Failed Test\n"));
}

// A capture that breaks off measures nothing: it uses up its attempt, is reported, and leaves
// the step's flag as it was. A healthy unit whose first capture of a step is short passes on
// the repeat; a step with no complete capture fails.
TEST_F(ECG12SelfTest, ShortCaptureIsRepeatedWithoutFailingTheStep) {
  struct Case {
    const char* what;
    const char* attemptText;  // the step whose captures break off
    int shortCaptures;        // how many of its attempts break off
    bool passes;
  };
  for (const Case c : {Case{"first shorted-input capture short", "Testing Input shorted Noise \n ", 1, true},
                       Case{"first test-signal capture short", "Starting... \n ", 1, true},
                       Case{"both shorted-input captures short", "Testing Input shorted Noise \n ", 2, false}}) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    Start(EmulatedECG12::ProductIdOf("QX-ECG12"));
    int announced = 0;
    CDevice::SetEventObserver([this, &c, &announced](const CDevice&, wxEventType, const std::string& text) {
      m_steps.push_back(text);
      if (text == c.attemptText && ++announced <= c.shortCaptures) m_unit->PipeErrorAfter(1000);
    });
    Run();
    EXPECT_EQ(announced, 2);  // the short attempt is repeated
    size_t shortAttempts = 0;
    for (const auto& step : m_steps)
      shortAttempts += step == std::string(c.attemptText) + "Capture incomplete: 1000 of 166400 bytes\n";
    EXPECT_EQ(shortAttempts, size_t(c.shortCaptures));
    EXPECT_EQ(Count(StepWith("FAILED"), "FAILED"), 0u);  // no channel was out of its limits
    EXPECT_TRUE(m_steps.back().ends_with(c.passes ? "Congratulations!!!! Device Passed Test\n" : "Device Failed Test\n"))
        << m_steps.back();
  }
}

// Both units report four channels under one heading; their 32-bit words read as the front
// end's conversions (a shorted input at 0 mV, the test signal 2 mV peak to peak).
template <class Driver, class Unit>
class FourChannelSelfTest : public selftest_test::SelfTestFixture<Driver, Unit> {
 protected:
  void ExpectHealthyReport(CAmplifierDevice& d) {
    std::array<uint8_t, 65> before;
    std::memcpy(before.data(), d.m_frontEndImage, 65);
    this->Run();
    const auto& steps = this->m_steps;
    ASSERT_EQ(steps.size(), 7u);
    EXPECT_EQ(steps.front(), "Testing Corpella \n SN \t" + d.GetInstanceName() + " \n ");
    EXPECT_EQ(this->StepWith("\t PASSED\n"), std::string(kTable) + "1\t0\t0\t0\t0\t0\t PASSED\n2\t0\t0\t0\t0\t0\t PASSED\n"
                                                 "3\t0\t0\t0\t0\t0\t PASSED\n4\t0\t0\t0\t0\t0\t PASSED\n");
    const std::string& last = steps.back();
    EXPECT_EQ(Count(last, "\t-1.00002\t2.00002\t0.999883 : PASSED\n"), 4u) << last;  // +-1 mV
    EXPECT_EQ(Count(last, "\n"), 7u) << last;  // heading, four lines, verdict
    EXPECT_TRUE(last.ends_with("Congratulations!!!! Device Passed Test\n")) << last;
    EXPECT_EQ(0, std::memcmp(before.data(), d.m_frontEndImage, 65));
    EXPECT_EQ(d.m_interSampleDelay, 200);
    EXPECT_FALSE(d.m_usb.IsOpen());
  }
};
class NeonatalSelfTest : public FourChannelSelfTest<CqltNeonatalMouseDevice, qlt::emu::EmulatedNeonatalMouse> {};
class CorpellaSelfTest : public FourChannelSelfTest<CqltCorpellaDevice, EmulatedCorpella> {};

TEST_F(NeonatalSelfTest, HealthyUnitPassesUnderTheSharedHeading) {
  CqltNeonatalMouseDevice& d = Start(qlt::emu::EmulatedNeonatalMouse::ProductIdOf("NeoNatal Mouse"));
  ExpectHealthyReport(d);
  const auto channels = m_unit->RequestsFor(0x01);
  ASSERT_EQ(channels.size(), 2u);
  EXPECT_EQ(channels[0].value, 200);
  EXPECT_EQ(channels[0].index, 0x00FF);
  EXPECT_EQ(m_unit->WordsPerScan(), 8u);
}

TEST_F(CorpellaSelfTest, HealthyUnitPassesUnderTheSharedHeading) {
  CqltCorpellaDevice& d = Start(EmulatedCorpella::kProductId);
  ExpectHealthyReport(d);
}

TEST_F(CorpellaSelfTest, FailingAttemptIsMeasuredAgainAndAnOffsetFailsTheUnit) {
  Start(EmulatedCorpella::kProductId);
  // The first test-signal attempt reads channel 3 at 2.06 mV peak to peak; the second is clean.
  int attempts = 0;
  CDevice::SetEventObserver([this, &attempts](const CDevice&, wxEventType, const std::string& text) {
    m_steps.push_back(text);
    if (text == "Starting... \n ") m_unit->SetChannelFault(2, {0.0, ++attempts == 1 ? 0.06 : 0.0, false});
  });
  Run();
  EXPECT_EQ(attempts, 2);
  EXPECT_NE(StepWith(": FAILED\n").find("\n3\t"), std::string::npos) << StepWith(": FAILED\n");
  EXPECT_TRUE(m_steps.back().ends_with("Congratulations!!!! Device Passed Test\n")) << m_steps.back();

  CDevice::SetEventObserver([this](const CDevice&, wxEventType, const std::string& text) { m_steps.push_back(text); });
  m_unit->SetChannelFault(1, {1.5, 0.0, false});  // offset out of limit
  Run();
  const std::string shorted = StepWith("\t FAILED\n");
  EXPECT_EQ(Count(shorted, "\t FAILED\n"), 1u) << shorted;
  EXPECT_NE(shorted.find("\n2\t1.49999\t"), std::string::npos) << shorted;
  EXPECT_TRUE(m_steps.back().ends_with("Device Failed Test\n")) << m_steps.back();
}

}  // namespace
