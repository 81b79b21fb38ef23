#pragma once
// Output calls over a chain of emulated units: when the units take them, and a unit's reader
// held in a read the unit does not answer.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "emulator/EmulatedUnit.h"

namespace qlt::test {

// Runs `call` while every unit of `units` takes `requestUs` on the platform clock over each
// request, and gives the span between the first and the last unit's last request (the call's
// last step on each), or -1 when a unit took no request of it. `status` is what `call` returned.
inline int64_t LastRequestSpreadUs(const std::vector<std::shared_ptr<emu::EmulatedUnit>>& units, uint64_t requestUs,
                                   const std::function<int()>& call, int& status) {
  std::vector<size_t> before;
  for (const auto& unit : units) {
    before.push_back(unit->RequestCount());
    unit->SlowControl(requestUs);
  }
  status = call();
  uint64_t first = UINT64_MAX, last = 0;
  bool every = true;
  for (size_t k = 0; k < units.size(); ++k) {
    units[k]->SlowControl(0);
    const std::vector<emu::ControlRecord> requests = units[k]->Requests();
    if (requests.size() <= before[k]) {
      every = false;
      continue;
    }
    first = std::min(first, requests.back().atUs);
    last = std::max(last, requests.back().atUs);
  }
  return every ? static_cast<int64_t>(last - first) : -1;
}

// The least spread of up to `tries` runs of `call` (see LastRequestSpreadUs), stopping at the first
// below `limitUs`. Units that take the call one after the other never come below one request's
// time apart, however the threads are scheduled; units that take it side by side do, unless a
// reader the machine scheduled late started after the clock had moved on, which a second run
// does not repeat. -1 when a unit took no request of a run; `status` is the first failure.
inline int64_t LeastRequestSpreadUs(const std::vector<std::shared_ptr<emu::EmulatedUnit>>& units, uint64_t requestUs,
                                    int64_t limitUs, int tries, const std::function<int()>& call, int& status) {
  int64_t least = INT64_MAX;
  status = 0;
  for (int t = 0; t < tries && least >= limitUs; ++t) {
    int one = -1;
    const int64_t spread = LastRequestSpreadUs(units, requestUs, call, one);
    if (status == 0) status = one;
    if (spread < 0) return -1;
    least = std::min(least, spread);
  }
  return least;
}

// Waits (at most 10 s of real time) until the reader of `unit` has come back for more: it waits in
// a read, which a silent unit does not answer. False when it did not.
inline bool ReaderWaitsInARead(const emu::EmulatedUnit& unit) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (unit.BytesHandedOn() != unit.BytesRead() && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  return unit.BytesHandedOn() == unit.BytesRead();
}

}  // namespace qlt::test
