// A recording the host ends with CloseQueltDevice, a search or the end of its process, without
// StopAcq: on the emulated bus each unit receives its stop request and streams no more, whichever
// thread closes or exits and whether a read is under way.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "emulator/EmulatedBus.h"
#include "emulator/Registry.h"
#include "platform/usb/UsbBackend.h"
#include "support/RecordingEndChild.h"

namespace {

using qlt::test::RecordingEnd;
using qlt::test::RecordingEndChild;

// Units of one recording and the value of their stop request (request 0x03).
struct Units {
  std::vector<const char*> models;
  uint16_t stopValue;
};
const Units kUnitSets[] = {{{"QLT918"}, 0x7FFF}, {{"QLT610", "QLT610"}, 0x8000}};

TEST(RecordingEnd, EveryUnitReceivesItsStopOnTheEmulatedBus) {
  for (const Units& set : kUnitSets) {
    for (const RecordingEnd end : qlt::test::kEveryRecordingEnd) {
      SCOPED_TRACE(std::string(set.models[0]) + " x" + std::to_string(set.models.size()) + ", " +
                   qlt::test::NameOf(end));
      // The units are the child's: it builds them, and reports what they hold at its end.
      std::vector<std::shared_ptr<qlt::emu::EmulatedUnit>> units;
      RecordingEndChild child(
          end,
          [&](const std::string&) {
            for (const char* model : set.models) {
              units.push_back(qlt::emu::MakeUnit(model));
              units.back()->SetPacing(qlt::emu::StreamPacing::kOnDemand);
            }
            qlt::usb::SetBackend(std::make_shared<qlt::emu::EmulatedBus>(units));
          },
          [&] {
            std::string report;
            for (const auto& unit : units) report += qlt::test::RecordingEndOf(*unit, set.stopValue) + ";";
            return report;
          });
      child.Go();
      std::string report;
      EXPECT_TRUE(child.Finish(&report)) << report;
      std::string expected;
      for (size_t k = 0; k < set.models.size(); ++k) expected += "stopped;";
      EXPECT_EQ(report, expected);
    }
  }
}

}  // namespace
