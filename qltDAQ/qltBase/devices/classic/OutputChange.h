#pragma once
#include "qltBase/core/Device.h"

// The body of ChangeOutputSetting shared by the classic units and the recorders: steps each of
// the unit's stimulator outputs by its step mask (word 4 + the unit's first global output
// index + i), fires the outputs whose step asked for it with one StartDacs (mask, 1, load-only
// false) and stops those that asked to stop with one StopDacs, each output once; then, unless
// word 2 is 0 and word 3 keeps every bit, sets the unit's digital lines to ((word 2 >> s) |
// m_digitalOutputs) & (word 3 >> s), s being the unit's first global digital output line, and
// writes them through SetDigitalOutputs. The results of the called operations are not a status:
// returns 0.
int ApplyOutputChange(CDevice& unit, const OutputChangeRequest& request);
