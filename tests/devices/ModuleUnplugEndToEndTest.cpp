// A plug-in sensor module pulled from a unit's port during a recording, through the C API:
// the unit's inputs and the other module keep their true values, the lost module's channels
// read the unit's mid-scale word, the stop traces the loss, and a new start with the port empty
// is refused while the unit would put other data in the channels recorded.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "devices/EmulatedApiSupport.h"
#include "emulator/EmulatedUnit.h"
#include "emulator/recorder/EmulatedRecorder.h"
#include "emulator/sensors/ModulePortBank.h"
#include "emulator/vx2/EmulatedVX2.h"
#include "qltDAQ.h"
#include "support/FileText.h"

namespace {

using qlt::emu::EmulatedRecorder;
using qlt::emu::EmulatedVX2;
using qlt::emu::ModulePortBank;

// The 1-based mode "DC-10kHz 25mV" of a biopotential module's inputs 2-4: unfiltered.
constexpr int kDirect25mV = 6;
constexpr int kScans = 300;

struct Case {
  const char* unit;      // catalogue name
  int model;
  int speed;             // the unit's own scan rate: one hardware scan a scan read
  const char* plugs;     // modules on the ports, as QLTDAQ_EMULATE names them
  int ownInputs;         // the unit's own analog inputs; module channels follow them
  std::vector<int> own;  // own inputs recorded (0-based)
  std::vector<int> moduleChannels;  // module channels recorded (0-based after the own inputs)
  int unplugged;         // port (0-based) pulled after the first scans
  int lostFirst, lostEnd;  // module channels of that port
  int restart;           // StartAcq with the port empty
  const char* className;
  const char* moduleName;  // the module pulled
};

class ModuleUnplugEndToEnd : public api_read::EmulatedApiTest {
 protected:
  // The value own input k of the case's unit carries at t.
  static double OwnValue(qlt::emu::EmulatedUnit& unit, int k, double t) {
    if (auto* recorder = dynamic_cast<EmulatedRecorder*>(&unit)) return EmulatedRecorder::InputValue(recorder->TwoPort(), k, t);
    return dynamic_cast<EmulatedVX2&>(unit).InputValue(k, t);
  }

