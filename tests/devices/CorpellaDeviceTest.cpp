// The four-channel biopotential unit's driver against its emulated unit: channel tables, the
// register image and the requests of a start, the 32-bit words read back, and a failed stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "devices/AmplifierTestSupport.h"
#include "emulator/TestUnit.h"
#include "emulator/amplifier/EmulatedCorpella.h"
#include "qltBase/devices/corpella/CorpellaDevice.h"

namespace {

using amplifier_test::Image;
using amplifier_test::With;
using qlt::emu::ControlFault;
using qlt::emu::EmulatedCorpella;

Image Defaults() {
  Image d{};
  const uint8_t head[26] = {0x00, 0xC3, 0x22, 0xCE, 0x03, 0x60, 0x60, 0x60, 0x60, 0x60, 0x60, 0x60, 0x60,
                            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0F, 0x00, 0xF2, 0x20, 0x08, 0xD1};
  std::copy(std::begin(head), std::end(head), d.begin());
  for (size_t i = 26; i < 34; ++i) d[i] = 0x08;
  return d;
}

// Mode indexes: biopotential inputs 2 and 3, then input 4.
enum Bio { kEcg = 0, kEmg = 1, kBio200 = 3, kBio400 = 4, kBio2400 = 7 };
enum Fourth { k200 = 0, k800 = 2, kEm730 = 5 };

class CorpellaTest : public amplifier_test::AmplifierFixture<CqltCorpellaDevice, EmulatedCorpella> {
 protected:
  void SetUp() override {
    AmplifierFixture::SetUp();
    AddUnit(EmulatedCorpella::kProductId);
  }
};

TEST_F(CorpellaTest, InitializationAndChannelTables) {
  CqltCorpellaDevice& d = Initialized();
  EXPECT_EQ(d.m_model, 500);
  EXPECT_EQ(d.m_modelName, "Corpella");
  EXPECT_EQ(d.m_serial, "QX500-00001F1");
  EXPECT_EQ(d.m_firmwareRevision, 1);
  EXPECT_EQ(d.m_syncGroup, 0);
  EXPECT_EQ(d.m_bytesPerSample, 4);
  EXPECT_EQ(d.m_maxSpeed, 1000.0f);
  EXPECT_EQ(d.m_oversampleRate, 4000.0f);
  EXPECT_EQ(d.m_chainedOversampleRate, 1000.0f);
  EXPECT_FALSE(d.m_usb.IsOpen());
  ASSERT_EQ(d.m_analogChannels.size(), 4u);
  EXPECT_TRUE(d.m_dacChannels.empty());
  EXPECT_TRUE(d.m_digInChannels.empty());
  const size_t modes[4] = {1, 8, 8, 6};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(d.m_analogChannels[i].m_modes.size(), modes[i]) << i;
  EXPECT_EQ(d.m_analogChannels[0].m_modes[0].m_modeLabel, "Respiration ");
  EXPECT_EQ(d.m_analogChannels[2].m_modes[kBio2400].m_modeLabel, "2400mV");
  EXPECT_EQ(d.m_analogChannels[3].m_modes[kEm730].m_modeLabel, "EM-730");
  // Stop (value 0), identity, register block; the image is built before the identity read.
  const auto requests = m_unit->Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].request, 0x03);
  EXPECT_EQ(requests[0].value, 0);
  EXPECT_EQ(requests[0].length, 8);
  EXPECT_EQ(requests[1].request, 0x00);
  EXPECT_EQ(requests[1].value, 0x0BF0);
  EXPECT_EQ(requests[2].request, 0x02);
  EXPECT_EQ(requests[2].length, 64);
  const Image defaults = Defaults();
  for (size_t i = 0; i < 64; ++i) EXPECT_EQ(int(d.m_frontEndImage[i]), int(defaults[i])) << "byte " << i;
}

TEST_F(CorpellaTest, OtherUnitsAndUnreadableIdentity) {
  NewBus();
  m_bus->Add(std::make_shared<qlt::emu::TestUnit>(0x0105));  // a QLT918's product id
  m_dev = std::make_unique<CqltCorpellaDevice>(0);
  EXPECT_EQ(m_dev->InitializeDevice(), qlt::kNoUnit);
  EXPECT_EQ(m_dev->m_model, -1);
  EXPECT_EQ(m_dev->m_modelName, "None");

  NewBus();
  AddUnit(EmulatedCorpella::kProductId)->FaultRequest(0x00, ControlFault::kZeroLength);
  m_dev = std::make_unique<CqltCorpellaDevice>(0);
  EXPECT_EQ(m_dev->InitializeDevice(), qlt::kIdentityUnreadable);
  EXPECT_EQ(m_dev->m_model, -1);
  EXPECT_FALSE(m_dev->m_usb.IsOpen());
}

