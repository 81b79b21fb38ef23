/*
 * Runs the two-step bench test that a family's plan describes. RunAmplifierSelfTest saves the
 * image bytes and writes the image with every channel set to the shorted code, then again with
 * Config2 changed and the test-signal code. After each write it runs one step built by PlanStep,
 * and both step results make the verdict. PlanStep's start, stop and line callbacks hold
 * references to the CSelfTest and the plan, so a step is valid only while both exist.
 */
#include "qltBase/selftest/AmplifierSelfTest.h"

#include <cstring>

#include "qltBase/devices/amplifier/AmplifierDevice.h"
#include "util/Text.h"

namespace {

using R = FrontEndRegisterImage;
using Step = AmplifierSelfTestPlan::Step;

// Scale handed to ChannelStats for every channel; the table heading gives the results in mV.
constexpr double kSpanMv = 400.0;
constexpr uint8_t kChannelShorted = 0x61;
constexpr uint8_t kChannelTestSignal = 0x65;
constexpr uint8_t kConfig2TestSignal = 0x30;
constexpr const char* kTableHeading = "All values in mV\nChannel\tMean\tMax\tMin\tMax-Min\tStdDev\n";

void SetChannels(FrontEndRegisterImage image, uint8_t value) {
  for (uint8_t n = 0; n < R::kChannels; ++n) image.Set(static_cast<uint8_t>(R::kCh1Set + n), value);
}

AmplifierStep PlanStep(CSelfTest& t, const AmplifierSelfTestPlan& plan, Step which) {
  AmplifierStep step;
  step.attemptText = which == Step::kShorted ? "Testing Input shorted Noise \n " : "Starting... \n ";
  step.table = kTableHeading;
  step.flagPerAttempt = plan.flagPerAttempt;
  // Only the test-signal step can end after one complete failing capture, and only when the plan
  // sets testSignalOnce; the shorted step gets its second attempt instead.
  step.endAfterComplete = which == Step::kTestSignal && plan.testSignalOnce;
  step.start = [&t, &plan] {
    for (const auto& r : plan.start) t.Request(r.request, r.value, r.index, plan.requestLength);
  };
  step.stop = [&t, &plan] { t.Request(plan.stop.request, plan.stop.value, plan.stop.index, plan.requestLength); };
  step.captureBytes = plan.captureBytes;
  step.channels = plan.channels;
  step.line = [&t, &plan, which](int ch, bool& passed) {
    const CSelfTest::Stats s =
        t.ChannelStats(plan.firstWord + size_t(ch - 1), plan.wordsPerScan, plan.scans, kSpanMv, plan.words);
    const bool ok = plan.passes(which, ch, s);
    if (!ok) passed = false;
    // The plan's format must take the channel as an int, then mean, max, min, max-min and standard
    // deviation as doubles, in that order.
    return qlt::FormatC(plan.line(which, ch, ok), ch, s.mean, s.max, s.min, s.maxMin, s.stdDev);
  };
  return step;
}

}  // namespace

bool RunAmplifierStep(CSelfTest& t, const AmplifierStep& step, bool flag) {
  bool evaluated = false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    step.start();
    t.SetStatus(step.attemptText);
    t.Announce(100);
    const bool complete = t.Capture(step.captureBytes);
    step.stop();
    // A short capture measured nothing: it uses up its attempt (the frame reported it) and
    // leaves the flag as the last complete capture left it. Only a complete capture sets the
    // flag afresh (where each attempt judges on its own) or clears it.
    if (complete) {
      evaluated = true;
      if (step.flagPerAttempt) flag = true;
      if (step.appendTable)
        t.Append(step.table);
      else
        t.SetStatus(step.table);
      for (int ch = 1; ch <= step.channels; ++ch) t.Append(step.line(ch, flag));
      if (flag && step.closing != nullptr) t.Append(step.closing);
    }
    t.Announce(100);
    // A short capture, or a failing complete one that does not end the step, leads to another
    // attempt while one is left.
    if (complete && (flag || step.endAfterComplete)) break;
  }
  // A step none of whose captures was complete has measured nothing and cannot pass.
  return flag && evaluated;
}

int RunAmplifierSelfTest(CAmplifierDevice& unit, const AmplifierSelfTestPlan& plan) {
  CSelfTest t(unit);
  if (!t.Begin()) return 0;

  FrontEndRegisterImage image = unit.Image();
  uint8_t saved[R::kStoredBytes];
  // Keeps the stored bytes so they can be copied back after the test; only the first kSentBytes
  // are ever written to the unit.
  std::memcpy(saved, image.Bytes(), sizeof saved);
  SetChannels(image, kChannelShorted);
  t.Write(image.Bytes(), R::kSentBytes);
  CSelfTest::Sleep(1000);
  unit.m_interSampleDelay = plan.rateDivider;

  t.SetStatus(plan.heading);
  if (plan.serialLine) t.AppendSerialLine();
  t.Announce(100);

  const bool shorted = RunAmplifierStep(t, PlanStep(t, plan, Step::kShorted), true);

  image.Set(R::kConfig2, kConfig2TestSignal);
  SetChannels(image, kChannelTestSignal);
  t.Write(image.Bytes(), R::kSentBytes);
  CSelfTest::Sleep(1000);
  t.SetStatus("Testing Input using internal test signal \n ");
  t.Announce(100);
  const bool signal = RunAmplifierStep(t, PlanStep(t, plan, Step::kTestSignal), true);

  t.Verdict(shorted && signal);
  t.CloseLink();
  std::memcpy(image.Bytes(), saved, sizeof saved);
  return 0;
}
