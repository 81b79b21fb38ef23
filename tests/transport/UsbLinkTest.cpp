// Opening, control requests and synchronous bulk transfers of one link.
#include <algorithm>
#include <cstring>
#include <vector>

#include "qltBase/core/USB.h"
#include "transport/TransportFixture.h"

namespace {

using UsbLink = TransportTest;

// Units are added in order, so bus index i answers with `cases[i]`. With keepOpen true, FindUsbDev
// returns the model code, records the index and both pipes, and leaves the link open.
TEST_F(UsbLink, FindUsbDevMapsProductIdAndPipes) {
  struct Case {
    uint16_t productId;
    ModelCode model;
    uint8_t inPipe;
    uint8_t outPipe;
  } cases[] = {{0x0124, 46, 0x82, 0x03}, {0x0105, 12, 0x81, 0x02}, {0x0072, 5, 0x81, 0x03}};
  for (const Case& c : cases) AddUnit(c.productId);
  for (int i = 0; i < 3; ++i) {
    CUSB link;
    EXPECT_EQ(link.FindUsbDev(i, true), cases[i].model);
    EXPECT_EQ(link.m_deviceIndex, i);
    EXPECT_EQ(link.m_inPipe, cases[i].inPipe);
    EXPECT_EQ(link.m_outPipe, cases[i].outPipe);
    EXPECT_TRUE(link.IsOpen());
    EXPECT_TRUE(link.m_deviceOpen);
  }
  // Index 3 is one past the last unit, and -1 is negative; both give -1 and leave the link closed.
  CUSB none;
  EXPECT_EQ(none.FindUsbDev(3, true), -1);
  EXPECT_EQ(none.FindUsbDev(-1, true), -1);
  EXPECT_FALSE(none.IsOpen());
}

// With keepOpen false the model is still reported, but the interface is not held. A later
// CloseUsbDev then traces only the interface-handle line.
TEST_F(UsbLink, ProbeWithoutKeepOpenLeavesTheInterfaceClosed) {
  AddUnit(0x0105);
  CUSB link;
  EXPECT_EQ(link.FindUsbDev(0, false), 12);
  EXPECT_FALSE(link.IsOpen());
  EXPECT_FALSE(link.m_deviceOpen);
  ClearTrace();
  link.CloseUsbDev();
  EXPECT_EQ(TraceText(), "USB:CloseUsbDev: hDeviceInterface \n");
}

// Product id 0x0999 has no model code, so finding and opening both give -1. Every transfer then
// fails without any request or bulk write reaching the unit.
TEST_F(UsbLink, UnknownProductIdGetsNoRequest) {
  auto unit = AddUnit(0x0999);
  CUSB link;
  EXPECT_EQ(link.FindUsbDev(0, true), -1);
  EXPECT_EQ(link.OpenDevice(0), -1);
  EXPECT_FALSE(link.IsOpen());

  uint8_t data[64] = {1, 2, 3};
  uint32_t n = 99;
  // The setup packet and its data are set by hand to drive UsbControlTransfer directly.
  link.m_setupPacket = UsbSetupPacket{0xC0, 1, 0, 0, 8};
  link.m_setupData = data;
  EXPECT_FALSE(link.UsbControlTransfer(&n));
  EXPECT_FALSE(link.UsbVendorCmdRead(1, 0, 0, 8, data));
  EXPECT_FALSE(link.UsbVendorCmdWrite(2, 0, 0, 3, data));
  EXPECT_FALSE(link.UsbDataWritePipe(64, data));
  EXPECT_FALSE(link.UsbDataReadPipe(64, data));
  EXPECT_EQ(unit->RequestCount(), 0u);
  EXPECT_TRUE(unit->BulkOut().empty());

  // The handles are left for CloseUsbDev.
  ClearTrace();
  // The close still releases the two handles the failed lookup left. A second close finds nothing
  // and traces nothing.
  EXPECT_TRUE(link.CloseUsbDev());
  EXPECT_EQ(TraceText(), "USB:CloseUsbDev: p_dev \nUSB:CloseUsbDev: hDeviceInterface \n");
  ClearTrace();
  link.CloseUsbDev();
  EXPECT_EQ(TraceText(), "");
}

// A request on a closed link reopens it first. After a replug with another product id, the reopen
// finds a different model, the write fails, the link stays closed, and the old unit's request
// count stays at 1.
TEST_F(UsbLink, RequestReopensAClosedLinkUnlessAnotherModelAnswers) {
  auto unit = AddUnit(0x0105);
  CUSB link;
  ASSERT_EQ(link.FindUsbDev(0, false), 12);
  link.CloseUsbDev();

  uint8_t reply[8] = {};
  EXPECT_TRUE(link.UsbVendorCmdRead(0x10, 0, 0, 8, reply));
  EXPECT_TRUE(link.IsOpen());
  EXPECT_EQ(unit->RequestCount(), 1u);

  link.CloseUsbDev();
  // This replaces the product id at bus index 0.
  m_bus->Replug(0, 0x0106);  // code 13 now answers at that index
  uint8_t data[2] = {1, 2};
  EXPECT_FALSE(link.UsbVendorCmdWrite(0x05, 3, 0, 2, data));
  EXPECT_FALSE(link.IsOpen());
  EXPECT_EQ(unit->RequestCount(), 1u);
}

TEST_F(UsbLink, VendorWriteTracesRequestAndData) {
  auto unit = AddUnit(0x0105);
  CUSB link;
  ASSERT_EQ(link.OpenDevice(0), 12);
  const std::string open = TraceText();
  // The open trace starts with this fixed text and must have exactly three lines; the rest of the
  // third line is not compared.
  EXPECT_EQ(open.rfind("USB:Open Device \nUSB:FindUsbDev \nSize of device detail data is: ", 0), 0u) << open;
  EXPECT_EQ(std::count(open.begin(), open.end(), '\n'), 3);
  ClearTrace();
  uint8_t data[2] = {1, 2};
  EXPECT_TRUE(link.UsbVendorCmdWrite(0x05, 3, 0, 2, data));
  // The request fields are traced in decimal, then the data bytes, each followed by a blank.
  EXPECT_EQ(TraceText(), "CUSB::UsbVendorCmdWrite:bCmd = 5 wValue = 3 wIndex = 0 wLen = 2\n1 2 \n");

  const auto requests = unit->Requests();
  ASSERT_EQ(requests.size(), 1u);
  // 0x40 is the standard USB request type for a host-to-device vendor request; reads use 0xC0,
  // checked further down.
  EXPECT_EQ(requests[0].requestType, 0x40);
  EXPECT_EQ(requests[0].request, 0x05);
  EXPECT_EQ(requests[0].value, 3);
  EXPECT_EQ(requests[0].index, 0);
  EXPECT_EQ(requests[0].length, 2);
  EXPECT_EQ(requests[0].data, (std::vector<uint8_t>{1, 2}));

  ClearTrace();
  // With zero length and no data, only the request line is traced.
  EXPECT_TRUE(link.UsbVendorCmdWrite(0x07, 0, 9, 0, nullptr));
  EXPECT_EQ(TraceText(), "CUSB::UsbVendorCmdWrite:bCmd = 7 wValue = 0 wIndex = 9 wLen = 0\n");
}

// A read that asks for bytes fails when the reply is shorter. One that asks for 0 succeeds even
// with a null buffer and an empty reply. A faulted request fails.
TEST_F(UsbLink, VendorReadNeedsBytesWhenItAsksForThem) {
  auto unit = AddUnit(0x0105);
  unit->SetReply(0x20, std::vector<uint8_t>(64, 0xAB));
  unit->SetReply(0x21, {});
  CUSB link;
  ASSERT_EQ(link.OpenDevice(0), 12);
  uint8_t buffer[64] = {};
  EXPECT_TRUE(link.UsbVendorCmdRead(0x20, 1, 2, 64, buffer));
  EXPECT_EQ(buffer[63], 0xAB);
  EXPECT_FALSE(link.UsbVendorCmdRead(0x21, 0, 0, 64, buffer)) << "0 bytes for 64 asked";
  EXPECT_TRUE(link.UsbVendorCmdRead(0x21, 0, 0, 0, nullptr)) << "nothing asked, nothing needed";
  unit->FaultRequest(0x20, qlt::emu::ControlFault::kFail);
  EXPECT_FALSE(link.UsbVendorCmdRead(0x20, 0, 0, 64, buffer));

  // The first request for code 0x20 is the call above that passed value 1 and index 2.
  const auto requests = unit->RequestsFor(0x20);
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].requestType, 0xC0);
  EXPECT_EQ(requests[0].value, 1);
  EXPECT_EQ(requests[0].index, 2);
}

