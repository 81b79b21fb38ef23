#include "qltBase/config/ByteStream.h"

bool ByteStream::Fill() {
  if (m_pos < m_len) return true;
  if (m_errorAfterBuffer) {
    m_errorAfterBuffer = false;
    m_failed = true;
  }
  if (m_sourceEnded || m_failed) return false;
  m_pos = 0;
  m_len = 0;
  const size_t n = ReadSource(m_buffer, sizeof m_buffer);
  if (m_failed && m_keepBeforeError && n > 0) {
    // The error shows once these bytes are read.
    m_failed = false;
    m_errorAfterBuffer = true;
    m_sourceEnded = true;
    m_len = n < sizeof m_buffer ? n : sizeof m_buffer;
    return true;
  }
  if (m_failed || n == 0) {
    // Data delivered together with an error is not trusted.
    m_sourceEnded = true;
    return false;
  }
  m_len = n < sizeof m_buffer ? n : sizeof m_buffer;
  return true;
}

bool ByteStream::ReadByte(uint8_t& byte) {
  if (!m_pushedBack.empty()) {
    byte = m_pushedBack.back();
    m_pushedBack.pop_back();
    return true;
  }
  if (!Fill()) return false;
  byte = m_buffer[m_pos++];
  return true;
}

void ByteStream::PushBack(const uint8_t* bytes, size_t count) {
  if (bytes == nullptr) return;
  // Stored in reverse: the last element is the next byte to deliver.
  for (size_t i = count; i > 0; --i) m_pushedBack.push_back(bytes[i - 1]);
}

bool ByteStream::AtEnd() {
  if (!m_pushedBack.empty()) return false;
  return !Fill();
}
