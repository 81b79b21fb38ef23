#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/usb/UsbBackend.h"

namespace qlt::emu {

// The VX2's peripheral controller (M451) as its image upload sees it; the emulated VX2 hosts it.
//   'C' (0x43) wIndex 7, 64-byte block: image size (u32), 0 (u32), checksum (u32: the sum of the
//       image's bytes): begins an image; a size of 0 or of 512000 bytes or more is refused
//   bulk OUT while an image is open: its bytes, in 512-byte chunks (the last one padded)
//   'D' (0x44) wIndex 7, the same block: ends the image; refused unless the block is the one of
//       'C', the size arrived and the checksum of its first `size` bytes matches
//   '[' (0x5B) wIndex 0: programs the image ended last; refused without one
// A refused request stalls and drops the open image.
class EmulatedM451 {
 public:
  static constexpr size_t kMaxImage = 512000;
  enum class State { kIdle, kReceiving, kVerified, kProgrammed, kFailed };

  // A vendor OUT request: nullopt when it is not one of the upload's, else whether it was taken.
  std::optional<bool> HandleOut(const usb::UsbSetupPacket& setup, const uint8_t* data);
  // True while an image is open (its bulk OUT bytes belong here).
  bool Receiving() const;
  void HandleBulk(const uint8_t* data, size_t length);

  State GetState() const;
  uint32_t ProgramCount() const;
  std::vector<uint8_t> ProgrammedImage() const;

 private:
  mutable std::mutex m_mutex;
  State m_state = State::kIdle;
  std::vector<uint8_t> m_block;
  uint32_t m_size = 0;
  uint32_t m_checksum = 0;
  std::vector<uint8_t> m_received;
  std::vector<uint8_t> m_verified;
  std::vector<uint8_t> m_programmed;
  uint32_t m_programs = 0;
};

}  // namespace qlt::emu
