// The sensor-module framework against a base unit's emulated module ports: the port scan,
// commands and parameter blocks on the wire in both protocols, sub-commands, and the texts.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qltBase/sensors/CordoT4NDev.h"
#include "qltBase/sensors/SensorModules.h"
#include "platform/Trace.h"
#include "sensors/SensorTestSupport.h"
#include "support/FileText.h"
#include "util/Status.h"

namespace {

using qlt::emu::ControlFault;
using sensors_test::PortFixture;

// (letter, port) of every module in the list.
std::vector<std::pair<char, int>> Found(const SensorModuleList& list) {
  std::vector<std::pair<char, int>> found;
  for (const auto& m : list) found.emplace_back(static_cast<char>(m->m_typeCode), m->m_port);
  return found;
}

using SensorModulesTest = PortFixture;

TEST_F(SensorModulesTest, PortScanBuildsTheModulesOfKnownLettersInPortOrder) {
  struct Case {
    int unitPorts;
    int scannedPorts;
    std::string plugged;  // letter per port, '\0' empty
    std::vector<std::pair<char, int>> expected;
    uint8_t ppg;
  };
  const Case cases[] = {
      {2, 2, std::string("dk"), {{'d', 0}, {'k', 1}}, 0},
      {2, 2, std::string("\0l", 2), {{'l', 1}}, 0},            // list position 0 holds port 1
      {2, 2, std::string("Am"), {{'m', 1}}, 0},                // unknown letter: no module
      {4, 4, std::string("e\0h{", 4), {{'e', 0}, {'h', 2}, {'{', 3}}, 1},
      {4, 2, std::string("fgnd"), {{'f', 0}, {'g', 1}}, 0},    // a two-port scan reads bytes 0 and 2
  };
  for (const Case& c : cases) {
    Use(c.unitPorts, 64);
    unit->bank.PlugAll(c.plugged);
    SensorModuleList list;
    int32_t gas = 0;
    uint8_t ppg = 0;
    EXPECT_EQ(EnumerateSensorModules(list, &usb, c.scannedPorts, gas, ppg, "CTest"), 0);
    EXPECT_EQ(Found(list), c.expected) << c.plugged;
    EXPECT_EQ(ppg, c.ppg);
    EXPECT_EQ(gas, 0);
    for (const auto& m : list) EXPECT_EQ(m->m_baseUsb, &usb);
    EXPECT_EQ(Wire(), std::vector<std::string>{"IN 0x65 0x0000 0x0000"});
  }
}

TEST_F(SensorModulesTest, RescanSeesUnpluggedModulesAndAFailedScanFindsNone) {
  unit->bank.PlugAll("dk");
  SensorModuleList list;
  int32_t gas = 0;
  uint8_t ppg = 0;
  ASSERT_EQ(EnumerateSensorModules(list, &usb, 2, gas, ppg, "CTest"), 0);
  ASSERT_EQ(list.size(), 2u);

  unit->bank.Unplug(0);
  EXPECT_EQ(EnumerateSensorModules(list, &usb, 2, gas, ppg, "CTest"), 0);
  EXPECT_EQ(Found(list), (std::vector<std::pair<char, int>>{{'k', 1}}));

  // A failed, empty or short reply is the scan's failure (9): no module is taken, never the
  // reply of an earlier scan, and no port is taken for empty.
  for (ControlFault fault : {ControlFault::kFail, ControlFault::kZeroLength, ControlFault::kShort}) {
    unit->bank.PlugAll("dk");
    unit->FaultRequest(0x65, fault);
    EXPECT_EQ(EnumerateSensorModules(list, &usb, 2, gas, ppg, "CTest"), qlt::kRequestFailed);
    EXPECT_TRUE(list.empty());
  }

  // No link: the list is emptied all the same.
  ASSERT_EQ(EnumerateSensorModules(list, &usb, 2, gas, ppg, "CTest"), 0);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(EnumerateSensorModules(list, nullptr, 2, gas, ppg, "CTest"), qlt::kNoUnit);
  EXPECT_TRUE(list.empty());
}

// Before a start the unit is asked again which module sits on each port. The unit numbers the
// module channels by the modules it holds, so a change on the port of a recorded channel or on
// a port before it refuses the start (7); a change after them is only traced.
TEST_F(SensorModulesTest, PortCheckRefusesChangesThatMoveTheRecordedChannels) {
  struct Case {
    std::string searched, now;  // letter per port, '\0' empty
    uint64_t mask;              // recorded channels in the host's numbering of the search
    int status;
    const char* line;           // expected trace line, "" for none
  };
  const std::string refused = "CTest::PreStartSetup() the sensor modules differ from those of the search: search for "
                              "the units again\n";
  const Case cases[] = {
      {"dl", "dl", 0x7F, qlt::kOk, ""},
      {"dl", std::string("d\0", 2), 0x0F, qlt::kOk,
       "CTest::PreStartSetup() sensor module Cordo-KNS3 on port 2 is no longer plugged in\n"},
      {"dl", std::string("d\0", 2), 0x10, qlt::kNoUnit,
       "CTest::PreStartSetup() sensor module Cordo-KNS3 on port 2 is no longer plugged in\n"},
      {"dl", "kl", 0x10, qlt::kNoUnit, "CTest::PreStartSetup() sensor module Cordo-T4N on port 1 was replaced by another module\n"},
      {std::string("\0l", 2), "dl", 0x01, qlt::kNoUnit,
       "CTest::PreStartSetup() port 1 holds a sensor module it did not hold at the search\n"},
      {std::string("d\0", 2), "dl", 0x0F, qlt::kOk,
       "CTest::PreStartSetup() port 2 holds a sensor module it did not hold at the search\n"},
  };
  const std::string log = qlt::test::ProcessTempPath("sensor_port_check.log");
  qlt::platform::SetTraceLogPath(log);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    unit->bank.PlugAll(c.searched);
    SensorModuleList list;
    int32_t gas = 0;
    uint8_t ppg = 0;
    ASSERT_EQ(EnumerateSensorModules(list, &usb, 2, gas, ppg, "CTest"), 0);
    std::vector<CAnalogInChannel> analog;
    std::vector<CDacChannel> outputs;
    for (const auto& m : list) m->ConfigureChannels(analog, outputs);
    unit->bank.PlugAll(c.now);
    qlt::platform::TraceTruncate();
    EXPECT_EQ(CheckSensorModulePorts(list, &usb, 2, "CTest", "PreStartSetup", c.mask), c.status);
    const std::string text = qlt::test::ReadTextFile(log);
    EXPECT_EQ(text, std::string(c.line) + (c.status == qlt::kOk ? "" : refused));
  }
  // A unit that does not answer the scan, or answers it short: nothing is known of its ports,
  // which is the check's failure (9), traced with the request.
  unit->FaultRequest(0x65, ControlFault::kFail);
  qlt::platform::TraceTruncate();
  EXPECT_EQ(CheckSensorModulePorts(SensorModuleList{}, &usb, 2, "CTest", "Stop", 0x7F), qlt::kRequestFailed);
  EXPECT_EQ(qlt::test::ReadTextFile(log),
            "CUSB::UsbVendorCmdRead: request 0x65 (value 0x0000, index 0x0000) failed: not taken\n"
            "CTest::Stop: request 0x65 (module ports) failed: 0 of 8 bytes\n");
  unit->FaultRequest(0x65, ControlFault::kShort);
  qlt::platform::TraceTruncate();
  EXPECT_EQ(CheckSensorModulePorts(SensorModuleList{}, &usb, 2, "CTest", "PreStartSetup", 0x7F), qlt::kRequestFailed);
  EXPECT_EQ(qlt::test::ReadTextFile(log), "CTest::PreStartSetup: request 0x65 (module ports) failed: 1 of 8 bytes\n");
  qlt::platform::SetTraceLogPath("");
  std::remove(log.c_str());
}

