// The fixed-image amplifier driver against emulated units: channel tables and the fixed image
// in the shifted layout, the start sequence with its own timer request and mapped sync value,
// start failures, sync, stop and resume.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "devices/AmplifierTestSupport.h"
#include "emulator/amplifier/EmulatedECG12.h"
#include "qltBase/devices/ecg12/ECG12Device.h"

namespace {

using amplifier_test::Image;
using amplifier_test::With;
using qlt::emu::ControlFault;
using qlt::emu::EmulatedECG12;

// The fixed image of the QX-ECG12 in the shifted layout (CONFIG1 first).
Image Fixed() {
  // Only the first 25 bytes are set here; the rest keep whatever Image{} holds, and the model test
  // compares every byte of the image the unit received.
  Image d{};
  const uint8_t head[25] = {0x43, 0x23, 0xCE, 0x03, 0x60, 0x60, 0x60, 0x60, 0x60, 0x60, 0x60, 0x60, 0x03,
                            0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0F, 0x00, 0x00, 0x00, 0x08, 0xD1};
  std::copy(std::begin(head), std::end(head), d.begin());
  return d;
}

class ECG12Test : public amplifier_test::AmplifierFixture<CqltECG12Device, EmulatedECG12> {
 protected:
  // Each call installs a fresh bus, so the unit's request log starts at the initialisation. The
  // model test relies on this to check that the identity request is the only request of the
  // initialisation.
  CqltECG12Device& Unit(const char* model) {
    NewBus();
    AddUnit(EmulatedECG12::ProductIdOf(model));
    return Initialized();
  }
  // Set up and started as the start export does; the requests of the start only.
  CqltECG12Device& Started(double speed, uint64_t mask, const std::vector<int>& modes = {}) {
    // Requests are cleared after the set-up and before PreStartSetup, so Requests() afterwards
    // holds only what the start sent.
    CqltECG12Device& d = SetUpFor(speed, mask, modes);
    m_unit->ClearRequests();
    EXPECT_EQ(d.PreStartSetup(nullptr), qlt::kOk);
    return d;
  }
};

TEST_F(ECG12Test, ModelsAndTheFixedImage) {
  struct Case {
    const char* model;
    int code;
    size_t inputs;
    Image image;
  };
  // The two BIO models differ from the fixed image only in bytes 3, 12 and 13. The codes 18, 19
  // and 20 are what m_model must read for each model name.
  const Case cases[] = {{"QX-ECG12", 18, 8, Fixed()},
                        {"QX-BIO8", 19, 8, With(Fixed(), {{3, 0x02}, {12, 0x00}, {13, 0x00}})},
                        {"QX-BIO4", 20, 4, With(Fixed(), {{3, 0x02}, {12, 0x00}, {13, 0x00}})}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    CqltECG12Device& d = Unit(c.model);
    EXPECT_EQ(d.m_model, c.code);
    EXPECT_EQ(d.m_modelName, c.model);
    ASSERT_EQ(d.m_analogChannels.size(), c.inputs);
    EXPECT_TRUE(d.m_dacChannels.empty());
    for (const CAnalogInChannel& ch : d.m_analogChannels) {
      ASSERT_EQ(ch.m_modes.size(), 4u);
      EXPECT_EQ(ch.m_modes[0].m_modeLabel, "0.5-25Hz");
      EXPECT_EQ(ch.m_modes[3].m_modeLabel, "Record");
    }
    EXPECT_EQ(d.m_maxSpeed, 100000.0f);
    EXPECT_EQ(d.m_maxSpeedIsAggregate, 1);
    // The identity request is the only request of the initialisation.
    const auto requests = m_unit->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].request, 0x00);
    EXPECT_EQ(requests[0].length, 64);
    // Whatever the modes, every start sends the same image.
    Started(1000, 0xF, std::vector<int>(c.inputs, 2));
    // Received() is compared in full against the expected image, including the bytes past the 25
    // that Fixed() sets.
    const Image got = Received();
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(int(got[i]), int(c.image[i])) << "byte " << i;
  }
}

TEST_F(ECG12Test, StartSequenceOnTheWire) {
  // The divider is 56 at every speed: the unit scans 1000 times a second, a faster speed records
  // at 1000 Hz, and the stream rate follows the scans and the inputs.
  struct Case {
    double speed;
    uint64_t mask;
    int bytesPerSecond;
  };
  // Bytes per second work out as inputs x 1000 scans x 2 bytes at any requested speed. 0xF gives 4
  // x 1000 x 2 = 8000, 0x3 at speed 100 gives 4000, and 0x1 at speed 5000 gives 2000.
  for (const Case& c : {Case{1000, 0xF, 8000}, Case{100, 0x3, 4000}, Case{5000, 0x1, 2000}}) {
    SCOPED_TRACE(c.speed);
    Unit("QX-ECG12");
    CqltECG12Device& d = Started(c.speed, c.mask);
    const auto wire = m_unit->WireLog();
    ASSERT_GE(wire.size(), 4u);
    // Only the last four wire entries are checked, because the earlier ones belong to the
    // initialisation.
    EXPECT_EQ(std::vector<std::string>(wire.end() - 4, wire.end()),
              (std::vector<std::string>{"image", "request 0x01", "request 0x02", "start (IN pipe empty)"}));
    const auto requests = m_unit->Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].request, 0x01);
    EXPECT_EQ(requests[0].value, 0);
    // The enabled-input mask travels in the index of request 0x01, with the value left at 0.
    EXPECT_EQ(requests[0].index, c.mask);
    EXPECT_EQ(requests[1].request, 0x02);
    EXPECT_EQ(requests[1].value, 0);
    EXPECT_EQ(requests[1].index, 56);
    EXPECT_EQ(requests[2].request, 0x04);
    for (const auto& r : requests) {
      EXPECT_EQ(r.requestType, 0xC0);
      EXPECT_EQ(r.length, 0);
    }
    EXPECT_EQ(d.m_bytesPerSecond, c.bytesPerSecond);
    // The speed is capped at 1000: 5000 becomes 1000, while 100 and 1000 stay as they are.
    EXPECT_EQ(d.m_speed, std::min(c.speed, 1000.0));
    EXPECT_EQ(m_unit->Divider(), 56);
  }
}

