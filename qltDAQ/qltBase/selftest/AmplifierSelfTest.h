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
  size_t wordsPerScan = 8;  // words of one captured scan
  size_t firstWord = 0;     // first word of the evaluated scans
  size_t scans = 0;         // scans evaluated
  bool flagPerAttempt = true;  // each attempt starts its step's flag afresh
  // A channel (1-based) within its step's limits.
  std::function<bool(Step, int channel, const CSelfTest::Stats&)> passes;
  // The line format of a channel (1-based): channel, mean, max, min, max-min, std dev.
  std::function<const char*(Step, int channel, bool passed)> line;
  // A test-signal step with a complete capture ends whatever its result.
  bool testSignalOnce = false;
};

// Runs the test on the unit; always 0.
int RunAmplifierSelfTest(CAmplifierDevice& unit, const AmplifierSelfTestPlan& plan);