TEST_F(SensorModulesTest, CommandsOnTheWireInBothProtocols) {
  unit->bank.PlugAll("dk");
  unit->bank.SetCommandReply(1, {1, 2, 3, 4, 5, 6, 7, 8});
  uint8_t buffer[64];
  std::memset(buffer, 0xEE, sizeof buffer);
  uint8_t reply[8] = {};

  // Old protocol with a reply: 0x68, one bulk packet, 0x69, 10 ms, 0x67.
  const uint64_t t0 = clock.clock().NowUs();
  EXPECT_EQ(SendModuleCommand(buffer, &usb, 1, 0x21, 0x1234, 0x0005, 8, reply), 0);
  EXPECT_GE(clock.clock().NowUs() - t0, 10000u);
  EXPECT_EQ(Wire(), (std::vector<std::string>{"IN 0x68 0x0408 0x0102", "IN 0x69 0x0608 0x0102",
                                              "IN 0x67 0x0008 0x0001"}));
  EXPECT_EQ(std::vector<uint8_t>(reply, reply + 8), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  auto commands = unit->bank.Commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].port, 1);
  EXPECT_EQ(commands[0].command, 0x21);
  EXPECT_EQ(commands[0].value, 0x1234);
  EXPECT_EQ(commands[0].index, 5);
  EXPECT_EQ(commands[0].replyLength, 8);
  EXPECT_FALSE(commands[0].newProtocol);
  EXPECT_EQ(commands[0].bytes[8], 0xEE);  // the caller's buffer travels whole

  // Without a reply length: no 0x67 and no wait.
  unit->ClearRequests();
  const uint64_t t1 = clock.clock().NowUs();
  EXPECT_EQ(SendModuleCommand(buffer, &usb, 0, 0x22, 0, 0, 0, nullptr), 0);
  EXPECT_LT(clock.clock().NowUs() - t1, 10000u);
  EXPECT_EQ(Wire(), (std::vector<std::string>{"IN 0x68 0x0408 0x0002", "IN 0x69 0x0608 0x0002"}));

  // New protocol: one OUT request 0x96 carrying the 64 bytes.
  unit->ClearRequests();
  usb.m_newModuleProtocol = 1;
  EXPECT_EQ(SendModuleCommand(buffer, &usb, 1, 0x23, 7, 9, 0, nullptr), 0);
  EXPECT_EQ(Wire(), std::vector<std::string>{"OUT 0x96 0x0608 0x0001"});
  commands = unit->bank.Commands();
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_TRUE(commands[2].newProtocol);
  EXPECT_EQ(commands[2].command, 0x23);
  EXPECT_EQ(unit->RequestsFor(0x96)[0].data.size(), 64u);
  EXPECT_TRUE(unit->BulkOut().size() == 2u);

  // A failed reply read leaves the caller's buffer as it was.
  std::memset(reply, 0x55, sizeof reply);
  unit->FaultRequest(0x67, ControlFault::kFail);
  EXPECT_EQ(SendModuleCommand(buffer, &usb, 1, 0x24, 0, 0, 8, reply), 0);
  EXPECT_EQ(std::vector<uint8_t>(reply, reply + 8), std::vector<uint8_t>(8, 0x55));

  EXPECT_EQ(SendModuleCommand(buffer, nullptr, 1, 0x24, 0, 0, 8, reply), qlt::kNoUnit);
}

