// The bench test of the recorders with sensor-module ports: the unit runs its own interface
// checks (request 0x0D) and reports one error byte per interface (request 0x0E, bytes 0-7,
// 0 = passed). No prompt, no capture and no verdict line; the link stays open.
//
// Each transfer is checked: when a request fails, or the results do not all arrive, the report
// says so and shows no interface as passed (the reply buffer would hold no results).
#include "qltBase/devices/recorder/RecorderDevice.h"
#include "qltBase/selftest/SelfTest.h"
#include "util/Text.h"

namespace {

constexpr uint8_t kReqRunChecks = 0x0D;
constexpr uint8_t kReqResults = 0x0E;
constexpr uint32_t kResultBytes = 8;

struct Interface {
  const char* passed;
  const char* failed;  // %x: the error byte
};
constexpr Interface kInterfaces[kResultBytes] = {
    {"Digital Input, Output Test PASSED\n ", "Digital Input, Output Test FAILED:  Error: %x\n"},
    {"Sync Test PASSED\n ", "Sync Test FAILED: Error: %x\n"},
    {"Barometric Pressure Sensor Test PASSED\n ", "Barometric Pressure Sensor Test FAILED: Error: %x\n"},
    {"Polar Port Test PASSED\n ", "Polar Port Test FAILED: Error: %x\n"},
    {"UART1 Test PASSED\n ", "UART1 Test FAILED: Error: %x\n"},
    {"UART2 Test PASSED\n ", "UART2 Test FAILED: Error: %x\n"},
    {"SPI1 Test PASSED\n ", "SPI Test FAILED: Error: %x\n"},
    {"SPI2 Test PASSED\n ", "SPI2 Test FAILED: Error: %x\n"},
};

const char* Heading(int model) {
  switch (model) {
    case 22: return "Testing VX-730 \n ";
    case 205: return "Testing Melvane 517 \n ";
    default: return "Testing VU-RA \n ";
  }
}

}  // namespace

qlt::CheckedStatus CRecorderDevice::RunHardwareTest() {
  CSelfTest t(*this);
  if (!t.Idle()) return 0;
  t.SetStatus(Heading(m_model));
  t.Announce(100);

  uint32_t got = 0;
  const bool ran = t.Request(kReqRunChecks, 0, 0, 8);
  CSelfTest::Sleep(100);
  if (!ran) {
    t.Append(qlt::FormatC("Self Test FAILED: request 0x%02X was not answered\n", kReqRunChecks));
  } else if (!t.Request(kReqResults, 0, 0, 64, &got) || got < kResultBytes) {
    t.Append(qlt::FormatC("Self Test FAILED: request 0x%02X returned %u of %u result bytes\n", kReqResults,
                          static_cast<unsigned>(got), static_cast<unsigned>(kResultBytes)));
  } else {
    for (uint32_t i = 0; i < kResultBytes; ++i) {
      const unsigned code = t.Reply()[i];
      t.Append(code == 0 ? kInterfaces[i].passed : qlt::FormatC(kInterfaces[i].failed, code));
    }
  }
  t.Announce(100);
  return 0;
}
