// The bench test of the QX-ECG12, QX-BIO8 and QX-BIO4: noise with the inputs shorted inside
// the front end (no limit on the offset), then the amplitude of the +-1 mV test signal. A
// step fails for good once one of its evaluated attempts had a channel outside its limits; a
// short capture evaluates nothing and leaves the step's flag as it was.
#include "qltBase/devices/ecg12/ECG12Device.h"
#include "qltBase/selftest/AmplifierSelfTest.h"

qlt::CheckedStatus CqltECG12Device::RunHardwareTest() {
  using Step = AmplifierSelfTestPlan::Step;
  AmplifierSelfTestPlan plan;
  switch (m_model) {
    case 19: plan.heading = "Testing QX-BIO8 \n "; plan.channels = 8; break;
    case 20: plan.heading = "Testing QX-BIO4 \n "; plan.channels = 4; break;
    default: plan.heading = "Testing QX-ECG12 \n "; plan.channels = 8; break;
  }
  plan.serialLine = false;
  plan.requestLength = 0;
  plan.rateDivider = kScanDivider;
  plan.start = {{kReqChannels, 0, 0x00FF}, {kReqTimer, 0, kScanDivider}, {kReqStart, 0, 0}};
  plan.stop = {kReqStop, kStopValue, 0};
  plan.captureBytes = 166400;
  plan.wordsPerScan = static_cast<size_t>(plan.channels);
  plan.firstWord = 160;
  plan.scans = 10000;
  plan.flagPerAttempt = false;
  plan.passes = [](Step step, int, const CSelfTest::Stats& s) {
    return step == Step::kShorted ? s.maxMin < 0.02 : 1.99 < s.maxMin && s.maxMin < 2.01;
  };
  plan.line = [](Step, int, bool passed) {
    return passed ? "%d\t%g\t%g\t%g\t%g\t%g : PASSED\n" : "%d\t%g\t%g\t%g\t%g\t%g: FAILED\n";
  };
  return RunAmplifierSelfTest(*this, plan);
}