TEST_F(CorpellaTest, ImageAndRequestsOfAStart) {
  struct Case {
    const char* what;
    double speed;
    uint64_t mask;
    std::vector<int> modes;
    Image expected;
    uint16_t divider;
    int32_t bytesPerSecond;
  };
  const Case cases[] = {
      {"1000 Hz alone: decimation 4, front end at 4000", 1000, 0x3, {}, With(Defaults(), {{5, 0x10}, {26, 0}, {27, 0}, {28, 0}, {29, 0}}), 50, 32000},
      {"400mV on input 2, EM-730 on input 4 (disabled)",
       1000,
       0x1,
       {0, kBio400, kBio200, kEm730},
       With(Defaults(), {{5, 0x10}, {6, 0x00}, {26, 0}, {27, 0}, {28, 0}, {8, 0x10}, {29, 0x08},
                         {4, 0x13}, {15, 0x08}, {16, 0x08}}),
       50,
       16000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NewBus();
    AddUnit(EmulatedCorpella::kProductId);
    CqltCorpellaDevice& d = SetUpFor(c.speed, c.mask, c.modes);
    m_unit->ClearRequests();
    ASSERT_EQ(d.PreStartSetup(nullptr), qlt::kOk);
    const Image got = Received();
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(int(got[i]), int(c.expected[i])) << "byte " << i;
    EXPECT_EQ(d.m_interSampleDelay, c.divider);
    EXPECT_EQ(d.m_bytesPerSecond, c.bytesPerSecond);
    const auto wire = m_unit->WireLog();
    ASSERT_GE(wire.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(wire.end() - 3, wire.end()),
              (std::vector<std::string>{"image", "request 0x01", "start (IN pipe empty)"}));
    const auto requests = m_unit->Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].request, 0x01);
    EXPECT_EQ(requests[0].value, c.divider);
    EXPECT_EQ(requests[0].index, c.mask);
    EXPECT_EQ(requests[1].request, 0x04);
    EXPECT_EQ(requests[1].value, 0);
    ASSERT_EQ(d.Stop(), qlt::kOk);
  }
}

// Once input 4 leaves "EM-730", the next start switches its lead-off detection off again.
TEST_F(CorpellaTest, LeadOffFollowsEachStart) {
  CqltCorpellaDevice& d = SetUpFor(1000, 0xF, {0, kEcg, kEcg, kEm730});
  ASSERT_EQ(d.PreStartSetup(nullptr), qlt::kOk);
  EXPECT_EQ(Received()[4], 0x13);
  EXPECT_EQ(Received()[15], 0x08);
  ASSERT_EQ(d.Stop(), qlt::kOk);
  SetUpFor(1000, 0xF, {0, kEcg, kEcg, k800});
  ASSERT_EQ(d.PreStartSetup(nullptr), qlt::kOk);
  EXPECT_EQ(Received()[4], 0x03);
  EXPECT_EQ(Received()[15], 0x00);
  EXPECT_EQ(Received()[16], 0x00);
  EXPECT_EQ(Received()[13], 0x00);  // no right-leg bits for the EM-730 subtype
}

// The 24-bit codes in 32-bit words, read back calibrated: the two biopotential inputs, the
// inverted fourth input, and the respiration input, whose mode shows a derivative (three-sample
// sums three hardware scans apart: at most 9 x 2 pi x 120 / 4000 = 1.7 for its 1 Hz sine, a
// little less after the anti-alias filter).
TEST_F(CorpellaTest, ReadsTheUnitsWords) {
  CqltCorpellaDevice& d = SetUpFor(1000, 0xF, {0, kBio200, kBio2400, k200});
  ASSERT_EQ(d.PreStartSetup(nullptr), qlt::kOk);
  ASSERT_EQ(d.StartAcquisition(false), qlt::kOk);
  // 1000 Hz with decimation 4: the unit scans at 4000 per second.
  EXPECT_DOUBLE_EQ(m_unit->ScanRate(), 4000.0);
  const int scans = 1000;
  m_unit->PushScans(uint64_t(scans) * 4);
  std::vector<float> v(size_t(scans) * 4, -99.0f);
  int got = scans, marker = 0, keep = 1;
  ASSERT_EQ(d.ReadData(v.data(), int(v.size()), &got, &marker, &keep, nullptr), qlt::kOk);
  ASSERT_EQ(got, scans);
  float respirationPeak = 0;
  for (int s = 20; s < scans; ++s) {
    // Each value is the filtered mean of four scans: it lags the sine by a little (up to
    // 1.5 ms of its slope allowed); a wrong scale or polarity is off by far more.
    const double t = (4.0 * s + 1.5) / 4000.0;
    for (int c = 1; c < 4; ++c) {
      const double slope = 2 * M_PI * (c + 1) * m_unit->InputAmplitude(c);
      ASSERT_NEAR(v[size_t(4 * s + c)], m_unit->SignalMv(c, t), 0.05 + 0.0015 * slope) << s << " " << c;
    }
    respirationPeak = std::max(respirationPeak, std::abs(v[size_t(4 * s)]));
  }
  EXPECT_NEAR(respirationPeak, 1.5, 0.2);
  ASSERT_EQ(d.Stop(), qlt::kOk);
  EXPECT_FALSE(m_unit->Sampling());
}

TEST_F(CorpellaTest, FailedStopRequestReturns9) {
  CqltCorpellaDevice& d = SetUpFor(1000, 0x1);
  ASSERT_EQ(d.PreStartSetup(nullptr), qlt::kOk);
  m_unit->FaultRequest(0x03, ControlFault::kFail);
  EXPECT_EQ(d.Stop(), qlt::kRequestFailed);
  EXPECT_EQ(d.Stop(), qlt::kOk);
  EXPECT_EQ(m_unit->RequestsFor(0x03).back().value, 0x7FFF);
}

}  // namespace
