// The QX-610F driver against its emulated unit: identity numbers and request lengths, the
// set-up requests with the delay word and the mode's excitation, the flush of what the unit
// held, failures of the set-up requests, and signed words in each mode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices/DriverFixture.h"
#include "emulator/qlt710z/EmulatedQx610F.h"
#include "qltBase/devices/qlt710z/Qlt710ZDevice.h"
#include "util/Status.h"

namespace {

using qlt::emu::ControlFault;
using qlt::emu::EmulatedQx610F;
using qlt::emu::StreamPacing;

// Runs the CQlt710ZDevice driver against an emulated QX-610F, with a new bus, unit and driver for
// each case. The tests check which control requests the unit received, in what order and with what
// value, index and length, and what state the unit was left in. Identity is read at Init.
// PreStartSetup then sends its set-up sequence and flushes the held packet. Individual requests or
// the flush read are made to fail, and streamed words are checked after the start.
class Qx610FTest : public qlt::test::DriverFixture {};

TEST_F(Qx610FTest, IdentityNumbersAndRequestLength) {
  struct Case {
    const char* serial;
    int serialNumber, revision;
    uint16_t length;
  };
  // Expected request length is 0 for the shorter serial and 8 for the two others; the serial
  // number and revision are the values the driver reports for each serial text.
  for (const Case& c : {Case{"QXB1234N0001F3", 1234, 3, 8}, Case{"QXB77N00001F2", 77, 2, 0}, Case{"QX0000000001F9", 0, 9, 8}}) {
    SCOPED_TRACE(c.serial);
    NewBus();
    auto unit = Add<EmulatedQx610F>();
    unit->SetSerialText(c.serial);
    auto& d = Init<CQlt710ZDevice>();
    EXPECT_EQ(d.m_modelName, "QX-610F");
    EXPECT_EQ(d.m_serial, c.serial);
    EXPECT_EQ(d.m_serialNumber, c.serialNumber);
    EXPECT_EQ(d.m_firmwareRevision, c.revision);
    const auto reqs = unit->Requests();
    // Init sends exactly three requests: the second is 0x04 with value 0x7FFF and the third is
    // 0x06, and the link is closed again afterwards.
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[1].request, 0x04);
    EXPECT_EQ(reqs[1].value, 0x7FFF);
    EXPECT_EQ(reqs[1].length, c.length);
    EXPECT_EQ(reqs[2].request, 0x06);
    EXPECT_FALSE(d.m_usb.IsOpen());
  }
}

TEST_F(Qx610FTest, SetUpRequestsByMode) {
  struct Case {
    int mode;
    uint16_t code, excitation;
  };
  for (const Case& c : {Case{0, 0, 0}, Case{1, 1, 1000}, Case{2, 4, 0}}) {
    SCOPED_TRACE(c.mode);
    NewBus();
    auto unit = Add<EmulatedQx610F>();
    auto& d = Init<CQlt710ZDevice>();
    // 1000 samples per second, decimation 10: scan rate 10000, delay 200000 / 10000 - 1 + 1.
    ASSERT_EQ(Setup(d, 1000.0, 0x1, 0, 0, {c.mode}), qlt::kOk);
    ASSERT_EQ(d.m_decimation, 10);
    // The byte count is taken before PreStartSetup so the flush can be measured alone, and the
    // request log is cleared so the order check sees only PreStartSetup's requests.
    const auto before = unit->BytesRead();
    unit->ClearRequests();
    ASSERT_EQ(d.PreStartSetup(nullptr), qlt::kOk);
    std::vector<uint8_t> order;
    for (const auto& r : unit->Requests()) order.push_back(r.request);
    // Within each case, the 0x04 request's value and index of 0x8000 and the 0x02 index of 1 for
    // input mask 0x1 are taken from this one sequence.
    EXPECT_EQ(order, (std::vector<uint8_t>{0x04, 0x06, 0x02, 0x03, 0x05}));
    EXPECT_EQ(unit->RequestsFor(0x04).at(0).value, 0x8000);
    EXPECT_EQ(unit->RequestsFor(0x04).at(0).index, 0x8000);
    EXPECT_EQ(unit->RequestsFor(0x02).at(0).index, 1);
    EXPECT_EQ(unit->DelayWord(), 20);
    EXPECT_EQ(unit->ModeCode(), c.code);
    EXPECT_EQ(unit->Excitation(), c.excitation);
    EXPECT_EQ(unit->SyncMode(), 0);
    // 20000 is twice the scan rate of 10000.
    EXPECT_EQ(d.m_bytesPerSecond, 20000);
    EXPECT_EQ(unit->BytesRead() - before, 6u);  // the held packet was read and dropped
    EXPECT_EQ(unit->ScanRate(), 10000.0);
  }
}