// With a packet size of 512, a 64-byte write goes out as 512 bytes, with bytes 64 through 511
// zero. A 600-byte write goes out unpadded as one transfer, so the unit sees exactly two bulk
// writes.
TEST_F(UsbLink, DirectWritePadsWithZerosToThePacketSize) {
  auto unit = AddUnit(0x0105, 512);
  CUSB link;
  link.m_maxPacketSize = 512;
  ASSERT_EQ(link.OpenDevice(0), 12);
  ClearTrace();
  // Exactly 64 bytes on the heap: reading past them would trip the address sanitizer.
  auto data = std::make_unique<uint8_t[]>(64);
  for (int i = 0; i < 64; ++i) data[i] = uint8_t(i + 1);
  EXPECT_TRUE(link.UsbDataWritePipe(64, data.get()));
  // The padded size, 512, is what appears in the trace.
  EXPECT_EQ(TraceText(), "CUSB::UsbDataWritePipe:cData = 512 \n: Thread Stopped. \n");

  std::vector<uint8_t> longer(600, 0x55);
  EXPECT_TRUE(link.UsbDataWritePipe(600, longer.data()));

  const auto out = unit->BulkOut();
  ASSERT_EQ(out.size(), 2u);
  // 0x02 is the OUT pipe that product id 0x0105 maps to.
  EXPECT_EQ(out[0].pipe, 0x02);
  ASSERT_EQ(out[0].data.size(), 512u);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(out[0].data[i], uint8_t(i + 1));
  for (int i = 64; i < 512; ++i) ASSERT_EQ(out[0].data[i], 0) << i;
  EXPECT_EQ(out[1].data, longer);

  unit->Unplug();
  // After an unplug, the write's failure is returned to the caller.
  EXPECT_FALSE(link.UsbDataWritePipe(64, data.get())) << "a failed write is reported";
}

