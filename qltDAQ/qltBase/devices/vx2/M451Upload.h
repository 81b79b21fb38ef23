#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "qltBase/devices/vx2/VX2Link.h"

// The peripheral controller's (M451) image upload through vendor requests: 'C' announces the
// image with a 64-byte size block, the image follows in 512-byte bulk chunks, 'D' ends it with
// the same block and '[' programs it. The block: the image size (u32), 0 (u32), the image's
// checksum (u32: the sum of its bytes), zeros after; the unit programs only an image whose size
// and checksum match what it received.
namespace vx2 {

constexpr size_t kM451MaxImage = 512000;  // an image must be shorter
enum M451Request : uint8_t { kReqImageBegin = 'C', kReqImageEnd = 'D', kReqProgram = '[', kReqRestart = '?' };
constexpr uint16_t kM451Index = 7;

enum class M451Step { kDone, kSize, kBegin, kChunks, kEnd, kProgram };

uint32_t M451Checksum(const uint8_t* data, size_t size);
std::array<uint8_t, 64> M451SizeBlock(const std::vector<uint8_t>& image);

// Uploads and programs `image`: its size is checked first (nothing is sent for an empty image
// or one of kM451MaxImage bytes or more), and every step's reply is checked: the first failed
// step ends the upload, so '[' never follows a failure. `progress` gets 10, 20, 70, 80 and 90
// as the steps pass. kDone, or the step that failed.
[[nodiscard]] M451Step UploadM451Image(UnitLink& link, const std::vector<uint8_t>& image, const std::function<void(int)>& progress);

}  // namespace vx2