  // Reads kScans scans from scan `first` of the stream on and checks each value: own inputs
  // and module channels against their signals (`reference` holds the modules of the search),
  // the channels of `lost` modules against 0, the value the unit's mid-scale word reads in
  // their modes.
  void ReadAndCheck(qlt::emu::EmulatedUnit& unit, const Case& c, const ModulePortBank& reference, int first,
                    bool lost) {
    const int perScan = int(c.own.size() + c.moduleChannels.size());
    const std::vector<float> v = api_read::ReadPushedScans(unit, kScans, perScan);
    std::vector<double> tolerance;
    for (int m : c.moduleChannels) {
      const float high = api_read::FirstModeRangeHigh(unsigned(c.ownInputs + m));
      tolerance.push_back(0.02 * std::abs(double(high)) + 1e-3);
    }
    for (int s = 0; s < kScans; ++s) {
      const double t = (first + s) / double(c.speed);
      const float* scan = &v[size_t(perScan * s)];
      for (size_t j = 0; j < c.own.size(); ++j)
        ASSERT_NEAR(scan[j], OwnValue(unit, c.own[j], t), 0.001) << "scan " << first + s << " input " << c.own[j];
      for (size_t j = 0; j < c.moduleChannels.size(); ++j) {
        const int m = c.moduleChannels[j];
        const bool gone = lost && m >= c.lostFirst && m < c.lostEnd;
        const double expected = gone ? 0.0 : reference.ChannelValue(m, t);
        ASSERT_NEAR(scan[c.own.size() + j], expected, tolerance[j]) << "scan " << first + s << " module channel " << m;
      }
    }
  }
};

TEST_F(ModuleUnplugEndToEnd, ModulePulledDuringARecording) {
  const Case cases[] = {
      // Cordo-T4N on port 1, Cordo-KNS3 on port 2; the T4N pulled: the KNS3's channels keep
      // their places, and a new start would see them at the T4N's.
      {"QX-VX", 22, 1000, "d+l", 10, {2, 3}, {1, 2, 3, 4, 5, 6}, 0, 0, 4, 7, "CQlt730Device", "Cordo-T4N"},
      // Port 1 empty, the T4N on port 2 and the KNS3 on port 3; the recorded KNS3 pulled.
      {"VU-RA-517", 28, 10000, "+d+l", 10, {0}, {1, 2, 3, 4, 5, 6}, 2, 4, 7, 7, "CQlt731Device", "Cordo-KNS3"},
      // The KNS3 pulled, none of its channels recorded and none after it: a new start records.
      {"VU-RA9-S", 49, 1000, "d+l", 7, {0}, {1, 2, 3}, 1, 4, 7, 0, "CqltVX2Device", "Cordo-KNS3"},
      // The T4N pulled, not recorded, but before the KNS3 whose channels are.
      {"VU-RA9", 48, 1000, "d+l", 7, {0, 1}, {4, 5, 6}, 0, 0, 4, 7, "CqltVX2Device", "Cordo-T4N"},
      // The gas analyzer's two ports: the T4N pulled before the recorded KNS3.
      {"Quelt Talvo", 32, 1000, "d+l", 7, {}, {1, 2, 3, 4, 5, 6}, 0, 0, 4, 7, "CQltGX610Device", "Cordo-T4N"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.unit) + "+" + c.plugs);
    TearDown();
    SetUp();
    auto unit = AddByName<qlt::emu::EmulatedUnit>(c.unit);
    ASSERT_NE(unit, nullptr);
    const auto letters = qlt::emu::ParseModulePlugs(c.plugs);
    ASSERT_TRUE(letters.has_value());
    ASSERT_TRUE(unit->Modules()->PlugAll(*letters));
    ModulePortBank reference(ModulePortBank::kMaxPorts);
    ASSERT_TRUE(reference.PlugAll(*letters));

    const int channels = c.ownInputs + reference.ChannelCount();
    std::string used(size_t(channels), '0');
    std::vector<int> modes(size_t(channels), 0);
    for (int k : c.own) used[size_t(channels - 1 - k)] = '1';
    for (int m : c.moduleChannels) {
      const int channel = c.ownInputs + m;
      used[size_t(channels - 1 - channel)] = '1';
      if (m < 4) modes[size_t(channel)] = kDirect25mV;  // the T4N, the first module of every case
    }
    const std::string log = m_dir.Path() + "/trace.log";
    ASSERT_TRUE(OpenQueltDevice(log.c_str()));
    FindWith(api_read::AnalogMember(c.speed, used, modes), c.model);
    if (HasFatalFailure()) return;

    ASSERT_EQ(StartAcq(kScans), 0);
    ReadAndCheck(*unit, c, reference, 0, false);
    if (HasFatalFailure()) return;
    unit->Modules()->Unplug(c.unplugged);
    ReadAndCheck(*unit, c, reference, kScans, true);
    if (HasFatalFailure()) return;
    ASSERT_EQ(StopAcq(), 0);
    const std::string port = " on port " + std::to_string(c.unplugged + 1) + " is no longer plugged in\n";
    std::string text = qlt::test::ReadTextFile(log);
    EXPECT_NE(text.find(std::string(c.className) + "::Stop() sensor module " + c.moduleName + port), std::string::npos);

    // A new start with the port empty.
    ASSERT_EQ(StartAcq(kScans), c.restart);
    text = qlt::test::ReadTextFile(log);
    EXPECT_NE(text.find(std::string(c.className) + "::PreStartSetup() sensor module " + c.moduleName + port),
              std::string::npos);
    const std::string refused = std::string(c.className) +
                                "::PreStartSetup() the sensor modules differ from those of the search: search for "
                                "the units again\n";
    if (c.restart != 0) {
      EXPECT_NE(text.find(refused), std::string::npos);
      EXPECT_FALSE(unit->Streaming());
      continue;
    }
    EXPECT_EQ(text.find(refused), std::string::npos);
    ReadAndCheck(*unit, c, reference, 0, true);
    if (HasFatalFailure()) return;
    ASSERT_EQ(StopAcq(), 0);
  }
}

}  // namespace