// A drain drops every packet the unit queued, ends at once where the emulated bus says the pipe
// is empty, stops a unit that still streams at its byte bound, and gives the pipe its own
// time-out back.
TEST_F(UsbLink, DrainDropsWhatTheUnitQueued) {
  auto unit = AddUnit(0x0105, 512);
  CUSB link;
  unit->QueueIn({1, 2, 3});
  // A closed link drains nothing and leaves the queued 3-byte packet in place.
  EXPECT_EQ(link.DrainInPipe(), 0u) << "closed";
  EXPECT_EQ(unit->PendingInPackets(), 1u);

  ASSERT_EQ(link.OpenDevice(0), 12);
  unit->QueueIn(std::vector<uint8_t>(1100, 9));  // two full packets and a short one
  const uint64_t start = m_clock.clock().NowUs();
  ClearTrace();
  // The drain removes the 3-byte packet queued before the open plus the 1100 bytes: 512 + 512 +
  // 76.
  EXPECT_EQ(link.DrainInPipe(), 3u + 1100u);
  EXPECT_EQ(TraceText(), "CUSB::DrainInPipe: 1103 stale bytes dropped\n");
  EXPECT_EQ(unit->PendingInPackets(), 0u);
  EXPECT_EQ(link.DrainInPipe(), 0u);
  // The time is read from the virtual clock, so an unchanged value shows the drain never waited.
  EXPECT_EQ(m_clock.clock().NowUs(), start) << "an empty emulated pipe costs no wait";

  unit->SetPacing(qlt::emu::StreamPacing::kUnpaced);
  unit->StartCounting(1'000'000);
  // An unpaced unit streams without end, so the drain stops once it reaches `kDrainMaxBytes`.
  // Whole 512-byte packets can overshoot that bound by less than one packet.
  const uint32_t streamed = link.DrainInPipe();
  EXPECT_GE(streamed, CUSB::kDrainMaxBytes);
  EXPECT_LT(streamed, CUSB::kDrainMaxBytes + 512);
  unit->StopStream();

  uint8_t buffer[64] = {};
  const uint64_t before = m_clock.clock().NowUs();
  // With nothing queued, the read waits out the full pipe time-out on the virtual clock, which
  // shows the drain restored it.
  EXPECT_FALSE(link.UsbDataReadPipe(64, buffer));
  EXPECT_GE(m_clock.clock().NowUs() - before, uint64_t{CUSB::kPipeTimeoutMs} * 1000) << "the pipe's own time-out";
}

