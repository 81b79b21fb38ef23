#pragma once
// End-to-end tests through the C API: an emulated bus installed for the test, units paced on
// demand, a settings archive written to a temporary folder, reads of pushed scans.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/SettingsTestSupport.h"
#include "devices/DriverFixture.h"
#include "emulator/EmulatedBus.h"
#include "emulator/EmulatedUnit.h"
#include "emulator/Registry.h"
#include "platform/Clock.h"
#include "platform/usb/UsbBackend.h"
#include "qltBase/channels/BiquadFilter.h"
#include "qltDAQ.h"
#include "support/AcquisitionSupport.h"
#include "support/ChainOutputs.h"

namespace api_read {

// Silences `unit` (its reads stall) and waits, at most 10 s of real time, which a loaded machine
// meets, until its reader waits in a read the unit does not answer. False when it did not.
inline bool StallReads(qlt::emu::EmulatedUnit& unit) {
  unit.SetSilent(true);
  return qlt::test::ReaderWaitsInARead(unit);
}

// Waits, at most 10 s of real time, until the readers of `units` have read every scan due by now.
template <class UnitPtr>
bool ReadersCaughtUp(const std::vector<UnitPtr>& units) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::all_of(units.begin(), units.end(), [](const auto& u) { return u->HostCaughtUp(); })) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

// Pushes `scans` scans on every unit and reads them in one call of perScan values a scan.
template <class UnitPtr>
std::vector<float> PushAndRead(const std::vector<UnitPtr>& units, int scans, int perScan) {
  for (auto& u : units) u->PushScans(uint64_t(scans));
  std::vector<float> values(size_t(scans * perScan), -99.0f);
  int got = scans, marker = 0;
  char mark[16] = {};
  EXPECT_EQ(ReadDataFromDevice(&got, &marker, mark, sizeof mark, values.data(), int(values.size())), 0);
  EXPECT_EQ(got, scans);
  return values;
}

// Pushes `scans` scans on `unit`, waits until its link's reader has taken them, and reads them
// in one call of perScan values a scan.
inline std::vector<float> ReadPushedScans(qlt::emu::EmulatedUnit& unit, int scans, int perScan) {
  EXPECT_TRUE(qlt::test::PushToReader(unit, uint64_t(scans), uint64_t(2 * perScan)));
  std::vector<float> values(size_t(scans * perScan), -99.0f);
  int got = scans, marker = -1;
  char text[16] = {};
  EXPECT_EQ(ReadDataFromDevice(&got, &marker, text, sizeof text, values.data(), int(values.size())), 0);
  EXPECT_EQ(got, scans);
  return values;
}

// The high end of analog input `channel`'s first mode.
inline float FirstModeRangeHigh(unsigned channel) {
  float high = 0, low = 0, hp = 0, lp = 0;
  char units[16] = {}, mode[32] = {};
  EXPECT_EQ(GetAnalogInputInfo(channel, 0, &high, &low, &hp, &lp, units, sizeof units, mode, sizeof mode), 0);
  return high;
}

// The analog input records of a settings member: one per input in order, `modes` giving each
// its 1-based mode (0: the record names none).
inline std::string AnalogRecords(const std::vector<int>& modes) {
  std::string m = "AIN_CH_CALIBRATION_BEGIN\t" + std::to_string(modes.size()) + "\n";
  for (size_t i = 0; i < modes.size(); ++i) {
    m += "GENERAL:A" + std::to_string(i + 1) + ":In" + std::to_string(i + 1) +
         ":mV:mV:1:0:25:-25:" + std::to_string(modes[i]) + "\nEND_CHANNEL_SETTING\n";
  }
  return m + "CH_CALIBRATION_END\n";
}

// A settings member recording at `speed` with the analog inputs of `analogUsed` (a mask text that
// reads from the right) and the outputs and digital inputs of `dacUsed` and `digInUsed`;
// `modes` gives the 1-based mode of each analog record in order.
inline std::string AnalogMember(int speed, const std::string& analogUsed, const std::vector<int>& modes,
                                const char* dacUsed = "0", const char* digInUsed = "0") {
  std::string m = "SPEED " + std::to_string(speed) + "\nANALOG_CH_USED " + analogUsed + "\nDAC_CHANNELS_USED " +
                  dacUsed + "\nDIN_CHANNELS_USED " + digInUsed + "\nNUM_CHANNELS " + std::to_string(modes.size()) +
                  "\nEND_HEADER\n";
  return m + AnalogRecords(modes) + "END_ACQUISITION_SETTINGS\n";
}

