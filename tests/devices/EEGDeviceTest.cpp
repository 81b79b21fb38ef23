// The EEG amplifier driver against its emulated unit: channel table, the image rebuilt from
// fixed values at every start (normal and lead-off form), the start sequence on the wire,
// signed 32-bit words, the impedance mode of every electrode, resume and empty replies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <cstring>
#include <string>
#include <vector>

#include "devices/AmplifierTestSupport.h"
#include "emulator/TestUnit.h"
#include "emulator/amplifier/EmulatedEEG.h"
#include "qltBase/channels/BiquadFilter.h"
#include "qltBase/devices/eeg/EEGDevice.h"

namespace {

using amplifier_test::Image;
using amplifier_test::With;
using qlt::emu::ControlFault;
using qlt::emu::EmulatedEEG;

constexpr uint64_t kAllInputs = 0xFFFFFF;
enum Mode { kDc = 0, kBand = 1, kLeadOff = 2 };
enum SensorMode { kGsr = 0, kEmBio = 1 };

Image Normal() {
  Image d{};
  d[1] = 0x95;
  d[2] = 0xC2;
  d[3] = 0x65;
  for (size_t i = 5; i <= 12; ++i) d[i] = 0x60;
  d[20] = 0x0F;
  return d;
}

Image LeadOffForm() {
  Image d = With(Normal(), {{4, 0x0A}, {15, 0xFF}, {16, 0xFF}});
  for (size_t i = 5; i <= 12; ++i) d[i] = 0x10;
  return d;
}

// Modes of all 24 inputs: `first` on input 1, `electrodes` on 2-22, `gsr` on 23.
std::vector<int> Modes(int first, int electrodes = kDc, int gsr = kGsr) {
  std::vector<int> m(24, electrodes);
  m[0] = first;
  m[22] = gsr;
  m[23] = 0;
  return m;
}

class EEGTest : public amplifier_test::AmplifierFixture<CqltEEGDevice, EmulatedEEG> {
 protected:
  void SetUp() override {
    AmplifierFixture::SetUp();
    AddUnit(EmulatedEEG::ProductIdOf("QX-EEG"));
  }
  CqltEEGDevice& Started(double speed, uint64_t mask, const std::vector<int>& modes) {
    CqltEEGDevice& d = SetUpFor(speed, mask, modes);
    m_unit->ClearRequests();
    EXPECT_EQ(d.PreStartSetup(nullptr), qlt::kOk);
    return d;
  }
};

TEST_F(EEGTest, ChannelTableAndImageDefaults) {
  CqltEEGDevice& d = Initialized();
  EXPECT_EQ(d.m_model, 29);
  EXPECT_EQ(d.m_modelName, "QX-EEG");
  EXPECT_EQ(d.m_serial, "QX29-0000001F1");
  EXPECT_EQ(d.m_firmwareRevision, 1);
  ASSERT_EQ(d.m_analogChannels.size(), 24u);
  EXPECT_EQ(d.m_bytesPerSample, 4);
  EXPECT_EQ(d.m_syncGroup, 2);
  EXPECT_EQ(d.m_maxSpeed, 500.0f);
  EXPECT_EQ(d.m_oversampleRate, 500.0f);
  EXPECT_EQ(d.m_chainedOversampleRate, 500.0f);
  EXPECT_FALSE(d.m_usb.IsOpen());
  EXPECT_EQ(d.m_analogChannels[0].m_label, "FP1");
  EXPECT_EQ(d.m_analogChannels[21].m_label, "B2");
  EXPECT_EQ(d.m_analogChannels[22].m_label, "GSR");
  EXPECT_EQ(d.m_analogChannels[23].m_label, "EM");
  EXPECT_EQ(d.m_analogChannels[0].m_modes[kLeadOff].m_modeLabel, "Lead OFF All Channels");
  EXPECT_EQ(d.m_analogChannels[1].m_modes[kLeadOff].m_modeLabel, "Lead OFF");
  EXPECT_EQ(d.m_analogChannels[22].m_modes.size(), 2u);
  EXPECT_EQ(d.m_analogChannels[23].m_modes.size(), 1u);
  for (size_t i = 0; i < 64; ++i) EXPECT_EQ(int(d.m_frontEndImage[i]), int(Normal()[i])) << "byte " << i;
  const auto requests = m_unit->Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].request, 0x03);
  EXPECT_EQ(requests[1].request, 0x00);
  EXPECT_EQ(requests[2].request, 0x02);
}

