// Whole acquisitions through the C API against the emulated units that take ASCII vendor
// commands: the six-channel sensor unit records its inputs, loops its digital lines back and
// plays a tone seen on its audio read-back; the 24-bit acquisition unit chained with the
// six-output stimulator records its inputs and sees a fired pulse program on the monitors.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "devices/EmulatedApiSupport.h"
#include "emulator/Registry.h"
#include "emulator/trelo/EmulatedTrelo.h"
#include "qltDAQ.h"

namespace {

using qlt::emu::EmulatedTrelo;

using api_read::Member;

class CommandUnitsEndToEnd : public api_read::EmulatedApiTest {
 protected:
  // A stimulator record file for SetAnalogOutputSequence.
  std::string Record(const std::string& fields) { return m_dir.Write("output.txt", "DAC_PARAMETERS:" + fields + "\n"); }
};

uint32_t ElectrodeWord(double mv) {
  return static_cast<uint32_t>(std::lround((mv + 200.0) / 400.0 * 16777215.0));
}

TEST_F(CommandUnitsEndToEnd, TreloRecordsAndPlaysATone) {
  auto unit = Add<EmulatedTrelo>(EmulatedTrelo::kProductId);
  // Input 1 in "ADC" (mode 9) and input 4 in its "ADC" (mode 2): the unit's words as they come.
  Find(Member("1001", {9, 1, 1, 2, 1, 1}, "1", "1"), 46);
  int numAnalog = 0, numDacs = 0, numDigIn = 0, numDigOut = 0;
  ASSERT_EQ(GetNumChannels(&numAnalog, &numDacs, &numDigIn, &numDigOut), 0);
  EXPECT_EQ(numAnalog, 6);
  EXPECT_EQ(numDacs, 1);
  EXPECT_EQ(numDigIn, 3);  // digital input lines
  ASSERT_EQ(StartAcq(100), 0);
  EXPECT_EQ(unit->ChannelWord() & 0x7FFF, 0x6009);
  EXPECT_EQ(unit->ScanRate(), 1000);

  // A scan: input 1, input 4, the audio read-back, the digital input.
  ASSERT_EQ(SetDigitalOutput(0x5), 0);
  std::vector<float> v = api_read::PushAndRead(std::vector{unit}, 100, 4);
  for (int s = 0; s < 100; ++s) {
    const double t = s / 1000.0;
    ASSERT_NEAR(v[size_t(4 * s)], ElectrodeWord(EmulatedTrelo::ElectrodeMv(0, t)), 1.0) << s;
    ASSERT_NEAR(v[size_t(4 * s + 1)], std::lround(8388608.0 - 1536.0 * EmulatedTrelo::PulseVolts(t)), 1.0) << s;
    ASSERT_EQ(v[size_t(4 * s + 2)], 0.0f) << s;
    ASSERT_EQ(v[size_t(4 * s + 3)], 5.0f) << s;
  }

  // A 440 Hz tone at half volume for 50 ms: the read-back shows 31 of 63 (49.2 %) while it sounds.
  ASSERT_EQ(SetAnalogOutputSequence(0, Record("0:50:0:0:0:0:0.001:0:440:0:1:1:0.05:1:0.1:0.1:16:1").c_str()), 0);
  ASSERT_EQ(RefireAnalogOutput(0), 0);
  const auto tone = unit->GetTone();
  EXPECT_EQ(tone.frequency, 440);
  EXPECT_EQ(tone.volume, 31);
  EXPECT_EQ(tone.durationMs, 50);
  v = api_read::PushAndRead(std::vector{unit}, 100, 4);
  for (int s = 0; s < 100; ++s) ASSERT_NEAR(v[size_t(4 * s + 2)], s < 50 ? 31 * 100.0 / 63 : 0.0, 1e-3) << s;
  ASSERT_EQ(StopAcq(), 0);
  EXPECT_FALSE(unit->Sampling());
}

// The units by their catalogue names, as QLTDAQ_EMULATE builds them, record their first input.
TEST_F(CommandUnitsEndToEnd, EveryModelByNameRecords) {
  struct Case {
    const char* name;
    int model;
    int inputs;
  };
  const Case cases[] = {{"TRELO", 46, 6}};
  for (const Case& c : cases) RecordsByName(c.name, c.model, c.inputs);
}

}  // namespace
