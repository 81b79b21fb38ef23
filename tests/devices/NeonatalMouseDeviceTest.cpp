// The neonatal four-channel unit's driver against its emulated unit: channel table and image
// defaults, the image of a start (no lead-off or right-leg-drive steps), the start sequence,
// offset-binary 32-bit words, resume.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "devices/AmplifierTestSupport.h"
#include "emulator/amplifier/EmulatedNeonatalMouse.h"
#include "qltBase/devices/neonatal/NeonatalMouseDevice.h"

namespace {

using amplifier_test::Image;
using amplifier_test::With;
using qlt::emu::EmulatedNeonatalMouse;

Image Defaults() {
  Image d{};
  const uint8_t head[26] = {0x00, 0xC3, 0x22, 0xCE, 0x03, 0x60, 0x60, 0x60, 0x60, 0x60, 0x60, 0x60, 0x60,
                            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0F, 0x00, 0xF2, 0x20, 0x0A, 0xE3};
  std::copy(std::begin(head), std::end(head), d.begin());
  for (size_t i = 26; i < 34; ++i) d[i] = 0x08;
  return d;
}

// Mode indexes of the ECG inputs.
enum Ecg { kEcg = 0, k200 = 1, k400 = 2, k800 = 3, k1200 = 4, k2400 = 5 };

class NeonatalTest : public amplifier_test::AmplifierFixture<CqltNeonatalMouseDevice, EmulatedNeonatalMouse> {
 protected:
  void SetUp() override {
    AmplifierFixture::SetUp();
    AddUnit(EmulatedNeonatalMouse::ProductIdOf("NeoNatal Mouse"));
  }
  // Set up for `speed`, then at scan rate `rate` (decimation 1) as a chained unit would be.
  CqltNeonatalMouseDevice& Started(int rate, uint64_t mask, const std::vector<int>& modes) {
    CqltNeonatalMouseDevice& d = SetUpFor(1000, mask, modes);
    d.m_decimation = 1;
    d.m_speed = float(rate);
    m_unit->ClearRequests();
    EXPECT_EQ(d.PreStartSetup(nullptr), qlt::kOk);
    return d;
  }
};

TEST_F(NeonatalTest, ChannelTableAndImageDefaults) {
  CqltNeonatalMouseDevice& d = Initialized();
  EXPECT_EQ(d.m_model, 35);
  EXPECT_EQ(d.m_modelName, "NeoNatal Mouse");
  EXPECT_EQ(d.m_serial, "QX35-000001F1");
  ASSERT_EQ(d.m_analogChannels.size(), 4u);
  EXPECT_EQ(d.m_analogChannels[0].m_modes.size(), 1u);
  EXPECT_EQ(d.m_analogChannels[0].m_modes[0].m_modeLabel, "Respiration ");
  EXPECT_EQ(d.m_analogChannels[3].m_modes.size(), 6u);
  EXPECT_EQ(d.m_analogChannels[3].m_modes[k2400].m_modeLabel, "2400mV");
  EXPECT_EQ(d.m_bytesPerSample, 4);
  EXPECT_EQ(d.m_syncGroup, 0);
  EXPECT_EQ(d.m_maxSpeed, 1000.0f);
  EXPECT_EQ(d.m_oversampleRate, 4000.0f);
  EXPECT_EQ(d.m_chainedOversampleRate, 1000.0f);
  for (size_t i = 0; i < 64; ++i) EXPECT_EQ(int(d.m_frontEndImage[i]), int(Defaults()[i])) << "byte " << i;
  // Outside the sync group: no sync request, no sync signal.
  m_unit->SetSyncInput(true);
  m_unit->ClearRequests();
  EXPECT_FALSE(d.SetupSync(true, true, false));
  EXPECT_EQ(m_unit->RequestCount(), 0u);
}

TEST_F(NeonatalTest, ImageAtStart) {
  struct Case {
    const char* what;
    int rate;
    uint64_t mask;
    std::vector<int> modes;
    Image expected;
    uint16_t divider, channelMask;
    int bytesPerSecond;
  };
  const Case cases[] = {
      {"1000 scans per second, ECG / 400mV / 2400mV",
       1000,
       0xF,
       {0, kEcg, k400, k2400},
       With(Defaults(), {{1, 0xC5}, {5, 0x10}, {6, 0x60}, {7, 0x00}, {8, 0x10}, {26, 0}, {27, 0}, {28, 0}, {29, 0}}),
       200,
       0xF,
       16000},
      {"4000 scans per second, inputs 1 and 3",
       4000,
       0x5,
       {0, k800, k1200, k200},
       With(Defaults(), {{1, 0xC3}, {5, 0x10}, {6, 0x30}, {7, 0x20}, {8, 0x60}, {26, 0}, {27, 0}, {28, 0}, {29, 0}}),
       50,
       0x5,
       2 * 4 * 4000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CqltNeonatalMouseDevice& d = Started(c.rate, c.mask, c.modes);
    const Image got = Received();
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(int(got[i]), int(c.expected[i])) << "byte " << i;
    const auto r = m_unit->Requests();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].request, 0x01);
    EXPECT_EQ(r[0].value, c.divider);
    EXPECT_EQ(r[0].index, c.channelMask);
    EXPECT_EQ(r[0].length, 8);
    EXPECT_EQ(r[1].request, 0x04);
    EXPECT_EQ(r[1].value, 0);
    EXPECT_EQ(d.m_bytesPerSecond, c.bytesPerSecond);
    const auto wire = m_unit->WireLog();
    EXPECT_EQ(std::vector<std::string>(wire.end() - 3, wire.end()),
              (std::vector<std::string>{"image", "request 0x01", "start (IN pipe empty)"}));
    ASSERT_EQ(d.Stop(), qlt::kOk);
  }
}

