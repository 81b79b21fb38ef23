// The bench test of the QX-T4N family: noise with the inputs shorted inside the front end,
// then the amplitude of the front end's +-1 mV test signal. Input 1 of the QX-T4N is its
// sensor path, which sits near +200 mV with its electrode switched off and does not follow
// the test signal.
#include "qltBase/devices/t4n/T4NDevice.h"
#include "qltBase/selftest/AmplifierSelfTest.h"

namespace {

constexpr int kT4N = 24;

const char* Heading(int model, int& channels) {
  switch (model) {
    case 26: channels = 8; return "Testing QX-BIO8 \n ";
    case 27: channels = 4; return "Testing QX-BIO4 \n ";
    case 25: channels = 8; return "Testing QX-ECG12 \n ";
    case 36: channels = 2; return "Testing QX-ECG6 \n ";
    default: channels = 4; return "Testing QX-T4N \n ";
  }
}

}  // namespace

AmplifierSelfTestPlan T4NSelfTestPlan(int model) {
  using Step = AmplifierSelfTestPlan::Step;
  using D = CqltT4NDevice;
  const bool t4n = model == kT4N;
  AmplifierSelfTestPlan plan;
  plan.heading = Heading(model, plan.channels);
  plan.requestLength = D::kRequestLength;
  plan.rateDivider = 200;
  plan.start = {{D::kReqChannels, plan.rateDivider, 0x00FF}, {D::kReqStart, 0, 0}};
  plan.stop = {D::kReqStop, D::kStopValue, 0};
  plan.captureBytes = 89600;
  plan.wordsPerScan = 8;
  plan.firstWord = 800;
  plan.scans = 5000;
  plan.flagPerAttempt = true;
  plan.testSignalOnce = t4n;
  plan.passes = [t4n](Step step, int ch, const CSelfTest::Stats& s) {
    if (step == Step::kShorted) {
      if (t4n && ch == 1) return s.maxMin < 0.1 && 190 < s.mean && s.mean < 210;
      return s.maxMin < 0.025 && -1 < s.mean && s.mean < 1;
    }
    if (t4n && ch == 1) return s.maxMin < 0.25;
    return 1.95 < s.maxMin && s.maxMin < 2.05;
  };
  plan.line = [t4n](Step step, int ch, bool passed) -> const char* {
    if (step == Step::kTestSignal && !t4n)
      return passed ? "%d\t%g\t%g\t%g\t%g\t%g : PASSED\n" : "%d\t%g\t%g\t%g\t%g\t%g: FAILED\n";
    if (step == Step::kTestSignal && ch == 1 && passed) return "%d\t%g\t%g\t%g\t%g\t%g \t PASSED\n";
    return passed ? "%d\t%g\t%g\t%g\t%g\t%g\t PASSED\n" : "%d\t%g\t%g\t%g\t%g\t%g\t FAILED\n";
  };
  return plan;
}

qlt::CheckedStatus CqltT4NDevice::RunHardwareTest() { return RunAmplifierSelfTest(*this, T4NSelfTestPlan(m_model)); }