TEST_F(UsbLink, SynchronousReads) {
  auto unit = AddUnit(0x0105, 512);
  CUSB link;
  int total = -1;
  uint8_t buffer[2048] = {};
  EXPECT_FALSE(link.UsbDataReadPipe(128, buffer)) << "closed";
  EXPECT_FALSE(link.UsbDataReadPipeChunked(1024, buffer, &total));
  // The chunked read fails on a closed link and leaves `total` at -1.
  EXPECT_EQ(total, -1) << "a closed link leaves the count alone";

  ASSERT_EQ(link.OpenDevice(0), 12);
  unit->QueueIn(std::vector<uint8_t>(100, 7));
  // Asking for 128 bytes and getting only 100 still counts as success.
  EXPECT_TRUE(link.UsbDataReadPipe(128, buffer));
  EXPECT_EQ(buffer[99], 7);

  // Chunks of 512 with packet size 512; the remainder below a chunk is not read.
  link.m_maxPacketSize = 512;
  unit->QueueIn(std::vector<uint8_t>(1100, 9));
  // 1100 / 512 gives 2 whole chunks, so 1024 bytes are read and 76 stay queued; the unit has now
  // delivered 100 + 1024 bytes.
  EXPECT_TRUE(link.UsbDataReadPipeChunked(1100, buffer, &total));
  EXPECT_EQ(total, 1024);
  EXPECT_EQ(unit->BytesRead(), 100u + 1024u);

  // Chunks of 128 otherwise.
  link.m_maxPacketSize = 64;
  unit->QueueIn(std::vector<uint8_t>(76, 3));  // the 76 bytes left over, then 76 more
  // 300 / 128 gives 2 chunks. The first returns the 76 leftover bytes and the second the new 76,
  // so the total is 152.
  EXPECT_TRUE(link.UsbDataReadPipeChunked(300, buffer, &total));
  EXPECT_EQ(total, 76 + 76) << "two chunks, each ended by a short packet";

  ClearTrace();
  // The next read fails; the link then traces the error, closes both handles itself, and is left
  // closed.
  unit->PipeErrorAfter(0);
  EXPECT_FALSE(link.UsbDataReadPipe(128, buffer));
  EXPECT_EQ(TraceText(),
            "Error Reading Data from USB\nUSB:CloseUsbDev: p_dev \nUSB:CloseUsbDev: hDeviceInterface \n");
  EXPECT_FALSE(link.IsOpen());
}

}  // namespace
