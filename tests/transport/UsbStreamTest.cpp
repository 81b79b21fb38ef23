// The reader thread: read sizes, the ring and its wrap, queued writes, failure and stopping.
#include <wx/init.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/Clock.h"
#include "qltBase/core/USB.h"
#include "transport/TransportFixture.h"
#include "util/Status.h"

namespace {

using qlt::emu::StreamPacing;
constexpr uint32_t kRingSize = CUSB::RING_BYTES;

bool GuardIsZero(const CUSB& link) {
  const auto& ring = link.m_ringBuffer;
  return std::all_of(ring.begin() + kRingSize, ring.end(), [](uint8_t b) { return b == 0; });
}

TEST(UsbReadSize, FollowsTheRateAndThePacketSize) {
  struct Case {
    uint16_t packet;
    int bytesPerSecond;
    uint16_t readSize;
  } cases[] = {
      {64, 25600, 256},         {512, 25600, 512},        {64, 38400, 512},         {64, 1000000, 8192},
      {64, 0, 128},             {64, -200000, 128},       {64, 25599, 128},         {512, 0, 512},
      {512, 38399, 512},        {512, 64000, 1024},       {64, 12800 * 4, 512},     {64, 12800 * 5, 1024},
      {64, 12800 * 8, 1024},    {64, 12800 * 9, 2048},    {64, 12800 * 16, 2048},   {64, 12800 * 17, 4096},
      {64, 12800 * 32, 4096},   {64, 12800 * 33, 8192},   {1024, 1000, 512},        {512, 2000000000, 8192},
  };
  for (const Case& c : cases) {
    CUSB link;
    link.m_maxPacketSize = c.packet;
    EXPECT_EQ(link.ReadSizeFor(c.bytesPerSecond), c.readSize) << c.packet << " " << c.bytesPerSecond;
  }
}

// Opens the link on unit 0 with the unit's packet size.
void Open(CUSB& link, uint16_t packet, ModelCode expected = 12) {
  link.m_maxPacketSize = packet;
  ASSERT_EQ(link.OpenDevice(0), expected);
}

class UsbStream : public TransportTest {
 protected:
  // A silent unit (packet size 64) and the link streaming from it, its reader blocked in a read.
  // The unit streams with no scans due, so its read ends only at the link's 5 s time-out and
  // only the test's own waits move the virtual clock there (the read of a unit that is not
  // streaming runs virtual time on by itself, and could end in 17 within the test).
  std::shared_ptr<qlt::emu::TestUnit> StreamFromSilentUnit(CUSB& link) {
    auto unit = AddUnit(0x0105);
    unit->SetPacing(StreamPacing::kOnDemand);
    unit->StartCounting(25600, 64);
    unit->SetSilent(true);
    Open(link, 64);
    EXPECT_EQ(link.StartRecordingDataFromDevice(0, 0), 0);
    return unit;
  }
  // An on-demand unit (packet size 64) that has sent 16 counting scans of 64 bytes, and the
  // link streaming from it.
  std::shared_ptr<qlt::emu::TestUnit> StreamCountedScans(CUSB& link) {
    auto unit = AddUnit(0x0105);
    unit->SetPacing(StreamPacing::kOnDemand);
    unit->StartCounting(25600, 64);
    unit->PushScans(16);
    Open(link, 64);
    EXPECT_EQ(link.StartRecordingDataFromDevice(0, 0), 0);
    return unit;
  }
};

TEST_F(UsbStream, StartAppliesTheReadSizeAndStartOffset) {
  AddUnit(0x0105, 512)->SetSilent(true);
  CUSB link;
  Open(link, 512);
  ClearTrace();
  ASSERT_EQ(link.StartRecordingDataFromDevice(25600, 0), 0);
  EXPECT_EQ(TraceText(), "CUSB::StartRecordingDataFromDevice: bytes_per_sec = 25600 \n");
  EXPECT_EQ(link.m_readSize, 512);
  EXPECT_EQ(link.m_ringBuffer.size(), size_t(kRingSize) + 127);
  EXPECT_EQ(link.Stop(), 0);

  link.m_maxPacketSize = 64;
  ASSERT_EQ(link.StartRecordingDataFromDevice(1000000, 40), 0);
  EXPECT_EQ(link.m_readSize, 8192);
  EXPECT_EQ(link.m_readIndex.load(), 40u);
  EXPECT_EQ(link.m_bytesConsumed.load(), 40);
  EXPECT_EQ(link.m_writeIndex.load(), 0u);
  EXPECT_EQ(link.m_bytesReceived.load(), 0);
  link.Stop();
}

TEST_F(UsbStream, WriteIndexWrapsAfterTheRingsSize) {
  auto unit = AddUnit(0x0105, 512);
  unit->SetPacing(StreamPacing::kOnDemand);
  unit->StartCounting(25600, 512);
  unit->PushScans(kRingSize / 512);
  CUSB link;
  Open(link, 512);
  ASSERT_EQ(link.StartRecordingDataFromDevice(0, 0), 0);
  ASSERT_TRUE(WaitUntil([&] { return link.m_bytesReceived.load() == int64_t(kRingSize); }));
  EXPECT_EQ(link.m_writeIndex.load(), 0u);
  EXPECT_EQ(link.m_ringBuffer[0], 0);
  EXPECT_EQ(link.m_ringBuffer[12345], uint8_t(12345));
  EXPECT_EQ(link.m_ringBuffer[kRingSize - 1], 0xFF);
  EXPECT_TRUE(GuardIsZero(link));
  link.Stop();
}

TEST_F(UsbStream, ReadAfterAShortReadStopsAtTheRingsEnd) {
  auto unit = AddUnit(0x0105, 512);
  unit->QueueIn(std::vector<uint8_t>(kRingSize - 512, 1));  // full 512-byte reads up to 2^24 - 512
  unit->QueueIn(std::vector<uint8_t>(100, 2));          // a short read of 100
  std::vector<uint8_t> block(512);
  for (size_t i = 0; i < block.size(); ++i) block[i] = uint8_t(i * 7 + 3);
  unit->QueueIn(block);                                 // asked 412 of it, then the rest
  unit->QueueIn(std::vector<uint8_t>(10, 4));           // a short packet that ends the next read
  CUSB link;
  Open(link, 512);
  ASSERT_EQ(link.StartRecordingDataFromDevice(0, 0), 0);
  ASSERT_TRUE(WaitUntil([&] { return link.m_bytesReceived.load() == int64_t(kRingSize) + 110; }));
  EXPECT_EQ(link.m_writeIndex.load(), 110u);
  const uint8_t* ring = link.m_ringBuffer.data();
  EXPECT_EQ(ring[kRingSize - 413], 2);
  EXPECT_EQ(0, std::memcmp(ring + kRingSize - 412, block.data(), 412)) << "412 bytes up to the ring's end";
  EXPECT_EQ(0, std::memcmp(ring, block.data() + 412, 100)) << "the rest from index 0";
  EXPECT_EQ(ring[100], 4);
  EXPECT_TRUE(GuardIsZero(link)) << "no read ran past the ring's end";
  link.Stop();
}

TEST_F(UsbStream, WriteWhileStreamingGoesThroughTheReader) {
  auto unit = AddUnit(0x0105, 512);
  // The write returns once it went out between two reads: the unit streams.
  unit->SetPacing(StreamPacing::kPaced);
  unit->StartCounting(25600, 64);
  CUSB link;
  Open(link, 512);
  ASSERT_EQ(link.StartRecordingDataFromDevice(25600, 0), 0);
  ClearTrace();
  auto data = std::make_unique<uint8_t[]>(64);
  std::memset(data.get(), 0xA5, 64);
  EXPECT_TRUE(link.UsbDataWritePipe(64, data.get()));
  EXPECT_EQ(TraceText(), "CUSB::UsbDataWritePipe:cData = 512 \n: Thread Running. \n");
  ASSERT_EQ(unit->BulkOut().size(), 1u);
  const auto out = unit->BulkOut();
  EXPECT_EQ(out[0].pipe, 0x02);
  ASSERT_EQ(out[0].data.size(), 512u);
  EXPECT_TRUE(std::all_of(out[0].data.begin(), out[0].data.begin() + 64, [](uint8_t b) { return b == 0xA5; }));
  EXPECT_TRUE(std::all_of(out[0].data.begin() + 64, out[0].data.end(), [](uint8_t b) { return b == 0; }));
  ASSERT_TRUE(WaitUntil([&] { return !link.StepsPending(); }));
  link.Stop();
}

// A write queued while the reader waits in a read that nothing ends within the writer's bound
// is never handed over: the writer waits for the queue (1 s, within the read's 5 s time-out),
// withdraws the write and fails, and the unit never gets it, also once the reader comes back.
TEST_F(UsbStream, QueuedWriteThatCannotBeHandedOverFails) {
  CUSB link;
  auto unit = StreamCountedScans(link);
  // The reader has handed on every scan and waits in its next read: no scan is due to end it,
  // and a silent unit's read is not ended by the writer's wake either (as a real unit's is not).
  ASSERT_TRUE(WaitUntil([&] { return unit->BytesHandedOn() == 16 * 64; }));
  unit->SetSilent(true);
  uint8_t data[64] = {};
  const uint64_t before = m_clock.clock().TotalSleptUs();
  EXPECT_FALSE(link.UsbDataWritePipe(64, data));
  EXPECT_GE(m_clock.clock().TotalSleptUs() - before, 999000u) << "it waited for the queue first";
  // A scan ends the read; the reader passes the queue on its way to the next one.
  unit->SetSilent(false);
  unit->PushScans(1);
  ASSERT_TRUE(WaitUntil([&] { return unit->BytesHandedOn() == 17 * 64; }));
  EXPECT_TRUE(unit->BulkOut().empty()) << "the refused write is never sent";
  EXPECT_FALSE(link.StreamEnded()) << "a withdrawn write ends no stream";
  EXPECT_EQ(link.Stop(), 0);
}

// A write queued for the reader carries its outcome back to its caller: a failed one is false,
// ends the stream (17) and is not tried again, and no later write goes out until the reader is
// stopped; then writes go out directly again.
TEST_F(UsbStream, AFailedQueuedWriteIsTheWritersFailureAndNothingGoesOutAfterIt) {
  auto unit = AddUnit(0x0105);
  unit->SetPacing(StreamPacing::kUnpaced);
  unit->StartCounting(25600, 64);
  CUSB link;
  Open(link, 64);
  ASSERT_EQ(link.StartRecordingDataFromDevice(25600, 0), 0);
  uint8_t data[64] = {1, 2, 3};
  ASSERT_TRUE(link.UsbDataWritePipe(64, data)) << "a write that went out";
  unit->FailBulkOutFrom(2);
  ASSERT_TRUE(link.UsbDataWritePipe(64, data));
  EXPECT_FALSE(link.UsbDataWritePipe(64, data)) << "the unit took none of it";
  EXPECT_TRUE(link.StreamEnded());
  ASSERT_TRUE(WaitUntil([&] { return link.m_threadStopped.load(); }));
  EXPECT_EQ(link.m_threadError.load(), 17u);
  unit->FailBulkOutFrom(0);
  EXPECT_FALSE(link.UsbDataWritePipe(64, data)) << "nothing after the failed write";
  EXPECT_EQ(unit->BulkOut().size(), 2u);
  EXPECT_EQ(link.Stop(), 0);
  EXPECT_FALSE(link.StreamEnded());
  EXPECT_TRUE(link.UsbDataWritePipe(64, data));
  EXPECT_EQ(unit->BulkOut().size(), 3u);
}

// In a call over several units a queued step returns once queued, and its outcome is read at
// the call's end. A later write or request of the call queues behind it and goes out after it,
// in order. Steps the reader has not taken when the bound runs out are withdrawn and never go
// out; a failed write is the end's failure.
TEST_F(UsbStream, OutputCallStepsGoOutInOrderAndTheirOutcomeIsReadAtTheEnd) {
  CUSB link;
  auto unit = StreamCountedScans(link);
  // The reader has handed on every scan and waits in its next read: it takes the steps once a
  // scan ends that read.
  uint64_t scans = 16;
  const auto readerWaits = [&] { return WaitUntil([&] { return unit->BytesHandedOn() == scans * 64; }); };
  ASSERT_TRUE(readerWaits());
  uint8_t first[64] = {1}, second[64] = {2}, late[64] = {3};
  uint8_t request[2] = {7, 8};
  link.OpenOutputCall();
  const uint64_t before = m_clock.clock().NowUs();
  ASSERT_TRUE(link.UsbDataWritePipe(64, first));
  ASSERT_TRUE(link.UsbVendorCmdWrite(0x31, 5, 6, sizeof request, request));
  ASSERT_TRUE(link.UsbVendorSetRequest(0x32, 1, 2, 8));
  ASSERT_TRUE(link.UsbDataWritePipe(64, second));
  EXPECT_EQ(m_clock.clock().NowUs(), before) << "queued, not waited for";
  EXPECT_TRUE(unit->BulkOut().empty());
  EXPECT_TRUE(unit->RequestsFor(0x31).empty()) << "the request waits behind the write";
  // The call hands its steps to the reader before it waits, as a call over several units does
  // on every link; the scan then ends the reader's read.
  link.HandOutputCall(CUSB::CallDeadline(qlt::platform::NowUs()));
  unit->PushScans(1);
  ++scans;
  EXPECT_EQ(link.EndOutputCall(), 0);
  std::vector<qlt::emu::BulkOutRecord> out = unit->BulkOut();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].data.at(0), 1);
  EXPECT_EQ(out[1].data.at(0), 2);
  ASSERT_EQ(unit->RequestsFor(0x31).size(), 1u);
  EXPECT_EQ(unit->RequestsFor(0x31)[0].bulkOutBefore, 1u) << "after the first write, before the second";
  EXPECT_EQ(unit->RequestsFor(0x31)[0].data, std::vector<uint8_t>(request, request + 2));
  ASSERT_EQ(unit->RequestsFor(0x32).size(), 1u);
  EXPECT_EQ(unit->RequestsFor(0x32)[0].bulkOutBefore, 1u);
  EXPECT_EQ(unit->RequestsFor(0x32)[0].requestType, 0xC0);

  ASSERT_TRUE(readerWaits());
  // The unit answers no read: the reader, held in its read, takes nothing.
  unit->SetSilent(true);
  link.OpenOutputCall();
  ASSERT_TRUE(link.UsbDataWritePipe(64, late));
  ASSERT_TRUE(link.UsbVendorCmdWrite(0x33, 0, 0, 0, nullptr));
  link.HandOutputCall(qlt::platform::PlusMs(qlt::platform::NowUs(), 20));
  EXPECT_EQ(link.EndOutputCall(), qlt::kBulkWriteFailed) << "the reader did not take it in time";
  unit->SetSilent(false);
  unit->PushScans(1);
  ++scans;
  ASSERT_TRUE(readerWaits());
  EXPECT_EQ(unit->BulkOut().size(), 2u) << "a withdrawn write never goes out";
  EXPECT_TRUE(unit->RequestsFor(0x33).empty()) << "nor the request behind it";
  EXPECT_FALSE(link.StreamEnded()) << "a late write does not end the stream";
  EXPECT_TRUE(link.UsbVendorCmdWrite(0x33, 0, 0, 0, nullptr)) << "with nothing queued a request goes out at once";
  EXPECT_EQ(unit->RequestsFor(0x33).size(), 1u);

  unit->FailBulkOutFrom(1);
  link.OpenOutputCall();
  ASSERT_TRUE(link.UsbDataWritePipe(64, late));
  ASSERT_TRUE(link.UsbVendorCmdWrite(0x34, 0, 0, 0, nullptr));
  link.HandOutputCall(CUSB::CallDeadline(qlt::platform::NowUs()));
  unit->PushScans(1);
  EXPECT_EQ(link.EndOutputCall(), qlt::kBulkWriteFailed) << "the unit took none of it";
  EXPECT_TRUE(link.StreamEnded());
  EXPECT_TRUE(unit->RequestsFor(0x34).empty()) << "nothing after a failed write goes out";
  EXPECT_EQ(link.Stop(), 0);
}

