/*
 * Tracks the peripheral controller's image upload as a small state machine under its own mutex.
 * 'C' opens an image from a header of size, zero and checksum, and bulk OUT bytes gather while it
 * is receiving. 'D' checks the repeated header and the byte sum and moves the bytes to the
 * verified image; '[' copies that image to the programmed one. A refused step sets kFailed and
 * drops the received bytes, so the upload must begin again with 'C'.
 */
#include "emulator/vx2/EmulatedM451.h"

#include <algorithm>

namespace qlt::emu {

namespace {
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
}  // namespace

std::optional<bool> EmulatedM451::HandleOut(const usb::UsbSetupPacket& setup, const uint8_t* data) {
  const bool image = (setup.bRequest == 'C' || setup.bRequest == 'D') && setup.wIndex == 7;
  const bool program = setup.bRequest == '[';
  if (!image && !program) return std::nullopt;
  std::lock_guard lock(m_mutex);
  const auto refuse = [this] {
    m_state = State::kFailed;
    m_received.clear();
    return false;
  };
  if (program) {
    if (m_state != State::kVerified) return refuse();
    m_programmed = m_verified;
    ++m_programs;
    m_state = State::kProgrammed;
    return true;
  }
  if (setup.wLength < 12 || data == nullptr) return refuse();
  const std::vector<uint8_t> block(data, data + setup.wLength);
  if (setup.bRequest == 'C') {
    const uint32_t size = Le32(data);
    if (size == 0 || size >= kMaxImage || Le32(data + 4) != 0) return refuse();
    m_block = block;
    m_size = size;
    m_checksum = Le32(data + 8);
    m_received.clear();
    m_state = State::kReceiving;
    return true;
  }
  // The end block must match the opening block byte for byte, its length included.
  if (m_state != State::kReceiving || block != m_block || m_received.size() < m_size) return refuse();
  uint32_t sum = 0;
  // The sum wraps at 32 bits like the checksum field, and only the first m_size bytes count, so
  // the padding of the last chunk is left out.
  for (size_t i = 0; i < m_size; ++i) sum += m_received[i];
  if (sum != m_checksum) return refuse();
  m_verified.assign(m_received.begin(), m_received.begin() + m_size);
  m_received.clear();
  m_state = State::kVerified;
  return true;
}

bool EmulatedM451::Receiving() const {
  std::lock_guard lock(m_mutex);
  return m_state == State::kReceiving;
}

void EmulatedM451::HandleBulk(const uint8_t* data, size_t length) {
  std::lock_guard lock(m_mutex);
  if (m_state != State::kReceiving) return;
  // Room for the announced image and the padding of its last chunk, no more.
  const size_t room = (static_cast<size_t>(m_size) + 511) / 512 * 512;
  // Example: size 1000 gives room 1024; with 1000 bytes held, a 512-byte chunk adds only 24, and
  // anything past the room is dropped.
  const size_t take = std::min(length, room - std::min(room, m_received.size()));
  m_received.insert(m_received.end(), data, data + take);
}

EmulatedM451::State EmulatedM451::GetState() const {
  std::lock_guard lock(m_mutex);
  return m_state;
}
uint32_t EmulatedM451::ProgramCount() const {
  std::lock_guard lock(m_mutex);
  return m_programs;
}
std::vector<uint8_t> EmulatedM451::ProgrammedImage() const {
  std::lock_guard lock(m_mutex);
  return m_programmed;
}

}  // namespace qlt::emu
