#include <gtest/gtest.h>

#include "platform/Clock.h"

namespace {

// The protocol's pauses (link close, stream stop) run on virtual time in this suite.
class VirtualClockEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { qlt::platform::SetClock(&m_clock); }
  void TearDown() override { qlt::platform::SetClock(nullptr); }

 private:
  qlt::platform::VirtualClock m_clock;
};

[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new VirtualClockEnvironment);

}  // namespace