TEST_F(EEGTest, WrongModelIsRejected) {
  NewBus();
  m_bus->Add(std::make_shared<qlt::emu::TestUnit>(0x011C));  // a NeoNatal Mouse's product id
  m_dev = std::make_unique<CqltEEGDevice>(0);
  EXPECT_EQ(m_dev->InitializeDevice(), qlt::kNoUnit);
  EXPECT_EQ(m_dev->m_model, -1);
  EXPECT_EQ(m_dev->m_modelName, "None");
}

// Each start rebuilds bytes 1-31 from fixed values: only input 1's mode chooses the form, and
// nothing of a lead-off start survives into the next normal one.
TEST_F(EEGTest, ImageAtEveryStart) {
  struct Case {
    const char* what;
    std::vector<int> modes;
    Image expected;
  };
  const Case cases[] = {
      {"normal", Modes(kDc), Normal()},
      {"input 1 in lead-off", Modes(kLeadOff), LeadOffForm()},
      {"normal again after lead-off", Modes(kBand), Normal()},
      {"electrodes in lead-off, input 1 not", Modes(kDc, kLeadOff), Normal()},
      {"GSR mode (code 1) on input 23", Modes(kDc, kDc, kEmBio), Normal()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CqltEEGDevice& d = Started(500, kAllInputs, c.modes);
    d.m_frontEndImage[30] = 0x77;  // anything in bytes 1-31 is rebuilt
    ASSERT_EQ(d.PreStartSetup(nullptr), qlt::kOk);
    const Image got = Received();
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(int(got[i]), int(c.expected[i])) << "byte " << i;
    ASSERT_EQ(d.Stop(), qlt::kOk);
  }
}

// Lead-off on input 1 switches inputs 2-22 to "Lead OFF" for the acquisition, whatever the host
// chose; inputs 23 and 24 keep their modes.
TEST_F(EEGTest, LeadOffSwitchesEveryElectrode) {
  std::vector<int> modes = Modes(kLeadOff, kBand);
  modes[5] = kDc;
  CqltEEGDevice& d = Started(500, kAllInputs, modes);
  for (size_t i = 0; i < 22; ++i) {
    EXPECT_EQ(d.m_analogChannels[i].m_modeIndex, kLeadOff) << i;
    EXPECT_EQ(d.m_analogChannels[i].m_modes[kLeadOff].m_converterType, 103);
  }
  EXPECT_EQ(d.m_analogChannels[22].m_modeIndex, kGsr);
  EXPECT_EQ(d.m_analogChannels[23].m_modeIndex, 0);
  for (int k = 0; k < EmulatedEEG::kElectrodes; ++k) EXPECT_TRUE(m_unit->MeasuringImpedance(k)) << k;
}

TEST_F(EEGTest, StartSequenceOnTheWire) {
  struct Case {
    double speed;
    uint64_t mask;
    uint16_t value, index, divider;
    int bytesPerSecond;
  };
  const Case cases[] = {
      {500, kAllInputs, 0x00FF, 0xFFFF, 400, 24 * 4 * 500},
      {500, 0x3FFFFF, 0x003F, 0xFFFF, 400, 22 * 4 * 500},  // 22 inputs: 44000 bytes per second
      // 300 goes to the nearest rate the divider makes: 200000 / 667 = 299.85 scans a second.
      {300, 0x000005, 0x0000, 0x0005, 667, 2 * 4 * 299},
      {100, 0x800001, 0x0080, 0x0001, 400, 2 * 4 * 500},  // 100 x decimation 5
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.speed);
    CqltEEGDevice& d = Started(c.speed, c.mask, Modes(kDc));
    d.m_allSameGroup = false;
    d.m_syncRole = 3;
    m_unit->ClearRequests();
    ASSERT_EQ(d.PreStartSetup(nullptr), qlt::kOk);
    const auto wire = m_unit->WireLog();
    ASSERT_GE(wire.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(wire.end() - 4, wire.end()),
              (std::vector<std::string>{"image", "request 0x01", "request 0x07", "start (IN pipe empty)"}));
    const auto r = m_unit->Requests();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].request, 0x01);
    EXPECT_EQ(r[0].value, c.value);
    EXPECT_EQ(r[0].index, c.index);
    EXPECT_EQ(r[0].length, 8);
    EXPECT_EQ(r[1].request, 0x07);
    EXPECT_EQ(r[1].value, c.divider);
    EXPECT_EQ(r[2].request, 0x04);
    EXPECT_EQ(r[2].value, 0);  // not every unit in one sync group
    EXPECT_EQ(d.m_channelMask, uint32_t(c.mask));
    EXPECT_EQ(d.m_bytesPerSecond, c.bytesPerSecond);
    EXPECT_EQ(m_unit->ChannelMask(), uint32_t(c.mask));
    EXPECT_EQ(m_unit->DataRate(), 500.0);
    ASSERT_EQ(d.Stop(), qlt::kOk);
  }
}

