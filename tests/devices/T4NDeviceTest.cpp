// The register-image amplifier driver against emulated units: channel tables, the register
// image of a start byte by byte (data rate, channel codes, lead-off, right-leg drive), the
// start sequence on the wire, start failures, sync, stop, and lead-off seen from the unit.
#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "devices/AmplifierTestSupport.h"
#include "emulator/TestUnit.h"
#include "emulator/amplifier/EmulatedT4N.h"
#include "qltBase/devices/amplifier/FrontEndRegisterImage.h"
#include "qltBase/devices/t4n/T4NDevice.h"

namespace {

using amplifier_test::Image;
using amplifier_test::With;
using qlt::emu::ControlFault;
using qlt::emu::EmulatedT4N;

// The model defaults of the image (by register number, then the unit's bytes).
Image Defaults(int model) {
  Image d{};
  const uint8_t head[26] = {0x00, 0xC3, 0x22, 0xCE, 0x03, 0x60, 0x60, 0x60, 0x60, 0x60, 0x60, 0x60, 0x60,
                            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0F, 0x00, 0x00, 0x00, 0x08, 0xD1};
  std::copy(std::begin(head), std::end(head), d.begin());
  for (size_t i = 26; i < 34; ++i) d[i] = 0x08;
  if (model == 26 || model == 27) d[4] = 0x02;
  if (model == 25 || model == 36) d[13] = d[14] = 0x03;
  if (model == 24 || model == 34) {
    d[22] = 0xF2;
    d[23] = 0x20;
  }
  return d;
}

const char* ModelName(int model) {
  switch (model) {
    case 24:
      return "QX-T4N";
    case 25:
      return "QX-ECG12v2";
    case 26:
      return "QX-BIO8v2";
    case 27:
      return "QX-BIO4v2";
    case 34:
      return "QX-GSR";
    default:
      return "QX-ECG6";
  }
}

// Mode indexes of the biopotential list (and "EMG 25mV" after it on models 26 and 27).
enum Bio { kBand = 0, kDc25 = 5, kEcg = 13, kTmBioOhm = 14, kEmBio = 15, kGnBio = 16, kRmBio = 17, kEmg = 18 };
// Mode indexes of the sensor list.
enum Sensor { kGsr = 0, kResp1 = 1, kTmBio = 5, kSensorGnBio = 6, kConductance1 = 7 };

class T4NTest : public amplifier_test::AmplifierFixture<CqltT4NDevice, EmulatedT4N> {
 protected:
  CqltT4NDevice& Unit(int model) {
    NewBus();
    AddUnit(EmulatedT4N::ProductIdOf(ModelName(model)));
    return Initialized();
  }
};

TEST_F(T4NTest, ModelsInputsAndModeLists) {
  struct Case {
    int model;
    size_t inputs;
    size_t modesFirst, modesOther;
    const char* firstLabel;
    const char* otherLabel;  // the first mode of input 2
  };
  const Case cases[] = {{24, 4, 9, 18, "GSR", "0.5-30Hz 25mV"},
                        {25, 8, 16, 16, "0.5-30Hz 25mV", "0.5-30Hz 25mV"},
                        {26, 8, 19, 19, "0.5-30Hz 25mV", "0.5-30Hz 25mV"},
                        {27, 4, 19, 19, "0.5-30Hz 25mV", "0.5-30Hz 25mV"},
                        {34, 1, 9, 0, "GSR", ""},
                        {36, 2, 5, 5, "Human ECG", "Human ECG"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    CqltT4NDevice& d = Unit(c.model);
    EXPECT_EQ(d.m_model, c.model);
    EXPECT_EQ(d.m_modelName, ModelName(c.model));
    EXPECT_EQ(d.m_serial, "QX" + std::to_string(c.model) + "-000001F1");
    ASSERT_EQ(d.m_analogChannels.size(), c.inputs);
    EXPECT_TRUE(d.m_dacChannels.empty());
    EXPECT_TRUE(d.m_digInChannels.empty());
    EXPECT_EQ(d.m_analogChannels[0].m_modes.size(), c.modesFirst);
    if (c.inputs > 1) {
      EXPECT_EQ(d.m_analogChannels[1].m_modes.size(), c.modesOther);
      EXPECT_EQ(d.m_analogChannels[1].m_modes[0].m_modeLabel, c.otherLabel);
    }
    EXPECT_EQ(d.m_analogChannels[0].m_modes[0].m_modeLabel, c.firstLabel);
    EXPECT_EQ(d.m_syncGroup, 2);
    EXPECT_EQ(d.m_maxSpeed, 10000.0f);
    EXPECT_FALSE(d.m_usb.IsOpen());
    // Before the identity: request 0x03 value 0; after it the 64-byte block of request 0x02.
    const auto requests = m_unit->Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].request, 0x03);
    EXPECT_EQ(requests[0].value, 0);
    EXPECT_EQ(requests[1].request, 0x00);
    EXPECT_EQ(requests[2].request, 0x02);
    EXPECT_EQ(requests[2].length, 64);
  }
  // The sensor labels differ between the QX-T4N and the QX-GSR.
  EXPECT_EQ(Unit(24).m_analogChannels[0].m_modes[kResp1].m_modeLabel, "Resp 0.01-10");
  EXPECT_EQ(Unit(34).m_analogChannels[0].m_modes[kResp1].m_modeLabel, "Resp1 ");
}