// A request queued behind a write that the unit refuses is the call's 9, and the steps after it
// go nowhere; the stream goes on.
TEST_F(UsbStream, ARefusedQueuedRequestIsNineAndWithdrawsWhatFollows) {
  CUSB link;
  auto unit = StreamCountedScans(link);
  uint64_t scans = 16;
  const auto readerWaits = [&] { return WaitUntil([&] { return unit->BytesHandedOn() == scans * 64; }); };
  ASSERT_TRUE(readerWaits());
  uint8_t first[64] = {1}, second[64] = {2};
  unit->FaultRequest(0x31, qlt::emu::ControlFault::kFail);
  link.OpenOutputCall();
  ASSERT_TRUE(link.UsbDataWritePipe(64, first));
  ASSERT_TRUE(link.UsbVendorCmdWrite(0x31, 0, 0, 0, nullptr));
  ASSERT_TRUE(link.UsbDataWritePipe(64, second));
  link.HandOutputCall(CUSB::CallDeadline(qlt::platform::NowUs()));
  unit->PushScans(1);
  ++scans;
  EXPECT_EQ(link.EndOutputCall(), qlt::kRequestFailed);
  ASSERT_EQ(unit->BulkOut().size(), 1u);
  EXPECT_EQ(unit->BulkOut()[0].data.at(0), 1);
  EXPECT_FALSE(link.StreamEnded());
  ASSERT_TRUE(readerWaits());
  link.OpenOutputCall();
  ASSERT_TRUE(link.UsbDataWritePipe(64, second));
  link.HandOutputCall(CUSB::CallDeadline(qlt::platform::NowUs()));
  unit->PushScans(1);
  EXPECT_EQ(link.EndOutputCall(), 0) << "the next call's writes go out";
  EXPECT_EQ(unit->BulkOut().size(), 2u);
  EXPECT_EQ(link.Stop(), 0);
}