// Signed 32-bit words against the modes' scaling: the 24-bit conversion in bits 8-31.
TEST_F(EEGTest, SignedWordDecoding) {
  CqltEEGDevice& d = SetUpFor(500, kAllInputs, Modes(kDc));
  struct Case {
    size_t input;
    int32_t word;
    double value;
  };
  const Case cases[] = {{0, 2147483392, 187.5},       {0, -2147483392, -187.5}, {0, 0, 0.0},
                        {1, 1073741696, 93.75},       {22, 2147483392, 833.333}, {22, -1073741696, -416.6665},
                        {23, 2147483392, 2.0},        {23, 256, 2.0 / 8388607}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_NEAR(amplifier_test::SettledValue(d.m_analogChannels[c.input], c.word), c.value, std::abs(c.value) * 1e-5 + 1e-9);
  }
}

TEST_F(EEGTest, RecordsEveryInput) {
  CqltEEGDevice& d = Started(500, kAllInputs, Modes(kDc));
  ASSERT_EQ(d.StartAcquisition(false), qlt::kOk);
  const std::vector<float> v = amplifier_test::ReadPushed(d, *m_unit, 300, 24);
  for (int s = 0; s < 300; ++s)
    for (int k = 0; k < 24; ++k) {
      if (k == 22) continue;
      ASSERT_NEAR(v[size_t(24 * s + k)], m_unit->InputValue(k, s / 500.0), 1e-3) << s << " " << k;
    }
  // The GSR mode's 10 Hz low-pass lets the slow sine through, some tens of ms late.
  for (int s = 100; s < 300; ++s) ASSERT_NEAR(v[size_t(24 * s + 22)], m_unit->InputValue(22, s / 500.0), 5.0) << s;
  ASSERT_EQ(d.Stop(), qlt::kOk);
}

// What the "Lead OFF" modes show of an electrode of `kohm` on the unit's 5 Hz reading of (5 Z +
// 260) x 10^6 counts peak to peak at 500 scans per second, 1 kohm per 10^6 counts: the
// reading's peak to peak behind the mode's low-pass at 50 Hz, over windows of int(5000 / 31.2)
// = 160 scans, less 260, divided by 5. Scan 999 shows the window of scans 800-959. The low-pass
// takes a third of a percent off the 5 Hz peak to peak, which the 260 offset turns into about
// 0.19 kohm at 5 kohm: a 5 kohm electrode reads 4.81.
double ShownImpedance(double kohm) {
  BiquadFilter lowPass;
  DesignLowHighPass(lowPass, 50.0 / 500.0, 500.0, 0, 0);
  const double amplitude = (5.0 * kohm + 260.0) / 2.0;
  float top = -1e30f, bottom = 1e30f;
  for (int s = 0; s < 960; ++s) {
    const auto z = static_cast<float>(lowPass.Step(amplitude * std::sin(2.0 * std::numbers::pi * 5.0 * s / 500.0)));
    if (s >= 800) {
      top = std::max(top, z);
      bottom = std::min(bottom, z);
    }
  }
  return (top - bottom - 260.0f) / 5.0f;
}

// In the lead-off form every electrode reads the impedance the unit measures on it.
TEST_F(EEGTest, ImpedanceOfEveryElectrode) {
  EXPECT_NEAR(ShownImpedance(5.0), 4.81, 0.005);
  for (int k = 0; k < EmulatedEEG::kElectrodes; ++k) m_unit->SetImpedance(k, 2.0 + 7.0 * k);
  CqltEEGDevice& d = Started(500, kAllInputs, Modes(kLeadOff));
  ASSERT_EQ(d.StartAcquisition(false), qlt::kOk);
  const std::vector<float> v = amplifier_test::ReadPushed(d, *m_unit, 1000, 24);
  const size_t last = 999 * 24;
  for (int k = 0; k < EmulatedEEG::kElectrodes; ++k)
    EXPECT_NEAR(v[last + size_t(k)], ShownImpedance(2.0 + 7.0 * k), 0.002) << "input " << k + 1;
  // The skin-conductance and EM inputs keep their own signals and modes.
  EXPECT_NEAR(v[last + 22], m_unit->InputValue(22, 999 / 500.0), 5.0);
  EXPECT_NEAR(v[last + 23], m_unit->InputValue(23, 999 / 500.0), 1e-6);
  ASSERT_EQ(d.Stop(), qlt::kOk);
}

