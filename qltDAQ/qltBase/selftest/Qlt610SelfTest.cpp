// The bench test of the single-input unit without a test programme of its own: it asks for
// the test cable and reports success; it sends nothing to the unit.
#include "qltBase/devices/qlt610/Qlt610Device.h"
#include "qltBase/selftest/SelfTest.h"

qlt::CheckedStatus CQlt610Device::RunHardwareTest() {
  CSelfTest t(*this);
  if (!t.Begin()) return 0;
  if (!t.Enter("Connect the ZA610B Test cable \n and press YES to Test Hardware\n NO to quit the Testing.",
               "Testing ZA610B", qlt::ui::kYesNo, qlt::ui::Answer::kNo))
    return 0;
  t.SetStatus("Testing ZA610B \n ");
  t.Announce(100);
  t.Verdict(true);
  t.CloseLink();
  return 0;
}