// Offset-binary words against the modes' scaling: 8388608 is 0, 0 and 16777215 the ends.
TEST_F(NeonatalTest, OffsetBinaryWordDecoding) {
  CqltNeonatalMouseDevice& d = SetUpFor(1000, 0xF, {0, k200, k400, k2400});
  struct Case {
    size_t input;
    uint32_t word;
    double value;
  };
  const Case cases[] = {{1, 16777215, 200.0}, {1, 0, -200.0},           {1, 8388608, 400.0 / 16777215 * 0.5},
                        {2, 0, -400.0},       {3, 16777215, 2400.0},    {3, 4194304, -2400.0 + 4800.0 * 4194304 / 16777215}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_NEAR(amplifier_test::SettledValue(d.m_analogChannels[c.input], c.word), c.value, std::abs(c.value) * 1e-5 + 1e-4);
  }
}

// At 1000 Hz the unit scans 4000 times a second and each sample is the mean of four
// filtered words: the sine a little late.
TEST_F(NeonatalTest, RecordsItsEcgInputs) {
  CqltNeonatalMouseDevice& d = SetUpFor(1000, 0xE, {0, k200, k400, k2400});
  ASSERT_EQ(d.PreStartSetup(nullptr), qlt::kOk);
  ASSERT_EQ(d.StartAcquisition(false), qlt::kOk);
  EXPECT_EQ(m_unit->Divider(), 50);
  EXPECT_DOUBLE_EQ(m_unit->RangeMv(2), 400.0);
  m_unit->PushScans(600);  // with the 200 ReadPushed adds: 4 words per sample
  const std::vector<float> v = amplifier_test::ReadPushed(d, *m_unit, 200, 3);
  double worst = 0;
  for (int s = 20; s < 200; ++s)
    for (int k = 1; k <= 3; ++k)
      worst = std::max(worst, std::abs(v[size_t(3 * s + k - 1)] - m_unit->SignalMv(k, (4 * s + 1.5) / 4000.0)));
  EXPECT_LT(worst, 0.5);  // of a 20 mV sine
  ASSERT_EQ(d.Stop(), qlt::kOk);
}

// Resume sends the channel request of the last start again, and nothing before a start.
TEST_F(NeonatalTest, ResumeResendsTheLastStart) {
  CqltNeonatalMouseDevice& d = Initialized();
  ASSERT_EQ(d.CheckDevice(), qlt::kOk);
  m_unit->ClearRequests();
  EXPECT_EQ(d.ResumeSampling(), qlt::kOk);
  EXPECT_EQ(m_unit->RequestCount(), 0u);

  Started(4000, 0x5, {});
  ASSERT_EQ(d.StartAcquisition(false), qlt::kOk);
  m_unit->ClearRequests();
  EXPECT_EQ(d.PauseSampling(), qlt::kOk);
  EXPECT_EQ(d.ResumeSampling(), qlt::kOk);
  const auto r = m_unit->Requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].request, 0x03);
  EXPECT_EQ(r[1].request, 0x01);
  EXPECT_EQ(r[1].value, 50);
  EXPECT_EQ(r[1].index, 0x5);
  ASSERT_EQ(d.Stop(), qlt::kOk);
}

}  // namespace