// Resume sends the words of the last start again, and nothing before a start.
TEST_F(EEGTest, ResumeResendsTheLastStart) {
  CqltEEGDevice& d = Initialized();
  ASSERT_EQ(d.CheckDevice(), qlt::kOk);
  m_unit->ClearRequests();
  EXPECT_EQ(d.ResumeSampling(), qlt::kOk);
  EXPECT_EQ(m_unit->RequestCount(), 0u);

  Started(300, 0x800003, Modes(kDc));
  ASSERT_EQ(d.StartAcquisition(false), qlt::kOk);
  m_unit->ClearRequests();
  EXPECT_EQ(d.PauseSampling(), qlt::kOk);
  EXPECT_EQ(d.ResumeSampling(), qlt::kOk);
  const auto r = m_unit->Requests();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].request, 0x03);
  EXPECT_EQ(r[0].value, 0x7FFF);
  EXPECT_EQ(r[1].request, 0x01);
  EXPECT_EQ(r[1].value, 0x0080);
  EXPECT_EQ(r[1].index, 0x0003);
  EXPECT_EQ(r[2].request, 0x07);
  EXPECT_EQ(r[2].value, 667);  // 300 scans a second go to 200000 / 667
  ASSERT_EQ(d.Stop(), qlt::kOk);
}

// A request that answers no byte is a failure with its status, never the buffer's old content.
TEST_F(EEGTest, EmptyRepliesAreFailures) {
  {
    m_unit->FaultRequest(0x00, ControlFault::kZeroLength);
    CqltEEGDevice d(0);
    EXPECT_EQ(d.InitializeDevice(), qlt::kIdentityUnreadable);
    EXPECT_EQ(d.m_model, -1);
  }
  CqltEEGDevice& d = SetUpFor(500, kAllInputs, Modes(kDc));
  m_unit->FaultRequest(0x07, ControlFault::kZeroLength);
  EXPECT_EQ(d.PreStartSetup(nullptr), qlt::kRequestFailed);
  EXPECT_FALSE(m_unit->Sampling());
  ASSERT_EQ(d.PreStartSetup(nullptr), qlt::kOk);
  ASSERT_EQ(d.StartAcquisition(false), qlt::kOk);
  m_unit->FaultRequest(0x03, ControlFault::kZeroLength);
  EXPECT_EQ(d.Stop(), qlt::kRequestFailed);
  EXPECT_NE(d.m_workBuffer, nullptr);
  EXPECT_EQ(d.Stop(), qlt::kOk);
  // Sync: a reply of no byte reads as no sync signal, even with one on the input.
  m_unit->SetSyncInput(true);
  EXPECT_TRUE(d.SetupSync(false, true, true));
  m_unit->FaultRequest(0x05, ControlFault::kZeroLength);
  EXPECT_FALSE(d.SetupSync(false, true, true));
  EXPECT_EQ(m_unit->RequestsFor(0x05).back().value, 0);
}

// What the bench self-test drives below the driver interface: its own image sent as a start
// sends it, all 24 channels through m_channelMask, its divider, the start request. The unit
// answers a lead-off current of 6 nA on position 3 with +-I x Z on inputs 3, 4 and 5.
TEST_F(EEGTest, SelfTestHooksDriveTheUnit) {
  CqltEEGDevice& d = Initialized();
  ASSERT_EQ(d.CheckDevice(), qlt::kOk);
  FrontEndRegisterImage image = d.Image();
  image.Set(FrontEndRegisterImage::kLoff, 0x00);  // 6 nA DC
  image.Set(FrontEndRegisterImage::kLoffSensP, 0x04);
  ASSERT_TRUE(d.m_usb.UsbDataWritePipe(64, d.m_frontEndImage));
  d.m_channelMask = 0x00FFFFFF;
  d.m_interSampleDelay = 400;
  ASSERT_EQ(d.SendChannelMask(), qlt::kOk);
  ASSERT_EQ(d.SendScanTimer(), qlt::kOk);
  uint8_t reply[8] = {};
  ASSERT_TRUE(d.m_usb.UsbVendorCmdRead(0x04, 0, 0, 8, reply));
  EXPECT_EQ(m_unit->ChannelMask(), 0xFFFFFFu);
  EXPECT_EQ(m_unit->Divider(), 400);

  m_unit->PushScans(2);
  uint8_t bytes[2 * 96] = {};
  ASSERT_TRUE(d.m_usb.UsbDataReadPipe(sizeof bytes, bytes));
  for (int s = 0; s < 2; ++s)
    for (int k = 0; k < 22; ++k) {
      int32_t w;
      std::memcpy(&w, bytes + 96 * s + 4 * k, 4);
      const double mv = w * 187.5 / 2147483392.0;
      const double excitation = (k >= 2 && k <= 4) ? 6e-9 * 5e3 * 1e3 : 0.0;  // 6 nA x 5 kohm
      EXPECT_NEAR(mv - m_unit->InputValue(k, s / 500.0), excitation, 2e-4) << s << " " << k;
    }
}

}  // namespace
