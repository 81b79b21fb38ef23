/*
 * Holds the last stimulator packet written and its key; Store fills it, Matches tests against it,
 * and Clear empties it so nothing matches until the next Store.
 */
#include "qltBase/devices/classic/DacPacketCache.h"

#include <algorithm>
#include <cstring>

DacPacketCache::DacPacketCache(size_t size) : m_size(std::min(size, kMaxBytes)) {}

bool DacPacketCache::Matches(const uint8_t* packet, size_t compareBytes, uint64_t key) const {
  if (packet == nullptr || !m_held || key != m_key) return false;
  // Compares at most the cache's size, so a compareBytes of 1024 on a 64-byte cache checks 64
  // bytes.
  return std::memcmp(packet, m_bytes.data(), std::min(compareBytes, m_size)) == 0;
}

void DacPacketCache::Store(const uint8_t* packet, size_t count, uint64_t key) {
  if (packet == nullptr) return;
  std::memcpy(m_bytes.data(), packet, std::min(count, m_size));
  m_held = true;
  m_key = key;
}

void DacPacketCache::Clear(size_t count) {
  std::memset(m_bytes.data(), 0, std::min(count, m_size));
  m_held = false;
  m_key = 0;
}
