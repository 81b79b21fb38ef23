#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "qltBase/selftest/SelfTest.h"

class CAmplifierDevice;

// The bench test of the register-image amplifiers: every input switched to the front end's
// internal short (noise and offset), then to its internal test signal (amplitude), each step
// reported as a table and both making the verdict. It asks the operator nothing. A family
// describes its requests, capture, heading, limits and line formats in a plan.
struct AmplifierSelfTestPlan {
  struct Req {
    uint8_t request;
    uint16_t value;
    uint16_t index;
  };
  enum class Step { kShorted, kTestSignal };

  std::string heading;
  bool serialLine = true;   // "SN ..." after the heading
  int channels = 8;         // channels evaluated and reported
  uint16_t requestLength = 8;
  uint16_t rateDivider = 200;
  std::vector<Req> start;   // sent in order before each capture
  Req stop{0x03, 0x7FFF, 0};
  size_t captureBytes = 0;
  CSelfTest::Words words = CSelfTest::Words::kU16;
  size_t wordsPerScan = 8;  // words of one captured scan
  size_t firstWord = 0;     // first word of the evaluated scans
  size_t scans = 0;         // scans evaluated
  bool flagPerAttempt = true;  // each complete capture judges its step afresh
  // A channel (1-based) within its step's limits.
  std::function<bool(Step, int channel, const CSelfTest::Stats&)> passes;
  // The line format of a channel (1-based): channel, mean, max, min, max-min, std dev.
  std::function<const char*(Step, int channel, bool passed)> line;
  // A test-signal step with a complete capture ends whatever its result.
  bool testSignalOnce = false;
};

// The plan of the QX-T4N family's test for a unit of model code `model` (the four-channel
// neonatal and Corpella units take it with their own heading and words).
AmplifierSelfTestPlan T4NSelfTestPlan(int model);

// Runs the test on the unit; always 0.
int RunAmplifierSelfTest(CAmplifierDevice& unit, const AmplifierSelfTestPlan& plan);

// One measuring step of an amplifier bench test: at most two attempts, each starting the unit,
// capturing, stopping it and, when every requested byte arrived, reporting one line per
// channel. A short capture uses up its attempt (the frame reports it) without touching the
// step's flag, so it neither passes nor fails the step; a step passes only on a complete
// capture within limits, and a step with no complete capture fails.
struct AmplifierStep {
  std::string attemptText;         // status text announced before each capture
  std::string table;               // heading of the table of a complete capture
  bool appendTable = false;        // the table follows the attempt text instead of replacing it
  bool flagPerAttempt = true;      // each complete capture judges the step afresh
  bool endAfterComplete = false;   // a complete capture ends the step whatever its result
  std::function<void()> start;     // requests before the capture
  std::function<void()> stop;      // requests after it
  size_t captureBytes = 0;
  int channels = 0;
  // The report line of channel `ch` (1-based) of a complete capture; clears `passed` when the
  // channel is outside its limits.
  std::function<std::string(int ch, bool& passed)> line;
  const char* closing = nullptr;   // appended after a table in which the step's flag held
};

// Runs the step from the step's flag `flag`; the flag as its attempts left it, false when no
// attempt captured every requested byte.
bool RunAmplifierStep(CSelfTest& t, const AmplifierStep& step, bool flag);
