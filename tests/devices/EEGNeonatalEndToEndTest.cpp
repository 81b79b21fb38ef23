// Whole acquisitions through the C API against the emulated EEG amplifier and the emulated
// neonatal unit, each put on the bus by its catalogue name as QLTDAQ_EMULATE does.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "devices/EmulatedApiSupport.h"
#include "emulator/Registry.h"
#include "emulator/amplifier/EmulatedEEG.h"
#include "emulator/amplifier/EmulatedNeonatalMouse.h"
#include "qltDAQ.h"

namespace {

using qlt::emu::EmulatedEEG;
using qlt::emu::EmulatedNeonatalMouse;

class EEGNeonatalEndToEnd : public api_read::EmulatedApiTest {
 protected:
  template <class Unit>
  std::shared_ptr<Unit> AddByName(const char* name) {
    auto unit = std::dynamic_pointer_cast<Unit>(qlt::emu::MakeUnit(name));
    EXPECT_NE(unit, nullptr);
    unit->SetPacing(qlt::emu::StreamPacing::kOnDemand);
    m_bus->Add(unit);
    return unit;
  }
  void Find(const std::string& member, int expectedModel, int expectedInputs) {
    FindWith(member, expectedModel);
    if (HasFatalFailure()) return;
    int numAnalog = 0, numDacs = 0, numDigIn = 0, numDigOut = 0;
    ASSERT_EQ(GetNumChannels(&numAnalog, &numDacs, &numDigIn, &numDigOut), 0);
    EXPECT_EQ(numAnalog, expectedInputs);
    EXPECT_EQ(numDacs + numDigIn + numDigOut, 0);
  }
};

// All 24 inputs at 500 Hz in their first modes: the electrodes and "EM" read the unit's words
// calibrated; the skin-conductance input passes its mode's 10 Hz low-pass.
TEST_F(EEGNeonatalEndToEnd, EEGRecordsAllInputs) {
  auto unit = AddByName<EmulatedEEG>("QX-EEG");
  Find(api_read::AnalogMember(500, std::string(24, '1'), std::vector<int>(24, 1)), 29, 24);
  ASSERT_EQ(StartAcq(300), 0);
  EXPECT_EQ(unit->Divider(), 400);
  EXPECT_EQ(unit->ChannelMask(), 0xFFFFFFu);
  const std::vector<float> v = api_read::PushAndRead(std::vector{unit}, 300, 24);
  for (int s = 0; s < 300; ++s)
    for (int k = 0; k < 24; ++k) {
      const double expected = unit->InputValue(k, s / 500.0);
      if (k == 22) {
        if (s >= 100) {
          ASSERT_NEAR(v[size_t(24 * s + k)], expected, 5.0) << s;
        }
      } else {
        ASSERT_NEAR(v[size_t(24 * s + k)], expected, 1e-3) << s << " " << k;
      }
    }
  ASSERT_EQ(StopAcq(), 0);
  EXPECT_FALSE(unit->Sampling());
}

// "Lead OFF All Channels" on input 1: every electrode reads its impedance in kohm.
TEST_F(EEGNeonatalEndToEnd, EEGImpedanceMode) {
  auto unit = AddByName<EmulatedEEG>("QX-EEG");
  for (int k = 0; k < EmulatedEEG::kElectrodes; ++k) unit->SetImpedance(k, 10.0 + 4.0 * k);
  std::vector<int> modes(22, 1);
  modes[0] = 3;
  Find(api_read::AnalogMember(500, std::string(22, '1'), modes), 29, 24);
  ASSERT_EQ(StartAcq(1000), 0);
  const std::vector<float> v = api_read::PushAndRead(std::vector{unit}, 1000, 22);
  for (int k = 0; k < EmulatedEEG::kElectrodes; ++k)
    EXPECT_NEAR(v[size_t(999 * 22 + k)], 10.0 + 4.0 * k, 1.0) << "input " << k + 1;
  ASSERT_EQ(StopAcq(), 0);
}

// The respiration input and the ECG inputs in "200mV" (mode 2): the unit scans at 4000 per
// second and each sample is the mean of four filtered words.
TEST_F(EEGNeonatalEndToEnd, NeonatalRecordsItsInputs) {
  auto unit = AddByName<EmulatedNeonatalMouse>("NeoNatal Mouse");
  Find(api_read::AnalogMember(1000, "1111", {1, 2, 2, 2}), 35, 4);
  ASSERT_EQ(StartAcq(200), 0);
  EXPECT_EQ(unit->Divider(), 50);
  EXPECT_EQ(unit->ChannelMask(), 0xFu);
  unit->PushScans(600);  // with the 200 PushAndRead adds: four scans per sample
  const std::vector<float> v = api_read::PushAndRead(std::vector{unit}, 200, 4);
  for (int s = 20; s < 200; ++s) {
    ASSERT_TRUE(std::isfinite(v[size_t(4 * s)])) << s;
    for (int k = 1; k < 4; ++k)
      ASSERT_NEAR(v[size_t(4 * s + k)], unit->SignalMv(k, (4 * s + 1.5) / 4000.0), 0.5) << s << " " << k;
  }
  ASSERT_EQ(StopAcq(), 0);
  EXPECT_FALSE(unit->Sampling());
}

}  // namespace
