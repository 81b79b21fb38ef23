#pragma once
// Output calls over a chain of emulated units: whether the units take them side by side, and a
// unit's reader held in a read the unit does not answer.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "emulator/EmulatedUnit.h"
#include "platform/Clock.h"

namespace qlt::test {

// How long a unit's request waits for the other units' (real time): far longer than a reader
// scheduled late ever takes to send its request, and within a control transfer's time-out.
constexpr auto kSideBySideWait = std::chrono::seconds(2);

// Runs `call` (its status in `status`) while every unit of `units` holds each control request it
// gets until every unit has one under way as many as it has (the k-th request of each unit meets
// the k-th of every other), or kSideBySideWait has passed, or its transfer's time-out on the
// platform clock. True when every unit got a request of the call and each of them met the others:
// the units took the call side by side. Units sent one after the other never meet: the first
// unit's request ends before the next unit's begins.
inline bool RequestsGoOutSideBySide(const std::vector<std::shared_ptr<emu::EmulatedUnit>>& units,
                                    const std::function<int()>& call, int& status) {
  struct Meeting {
    std::mutex mutex;
    std::condition_variable met;
    std::vector<uint64_t> arrived;
    bool missed = false;
  };
  const auto meeting = std::make_shared<Meeting>();
  meeting->arrived.assign(units.size(), 0);
  for (size_t k = 0; k < units.size(); ++k)
    units[k]->HoldControl([meeting, k](const emu::TransferLimit& limit) {
      const uint64_t startUs = platform::NowUs();
      const auto until = std::chrono::steady_clock::now() + kSideBySideWait;
      std::unique_lock lock(meeting->mutex);
      const uint64_t mine = ++meeting->arrived[k];
      meeting->met.notify_all();
      // Once a request missed the others, the call's outcome is known: the rest go out unheld.
      if (meeting->missed) return true;
      const auto everyUnitHere = [&] {
        return *std::min_element(meeting->arrived.begin(), meeting->arrived.end()) >= mine;
      };
      for (;;) {
        if (everyUnitHere()) return true;
        const bool cancelled = limit.cancelled != nullptr && limit.cancelled->load();
        const bool timedOut = limit.timeoutMs > 0 && platform::NowUs() - startUs >= uint64_t{limit.timeoutMs} * 1000;
        if (cancelled || timedOut || std::chrono::steady_clock::now() >= until) {
          meeting->missed = true;
          return !cancelled && !timedOut;
        }
        meeting->met.wait_for(lock, std::chrono::milliseconds(1));
      }
    });
  status = call();
  for (const auto& unit : units) unit->HoldControl(nullptr);
  const std::lock_guard lock(meeting->mutex);
  return !meeting->missed && *std::min_element(meeting->arrived.begin(), meeting->arrived.end()) > 0;
}

// Waits (at most 10 s of real time) until the reader of `unit` has come back for more and is
// inside a read, which a silent unit does not answer (a reader thread not yet in its first read
// would still play a queued step). False when it did not.
inline bool ReaderWaitsInARead(const emu::EmulatedUnit& unit) {
  const auto back = [&] { return unit.BytesHandedOn() == unit.BytesRead() && unit.HostReading(); };
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!back() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(std::chrono::microseconds(100));
  return back();
}

}  // namespace qlt::test
