// The bench test of the four-channel neonatal and Corpella units: the QX-T4N family's test
// (inputs shorted inside the front end, then its +-1 mV test signal) on four channels, under
// one heading for both units.
//
// These units send each channel as a 32-bit word holding the 24-bit conversion, eight words
// a scan while all eight front-end channels are selected. The test reads them as such: taken
// as 16-bit words, the scans would mix the halves of two channels' conversions. It captures
// the T4N test's 5,600 scans (32 bytes each) and evaluates the 5,000 from scan 100.
#include "qltBase/devices/corpella/CorpellaDevice.h"
#include "qltBase/devices/neonatal/NeonatalMouseDevice.h"
#include "qltBase/selftest/AmplifierSelfTest.h"

namespace {

int RunFourChannelSelfTest(CAmplifierDevice& unit) {
  AmplifierSelfTestPlan plan = T4NSelfTestPlan(0);
  plan.heading = "Testing Corpella \n ";
  plan.channels = 4;
  plan.words = CSelfTest::Words::kU24In32;
  plan.captureBytes = 5600 * 8 * 4;
  return RunAmplifierSelfTest(unit, plan);
}

}  // namespace

qlt::CheckedStatus CqltNeonatalMouseDevice::RunHardwareTest() { return RunFourChannelSelfTest(*this); }
qlt::CheckedStatus CqltCorpellaDevice::RunHardwareTest() { return RunFourChannelSelfTest(*this); }
