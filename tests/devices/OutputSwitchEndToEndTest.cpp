// What a unit plays after an output call whose steps went out only in part: the call's status
// says it. A level, a table and a fire on the QX-VX-SKEV and the QX-VX, and a new simulator
// segment on the QX-VX-SKEV, during a recording with every control request slowed, and with each
// request of the send in turn held past the call's deadline: 0 and the unit plays what the call
// asked, or 31 and it plays what it held before.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "devices/EmulatedApiSupport.h"
#include "emulator/Registry.h"
#include "emulator/recorder/EmulatedRecorder.h"
#include "emulator/vx2/EmulatedVX2.h"
#include "platform/Clock.h"
#include "qltBase/core/USB.h"
#include "qltDAQ.h"
#include "util/Status.h"
#include "util/Text.h"

namespace {

namespace fs = std::filesystem;

// Record fields: delay, amplitude, stop amplitude, initial, off, hold, width, interval,
// frequency, repeat delay, pulses, trains, duration, three step sizes, type, options, time unit,
// biphasic, label.
// One 1.5 V pulse of 0.2 s after 10 ms, once.
constexpr const char* kShortPulse = "0.01:1.5:0:0:0:0:0.2:0.01:0:0:1:1:1:1:0.1:0.1:1:0:0:0";
// One 2.5 V pulse of 1.5 s after 10 ms, once.
constexpr const char* kLongPulse = "0.01:2.5:0:0:0:0:1.5:0.01:0:0:1:1:1:1:0.1:0.1:1:0:0:0";
// A simulator segment of 2 s of a file, run for ever.
std::string SimulatorRecord(const char* file) {
  return qlt::FormatC("0:0:0:0:0:0:2:0:0:0:1:0:1:1:0.1:0.1:17:0:0:0:%s", file);
}

class OutputSwitchEndToEnd : public api_read::EmulatedApiTest {
 protected:
  void SetUp() override {
    EmulatedApiTest::SetUp();
    m_work = fs::temp_directory_path() / ("outswitch" + std::to_string(::getpid()));
    fs::create_directories(m_work / "sim_files");
    m_previous = fs::current_path();
    fs::current_path(m_work);
    // Two simulator files of 1000 samples a second, each of one word throughout.
    for (const auto& [name, word] : {std::pair{"first", 40000u}, std::pair{"second", 20000u}}) {
      std::vector<uint32_t> words(32, 0);
      words[0] = 1000;
      words[2] = 3000;
      words.insert(words.end(), 3000, word);
      std::ofstream f(m_work / "sim_files" / (std::string(name) + ".qltsim"), std::ios::binary);
      for (uint32_t w : words) {
        const uint8_t b[4] = {uint8_t(w), uint8_t(w >> 8), uint8_t(w >> 16), uint8_t(w >> 24)};
        f.write(reinterpret_cast<const char*>(b), 4);
      }
    }
  }
  void TearDown() override {
    EmulatedApiTest::TearDown();
    fs::current_path(m_previous);
    fs::remove_all(m_work);
  }

 public:
  // Sets output `dac`'s record from a file of `fields`.
  int Sequence(int dac, const std::string& fields) {
    const fs::path path = m_work / ("output" + std::to_string(dac) + ".txt");
    std::ofstream(path) << "DAC_PARAMETERS:" << fields << "\n";
    return SetAnalogOutputSequence(unsigned(dac), path.string().c_str());
  }
  void Advance(uint64_t us) { m_clock.clock().Advance(us); }