// A write the reader has taken when the bound runs out is waited for to its end and counts as
// what it was: one the unit takes after 1.3 s went out; a request queued behind it that the
// reader had not taken at the bound is withdrawn, and the call fails. The write is stamped where
// the unit took it.
TEST_F(UsbStream, AWriteUnderWayAtTheBoundCountsAsWhatItWas) {
  for (const bool behind : {false, true}) {
    SCOPED_TRACE(behind ? "a request behind it" : "the write alone");
    if (behind) {
      TearDown();
      SetUp();
    }
    CUSB link;
    auto unit = AddUnit(0x0105, 512);
    unit->SetPacing(StreamPacing::kPaced);
    unit->StartCounting(6400, 64);
    Open(link, 512);
    ASSERT_EQ(link.StartRecordingDataFromDevice(6400, 0), 0);
    m_clock.clock().Advance(100000);
    uint8_t data[64] = {5};
    unit->SlowBulkOut(1, 1300000);
    const uint64_t before = m_clock.clock().NowUs();
    link.OpenOutputCall();
    ASSERT_TRUE(link.UsbDataWritePipe(64, data));
    if (behind) {
      ASSERT_TRUE(link.UsbVendorCmdWrite(0x35, 0, 0, 0, nullptr));
    }
    const int status = link.EndOutputCall();
    const uint64_t took = m_clock.clock().NowUs() - before;
    EXPECT_GE(took, 1300000u);
    EXPECT_LT(took, 1000000u + uint64_t{CUSB::kPipeTimeoutMs} * 1000);
    ASSERT_EQ(unit->BulkOut().size(), 1u) << "the unit took it";
    // The write ends 1.3 s after it was queued, past the bound: the request behind it was not
    // taken by then and never goes out.
    EXPECT_EQ(unit->RequestsFor(0x35).size(), 0u);
    EXPECT_EQ(status, behind ? qlt::kBulkWriteFailed : 0) << "the status is what the unit took";
    // The stamp is where the unit took the write: every byte it sampled before, none after.
    EXPECT_EQ(link.LastWriteStreamBytes().value_or(-1), int64_t(unit->BulkOut().at(0).atScan) * 64);
    EXPECT_EQ(link.Stop(), 0);
  }
}

