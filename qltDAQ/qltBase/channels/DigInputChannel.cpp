/*
 * Each unsigned word is ORed into m_bits, so any bit set since the last clear stays set.
 */
#include "qltBase/channels/DigInputChannel.h"

CDigInputChannel::~CDigInputChannel() = default;

int CDigInputChannel::AddSample(const std::uint16_t* word) {
  m_bits |= *word;
  return 0;
}

int CDigInputChannel::AddSample(const std::uint32_t* word) {
  m_bits |= *word;
  return 0;
}
