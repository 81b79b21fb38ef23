#include "qltBase/devices/classic/OutputChange.h"

#include "qltBase/devices/classic/OutputChangeWords.h"
#include "util/BitSet.h"
#include "util/FirstFailure.h"
#include "util/Status.h"

int ApplyOutputChange(CDevice& unit, const OutputChangeRequest& request) {
  uint32_t fireMask = 0;
  uint32_t stopMask = 0;
  int refused = qlt::kOk;
  for (size_t i = 0; i < unit.m_dacChannels.size(); ++i) {
    const uint32_t step = OutputChangeWords::StepMask(request, static_cast<long long>(unit.m_firstDacIndex) + i);
    if (step == 0) continue;
    // A step past the output's limits (or past what a wire field carries) is refused: the
    // record stays as it was and the output is not fired.
    const int r = unit.ChangeDacRecord(i, [step](CDacChannelSettings& s) { return s.StepDacSettings(step); }, &refused);
    if (r > 0) qlt::BitSet(fireMask, static_cast<long long>(i));
    if (r < 0) qlt::BitSet(stopMask, static_cast<long long>(i));
  }
  // Everything the request asks for goes out; the first refusal, or else the first change the
  // unit did not take, is the result.
  qlt::FirstFailure status;
  status.Add(refused);
  status.Add(fireMask != 0 ? unit.StartDacs(fireMask, 1, false) : qlt::kOk);
  status.Add(stopMask != 0 ? unit.StopDacs(stopMask) : qlt::kOk);

  if (!OutputChangeWords::LeavesDigitalOutputs(request)) {
    const int s = unit.m_digOutShift;
    const uint32_t bits = qlt::ShiftRight(OutputChangeWords::DigitalBits(request), s);
    const uint32_t keep = qlt::ShiftRight(OutputChangeWords::KeepMask(request), s);
    const uint16_t next = static_cast<uint16_t>((bits | unit.m_digitalOutputs) & keep);
    unit.m_digitalOutputs = next;
    status.Add(unit.SetDigitalOutputs(next));
  }
  return status.Status();
}
