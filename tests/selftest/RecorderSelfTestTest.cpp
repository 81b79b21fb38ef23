// The recorders' bench test against emulated units: the report of the unit's own interface
// checks, error codes in hexadecimal, failed transfers reported as failures, the refusal while
// streaming.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulator/recorder/EmulatedRecorder.h"
#include "qltBase/devices/recorder/Qlt730Device.h"
#include "qltBase/devices/recorder/Qlt731Device.h"
#include "qltBase/selftest/SelfTest.h"
#include "selftest/SelfTestSupport.h"

namespace {

using qlt::emu::ControlFault;
using qlt::emu::EmulatedRecorder;

// The text of all eight interface checks passing, in report order; each row after the first begins
// with a space, and the tests append it to the model's heading.
constexpr const char* kAllPassed =
    "Digital Input, Output Test PASSED\n Sync Test PASSED\n Barometric Pressure Sensor Test PASSED\n Polar Port "
    "Test PASSED\n UART1 Test PASSED\n UART2 Test PASSED\n SPI1 Test PASSED\n SPI2 Test PASSED\n ";

class RecorderSelfTest : public selftest_test::SelfTestFixture<CQlt730Device, EmulatedRecorder> {};
class VuRaSelfTest : public selftest_test::SelfTestFixture<CQlt731Device, EmulatedRecorder> {};

// The run announces the heading alone, then the heading with the report; no pass or fail verdict
// follows. It sends request 0x0D with length 8, then request 0x0E with length 64.
TEST_F(RecorderSelfTest, HealthyUnitReportsEveryInterfacePassedWithoutVerdict) {
  CQlt730Device& d = Start(EmulatedRecorder::kQxVx);
  d.m_usb.CloseUsbDev();  // the requests reopen the link and leave it open
  Run();
  EXPECT_EQ(m_steps, (std::vector<std::string>{"Testing VX-730 \n ", std::string("Testing VX-730 \n ") + kAllPassed}));
  EXPECT_TRUE(d.m_usb.IsOpen());
  const auto requests = m_unit->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].request, 0x0D);
  EXPECT_EQ(requests[0].length, 8);
  EXPECT_EQ(requests[1].request, 0x0E);
  EXPECT_EQ(requests[1].length, 64);
}

// Each model needs its own emulated unit, so every pass rebuilds the fixture before starting the
// product.
TEST_F(VuRaSelfTest, HeadingNamesTheModel) {
  for (const auto& [product, heading] : {std::pair{EmulatedRecorder::kVuRa, "Testing VU-RA \n "},
                                         std::pair{EmulatedRecorder::kMelvane, "Testing Melvane 517 \n "}}) {
    SCOPED_TRACE(heading);
    // The fixture from the previous pass (or gtest's own SetUp on the first pass) is torn down,
    // giving a fresh bus, UI and observer.
    TearDown();
    SetUp();
    Start(product);
    Run();
    EXPECT_EQ(m_steps.back(), std::string(heading) + kAllPassed);
  }
}

// The eight codes follow the report's order. A nonzero code shows as unsigned lowercase hex with
// no padding: 0x1F gives "1f" and 0x80 gives "80", not a negative number. The row after a failure
// starts without the usual leading space.
TEST_F(RecorderSelfTest, ErrorCodesShowAsUnsignedHexOnTheirOwnRow) {
  CQlt730Device& d = Start(EmulatedRecorder::kQxVx);
  m_unit->SetSelfTestCodes({0, 0, 0x1F, 0, 0, 0, 0, 0x80});
  Run();
  EXPECT_EQ(d.m_statusText,
            "Testing VX-730 \n Digital Input, Output Test PASSED\n Sync Test PASSED\n Barometric Pressure Sensor "
            "Test FAILED: Error: 1f\nPolar Port Test PASSED\n UART1 Test PASSED\n UART2 Test PASSED\n SPI1 Test "
            "PASSED\n SPI2 Test FAILED: Error: 80\n");
  // Code 3 on the first check shows "Error: 3" after two spaces, and 0x0A on the seventh shows "a"
  // under the heading "SPI Test".
  m_unit->SetSelfTestCodes({3, 0, 0, 0, 0, 0, 0x0A, 0});
  Run();
  EXPECT_NE(d.m_statusText.find("Digital Input, Output Test FAILED:  Error: 3\n"), std::string::npos);
  EXPECT_NE(d.m_statusText.find("SPI Test FAILED: Error: a\nSPI2 Test PASSED\n "), std::string::npos);
}

TEST_F(RecorderSelfTest, FailedTransferFailsTheTestInsteadOfReportingPasses) {
  struct Case {
    uint8_t request;
    ControlFault fault;
    const char* report;
  };
  // An unanswered 0x0D, or a 0x0E that fails or returns no bytes, replaces the interface report
  // with a single failure line.
  for (const Case c : {Case{0x0D, ControlFault::kFail, "Self Test FAILED: request 0x0D was not answered\n"},
                       Case{0x0E, ControlFault::kFail, "Self Test FAILED: request 0x0E returned 0 of 8 result bytes\n"},
                       Case{0x0E, ControlFault::kZeroLength,
                            "Self Test FAILED: request 0x0E returned 0 of 8 result bytes\n"}}) {
    SCOPED_TRACE(c.report);
    TearDown();
    SetUp();
    CQlt730Device& d = Start(EmulatedRecorder::kQxVx);
    m_unit->FaultRequest(c.request, c.fault);
    Run();
    EXPECT_EQ(d.m_statusText, std::string("Testing VX-730 \n ") + c.report);
    // Exactly two announcements: the heading, then the heading with the failure line.
    EXPECT_EQ(m_steps.size(), 2u);
  }
}

TEST_F(RecorderSelfTest, RefusesWhileStreaming) {
  CQlt730Device& d = Start(EmulatedRecorder::kQxVx);
  StartStreaming();
  Run();
  d.m_usb.Stop();
  EXPECT_EQ(m_steps, std::vector<std::string>{CSelfTest::kRefusedStreaming});
  // The refusal comes before any request reaches the unit.
  EXPECT_EQ(m_unit->RequestCount(), 0u);
}

}  // namespace