TEST_F(ECG12Test, SyncValueFromTheChainPosition) {
  struct Case {
    bool allSameGroup, isFirst;
    int role;
    uint16_t value;
  };
  // The value is non-zero only when every unit shares one group. The first unit with role 1 sends
  // 1, a later unit with role 2 sends 3 and one with role 3 sends 2, and every other pairing sends
  // 0.
  const Case cases[] = {{false, true, 1, 0}, {true, true, 0, 0},  {true, true, 1, 1},  {true, true, 3, 0},
                        {true, false, 2, 3}, {true, false, 3, 2}, {true, false, 1, 0}, {true, false, 0, 0}};
  CqltECG12Device& d = Unit("QX-BIO4");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.allSameGroup << c.isFirst << c.role);
    // The chain fields are written after SetUpFor and before PreStartSetup, and the start's sync
    // value follows them.
    SetUpFor(1000, 0x1);
    d.m_allSameGroup = c.allSameGroup;
    d.m_isFirst = c.isFirst;
    d.m_syncRole = c.role;
    ASSERT_EQ(d.PreStartSetup(nullptr), qlt::kOk);
    EXPECT_EQ(m_unit->SyncValue(), c.value);
  }
}

TEST_F(ECG12Test, FailedStartStepsReturnTheirStatus) {
  // A failure of any of the three start requests ends the start with kRequestFailed and leaves the
  // unit not sampling. Each request gets a new unit, so an earlier fault does not carry into the
  // next case.
  for (uint8_t request : {0x01, 0x02, 0x04}) {
    SCOPED_TRACE(int(request));
    Unit("QX-ECG12");
    CqltECG12Device& d = SetUpFor(1000, 0x3);
    m_unit->FaultRequest(request, ControlFault::kFail);
    EXPECT_EQ(d.PreStartSetup(nullptr), qlt::kRequestFailed);
    EXPECT_FALSE(m_unit->Sampling());
  }
}

TEST_F(ECG12Test, SyncRequests) {
  CqltECG12Device& d = Unit("QX-ECG12");
  m_unit->ClearRequests();
  // With no sync input the query answers false. The first call sends 0x0E and then 0x0D, both with
  // value 3, and the second call only queries.
  EXPECT_FALSE(d.SetupSync(true, true, false));
  EXPECT_FALSE(d.SetupSync(true, true, true));
  const auto requests = m_unit->Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].request, 0x0E);
  EXPECT_EQ(requests[0].value, 3);
  EXPECT_EQ(requests[1].request, 0x0D);
  EXPECT_EQ(requests[1].value, 3);
  EXPECT_EQ(requests[2].request, 0x0D);  // only querying: no 0x0E, value 0
  EXPECT_EQ(requests[2].value, 0);
  for (const auto& r : requests) EXPECT_EQ(r.length, 8);
  m_unit->SetSyncInput(true);
  // Once the emulated sync input is high, the same query returns true.
  EXPECT_TRUE(d.SetupSync(false, true, true));
}

TEST_F(ECG12Test, StopAndResume) {
  Unit("QX-BIO8");
  CqltECG12Device& d = Started(1000, 0x81);
  // Mask 0x81 enables inputs 1 and 8 of the BIO8's eight inputs.
  ASSERT_EQ(d.StartAcquisition(false), qlt::kOk);
  m_unit->ClearRequests();
  // Pause sends 0x03 with 0x7FFF, and resume sends 0x01 again with the mask of the last start.
  EXPECT_EQ(d.PauseSampling(), qlt::kOk);
  EXPECT_EQ(d.ResumeSampling(), qlt::kOk);
  m_unit->FaultRequest(0x03, ControlFault::kFail);
  // A failed stop keeps the work buffer, so Stop can be called again; the second call succeeds and
  // releases it.
  EXPECT_EQ(d.Stop(), qlt::kRequestFailed);
  EXPECT_NE(d.m_workBuffer, nullptr);
  EXPECT_EQ(d.Stop(), qlt::kOk);
  EXPECT_EQ(d.m_workBuffer, nullptr);
  const auto requests = m_unit->Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].request, 0x03);
  EXPECT_EQ(requests[0].value, 0x7FFF);
  EXPECT_EQ(requests[1].request, 0x01);  // the words of the last start
  EXPECT_EQ(requests[1].value, 0);
  EXPECT_EQ(requests[1].index, 0x81);
  for (const auto& r : requests) EXPECT_EQ(r.length, 0);
}

}  // namespace