// A call that ends early (dropped after its hand-over) leaves no step to go out later.
TEST_F(UsbStream, ACallThatEndsEarlyLeavesNoStepToGoOutLater) {
  CUSB link;
  auto unit = StreamCountedScans(link);
  uint64_t scans = 16;
  const auto readerWaits = [&] { return WaitUntil([&] { return unit->BytesHandedOn() == scans * 64; }); };
  ASSERT_TRUE(readerWaits());
  // The reader, held in its read, takes nothing meanwhile.
  unit->SetSilent(true);
  uint8_t data[64] = {9};
  link.OpenOutputCall();
  ASSERT_TRUE(link.UsbDataWritePipe(64, data));
  link.HandOutputCall(qlt::platform::PlusMs(qlt::platform::NowUs(), 60000));
  link.AbandonOutputCall();
  EXPECT_FALSE(link.StepsPending()) << "the dropped call's step was withdrawn";
  EXPECT_FALSE(link.OutputCallOpen()) << "the call has ended";
  unit->SetSilent(false);
  unit->PushScans(1);
  ++scans;
  ASSERT_TRUE(readerWaits());
  EXPECT_TRUE(unit->BulkOut().empty()) << "no step of the call went out";
  EXPECT_EQ(link.Stop(), 0);
}

TEST_F(UsbStream, PipeFailureEndsTheStreamWithError17) {
  wxInitializer wx;
  ASSERT_TRUE(wx.IsOk());
  auto unit = AddUnit(0x0105);
  unit->SetPacing(StreamPacing::kOnDemand);
  unit->StartCounting(25600, 64);
  unit->PushScans(64);
  unit->PipeErrorAfter(4096);
  CUSB link;
  int events = 0;
  int eventId = 0;
  link.Bind(EVT_USB_ERROR, [&](wxCommandEvent& e) {
    ++events;
    eventId = e.GetId();
  });
  Open(link, 64);
  ASSERT_EQ(link.StartRecordingDataFromDevice(0, 0), 0);
  ASSERT_TRUE(WaitUntil([&] { return link.m_threadStopped.load(); }));
  EXPECT_FALSE(link.m_running.load());
  EXPECT_EQ(link.m_threadError.load(), 17u);
  EXPECT_EQ(link.m_bytesReceived.load(), 4096);
  EXPECT_EQ(link.ErrorEventsPosted(), 1u);
  link.ProcessPendingEvents();
  EXPECT_EQ(events, 1);
  EXPECT_EQ(eventId, -1);
  // The link is destroyed with its ended reader still to be joined.
}

