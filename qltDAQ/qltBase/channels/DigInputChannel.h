#pragma once
#include <cstdint>

#include "qltBase/channels/HardwareChannel.h"

// Digital-input channel: unsigned words are ORed into m_bits, which the driver reads and
// clears when it forms the output value. Signed words take the plain sample path.
class CDigInputChannel : public CHardwareChannel {
 public:
  CDigInputChannel() = default;
  CDigInputChannel(const CDigInputChannel&) = default;
  CDigInputChannel(CDigInputChannel&&) noexcept = default;
  CDigInputChannel& operator=(const CDigInputChannel&) = default;
  CDigInputChannel& operator=(CDigInputChannel&&) noexcept = default;
  ~CDigInputChannel() override;

  using CHardwareChannel::AddSample;
  int AddSample(const std::uint16_t* word) override;
  int AddSample(const std::uint32_t* word) override;

  std::uint32_t m_bits = 0;
 protected:
  bool OwnSamplePath() const override { return false; }
};
