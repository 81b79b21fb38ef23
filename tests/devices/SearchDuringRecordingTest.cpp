// A search or a close during a recording sends every unit its stop; where a unit still on the bus
// does not take it, nothing else stops that unit, so the call says so (FindHardware 9,
// CloseQueltDevice false) instead of reporting a clean end with the unit streaming on.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "devices/EmulatedApiSupport.h"
#include "emulator/EmulatedUnit.h"
#include "qltDAQ.h"
#include "support/CancelInCall.h"

namespace {

class SearchDuringRecording : public api_read::EmulatedApiTest {};

// The stop request of the QLT9xx and QLT738 units.
constexpr uint8_t kStopSampling = 0x03;

struct StopRefusal {
  std::vector<std::string> units;  // on the bus, in order
  int refusing;                    // the unit that refuses its stop; -1: none
  bool search;                     // FindHardware ends the recording, else CloseQueltDevice
};

TEST_F(SearchDuringRecording, ReportsCleanEndOnlyWithEveryUnitStopped) {
  const StopRefusal cases[] = {
      {{"QLT918"}, -1, true},           {{"QLT918"}, 0, true},
      {{"QLT738", "QLT918"}, 1, true},  {{"QLT738", "QLT918"}, 0, true},
      {{"QLT918"}, -1, false},          {{"QLT918"}, 0, false},
      {{"QLT738", "QLT918"}, 1, false},
  };
  for (const StopRefusal& c : cases) {
    std::string label = c.search ? "FindHardware:" : "CloseQueltDevice:";
    for (const std::string& n : c.units) label += " " + n;
    SCOPED_TRACE(label + ", refusing " + std::to_string(c.refusing));
    TearDown();
    SetUp();
    std::vector<std::shared_ptr<qlt::emu::EmulatedUnit>> units;
    for (const std::string& n : c.units) units.push_back(AddByName<qlt::emu::EmulatedUnit>(n.c_str()));
    // Every unit of the chain records, so every unit streams.
    qlt::test::StartFirstInputOfEveryUnit(units.size(), 100);
    if (HasFatalFailure()) return;
    int model = 0;
    char name[32] = {}, instance[32] = {};
    for (const auto& u : units) ASSERT_TRUE(u->Streaming());
    if (c.refusing >= 0) units[size_t(c.refusing)]->FaultRequest(kStopSampling, qlt::emu::ControlFault::kFail, 1000);

    bool clean = false;
    if (c.search) {
      const int r = FindHardware(&model, name, sizeof name, instance, sizeof instance);
      EXPECT_EQ(r, c.refusing >= 0 ? 9 : 0);
      clean = r == 0;
    } else {
      clean = CloseQueltDevice();
      EXPECT_EQ(clean, c.refusing < 0);
    }
    // After a clean end no unit streams; a unit that took its stop stops whatever another did.
    for (size_t k = 0; k < units.size(); ++k)
      if (clean || int(k) != c.refusing) {
        EXPECT_FALSE(units[k]->Streaming()) << "unit " << k;
      }
    for (const auto& u : units) u->ClearControlFaults();
  }
}

}  // namespace