TEST_F(Qx610FTest, FailedSetUpRequests) {
  struct Case {
    uint8_t request;
    const char* trace;
  };
  const Case cases[] = {
      {0x04, "CQlt710ZDevice::PreStartSetup: Failed to Stop Recording\n"},
      {0x02, "CQlt710ZDevice::PreStartSetup: Failed to Setup Hardware Channels\n"},
      {0x03, "CQlt710ZDevice::PreStartSetup: Failed to Set InterSample Delay\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.request));
    NewBus();
    auto unit = Add<EmulatedQx610F>();
    auto& d = Init<CQlt710ZDevice>();
    ASSERT_EQ(Setup(d, 1000.0, 0x1, 0, 0), qlt::kOk);
    // Only the chosen request fails; the driver must return kRequestFailed, trace the one matching
    // line, and leave the unit not sampling.
    unit->FaultRequest(c.request, ControlFault::kFail);
    const std::string trace = TraceLines("CQlt710ZDevice::PreStartSetup:", [&] {
      EXPECT_EQ(d.PreStartSetup(nullptr), qlt::kRequestFailed);
    });
    EXPECT_EQ(trace, c.trace);
    EXPECT_FALSE(unit->Sampling());
  }
  // A flush read that fails ends the flush: the pipe is made ready again and the start goes on.
  NewBus();
  auto unit = Add<EmulatedQx610F>();
  auto& d = Init<CQlt710ZDevice>();
  ASSERT_EQ(Setup(d, 1000.0, 0x1, 0, 0), qlt::kOk);
  unit->PipeErrorAfter(0);
  EXPECT_EQ(d.PreStartSetup(nullptr), qlt::kOk);
  EXPECT_TRUE(unit->Sampling());
}

TEST_F(Qx610FTest, SignedWordsInEachMode) {
  struct Case {
    int mode;
    double expected;  // at scan 0
  };
  // Mode 1 should read the emulator's impedance constant and mode 2 zero, within 0.002 of each
  // value.
  for (const Case& c : {Case{1, EmulatedQx610F::kImpedanceKohm}, Case{2, 0.0}}) {
    SCOPED_TRACE(c.mode);
    NewBus();
    auto unit = Add<EmulatedQx610F>();
    // On-demand pacing sends nothing until PushScans, so the read takes the 20 scans pushed after
    // the outputs were set.
    unit->SetPacing(StreamPacing::kOnDemand);
    auto& d = Init<CQlt710ZDevice>();
    ASSERT_EQ(Setup(d, 10000.0, 0x1, 0, 0, {c.mode}), qlt::kOk);
    ASSERT_EQ(d.PreStartSetup(nullptr), qlt::kOk);
    ASSERT_EQ(d.StartAcquisition(false), qlt::kOk);
    // The digital outputs are set while acquiring, and the unit must hold 0x3C.
    ASSERT_EQ(d.SetDigitalOutputs(0x3C), qlt::kOk);
    EXPECT_EQ(unit->DigitalOutputs(), 0x3C);
    unit->PushScans(20);
    const auto v = Read(d, 20, 1);
    for (float x : v) EXPECT_NEAR(x, c.expected, 0.002);
    EXPECT_EQ(d.Stop(), qlt::kOk);
  }
}

}  // namespace
