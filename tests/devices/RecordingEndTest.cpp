// A recording the host ends with CloseQueltDevice, a search or the end of its process, without
// StopAcq: on the emulated bus each unit receives its stop request and streams no more, whichever
// thread closes or exits and whether a read is under way.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/SettingsTestSupport.h"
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

// An exit from host code that a prompt of a call runs (a host's timer or quit handler, while a
// settings load made during the recording shows its box) is an exit inside that call: the
// process ends with the host's status, and no unit is sent its stop: each streams on.
TEST(RecordingEnd, AnExitFromAHandlerAPromptRunsSendsNothing) {
  settings_test::TempDir dir;
  std::string settings = "SPEED 1000\nANALOG_CH_USED " + std::string(32, '1') +
                         "\nDAC_CHANNELS_USED 0\nDIN_CHANNELS_USED 0\nNUM_CHANNELS 32\nEND_HEADER\n"
                         "AIN_CH_CALIBRATION_BEGIN\t32\n";
  for (int i = 1; i <= 32; ++i)
    settings +=
        "GENERAL:A" + std::to_string(i) + ":In" + std::to_string(i) + ":mV:mV:1:0:25:-25:1\nEND_CHANNEL_SETTING\n";
  settings += "CH_CALIBRATION_END\nEND_ACQUISITION_SETTINGS\n";
  // More analog inputs than a QLT918 has: the load shows its "Settings were created for" box.
  const std::string archive = dir.Write("settings.zip", settings_test::MakeZip({{"unit acq_setting.txt", settings}}));
  std::shared_ptr<qlt::emu::EmulatedUnit> unit;
  RecordingEndChild child(
      RecordingEnd::kExitFromAPromptsHandler,
      [&](const std::string&) {
        unit = qlt::emu::MakeUnit("QLT918");
        unit->SetPacing(qlt::emu::StreamPacing::kOnDemand);
        qlt::usb::SetBackend(std::make_shared<qlt::emu::EmulatedBus>(std::vector{unit}));
      },
      [&] { return qlt::test::RecordingEndOf(*unit, 0x7FFF); });
  child.Go(archive);
  std::string report;
  EXPECT_TRUE(child.Finish(&report)) << report;
  EXPECT_EQ(report, "no stop since its start, streams on");
}

}  // namespace
