// Whole acquisitions through the C API against emulated amplifiers: a register-image amplifier
// alone (inputs in a DC mode so that samples are the unit's words calibrated), one chained
// with a QLT918, and a fixed-image amplifier.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "config/SettingsTestSupport.h"
#include "devices/EmulatedApiSupport.h"
#include "emulator/EmulatedBus.h"
#include "emulator/Registry.h"
#include "emulator/amplifier/EmulatedCorpella.h"
#include "emulator/amplifier/EmulatedECG12.h"
#include "emulator/amplifier/EmulatedT4N.h"
#include "emulator/qlt9xx/EmulatedQlt9xx.h"
#include "platform/Clock.h"
#include "platform/usb/UsbBackend.h"
#include "qltDAQ.h"

namespace {

using qlt::emu::EmulatedCorpella;
using qlt::emu::EmulatedECG12;
using qlt::emu::EmulatedQlt9xx;
using qlt::emu::EmulatedT4N;
using qlt::emu::EmulatedUnit;

// A settings member at 1000 Hz; `modes` gives the 1-based mode of each analog record in order.
std::string Member(const std::string& analogUsed, const std::vector<int>& modes) {
  return api_read::AnalogMember(1000, analogUsed, modes);
}

class AmplifierEndToEnd : public api_read::EmulatedApiTest {
 protected:
  void Find(const std::string& member, int expectedModel) { FindWith(member, expectedModel); }
  std::vector<float> Read(const std::vector<std::shared_ptr<EmulatedUnit>>& units, int scans, int perScan) {
    return api_read::PushAndRead(units, scans, perScan);
  }
};

// "DC-10kHz 25mV" is mode 6 of the biopotential list: +-25 mV over the word, no filter.
constexpr int kDc25 = 6;

TEST_F(AmplifierEndToEnd, RegisterImageAmplifierRecordsItsInputs) {
  auto unit = Add<EmulatedT4N>(EmulatedT4N::ProductIdOf("QX-BIO4v2"));
  Find(Member("1101", {kDc25, kDc25, kDc25, kDc25}), 27);
  int numAnalog = 0, numDacs = 0, numDigIn = 0, numDigOut = 0;
  ASSERT_EQ(GetNumChannels(&numAnalog, &numDacs, &numDigIn, &numDigOut), 0);
  EXPECT_EQ(numAnalog, 4);
  EXPECT_EQ(numDacs, 0);
  ASSERT_EQ(StartAcq(200), 0);

  // The unit took the image: 1000 scans per second, inputs 1, 3 and 4 at +-25 mV.
  EXPECT_EQ(unit->Divider(), 200);
  EXPECT_EQ(unit->DataRate(), 1000.0);
  EXPECT_EQ(unit->ChannelMask(), 0x0D);
  EXPECT_DOUBLE_EQ(unit->RangeMv(0), 25.0);
  const std::vector<float> v = Read({unit}, 200, 3);
  const int inputs[3] = {0, 2, 3};
  for (int s = 0; s < 200; ++s)
    for (int c = 0; c < 3; ++c)
      ASSERT_NEAR(v[size_t(3 * s + c)], unit->SignalMv(inputs[c], s / 1000.0), 0.001) << s << " " << c;
  ASSERT_EQ(StopAcq(), 0);
  EXPECT_FALSE(unit->Sampling());
}

TEST_F(AmplifierEndToEnd, AmplifierChainedWithAQlt918) {
  auto amp = Add<EmulatedT4N>(EmulatedT4N::ProductIdOf("QX-ECG6"));
  auto daq = Add<EmulatedQlt9xx>(EmulatedQlt9xx::ProductIdOf("QLT918"));
  // The mask reads from the right. Global inputs 1-2 are the QX-ECG6's ("DC-10kHz 25mV" is its third mode), 3-4 the
  // QLT918's inputs 1-2.
  Find(Member("1111", {3, 3, 1, 1}), 36);
  ASSERT_EQ(StartAcq(100), 0);
  // Units of different sync groups start with no sync role.
  EXPECT_EQ(amp->SyncValue(), 0);
  const std::vector<float> v = Read({amp, daq}, 100, 4);
  for (int s = 0; s < 100; ++s) {
    const double t = s / 1000.0;
    ASSERT_NEAR(v[size_t(4 * s + 0)], amp->SignalMv(0, t), 0.001) << s;
    ASSERT_NEAR(v[size_t(4 * s + 1)], amp->SignalMv(1, t), 0.001) << s;
    ASSERT_NEAR(v[size_t(4 * s + 2)], EmulatedQlt9xx::SignalVolts(0, t), 0.001) << s;
    ASSERT_NEAR(v[size_t(4 * s + 3)], EmulatedQlt9xx::SignalVolts(1, t), 0.001) << s;
  }
  ASSERT_EQ(StopAcq(), 0);
}

// The fixed-image unit scans 1000 times a second with the divider its driver always sends;
// "Record" (mode 4) has no filter, so sample s is each input's sine at s / 1000 s.
TEST_F(AmplifierEndToEnd, FixedImageAmplifierRecordsItsInputs) {
  auto unit = Add<EmulatedECG12>(EmulatedECG12::ProductIdOf("QX-BIO4"));
  Find(Member("1111", {4, 4, 4, 4}), 20);
  ASSERT_EQ(StartAcq(300), 0);
  EXPECT_EQ(unit->Divider(), 56);
  EXPECT_EQ(unit->DataRate(), 2000.0);
  EXPECT_EQ(unit->ScanRate(), 1000.0);
  const std::vector<float> v = Read({unit}, 300, 4);
  for (int s = 0; s < 300; ++s)
    for (int k = 0; k < 4; ++k)
      ASSERT_NEAR(v[size_t(4 * s + k)], unit->SignalMv(k, s / 1000.0), 0.01) << s << " " << k;
  ASSERT_EQ(StopAcq(), 0);
  EXPECT_FALSE(unit->Sampling());
}

// The Corpella scans four times per sample (decimation 4) and sends 24-bit codes in 32-bit
// words; inputs 2-4 in their "200mV" modes show the sines within the decimation's small lag.
TEST_F(AmplifierEndToEnd, CorpellaRecordsItsInputs) {
  auto unit = Add<EmulatedCorpella>(EmulatedCorpella::kProductId);
  Find(Member("1110", {1, 4, 4, 1}), 500);
  ASSERT_EQ(StartAcq(250), 0);
  EXPECT_EQ(unit->Divider(), 50);
  EXPECT_EQ(unit->DataRate(), 4000.0);
  EXPECT_EQ(unit->ChannelMask(), 0x0E);
  unit->PushScans(3 * 1000);
  const std::vector<float> v = Read({unit}, 250, 3);
  for (int s = 20; s < 250; ++s)
    for (int c = 0; c < 3; ++c) {
      const int input = c + 1;
      const double slope = 2 * M_PI * (input + 1) * unit->InputAmplitude(input);
      ASSERT_NEAR(v[size_t(3 * s + c)], unit->SignalMv(input, (4.0 * s + 1.5) / 4000.0), 0.05 + 0.0015 * slope)
          << s << " " << c;
    }
  ASSERT_EQ(StopAcq(), 0);
  EXPECT_FALSE(unit->Sampling());
}

// Every amplifier model by its catalogue name, as QLTDAQ_EMULATE builds it, records its first
// input in its first mode.
TEST_F(AmplifierEndToEnd, EveryAmplifierModelRecords) {
  struct Case {
    const char* name;
    int model;
    int inputs;
    int scansPerSample = 1;  // hardware scans the driver averages into one sample at 1000 Hz
  };
  const Case cases[] = {{"QX-ECG12", 18, 8},  {"QX-BIO8", 19, 8},    {"QX-BIO4", 20, 4},
                        {"QX-T4N", 24, 4},    {"QX-ECG12v2", 25, 8}, {"QX-BIO8v2", 26, 8},
                        {"QX-BIO4v2", 27, 4}, {"QX-GSR", 34, 1},     {"QX-ECG6", 36, 2},
                        {"Corpella", 500, 4, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    auto unit = qlt::emu::MakeUnit(c.name);
    ASSERT_NE(unit, nullptr);
    unit->SetPacing(qlt::emu::StreamPacing::kOnDemand);
    m_bus->Add(unit);
    Find(Member("1", {1}), c.model);
    int numAnalog = 0, numDacs = 0, numDigIn = 0, numDigOut = 0;
    ASSERT_EQ(GetNumChannels(&numAnalog, &numDacs, &numDigIn, &numDigOut), 0);
    EXPECT_EQ(numAnalog, c.inputs);
    ASSERT_EQ(StartAcq(50), 0);
    unit->PushScans(uint64_t(50) * uint64_t(c.scansPerSample - 1));
    const std::vector<float> v = Read({unit}, 50, 1);
    for (float x : v) ASSERT_TRUE(std::isfinite(x));
    EXPECT_NE(v.front(), -99.0f);
    ASSERT_EQ(StopAcq(), 0);
  }
}

}  // namespace
