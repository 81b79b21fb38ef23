/*
 * Builds the peripheral controller's size block and runs the upload over a UnitLink as a fixed
 * sequence of vendor requests and bulk writes, returning at the first step that fails. The same
 * block built once is sent with the begin, end and program requests. Progress values are reported
 * in pairs between steps.
 */
#include "qltBase/devices/vx2/M451Upload.h"

#include "platform/Clock.h"
#include "platform/Trace.h"
#include "util/Status.h"

namespace vx2 {

uint32_t M451Checksum(const uint8_t* data, size_t size) {
  uint32_t sum = 0;
  // Bytes are added modulo 2^32. For example, the bytes 1, 2 and 255 sum to 258.
  for (size_t i = 0; i < size; ++i) sum += data[i];
  return sum;
}

std::array<uint8_t, 64> M451SizeBlock(const std::vector<uint8_t>& image) {
  std::array<uint8_t, 64> block{};
  const uint32_t size = static_cast<uint32_t>(image.size());
  const uint32_t sum = M451Checksum(image.data(), image.size());
  for (int i = 0; i < 4; ++i) {
    // Both values are stored little-endian. A size of 1000 (0x3E8) puts 0xE8 in byte 0 and 0x03 in
    // byte 1, while bytes 4-7 and 12-63 stay zero.
    block[static_cast<size_t>(i)] = static_cast<uint8_t>(size >> (8 * i));
    block[static_cast<size_t>(8 + i)] = static_cast<uint8_t>(sum >> (8 * i));
  }
  return block;
}

M451Step UploadM451Image(UnitLink& link, const std::vector<uint8_t>& image, const std::function<void(int)>& progress) {
  const auto report = [&progress](int value) {
    if (progress) progress(value);
  };
  const auto failed = [](M451Step step, const char* what) {
    qlt::platform::Trace(std::string("CqltVX2Device::updateM451Firmware: ") + what + "; nothing more sent\n");
    return step;
  };
  if (image.empty() || image.size() >= kM451MaxImage) return failed(M451Step::kSize, "image size refused");
  std::array<uint8_t, 64> block = M451SizeBlock(image);
  if (!link.VendorOut(kReqImageBegin, 0, kM451Index, block.data(), 64)) return failed(M451Step::kBegin, "'C' refused");
  report(10);
  report(20);
  // The written length is rounded up to whole chunks: with 512-byte chunks, a 1000-byte image is
  // written as 1024 bytes, of which only image.size() come from the image.
  if (WriteBulkChunks(link, (image.size() + kChunkBytes - 1) / kChunkBytes * kChunkBytes, image.data(), image.size(), 10) !=
      qlt::kOk)
    return failed(M451Step::kChunks, "image chunk not written");
  report(70);
  report(80);
  qlt::platform::SleepMs(1000);
  if (!link.VendorOut(kReqImageEnd, 0, kM451Index, block.data(), 64)) return failed(M451Step::kEnd, "'D' refused");
  report(90);
  if (!link.VendorOut(kReqProgram, 0, 0, block.data(), 64)) return failed(M451Step::kProgram, "'[' refused");
  return M451Step::kDone;
}

}  // namespace vx2
