// A backend that throws inside the reader thread (out of memory in its read) must end the
// stream as a pipe failure, not terminate the host process.
#include <gtest/gtest.h>

#include <memory>
#include <new>

#include "qltBase/core/USB.h"
#include "transport/TransportFixture.h"

namespace {

class ThrowingDevice : public qlt::usb::UsbDevice {
 public:
  qlt::CheckedBool GetDeviceDescriptor(qlt::usb::DeviceDescriptor&) override { return false; }
  qlt::CheckedBool SetPipeTimeout(uint8_t, uint32_t) override { return true; }
  qlt::CheckedBool ControlTransfer(const qlt::usb::UsbSetupPacket&, uint8_t*, uint32_t*) override { return false; }
  qlt::CheckedBool ReadPipe(uint8_t, uint8_t*, uint32_t, uint32_t*) override { throw std::bad_alloc(); }
  qlt::CheckedBool WritePipe(uint8_t, const uint8_t*, uint32_t, uint32_t*) override { throw std::bad_alloc(); }
  qlt::CheckedBool ResetPipe(uint8_t) override { return true; }
  void AbortPipe(uint8_t) override {}
};

TEST(ReaderException, ThrowingReadEndsTheStreamWithError17) {
  qlt::platform::ScopedVirtualClock clock;
  CUSB link;
  link.m_fileHandle = std::make_shared<ThrowingDevice>();
  link.m_winUsb = true;
  link.m_deviceType = static_cast<ModelCode>(12);
  ASSERT_TRUE(link.IsOpen());
  ASSERT_EQ(link.StartRecordingDataFromDevice(1000, 0), 0);
  ASSERT_TRUE(WaitUntil([&] { return link.m_threadStopped.load(); }));
  EXPECT_FALSE(link.m_running.load());
  EXPECT_EQ(link.m_threadError.load(), 17u);
  EXPECT_EQ(link.Stop(), 0);
  link.m_fileHandle.reset();
}

}  // namespace
