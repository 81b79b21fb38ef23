#pragma once
#include "util/Status.h"

// Combines the statuses of the requests one call makes: the first failure is the call's status,
// and a later one does not replace it (each request traces its own failure where it fails, so
// the trace log names every one). Every step still runs where the call says so; a call that
// stops at a failure returns what Add returns, the first failure taken.
namespace qlt {
class FirstFailure {
 public:
  // Takes one request's status; returns the first failure taken so far, else 0.
  constexpr int Add(int status) noexcept {
    if (m_status == kOk) m_status = status;
    return m_status;
  }
  // The first failure taken, else 0.
  constexpr int Status() const noexcept { return m_status; }
  constexpr bool Failed() const noexcept { return m_status != kOk; }

 private:
  int m_status = kOk;
};
}  // namespace qlt