TEST_F(UsbStream, ClosingTheLinkUnderTheReaderFailsItsRead) {
  CUSB link;
  StreamFromSilentUnit(link);
  link.CloseUsbDev();
  ASSERT_TRUE(WaitUntil([&] { return link.m_threadStopped.load(); }));
  EXPECT_FALSE(link.m_running.load());
  EXPECT_EQ(link.m_threadError.load(), 17u);
  EXPECT_EQ(link.ErrorEventsPosted(), 1u);
  EXPECT_EQ(link.Stop(), 0);
}

TEST_F(UsbStream, StopEndsAReaderBlockedOnASilentUnit) {
  CUSB link;
  auto unit = StreamFromSilentUnit(link);
  ClearTrace();
  EXPECT_EQ(link.Stop(), 0);
  EXPECT_EQ(TraceText(), "CUSB::Stop() entered\nCUSB::Stop() circular buffer valid\n");
  EXPECT_FALSE(link.m_running.load());
  EXPECT_TRUE(link.m_threadStopped.load());
  EXPECT_EQ(link.m_threadError.load(), 0u);
  EXPECT_EQ(link.ErrorEventsPosted(), 0u);

  // The aborted read does not outlive the stream: a later synchronous read works.
  unit->SetSilent(false);
  unit->QueueIn({5, 6, 7});
  uint8_t buffer[64] = {};
  EXPECT_TRUE(link.UsbDataReadPipe(64, buffer));
  EXPECT_EQ(buffer[2], 7);
}