// What a host should read of one input recorded in one mode at 1000 scans per second.
struct Documented {
  std::function<double(double)> value;  // the documented signal in the mode's units, t in seconds
  double lowPass = 0;    // normalised cutoff of the mode's Bessel low-pass; 0: none
  double tolerance = 0;  // scan by scan, from `from` on
  int from = 0;
  // A mode behind a high-pass is compared by its swing from `from` on instead: peak to peak
  // between `peak` and 2.04 times it, within +-1.1 times it (what remains of the high-pass's
  // start decays slowly).
  bool highPassed = false;
  double peak = 0;
};

// One mode of one input and what a host should read of it.
struct ModeCase {
  int input;  // 0-based
  int mode;   // 1-based
  const char* label;
  Documented documented;
  int scans = 1000;
  std::function<void()> prepare = nullptr;  // sets the new unit up before the search
};

inline void ExpectDocumented(const std::vector<float>& v, const Documented& d) {
  if (d.highPassed) {
    float top = -1e30f, bottom = 1e30f;
    for (size_t s = size_t(d.from); s < v.size(); ++s) {
      top = std::max(top, v[s]);
      bottom = std::min(bottom, v[s]);
    }
    EXPECT_LE(top - bottom, 2.04 * d.peak);
    EXPECT_GE(top - bottom, d.peak);
    EXPECT_LE(top, 1.1 * d.peak);
    EXPECT_GE(bottom, -1.1 * d.peak);
    return;
  }
  BiquadFilter lowPass;
  if (d.lowPass > 0) DesignLowHighPass(lowPass, static_cast<float>(d.lowPass), 1000.0, 0, 0);
  for (size_t s = 0; s < v.size(); ++s) {
    const double value = d.value(double(s) / 1000.0);
    const double expected = d.lowPass > 0 ? lowPass.Step(value) : value;
    if (s < size_t(d.from)) continue;
    ASSERT_NEAR(v[s], expected, d.tolerance) << "scan " << s;
  }
}

// A virtual clock of its own for a part of a test through the C API: the library stops and
// closes before the clock goes, so that no reader thread runs on past the part.
class ApiVirtualClock {
 public:
  ApiVirtualClock() = default;
  ApiVirtualClock(const ApiVirtualClock&) = delete;
  ApiVirtualClock& operator=(const ApiVirtualClock&) = delete;
  ~ApiVirtualClock() {
    StopAcq();
    CloseQueltDevice();
  }
  uint64_t NowUs() { return m_clock.clock().NowUs(); }

 private:
  qlt::platform::ScopedVirtualClock m_clock;
};

class EmulatedApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_bus = std::make_shared<qlt::emu::EmulatedBus>();
    qlt::usb::SetBackend(m_bus);
  }
  void TearDown() override {
    StopAcq();
    CloseQueltDevice();
    qlt::usb::SetBackend(nullptr);
  }
  // Puts a unit on the bus, paced on demand.
  template <class Unit>
  std::shared_ptr<Unit> Add(uint16_t productId) {
    auto unit = std::make_shared<Unit>(productId);
    unit->SetPacing(qlt::emu::StreamPacing::kOnDemand);
    m_bus->Add(unit);
    return unit;
  }
  // Opens the library, loads a settings archive of `member` and finds the units; the first
  // unit's model is `expectedModel`.
  void FindWith(const std::string& member, int expectedModel) {
    ASSERT_TRUE(OpenQueltDevice(nullptr));
    ASSERT_EQ(LoadConfiguration(Archive(member).c_str()), 0);
    int model = 0;
    char name[32] = {}, instance[32] = {};
    ASSERT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
    EXPECT_EQ(model, expectedModel);
  }
  // Puts the unit of a catalogue name on the bus as QLTDAQ_EMULATE does, paced on demand.
  template <class Unit>
  std::shared_ptr<Unit> AddByName(const char* name) {
    auto unit = std::dynamic_pointer_cast<Unit>(qlt::emu::MakeUnit(name));
    EXPECT_NE(unit, nullptr);
    if (unit == nullptr) return unit;
    unit->SetPacing(qlt::emu::StreamPacing::kOnDemand);
    m_bus->Add(unit);
    return unit;
  }
  // FindWith, then the unit has `expectedInputs` analog inputs and nothing else.
  void FindInputs(const std::string& member, int expectedModel, int expectedInputs) {
    FindWith(member, expectedModel);
    if (HasFatalFailure()) return;
    int numAnalog = 0, numDacs = 0, numDigIn = 0, numDigOut = 0;
    ASSERT_EQ(GetNumChannels(&numAnalog, &numDacs, &numDigIn, &numDigOut), 0);
    EXPECT_EQ(numAnalog, expectedInputs);
    EXPECT_EQ(numDacs + numDigIn + numDigOut, 0);
  }
  // On a new bus holding `unit` (model `model`, `inputs` analog inputs), set up by the case:
  // records the case's input alone in its mode at 1000 scans per second, `scans` scans, and
  // compares them with its documented signal. The case's mode index must carry its label.
  void RecordsAsDocumented(const std::shared_ptr<qlt::emu::EmulatedUnit>& unit, int model, int inputs,
                           const ModeCase& c) {
    SCOPED_TRACE(std::to_string(c.input + 1) + " " + c.label);
    TearDown();
    SetUp();
    if (c.prepare) c.prepare();
    unit->SetPacing(qlt::emu::StreamPacing::kOnDemand);
    m_bus->Add(unit);
    std::string used(size_t(inputs), '0');
    used[size_t(inputs - 1 - c.input)] = '1';
    std::vector<int> modes(size_t(inputs), 1);
    modes[size_t(c.input)] = c.mode;
    FindWith(AnalogMember(1000, used, modes), model);
    if (HasFatalFailure()) return;
    float high = 0, low = 0, hp = 0, lp = 0;
    char units[16] = {}, text[32] = {};
    ASSERT_EQ(GetAnalogInputInfo(unsigned(c.input), c.mode - 1, &high, &low, &hp, &lp, units, sizeof units, text,
                                 sizeof text),
              0);
    ASSERT_STREQ(text, c.label);
    ASSERT_EQ(StartAcq(unsigned(c.scans)), 0);
    const std::vector<float> v = ReadPushedScans(*unit, c.scans, 1);
    ASSERT_EQ(StopAcq(), 0);
    ExpectDocumented(v, c.documented);
  }
  // A new bus installed in place of the test's, holding the units of the catalogue names
  // `names` in that order, paced on the virtual clock; the units, none when a name has none.
  std::vector<std::shared_ptr<qlt::emu::EmulatedUnit>> UsePacedBus(const std::vector<std::string>& names) {
    TearDown();
    m_bus = std::make_shared<qlt::emu::EmulatedBus>();
    std::vector<std::shared_ptr<qlt::emu::EmulatedUnit>> units;
    for (const std::string& n : names) {
      auto unit = qlt::emu::MakeUnit(n);
      EXPECT_NE(unit, nullptr) << n;
      if (unit == nullptr) return {};
      unit->SetPacing(qlt::emu::StreamPacing::kPaced);
      m_bus->Add(unit);
      units.push_back(std::move(unit));
    }
    qlt::usb::SetBackend(m_bus);
    return units;
  }
  // A settings archive holding one member.
  std::string Archive(const std::string& member) {
    return m_dir.Write("settings.zip", settings_test::MakeZip({{"unit acq_setting.txt", member}}));
  }

  // A unit by its catalogue name, as QLTDAQ_EMULATE builds it, alone on a new bus: it has
  // `inputs` analog inputs and records its first input in its first mode.
  void RecordsByName(const char* name, int model, int inputs) {
    SCOPED_TRACE(name);
    TearDown();
    SetUp();
    auto unit = qlt::emu::MakeUnit(name);
    ASSERT_NE(unit, nullptr);
    unit->SetPacing(qlt::emu::StreamPacing::kOnDemand);
    m_bus->Add(unit);
    FindWith(AnalogMember(1000, "1", {1}), model);
    int numAnalog = 0, numDacs = 0, numDigIn = 0, numDigOut = 0;
    ASSERT_EQ(GetNumChannels(&numAnalog, &numDacs, &numDigIn, &numDigOut), 0);
    EXPECT_EQ(numAnalog, inputs);
    ASSERT_EQ(StartAcq(50), 0);
    const std::vector<float> v = PushAndRead(std::vector{unit}, 50, 1);
    for (float x : v) ASSERT_TRUE(std::isfinite(x));
    EXPECT_NE(v.front(), -99.0f);
    ASSERT_EQ(StopAcq(), 0);
  }

  qlt::platform::ScopedVirtualClock m_clock;
  std::shared_ptr<qlt::emu::EmulatedBus> m_bus;
  settings_test::TempDir m_dir;
};

}  // namespace api_read