 protected:
  fs::path m_work, m_previous;
};

// The word output `output` of `unit` plays now.
uint16_t WordNow(const qlt::emu::EmulatedUnit& unit, int output) {
  if (const auto* vx2 = dynamic_cast<const qlt::emu::EmulatedVX2*>(&unit)) {
    return vx2->Outputs().Word(output, double(unit.StreamNow()) / vx2->ScanRate());
  }
  const auto& recorder = dynamic_cast<const qlt::emu::EmulatedRecorder&>(unit);
  return recorder.OutputWordAt(output, double(recorder.StreamNow()) / recorder.ScanRate());
}

TEST_F(OutputSwitchEndToEnd, TheStatusSaysWhatTheUnitPlaysWhateverStepsWentOut) {
  struct Case {
    const char* name;
    int output;
    std::function<void(OutputSwitchEndToEnd&)> before;  // brings the output to what it held before
    std::function<int(OutputSwitchEndToEnd&)> call;
    // A 31 may leave the output playing the table it holds from the fire of the level it played
    // (the new pulse, or a table's end at 0 V): the QX-VX-SKEV family's output takes a table as it
    // arrives, played from its last fire.
    bool tableOnFailure = false;
  };
  const auto level = [](float v) { return [v](OutputSwitchEndToEnd&) { ASSERT_EQ(SetAnalogOutputValue(0, v), 0); }; };
  const Case levelCase{"a level", 0, level(0.5f), [](OutputSwitchEndToEnd&) { return SetAnalogOutputValue(0, 2.0f); }};
  // A long pulse's table and its fire, on an output that plays no pulse: one whose short pulse
  // ended long ago (the QX-VX-SKEV family's output plays the new table's end until the fire), or
  // one that plays a level.
  const auto table = [](bool fromLevel, bool tableOnFailure) {
    return Case{fromLevel ? "a table after a level" : "a table after a table", 0,
                [fromLevel](OutputSwitchEndToEnd& t) {
                  if (fromLevel) {
                    ASSERT_EQ(SetAnalogOutputValue(0, 0.5f), 0);
                  } else {
                    ASSERT_EQ(t.Sequence(0, kShortPulse), 0);
                    ASSERT_EQ(RefireAnalogOutput(0), 0);
                    t.Advance(5000000);
                  }
                  ASSERT_EQ(t.Sequence(0, kLongPulse), 0);
                },
                [](OutputSwitchEndToEnd&) { return RefireAnalogOutput(0); }, tableOnFailure};
  };
  // The long pulse played to its end, fired again.
  const Case refireCase{"a refire",
                        0,
                        [](OutputSwitchEndToEnd& t) {
                          ASSERT_EQ(t.Sequence(0, kLongPulse), 0);
                          ASSERT_EQ(RefireAnalogOutput(0), 0);
                          t.Advance(4500000);
                        },
                        [](OutputSwitchEndToEnd&) { return RefireAnalogOutput(0); }};
  // A running simulator given a segment of another file.
  const Case simulatorCase{"a simulator segment",
                           4,
                           [](OutputSwitchEndToEnd& t) {
                             ASSERT_EQ(t.Sequence(4, SimulatorRecord("first")), 0);
                             ASSERT_EQ(RefireAnalogOutput(4), 0);
                             ASSERT_EQ(t.Sequence(4, SimulatorRecord("second")), 0);
                           },
                           [](OutputSwitchEndToEnd&) { return RefireAnalogOutput(4); }};
  const struct {
    const char* model;
    std::vector<Case> cases;
  } families[] = {{"QX-VX-SKEV", {levelCase, table(false, false), table(true, true), refireCase, simulatorCase}},
                  {"QX-VX", {levelCase, table(false, false), table(true, false), refireCase}}};
  for (const auto& family : families) {
    SCOPED_TRACE(family.model);
    EmulatedApiTest::TearDown();
    EmulatedApiTest::SetUp();
    const std::vector units = {qlt::emu::MakeUnit(family.model)};
    ASSERT_NE(units[0], nullptr);
    units[0]->SetPacing(qlt::emu::StreamPacing::kPaced);
    m_bus->Add(units[0]);
    qlt::emu::EmulatedUnit& unit = *units[0];
    ASSERT_TRUE(OpenQueltDevice(nullptr));
    int model = 0, analog = 0, dacs = 0, digIn = 0, digOut = 0;
    char name[32] = {}, instance[32] = {};
    ASSERT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
    ASSERT_EQ(GetNumChannels(&analog, &dacs, &digIn, &digOut), 0);
    ASSERT_EQ(LoadConfiguration(Archive(api_read::AnalogMember(1000, "1", {1})).c_str()), 0);
    ASSERT_EQ(FindHardware(&model, name, sizeof name, instance, sizeof instance), 0);
    ASSERT_EQ(StartAcq(500), 0);
    // A pulse's end, at 0 V.
    ASSERT_EQ(Sequence(0, kShortPulse), 0);
    ASSERT_EQ(RefireAnalogOutput(0), 0);
    m_clock.clock().Advance(1000000);
    const uint16_t ended = WordNow(unit, 0);
    for (const Case& c : family.cases) {
      SCOPED_TRACE(c.name);
      // What the output plays before the call and once the call went out whole, and the requests
      // the call sends.
      c.before(*this);
      ASSERT_FALSE(HasFatalFailure());
      m_clock.clock().Advance(100000);
      ASSERT_TRUE(api_read::ReadersCaughtUp(units));
      const uint16_t old = WordNow(unit, c.output);
      const size_t first = unit.RequestCount();
      ASSERT_EQ(c.call(*this), 0);
      const size_t requests = unit.RequestCount() - first;
      // A table plays its pulse 10 ms after its fire.
      m_clock.clock().Advance(50000);
      const uint16_t asked = WordNow(unit, c.output);
      ASSERT_NE(asked, old);
      ASSERT_GT(requests, 0u);

      // Every request slowed, or request k held 2.5 s, past the call's deadline.
      struct Fault {
        uint64_t slowUs;
        size_t held;
      };
      std::vector<Fault> faults = {{300000, 0}, {600000, 0}, {900000, 0}, {1500000, 0}};
      for (size_t k = 1; k <= requests; ++k) faults.push_back({0, k});
      bool tableLeft = false;
      for (const Fault& f : faults) {
        SCOPED_TRACE(f.held != 0 ? qlt::FormatC("request %d of %d held", int(f.held), int(requests))
                                 : qlt::FormatC("every request %d ms", int(f.slowUs / 1000)));
        c.before(*this);
        ASSERT_FALSE(HasFatalFailure());
        m_clock.clock().Advance(100000);
        ASSERT_TRUE(api_read::ReadersCaughtUp(units));
        ASSERT_EQ(WordNow(unit, c.output), old);
        if (f.slowUs != 0) unit.SlowControl(f.slowUs);
        const auto seen = std::make_shared<std::atomic<size_t>>(0);
        if (f.held != 0)
          unit.HoldControl([seen, k = f.held](const qlt::emu::TransferLimit& limit) {
            if (++*seen != k) return true;
            qlt::platform::ClockRef clock;
            const uint64_t until = clock.NowUs() + 2500000;
            while (clock.NowUs() < until && !limit.Cancelled()) clock.SleepUs(1000);
            return !limit.Cancelled();
          });
        const int status = c.call(*this);
        unit.SlowControl(0);
        unit.HoldControl(nullptr);
        m_clock.clock().Advance(50000);
        const uint16_t playing = WordNow(unit, c.output);
        if (status == 0)
          EXPECT_EQ(playing, asked) << "0, yet the unit does not play what the call asked";
        else if (c.tableOnFailure && (playing == asked || playing == ended))
          tableLeft = true;
        else
          EXPECT_EQ(playing, old) << status << ", yet the unit does not play what it held before";
        EXPECT_TRUE(status == 0 || status == qlt::kBulkWriteFailed) << status;
        // Nothing of the call reaches the unit later.
        m_clock.clock().Advance(uint64_t{CUSB::kPipeTimeoutMs} * 1000);
        ASSERT_TRUE(api_read::ReadersCaughtUp(units));
      }
      EXPECT_EQ(tableLeft, c.tableOnFailure) << "a 31 left the new table playing";
    }
    EXPECT_EQ(StopAcq(), 0);
    CloseQueltDevice();
  }
}

}  // namespace