TEST_F(SensorModulesTest, ParameterBlocksOnTheWireAndAShortBlockInALargePacket) {
  Use(2, 512);  // the high-speed recorder's packet size
  unit->bank.PlugAll("dd");
  uint8_t block[64];
  for (size_t i = 0; i < sizeof block; ++i) block[i] = static_cast<uint8_t>(i + 1);

  const uint64_t t0 = clock.clock().NowUs();
  EXPECT_EQ(DownloadModuleParameters(&usb, 1, 0x8023, 35, block), 0);
  EXPECT_GE(clock.clock().NowUs() - t0, 4000u);  // 1 ms after the announcement, 3 ms after the packet
  EXPECT_EQ(Wire(), (std::vector<std::string>{"IN 0x68 0x8023 0x0102", "IN 0x69 0x0623 0x0102"}));
  // The packet has the link's size; past the 64 bytes of the block it is zero.
  const auto bulk = unit->BulkOut();
  ASSERT_EQ(bulk.size(), 1u);
  ASSERT_EQ(bulk[0].data.size(), 512u);
  EXPECT_TRUE(std::equal(block, block + 64, bulk[0].data.begin()));
  EXPECT_TRUE(std::all_of(bulk[0].data.begin() + 64, bulk[0].data.end(), [](uint8_t b) { return b == 0; }));
  auto blocks = unit->bank.Blocks();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].port, 1);
  EXPECT_EQ(blocks[0].blockId, 35);
  EXPECT_EQ(blocks[0].header, 0x8023);
  EXPECT_EQ(blocks[0].bytes[63], 64);

  unit->ClearRequests();
  usb.m_newModuleProtocol = 1;
  const uint64_t t1 = clock.clock().NowUs();
  EXPECT_EQ(DownloadModuleParameters(&usb, 0, 0x8023, 30, block), 0);
  EXPECT_EQ(clock.clock().NowUs() - t1, 2000u);
  EXPECT_EQ(Wire(), std::vector<std::string>{"OUT 0x96 0x061E 0x0000"});
  blocks = unit->bank.Blocks();
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_TRUE(blocks[1].newProtocol);
  EXPECT_EQ(blocks[1].blockId, 30);

  EXPECT_EQ(DownloadModuleParameters(nullptr, 0, 0x8023, 35, block), qlt::kNoUnit);
}

TEST_F(SensorModulesTest, AFailedBulkWriteEndsTheTransfer) {
  unit->bank.PlugAll("d");
  usb.m_outPipe = 0x05;  // a pipe the unit does not have: every bulk write fails
  uint8_t buffer[64] = {};
  uint8_t block[64] = {};
  EXPECT_EQ(SendModuleCommand(buffer, &usb, 0, 1, 0, 0, 8, buffer), qlt::kBulkWriteFailed);
  EXPECT_EQ(DownloadModuleParameters(&usb, 0, 0x8023, 35, block), qlt::kBulkWriteFailed);
  EXPECT_EQ(Wire(), (std::vector<std::string>{"IN 0x68 0x0408 0x0002", "IN 0x68 0x8023 0x0002"}));
  EXPECT_TRUE(unit->bank.Commands().empty());
}