TEST_F(UsbStream, PausedReaderIdlesAndStopWaitsForIt) {
  CUSB link;
  auto unit = StreamCountedScans(link);
  ASSERT_TRUE(WaitUntil([&] { return link.m_bytesReceived.load() == 1024; }));
  link.m_paused = true;
  unit->PushScans(1);  // ends the read in progress; the next pass idles
  ASSERT_TRUE(WaitUntil([&] { return link.m_bytesReceived.load() == 0 && link.m_writeIndex.load() == 0; }));
  const uint64_t before = m_clock.clock().TotalSleptUs();
  EXPECT_EQ(link.Stop(), 0);
  EXPECT_GE(m_clock.clock().TotalSleptUs() - before, 210000u) << "200 ms pause, then 10 ms";
  EXPECT_FALSE(link.m_paused.load());
  EXPECT_TRUE(link.m_threadStopped.load());
}

// A pause outlasting the pipe timeout must not end the stream, and bytes of the read that was
// in flight when the pause began must not land in the ring after the resume.
TEST_F(UsbStream, PauseLongerThanThePipeTimeoutKeepsTheStream) {
  CUSB link;
  auto unit = StreamCountedScans(link);
  ASSERT_TRUE(WaitUntil([&] { return link.m_bytesReceived.load() == 1024; }));

  link.PauseStream();  // the reader is in, or about to enter, a read of the now quiet unit
  // The read's 5 s time-out counts from when the reader enters it, which may come after the
  // pause: the clock runs on in small steps until that read has ended.
  ASSERT_TRUE(WaitUntil([&] {
    m_clock.clock().Advance(10'000);
    return link.m_bytesReceived.load() == 0 && link.m_writeIndex.load() == 0;
  }));
  m_clock.clock().Advance(6'000'000);
  EXPECT_TRUE(link.m_running.load());
  EXPECT_EQ(link.m_threadError.load(), 0u);

  link.ResumeStream();
  unit->PushScans(4);
  ASSERT_TRUE(WaitUntil([&] { return link.m_bytesReceived.load() == 256; }));
  std::vector<uint8_t> scans(256);
  const CUSB::ScanCopy copy = link.CopyScansFromRing(scans.data(), scans.size(), 64, 4);
  ASSERT_EQ(copy.scans, 4u);
  for (size_t i = 0; i < scans.size(); ++i) ASSERT_EQ(scans[i], uint8_t((1024 + i) % 256)) << i;
  EXPECT_TRUE(link.m_running.load());
  EXPECT_EQ(link.Stop(), 0);
}

// A pause shorter than the read in flight: the resume restarts the read side at once, the
// write side only when that read ends. Until then the bytes read before the pause are no new
// bytes: none is delivered twice, and the stream goes on in step.
TEST_F(UsbStream, ShortPauseDeliversNoByteTwice) {
  CUSB link;
  auto unit = StreamCountedScans(link);
  ASSERT_TRUE(WaitUntil([&] { return link.m_bytesReceived.load() == 1024; }));
  std::vector<uint8_t> scans(1024);
  ASSERT_EQ(link.CopyScansFromRing(scans.data(), scans.size(), 64, 16).scans, 16u);

  link.PauseStream();  // the reader is blocked in a read of the quiet unit
  link.ResumeStream();
  EXPECT_EQ(link.BytesAvailable(), 0);
  EXPECT_EQ(link.CopyScansFromRing(scans.data(), scans.size(), 64, 16).scans, 0u);

  unit->PushScans(4);  // ends the read in flight; its bytes belong to the time of the pause
  unit->PushScans(2);
  ASSERT_TRUE(WaitUntil([&] { return link.BytesAvailable() >= 128; }));
  const CUSB::ScanCopy copy = link.CopyScansFromRing(scans.data(), scans.size(), 64, 16);
  ASSERT_GE(copy.scans, 2u);
  ASSERT_LE(copy.scans, 6u);
  // Whatever was dropped, what comes is the unit's newest counting bytes, whole and in order.
  const uint8_t first = scans[0];
  EXPECT_EQ(first % 64, 0u);
  for (size_t i = 0; i < copy.scans * 64; ++i) ASSERT_EQ(scans[i], uint8_t(first + i)) << i;
  EXPECT_EQ(link.Stop(), 0);
}

TEST_F(UsbStream, ReaderOnAClosedLinkEndsAndClearsRunning) {
  CUSB link;
  ASSERT_EQ(link.StartRecordingDataFromDevice(25600, 0), 0);
  ASSERT_TRUE(WaitUntil([&] { return link.m_threadStopped.load(); }));
  EXPECT_FALSE(link.m_running.load());
  EXPECT_EQ(link.m_threadError.load(), 0u);
  EXPECT_EQ(link.ErrorEventsPosted(), 0u);
}

TEST_F(UsbStream, NewStartAndDestructorEndTheLiveReader) {
  auto unit = AddUnit(0x0105);
  unit->SetPacing(StreamPacing::kOnDemand);
  unit->StartCounting(25600, 64);
  unit->PushScans(2);
  auto link = std::make_unique<CUSB>();
  Open(*link, 64);
  ASSERT_EQ(link->StartRecordingDataFromDevice(0, 0), 0);
  ASSERT_TRUE(WaitUntil([&] { return link->m_bytesReceived.load() == 128; }));

  ASSERT_EQ(link->StartRecordingDataFromDevice(0, 0), 0);  // no Stop in between
  EXPECT_EQ(link->m_bytesReceived.load(), 0);
  unit->PushScans(1);
  ASSERT_TRUE(WaitUntil([&] { return link->m_bytesReceived.load() == 64; }));
  EXPECT_EQ(link->m_ringBuffer[0], 128) << "the new stream's ring holds the unit's next bytes";
  EXPECT_TRUE(link->m_running.load());
  link.reset();  // destroyed while streaming
}

// A later start keeps the ring as the last stream left it, unread bytes and all: the host reads
// the new stream alone, from its start offset on, and nothing past what it has received.
TEST_F(UsbStream, ARestartedStreamDeliversNoByteOfTheLastOne) {
  auto unit = AddUnit(0x0105);
  unit->QueueIn(std::vector<uint8_t>(4096, 0xEE));
  CUSB link;
  Open(link, 64);
  ASSERT_EQ(link.StartRecordingDataFromDevice(0, 0), 0);
  ASSERT_TRUE(WaitUntil([&] { return link.m_bytesReceived.load() == 4096; }));
  EXPECT_EQ(link.Stop(), 0);  // 4096 bytes left unread
  const uint8_t* ring = link.m_ringBuffer.data();

  ASSERT_EQ(link.StartRecordingDataFromDevice(0, 36), 0);
  EXPECT_EQ(link.m_ringBuffer.data(), ring);
  EXPECT_EQ(link.BytesAvailable(), 0);
  std::vector<uint8_t> out(8192, 0);
  EXPECT_EQ(link.CopyScansFromRing(out.data(), out.size(), 4, 2048).scans, 0u) << "nothing before the first bytes";
  unit->QueueIn(std::vector<uint8_t>(100, 0x11));  // a packet of 64 and a short one of 36
  ASSERT_TRUE(WaitUntil([&] { return link.m_bytesReceived.load() == 100; }));
  EXPECT_EQ(link.BytesAvailable(), 64);
  ASSERT_EQ(link.CopyScansFromRing(out.data(), out.size(), 4, 2048).scans, 16u);
  EXPECT_TRUE(std::all_of(out.begin(), out.begin() + 64, [](uint8_t b) { return b == 0x11; }));
  EXPECT_EQ(link.CopyScansFromRing(out.data() + 64, out.size() - 64, 4, 2048).scans, 0u);
  EXPECT_EQ(link.BytesAvailable(), 0);
  EXPECT_EQ(ring[100], 0xEE) << "the last stream's bytes are still in the ring, unread";
  EXPECT_EQ(link.Stop(), 0);
}

TEST_F(UsbStream, PacedUnitFillsTheRingAtItsRateAndScansComeOutInOrder) {
  auto unit = AddUnit(0x0105);
  unit->StartCounting(25600, 4);  // 6400 scans of 4 bytes per second, on the virtual clock
  CUSB link;
  Open(link, 64);
  ASSERT_EQ(link.StartRecordingDataFromDevice(25600, 0), 0);
  ASSERT_EQ(link.m_readSize, 256);
  std::vector<uint8_t> out(4096);
  uint64_t next = 0;  // next expected stream byte
  for (int step = 1; step <= 100; ++step) {
    m_clock.clock().Advance(10000);
    ASSERT_TRUE(WaitUntil([&] { return link.m_bytesReceived.load() == int64_t(step) * 256; })) << step;
    const CUSB::ScanCopy copy = link.CopyScansFromRing(out.data(), out.size(), 4, 1000);
    ASSERT_FALSE(copy.overrun);
    ASSERT_EQ(copy.scans, 64u);
    for (uint32_t i = 0; i < copy.scans * 4; ++i) ASSERT_EQ(out[i], uint8_t(next++)) << step;
  }
  EXPECT_EQ(link.m_bytesConsumed.load(), 25600);
  EXPECT_EQ(link.m_readIndex.load(), 25600u);
  link.Stop();
}

}  // namespace