TEST_F(T4NTest, WrongModelIsRejected) {
  m_bus->Add(std::make_shared<qlt::emu::TestUnit>(0x0105));  // a QLT918's product id
  m_dev = std::make_unique<CqltT4NDevice>(0);
  EXPECT_EQ(m_dev->InitializeDevice(), qlt::kNoUnit);
  EXPECT_EQ(m_dev->m_model, -1);
  EXPECT_EQ(m_dev->m_modelName, "None");
}

TEST(FrontEndRegisterImageTest, DataRateAndDivider) {
  struct Case {
    int32_t rate;
    uint8_t config1;
    int divider;  // -1: refused
  };
  const Case cases[] = {{500, 0xC6, 400}, {501, 0xC5, 399}, {1000, 0xC5, 200}, {2000, 0xC4, 100}, {4000, 0xC3, 50},
                        {8000, 0xC2, 25}, {8001, 0xC1, 25}, {10000, 0xC1, 20}, {4, 0xC6, 50000},  {3, 0xC6, -1},
                        {0, 0xC6, -1},    {-5, 0xC6, -1},   {200000, 0xC1, 1}, {200001, 0xC1, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    EXPECT_EQ(FrontEndRegisterImage::Config1ForScanRate(c.rate), c.config1);
    const auto divider = FrontEndRegisterImage::ScanDivider(c.rate);
    if (c.divider < 0) {
      EXPECT_FALSE(divider.has_value());
    } else {
      ASSERT_TRUE(divider.has_value());
      EXPECT_EQ(*divider, c.divider);
    }
  }
}

// Codes the model tables do not give a later channel, and a channel without a valid mode.
TEST(FrontEndRegisterImageTest, ChannelCodesAndMissingModes) {
  auto channel = [](int32_t code, int modeIndex) {
    CAnalogInChannel ch;
    const int one = 1, none = 0;
    ch.ClearModes(&one, &none);
    ChannelModeSpec spec;
    spec.m_upperUnits = 1;
    spec.m_upperRaw = 1;
    spec.m_settingCode = code;
    ch.AddMode(spec, "mV", "m", 0, 10, 0, 4);
    ch.m_modeIndex = modeIndex;
    return ch;
  };
  uint8_t bytes[65];
  FrontEndRegisterImage image(bytes, FrontEndRegisterImage::Layout::kByRegister);
  image.Clear();
  for (size_t i = 0; i < 8; ++i) {
    bytes[5 + i] = 0x60;
    bytes[26 + i] = 0x08;
  }
  // Code 1051408 (0x100B10) on the second channel raises no sensor flag; a channel whose mode
  // index is outside its list keeps its bytes.
  image.ApplyChannelModes({channel(0x0560, 0), channel(1051408, 0), channel(0x0760, 3)}, {});
  EXPECT_EQ(bytes[34], 0);
  EXPECT_EQ(bytes[5], 0x60);
  EXPECT_EQ(bytes[26], 0x05);
  EXPECT_EQ(bytes[6], 0x10);
  EXPECT_EQ(bytes[27], 0x0B);
  EXPECT_EQ(bytes[7], 0x60);
  EXPECT_EQ(bytes[28], 0x08);
  // The same code on the first channel sets the flag.
  image.ApplyChannelModes({channel(1051408, 0)}, {});
  EXPECT_EQ(bytes[34], 1);
  EXPECT_EQ(bytes[5], 0x10);
  EXPECT_EQ(bytes[26], 0x0B);
  // A first channel without a valid mode clears it.
  image.ApplyChannelModes({channel(1051408, -1)}, {});
  EXPECT_EQ(bytes[34], 0);
  // The shifted layout puts each register one byte earlier and has no ID byte.
  FrontEndRegisterImage shifted(bytes, FrontEndRegisterImage::Layout::kShifted);
  shifted.Clear();
  shifted.Set(FrontEndRegisterImage::kConfig1, 0x43);
  shifted.Set(FrontEndRegisterImage::kCh1Set + 7, 0x61);
  shifted.Set(FrontEndRegisterImage::kId, 0x99);
  EXPECT_EQ(bytes[0], 0x43);
  EXPECT_EQ(bytes[11], 0x61);
  EXPECT_EQ(shifted.Get(FrontEndRegisterImage::kId), 0);
}

// The image each start sends, byte by byte against the defaults and the rules of a start.
TEST_F(T4NTest, GoldenImages) {
  struct Case {
    const char* what;
    int model;
    double speed;
    uint64_t mask;
    std::vector<int> modes;
    Image expected;
  };
  const Case cases[] = {
      {"T4N defaults: GSR sensor path on input 1",
       24,
       1000,
       0xF,
       {},
       With(Defaults(24), {{1, 0xC5}, {5, 0x10}, {26, 0x0B}, {34, 1}, {27, 0x05}, {28, 0x05}, {29, 0x05}})},
      {"GSR unit, respiration: no sensor flag; CH2SET-CH8SET untouched",
       34,
       8000,
       0x1,
       {kResp1},
       With(Defaults(34), {{1, 0xC2}, {5, 0x10}, {26, 0x08}})},
      {"ECG6 at 10 kHz: two channels; right-leg defaults rebuilt to 0",
       36,
       10000,
       0x3,
       {},
       With(Defaults(36), {{1, 0xC1}, {26, 0x05}, {27, 0x05}, {13, 0}, {14, 0}})},
      {"BIO4v2: lead-off on inputs 2-3, right-leg on 2-4, disabled inputs included",
       27,
       1000,
       0x1,
       {kBand, kTmBioOhm, kGnBio, kEmg},
       With(Defaults(27), {{1, 0xC5},
                           {4, 0x13},
                           {15, 0x06},
                           {16, 0x06},
                           {13, 0x0E},
                           {14, 0x0E},
                           {26, 0x05},
                           {27, 0x05},
                           {28, 0x05},
                           {29, 0x05}})},
      {"T4N: TM-BIO, EM-BIO, RM-BIO, ECG",
       24,
       2000,
       0xF,
       {kTmBio, kEmBio, kRmBio, kEcg},
       With(Defaults(24), {{1, 0xC4},
                           {5, 0x10},
                           {26, 0x0B},
                           {34, 1},
                           {6, 0x10},
                           {27, 0x08},
                           {28, 0x05},
                           {29, 0x05},
                           {4, 0x13},
                           {15, 0x02},
                           {16, 0x02},
                           {13, 0x03},
                           {14, 0x03}})},
      {"T4N: lead-off on the first channel",
       24,
       1000,
       0x1,
       {kSensorGnBio},
       With(Defaults(24), {{1, 0xC5},
                           {26, 0x05},
                           {27, 0x05},
                           {28, 0x05},
                           {29, 0x05},
                           {4, 0x13},
                           {15, 0x01},
                           {16, 0x01},
                           {13, 0x01},
                           {14, 0x01}})},
      {"BIO8v2: DC modes select gain and range",
       26,
       4000,
       0xFF,
       {4, 5, 6, 7, 8, 9, 10, 12},
       With(Defaults(26), {{1, 0xC3},
                           {5, 0x60},
                           {6, 0x60},
                           {7, 0x60},
                           {8, 0x60},
                           {9, 0x60},
                           {10, 0x00},
                           {11, 0x30},
                           {12, 0x10},
                           {26, 0x04},
                           {27, 0x05},
                           {28, 0x06},
                           {29, 0x07},
                           {30, 0x08},
                           {31, 0x08},
                           {32, 0x08},
                           {33, 0x08}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Unit(c.model);
    CqltT4NDevice& d = SetUpFor(c.speed, c.mask, c.modes);
    ASSERT_EQ(d.PreStartSetup(nullptr), qlt::kOk);
    const Image got = Received();
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(int(got[i]), int(c.expected[i])) << "byte " << i;
  }
}

// Lead-off and right-leg bits follow the modes of each start; none stays from an earlier one.
TEST_F(T4NTest, LeadOffAndRightLegBitsAreRebuiltAtEveryStart) {
  Unit(27);
  CqltT4NDevice& d = SetUpFor(1000, 0xF, {kEmg, kTmBioOhm, kGnBio, kEmg});
  ASSERT_EQ(d.PreStartSetup(nullptr), qlt::kOk);
  Image got = Received();
  EXPECT_EQ(got[4], 0x13);
  EXPECT_EQ(got[15], 0x06);
  EXPECT_EQ(got[16], 0x06);
  EXPECT_EQ(got[13], 0x0F);
  ASSERT_EQ(d.Stop(), qlt::kOk);

  SetUpFor(1000, 0xF, {kEmg, kBand, kBand, kEmg});
  ASSERT_EQ(d.PreStartSetup(nullptr), qlt::kOk);
  got = Received();
  EXPECT_EQ(got[4], 0x02);  // the model's idle value again
  EXPECT_EQ(got[15], 0x00);
  EXPECT_EQ(got[16], 0x00);
  EXPECT_EQ(got[13], 0x09);
  EXPECT_EQ(got[14], 0x09);
  ASSERT_EQ(d.Stop(), qlt::kOk);

  SetUpFor(1000, 0xF, {kBand, kBand, kBand, kBand});
  ASSERT_EQ(d.PreStartSetup(nullptr), qlt::kOk);
  EXPECT_EQ(Received()[13], 0x00);
  EXPECT_EQ(Received()[14], 0x00);
}

TEST_F(T4NTest, StartSequenceOnTheWire) {
  struct Case {
    bool allSameGroup;
    int syncRole;
    uint16_t syncValue;
  };
  for (const Case& c : {Case{true, 2, 2}, Case{true, 0, 0}, Case{false, 3, 0}}) {
    SCOPED_TRACE(c.syncRole);
    Unit(27);
    CqltT4NDevice& d = SetUpFor(1000, 0x5);
    d.m_allSameGroup = c.allSameGroup;
    d.m_syncRole = c.syncRole;
    m_unit->ClearRequests();
    ASSERT_EQ(d.PreStartSetup(nullptr), qlt::kOk);
    // Image, channel request, the flush read (it took what the unit's IN pipe held), start.
    const auto wire = m_unit->WireLog();
    ASSERT_GE(wire.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(wire.end() - 3, wire.end()),
              (std::vector<std::string>{"image", "request 0x01", "start (IN pipe empty)"}));
    const auto requests = m_unit->Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].requestType, 0xC0);
    EXPECT_EQ(requests[0].request, 0x01);
    EXPECT_EQ(requests[0].value, 200);
    EXPECT_EQ(requests[0].index, 0x5);
    EXPECT_EQ(requests[0].length, 8);
    EXPECT_EQ(requests[1].request, 0x04);
    EXPECT_EQ(requests[1].value, c.syncValue);
    EXPECT_EQ(requests[1].length, 8);
    EXPECT_EQ(d.m_bytesPerSecond, 2 * 2 * 1000);
    EXPECT_EQ(d.m_interSampleDelay, 200);
    EXPECT_EQ(m_unit->Sampling(), true);
  }
  // Mask 0x0F at 1000 scans per second: 8000 bytes per second.
  Unit(27);
  CqltT4NDevice& d = SetUpFor(1000, 0xF);
  ASSERT_EQ(d.PreStartSetup(nullptr), qlt::kOk);
  EXPECT_EQ(d.m_bytesPerSecond, 8000);
}

TEST_F(T4NTest, FailedStartStepsReturnTheirStatus) {
  struct Case {
    const char* what;
    int status;
    size_t requestsSent;
  };
  const Case cases[] = {{"channel request fails", qlt::kRequestFailed, 1},
                        {"start request fails", qlt::kRequestFailed, 2},
                        {"image write fails", qlt::kBulkWriteFailed, 0},
                        {"scan rate 0", qlt::kNotSupported, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Unit(24);
    CqltT4NDevice& d = SetUpFor(1000, 0xF);
    m_unit->ClearRequests();
    const std::string what = c.what;
    if (what == "channel request fails") m_unit->FaultRequest(0x01, ControlFault::kFail);
    if (what == "start request fails") m_unit->FaultRequest(0x04, ControlFault::kZeroLength);
    if (what == "image write fails") {
      ASSERT_EQ(d.CheckDevice(), qlt::kOk);
      d.m_usb.m_outPipe = 0x82;  // a pipe that takes no write
    }
    if (what == "scan rate 0") d.m_speed = 0.0f;
    EXPECT_EQ(d.PreStartSetup(nullptr), c.status);
    EXPECT_EQ(m_unit->RequestCount(), c.requestsSent);
    if (what == "scan rate 0") {
      EXPECT_TRUE(m_unit->Images().empty());
    }
  }
}

TEST_F(T4NTest, SyncSettingAndAnswer) {
  CqltT4NDevice& d = Unit(24);
  struct Case {
    bool out, enable, query;
    uint16_t value;
  };
  for (const Case& c : {Case{false, true, false, 2}, Case{true, true, false, 3}, Case{true, true, true, 0},
                        Case{false, false, false, 0}}) {
    m_unit->ClearRequests();
    EXPECT_FALSE(d.SetupSync(c.out, c.enable, c.query));
    const auto sync = m_unit->RequestsFor(0x05);
    ASSERT_EQ(sync.size(), 1u);
    EXPECT_EQ(sync[0].value, c.value);
    EXPECT_EQ(sync[0].length, 8);
  }
  m_unit->SetSyncInput(true);
  EXPECT_TRUE(d.SetupSync(false, true, true));
}

TEST_F(T4NTest, StopPauseAndResume) {
  Unit(27);
  CqltT4NDevice& d = SetUpFor(1000, 0x3);
  ASSERT_EQ(d.PreStartSetup(nullptr), qlt::kOk);
  ASSERT_EQ(d.StartAcquisition(false), qlt::kOk);

  m_unit->ClearRequests();
  EXPECT_EQ(d.PauseSampling(), qlt::kOk);
  EXPECT_EQ(d.ResumeSampling(), qlt::kOk);
  const auto requests = m_unit->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].request, 0x03);
  EXPECT_EQ(requests[0].value, 0x7FFF);
  EXPECT_EQ(requests[1].request, 0x01);  // the words of the last start again
  EXPECT_EQ(requests[1].value, 200);
  EXPECT_EQ(requests[1].index, 0x3);

  // A failing stop request keeps the work buffer; the next stop frees it.
  m_unit->FaultRequest(0x03, ControlFault::kZeroLength);
  EXPECT_EQ(d.Stop(), qlt::kRequestFailed);
  EXPECT_NE(d.m_workBuffer, nullptr);
  EXPECT_EQ(d.Stop(), qlt::kOk);
  EXPECT_EQ(d.m_workBuffer, nullptr);
  EXPECT_EQ(d.StopRecording(), 1);
  // A closed link: nothing is sent.
  d.m_usb.CloseUsbDev();
  m_unit->ClearRequests();
  EXPECT_EQ(d.Stop(), qlt::kOk);
  EXPECT_EQ(d.StopRecording(), 0);
  EXPECT_EQ(m_unit->RequestCount(), 0u);
}

// An electrode taken off an input in the EM-BIO (lead-off) mode: the unit pulls the input to
// the rail, the host's contact value drops to 0, and the unit's read-back reports the input.
TEST_F(T4NTest, LeadOffOfADisconnectedInput) {
  Unit(27);
  CqltT4NDevice& d = SetUpFor(1000, 0x3, {kEmBio, kEmBio});
  ASSERT_EQ(d.PreStartSetup(nullptr), qlt::kOk);
  ASSERT_EQ(d.StartAcquisition(false), qlt::kOk);
  m_unit->Disconnect(1);
  EXPECT_EQ(m_unit->LeadOffStatP(), 0x02);
  EXPECT_EQ(m_unit->LeadOffStatN(), 0x02);
  const std::vector<float> v = amplifier_test::ReadPushed(d, *m_unit, 400, 2);
  // Past the anti-alias filter's settling: input 1 in contact (about 1), input 2 off (0).
  for (int s = 300; s < 400; ++s) {
    ASSERT_NEAR(v[size_t(2 * s)], 1.0, 0.01) << s;
    ASSERT_EQ(v[size_t(2 * s + 1)], 0.0f) << s;
  }
  ASSERT_EQ(d.Stop(), qlt::kOk);
  // The register block reports the status bits.
  uint8_t block[64] = {};
  ASSERT_TRUE(d.m_usb.UsbVendorCmdRead(0x02, 0, 0, 64, block));
  EXPECT_EQ(block[18], 0x02);
  EXPECT_EQ(block[19], 0x02);
}

}  // namespace