TEST_F(SensorModulesTest, StopModuleSendsTheStopSubCommandToItsPort) {
  unit->bank.PlugAll(std::string("\0g", 2));
  SensorModuleList list;
  int32_t gas = 0;
  uint8_t ppg = 0;
  ASSERT_EQ(EnumerateSensorModules(list, &usb, 2, gas, ppg, "CTest"), 0);
  ASSERT_EQ(list.size(), 1u);
  unit->ClearRequests();
  EXPECT_EQ(list[0]->StopModule(), 0);
  EXPECT_EQ(Wire(), std::vector<std::string>{"IN 0x64 0x0002 0x0001"});
  EXPECT_TRUE(unit->bank.Stopped(1));
  // Pump, valve and calibration are not for these modules.
  EXPECT_EQ(list[0]->SetPumpSpeed(3), qlt::kModuleNotSupported);
  EXPECT_EQ(list[0]->SelectGasValve(1), qlt::kModuleNotSupported);
  EXPECT_EQ(list[0]->CalibrateGasAnalyzer(21.0f, 5.0f), qlt::kModuleNotSupported);
}

// A module that marks itself as the wireless module does at its channel set-up.
class WirelessLike : public CCordoDev {
 public:
  using CCordoDev::CCordoDev;
  int ConfigureChannels(std::vector<CAnalogInChannel>&, std::vector<CDacChannel>&) override {
    MarkWirelessConfigured();
    return 0;
  }
};

TEST(SensorModuleTexts, DescriptionsStatusTextsAndTheModuleList) {
  SensorModuleList list;
  EXPECT_EQ(DescribeSensorModules(list, false), "Cordo Devices: None<br>");

  auto a = std::make_unique<CCordoT4NDev>('d', 0, nullptr);
  a->SetName("A");
  auto b = std::make_unique<CCordoDev>('x', 1, nullptr);
  b->SetName("B");
  EXPECT_EQ(b->GetStatusText(), "");
  b->m_barometricPressure = 745;
  b->m_hasPump = 1;
  b->m_pumpSpeed = 3;
  EXPECT_EQ(b->GetStatusText(), ": Barometric Pressure: 745, : Pump Speed: 3, ");
  b->m_barometricPressure = 0;
  b->m_hasPump = 0;
  list.push_back(std::move(a));
  list.push_back(std::move(b));
  EXPECT_EQ(DescribeSensorModules(list, false), "Cordo Devices:A\n<br>&emsp; & B\n<br>");

  // The parameter dump: "%x, " per byte.
  list[0]->m_parameters[0] = 0xC3;
  list[0]->m_parameters[1] = 0x05;
  std::string text = "head ";
  EXPECT_EQ(list[0]->GetDescription(text, true), 0);
  std::string expected = "head AParam: c3, 5, ";
  for (int i = 2; i < 64; ++i) expected += "0, ";
  EXPECT_EQ(text, expected + "\n");

  // A configured wireless module puts the battery into every status text while it lives.
  EXPECT_FALSE(WirelessModulePresent());
  std::vector<CAnalogInChannel> analog;
  std::vector<CDacChannel> outputs;
  {
    WirelessLike w('o', 0, nullptr);
    w.ConfigureChannels(analog, outputs);
    w.ConfigureChannels(analog, outputs);
    EXPECT_TRUE(WirelessModulePresent());
    EXPECT_EQ(list[1]->GetStatusText(), ": Battery: -1, ");
  }
  EXPECT_FALSE(WirelessModulePresent());
  EXPECT_EQ(list[1]->GetStatusText(), "");
}

TEST_F(SensorModulesTest, ARescanForgetsAnUnpluggedWirelessModule) {
  SensorModuleList list;
  auto w = std::make_unique<WirelessLike>('o', 0, &usb);
  std::vector<CAnalogInChannel> analog;
  std::vector<CDacChannel> outputs;
  w->ConfigureChannels(analog, outputs);
  list.push_back(std::move(w));
  EXPECT_TRUE(WirelessModulePresent());
  int32_t gas = 0;
  uint8_t ppg = 0;
  EXPECT_EQ(EnumerateSensorModules(list, &usb, 2, gas, ppg, "CTest"), 0);  // nothing plugged any more
  EXPECT_FALSE(WirelessModulePresent());
}

}  // namespace
