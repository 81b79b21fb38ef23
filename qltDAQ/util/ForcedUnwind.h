#pragma once
// A thread ended by pthread_cancel or pthread_exit (also from a signal handler) unwinds its
// stack as if an exception passed, one that is no C++ exception. A catch (...) on its way must
// let it pass (throw;): the thread then ends, and the scopes it leaves release what they hold.
// Swallowed, the runtime aborts the process.
#include <cxxabi.h>

namespace qlt {

// Inside a catch (...): whether what is caught is the thread's forced unwind rather than an
// exception thrown by C++ code.
inline bool ThreadIsEnding() { return abi::__cxa_current_exception_type() == nullptr; }

}  // namespace qlt
