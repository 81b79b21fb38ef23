#pragma once
#include <cstdint>

#include "qltBase/channels/HardwareChannel.h"
#include "qltBase/config/DacChannelSettings.h"

// Stimulator-output channel: keeps the largest converted value instead of a mean, and holds
// the output's hardware limits and its own stimulator record.
class CDacChannel : public CHardwareChannel {
 public:
  CDacChannel();
  CDacChannel(const CDacChannel&) = default;
  CDacChannel(CDacChannel&&) noexcept = default;
  // The channel part as CHardwareChannel's assignment, plus limits and settings; this
  // channel's maximum stays. Assignment from a temporary follows the same rule.
  CDacChannel& operator=(const CDacChannel& other);
  CDacChannel& operator=(CDacChannel&& other) noexcept;
  ~CDacChannel() override;

  // The largest value since the last call; then the lowest finite double.
  double GetValue() override;
  int AddSample(const std::uint16_t* word) override;
  int AddSample(const std::uint32_t* word) override;
  int AddSample(const std::int16_t* word) override;
  int AddSample(const std::int32_t* word) override;

  // Copies the block into the channel and into its stimulator record.
  void SetLimits(const DacChannelLimits& limits);

  DacChannelLimits m_limits;
  CDacChannelSettings m_settings;
  double m_maximum = 0.0;

 private:
  void Keep(float y) {
    if (static_cast<double>(y) > m_maximum) m_maximum = y;
  }
 protected:
  bool OwnSamplePath() const override { return false; }
};
